/*
 * Requests covers from an ArtworkEndpoint and checks the status, headers and bytes of the replies.
 * The fixture indexes one album, puts good and bad pictures on disk and stores a record for each
 * case. A request goes from an id to its record, from there to a file, and for a width on to a
 * variant that is made on a serial queue and kept in a cache folder. Because variants are kept, an
 * earlier request decides whether a later one makes a picture or finds it, and several tests ask
 * twice for that reason.
 */
#include "Media/ArtworkEndpoint.hpp"

#include "Media/ImageFixtures.hpp"
#include "Model/ServerLog.hpp"
#include "Scanning/ReconcilerTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>

namespace tolvar {
namespace {

using testing::decodeImage;
using testing::readFile;
using testing::ReconcilerFixture;
using testing::writeFile;
using testing::writePatternImage;
namespace fs = std::filesystem;

// One indexed album with covers of every kind beside it, a cover fetched for the album in the
// store's cache folder, and rows that point where they must not.
struct ArtworkFixture : ReconcilerFixture {
    UUID albumID;
    UUID cover = UUID::random(), png = UUID::random(), broken = UUID::random(), escaping = UUID::random(),
         linked = UUID::random(), enriched = UUID::random(), orphanCache = UUID::random(),
         orphanRoot = UUID::random(), missing = UUID::random();
    // Members are initialised in the order of their declaration, so the cache and the queue must
    // stand before the endpoint that takes them. The endpoint's last argument limits how long a
    // request waits for a variant; the timeout test passes 0.
    std::shared_ptr<ArtworkVariantCache> variants =
        std::make_shared<ArtworkVariantCache>(store->artworkCacheDirectory());
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.artwork");
    ArtworkEndpoint endpoint{store, variants, queue, 8};

    ArtworkFixture() {
        addFile("Artist/Album/a.flac");
        // Indexing has to come first: it writes the album row whose identifier is read next and
        // later owns the fetched cover.
        reconciler()->requestReconcile(root, rootID, std::nullopt, false);
        albumID = *UUID::parse(query("SELECT id FROM albums;"));

        writePatternImage(root / "Artist/Album/cover.jpg", 600, 300, 6); // upright: 300x600
        writePatternImage(root / "Artist/Album/back.png", 200, 100);
        writeFile(root / "Artist/Album/broken.jpg", "not an image");
        writePatternImage(folder / "outside.jpg", 64, 64);
        fs::create_symlink(folder / "outside.jpg", root / "Artist/Album/link.jpg");
        writePatternImage(store->artworkCacheDirectory() / "fetched.jpg", 400, 400);

        add(cover, rootID, "Artist/Album/cover.jpg", "image/jpeg", false);
        add(png, rootID, "Artist/Album/back.png", "image/png", false);
        add(broken, rootID, "Artist/Album/broken.jpg", "image/jpeg", false);
        // This path and the link in the next record lead to the same picture outside the root, one
        // by its text and one through the file system. Looking at the text alone would catch only
        // the first.
        add(escaping, rootID, "../outside.jpg", "image/jpeg", false);
        add(linked, rootID, "Artist/Album/link.jpg", "image/jpeg", false);
        add(enriched, albumID, "fetched.jpg", "image/jpeg", true);
        // The files named by this record and the next do exist; only their owners are unknown. A
        // refusal can therefore come only from the owner, not from a missing picture.
        add(orphanCache, UUID::random(), "fetched.jpg", "image/jpeg", true);
        add(orphanRoot, UUID::random(), "Artist/Album/cover.jpg", "image/jpeg", false);
        add(missing, rootID, "Artist/Album/gone.jpg", "image/jpeg", false);
    }

    // A cover beside the music is owned by the root and its path is relative to it; with isCache
    // set the owner is an album and the path lies in the cache folder. Storing an id again
    // replaces its record, which the reuse test needs.
    void add(const UUID& id, const UUID& owner, const std::string& path, const std::string& mime,
             bool isCache) {
        store->storeArtwork(ArtworkRecord{id, owner, path, mime, 1, isCache});
    }

    // The reply with a file slice's bytes copied into the body, as a client receives them; the slice
    // itself stays for the tests that look at it.
    PrivateAPIResponse get(const std::string& id, std::optional<std::string> variant = std::nullopt,
                           std::optional<std::string> ifNoneMatch = std::nullopt,
                           bool preferFileStream = true) {
        PrivateAPIRequest request;
        request.method = "GET";
        request.preferFileStream = preferFileStream;
        if (variant) request.query["variant"] = *variant;
        if (ifNoneMatch) request.headers["if-none-match"] = *ifNoneMatch;
        auto response = endpoint.artworkResponse(id, request);
        if (response.fileStream) {
            EXPECT_TRUE(response.body.empty());
            response.body = readFile(response.fileStream->url)
                                .substr(static_cast<std::size_t>(response.fileStream->offset),
                                        static_cast<std::size_t>(response.fileStream->length));
        }
        return response;
    }
};

// Width 0 stands for the original, and the quotes belong to the tag. A 300 variant of 5120 bytes,
// for example, ends in -300-5120 after the identifier.
std::string tag(const UUID& id, int width, std::size_t bytes) {
    return "\"" + id.uuidString() + "-" + std::to_string(width) + "-" + std::to_string(bytes) + "\"";
}

TEST(ArtworkEndpointTest, ChoosesTheWidthFromTheVariantQuery) {
    ArtworkFixture fixture;
    const auto original = readFile(fixture.root / "Artist/Album/cover.jpg");
    // A number goes up to the next of 300, 800 and 1600, so 1 gives 300 and 301 gives 800; names
    // ignore case. Text that is no positive whole number, such as "12px" or one with a leading
    // space, gives the original instead of an error, and so does a number too large to hold.
    const struct {
        std::optional<std::string> variant;
        int width; // 0: the original
    } cases[] = {
        {std::nullopt, 0}, {"", 0},      {"original", 0}, {"ORIGINAL", 0}, {"0", 0},
        {"-5", 0},         {"thumb", 0}, {"12px", 0},     {" 300", 0},     {"99999999999999999999", 0},
        {"SMALL", 300},    {"+1", 300},  {"301", 800},    {"Medium", 800}, {"large", 1600}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.variant.value_or("<absent>"));
        // The first request makes the variant; a stored one goes out as a file slice, and the client
        // sees the same reply either way.
        const auto inMemory = fixture.get(fixture.cover.lowercaseString(), test.variant, std::nullopt, false);
        const auto response = fixture.get(fixture.cover.lowercaseString(), test.variant);
        ASSERT_EQ(response.status, 200);
        EXPECT_FALSE(inMemory.fileStream);
        EXPECT_EQ(inMemory.headers, response.headers);
        EXPECT_EQ(inMemory.body, response.body);
        EXPECT_EQ(inMemory.contentLength, response.contentLength);
        EXPECT_EQ(static_cast<bool>(response.fileStream), test.width != 0);
        // The tag names the width of the variant, not of the picture: "Medium" gives 800 although
        // this cover comes out 300 wide.
        EXPECT_EQ(response.header("ETag"), tag(fixture.cover, test.width, response.body.size()));
        EXPECT_EQ(response.header("Cache-Control"), "private, max-age=86400");
        EXPECT_EQ(response.contentLength, static_cast<std::int64_t>(response.body.size()));
        if (test.width == 0) {
            EXPECT_EQ(response.header("Content-Type"), "image/jpeg");
            EXPECT_EQ(response.body, original);
        } else {
            EXPECT_EQ(response.header("Content-Type"), "image/webp");
            const auto decoded = decodeImage(response.body);
            ASSERT_TRUE(decoded);
            // Upright and bounded by the width, never enlarged beyond the 300x600 source.
            EXPECT_EQ(decoded->height, std::min(test.width, 600));
            EXPECT_EQ(decoded->width, decoded->height / 2);
            // The size cannot tell an upright picture from one turned upside down, so a value
            // taken from the pixels is checked too.
            EXPECT_GT(decoded->topMean, 200);
        }
    }
}

TEST(ArtworkEndpointTest, AnswersNotFoundForUnknownAndUnreachableCovers) {
    ArtworkFixture fixture;
    // The messages separate two stages. An id that does not parse, has no record or belongs to no
    // known owner is unknown; a record whose file is gone or leads out of the root is unavailable.
    // Asking for a variant must not change the answer.
    const struct {
        std::string id;
        const char* message;
    } cases[] = {
        {"not-a-uuid", "Unknown artwork."},
        {fixture.cover.uuidString() + ".jpg", "Unknown artwork."},
        {"", "Unknown artwork."},
        {UUID::random().uuidString(), "Unknown artwork."},
        {fixture.orphanRoot.uuidString(), "Unknown artwork."},
        {fixture.orphanCache.uuidString(), "Unknown artwork."},
        {fixture.escaping.uuidString(), "Artwork is unavailable."},
        {fixture.linked.uuidString(), "Artwork is unavailable."},
        {fixture.missing.uuidString(), "Artwork is unavailable."},
    };
    for (const auto& test : cases) {
        for (const auto& variant : std::vector<std::optional<std::string>>{std::nullopt, "small"}) {
            SCOPED_TRACE(test.id + " " + variant.value_or("original"));
            const auto response = fixture.get(test.id, variant);
            EXPECT_EQ(response.status, 404);
            EXPECT_NE(response.body.find(test.message), std::string::npos) << response.body;
            EXPECT_FALSE(response.header("ETag"));
        }
    }
}

// A FIFO, a socket or a folder where a cover was: answered at once as unavailable (reading a FIFO
// would wait for a writer forever), and the variant queue stays free for the other covers.
TEST(ArtworkEndpointTest, ACoverThatIsNoRegularFileIsUnavailableAtOnce) {
    ArtworkFixture fixture;
    const auto place = fixture.root / "Artist/Album/odd.jpg";
    const auto odd = UUID::random();
    fixture.add(odd, fixture.rootID, "Artist/Album/odd.jpg", "image/jpeg", false);
    const std::function<void()> makers[] = {
        [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0); },
        [&] {
            // Binding creates the socket's file, and closing the descriptor leaves it in place for
            // the requests to find.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", place.c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        },
        [&] { fs::create_directory(place); },
    };
    for (const auto& make : makers) {
        fs::remove_all(place);
        make();
        for (const auto& variant : std::vector<std::optional<std::string>>{std::nullopt, "small"}) {
            SCOPED_TRACE(variant.value_or("original"));
            // Runs on a thread of its own, so a read that hangs becomes a failure after five
            // seconds. The future's destructor waits for that thread, so a blocked reader must be
            // let go before the loop can move on.
            auto answer =
                std::async(std::launch::async, [&] { return fixture.get(odd.uuidString(), variant); });
            if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the request hangs on " << place;
                // A writer that opens and leaves lets the blocked reader go.
                const int writer = ::open(place.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
                answer.wait();
                continue;
            }
            const auto response = answer.get();
            EXPECT_EQ(response.status, 404);
            EXPECT_NE(response.body.find("Artwork is unavailable."), std::string::npos) << response.body;
        }
        // On the first pass this variant still has to be made, which needs a queue that no earlier
        // request is holding up.
        const auto other = fixture.get(fixture.png.uuidString(), "small");
        EXPECT_EQ(other.status, 200);
    }
}

TEST(ArtworkEndpointTest, ServesACoverFetchedForAnAlbumFromTheCacheFolder) {
    ArtworkFixture fixture;
    const auto response = fixture.get(fixture.enriched.uuidString());
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, readFile(fixture.store->artworkCacheDirectory() / "fetched.jpg"));
    const auto small = fixture.get(fixture.enriched.uuidString(), "small");
    ASSERT_EQ(small.status, 200);
    EXPECT_EQ(decodeImage(small.body)->width, 300);
}

// Stored variants are found once and reused; any change to the record, the cover or the variant file
// must show on the very next request.
TEST(ArtworkEndpointTest, AReusedVariantFollowsEveryChangeToItsFiles) {
    ArtworkFixture fixture;
    const auto id = fixture.cover.uuidString();
    const auto served = [&] {
        const auto response = fixture.get(id, "small");
        EXPECT_EQ(response.status, 200);
        return response;
    };
    const auto sizeOf = [](const PrivateAPIResponse& response) {
        const auto decoded = decodeImage(response.body);
        return decoded ? std::pair{decoded->width, decoded->height} : std::pair{0, 0};
    };
    served(); // makes the variant
    // The first call has to make the variant; this one finds it stored and can point to the file.
    const auto first = served();
    ASSERT_TRUE(first.fileStream);
    EXPECT_EQ(served().body, first.body);
    EXPECT_EQ(sizeOf(first), (std::pair{150, 300}));

    // The cover is rewritten in place: a new variant, never the old one.
    const auto cover = fixture.root / "Artist/Album/cover.jpg";
    writePatternImage(cover, 400, 200);
    // Moving the time by five seconds makes the rewrite visible even where file times are too
    // coarse to tell the two writes apart.
    fs::last_write_time(cover, fs::last_write_time(cover) + std::chrono::seconds(5));
    EXPECT_EQ(sizeOf(served()), (std::pair{300, 150}));
    // Asked a second time because the first reply made the variant and this one reuses it; both
    // must show the new cover.
    EXPECT_EQ(sizeOf(served()), (std::pair{300, 150}));

    // The record now names another file.
    fixture.add(fixture.cover, fixture.rootID, "Artist/Album/back.png", "image/png", false);
    EXPECT_EQ(sizeOf(served()), (std::pair{200, 100}));
    EXPECT_EQ(sizeOf(served()), (std::pair{200, 100}));

    // The variant file disappears: made again rather than a cut reply.
    int removed = 0;
    for (const auto& entry : fs::directory_iterator(fixture.store->artworkCacheDirectory()))
        if (entry.path().filename().string().starts_with(id)) removed += fs::remove(entry.path()) ? 1 : 0;
    // If variant files were no longer named after the id, nothing would be removed and the next
    // check would pass without testing anything.
    EXPECT_GT(removed, 0);
    EXPECT_EQ(sizeOf(served()), (std::pair{200, 100}));

    // The cover becomes a link out of the root: refused like any escaping path.
    fs::remove(fixture.root / "Artist/Album/back.png");
    fs::create_symlink(fixture.folder / "outside.jpg", fixture.root / "Artist/Album/back.png");
    const auto escaped = fixture.get(id, "small");
    EXPECT_EQ(escaped.status, 404);
    EXPECT_NE(escaped.body.find("Artwork is unavailable."), std::string::npos);
}

TEST(ArtworkEndpointTest, RevalidatesOnlyTheExactEntityTag) {
    ArtworkFixture fixture;
    for (const auto& variant : std::vector<std::optional<std::string>>{std::nullopt, "800"}) {
        const auto first = fixture.get(fixture.png.uuidString(), variant);
        ASSERT_EQ(first.status, 200);
        const auto entityTag = *first.header("ETag");

        const auto revalidated = fixture.get(fixture.png.uuidString(), variant, entityTag);
        EXPECT_EQ(revalidated.status, 304);
        EXPECT_TRUE(revalidated.body.empty());
        EXPECT_EQ(revalidated.contentLength, 0);
        // A 304 repeats the headers of the full reply and leaves out only the bytes.
        EXPECT_EQ(revalidated.headers, first.headers);

        // Only the exact text of the tag counts. The weak form, the tag without its quotes, a list
        // that contains it and a lone star each get the full reply.
        for (const auto& other : {"W/" + entityTag, entityTag.substr(1, entityTag.size() - 2),
                                  entityTag + ", *", std::string("*")})
            EXPECT_EQ(fixture.get(fixture.png.uuidString(), variant, other).status, 200) << other;
    }
}

TEST(ArtworkEndpointTest, AFailedOrLateVariantAnswers502AndIsLogged) {
    ArtworkFixture fixture;
    // The log is shared by the whole process, so the last line of the test turns this setting off
    // again for the tests that follow.
    ServerLog::configure(fixture.folder / "logs");
    const auto logged = [] {
        std::string text;
        for (const auto& line : ServerLog::recentLines(ServerLog::Category::api, 100))
            text += line + "\n";
        return text;
    };

    const auto failed = fixture.get(fixture.broken.uuidString(), "small");
    EXPECT_EQ(failed.status, 502);
    EXPECT_NE(failed.body.find("\"artworkVariantUnavailable\""), std::string::npos);
    EXPECT_NE(logged().find("[ARTWORK][VARIANT_FAILED] width=300 error="), std::string::npos);
    EXPECT_EQ(fixture.get(fixture.broken.uuidString()).status, 200); // the original is still served

    // No time to wait: 502 now, the queued generation fills the cache for the next request.
    writePatternImage(fixture.root / "Artist/Album/cover.jpg", 3000, 3000);
    // Shares the cache and the queue with the fixture's endpoint, so a variant made for either one
    // can be found by both.
    ArtworkEndpoint impatient(fixture.store, fixture.variants, fixture.queue, 0);
    PrivateAPIRequest request;
    request.preferFileStream = false;
    request.query["variant"] = "large";
    EXPECT_EQ(impatient.artworkResponse(fixture.cover.uuidString(), request).status, 502);
    EXPECT_NE(logged().find("[ARTWORK][VARIANT_TIMEOUT] width=1600 ms="), std::string::npos);
    // The queue runs its jobs one after another, so this empty job returns only once the variant
    // queued by the refused request is finished. Without it the next request could come too early
    // and get 502 again.
    fixture.queue->sync([] {});
    const auto later = impatient.artworkResponse(fixture.cover.uuidString(), request);
    EXPECT_EQ(later.status, 200);
    // The new source is 3000 wide, so the variant is really scaled down to 1600 rather than kept
    // at a smaller size.
    EXPECT_EQ(decodeImage(later.body)->width, 1600);
    ServerLog::configure(std::nullopt);
}

} // namespace
} // namespace tolvar
