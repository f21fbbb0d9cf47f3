/*
 * Exercises the metadata routes by calling the router in process as an administrator: gaps,
 * corrections, rollback, fill and preview runs, health scans, suggestions and writeback. Each test
 * starts with a fresh database, puts albums in through SQL and compares replies with what the
 * store then holds. Fill, preview and health scans answer 202 with a run ID before the work is
 * done, so the tests poll that ID until the status changes. The refusal table comes first; the
 * later tests follow the successful paths and their limits.
 */
#include "Router/PrivateAPIRouter.hpp"

#include "HTTP/APIPaths.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace tolvar;
using tolvar::testing::TemporaryDirectory;
namespace paths = tolvar::APIPaths;

namespace {

// Requests are sent with the administration token unless a test passes another one. The music
// token is there to show that the narrower scope is refused.
class MetadataEndpointsTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    // A pointer, because the router must be built in SetUp after the environment is set, and not
    // along with the other members.
    std::unique_ptr<PrivateAPIRouter> router;
    // Its initializer calls the store, so it must stay below the store's declaration.
    std::string adminToken = store->createLocalAdministrationCredential("owner").token;
    std::string musicToken = "music-token-0123456789";

    void SetUp() override {
        // Nothing listens there: an online request fails at once and never leaves the machine.
        ::setenv("TOLVAR_MUSICBRAINZ_URL", "http://127.0.0.1:9", 1);
        ::setenv("TOLVAR_COVER_ART_URL", "http://127.0.0.1:9", 1);
        store->storePairedClient(UUID::random(), "phone", musicToken, std::nullopt,
                                 SQLiteLibraryStore::AccessScope::music);
        router = std::make_unique<PrivateAPIRouter>(
            store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {}, [] {}, [] {});
    }
    void TearDown() override {
        // The router goes first, so the two local addresses stay in the environment for its whole
        // life.
        router.reset();
        ::unsetenv("TOLVAR_MUSICBRAINZ_URL");
        ::unsetenv("TOLVAR_COVER_ART_URL");
    }

    // Splits the target into path and query the way a request line would need it, so tests can
    // write "?runID=..." in one string. A null token means the administrator.
    PrivateAPIResponse call(std::string method, const std::string& target, std::string body = "",
                            const std::string* token = nullptr) {
        auto parsed = parseRequestTarget(target);
        return router->route(PrivateAPIRequest(std::move(method), parsed.path, parsed.query,
                                               {{"Authorization", "Bearer " + (token ? *token : adminToken)}},
                                               std::move(body), "127.0.0.1",
                                               RequestIngressContext::directHTTP, UUID::random(), true));
    }
    // A wrong status is recorded with the target and body, but the test goes on and the body is
    // still parsed. Use it only where the reply is JSON.
    json::Json callJSON(std::string method, const std::string& target, std::string body = "",
                        int status = 200) {
        const auto response = call(std::move(method), target, std::move(body));
        EXPECT_EQ(response.status, status) << target << " " << response.body;
        return json::Json::parse(response.body);
    }
    // Polls until finishedAt is set, whatever the final status is. It sleeps 10 ms up to 500
    // times, about 5 seconds plus the requests themselves. On a timeout it records a failure and
    // returns an empty value, so the caller's own checks will probably fail too.
    json::Json waitForRun(const std::string& runID) {
        for (int i = 0; i < 500; ++i) {
            auto run = callJSON("GET", std::string(paths::kMetadataHealthRun) + "?runID=" + runID);
            if (!run["finishedAt"].is_null()) return run;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "run did not end";
        return {};
    }
    // The extra columns and values are appended as raw SQL, so each must start with a comma and
    // text values need their own quotes. With ", release_year" and ", 1990" the statement becomes
    // (id, title, release_year) VALUES ('...', 'Blue', 1990). Two empty strings give an album with
    // just an ID and a title.
    UUID addAlbum(const std::string& title, const std::string& columns, const std::string& values) {
        const auto id = UUID::random();
        store->execute("INSERT INTO albums (id, title" + columns + ") VALUES ('" + id.uuidString() + "', '" +
                       title + "'" + values + ");");
        return id;
    }
};

// The result is compared with the body as text, so key order and spacing matter as well as the
// values.
std::string envelope(const std::string& code, const std::string& message) {
    return json::Json{{"code", code}, {"message", message}}.dump();
}

} // namespace

// Covers wrong methods, missing or malformed IDs, bad bodies and refused file writes. Nearly all
// of it is data; the loop below treats the rows alike.
TEST_F(MetadataEndpointsTest, EveryRefusalOfTheTable) {
    // Created in the store itself, so there is a known run ID without a scan request. The control
    // cases need it to get past the run lookup, while the random ID in "other" stands for a run
    // that doesn't exist.
    const auto run = store->beginMetadataHealthRun("full");
    const std::string runQuery = "?runID=" + run.uuidString();
    const std::string other = "?runID=" + UUID::random().uuidString();
    const std::string asset = UUID::random().uuidString();
    const std::string disabled = "Original file modifications are disabled by the Server administrator.";
    // Several rows pin the order of checks. An unknown run with action=bogus gives 404, while a
    // known run with action=Pause gives 400, so the run is looked up before the action is judged,
    // and the match is case-sensitive. Base64 with a line break in it gives 400, but an empty
    // string gets as far as the write policy and gives 403. Year 4294967296 is 2^32, which would
    // turn into 0 if it were cut to 32 bits; it must be refused like 999.
    struct Case {
        std::string method, target, body;
        int status;
        std::string code, message;
    } cases[] = {
        {"GET", std::string(paths::kMetadataFill), "", 400, "invalidRunID", "runID is required."},
        {"HEAD", std::string(paths::kMetadataFill) + "?runID=x", "", 400, "invalidRunID",
         "runID is required."},
        {"GET", std::string(paths::kMetadataCorrectionsPreview) + "?runID=", "", 400, "invalidRunID",
         "runID is required."},
        {"POST", std::string(paths::kMetadataRollbackPrefix) + "not-a-uuid", "", 400, "invalidRunID",
         "Invalid run ID."},
        {"POST", std::string(paths::kMetadataRollbackPrefix) + run.uuidString() + "/", "", 400,
         "invalidRunID", "Invalid run ID."},
        {"POST", std::string(paths::kMetadataRollbackPrefix), "", 400, "invalidRunID", "Invalid run ID."},
        {"GET", std::string(paths::kMetadataRollbackPrefix) + run.uuidString(), "", 405, "methodNotAllowed",
         "Use POST to roll back a metadata run."},
        {"HEAD", std::string(paths::kMetadataCorrectionsApply), "", 405, "methodNotAllowed",
         "Use POST to apply metadata corrections."},
        {"POST", std::string(paths::kMetadataCorrectionsApply), "{", 400, "invalidMetadataCorrection",
         "The metadata correction request is invalid."},
        {"POST", std::string(paths::kMetadataCorrectionsApply), "{}", 400, "invalidMetadataCorrection",
         "The metadata correction request is invalid."},
        {"POST", std::string(paths::kMetadataCorrectionsApply),
         R"({"proposals":[{"albumID":")" + asset + R"(","year":999}]})", 400, "invalidMetadataCorrection",
         "Year must be a four-digit value."},
        {"POST", std::string(paths::kMetadataCorrectionsApply),
         R"({"proposals":[{"albumID":")" + asset + R"(","year":4294967296}]})", 400,
         "invalidMetadataCorrection", "Year must be a four-digit value."},
        {"GET", std::string(paths::kMetadataWrite), "", 405, "methodNotAllowed",
         "Use POST for metadata writeback."},
        {"POST", std::string(paths::kMetadataWrite), "", 400, "invalidMetadataWriteback",
         "The metadata writeback request is invalid."},
        {"POST", std::string(paths::kMetadataWrite),
         R"({"assetIDs":[")" + asset + R"("],"patch":{"year":1999}})", 403, "originalFileWriteRefused",
         disabled},
        {"DELETE", std::string(paths::kMetadataHealthSettings), "", 405, "methodNotAllowed",
         "Use GET or PUT for Metadata Health settings."},
        {"PUT", std::string(paths::kMetadataHealthSettings),
         R"({"automaticEnrichment":false,"fillArtwork":true,"fillReleaseYear":true,"fillGenre":true})", 400,
         "invalidMetadataHealthSettings", "Metadata Health settings are invalid."},
        {"GET", std::string(paths::kMetadataHealthScan), "", 405, "methodNotAllowed",
         "Use POST to start a Metadata Health scan."},
        {"POST", std::string(paths::kMetadataHealthScan), R"({"mode":"FULL"})", 400, "invalidScanMode",
         "Scan mode must be incremental or full."},
        {"POST", std::string(paths::kMetadataHealthRun) + runQuery, "", 400, "invalidRunID",
         "runID is required."},
        {"GET", std::string(paths::kMetadataHealthRun), "", 400, "invalidRunID", "runID is required."},
        {"GET", std::string(paths::kMetadataHealthRun) + other, "", 404, "runNotFound",
         "Metadata Health run was not found."},
        {"POST", std::string(paths::kMetadataHealthCurrent), "", 405, "methodNotAllowed",
         "Use GET for the active Metadata Health task."},
        {"GET", std::string(paths::kMetadataHealthControl) + runQuery + "&action=pause", "", 400,
         "invalidHealthControl", "runID and action are required."},
        {"POST", std::string(paths::kMetadataHealthControl) + runQuery, "", 400, "invalidHealthControl",
         "runID and action are required."},
        {"POST", std::string(paths::kMetadataHealthControl) + other + "&action=bogus", "", 404, "runNotFound",
         "Metadata Health run was not found."},
        {"POST", std::string(paths::kMetadataHealthControl) + runQuery + "&action=Pause", "", 400,
         "invalidHealthControl", "action must be pause, resume, or cancel."},
        {"POST", std::string(paths::kMetadataHealthItems) + runQuery, "", 400, "invalidRunID",
         "runID is required."},
        {"GET", std::string(paths::kMetadataHealthApply), "", 405, "methodNotAllowed",
         "Use POST to apply selected suggestions."},
        {"POST", std::string(paths::kMetadataHealthApply), "{\"itemIDs\":3}", 400,
         "invalidMetadataHealthApply", "The apply request is invalid."},
        {"GET", std::string(paths::kMetadataHealthArtwork), "", 405, "methodNotAllowed",
         "Use POST to write artwork."},
        {"POST", std::string(paths::kMetadataHealthArtwork), "[]", 400, "invalidArtwork",
         "The artwork request is invalid."},
        {"POST", std::string(paths::kMetadataHealthArtwork),
         R"({"assetIDs":[")" + asset + R"("],"jpegBase64":"/9j/\n4AAQ"})", 400, "invalidArtwork",
         "Artwork must be base64 JPEG data."},
        {"POST", std::string(paths::kMetadataHealthArtwork),
         R"({"assetIDs":[")" + asset + R"("],"jpegBase64":""})", 403, "originalFileWriteRefused", disabled},
    };
    // Each row is sent twice, first as administrator and then with the music token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const auto response = call(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, envelope(c.code, c.message));
        // A music-scope token is refused on every one of these paths.
        const auto refused = call(c.method, c.target, c.body, &musicToken);
        // Even rows with a wrong method or a broken body get this same 403, so the scope is
        // checked before anything else about the request.
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, envelope("administrationRequired",
                                         "This operation requires Server Administration authorization."));
    }
    // Refusals by the switch when writes are on: the confirmation is still missing.
    store->setOriginalFileWritesEnabled(true);
    // The request names no assets and still gets the confirmation message, so an empty list
    // doesn't skip the policy check. With the switch off, the table expected the other message.
    EXPECT_EQ(
        call("POST", std::string(paths::kMetadataWrite), R"({"assetIDs":[],"patch":{"year":1999}})").body,
        envelope("originalFileWriteRefused",
                 "This original file modification requires explicit confirmation."));
    EXPECT_EQ(store->metadataGapCounts().albumsMissingYear, 0); // nothing stored by the refused apply
}

// Follows one correction from proposal to rollback, with an album that may be changed next to one
// that must be left alone.
TEST_F(MetadataEndpointsTest, CorrectionsRollbackAndGaps) {
    // Neither album has an MBID, hence two gaps. Blue has only a plain release year, while Done
    // already has an enriched one, and just one of them counts as a year candidate.
    const auto album = addAlbum("Blue", ", release_year", ", 1990");
    const auto enriched = addAlbum("Done", ", enriched_release_year", ", 2000");
    auto overview = callJSON("POST", std::string(paths::kMetadataOverview));
    EXPECT_EQ(overview["gaps"]["albumsMissingMBID"], 2);
    EXPECT_EQ(overview["corrections"]["yearCandidates"], 1);
    // Huge limits saturate instead of wrapping to a negative one; absent means 100.
    for (const char* limit : {"", "?limit=1099511627776", "?limit=abc"})
        EXPECT_EQ(callJSON("GET", std::string(paths::kMetadataGaps) + limit)["items"].size(), 2u) << limit;
    // A negative limit is raised to 1 instead of being refused or treated as absent, so one of the
    // two albums comes back.
    EXPECT_EQ(callJSON("GET", std::string(paths::kMetadataGaps) + "?limit=-5")["items"].size(), 1u);

    // Three proposals: one that can be applied, one for an album that already has an enriched
    // year, and one for an unknown album. The last two are passed over without failing the
    // request, so applied is 1.
    const auto body = json::Json{{"proposals",
                                  {{{"albumID", album.uuidString()}, {"year", 1994}},
                                   {{"albumID", enriched.uuidString()}, {"year", 1994}},
                                   {{"albumID", UUID::random().uuidString()}, {"year", 1994}}}}}
                          .dump();
    const auto applied = callJSON("POST", std::string(paths::kMetadataCorrectionsApply), body);
    EXPECT_EQ(applied["applied"], 1);
    EXPECT_EQ(store->album(album)->enrichedReleaseYear, 1994);
    // The reply's run ID becomes the last segment of the rollback path.
    const std::string rollback =
        std::string(paths::kMetadataRollbackPrefix) + applied["runID"].get<std::string>();
    EXPECT_EQ(callJSON("POST", rollback)["restored"], 2); // both snapshots, the unchanged one included
    // Rollback returns the field to having no value, which is what it held before the apply.
    EXPECT_FALSE(store->album(album)->enrichedReleaseYear);
    EXPECT_EQ(store->album(enriched)->enrichedReleaseYear, 2000);
    // A repeated rollback is not an error; it finds nothing left to restore.
    EXPECT_EQ(callJSON("POST", rollback)["restored"], 0);
    // An empty list is a valid request that applies nothing, whereas a body without the key is
    // refused with 400 in the table above.
    EXPECT_EQ(
        callJSON("POST", std::string(paths::kMetadataCorrectionsApply), R"({"proposals":[]})")["applied"], 0);
}

// Both kinds of run are started and polled on the same path; the method tells the two apart, with
// GET or HEAD for polling and POST or PUT for starting.
TEST_F(MetadataEndpointsTest, FillAndPreviewRunsPoll) {
    // A run ID nobody has started polls as still in progress, not as 404. A client with a wrong ID
    // can't tell this from a slow run, unlike on the health run route.
    const std::string never = "?runID=" + UUID::random().uuidString();
    auto poll = callJSON("GET", std::string(paths::kMetadataFill) + never);
    EXPECT_EQ(poll["status"], "running");
    EXPECT_TRUE(poll["applied"].empty());
    EXPECT_EQ(callJSON("HEAD", std::string(paths::kMetadataCorrectionsPreview) + never)["status"], "working");

    // There are no albums yet, so gapsBefore is 0 and the pass has little to do. PUT starts a run
    // just as POST does further down.
    const auto fill = callJSON("PUT", std::string(paths::kMetadataFill), "", 202);
    EXPECT_EQ(fill["status"], "started");
    EXPECT_EQ(fill["gapsBefore"], 0);
    // The limit isn't a number, yet the preview is accepted.
    const auto preview =
        callJSON("POST", std::string(paths::kMetadataCorrectionsPreview) + "?limit=x", "", 202);
    // Waits about 5 seconds at most. If time runs out, the status is still "running" and the check
    // after the loop fails, so no separate timeout failure is needed.
    for (int i = 0; i < 500; ++i) {
        poll =
            callJSON("GET", std::string(paths::kMetadataFill) + "?runID=" + fill["runID"].get<std::string>());
        if (poll["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(poll["status"], "completed");
    // The preview uses other words for its states: "working" until it is done, then "ready".
    for (int i = 0; i < 500; ++i) {
        poll = callJSON("GET", std::string(paths::kMetadataCorrectionsPreview) +
                                   "?runID=" + preview["runID"].get<std::string>());
        if (poll["status"] != "working") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(poll["status"], "ready");

    // A pass that fails polls as failed with its message, not as an empty success.
    store->execute("ALTER TABLE artists RENAME TO artists_gone;");
    // The 202 only says that the pass was accepted; the missing table is met later, in the pass
    // itself. That is why the failure has to be read by polling.
    const auto broken = callJSON("POST", std::string(paths::kMetadataFill), "", 202);
    for (int i = 0; i < 500; ++i) {
        poll = callJSON("GET",
                        std::string(paths::kMetadataFill) + "?runID=" + broken["runID"].get<std::string>());
        if (poll["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Restored only after polling has ended. Putting the name back earlier could let the pass find
    // the table and complete.
    store->execute("ALTER TABLE artists_gone RENAME TO artists;");
    EXPECT_EQ(poll["status"], "failed");
    EXPECT_NE(poll["error"].get<std::string>().find("SQLite error"), std::string::npos);
}

// Walks through the health feature in the order a client would: settings, scan, paging, control
// and apply. The later steps use the items of the full scan, so the order matters.
TEST_F(MetadataEndpointsTest, HealthSettingsScanItemsAndApply) {
    auto settings = callJSON("GET", std::string(paths::kMetadataHealthSettings));
    // With nothing stored yet, the reply must equal the defaults of the settings type.
    EXPECT_EQ(settings, (MetadataHealthSettings{}).toJSON());
    settings["fillGenre"] = false;
    // The whole object is sent back with one field changed, because the route refuses a body it
    // finds incomplete or invalid. The reply repeats what was sent, and the next check reads the
    // store to see that it was saved.
    EXPECT_EQ(callJSON("PUT", std::string(paths::kMetadataHealthSettings), settings.dump()), settings);
    EXPECT_FALSE(store->metadataHealthSettings().fillGenre);
    EXPECT_EQ(callJSON("GET", std::string(paths::kMetadataHealthCurrent)),
              json::Json::parse(R"({"run":null})"));

    // Three album candidates without artists: each gives mbid, releaseYear, genre and cover findings.
    for (const char* title : {"A", "B", "C"})
        addAlbum(title, "", "");
    // An empty body is an incremental scan, which passes over albums without tracks.
    const auto incremental = callJSON("POST", std::string(paths::kMetadataHealthScan), "", 202);
    EXPECT_EQ(incremental["mode"], "incremental");
    // The three albums have no tracks, so the incremental run ends with nothing counted.
    EXPECT_EQ(waitForRun(incremental["runID"])["totalCount"], 0);
    const auto started = callJSON("POST", std::string(paths::kMetadataHealthScan), R"({"mode":"full"})", 202);
    const auto runID = started["runID"].get<std::string>();
    const auto run = waitForRun(runID);
    EXPECT_EQ(run["status"], "complete");
    // Three albums with four findings each make 12. The paging checks below rely on this number.
    EXPECT_EQ(run["totalCount"], 12);

    const std::string items = std::string(paths::kMetadataHealthItems) + "?runID=" + runID;
    // A negative cursor is taken as 0, so this page holds items 0 to 4 and the next one starts at
    // 5.
    auto page = callJSON("GET", items + "&limit=5&cursor=-3");
    EXPECT_EQ(page["items"].size(), 5u);
    EXPECT_EQ(page["nextPageCursor"], "5");
    // The page's totalCount is the cursor plus the items returned, here 0 + 5, and not the 12 of
    // the whole run.
    EXPECT_EQ(page["totalCount"], 5);
    page = callJSON("GET", items + "&limit=6&cursor=6");
    EXPECT_EQ(page["nextPageCursor"], "12"); // a full last page still points on
    EXPECT_TRUE(callJSON("GET", items + "&limit=6&cursor=12")["items"].empty());
    // Both values are 2^40 and are capped at 2147483647, the largest 32-bit signed integer. The
    // page is empty, so totalCount is that cursor plus 0; a wrapped value would have shown up as a
    // small or negative number.
    page = callJSON("GET", items + "&limit=1099511627776&cursor=1099511627776");
    EXPECT_TRUE(page["items"].empty());
    EXPECT_EQ(page["totalCount"], 2147483647);
    // A limit of 0 is raised to 1, as a negative one is on the gaps route.
    EXPECT_EQ(callJSON("GET", items + "&limit=0")["items"].size(), 1u);
    // An unknown run gives an empty page rather than 404. The next cursor is null because no items
    // came back, and totalCount is 7 + 0.
    page = callJSON("GET", std::string(paths::kMetadataHealthItems) +
                               "?runID=" + UUID::random().uuidString() + "&cursor=7");
    EXPECT_EQ(page, json::Json::parse(R"({"items":[],"nextPageCursor":null,"totalCount":7})"));
    // One cover finding per album passes both filters.
    EXPECT_EQ(callJSON("GET", items + "&category=artwork&issueKind=needsAttention")["items"].size(), 3u);

    // Control: 202 on an ended run, which keeps its status.
    EXPECT_EQ(callJSON("POST",
                       std::string(paths::kMetadataHealthControl) + "?runID=" + runID + "&action=pause", "",
                       202)["action"],
              "pause");
    // The reply to a control request doesn't prove that the status was left alone, so this gives a
    // late change time to show before the run is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(callJSON("GET", std::string(paths::kMetadataHealthRun) + "?runID=" + runID)["status"],
              "complete");

    // Apply: every item fails with the write policy's or the patch's message and is marked failed.
    const auto first = page = callJSON("GET", items + "&limit=200");
    std::string itemID = first["items"][0]["id"];
    // The same ID is sent twice and must yield a single result, so duplicates are merged before
    // the items are handled. The request itself succeeds with 200 even though its one item fails.
    auto result = callJSON("POST", std::string(paths::kMetadataHealthApply),
                           json::Json{{"itemIDs", {itemID, itemID}}}.dump());
    ASSERT_EQ(result["results"].size(), 1u);
    EXPECT_EQ(result["applied"], 0);
    // Nothing was applied, so there is no changed file to index again.
    EXPECT_EQ(result["reindexQueued"], false);
    EXPECT_EQ(result["results"][0]["status"], "failed");
    EXPECT_EQ(result["results"][0]["error"], "No metadata fields were supplied.");
    // The message is also kept on the item, so a later listing shows why it failed. The index
    // still points at the same item because its failure doesn't move it in the list.
    EXPECT_EQ(callJSON("GET", items + "&limit=200")["items"][0]["failureReason"],
              "No metadata fields were supplied.");

    // An open suggestion for an album with an artist reaches the write policy, which refuses it.
    const auto artist = UUID::random();
    // The artist goes in first, since the album row refers to its ID.
    store->execute("INSERT INTO artists (id, name) VALUES ('" + artist.uuidString() + "', 'Ann');");
    const auto album = addAlbum("Blue", ", artist_id", ", '" + artist.uuidString() + "'");
    // The new items are added to the finished scan, so the existing items query finds them without
    // another run.
    const auto healthRun = UUID::parse(runID).value();
    // A usable genre, so this item gets as far as the write policy, which is off in this test and
    // refuses it.
    store->appendMetadataHealthItem(healthRun, album, "metadata", "missing", "genre", "Blue", std::nullopt,
                                    std::nullopt, std::string("Rock"), 0.9, "why",
                                    std::string("musicbrainz"));
    // "19x9" has four characters but isn't a number, so this item stops at the year check and
    // never gets the policy's message.
    store->appendMetadataHealthItem(healthRun, album, "metadata", "missing", "releaseYear", "Blue",
                                    std::nullopt, std::nullopt, std::string("19x9"), 0.9, "why",
                                    std::string("musicbrainz"));
    // The scanned albums are called A, B and C, so the search leaves just the two items added by
    // hand.
    const auto blue = callJSON("GET", items + "&search=Blue")["items"];
    ASSERT_EQ(blue.size(), 2u);
    result = callJSON("POST", std::string(paths::kMetadataHealthApply),
                      json::Json{{"itemIDs", {blue[0]["id"], blue[1]["id"]}}}.dump());
    // Collected in a set because the order of the results isn't fixed by this test. Two different
    // messages also show that one item's failure doesn't stop the other from being handled.
    std::set<std::string> errors;
    for (const auto& r : result["results"])
        errors.insert(r["error"].get<std::string>());
    EXPECT_EQ(errors,
              (std::set<std::string>{"Original file modifications are disabled by the Server administrator.",
                                     "Year must be a four-digit value."}));
    // An empty selection is accepted and does nothing, while an itemIDs that isn't a list is
    // refused in the table above.
    EXPECT_EQ(callJSON("POST", std::string(paths::kMetadataHealthApply), R"({"itemIDs":[]})"),
              json::Json::parse(R"({"applied":0,"results":[],"reindexQueued":false})"));
}
