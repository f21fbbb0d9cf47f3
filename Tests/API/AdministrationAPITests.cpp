/*
 * Drives the administration handlers directly, with no listener or routing in between: each test
 * builds a request, hands it to a handler over a real SQLite store, and compares the status and
 * the JSON body. Two counters, raised by the callbacks given to the API, show whether a request
 * set off a rescan or a schedule change, so a refusal can be checked for side effects as well as
 * for its reply. The overlap test adds a second store on the same database and races two threads.
 * The diagnostics test redirects the process-wide log to a directory of its own and has to undo
 * that before it asserts anything.
 */
#include "API/APITestSupport.hpp"
#include "API/AdministrationAPI.hpp"
#include "Model/ServerLog.hpp"

#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace tolvar::testing {
namespace {

using json::Json;

class AdministrationAPITest : public LibraryFixture {
protected:
    // The counters and `playback` stand before `api` because members are initialised in
    // declaration order, and the initialiser of `api` uses `playback` and captures `this`.
    int rescans = 0;
    int scheduleChanges = 0;
    PlaybackActivityTracker playback;
    // The start date lies 42.5 seconds in the past, so the diagnostics test can require a
    // whole-number uptime of at least 42 without waiting.
    AdministrationAPI api{store,
                          "9.9.9",
                          Date{Date::now().secondsSince1970 - 42.5},
                          true,
                          playback,
                          [this] { ++rescans; },
                          [this] { ++scheduleChanges; }};

    // Takes the handler as a member pointer so that one helper serves each endpoint. The target
    // can be a fixed "/admin" because the handler is called directly and nothing routes on the
    // path.
    PrivateAPIResponse send(PrivateAPIResponse (AdministrationAPI::*handler)(const PrivateAPIRequest&),
                            const std::string& method, const std::string& body = {}) {
        return (api.*handler)(makeRequest(method, "/admin", body));
    }
    // Compares the whole body, so an additional key in an error reply fails the test just as a
    // wrong message does.
    void expectError(const PrivateAPIResponse& response, int status, const char* code, const char* message) {
        EXPECT_EQ(response.status, status) << response.body;
        EXPECT_EQ(bodyOf(response), (Json{{"code", code}, {"message", message}}));
    }
};

TEST_F(AdministrationAPITest, RescanQueuesOnPostOnly) {
    // The body is not JSON, yet the request is accepted: a rescan takes no parameters.
    const auto queued = send(&AdministrationAPI::rescanResponse, "POST", "anything");
    EXPECT_EQ(queued.status, 202);
    EXPECT_EQ(bodyOf(queued), (Json{{"status", "queued"}}));
    for (const char* method : {"GET", "HEAD", "PUT"})
        expectError(send(&AdministrationAPI::rescanResponse, method), 405, "methodNotAllowed",
                    "Use POST to request a library rescan.");
    // One call after four requests: the three refused methods did not reach the callback.
    EXPECT_EQ(rescans, 1);
}

TEST_F(AdministrationAPITest, ScanScheduleReadsAndValidatesTheDailyTime) {
    const auto initial = send(&AdministrationAPI::scanScheduleResponse, "GET");
    EXPECT_EQ(bodyOf(initial), (Json{{"hour", 3}, {"minute", 0}}));

    // Whole numbers outside the clock's range get 422; a missing field, a wrong type or unreadable
    // JSON gets 400. 4294967296 still fits in 64 bits and is therefore out of range, while
    // 99999999999999999999 does not fit and is refused like the fraction 7.5.
    const struct {
        const char* body;
        int status;
    } refused[] = {
        {R"({"hour": 24, "minute": 0})", 422},
        {R"({"hour": -1, "minute": 0})", 422},
        {R"({"hour": 4294967296, "minute": 0})", 422}, // would wrap to 0 in 32 bits
        {R"({"hour": 5, "minute": 60})", 422},
        {R"({"hour": 7})", 400},
        {"not json", 400},
        {"", 400},
        {R"({"hour": "7", "minute": 0})", 400},
        {R"({"hour": 7.5, "minute": 0})", 400},
        {R"({"hour": null, "minute": 0})", 400},
        {R"([7, 0])", 400},
        {R"({"hour": 99999999999999999999, "minute": 0})", 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        expectError(send(&AdministrationAPI::scanScheduleResponse, "PUT", c.body), c.status, "invalidSchedule",
                    c.status == 400 ? "hour and minute are required." : "The scan time must be a valid local time.");
    }
    // None of the refused bodies may announce a change or touch the stored time, which is still
    // the initial 3:00, that is 3 * 60 = 180 minutes.
    EXPECT_EQ(scheduleChanges, 0);
    EXPECT_EQ(store.dailyScanTimeMinutes(), 180);

    // 23:59 is the upper edge of both ranges. The unknown key "x" is tolerated and does not come
    // back in the reply.
    const auto stored = send(&AdministrationAPI::scanScheduleResponse, "PUT", R"({"hour": 23, "minute": 59, "x": 1})");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(bodyOf(stored), (Json{{"hour", 23}, {"minute", 59}}));
    EXPECT_EQ(scheduleChanges, 1);
    EXPECT_EQ(bodyOf(send(&AdministrationAPI::scanScheduleResponse, "GET")), (Json{{"hour", 23}, {"minute", 59}}));
    expectError(send(&AdministrationAPI::scanScheduleResponse, "POST"), 405, "methodNotAllowed",
                "Use GET or PUT for the daily scan schedule.");
}

TEST_F(AdministrationAPITest, RootsAreCheckedStandardisedAndRegistered) {
    // The fixture's store already holds one root, so the empty list needs a store of its own.
    SQLiteLibraryStore empty{folder / "empty.sqlite"};
    AdministrationAPI emptyAPI{empty, "1", Date::now(), false, playback, {}, {}};
    EXPECT_EQ(bodyOf(emptyAPI.rootsResponse(makeRequest("GET", "/r"))), (Json{{"roots", Json::array()}}));

    const auto music = folder / "albums";
    std::filesystem::create_directories(music / "inner");
    writeFile(folder / "file.txt", "x");
    // In the NUL case the text before the NUL names an existing directory, so a check that treats
    // the path as a C string would stop there and accept it.
    const struct {
        const char* name;
        std::string body;
        int status;
    } refused[] = {
        {"relative", Json{{"path", "albums"}}.dump(), 422},
        {"missing folder", Json{{"path", (folder / "nowhere").string()}}.dump(), 422},
        {"regular file", Json{{"path", (folder / "file.txt").string()}}.dump(), 422},
        {"NUL inside", Json{{"path", music.string() + std::string(1, '\0') + "x"}}.dump(), 422},
        {"empty object", "{}", 400},
        {"path not text", R"({"path": 7})", 400},
        {"not JSON", "path=/tmp", 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto response = send(&AdministrationAPI::rootsResponse, "POST", c.body);
        if (c.status == 400)
            expectError(response, 400, "invalidRoot", "A folder path is required.");
        else
            expectError(response, 422, "rootUnavailable",
                        "The folder must be an absolute, readable directory available to Tolvar Server.");
    }
    // The refusals queued no scan, and the single root is the one the fixture brought along.
    EXPECT_EQ(rescans, 0);
    EXPECT_EQ(store.libraryRoots().size(), 1u);

    // The path sent ends in "albums/inner/.././" and must be stored as plain "albums"; `inner`
    // exists on disk so that the path resolves before it is standardised.
    const auto added = send(&AdministrationAPI::rootsResponse, "POST",
                            Json{{"path", (music / "inner" / ".." / ".").string() + "/"}}.dump());
    EXPECT_EQ(added.status, 201);
    const Json reply = bodyOf(added);
    EXPECT_EQ(reply["path"], music.string());
    EXPECT_EQ(reply["status"], "scanQueued");
    // Adding the same folder again is not an error: it returns the existing identifier and queues
    // another scan, which makes two in total.
    const auto again = send(&AdministrationAPI::rootsResponse, "POST", Json{{"path", music.string()}}.dump());
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(bodyOf(again)["id"], reply["id"]);
    EXPECT_EQ(rescans, 2);

    const Json listed = bodyOf(send(&AdministrationAPI::rootsResponse, "GET"));
    ASSERT_EQ(listed["roots"].size(), 2u);
    for (const auto& entry : listed["roots"])
        EXPECT_EQ(entry["readable"], entry["path"] == music.string()) << entry; // the fixture's root has no folder
    expectError(send(&AdministrationAPI::rootsResponse, "DELETE"), 405, "methodNotAllowed",
                "Use GET or POST for library roots.");
}

// Two administrators add a folder and a folder inside it at the same moment, through one server or
// through two processes sharing the database: one is stored, the other refused, never both.
TEST_F(AdministrationAPITest, OverlappingRootsAddedAtOnceAreNeverBothStored) {
    // A second store object on the same file plays the other process. A lock kept inside one store
    // object cannot order writes made through both, so the check and the insert must hold together
    // in the database. The callbacks of `otherAPI` are empty, and its POST must succeed all the
    // same.
    SQLiteLibraryStore otherProcess{file};
    AdministrationAPI otherAPI{otherProcess, "9.9.9", Date::now(), true, playback, {}, {}};
    int round = 0;
    // Two setups of 30 attempts each. `round` keeps counting across both, so each attempt gets a
    // new folder, from round1 to round60, and roots stored earlier cannot overlap with it.
    for (auto* second : {&api, &otherAPI}) {
        SCOPED_TRACE(second == &api ? "one store" : "two stores");
        for (int attempt = 0; attempt < 30; ++attempt) {
            const auto music = folder / ("round" + std::to_string(++round)) / "Music";
            std::filesystem::create_directories(music / "Inner");
            // Holds each thread until both have arrived, so the two requests start as close
            // together as possible; the repetition gives different interleavings a chance.
            std::latch start(2);
            PrivateAPIResponse outer, inner;
            const auto post = [&](AdministrationAPI& through, const std::filesystem::path& path,
                                  PrivateAPIResponse& reply) {
                start.arrive_and_wait();
                reply =
                    through.rootsResponse(makeRequest("POST", "/r", Json{{"path", path.string()}}.dump()));
            };
            // std::thread copies its arguments, so the API and the reply need std::ref. Each
            // thread writes a reply of its own, which is read after the joins and needs no lock.
            std::thread first(post, std::ref(api), music, std::ref(outer));
            std::thread other(post, std::ref(*second), music / "Inner", std::ref(inner));
            first.join();
            other.join();
            // Either request may win, so the statuses are compared as a multiset without regard to
            // order.
            std::multiset<int> statuses{outer.status, inner.status};
            ASSERT_EQ(statuses, (std::multiset<int>{201, 409})) << outer.body << "\n" << inner.body;
            const auto refused = outer.status == 409 ? outer : inner;
            EXPECT_EQ(bodyOf(refused)["code"], "rootOverlaps");
            // The prefix matches both `Music` and `Music/Inner`. It cannot match another round:
            // "round1/Music" is not a prefix of "round10/Music".
            int stored = 0;
            for (const auto& added : store.libraryRoots())
                stored += added.url.string().starts_with(music.string()) ? 1 : 0;
            ASSERT_EQ(stored, 1) << "attempt " << attempt;
        }
    }
}

TEST_F(AdministrationAPITest, DiagnosticsDocument) {
    TemporaryDirectory logs;
    ServerLog::configure(logs.path());
    ServerLog::log(ServerLog::Category::scan, "scan line");
    // A log written before the code became console-only still holds it on disk.
    std::ofstream(logs / "system.log", std::ios::app) << "2024-01-01T00:00:00Z [SYSTEM] Pairing code: 123456\n";
    // Gives the system log a harmless line after the pairing code, so the reply can show that the
    // code is dropped while its neighbour is kept.
    ServerLog::log(ServerLog::Category::system, "after");
    // The fixture registers its root without creating the folder; `isDirectory` and the capacity
    // below need it on disk.
    std::filesystem::create_directories(folder / "music");
    const auto run = store.beginScanRun(root);
    store.finishScanRun(run, "completed", 1, 2, {"d"});

    const auto response = send(&AdministrationAPI::diagnosticsResponse, "GET");
    // The log setting is shared by the whole process, and a failing ASSERT leaves the test at
    // once, so it is reset before the first one.
    ServerLog::configure(std::nullopt);
    ASSERT_EQ(response.status, 200);
    const Json document = bodyOf(response);
    // The exact sizes here and below pin the shape of the document: a new section or log category
    // has to be added to this test too.
    EXPECT_EQ(document.size(), 6u);
    EXPECT_EQ(document["server"]["version"], "9.9.9");
    EXPECT_GE(document["server"]["uptimeSeconds"].get<std::int64_t>(), 42);
    EXPECT_TRUE(document["server"]["uptimeSeconds"].is_number_integer());
    EXPECT_EQ(document["server"]["playbackActive"], false);
    EXPECT_EQ(document["server"]["transcodingAvailable"], true);
    EXPECT_GE(document["server"]["processorCount"].get<int>(), 1);
    ASSERT_EQ(document["roots"].size(), 1u);
    EXPECT_EQ(document["roots"][0]["isDirectory"], true);
    EXPECT_TRUE(document["roots"][0]["availableCapacity"].is_number_integer());
    EXPECT_EQ(document["logs"].size(), 6u);
    EXPECT_EQ(document["logs"]["scan"].size(), 1u);
    ASSERT_EQ(document["logs"]["system"].size(), 1u);
    EXPECT_TRUE(document["logs"]["system"][0].get<std::string>().ends_with("after"));
    EXPECT_EQ(document["scanRuns"].size(), 1u);
    EXPECT_EQ(document["scanRuns"][0]["status"], "completed");
    EXPECT_EQ(document["metadataTextIntegrity"]["replacementCharacterTrackCount"], 0);
    EXPECT_EQ(document["metadataTextIntegrity"]["fields"].size(), 5u);

    for (const char* method : {"HEAD", "POST"})
        expectError(send(&AdministrationAPI::diagnosticsResponse, method), 405, "methodNotAllowed",
                    "Use GET for diagnostics.");
}

} // namespace
} // namespace tolvar::testing
