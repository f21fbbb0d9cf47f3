/*
 * Runs the cache against real image files in a temporary directory and checks both the returned
 * bytes and the files left on disk. A cache file is named after the artwork ID, the source's size
 * and whole-second modification time, and the width, so a test that needs a known name or a
 * changed key sets the time itself. A lookup finds nothing until a variant has been generated, and
 * then returns the same bytes and content type as the generating call. The concurrency test
 * watches the cache folder through inotify, because several generations ending in one file name
 * would look like one in a directory listing.
 */
#include "Media/ArtworkVariantCache.hpp"

#include "Media/ImageFixtures.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace tolvar {
namespace {

using testing::decodeImage;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;
using testing::writePatternImage;
namespace fs = std::filesystem;

const UUID kArtworkID = *UUID::parse("6f1c2a5e-0b7d-4c1e-9a3f-2d4b5c6e7f80");

// Sorted because directory iteration has no defined order. Hidden names are listed too, so a
// leftover temporary file makes a comparison fail. Throws if the folder does not exist.
std::vector<std::string> fileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets access and modification time alike. A failed ASSERT in a helper leaves only the helper, so
// the calling test would still run on.
void setModificationTime(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Counts the files renamed into a folder under a visible name: each is one finished generation.
class RenameCounter {
public:
    // Create this before the work to be counted: inotify reports only what happens after the watch
    // is added. IN_NONBLOCK makes read fail on an empty queue instead of waiting, which is what
    // ends the loop in count().
    explicit RenameCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~RenameCounter() { ::close(fd_); }
    // Reading removes events from the queue, so the total is kept in count_ and a later call adds
    // to it rather than starting again.
    int count() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const auto length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) break;
            // One read can return several events of different sizes. Each is a fixed header
            // followed by len bytes of name, padding included, so a 16-byte header with len 16
            // moves the offset by 32.
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && event->name[0] != '.') ++count_;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

TEST(ArtworkVariantCacheTest, ResolvesRequestedWidthsAndQualities) {
    // A request is rounded up to the next supported width, so 301 gives 800, and anything above
    // 1600 is held at 1600. Zero and negative requests give no width.
    const struct {
        std::int64_t requested;
        std::optional<int> width;
    } cases[] = {{-5, std::nullopt}, {0, std::nullopt}, {1, 300},    {300, 300},
                 {301, 800},         {800, 800},        {801, 1600}, {INT64_MAX, 1600}};
    for (const auto& test : cases)
        EXPECT_EQ(ArtworkVariantCache::resolvedWidth(test.requested), test.width) << test.requested;
    EXPECT_EQ(ArtworkVariantCache::webPQuality(300), 80);
    EXPECT_EQ(ArtworkVariantCache::webPQuality(800), 85);
    EXPECT_EQ(ArtworkVariantCache::webPQuality(1600), 90);
}

TEST(ArtworkVariantCacheTest, FingerprintIsSizeAndWholeSecondsTruncatedTowardZero) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.jpg";
    writeFile(cover, std::string(5000, 'x'));
    setModificationTime(cover, 1000);
    EXPECT_EQ(ArtworkVariantCache::fingerprint(cover), "5000-1000");
    // The nanosecond part may not be negative, so -2.5 s is written as -3 s plus half a second.
    // Rounding down would give -3, while truncating toward zero gives -2. In the expected
    // "5000--2" the first dash is the separator and the second the sign.
    const timespec beforeEpoch[2] = {{-3, 500'000'000}, {-3, 500'000'000}}; // -2.5 s
    ASSERT_EQ(::utimensat(AT_FDCWD, cover.c_str(), beforeEpoch, 0), 0);
    EXPECT_EQ(ArtworkVariantCache::fingerprint(cover), "5000--2");
    EXPECT_THROW(ArtworkVariantCache::fingerprint(folder / "missing.jpg"), fs::filesystem_error);
}

TEST(ArtworkVariantCacheTest, MakesAnUprightWebPBoundedByTheWidthAndReadsItBack) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.jpg";
    // Stored 600x300 with orientation 6: shown upright it is 300x600, its top half white.
    writePatternImage(cover, 600, 300, 6);
    setModificationTime(cover, 1000);
    // Neither folder exists yet: the lookup must treat that as a miss, and the first generation
    // must create both levels.
    ArtworkVariantCache cache(folder / "variants" / "nested");

    EXPECT_EQ(cache.cachedVariant(cover, kArtworkID, 300), std::nullopt);
    const auto variant = cache.variant(cover, kArtworkID, 300);
    EXPECT_EQ(variant.contentType, "image/webp");
    const auto decoded = decodeImage(variant.data);
    ASSERT_TRUE(decoded);
    // The limit applies to the longer side: the upright 300x600 picture is halved to 150x300. If
    // it bounded the width alone, the picture would keep its full size.
    EXPECT_EQ(decoded->width, 150);
    EXPECT_EQ(decoded->height, 300);
    // Shows that the pixels themselves were turned. Without the rotation the white half would be
    // on the left and the top would average out darker.
    EXPECT_GT(decoded->topMean, 200);

    // The size is read from disk because the encoded length of the fixture is not known in
    // advance.
    const auto name = kArtworkID.uuidString() + "-" + std::to_string(fs::file_size(cover)) + "-1000-300.webp";
    EXPECT_EQ(fileNames(cache.directory()), std::vector<std::string>{name});
    EXPECT_EQ(readFile(cache.directory() / name), variant.data);
    EXPECT_EQ(cache.cachedVariant(cover, kArtworkID, 300), variant);
}

TEST(ArtworkVariantCacheTest, NeverEnlargesASmallCover) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.png";
    writePatternImage(cover, 200, 100);
    ArtworkVariantCache cache(folder / "variants");
    const auto decoded = decodeImage(cache.variant(cover, kArtworkID, 1600).data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 200);
    EXPECT_EQ(decoded->height, 100);
    EXPECT_GT(decoded->leftMean, 200);
}

TEST(ArtworkVariantCacheTest, RefusesWhatItMustNotDecodeAndLeavesNoFile) {
    TemporaryDirectory folder;
    writeFile(folder / "garbage.jpg", "this is not an image");
    testing::writePortablePixmap(folder / "cover.ppm"); // readable only by an unsafe loader
    // A valid image just above the pixel cap; it compresses to almost nothing.
    testing::writeBlankImage(folder / "huge.png", 10001, 10000);
    ArtworkVariantCache cache(folder / "variants");

    // All three failures give the same code, so a caller cannot tell a damaged image from a
    // refused format or an oversized one.
    for (const char* name : {"garbage.jpg", "cover.ppm", "huge.png"}) {
        SCOPED_TRACE(name);
        try {
            cache.variant(folder / name, kArtworkID, 300);
            ADD_FAILURE() << "a variant was made";
        } catch (const ArtworkVariantCache::VariantError& error) {
            EXPECT_EQ(error.code(), ArtworkVariantCache::VariantError::Code::encodingFailed);
        }
    }
    // Listing a missing folder would throw, so the folder has to exist even though no generation
    // succeeded.
    EXPECT_TRUE(fileNames(cache.directory()).empty());

    try {
        // Widths are not rounded here: resolvedWidth would turn 301 into 800, but variant takes
        // exact widths only. The source is the undecodable file, so getting this code also shows
        // that the width is checked before decoding.
        cache.variant(folder / "garbage.jpg", kArtworkID, 301);
        ADD_FAILURE() << "an unsupported width was accepted";
    } catch (const ArtworkVariantCache::VariantError& error) {
        EXPECT_EQ(error.code(), ArtworkVariantCache::VariantError::Code::unsupported);
    }
    EXPECT_THROW(cache.variant(folder / "missing.jpg", kArtworkID, 300), fs::filesystem_error);
}

TEST(ArtworkVariantCacheTest, AnEmptyFileCountsAsMissingButNeverHidesAGoodOne) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.jpg";
    writePatternImage(cover, 400, 400);
    ArtworkVariantCache cache(folder / "variants");
    fs::create_directories(cache.directory());
    // The key is the file name without its extension, which lets the test plant files exactly
    // where the cache will look.
    const auto stem =
        ArtworkVariantCache::generationKey(kArtworkID, ArtworkVariantCache::fingerprint(cover), 300);

    // A crash mid-write left an empty WebP: it is made again, not served as a failure forever.
    writeFile(cache.directory() / (stem + ".webp"), "");
    EXPECT_EQ(cache.cachedVariant(cover, kArtworkID, 300), std::nullopt);
    const auto made = cache.variant(cover, kArtworkID, 300);
    EXPECT_EQ(made.contentType, "image/webp");
    EXPECT_EQ(fs::file_size(cache.directory() / (stem + ".webp")), made.data.size());

    // An empty WebP beside a good JPEG: the JPEG is served and nothing is made.
    const auto medium =
        ArtworkVariantCache::generationKey(kArtworkID, ArtworkVariantCache::fingerprint(cover), 800);
    // The planted text is no real JPEG. Getting it back unchanged shows that a cached file is
    // served without being decoded.
    writeFile(cache.directory() / (medium + ".webp"), "");
    writeFile(cache.directory() / (medium + ".jpg"), "jpeg bytes");
    const ArtworkVariantCache::Variant jpeg{"jpeg bytes", "image/jpeg"};
    EXPECT_EQ(cache.cachedVariant(cover, kArtworkID, 800), jpeg);
    EXPECT_EQ(cache.variant(cover, kArtworkID, 800), jpeg);
    // Still empty, so no generation replaced it.
    EXPECT_EQ(fs::file_size(cache.directory() / (medium + ".webp")), 0u);
}

TEST(ArtworkVariantCacheTest, AReplacedCoverGetsNewFilesAndTheOldOnesStay) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.jpg";
    writePatternImage(cover, 400, 400);
    setModificationTime(cover, 1000);
    ArtworkVariantCache cache(folder / "variants");
    const auto first = cache.variant(cover, kArtworkID, 300);

    writePatternImage(cover, 800, 400);
    // Moves the time by whole seconds, since a change within one second would not alter the
    // fingerprint. The size may differ as well, but the test does not depend on it.
    setModificationTime(cover, 2000);
    EXPECT_EQ(cache.cachedVariant(cover, kArtworkID, 300), std::nullopt);
    const auto second = cache.variant(cover, kArtworkID, 300);
    EXPECT_NE(first.data, second.data);
    // 800x400 is reduced to 300x150, while the first cover, being square, would give a height of
    // 300.
    EXPECT_EQ(decodeImage(second.data)->height, 150);
    EXPECT_EQ(fileNames(cache.directory()).size(), 2u);
}

TEST(ArtworkVariantCacheTest, ConcurrentCallersShareOneGeneration) {
    TemporaryDirectory folder;
    const auto cover = folder / "cover.jpg";
    writePatternImage(cover, 3000, 3000);
    ArtworkVariantCache cache(folder / "variants");
    // The folder must exist before the watch is added, or the watch fails and the count stays at
    // zero.
    fs::create_directories(cache.directory());
    RenameCounter renames(cache.directory());

    constexpr int kCallers = 20;
    // Sized in advance so that each thread writes only its own slot and needs no lock. An empty
    // optional would reveal a caller that got no result.
    std::vector<std::optional<ArtworkVariantCache::Variant>> results(kCallers);
    std::vector<std::thread> threads;
    for (int index = 0; index < kCallers; ++index)
        threads.emplace_back([&, index] { results[index] = cache.variant(cover, kArtworkID, 1600); });
    for (auto& thread : threads)
        thread.join();

    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, *results.front());
    }
    EXPECT_EQ(renames.count(), 1);
    EXPECT_EQ(fileNames(cache.directory()).size(), 1u);
}

} // namespace
} // namespace tolvar
