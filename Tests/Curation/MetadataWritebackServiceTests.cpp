/*
 * Checks the service that writes new album, album artist, genre and year tags into original audio
 * files by running ffmpeg and ffprobe. Tests make short audio files, some altered byte by byte,
 * register them as assets and call apply with a confirmed authorization; they then compare the
 * bytes, tags, streams and roots, and look for temporary files left behind. The main rule under
 * test is that a refused or failed rewrite leaves the original as it was, while a successful one
 * changes the patched tags and keeps the rest. Two tests call the comparison rules directly on
 * listings and entries, and one feeds damaged files to the container reader. Tool folders are
 * switched through an environment variable that the fixture restores after each test.
 */
#include "Curation/MetadataWritebackService.hpp"
#include "Platform/ChildProcess.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;
namespace fs = std::filesystem;
using Code = MetadataWritebackService::WritebackError::Code;

namespace {

// The lean tools when the build made them, else Debian's own programs: the write-back runs either.
const std::string kLeanTools = [] {
    const char* configured = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    return std::string(configured != nullptr ? configured : "");
}();

// Gives the real program even while the environment names a folder of fake tools; the fakes link
// or hand over to this path.
fs::path toolPath(const std::string& name) {
    return kLeanTools.empty() ? fs::path("/usr/bin") / name : fs::path(kLeanTools) / name;
}

// A non-zero exit becomes an exception carrying the tool's error output, so a fixture file that
// could not be made ends the test at that point instead of failing later with an unclear
// comparison.
std::string run(const std::string& tool, const std::vector<std::string>& arguments) {
    auto child = ChildProcess::launch(tool, arguments);
    child->waitUntilExit();
    if (child->exitStatus() != 0) throw std::runtime_error(tool + " failed: " + child->standardError());
    return child->standardOutput();
}

struct Probed {
    std::map<std::string, std::string> tags; // lower-case names
    std::vector<std::string> streams;        // "audio/flac", "video/mjpeg", ...
};

// Reads the result with the system's ffprobe and not with the configured tools, so the write-back
// is not judged by a program it brought itself. Only format tags are collected; stream tags are
// not requested.
Probed probe(const fs::path& file) {
    const auto reply = json::Json::parse(
        run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags:stream=codec_type,codec_name",
                                 "-of", "json", file.string()}));
    Probed probed;
    for (const auto& stream : reply.at("streams"))
        probed.streams.push_back(stream.value("codec_type", "") + "/" + stream.value("codec_name", ""));
    // A file without tags has no "tags" object at all, and the map then stays empty.
    if (reply.at("format").contains("tags"))
        for (auto it = reply["format"]["tags"].begin(); it != reply["format"]["tags"].end(); ++it) {
            // Containers differ in the case of their tag names. Lower-casing lets one lookup such
            // as "title" serve them all; two names that differ only in case would fall together,
            // the later one winning.
            std::string key = it.key();
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            probed.tags[key] = it.value().get<std::string>();
        }
    return probed;
}

// Makes a short tagged file with Debian's full ffmpeg; `cover` adds an embedded picture.
void makeAudio(const fs::path& path, const std::string& codec, const std::map<std::string, std::string>& tags,
               bool cover) {
    fs::create_directories(path.parent_path());
    // Argument order matters to ffmpeg: the options before "-i" describe the input, those after
    // the inputs describe the output. The generated tone lasts 0.3 s, which keeps the files small.
    std::vector<std::string> arguments = {"-nostdin", "-v",    "error", "-y",
                                          "-f",       "lavfi", "-i",    "sine=frequency=440:duration=0.3"};
    // The picture is a second generated input, a single red frame of 32 by 32 pixels. Both inputs
    // are mapped explicitly, audio first, so the streams come out as audio and then video, and the
    // disposition marks the video as a cover instead of a film.
    if (cover)
        arguments.insert(arguments.end(),
                         {"-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.1", "-frames:v", "1", "-map", "0:a",
                          "-map", "1:v", "-c:v", "mjpeg", "-disposition:v", "attached_pic"});
    // The same names serve as container names in addAudio, so an .m4a file is registered as
    // "alac". An unknown name throws at the lookup below. AIFF needs its ID3 tag switched on,
    // since ffmpeg does not write one there by default.
    const std::map<std::string, std::vector<std::string>> codecs = {
        {"flac", {"-c:a", "flac"}},     {"mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}},
        {"wav", {"-c:a", "pcm_s16le"}}, {"aiff", {"-c:a", "pcm_s16be", "-write_id3v2", "1"}},
        {"alac", {"-c:a", "alac"}},
    };
    arguments.insert(arguments.end(), codecs.at(codec).begin(), codecs.at(codec).end());
    for (const auto& [key, value] : tags)
        arguments.insert(arguments.end(), {"-metadata", key + "=" + value});
    // The output path closes the list because ffmpeg applies options to the file that follows
    // them.
    arguments.push_back(path.string());
    run("/usr/bin/ffmpeg", arguments);
}

// Writes an executable shell script under the tool's name. A second call with the same name
// replaces the first script, which is how a test changes the behaviour of a tool between steps.
fs::path makeTool(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::create_directories(folder);
    const auto path = folder / name;
    tolvar::testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Holds a store, a write policy and one music root in a temporary folder, all built anew for each
// test. The members depend on each other from top to bottom: the policy and the root id need the
// store, and the store needs its path.
class WritebackTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    fs::path file = folder / "index.sqlite";
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(file);
    std::shared_ptr<OriginalFileWritePolicy> policy = std::make_shared<OriginalFileWritePolicy>(store);
    fs::path music = folder / "music";
    // The root id is taken before the folder exists. makeAudio creates the folder with its first
    // file; a test that calls ffmpeg directly has to make sure of it beforehand.
    UUID root = store->rootID(music);
    // No value means that the variable was not set at all, which TearDown must restore by
    // unsetting it and not by setting it to an empty string.
    std::optional<std::string> savedToolsPath;

    // Saves the variable before changing it, and switches original file writes on, so a test that
    // expects a refusal by the administrator has to switch them off itself.
    void SetUp() override {
        if (const char* value = std::getenv("TOLVAR_MEDIA_TOOLS_PATH")) savedToolsPath = value;
        if (!kLeanTools.empty()) useTools(kLeanTools);
        policy->setEnabled(true);
    }
    // The environment belongs to the whole process, so a fake tool folder left in place would
    // reach the tests that run afterwards, by then pointing at a deleted folder.
    void TearDown() override {
        if (savedToolsPath)
            ::setenv("TOLVAR_MEDIA_TOOLS_PATH", savedToolsPath->c_str(), 1);
        else
            ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
    }
    static void useTools(const std::string& path) { ::setenv("TOLVAR_MEDIA_TOOLS_PATH", path.c_str(), 1); }

    // The row claims 1 byte and modification time 0, which does not match the file on disk; the
    // successful rewrites show that this mismatch is no ground for refusal. The file may also be
    // created after the row. Values are spliced in unescaped, so names must not hold an
    // apostrophe.
    UUID addAsset(const UUID& rootID, const std::string& relativePath, const std::string& container) {
        const auto id = UUID::random();
        RawDatabase(file).exec("INSERT INTO assets (id, root_id, relative_path, container, byte_count, "
                               "modification_time) VALUES ('" +
                               id.uuidString() + "', '" + rootID.uuidString() + "', '" + relativePath +
                               "', '" + container + "', 1, 0);");
        return id;
    }
    // One name selects the encoder arguments and fills the container column, so both agree for
    // files made here.
    UUID addAudio(const std::string& name, const std::string& codec, bool cover = false,
                  std::map<std::string, std::string> tags = {{"title", "Song"}, {"album", "Old"}}) {
        makeAudio(music / name, codec, tags, cover);
        return addAsset(root, name, codec);
    }
    // Passes true as the explicit confirmation; handing apply an empty optional instead is what
    // produces the confirmation error.
    std::optional<OriginalFileWriteAuthorization> confirmed() { return policy->authorize(true); }
    // Searches the whole temporary folder, not just the music root, for names that begin with the
    // write-back's temporary prefix. An empty list after a call shows that success and failure
    // both cleaned up.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
            if (entry.path().filename().string().rfind(".tolvar-metadata-", 0) == 0)
                names.push_back(entry.path().filename());
        return names;
    }
};

// Turns an outcome into text: the exception's message, or "no failure" if the call returned. A
// test can so compare messages directly, and an unexpected success shows up as a readable
// mismatch.
template <class Call> std::string failure(Call call) {
    try {
        call();
        return "no failure";
    } catch (const std::exception& error) {
        return error.what();
    }
}

} // namespace

// Every refusal here has to come before the first byte is changed. In the requests that mix
// assets, the writable FLAC file stands first, so a service that worked file by file would have
// altered it before it met the offending one.
TEST_F(WritebackTest, RefusalsComeBeforeAnyFileChanges) {
    MetadataWritebackService service(store, policy);
    const auto flac = addAudio("a.flac", "flac");
    const auto wav = addAudio("b.wav", "wav");
    const auto dsf = addAsset(root, "c.dsf", "dsf");
    tolvar::testing::writeFile(music / "c.dsf", "DSD ");
    const auto flacBytes = tolvar::testing::readFile(music / "a.flac");
    const auto wavBytes = tolvar::testing::readFile(music / "b.wav");
    const ServerMetadataPatch title{"New", std::nullopt, std::nullopt, std::nullopt};

    policy->setEnabled(false);
    // The authorization is obtained while writes are on and used after they are off. The refusal
    // below therefore comes from apply asking the policy again, and an earlier confirmation does
    // not outlast the administrator's switch.
    const auto authorization = [&] {
        policy->setEnabled(true);
        auto a = confirmed();
        policy->setEnabled(false);
        return a;
    }();
    // No assets and an empty patch are passed, and still the policy's message comes back: the
    // switch is looked at before the request itself is judged.
    EXPECT_EQ(failure([&] { service.apply({}, {}, authorization); }),
              "Original file modifications are disabled by the Server administrator.");
    policy->setEnabled(true);
    EXPECT_EQ(failure([&] { service.apply({flac}, title, std::nullopt); }),
              "This original file modification requires explicit confirmation.");
    // With writes on, a request without assets is a success with no changed roots, even though its
    // patch is empty; the "empty patch" case below fails because it names an asset.
    EXPECT_TRUE(service.apply({}, {}, authorization).empty());

    // The years 999 and 10000 lie just outside the four-digit range of 1000 to 9999. The unknown
    // asset comes after a valid one, to show that the whole list is resolved first.
    const struct {
        const char* name;
        std::vector<UUID> assets;
        ServerMetadataPatch patch;
        std::string message;
    } cases[] = {
        {"empty patch", {flac}, {}, "No metadata fields were supplied."},
        {"year 999",
         {flac},
         {std::nullopt, std::nullopt, std::nullopt, 999},
         "Year must be a four-digit value."},
        {"year 10000",
         {flac},
         {std::nullopt, std::nullopt, std::nullopt, 10000},
         "Year must be a four-digit value."},
        {"dsf among others", {flac, wav, dsf}, title, "Writing metadata to DSF is not supported yet."},
        {"wav album artist",
         {flac, wav},
         {std::nullopt, "Someone", std::nullopt, std::nullopt},
         "Could not write audio metadata: WAV files cannot store an album artist"},
        {"unknown asset", {flac, UUID::random()}, title, "Audio asset is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { service.apply(c.assets, c.patch, authorization); }), c.message);
        // Both files are compared after each case, also those the case does not name, so a change
        // is reported under the case that caused it.
        EXPECT_EQ(tolvar::testing::readFile(music / "a.flac"), flacBytes);
        EXPECT_EQ(tolvar::testing::readFile(music / "b.wav"), wavBytes);
    }
    EXPECT_TRUE(leftovers().empty());
}

// For each container the test writes known tags, patches album, genre, year and, apart from WAV,
// the album artist, and expects title, artist, track and disc to come through unchanged.
TEST_F(WritebackTest, RewritesEveryContainerKeepingStreamsAndOtherTags) {
    const std::map<std::string, std::string> tags = {
        {"title", "Song"}, {"artist", "Blue Lake"}, {"album", "Old Album"}, {"genre", "Rock"},
        {"date", "1999"},  {"track", "3"},          {"disc", "1"},          {"album_artist", "Old Artist"}};
    const struct {
        std::string codec, name;
        bool cover;
    } cases[] = {
        {"flac", "one.flac", true}, {"mp3", "two.mp3", true},    {"alac", "three.m4a", false},
        {"wav", "four.wav", false}, {"aiff", "five.aiff", true},
    };
    MetadataWritebackService service(store, policy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        auto fileTags = tags;
        // WAV is given neither album artist nor disc number, and its patch below leaves the album
        // artist out too, since the service refuses that field for WAV. The comma joins both
        // erasures under the one condition.
        if (c.codec == "wav") fileTags.erase("album_artist"), fileTags.erase("disc");
        const auto id = addAudio(c.name, c.codec, c.cover, fileTags);
        ::chmod((music / c.name).c_str(), 0640);
        const auto before = probe(music / c.name);
        // Makes sure that the fixture really carries tags; without them the comparison after the
        // rewrite could pass on two empty sets.
        ASSERT_EQ(before.tags.at("album"), "Old Album");

        // The spaces and the line break around the album check trimming: the file must end up with
        // "New Album".
        ServerMetadataPatch patch{"  New Album \n", std::nullopt, "Jazz", 2024};
        if (c.codec != "wav") patch.albumArtist = "New Artist";
        // The asset is named twice but belongs to one root, so one root id comes back.
        EXPECT_EQ(service.apply({id, id}, patch, confirmed()), std::unordered_set<UUID>{root});

        const auto after = probe(music / c.name);
        // The expectation starts from what the file held before, with just the patched names
        // replaced. What a container changed when the fixture was made is thus not blamed on the
        // rewrite.
        auto expected = before.tags;
        expected["album"] = "New Album";
        expected["genre"] = "Jazz";
        expected["date"] = "2024";
        if (c.codec != "wav") expected["album_artist"] = "New Artist";
        // Named tags are compared instead of the whole map, because the encoder stamp may change
        // with the rewrite. A tag missing on both sides compares as two empty strings.
        for (const char* name :
             {"title", "artist", "album", "genre", "date", "track", "disc", "album_artist"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(after.tags.count(name) ? after.tags.at(name) : "",
                      expected.count(name) ? expected.at(name) : "");
        }
        // Kinds, codecs and order of the streams must match, so a cover that was dropped,
        // re-encoded or moved is noticed. The count of two or one confirms that the fixture had
        // its cover to begin with.
        EXPECT_EQ(after.streams, before.streams);
        EXPECT_EQ(after.streams.size(), c.cover ? 2u : 1u);
        struct stat status {};
        ::stat((music / c.name).c_str(), &status);
        // The mode was set to 0640 before the rewrite. A replacement file created with default
        // permissions would show a different value here.
        EXPECT_EQ(status.st_mode & 0777, 0640u);
    }
    EXPECT_TRUE(leftovers().empty());

    // A blank title is no tag change, but the file is still rewritten and its root reported.
    const auto blank = addAudio("blank.flac", "flac");
    const auto before = probe(music / "blank.flac");
    EXPECT_EQ(service.apply({blank}, {"   ", std::nullopt, std::nullopt, std::nullopt}, confirmed()),
              std::unordered_set<UUID>{root});
    EXPECT_EQ(probe(music / "blank.flac").tags, before.tags);
}

// Fake ffmpeg scripts stand in for a tool that fails in different ways. After a failure the
// original must have its old bytes, no temporary may remain, and roots changed earlier in the same
// request must still reach the caller.
TEST_F(WritebackTest, ToolFailuresLeaveTheOriginalAndReportChangedRoots) {
    const auto otherRoot = store->rootID(folder / "other");
    makeAudio(folder / "other" / "first.flac", "flac", {{"album", "Old"}}, false);
    const auto first = addAsset(otherRoot, "first.flac", "flac");
    const auto second = addAudio("second.flac", "flac");
    const auto secondBytes = tolvar::testing::readFile(music / "second.flac");
    const ServerMetadataPatch patch{"New", std::nullopt, std::nullopt, std::nullopt};
    // The fake tools live outside the fixture's folder, so leftovers does not search them.
    TemporaryDirectory tools;
    // ffprobe stays the real one, so the failures come from the replaced ffmpeg alone.
    fs::create_symlink(toolPath("ffprobe"), tools / "ffprobe");
    useTools(tools.path());

    // The message carries the tool's error output. A silent failure leaves nothing after the
    // colon, and the bytes 0xFF 0xFE, written as octal 377 and 376 for the shell's printf, are not
    // UTF-8 and give way to the plain text "ffmpeg failed".
    const struct {
        const char* name;
        std::string script;
        std::string message;
    } cases[] = {
        {"error line", "echo 'boom: invalid data' >&2; exit 1",
         "Could not write audio metadata: boom: invalid data"},
        {"silent", "exit 1", "Could not write audio metadata: "},
        {"not UTF-8", "printf '\\377\\376' >&2; exit 2", "Could not write audio metadata: ffmpeg failed"},
    };
    MetadataWritebackService service(store, policy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeTool(tools.path(), "ffmpeg", c.script);
        EXPECT_EQ(failure([&] { service.apply({second}, patch, confirmed()); }), c.message);
        EXPECT_EQ(tolvar::testing::readFile(music / "second.flac"), secondBytes);
        EXPECT_TRUE(leftovers().empty());
    }

    // The first file is rewritten by the real tool, the second fails: its root is still handed back.
    makeTool(tools.path(), "ffmpeg",
             "echo run >> '" + (tools / "runs").string() +
                 "'\n"
                 "case \"$*\" in *second*) echo 'disk full' >&2; exit 1;; esac\nexec '" +
                 toolPath("ffmpeg").string() + "' \"$@\"");
    // The same asset named twice is rewritten once.
    EXPECT_EQ(service.apply({first, first}, patch, confirmed()), std::unordered_set<UUID>{otherRoot});
    // The script adds one line per start, so a single "run" proves that the repeated asset was
    // rewritten once. It is read before the next call, which adds further lines.
    EXPECT_EQ(tolvar::testing::readFile(tools / "runs"), "run\n");
    std::unordered_set<UUID> rewritten;
    EXPECT_EQ(failure([&] {
                  // An exception takes the place of the return value, so the out-parameter is the
                  // way to learn about files already replaced. Here "first" is done when "second"
                  // fails, and its root is the one reported.
                  service.apply({first, second}, patch, confirmed(), &rewritten);
              }),
              "Could not write audio metadata: disk full");
    EXPECT_EQ(rewritten, std::unordered_set<UUID>{otherRoot});
    EXPECT_EQ(probe(folder / "other" / "first.flac").tags.at("album"), "New");

    // A tool that hangs is killed at the time limit.
    makeTool(tools.path(), "ffmpeg", "exec sleep 60");
    // The option lowers the time limit to 1. The script replaces its shell with sleep through
    // exec, so killing the child ends the sleep itself and no orphan stays behind.
    MetadataWritebackService impatient(store, policy, MetadataWritebackOptions{1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { impatient.apply({second}, patch, confirmed()); }),
              "Could not write audio metadata: ffmpeg timed out");
    // Half of the 60 seconds the script would sleep: coming back sooner means that the tool was
    // stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(tolvar::testing::readFile(music / "second.flac"), secondBytes);
    EXPECT_TRUE(leftovers().empty());
}

namespace {

// Writes the lowest count bytes of the value, most significant first; 16 in three bytes becomes 00
// 00 10. Higher bytes are dropped silently, so the value must fit.
std::string bigEndianBytes(std::uint32_t value, int count) {
    std::string bytes;
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

// An ID3v2.3 tag holding the given frames (identifier, body).
std::string id3v23(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    // A version 2.3 frame stores its size as a plain 32-bit number, followed by two flag bytes,
    // both zero here. Version 2.4 writes frame sizes differently, as id3v24 shows.
    for (const auto& [id, data] : frames)
        body += id + bigEndianBytes(static_cast<std::uint32_t>(data.size()), 4) + std::string(2, '\0') + data;
    const auto n = static_cast<std::uint32_t>(body.size());
    // The size in the tag header uses seven bits per byte, so that no byte has its top bit set. A
    // body of 200 bytes is written as 00 00 01 48, since 200 is 1 times 128 plus 72.
    std::string size{static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
                     static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    // The length 6 is given because the literal holds zero bytes, at which an ordinary string
    // conversion would stop.
    return std::string("ID3\x03\0\0", 6) + size + body;
}

// The leading zero byte is the frame's text encoding, Latin-1. The explicit length of 5 keeps it.
const std::pair<std::string, std::string> kTitleFrame{"TIT2", std::string("\0Song", 5)};

} // namespace

// Metadata the tool does not model would vanish with the rewrite: such files are refused, each on a
// real file carrying it, and nothing in the request is touched, not even a file that could be written.
TEST_F(WritebackTest, RefusesFilesWhoseMetadataTheRewriteWouldDrop) {
    // A FLAC file with one more block after its stream information.
    const auto flacWith = [&](const std::string& name, unsigned char type) {
        makeAudio(music / name, "flac", {{"title", "Song"}}, false);
        auto bytes = tolvar::testing::readFile(music / name);
        const std::string payload = "TLVR" + std::string(12, 'x');
        // Offset 42 lies right behind the stream information: 4 bytes of marker, 4 of block header
        // and 34 of content. The type byte has its top bit clear, so the new block is not taken
        // for the last one. The payload is 16 bytes long, written as 00 00 10, and its first four
        // serve as the identifier an APPLICATION block begins with.
        bytes.insert(42,
                     std::string(1, static_cast<char>(type)) + bigEndianBytes(payload.size(), 3) + payload);
        tolvar::testing::writeFile(music / name, bytes);
        return addAsset(root, name, "flac");
    };
    // An MP3 stream behind a tag of our own.
    const auto mp3With = [&](const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& frames) {
        // ffmpeg is told to write no ID3v2 tag, so the one put in front is the only one and its
        // frames are known exactly.
        run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3",
                                "-c:a", "libmp3lame", "-write_id3v2", "0", (music / name).string()});
        tolvar::testing::writeFile(music / name, id3v23(frames) + tolvar::testing::readFile(music / name));
        return addAsset(root, name, "mp3");
    };
    // An AIFF file with an ID3 chunk of our own at its end.
    const auto aiffWith = [&](const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& frames) {
        run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3",
                                "-c:a", "pcm_s16be", "-write_id3v2", "0", (music / name).string()});
        auto bytes = tolvar::testing::readFile(music / name);
        auto tag = id3v23(frames);
        // Chunks must fill an even number of bytes. The padding is added to the tag before its
        // size is taken, so here it counts as part of the chunk.
        if (tag.size() % 2 != 0) tag.push_back('\0');
        bytes += "ID3 " + bigEndianBytes(tag.size(), 4) + tag;
        // The size at offset 4 covers everything behind the first 8 bytes and has to grow with the
        // appended chunk, or the new chunk would lie outside the declared form.
        bytes.replace(4, 4, bigEndianBytes(bytes.size() - 8, 4));
        tolvar::testing::writeFile(music / name, bytes);
        return addAsset(root, name, "aiff");
    };
    // A string ended by a zero byte, a rating byte and a four-byte counter. The lengths 20 and 4
    // are spelled out because of the zero bytes inside.
    const std::string rating =
        std::string("someone@example.org\0", 20) + "\xC8" + std::string("\0\0\0\x07", 4);
    const std::string comment = std::string("eng\0Nice", 8);
    // The files are created while this table is filled, in the order of its rows. The first row
    // goes through makeAudio, which creates the music folder that the direct ffmpeg calls of later
    // rows write into.
    const struct {
        const char* name;
        UUID asset;
        std::string reason;
    } cases[] = {
        {"FLAC APPLICATION", flacWith("application.flac", 2), "the FLAC APPLICATION block would be lost"},
        {"FLAC CUESHEET", flacWith("cuesheet.flac", 5), "the FLAC CUESHEET block would be lost"},
        {"FLAC unknown block", flacWith("unknown.flac", 100),
         "a FLAC metadata block of type 100 would be lost"},
        {"MP3 rating", mp3With("rating.mp3", {kTitleFrame, {"POPM", rating}}),
         "ID3 frames would be lost: POPM"},
        {"MP3 comment", mp3With("comment.mp3", {{"COMM", comment}, kTitleFrame}),
         "ID3 frames would be lost: COMM"},
        {"AIFF private frame", aiffWith("private.aiff", {kTitleFrame, {"PRIV", "owner\0data"}}),
         "ID3 frames would be lost: PRIV"},
    };
    // Title and a custom MOOD text are both text frames, which the rewrite can carry, so this file
    // must be accepted on its own later on.
    const auto writable = mp3With("plain.mp3", {kTitleFrame, {"TXXX", std::string("\0MOOD\0calm", 10)}});
    const auto writableBytes = tolvar::testing::readFile(music / "plain.mp3");
    MetadataWritebackService service(store, policy);
    const ServerMetadataPatch patch{std::nullopt, std::nullopt, "Jazz", std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = music / store->asset(c.asset)->relativePath;
        const auto bytes = tolvar::testing::readFile(path);
        EXPECT_EQ(failure([&] {
                      // The writable file comes first: if it were rewritten before the second one
                      // was checked, its bytes would differ below.
                      service.apply({writable, c.asset}, patch, confirmed());
                  }),
                  "Could not write audio metadata: " + c.reason);
        EXPECT_EQ(tolvar::testing::readFile(path), bytes);
        EXPECT_EQ(tolvar::testing::readFile(music / "plain.mp3"), writableBytes);
    }
    EXPECT_TRUE(leftovers().empty());

    // Text frames alone are carried over: that file is written, its own tag kept.
    EXPECT_EQ(service.apply({writable}, patch, confirmed()), std::unordered_set<UUID>{root});
    // The whole map is compared, so an unexpected extra tag fails as well. The encoder's value
    // depends on the installed tool and is therefore read from the file; what the test demands is
    // that the tag exists.
    EXPECT_EQ(
        probe(music / "plain.mp3").tags,
        (std::map<std::string, std::string>{{"title", "Song"},
                                            {"mood", "calm"},
                                            {"genre", "Jazz"},
                                            {"encoder", probe(music / "plain.mp3").tags.at("encoder")}}));
}

// The check after the rewrite compares everything the tool lists: every format and stream tag, the
// streams, the chapters and the bytes of attached pictures.
TEST(WritebackListingTest, LostMetadataNamesWhatARewriteChanged) {
    // Builds a listing in ffprobe's form and applies the changes as a JSON merge patch: objects
    // are merged key by key, a null removes its key, and arrays are replaced whole. That is why a
    // case that alters one stream repeats the complete stream list.
    const auto listing = [](json::Json changes) {
        json::Json base = json::Json::parse(R"j({
            "format": {"tags": {"TITLE": "Song", "MOOD": "calm", "encoder": "Lavf59.27.100"}},
            "streams": [{"index": 0, "codec_type": "audio", "codec_name": "flac", "channels": 2},
                        {"index": 1, "codec_type": "video", "codec_name": "png", "disposition": {"attached_pic": 1},
                         "tags": {"comment": "Cover (front)"}}],
            "chapters": [{"start_time": "0.0", "end_time": "1.0", "tags": {"title": "One"}}],
            "packets": [{"stream_index": 1, "size": "119", "data_hash": "SHA256:aa"}]
})j");
        base.merge_patch(changes);
        return base;
    };
    // Patched names are in lower case while the listing has "TITLE" and "MOOD". A lost MOOD is
    // reported as "format tag mood", so names are compared without regard to case.
    const std::map<std::string, std::string> patched{{"genre", "Jazz"}};
    // Adds the patched genre, as a successful rewrite would, and merges further changes on top; a
    // case then fails for its own change and not for a missing genre.
    const auto withGenre = [](json::Json more = json::Json::object()) {
        json::Json changes = {{"format", {{"tags", {{"genre", "Jazz"}}}}}};
        changes.merge_patch(more);
        return changes;
    };
    // The encoder tag is the one unpatched value that may change, and only if the old text was
    // wholly the tool's own stamp. Lavf59.27.100 may become Lavf60, whereas "Lavf58.76.100;EAC 1.6
    // secure rip" also holds another program's stamp and counts as lost.
    const struct {
        const char* name;
        json::Json before;
        json::Json after;
        std::vector<std::string> lost;
    } cases[] = {
        {"kept, patched tag written", listing(json::Json::object()), listing(withGenre()), {}},
        {"patched tag not written",
         listing(json::Json::object()),
         listing(json::Json::object()),
         {"format tag genre"}},
        {"own tag dropped",
         listing(json::Json::object()),
         listing(json::Json::parse(R"j({"format": {"tags": {"genre": "Jazz", "MOOD": null}}})j")),
         {"format tag mood"}},
        {"tool restamps its own encoder",
         listing(json::Json::object()),
         listing(withGenre({{"format", {{"tags", {{"encoder", "Lavf60"}}}}}})),
         {}},
        {"another program's encoder replaced",
         listing({{"format", {{"tags", {{"encoder", "LAME 3.100"}}}}}}),
         listing(withGenre()),
         {"format tag encoder"}},
        {"another program's encoder beside the tool's",
         listing({{"format", {{"tags", {{"encoder", "Lavf58.76.100;EAC 1.6 secure rip"}}}}}}),
         listing(withGenre()),
         {"format tag encoder"}},
        {"stream tag changed",
         listing(json::Json::object()),
         listing(withGenre({{"streams", json::Json::parse(R"j([{"index": 0, "codec_type": "audio",
             "codec_name": "flac", "channels": 2}, {"index": 1, "codec_type": "video", "codec_name": "png",
             "disposition": {"attached_pic": 1}, "tags": {"comment": "Other"}}])j")}})),
         {"stream 1 tag comment"}},
        {"stream gone",
         listing(json::Json::object()),
         listing(withGenre({{"streams", json::Json::parse(R"j([{"index": 0, "codec_type": "audio",
             "codec_name": "flac", "channels": 2}])j")}})),
         {"streams"}},
        {"chapters gone",
         listing(json::Json::object()),
         listing(withGenre({{"chapters", json::Json::array()}})),
         {"chapters"}},
        {"picture bytes differ",
         listing(json::Json::object()),
         listing(withGenre({{"packets", json::Json::parse(R"j([{"stream_index": 1, "size": "119",
             "data_hash": "SHA256:bb"}])j")}})),
         {"attached pictures"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on two listings alone, with no file or tool involved, and names each loss in text;
        // an empty list lets the rewrite stand.
        EXPECT_EQ(MetadataWritebackService::lostMetadata(c.before, c.after, patched), c.lost);
    }
}

// A custom tag and a picture come through a real rewrite, so the check lets it stand.
TEST_F(WritebackTest, CustomTagsAndPicturesSurviveARewrite) {
    // The mood tag is none of the fields a patch can carry, so it can survive only by being copied
    // from the old file.
    makeAudio(music / "cover.flac", "flac", {{"title", "Song"}, {"mood", "calm"}}, true);
    const auto flac = addAsset(root, "cover.flac", "flac");
    MetadataWritebackService service(store, policy);
    EXPECT_EQ(service.apply({flac}, {"New", std::nullopt, std::nullopt, std::nullopt}, confirmed()),
              std::unordered_set<UUID>{root});
    const auto after = probe(music / "cover.flac");
    EXPECT_EQ(after.tags.at("mood"), "calm");
    EXPECT_EQ(after.tags.at("album"), "New");
    // The order counts too: audio first, then the picture, still in the codec it was made with.
    EXPECT_EQ(after.streams, (std::vector<std::string>{"audio/flac", "video/mjpeg"}));
}

namespace {

// Gives four bytes, least significant first, as RIFF sizes and Vorbis comment lengths are stored;
// 6 becomes 06 00 00 00.
std::string littleEndianBytes(std::uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

// Spreads the number over four bytes of seven bits, so 300 becomes 00 00 02 2C (2 times 128 plus
// 44). Values from 2 to the 28th upwards do not fit and would lose their upper bits.
std::string syncsafeBytes(std::size_t n) {
    return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
            static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

// An ID3v2.4 tag holding the given frames (identifier, body).
std::string id3v24(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    // Version 2.4 uses the seven-bit form for frame sizes as well as for the tag size. Below 128
    // bytes both versions look alike, so a mix-up would show only with longer frames.
    for (const auto& [id, data] : frames)
        body += id + syncsafeBytes(data.size()) + std::string(2, '\0') + data;
    return std::string("ID3\x04\0\0", 6) + syncsafeBytes(body.size()) + body;
}

// A FLAC file whose Vorbis comment block holds exactly `comments`, in this order.
std::string withVorbisComments(const std::string& flac, const std::vector<std::string>& comments) {
    // The block starts with the vendor text and its length, 6 for "tolvar", followed by the number
    // of comments. These lengths are little-endian, while the FLAC block header around them is
    // big-endian.
    std::string block = littleEndianBytes(6) + "tolvar" + littleEndianBytes(comments.size());
    for (const auto& comment : comments)
        block += littleEndianBytes(comment.size()) + comment;
    std::string out = flac.substr(0, 4);
    std::size_t offset = 4;
    // Copies the blocks one after another until the one flagged as last, exchanging just the
    // comment block. A file without such a block would come out unchanged, so the source must have
    // one.
    for (bool last = false; !last;) {
        const auto flags = static_cast<unsigned char>(flac[offset]);
        last = (flags & 0x80) != 0;
        // The block length is a 24-bit big-endian number that leaves out the 4-byte header, hence
        // the extra 4 wherever the offset moves on. The casts to unsigned keep bytes above 0x7F
        // from turning negative.
        const std::size_t size = (static_cast<unsigned char>(flac[offset + 1]) << 16) |
                                 (static_cast<unsigned char>(flac[offset + 2]) << 8) |
                                 static_cast<unsigned char>(flac[offset + 3]);
        // Type 4 is the Vorbis comment block. Its flags byte is reused, so the last-block mark
        // stays where it was, and only the length is computed anew.
        if ((flags & 0x7F) == 4)
            out += std::string(1, static_cast<char>(flags)) + bigEndianBytes(block.size(), 3) + block;
        else
            out += flac.substr(offset, 4 + size);
        offset += 4 + size;
    }
    // What follows the last metadata block is the audio, taken over as it is.
    return out + flac.substr(offset);
}

// A RIFF (little-endian) or AIFF (big-endian) file with one more chunk at its end.
std::string withChunk(std::string file, const std::string& id, const std::string& body, bool bigEndian) {
    // The stored size is that of the body without the padding byte that an odd length needs,
    // unlike the AIFF helper of the earlier test, which pads first.
    const auto size = static_cast<std::uint32_t>(body.size());
    file += id + (bigEndian ? bigEndianBytes(size, 4) : littleEndianBytes(size)) + body;
    if (body.size() % 2 != 0) file.push_back('\0');
    // The container's own size at offset 4 leaves out the first 8 bytes. A body of 36 bytes makes
    // the file 44 bytes longer: 4 for the identifier, 4 for the size and the body.
    const auto whole = static_cast<std::uint32_t>(file.size() - 8);
    file.replace(4, 4, bigEndian ? bigEndianBytes(whole, 4) : littleEndianBytes(whole));
    return file;
}

// An atom's size includes its own 8 bytes of size and type, so a body of 10 bytes gives 18. Nested
// calls build a parent with its child.
std::string atom(const std::string& type, const std::string& body) {
    return bigEndianBytes(static_cast<std::uint32_t>(8 + body.size()), 4) + type + body;
}

// An MP4 file with `added` at the end of the atom at `path` ({"moov", "udta"}; empty for the top
// level), the sizes of that atom and its parents grown to match.
std::string withAtom(std::string file, const std::vector<std::string>& path, const std::string& added) {
    // Reads a plain 32-bit size. The special values 0 and 1, which MP4 uses for "to the end" and
    // for 64-bit sizes, are not handled, so the atoms walked over must have ordinary sizes.
    const auto sizeAt = [&](std::size_t offset) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < 4; ++i)
            size = (size << 8) | static_cast<unsigned char>(file[offset + i]);
        return size;
    };
    // With an empty path the loop below does not run, and the new atom goes to the end of the
    // file.
    std::size_t end = file.size();
    std::vector<std::size_t> parents;
    std::size_t offset = 0;
    for (const auto& type : path) {
        // Steps from sibling to sibling by their sizes until the type matches. The path has to
        // exist in the file, as nothing stops the search at the end of the parent.
        while (file.compare(offset + 4, 4, type) != 0)
            offset += sizeAt(offset);
        parents.push_back(offset);
        end = offset + sizeAt(offset);
        // Moves past the header of the found atom, so the next name is looked for among its
        // children.
        offset += 8;
    }
    file.insert(end, added);
    // The insertion lies behind all the parent headers, so their offsets still hold. Chunk offsets
    // inside the file are not adjusted, which is fine as long as the audio data comes before the
    // insertion point, as in ffmpeg's default layout.
    for (const auto parent : parents)
        file.replace(parent, 4, bigEndianBytes(static_cast<std::uint32_t>(sizeAt(parent) + added.size()), 4));
    return file;
}

} // namespace

// The tool's listing folds repeated comments and values and never shows chunks it does not know, so a
// rewrite that loses them looks whole to it. The containers themselves are compared: such a file is
// refused and stays as it was, while its twin without the extra data is written.
TEST_F(WritebackTest, RefusesRewritesThatLoseWhatTheContainerHolds) {
    // The makers used in this test share one form: a path, and a flag that adds the data the
    // rewrite would lose. With the flag off the same maker gives the twin that must be accepted.
    const auto flacWith = [&](const fs::path& path, bool extra) {
        makeAudio(path, "flac", {{"title", "Song"}}, false);
        std::vector<std::string> comments = {"TITLE=Song", "ARTIST=Alpha", "GENRE=Rock", "ALBUM=Old"};
        if (extra)
            comments = {"TITLE=Song", "ARTIST=Alpha", "ARTIST=Beta", "GENRE=Rock", "GENRE=Pop", "ALBUM=Old"};
        tolvar::testing::writeFile(path, withVorbisComments(tolvar::testing::readFile(path), comments));
    };
    const auto mp3With = [&](const fs::path& path, bool extra) {
        run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3",
                                "-c:a", "libmp3lame", "-write_id3v2", "0", path.string()});
        // The byte 3 marks UTF-8 text in version 2.4, where a zero byte separates several values
        // of one frame. "Alpha", the zero and "Beta" make up the length of 10.
        const std::string utf8(1, '\x03');
        const std::string artists = utf8 + (extra ? std::string("Alpha\0Beta", 10) : std::string("Alpha"));
        tolvar::testing::writeFile(path, id3v24({{"TIT2", utf8 + "Song"}, {"TPE1", artists}}) +
                                             tolvar::testing::readFile(path));
    };
    const auto chunkWith = [&](const std::string& id, bool bigEndian) {
        // Captures the identifier and byte order by value, since the maker is stored in the table
        // and runs after this call has returned. The MP4 maker below does the same.
        return [id, bigEndian](const fs::path& path, bool extra) {
            makeAudio(path, bigEndian ? "aiff" : "wav", {{"title", "Song"}}, false);
            if (extra)
                tolvar::testing::writeFile(
                    path, withChunk(tolvar::testing::readFile(path), id, std::string(36, '\x01'), bigEndian));
        };
    };
    const auto flacStamped = [&](const fs::path& path, bool extra) {
        makeAudio(path, "flac", {{"title", "Song"}}, false);
        std::vector<std::string> comments = {"TITLE=Song", "ENCODER=Lavf58.76.100"};
        // Two stamps under one name: the tool may renew its own, but the second belongs to another
        // program and has to survive.
        if (extra) comments.emplace_back("ENCODER=EAC 1.6 secure rip");
        tolvar::testing::writeFile(path, withVorbisComments(tolvar::testing::readFile(path), comments));
    };
    const auto mp4With = [&](const std::vector<std::string>& parent, const std::string& added) {
        return [parent, added](const fs::path& path, bool extra) {
            makeAudio(path, "alac", {{"title", "Song"}}, false);
            if (extra)
                tolvar::testing::writeFile(path, withAtom(tolvar::testing::readFile(path), parent, added));
        };
    };
    // Padding after the first tag, then a second tag: a reader that stops at the padding never sees it.
    const auto mp3SecondTag = [&](const fs::path& path, bool extra) {
        run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3",
                                "-c:a", "libmp3lame", "-write_id3v2", "0", path.string()});
        const std::string utf8(1, '\x03');
        // Sixteen zero bytes stand between the tags, and the second tag is present only in the
        // variant that must be refused.
        auto tags = id3v24({{"TIT2", utf8 + "Song"}}) + std::string(16, '\0');
        if (extra) tags += id3v24({{"TXXX", utf8 + std::string("MOOD\0calm", 9)}});
        tolvar::testing::writeFile(path, tags + tolvar::testing::readFile(path));
    };
    // The ID3v1 tag is written again from the ID3v2 values: a title of its own would be lost.
    const auto mp3WithID3v1 = [&](const fs::path& path, bool extra) {
        run("/usr/bin/ffmpeg",
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-c:a", "libmp3lame",
             "-write_id3v1", "1", "-metadata", "title=Song", path.string()});
        if (!extra) return;
        auto bytes = tolvar::testing::readFile(path);
        // An ID3v1 tag fills the last 128 bytes and begins with "TAG", so the title starts 125
        // bytes before the end. Ten characters replace "Song" and the zeros behind it, while the
        // ID3v2 title in front still says "Song".
        bytes.replace(bytes.size() - 125, 10, "Other song");
        tolvar::testing::writeFile(path, bytes);
    };
    // The expected text names the container part down to its place: several losses are joined by
    // commas, MP4 atoms carry their full path, and a custom ID3 frame is named with its
    // description, as in TXXX:MOOD.
    const struct {
        const char* name;
        std::string file, container;
        std::function<void(const fs::path&, bool)> make;
        std::string lost;
    } cases[] = {
        {"repeated Vorbis comments", "repeated.flac", "flac", flacWith,
         "Vorbis comment ARTIST, Vorbis comment GENRE"},
        {"ID3v2.4 multi-value frame", "values.mp3", "mp3", mp3With, "ID3 frame TPE1"},
        {"WAV smpl chunk", "sampler.wav", "wav", chunkWith("smpl", false), "WAV chunk smpl"},
        {"WAV acid chunk", "loop.wav", "wav", chunkWith("acid", false), "WAV chunk acid"},
        {"AIFF MARK chunk", "markers.aiff", "aiff", chunkWith("MARK", true), "AIFF chunk MARK"},
        {"AIFF INST chunk", "instrument.aiff", "aiff", chunkWith("INST", true), "AIFF chunk INST"},
        {"MP4 ratings atom", "ratings.m4a", "alac",
         mp4With({"moov", "udta"}, atom("Xtra", std::string("\0\0\0\x01rating", 10))),
         "MP4 atom moov/udta/Xtra"},
        {"MP4 XMP atom", "xmp.m4a", "alac",
         mp4With({}, atom("uuid", std::string(16, '\x7A') + "<x:xmpmeta/>")), "MP4 atom uuid"},
        {"MP4 track name", "named.m4a", "alac",
         mp4With({"moov", "trak"}, atom("udta", atom("name", "Track"))), "MP4 atom moov/trak/udta/name"},
        {"second ID3v2 tag after padding", "second.mp3", "mp3", mp3SecondTag, "ID3 frame TXXX:MOOD"},
        {"another program's stamp beside the tool's", "eac.flac", "flac", flacStamped,
         "format tag encoder, Vorbis comment ENCODER"},
        {"ID3v1 title of its own", "v1.mp3", "mp3", mp3WithID3v1, "ID3v1 title"},
    };
    MetadataWritebackService service(store, policy);
    const ServerMetadataPatch patch{"New", std::nullopt, std::nullopt, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(music / c.file, true);
        const auto asset = addAsset(root, c.file, c.container);
        const auto bytes = tolvar::testing::readFile(music / c.file);
        EXPECT_EQ(failure([&] { service.apply({asset}, patch, confirmed()); }),
                  "Could not write audio metadata: metadata would be lost: " + c.lost);
        // Compares with == inside EXPECT_TRUE, so that a failure prints the short note and not two
        // whole audio files.
        EXPECT_TRUE(tolvar::testing::readFile(music / c.file) == bytes) << "the original changed";
        EXPECT_TRUE(leftovers().empty());

        const auto plainFile = "plain-" + c.file;
        // The twin is made by the same maker without the extra data. Its success shows that the
        // refusal above was caused by that data and not by the container or the patch.
        c.make(music / plainFile, false);
        const auto plain = addAsset(root, plainFile, c.container);
        EXPECT_EQ(service.apply({plain}, patch, confirmed()), std::unordered_set<UUID>{root});
        EXPECT_EQ(probe(music / plainFile).tags.at("album"), "New");
    }
}

// Taggers write ID3v2.3 (UTF-16 texts, the date split into a year and a day frame); the rewrite
// writes version 2.4. The same texts and date under their version 2.4 frames count as kept.
TEST_F(WritebackTest, AVersion3TagRewrittenAsVersion4IsKept) {
    // ffmpeg is called directly here and does not create folders, so the music folder has to exist
    // first.
    fs::create_directories(music);
    run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-c:a",
                            "libmp3lame", "-write_id3v2", "0", (music / "tagger.mp3").string()});
    // The 13 bytes are the encoding byte 1, the byte order mark FF FE, four characters of two
    // bytes each and a two-byte terminator.
    const std::string title("\x01\xFF\xFES\0\xF6\0n\0g\0\0\0", 13); // "Söng", UTF-16 with a BOM
    // One zero byte serves two purposes: before a text it marks Latin-1, and behind "Alpha" it is
    // the terminator some taggers add. The artist must count as the same with or without it.
    const std::string latin1(1, '\0');
    tolvar::testing::writeFile(music / "tagger.mp3", id3v23({{"TIT2", title},
                                                             {"TPE1", latin1 + "Alpha" + latin1},
                                                             {"TYER", latin1 + "1999"},
                                                             {"TDAT", latin1 + "0504"},
                                                             {"TCON", latin1 + "Rock"}}) +
                                                         tolvar::testing::readFile(music / "tagger.mp3"));
    const auto asset = addAsset(root, "tagger.mp3", "mp3");
    MetadataWritebackService service(store, policy);
    EXPECT_EQ(service.apply({asset}, {"New", std::nullopt, "Jazz", std::nullopt}, confirmed()),
              std::unordered_set<UUID>{root});
    const auto tags = probe(music / "tagger.mp3").tags;
    EXPECT_EQ(tags.at("title"), "Söng");
    // The day frame holds day and month, so "0504" with the year 1999 means 5 April and is written
    // as 1999-04-05. Nothing was patched here; just the form of the date changed.
    EXPECT_EQ(tags.at("date"), "1999-04-05");
    // The patch replaces the old genre "Rock", so this is the one difference in the checked tags
    // that the request asked for.
    EXPECT_EQ(tags.at("genre"), "Jazz");
}

// The reader walks sizes taken from the file: a size past the end, an impossible header or an endless
// list makes the file unreadable (and so refused), never a read past its end.
TEST_F(WritebackTest, DamagedContainersReadAsNothing) {
    makeAudio(music / "base.flac", "flac", {{"title", "Song"}}, false);
    makeAudio(music / "base.wav", "wav", {{"title", "Song"}}, false);
    makeAudio(music / "base.aiff", "aiff", {{"title", "Song"}}, false);
    makeAudio(music / "base.m4a", "alac", {{"title", "Song"}}, false);
    // Kept in memory, so each damaged variant starts from the intact bytes and not from the
    // variant before it.
    const auto flac = tolvar::testing::readFile(music / "base.flac");
    const auto wav = tolvar::testing::readFile(music / "base.wav");
    const auto aiff = tolvar::testing::readFile(music / "base.aiff");
    const auto m4a = tolvar::testing::readFile(music / "base.m4a");
    // Overwrites as many bytes as the new text has, without changing the file's length, so other
    // offsets and sizes stay true and the damage is limited to one field.
    const auto patched = [](std::string bytes, std::size_t at, const std::string& with) {
        return bytes.replace(at, with.size(), with);
    };
    // The number of comments claimed and the number present are separate, so the block can lie
    // about its content. An entry takes 7 bytes: a length of 3 and the text "A=b".
    const auto vorbis = [&](std::uint32_t count, std::size_t entries) {
        std::string block = littleEndianBytes(0) + littleEndianBytes(count);
        for (std::size_t i = 0; i < entries; ++i)
            block += littleEndianBytes(3) + "A=b";
        // Puts the marker and the original 38 bytes of stream information in front. The byte 0x84
        // combines the last-block flag with type 4. No audio follows, and the case with 4000
        // comments must still be readable, as only metadata is read.
        return std::string("fLaC") + flac.substr(4, 38) + "\x84" + bigEndianBytes(block.size(), 3) + block;
    };
    // The 64 bytes of 0xFF stand where the audio would begin, so a size that points a little too
    // far still meets bytes and has to be refused by the tag's own limits.
    const auto tagged = [](const std::string& tag) { return tag + std::string(64, '\xFF'); };
    // Empty padding blocks are read a header at a time, so their number is bounded like entries.
    const auto padded = [&](std::size_t blocks) {
        std::string bytes = "fLaC" + flac.substr(4, 38);
        // An empty padding block is just its 4-byte header, type 1 with length zero. The block
        // that closes the list has the last flag set as well, giving 0x81.
        for (std::size_t i = 0; i < blocks; ++i)
            bytes += std::string("\x01\0\0\0", 4);
        return bytes + std::string("\x81\0\0\0", 4);
    };
    const auto junked = [&](std::size_t chunks) {
        std::string bytes = wav;
        for (std::size_t i = 0; i < chunks; ++i)
            bytes += std::string("JUNK\0\0\0\0", 8);
        // The outer size is made right again, so the variant with 20000 chunks is refused for
        // their number and not for a wrong size.
        return bytes.replace(4, 4, littleEndianBytes(static_cast<std::uint32_t>(bytes.size() - 8)));
    };
    // The frame claims 200 bytes. The tag header it is put behind in the table was made for a body
    // of 15 bytes, 10 of frame header and 5 of text, so the claim goes far beyond the tag.
    const std::string tooLong = std::string("TIT2") + bigEndianBytes(200, 4) + std::string(2, '\0') + "\0x";
    // Intact files and values just large enough stand beside the damaged ones, so a reader that
    // refused everything would fail too. Offset 43 is the length field of the second FLAC block,
    // behind 4 bytes of marker, 38 of stream information and 1 of flags. A WAV data size of FF FF
    // FF FF is accepted as that of a streamed file, and MP4 sizes are found 4 bytes before their
    // type.
    const struct {
        const char* name;
        std::string bytes;
        AudioContainer container;
        bool readable;
    } cases[] = {
        {"whole FLAC", flac, AudioContainer::flac, true},
        {"FLAC block past the end", patched(flac, 4 + 38 + 1, "\xFF\xFF\xFF"), AudioContainer::flac, false},
        {"FLAC without its marker", "fLaX" + flac.substr(4), AudioContainer::flac, false},
        {"Vorbis count beyond the block", vorbis(0xFFFFFFFF, 2), AudioContainer::flac, false},
        {"many Vorbis comments", vorbis(4000, 4000), AudioContainer::flac, true},
        {"too many Vorbis comments", vorbis(5000, 5000), AudioContainer::flac, false},
        {"some empty padding blocks", padded(1000), AudioContainer::flac, true},
        {"too many empty padding blocks", padded(20000), AudioContainer::flac, false},
        {"some empty JUNK chunks", junked(1000), AudioContainer::wav, true},
        {"too many empty JUNK chunks", junked(20000), AudioContainer::wav, false},
        {"ID3 tag past the end", patched(tagged(id3v23({kTitleFrame})), 6, std::string("\x7F\x7F\x7F\x7F")),
         AudioContainer::mp3, false},
        {"ID3 size not syncsafe", patched(tagged(id3v23({kTitleFrame})), 6, std::string("\0\0\x80\0", 4)),
         AudioContainer::mp3, false},
        {"ID3 frame past its tag",
         tagged(id3v23({{"TIT2", std::string("\0Song", 5)}}).substr(0, 10) + tooLong), AudioContainer::mp3,
         false},
        {"whole WAV", wav, AudioContainer::wav, true},
        {"streamed WAV audio", patched(wav, wav.find("data") + 4, "\xFF\xFF\xFF\xFF"), AudioContainer::wav,
         true},
        {"WAV chunk past the end",
         patched(withChunk(wav, "smpl", std::string(36, 'x'), false), wav.size() + 4, "\xFF\xFF\xFF\x0F"),
         AudioContainer::wav, false},
        {"whole AIFF", aiff, AudioContainer::aiff, true},
        {"AIFF chunk past the end", patched(aiff, aiff.find("COMM") + 4, "\x7F\xFF\xFF\xFF"),
         AudioContainer::aiff, false},
        {"whole MP4", m4a, AudioContainer::alac, true},
        {"MP4 atom past the end", patched(m4a, m4a.find("moov") - 4, "\x7F\xFF\xFF\xFF"),
         AudioContainer::alac, false},
        {"MP4 atom shorter than its header", patched(m4a, m4a.find("ilst") - 4, std::string("\0\0\0\x04", 4)),
         AudioContainer::alac, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvar::testing::writeFile(folder / "damaged", c.bytes);
        // The file has no extension, so the container comes from the argument alone. Only readable
        // or not is checked; the entries found are of no interest here.
        EXPECT_EQ(containerMetadata::read(folder / "damaged", c.container).has_value(), c.readable);
    }
}

// Files the check once refused although nothing of theirs was lost: an MP3 file with an ID3v1 tag
// (written again from the new values), an AIFF file tagged only by its ID3 chunk (the muxer adds text
// chunks repeating its title and copyright), and MP4 and WAV files given a value too long to be held
// as it is.
TEST_F(WritebackTest, WritesWhatTheToolKeepsInOtherForms) {
    // Writes both kinds of tag, ID3v2 by ffmpeg's default and ID3v1 on request, from the same
    // values, so the two agree before the rewrite.
    const auto mp3WithID3v1 = [&](const fs::path& path) {
        run("/usr/bin/ffmpeg", {"-nostdin",  "-v",         "error",        "-y",
                                "-f",        "lavfi",      "-i",           "sine=duration=0.3",
                                "-c:a",      "libmp3lame", "-write_id3v1", "1",
                                "-metadata", "title=Song", "-metadata",    "artist=Alpha",
                                "-metadata", "album=Old",  "-metadata",    "date=1999",
                                "-metadata", "genre=Rock", path.string()});
    };
    // Here ID3v1 is the only source of the values. It also holds a comment and a track number,
    // which the rewrite has to carry over into its new form.
    const auto mp3WithID3v1Alone = [&](const fs::path& path) {
        run("/usr/bin/ffmpeg", {"-nostdin",     "-v",
                                "error",        "-y",
                                "-f",           "lavfi",
                                "-i",           "sine=duration=0.3",
                                "-c:a",         "libmp3lame",
                                "-write_id3v2", "0",
                                "-write_id3v1", "1",
                                "-metadata",    "title=Song",
                                "-metadata",    "artist=Alpha",
                                "-metadata",    "album=Old",
                                "-metadata",    "date=1999",
                                "-metadata",    "track=3",
                                "-metadata",    "genre=Rock",
                                "-metadata",    "comment=Nice",
                                path.string()});
    };
    const auto aiffWithID3Only = [&](const fs::path& path) {
        run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3",
                                "-c:a", "pcm_s16be", "-write_id3v2", "0", path.string()});
        const std::string latin1(1, '\0');
        const auto tag =
            id3v23({{"TIT2", latin1 + "Song"}, {"TCOP", latin1 + "Me"}, {"TALB", latin1 + "Old"}});
        tolvar::testing::writeFile(path, withChunk(tolvar::testing::readFile(path), "ID3 ", tag, true));
    };
    const auto plain = [&](const std::string& codec) {
        return [codec](const fs::path& path) { makeAudio(path, codec, {{"title", "Song"}}, false); };
    };
    // 305 characters, 5 for "Long " and 300 for the filler. The check below expects the album to
    // be read back in full, not shortened.
    const std::string longTitle = "Long " + std::string(300, 'x');
    const struct {
        const char* name;
        std::string file, container;
        std::function<void(const fs::path&)> make;
        ServerMetadataPatch patch;
    } cases[] = {
        {"MP3 with ID3v1", "v1.mp3", "mp3", mp3WithID3v1, {"New", std::nullopt, "Jazz", 2024}},
        {"MP3 with ID3v1 alone",
         "v1-alone.mp3",
         "mp3",
         mp3WithID3v1Alone,
         {"New", std::nullopt, std::nullopt, 2024}},
        {"AIFF tagged only by ID3", "id3.aiff", "aiff", aiffWithID3Only, {"New", std::nullopt, "Jazz", 2024}},
        {"ALAC long album",
         "long.m4a",
         "alac",
         plain("alac"),
         {longTitle, std::nullopt, std::nullopt, std::nullopt}},
        {"WAV long album",
         "long.wav",
         "wav",
         plain("wav"),
         {longTitle, std::nullopt, std::nullopt, std::nullopt}},
    };
    MetadataWritebackService service(store, policy);
    // Needed because the first makers call ffmpeg directly, before makeAudio would create the
    // folder.
    fs::create_directories(music);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(music / c.file);
        const auto asset = addAsset(root, c.file, c.container);
        // Goes through failure instead of checking the returned roots, so an unexpected refusal
        // shows its message in the test output.
        EXPECT_EQ(failure([&] { service.apply({asset}, c.patch, confirmed()); }), "no failure");
        // A copy that is not const, because the lookup with [] adds an empty string for a missing
        // tag; the comparison then fails plainly instead of throwing.
        auto tags = probe(music / c.file).tags;
        // Dereferences the album without a check, so each case in the table has to patch it.
        EXPECT_EQ(tags["album"], *c.patch.albumTitle);
        EXPECT_EQ(tags["title"], "Song");
    }
    EXPECT_TRUE(leftovers().empty());

    // The ID3v1 tag follows the new values and keeps the others.
    const auto v1 = tolvar::testing::readFile(music / "v1.mp3");
    // The tag has a fixed length of 128 bytes at the very end of the file, and its fields sit at
    // fixed places within it.
    const auto tag = v1.substr(v1.size() - 128);
    ASSERT_EQ(tag.substr(0, 3), "TAG");
    // Fields have a fixed width and are filled up with zeros, so the value ends at the first zero,
    // or at the full width if there is none.
    const auto field = [&](std::size_t at, std::size_t size) {
        auto value = tag.substr(at, size);
        return value.substr(0, value.find('\0'));
    };
    // Title and artist were not patched and keep their values, while the album, the year and the
    // genre number follow the patch. The offsets are 3, 33 and 63 for the texts of 30 bytes, 93
    // for the year and 127 for the genre.
    EXPECT_EQ(field(3, 30), "Song");
    EXPECT_EQ(field(33, 30), "Alpha");
    EXPECT_EQ(field(63, 30), "New");
    EXPECT_EQ(field(93, 4), "2024");
    EXPECT_EQ(static_cast<unsigned char>(tag[127]), 8u); // Jazz
}

// The original is replaced only while it is the file that was read and has no other names: a
// tagger's save in the meantime is not undone, a link stays a link, hard links are refused, and
// rewrites run one at a time. Temporaries left by a process that ended are removed; a living
// rewrite's are not.
TEST_F(WritebackTest, ReplacesOnlyTheFileThatWasRead) {
    const ServerMetadataPatch patch{"New", std::nullopt, std::nullopt, std::nullopt};
    MetadataWritebackService service(store, policy);
    TemporaryDirectory tools;
    fs::create_symlink(toolPath("ffprobe"), tools / "ffprobe");
    const auto realTool = toolPath("ffmpeg").string();

    // A tagger saves the file while the tool runs.
    const auto saved = addAudio("saved.flac", "flac");
    // The script changes nothing but the modification time of the original and then runs the real
    // tool. The bytes stay the same, so the service must notice the change by the file's
    // attributes, and a successful rewrite must still be dropped.
    makeTool(tools.path(), "ffmpeg",
             "touch -m -d 2001-01-01 '" + (music / "saved.flac").string() + "'\nexec '" + realTool +
                 "' \"$@\"");
    useTools(tools.path());
    const auto savedBytes = tolvar::testing::readFile(music / "saved.flac");
    EXPECT_EQ(failure([&] { service.apply({saved}, patch, confirmed()); }),
              "Could not write audio metadata: the file changed while it was being rewritten, so the rewrite "
              "was dropped");
    // The rewrite itself worked, so equal bytes mean that its result was not moved into place.
    EXPECT_EQ(tolvar::testing::readFile(music / "saved.flac"), savedBytes);
    EXPECT_TRUE(leftovers().empty());

    // Two requests at once: the tool runs for one file at a time.
    const auto log = tools / "log";
    // The pause of 0.3 s between the two marks gives a second run time to get in between.
    // Overlapping runs would log two starts in a row, while taking turns gives start, end, start,
    // end.
    makeTool(tools.path(), "ffmpeg",
             "echo start >> '" + log.string() + "'; sleep 0.3; echo end >> '" + log.string() + "'\nexec '" +
                 realTool + "' \"$@\"");
    // makeAudio calls the program in /usr/bin and not the script, so making these files leaves no
    // marks in the log.
    const auto first = addAudio("first.flac", "flac");
    const auto second = addAudio("second.flac", "flac");
    // Both calls use the same service object, one from a second thread. The thread is joined
    // before the log is read, so both runs are complete by then.
    std::thread other([&] { service.apply({first}, patch, confirmed()); });
    service.apply({second}, patch, confirmed());
    other.join();
    EXPECT_EQ(tolvar::testing::readFile(log), "start\nend\nstart\nend\n");
    // The later steps need the real tools again, so the setting is put back here and not left to
    // TearDown.
    if (kLeanTools.empty())
        ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
    else
        useTools(kLeanTools);

    // A link inside the root is written through; the file it names takes the new tags.
    makeAudio(music / "real" / "named.flac", "flac", {{"album", "Old"}}, false);
    fs::create_directories(music / "links");
    // The target is relative to the folder of the link, so it leads from "links" to "real" and
    // stays inside the music root.
    fs::create_symlink("../real/named.flac", music / "links" / "link.flac");
    const auto link = addAsset(root, "links/link.flac", "flac");
    EXPECT_EQ(service.apply({link}, patch, confirmed()), std::unordered_set<UUID>{root});
    // Renaming the new file onto the link's own path would have replaced the link with an ordinary
    // file and left the named file with its old tags.
    EXPECT_TRUE(fs::is_symlink(music / "links" / "link.flac"));
    EXPECT_EQ(probe(music / "real" / "named.flac").tags.at("album"), "New");

    // A file with another name is refused before anything is written.
    const auto linked = addAudio("linked.flac", "flac");
    fs::create_hard_link(music / "linked.flac", music / "other-name.flac");
    const auto linkedBytes = tolvar::testing::readFile(music / "linked.flac");
    EXPECT_EQ(failure([&] {
                  // The file with two names comes second, behind one that could be written, so the
                  // refusal has to be decided for the whole request at the start.
                  service.apply({first, linked}, patch, confirmed());
              }),
              "Could not write audio metadata: the file has other hard links, which a rewrite would leave "
              "with the old tags");
    // Both names still lead to the same file: the count of 2 shows that neither was split off by a
    // replacement, and the bytes show that it was not written in place.
    EXPECT_EQ(tolvar::testing::readFile(music / "other-name.flac"), linkedBytes);
    EXPECT_EQ(fs::hard_link_count(music / "linked.flac"), 2u);

    // One leftover of an ended process, one of a rewrite still running (it holds its lock).
    const auto dead = music / ".tolvar-metadata-5F0C43A2-1E5B-4A0E-9C53-3D2B7C4F1A01.flac";
    const auto living = music / ".tolvar-metadata-7A1D0B9E-2C4F-4E8A-8B6D-1F3E5A7C9B02.flac";
    // Both copies have the write-back's prefix and lie in the folder of the next rewrite, which
    // differs for them in one thing, the lock.
    fs::copy_file(music / "first.flac", dead);
    fs::copy_file(music / "first.flac", living);
    // A flock belongs to the opened descriptor and not to the process. The service runs in this
    // same process, yet it opens the file anew and so meets the lock like a stranger would.
    const int held = ::open(living.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(service.apply({first}, {"Newer", std::nullopt, std::nullopt, std::nullopt}, confirmed()),
              std::unordered_set<UUID>{root});
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(living));
    ::close(held);
    // The lock is gone with the closed descriptor, and the file is removed by hand so that the
    // last check sees only what the service itself left.
    fs::remove(living);
    EXPECT_TRUE(leftovers().empty());
}

// The comparison rules on their own: only the patched tags may change, each to exactly its new value;
// entries of one name keep their values and order, entries of different names may move.
TEST(ContainerMetadataTest, DifferencesAllowOnlyThePatchedTags) {
    using containerMetadata::Entry;
    // All entries here are of one kind, so the results differ by name and value alone. The kind is
    // also the first part of each reported difference.
    const auto comment = [](const char* id, const char* value) { return Entry{"Vorbis comment", id, value}; };
    // The artist appears twice on purpose, for the rule on order, and the album artist is spelled
    // with an underscore, unlike in the lists after the rewrite.
    const std::vector<Entry> before = {comment("TITLE", "Song"), comment("ARTIST", "Alpha"),
                                       comment("ARTIST", "Beta"), comment("ALBUM_ARTIST", "Old"),
                                       comment("ALBUM", "Old")};
    // The patch uses the tool's tag names. "album_artist" has to match both spellings,
    // ALBUM_ARTIST and ALBUMARTIST, and a difference is reported as ALBUMARTIST.
    const std::map<std::string, std::string> patched = {{"album", "New"}, {"album_artist", "Someone"}};
    // A patched tag may be new, as in the stamp cases, where the first list has no album artist.
    // An added entry that was not patched counts as a difference just like a lost one. Stamps
    // starting with Lavf may be added or renewed, while one from another program has to stay, even
    // when it stands behind the tool's own.
    const struct {
        const char* name;
        std::vector<Entry> before, after;
        std::vector<std::string> differing;
    } cases[] = {
        {"patched, other names moved",
         before,
         {comment("ALBUMARTIST", "Someone"), comment("ARTIST", "Alpha"), comment("ARTIST", "Beta"),
          comment("TITLE", "Song"), comment("ALBUM", "New")},
         {}},
        {"patched tag missing",
         before,
         {comment("TITLE", "Song"), comment("ARTIST", "Alpha"), comment("ARTIST", "Beta"),
          comment("ALBUMARTIST", "Someone")},
         {"Vorbis comment ALBUM"}},
        {"patched tag kept its old value beside the new one",
         before,
         {comment("TITLE", "Song"), comment("ARTIST", "Alpha"), comment("ARTIST", "Beta"),
          comment("ALBUM_ARTIST", "Old"), comment("ALBUMARTIST", "Someone"), comment("ALBUM", "New")},
         {"Vorbis comment ALBUMARTIST"}},
        {"values of one name swapped",
         before,
         {comment("TITLE", "Song"), comment("ARTIST", "Beta"), comment("ARTIST", "Alpha"),
          comment("ALBUMARTIST", "Someone"), comment("ALBUM", "New")},
         {"Vorbis comment ARTIST"}},
        {"entry added",
         before,
         {comment("TITLE", "Song"), comment("ARTIST", "Alpha"), comment("ARTIST", "Beta"),
          comment("ALBUMARTIST", "Someone"), comment("ALBUM", "New"), comment("COMMENT", "x")},
         {"Vorbis comment COMMENT"}},
        {"the tool stamps a file without a stamp",
         {comment("ALBUM", "Old")},
         {comment("ALBUM", "New"), comment("ALBUMARTIST", "Someone"), comment("ENCODER", "Lavf59.27.100")},
         {}},
        {"another program's stamp replaced",
         {comment("ALBUM", "Old"), comment("ENCODER", "reference libFLAC")},
         {comment("ALBUM", "New"), comment("ALBUMARTIST", "Someone"), comment("ENCODER", "Lavf59.27.100")},
         {"Vorbis comment ENCODER"}},
        {"another program's stamp after the tool's",
         {comment("ALBUM", "Old"), comment("ENCODER", "Lavf58.76.100"),
          comment("ENCODER", "EAC 1.6 secure rip")},
         {comment("ALBUM", "New"), comment("ALBUMARTIST", "Someone"), comment("ENCODER", "Lavf59.27.100")},
         {"Vorbis comment ENCODER"}},
        {"the tool's stamp renewed, another kept",
         {comment("ALBUM", "Old"), comment("ENCODER", "Lavf58.76.100"),
          comment("ENCODER", "EAC 1.6 secure rip")},
         {comment("ALBUM", "New"), comment("ALBUMARTIST", "Someone"),
          comment("ENCODER", "EAC 1.6 secure rip"), comment("ENCODER", "Lavf59.27.100")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares two lists without a file. The container is passed along because the same
        // patched tag has other names in other containers.
        EXPECT_EQ(containerMetadata::differences(c.before, c.after, patched, AudioContainer::flac),
                  c.differing);
    }
}
