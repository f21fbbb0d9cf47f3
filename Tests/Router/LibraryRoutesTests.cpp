/*
 * Sends requests straight to the router, without a network connection, and compares the status and
 * JSON of the replies. For each test the fixture makes a new SQLite store in a temporary folder,
 * with one music client, one administration credential and a committed scan of two songs. The
 * first test checks that paths reach the right endpoint; the second checks refused methods and
 * scopes, then the administration requests that must succeed.
 */
#include "Library/LibraryTestSupport.hpp"
#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Router/PrivateAPIRouter.hpp"

#include <gtest/gtest.h>

namespace tolvar::testing {
namespace {

using json::Json;

// The library and administration rows of the route table, on a real store with a small library.
class LibraryRoutesTest : public ::testing::Test {
protected:
    // Members are built in the order written, and later ones use earlier ones: the store needs the
    // folder, and the router needs the store and the tracker. Destruction runs in reverse, so the
    // folder goes last.
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    // Counts the router's rescan requests. The callback only adds one, so no scan runs during a
    // test.
    int rescans = 0;
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [this] { ++rescans; }, [] {}};
    // Just a string until SetUp stores it with a client. The administration token below is
    // different: the store creates that credential itself.
    std::string musicToken = PairingCredentials::token();
    std::string adminToken = store->createLocalAdministrationCredential("owner").token;
    UUID root = store->rootID(folder / "music");

    void SetUp() override {
        store->storePairedClient(UUID::random(), "phone", musicToken, PairingCredentials::signingKey(),
                                 SQLiteLibraryStore::AccessScope::music);
        ScanBuilder builder(root);
        // Both songs share one album and one artist, so taking the first album or artist is
        // unambiguous. Nothing here writes audio files; the library exists only as scan results.
        builder.song("a/1.flac", "One", "Blue Lake", "Anna Berg", 1).song("a/2.flac", "Two", "Blue Lake", "Anna Berg", 2);
        store->commitScanSummary(builder.result(), root, false, std::nullopt);
    }

    // Takes a target as a client would write it, query included, and splits it because the request
    // carries path and query separately. The token alone decides which client is asking.
    PrivateAPIResponse send(const std::string& method, const std::string& target, const std::string& token,
                            const std::string& body = {}) {
        const auto parsed = parseRequestTarget(target);
        return router.route(PrivateAPIRequest(method, parsed.path, parsed.query,
                                              {{"Authorization", "Bearer " + token}}, body, "192.168.1.5",
                                              RequestIngressContext::directHTTP, UUID::random(), true));
    }
    // Needs the library committed in SetUp, since front() on an empty list is undefined.
    std::string albumID() {
        return store->albums(1, 0).front().id.uuidString();
    }
};

TEST_F(LibraryRoutesTest, RowsReachTheirEndpoints) {
    // The identifiers are read from the store rather than written into the table.
    const std::string album = albumID();
    const std::string artist = store->artists().front().id.uuidString();
    const std::string track = store->tracks(std::string_view("Anna Berg")).front().id.uuidString();
    struct Case {
        std::string method, target;
        int status;
        const char* key; // a member only that endpoint's reply has
    };
    // A status of 200 alone would not show which endpoint answered, so each row also names a
    // member to find. The 404 rows cover an empty identifier, an extra path segment and an unknown
    // name.
    const Case cases[] = {
        {"GET", "/tolvar/v1/capabilities", 200, "maxSnapshotPage"},
        {"HEAD", "/tolvar/v1/library/status", 200, "libraryState"},
        {"GET", "/tolvar/v1/library/changes", 200, "changes"},
        {"GET", "/tolvar/v1/library/snapshot?limit=1", 200, "nextPageCursor"},
        {"GET", "/tolvar/v1/library/bootstrap", 200, "recentlyAddedAlbums"},
        {"HEAD", "/tolvar/v1/library/bootstrap", 200, "recentlyAddedAlbums"},
        {"GET", "/tolvar/v1/library/artists", 200, "artists"},
        {"GET", "/tolvar/v1/library/albums", 200, "albums"},
        {"GET", "/tolvar/v1/library/albums/" + album, 200, "album"},
        {"GET", "/tolvar/v1/library/albums/", 404, "code"},
        {"GET", "/tolvar/v1/library/tracks?ids=" + track, 200, "tracks"},
        {"GET", "/tolvar/v1/library/search?q=blue", 200, "results"},
        {"GET", "/tolvar/v1/library/artists/" + artist, 200, "artist"},
        {"GET", "/tolvar/v1/library/facets", 200, "years"},
        {"GET", "/tolvar/v1/library/tracks/" + track, 200, "track"},
        {"GET", "/tolvar/v1/library/tracks/" + track + "/x", 404, "code"},
        {"GET", "/tolvar/v1/server/info", 200, "hostName"},
        {"GET", "/tolvar/v1/library/nothing", 404, "code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // Every row uses the music token, so these endpoints must work without administration
        // rights. The HEAD rows are parsed like the others, which means the router must return a
        // body for them too.
        const auto response = send(c.method, c.target, musicToken);
        EXPECT_EQ(response.status, c.status) << response.body;
        EXPECT_TRUE(json::parse(response.body).contains(c.key)) << response.body;
    }
}

TEST_F(LibraryRoutesTest, MethodsAndScopes) {
    struct Case {
        std::string method, target, token;
        int status;
        std::string message;
    };
    // Shared by the rows whose endpoints have no wording of their own; bootstrap, for one, names
    // GET alone even though it also answers HEAD.
    const std::string only = "Only GET and HEAD are available for this endpoint.";
    // The 403 rows use a method the endpoint accepts, so only the scope can be the reason. The
    // administration rows have the right scope and a wrong method. Diagnostics refuses even HEAD,
    // unlike the library endpoints.
    const Case cases[] = {
        {"POST", "/tolvar/v1/library/bootstrap", musicToken, 405, "Use GET for library bootstrap."},
        {"POST", "/tolvar/v1/library/snapshot", musicToken, 405, only},
        {"DELETE", "/tolvar/v1/library/albums/" + albumID(), musicToken, 405, only},
        {"PUT", "/tolvar/v1/capabilities", musicToken, 405, only},
        {"GET", "/tolvar/v1/admin/diagnostics", musicToken, 403,
         "This operation requires Server Administration authorization."},
        {"POST", "/tolvar/v1/admin/library/rescan", musicToken, 403,
         "This operation requires Server Administration authorization."},
        {"HEAD", "/tolvar/v1/admin/diagnostics", adminToken, 405, "Use GET for diagnostics."},
        {"GET", "/tolvar/v1/admin/library/rescan", adminToken, 405, "Use POST to request a library rescan."},
        {"DELETE", "/tolvar/v1/admin/library/scan-schedule", adminToken, 405,
         "Use GET or PUT for the daily scan schedule."},
        {"PUT", "/tolvar/v1/admin/library/roots", adminToken, 405, "Use GET or POST for library roots."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = send(c.method, c.target, c.token);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(json::parse(response.body)["message"], c.message);
    }

    // The table has already tried this path twice, once with the music token and once with GET.
    // This is the first attempt with both the right scope and the right method.
    EXPECT_EQ(send("POST", "/tolvar/v1/admin/library/rescan", adminToken).status, 202);
    EXPECT_EQ(send("GET", "/tolvar/v1/admin/diagnostics", adminToken).status, 200);
    EXPECT_EQ(send("PUT", "/tolvar/v1/admin/library/scan-schedule", adminToken, R"({"hour":4,"minute":5})").status,
              200);
    // The time is kept as minutes after midnight: 4 * 60 + 5 = 245. Reading it from the store
    // shows that the request was saved, not just accepted.
    EXPECT_EQ(store->dailyScanTimeMinutes(), 245);
    EXPECT_EQ(send("GET", "/tolvar/v1/admin/library/roots", adminToken).status, 200);
    // Exactly one: the accepted POST called the callback, and the two refused attempts did not.
    EXPECT_EQ(rescans, 1);
}

} // namespace
} // namespace tolvar::testing
