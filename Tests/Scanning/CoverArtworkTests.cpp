/*
 * Checks the two sources of cover art: an image lying in the audio file's folder and a picture
 * embedded in the audio itself. The folder search drops unusable files, ranks the rest by name
 * and, for a disc folder with nothing usable, repeats the search one level up. The extraction runs
 * ffmpeg and names its output after the format of the bytes it got. Both answer with an empty
 * result when there is nothing to give, and a failed extraction must leave the destination folder
 * as it was, which entries() makes visible.
 */
#include "Scanning/DirectoryArtworkResolver.hpp"
#include "Scanning/EmbeddedArtworkExtractor.hpp"

#include "Scanning/ScanningFixtures.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace tolvar {
namespace {

using testing::makePictured;
using testing::readFile;
using testing::runProgram;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(DirectoryArtworkResolverTest, ScoresWholeStemsOfFileNames) {
    // Case is ignored and the whole stem must match: 100 for the main cover names, 50 for booklet
    // and inner, 0 for back, thumb, disc and icon, and 25 for the rest. So "cover1" and "front
    // cover" count as unknown names, and Cover.Front.jpg does too, because only the last extension
    // is cut off and the stem is "Cover.Front". Folders in the path play no part.
    const struct {
        const char* name;
        int score;
    } cases[] = {
        {"front.jpg", 100},
        {"Cover.PNG", 100},
        {"FOLDER.jpeg", 100},
        {"\u5c01\u9762.jpg", 100},
        {"\u5c01\u5957.webp", 100},
        {"booklet.jpg", 50},
        {"Inner.png", 50},
        {"scan0001.jpg", 25},
        {"Cover.Front.jpg", 25},
        {"front cover.jpg", 25},
        {"cover1.jpg", 25},
        {"albumart.jpg", 25},
        {"back.jpg", 0},
        {"THUMB.jpg", 0},
        {"disc.png", 0},
        {"cover", 100},
        {"a/b/icon.webp", 0},
    };
    for (const auto& test : cases)
        EXPECT_EQ(DirectoryArtworkResolver::preferenceScore(test.name), test.score) << test.name;
}

TEST(DirectoryArtworkResolverTest, PicksTheBestImageOfTheAudioFilesFolderOnly) {
    TemporaryDirectory folder;
    const auto audio = folder / "track.flac";
    writeFile(audio, "audio");
    writeFile(folder / "thumb.jpg", "t");
    writeFile(folder / "scan0001.jpg", "s");
    writeFile(folder / "cover.gif", "g");          // not an image kind here
    writeFile(folder / "cover", "x");              // no extension
    writeFile(folder / ".cover.jpg", "hidden");    // hidden
    writeFile(folder / "empty.jpg", "");           // empty
    fs::create_directories(folder / "folder.jpg"); // a folder
    fs::create_directories(folder / "Scans");
    writeFile(folder / "Scans/front.jpg", "below"); // not looked at

    const DirectoryArtworkResolver resolver;
    auto best = resolver.resolve(audio);
    ASSERT_TRUE(best);
    // Only thumb.jpg with 0 and scan0001.jpg with 25 get past the filters. The final 1 is the
    // image's size in bytes.
    EXPECT_EQ(*best, (DirectoryArtworkCandidate{folder / "scan0001.jpg", "image/jpeg", 1}));

    // Each new file outranks the one before: booklet's 50 beats 25, then COVER.WEBP's 100 beats
    // 50.
    writeFile(folder / "booklet.jpg", "bb");
    EXPECT_EQ(resolver.resolve(audio)->url, folder / "booklet.jpg");
    writeFile(folder / "COVER.WEBP", "www");
    EXPECT_EQ(*resolver.resolve(audio), (DirectoryArtworkCandidate{folder / "COVER.WEBP", "image/webp", 3}));

    // Size limits: exactly 10 MiB is accepted, one byte more is not.
    writeFile(folder / "front.png", std::string(DirectoryArtworkResolver::maximumBytes + 1, 'x'));
    EXPECT_EQ(resolver.resolve(audio)->url, folder / "COVER.WEBP");
    fs::resize_file(folder / "front.png", DirectoryArtworkResolver::maximumBytes);
    // Both names score 100, so with COVER.WEBP still present the result would hang on the
    // tie-break and say nothing about the size limit.
    fs::remove(folder / "COVER.WEBP");
    EXPECT_EQ(*resolver.resolve(audio), (DirectoryArtworkCandidate{folder / "front.png", "image/png",
                                                                   DirectoryArtworkResolver::maximumBytes}));

    // A folder whose only image is a back cover still yields it; a missing folder yields nothing.
    TemporaryDirectory other;
    writeFile(other / "back.jpg", "b");
    // A score of 0 puts an image last but does not exclude it. x.flac itself is not created, as
    // only its folder matters.
    EXPECT_EQ(resolver.resolve(other / "x.flac")->url, other / "back.jpg");
    EXPECT_FALSE(resolver.resolve(other / "gone" / "x.flac"));
}

// A box set's "Disc 1" without images of its own takes the cover beside it; other folders never look
// above themselves.
TEST(DirectoryArtworkResolverTest, DiscFolderWithoutImagesTakesTheAlbumFoldersCover) {
    TemporaryDirectory album;
    // Two images of unequal rank, 0 and 100, show that the album folder is searched by the same
    // scores as the disc folder.
    writeFile(album / "back.jpg", "b");
    writeFile(album / "cover.jpg", "c");
    // A disc folder is "disc", "disk" or "cd" in any case, at most one space, dot, hyphen or
    // underscore, and then one to three digits up to the end. "Disc -1" and the name with two
    // spaces have two separators, and "CD 2024" has a digit too many, which keeps years out.
    const struct {
        const char* folder;
        bool isDisc;
    } cases[] = {
        {"Disc 1", true},     {"disc2", true},      {"DISK 3", true},   {"Disk_04", true},
        {"CD1", true},        {"cd 2", true},       {"Cd.3", true},     {"CD-10", true},
        {"Disc", false},      {"Disc One", false},  {"Disc 1a", false}, {"Disc  1", false},
        {"Discs 1", false},   {"CD1 Bonus", false}, {"Bonus", false},   {"1", false},
        {"Disc -1", false},   {"Disc 1.", false},   {"Disc 100", true}, {"CD 2024", false},
        {"disc_1999", false},
    };
    const DirectoryArtworkResolver resolver;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.folder);
        const auto disc = album / test.folder;
        fs::create_directories(disc);
        writeFile(disc / "01.flac", "audio");
        const auto best = resolver.resolve(disc / "01.flac");
        if (test.isDisc) {
            ASSERT_TRUE(best);
            EXPECT_EQ(*best, (DirectoryArtworkCandidate{album / "cover.jpg", "image/jpeg", 1}));
        } else {
            // The cover is still there in the album folder, so an empty result shows that the
            // parent was not searched.
            EXPECT_FALSE(best);
        }
    }

    // An image the disc folder cannot use (empty) leaves it to the album folder's; a usable one of its
    // own, however ranked, is kept.
    const auto disc = album / "Disc 1";
    writeFile(disc / "front.jpg", "");
    EXPECT_EQ(resolver.resolve(disc / "01.flac")->url, album / "cover.jpg");
    writeFile(disc / "thumb.png", "t");
    // thumb scores 0 and the album's cover 100, yet thumb wins: scores are not compared across the
    // two folders, and the parent is asked only when the disc folder yields nothing.
    EXPECT_EQ(resolver.resolve(disc / "01.flac")->url, disc / "thumb.png");
}

// Lists all names, folders included, so that a stray temporary file would show up in a comparison.
// They are sorted because directory_iterator promises no order.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EmbeddedArtworkExtractorTest, PictureKeepsItsOwnFormat) {
    TemporaryDirectory folder;
    fs::create_directories(folder / "cache");
    const struct {
        const char* codec;
        const char* name;
        const char* mimeType;
        std::string_view magic;
    } cases[] = {
        {"png", "embedded-1.png", "image/png", "\x89PNG"},
        {"mjpeg", "embedded-2.jpg", "image/jpeg", "\xff\xd8\xff"},
    };
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.codec);
        const auto source = makePictured(folder / (std::string(test.codec) + ".flac"), test.codec);
        // The name asked for ends in .jpg both times. For the PNG the extractor must change it,
        // from embedded-1.jpg to embedded-1.png.
        const auto destination = folder / "cache" / ("embedded-" + std::to_string(++index) + ".jpg");
        const auto picture = EmbeddedArtworkExtractor::extract(source, destination);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->url, folder / "cache" / test.name);
        EXPECT_EQ(picture->mimeType, test.mimeType);
        const auto bytes = readFile(picture->url);
        EXPECT_EQ(picture->byteCount, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(bytes.substr(0, test.magic.size()), test.magic);
    }
    // The exact list also shows that no embedded-1.jpg and no working file stayed beside the
    // results.
    EXPECT_EQ(entries(folder / "cache"), (std::vector<std::string>{"embedded-1.png", "embedded-2.jpg"}));
}

TEST(EmbeddedArtworkExtractorTest, FailuresLeaveNothingBehind) {
    TemporaryDirectory folder;
    fs::create_directories(folder / "cache");
    const auto plain = makePictured(folder / "plain.flac", "");
    EXPECT_FALSE(EmbeddedArtworkExtractor::extract(plain, folder / "cache" / "a.jpg"));
    EXPECT_FALSE(EmbeddedArtworkExtractor::extract(folder / "missing.flac", folder / "cache" / "b.jpg"));
    EXPECT_TRUE(entries(folder / "cache").empty());

    // An existing destination is never replaced.
    const auto pictured = makePictured(folder / "pictured.flac", "mjpeg");
    // The picture is a JPEG, so its output would keep the name c.jpg and meet this file. A PNG
    // would end up as c.png and miss it.
    writeFile(folder / "cache" / "c.jpg", "mine");
    EXPECT_FALSE(EmbeddedArtworkExtractor::extract(pictured, folder / "cache" / "c.jpg"));
    EXPECT_EQ(readFile(folder / "cache" / "c.jpg"), "mine");
    EXPECT_EQ(entries(folder / "cache"), std::vector<std::string>{"c.jpg"});
}

// A FIFO put where an indexed audio file was would hold the tool in its open() until a writer
// came, and the tool does not stop for SIGTERM there: the file is refused before any tool starts.
TEST(EmbeddedArtworkExtractorTest, SourceThatIsNoRegularFileIsRefusedAtOnce) {
    TemporaryDirectory folder;
    fs::create_directories(folder / "cache");
    ASSERT_EQ(::mkfifo((folder / "pipe.flac").c_str(), 0600), 0);
    fs::create_directories(folder / "folder.flac");
    // The folder is there because it opens without blocking, unlike the FIFO, and still has to be
    // refused.
    for (const char* name : {"pipe.flac", "folder.flac"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(EmbeddedArtworkExtractor::extract(folder / name, folder / "cache" / "a.jpg"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    EXPECT_TRUE(entries(folder / "cache").empty());
    // Later work goes on as usual.
    const auto pictured = makePictured(folder / "pictured.flac", "mjpeg");
    EXPECT_TRUE(EmbeddedArtworkExtractor::extract(pictured, folder / "cache" / "b.jpg"));
}

TEST(EmbeddedArtworkExtractorTest, ToolThatDoesNotFinishIsStopped) {
    TemporaryDirectory folder;
    // exec puts sleep in the place of the shell, so a signal sent to the tool reaches the sleeping
    // process itself.
    testing::makeTool(folder / "tools", "ffmpeg", "exec sleep 30\n");
    writeFile(folder / "x.flac", "fLaC");
    const char* previous = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TOLVAR_MEDIA_TOOLS_PATH", (folder / "tools").c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    const auto picture = EmbeddedArtworkExtractor::extract(folder / "x.flac", folder / "out.jpg", 0.5);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Put back before the checks, and removed if it was not set before, so that later tests do not
    // pick up the fake ffmpeg.
    if (saved)
        ::setenv("TOLVAR_MEDIA_TOOLS_PATH", saved->c_str(), 1);
    else
        ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
    EXPECT_FALSE(picture);
    EXPECT_GE(elapsed, std::chrono::milliseconds(400)); // the tool did run, up to its limit
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // Neither out.jpg nor a partial file may remain after the stop.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"tools", "x.flac"}));
}

TEST(EmbeddedArtworkExtractorTest, ImageKindFollowsTheBytes) {
    using EmbeddedArtworkExtractor::imageKind;
    EXPECT_EQ(imageKind("\x89PNG\r\n\x1a\n....").mimeType, "image/png");
    // The length is given because the literal contains zero bytes; without it the view would end
    // after the fifth byte, before "WEBP".
    EXPECT_EQ(imageKind(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)).pathExtension, "webp");
    EXPECT_EQ(imageKind("GIF89a").mimeType, "image/gif");
    EXPECT_EQ(imageKind("\xff\xd8\xff\xe0").mimeType, "image/jpeg");
    // Bytes that match no known signature fall back to JPEG's extension.
    EXPECT_EQ(imageKind("????").pathExtension, "jpg");
}

} // namespace
} // namespace tolvar
