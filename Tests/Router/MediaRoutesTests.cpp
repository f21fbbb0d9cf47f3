/*
 * Drives the router directly, without a listening server, and checks status codes, error codes and
 * headers for the audio, web playback and playback session routes. The fixture writes one file of
 * 1000 bytes, commits a scan result that describes it and pairs a client of music scope. Its send
 * method adds that client's bearer token and hands the request to the router. The test runs a
 * table of requests first, then looks closer at byte ranges and session creation.
 */
#include "Router/PrivateAPIRouter.hpp"

#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::TemporaryDirectory;

namespace {

// The media rows of the route table: which gates they sit behind and the replies the router makes.
class MediaRoutes : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the folder exists before the
    // database inside it is opened and goes after the store.
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    // Built from the store and the activity tracker, so it has to be declared after both.
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [] {}, [] {}};
    std::string token = PairingCredentials::token();
    UUID asset{};

    void SetUp() override {
        store->storePairedClient(UUID::random(), "phone", token, PairingCredentials::signingKey(),
                                 SQLiteLibraryStore::AccessScope::music);
        const auto music = folder / "music";
        std::filesystem::create_directories(music);
        tolvar::testing::writeFile(music / "a.mp3", std::string(1000, 'x'));
        const UUID root = store->rootID(music);
        LibraryScanResult result;
        PhysicalAsset file;
        file.id = UUID::random();
        file.rootID = root;
        file.relativePath = "a.mp3";
        file.container = AudioContainer::mp3;
        // Has to match the length of the file written above: the range cases count on an asset
        // that ends at byte 999.
        file.byteCount = 1000;
        result.assets.push_back(file);
        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = file.id;
        track.title = "A";
        result.logicalTracks.push_back(track);
        store->commitScanSummary(result, root, false, std::nullopt);
        tolvar::testing::RawDatabase db(folder / "library.sqlite");
        // The ID is read back from the table, so the tests ask for the asset under the ID the
        // store really holds. This works because the scan has just one asset.
        asset = *UUID::parse(db.query("SELECT id FROM assets"));
    }

    // The query is passed empty, so a path given here must not carry a query string.
    PrivateAPIResponse send(std::string method, std::string path, HeaderMap headers = {},
                            std::string body = "") {
        headers.emplace("Authorization", "Bearer " + token);
        return router.route(PrivateAPIRequest(std::move(method), std::move(path), {}, std::move(headers),
                                              std::move(body), "192.168.1.5",
                                              RequestIngressContext::directHTTP, UUID::random(), true));
    }
};

} // namespace

TEST_F(MediaRoutes, RowsAndTheirReplies) {
    const std::string audio = "/tolvar/v1/audio/assets/" + asset.uuidString();
    struct Case {
        const char* name;
        std::string method, path;
        HeaderMap headers;
        int status;
        std::string code; // empty: a reply of the handler's own
    };
    // The range case starts at offset 1000, one past the last byte, and so can't be served. The
    // last case has an unusable signature and an empty body: the 400 shows that the request got
    // past authentication and failed on its body.
    const Case cases[] = {
        {"original audio", "GET", audio, {}, 200, ""},
        {"unservable range", "GET", audio, {{"Range", "bytes=1000-"}}, 416, "rangeNotSatisfiable"},
        {"unknown asset",
         "GET",
         "/tolvar/v1/audio/assets/" + UUID::random().uuidString(),
         {},
         500,
         "internalError"},
        {"POST to audio", "POST", audio, {}, 405, "methodNotAllowed"},
        {"web audio without output",
         "GET",
         "/tolvar/v1/web/audio/" + asset.uuidString(),
         {},
         400,
         "invalidWebOutput"},
        {"web audio, empty rest", "GET", "/tolvar/v1/web/audio/", {}, 404, "notFound"},
        {"playback decision", "HEAD", "/tolvar/v1/web/playback/" + asset.uuidString(), {}, 200, ""},
        {"session, wrong method", "GET", "/tolvar/v1/playback/sessions", {}, 405, "methodNotAllowed"},
        {"session, never signature-checked",
         "POST",
         "/tolvar/v1/playback/sessions",
         {{"X-Tolvar-Signature", "bad"}},
         400,
         "invalidRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = send(c.method, c.path, c.headers);
        EXPECT_EQ(response.status, c.status);
        // Replies without a code here may be audio rather than JSON, so their body isn't parsed.
        if (!c.code.empty()) {
            EXPECT_EQ(json::Json::parse(response.body)["code"], c.code) << response.body;
        }
    }
    const auto range = send("GET", audio, {{"Range", "bytes=1000-"}});
    EXPECT_EQ(range.body,
              R"({"code":"rangeNotSatisfiable","message":"The requested byte range is invalid."})");
    EXPECT_FALSE(range.header("Accept-Ranges"));
    EXPECT_FALSE(range.header("ETag"));
    EXPECT_EQ(range.header("Content-Range"), "bytes */1000");
    // Several ranges are answered with the whole file.
    const auto several = send("GET", audio, {{"Range", "bytes=0-9,1000-1010"}});
    EXPECT_EQ(several.status, 200);
    EXPECT_EQ(several.contentLength, 1000);
    EXPECT_FALSE(several.header("Content-Range"));

    // The same bad signature with a valid body creates the session, which proves that the 400 in
    // the table came from the empty body. The header name is in lower case this time.
    const auto created = send("POST", "/tolvar/v1/playback/sessions", {{"x-tolvar-signature", "bad"}},
                              R"({"assetID":")" + asset.uuidString() + R"("})");
    EXPECT_EQ(created.status, 201);
}
