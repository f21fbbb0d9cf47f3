// The curation and metadata-health endpoints of the real server, driven with curl, against stand-ins
// for the MusicBrainz web service and the Cover Art Archive on 127.0.0.1.
#include "Platform/Crypto.hpp"
#include "Platform/Json.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/StandInHTTPServer.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using tolvar::json::Json;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::ServerProcess;
using tolvar::testing::StandInHTTPServer;
using tolvar::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Drives a running server process over HTTP and checks enrichment, corrections, rollback, refused
// file writes and health scans. Each test generates a small library, obtains a token by running
// the server binary once, starts a local HTTP service whose replies the test chooses, and hands
// its origin to the server in environment variables. Client turns each curl run into a Reply and
// polls the runs that the server accepts with 202 and finishes later. SQLite is opened directly
// just to flip the write switch and to read asset ids. The service must exist before the server
// starts, and the start-up work must have got far enough before a test relies on the library.
struct Reply {
    int status = 0;
    Json body;
};

// Holds the base address and the token and changes neither after construction, so the thirty
// threads of the last test can share one Client, each call running a curl process of its own.
class Client {
public:
    Client(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") const {
        // curl writes the body, then a newline and the status code, so one output stream carries
        // both. The 10 s limit bounds every request; when no response came at all curl writes 000,
        // which reads as status 0.
        std::vector<std::string> arguments{
            "-s", "--max-time",    "10", "-X", method, "-H", "Authorization: Bearer " + token_,
            "-w", "\n%{http_code}"};
        // Without a body neither the content type nor any data is sent, so a bare POST stays bare.
        if (!body.empty()) {
            arguments.insert(arguments.end(),
                             {"-H", "Content-Type: application/json", "--data-binary", body});
        }
        arguments.push_back(base_ + path);
        const auto result = runProgram("/usr/bin/curl", arguments);
        // The body may contain newlines itself, so the split is at the last one, which curl added.
        // For {"a":1} followed by a newline and 202, split is 7, the status 202 and the text the
        // seven characters before it.
        const auto split = result.standardOutput.rfind('\n');
        Reply reply;
        reply.status = std::stoi(result.standardOutput.substr(split + 1));
        const auto text = result.standardOutput.substr(0, split);
        // An empty body becomes a default Json and is not handed to the parser; any other body has
        // to be JSON.
        reply.body = text.empty() ? Json() : Json::parse(text);
        return reply;
    }
    // Polls `path` until `done` holds, at most 30 s.
    Json until(const std::string& path, const std::function<bool(const Json&)>& done) const {
        Json last;
        // The 300 pauses of 100 ms make up the 30 s; the time the curl calls take comes on top.
        for (int i = 0; i < 300; ++i) {
            last = call("GET", path).body;
            if (done(last)) return last;
            std::this_thread::sleep_for(100ms);
        }
        // A fatal assertion cannot be used in a function that returns a value, so this marks the
        // test failed and goes on. Callers still get the last body and check it themselves.
        ADD_FAILURE() << "gave up polling " << path << ": " << last.dump();
        return last;
    }

private:
    std::string base_;
    std::string token_;
};

// Returns the text between the first two double quotes, and needs both to be there. In a:"Bo Li"
// the quotes are at 2 and 8, so it takes 8 - 2 - 1 = 5 characters from 3, which is Bo Li.
std::string quotedPhrase(const std::string& query) {
    const auto start = query.find('"');
    return query.substr(start + 1, query.find('"', start + 1) - start - 1);
}

// Keyed by full path, so comparing two of these maps shows files that were added, removed or
// renamed as well as changed contents. Folders and file times do not count.
std::map<std::string, std::string> checksums(const fs::path& folder) {
    std::map<std::string, std::string> sums;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            sums[entry.path().string()] = tolvar::crypto::sha256Hex(tolvar::testing::readFile(entry.path()));
    return sums;
}

// Changes the switch in the database file while the server is running on it. The UPDATE has no
// WHERE clause, so it sets every row of the table.
void setWritesEnabled(const fs::path& database, bool enabled) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // The server may hold a lock at this moment; SQLite then retries for up to 5 s before it
    // reports the database as busy.
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "UPDATE server_security_settings SET original_file_writes_enabled = " +
                            std::string(enabled ? "1" : "0") + ";";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A generated library of one-track albums, and an administration token for a new database beside it.
struct LibraryWithAdministrator {
    // The tests unpack this struct by position as music, database, token, so the order of the
    // fields must stay as it is.
    fs::path music;
    fs::path database;
    std::string token;
};

// Throws when a step fails, because it returns a value and so cannot use fatal assertions;
// GoogleTest reports the exception as a failure of the test.
LibraryWithAdministrator libraryWithAdministrator(const TemporaryDirectory& folder, int albums) {
    LibraryWithAdministrator made{folder / "music", folder / "db" / "library.sqlite", {}};
    const auto library =
        runProgram("/usr/bin/python3", {tolvar::testing::repositoryFile("Scripts/make-test-library").string(),
                                        made.music.string(), "--albums", std::to_string(albums), "--tracks",
                                        "1", "--seconds", "1"});
    if (library.exitStatus != 0)
        throw std::runtime_error("make-test-library failed: " + library.standardError);
    // The token comes from a separate, finished run of the server binary, before a test starts the
    // server on the same database.
    const auto admin = runProgram(serverBinary(), {"--create-admin", made.database.string()});
    if (admin.exitStatus != 0) throw std::runtime_error("--create-admin failed: " + admin.standardError);
    // The six characters of token= are skipped and the value runs to the end of that line. For
    // token=abc the newline is at 9, so the length is 9 - 0 - 6 = 3.
    const auto tokenAt = admin.standardOutput.find("token=");
    made.token =
        admin.standardOutput.substr(tokenAt + 6, admin.standardOutput.find('\n', tokenAt) - tokenAt - 6);
    return made;
}

} // namespace

TEST(MetadataCurationEndToEnd, EnrichmentFillCorrectionsRollbackWritebackAndHealth) {
    TemporaryDirectory folder;
    const auto [music, database, token] = libraryWithAdministrator(folder, 3);

    // Artists are found at once; releases only from phase 1 on, so the background pass leaves the
    // albums to the fill run. A fill keeps only hits of the album's own year or of none, while a year
    // proposal needs another year: phase 2 dates every release 1999.
    std::atomic<int> phase{0};
    // The handler reads phase while the test thread changes it, hence the atomic. It is captured
    // by reference, so phase is declared before the service and outlives it.
    StandInHTTPServer service([&](const StandInHTTPServer::Request& request) {
        using R = StandInHTTPServer::Reply;
        const bool artists = request.path == "/ws/2/artist";
        // Cover requests come to this same service, and as they use other paths they get a 404.
        if (!artists && request.path != "/ws/2/release-group") return R{404, {}, "", 0};
        // The searched name is sent back as the name of the hit, so the names agree and just the
        // score and the date decide.
        const auto name = quotedPhrase(request.query.at("query"));
        // The id is derived from the name: the same name gets the same id in every request and
        // phase. Artists score 90 throughout; releases score 40 in phase 0, which the test counts
        // on being turned down, and 90 afterwards.
        Json hit{{"id", "mb-" + tolvar::crypto::sha256Hex(name).substr(0, 12)},
                 {"score", artists || phase > 0 ? 90 : 40},
                 {artists ? "name" : "title", name}};
        if (phase == 2) hit["first-release-date"] = "1999-01-01";
        Json body{{"count", 1}, {"offset", 0}, {artists ? "artists" : "release-groups", Json::array({hit})}};
        return R{200, {{"Content-Type", "application/json"}}, body.dump(), 0};
    });
    ServerProcess server(database, {"--root", music.string()},
                         {{"TOLVAR_MUSICBRAINZ_URL", service.origin()},
                          {"TOLVAR_COVER_ART_URL", service.origin()},
                          {"TOLVAR_MUSICBRAINZ_CONTACT", "mailto:owner@example.org"}});
    const Client client(server.baseURL(), token);

    // The background pass after the start-up reconcile fills the artists unasked.
    ASSERT_TRUE(server.waitForOutput("background pass applied", 60s)) << server.output();
    auto overview = client.call("GET", "/tolvar/v1/metadata/overview");
    EXPECT_EQ(overview.status, 200);
    EXPECT_EQ(overview.body["gaps"]["artistsMissingMBID"], 0) << overview.body.dump() << server.output();
    // The baseline for the fill and both rollbacks. With 3 gaps and 3 changes applied the overview
    // must show 0, and 3 again after the rollback.
    const int albumsBefore = overview.body["gaps"]["albumsMissingMBID"];
    EXPECT_GT(albumsBefore, 0);
    // No artist gaps are left, so the list must be as long as the album count. The limit of 1000
    // is far above what this small library can have, so one page holds them all.
    EXPECT_EQ(client.call("GET", "/tolvar/v1/metadata/gaps?limit=1000").body["items"].size(),
              static_cast<std::size_t>(albumsBefore));

    // Fill, poll, roll back; a second rollback restores nothing.
    phase = 1;
    // The POST only starts the run and returns its id; what the run did is learnt by polling with
    // that id.
    const auto fill = client.call("POST", "/tolvar/v1/metadata/fill");
    ASSERT_EQ(fill.status, 202);
    const std::string fillID = fill.body["runID"];
    const auto filled = client.until("/tolvar/v1/metadata/fill?runID=" + fillID,
                                     [](const Json& b) { return b["status"] != "running"; });
    EXPECT_EQ(filled["status"], "completed");
    // Counts the changes the run reports as applied; the overview must fall by this number and the
    // rollback must restore just as many.
    const int changed = static_cast<int>(filled["applied"].size());
    EXPECT_GT(changed, 0) << filled.dump();
    EXPECT_EQ(client.call("GET", "/tolvar/v1/metadata/overview").body["gaps"]["albumsMissingMBID"],
              albumsBefore - changed);
    EXPECT_EQ(client.call("POST", "/tolvar/v1/metadata/rollback/" + fillID).body["restored"], changed);
    EXPECT_EQ(client.call("GET", "/tolvar/v1/metadata/overview").body["gaps"]["albumsMissingMBID"],
              albumsBefore);
    // The first rollback used up the run's changes, so repeating it is accepted but has nothing
    // left to restore.
    EXPECT_EQ(client.call("POST", "/tolvar/v1/metadata/rollback/" + fillID).body["restored"], 0);

    // Preview, apply, roll back.
    phase = 2;
    // The rollback above has taken back what the fill stored, so the albums are again as they were
    // before it when the preview looks for years.
    const auto preview = client.call("POST", "/tolvar/v1/metadata/corrections/preview");
    ASSERT_EQ(preview.status, 202);
    const auto proposals = client.until("/tolvar/v1/metadata/corrections/preview?runID=" +
                                            preview.body["runID"].get<std::string>(),
                                        [](const Json& b) { return b["status"] != "working"; });
    EXPECT_EQ(proposals["status"], "ready");
    ASSERT_FALSE(proposals["proposals"].empty());
    const auto& first = proposals["proposals"][0];
    EXPECT_EQ(first["suggestedYear"], 1999);
    // Sends back just the first proposal, with the album id and year exactly as the preview gave
    // them, so one change is expected here and one in the rollback.
    const auto applied = client.call(
        "POST", "/tolvar/v1/metadata/corrections/apply",
        Json{{"proposals", {{{"albumID", first["albumID"]}, {"year", first["suggestedYear"]}}}}}.dump());
    EXPECT_EQ(applied.body["applied"], 1);
    // The rollback endpoint takes the run id of a correction in the same way as that of a fill.
    EXPECT_EQ(client.call("POST", "/tolvar/v1/metadata/rollback/" + applied.body["runID"].get<std::string>())
                  .body["restored"],
              1);

    // Write-back is refused with the switch off and on; no file changes.
    const auto before = checksums(music);
    std::vector<std::string> assetIDs;
    {
        sqlite3* db = nullptr;
        // Opened read-only, so collecting the ids cannot alter the database the server is using;
        // it is closed again before the switch is changed.
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id FROM assets;", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            assetIDs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    // With no asset ids a refused write would prove nothing about real files.
    ASSERT_FALSE(assetIDs.empty());
    const auto patch = Json{{"assetIDs", assetIDs}, {"patch", {{"year", 1999}, {"genre", "Jazz"}}}}.dump();
    // Both rounds give the same status and code, so the message tells which check refused: first
    // the switch itself, then, with it on, the confirmation that the patch does not carry.
    for (const bool enabled : {false, true}) {
        setWritesEnabled(database, enabled);
        const auto refused = client.call("POST", "/tolvar/v2/metadata/write", patch);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body["code"], "originalFileWriteRefused");
        EXPECT_EQ(refused.body["message"],
                  enabled ? "This original file modification requires explicit confirmation."
                          : "Original file modifications are disabled by the Server administrator.");
        EXPECT_FALSE(refused.body["requestID"].get<std::string>().empty());
    }
    setWritesEnabled(database, false);
    EXPECT_EQ(checksums(music), before);

    // Health: settings, a scan to its end, the current run, pages and control.
    auto settings = client.call("GET", "/tolvar/v2/metadata-health/settings").body;
    EXPECT_EQ(settings["automaticEnrichment"], false);
    EXPECT_EQ(client.call("PUT", "/tolvar/v2/metadata-health/settings", R"({"fillGenre":true})").status, 400);
    // The mode is matched by case: FULL is refused, while full is accepted by the next request.
    EXPECT_EQ(client.call("POST", "/tolvar/v2/metadata-health/scan", R"({"mode":"FULL"})").status, 400);
    const auto scan = client.call("POST", "/tolvar/v2/metadata-health/scan", R"({"mode":"full"})");
    ASSERT_EQ(scan.status, 202);
    const std::string runID = scan.body["runID"];
    // Waits for finishedAt and not for one status, so a failed run ends the polling too and the
    // status check below reports it.
    const auto run = client.until("/tolvar/v2/metadata-health/run?runID=" + runID,
                                  [](const Json& b) { return !b["finishedAt"].is_null(); });
    EXPECT_EQ(run["status"], "complete");
    EXPECT_GT(run["totalCount"].get<int>(), 0);
    // A completed run is no longer current. The next test shows that a failed one still is.
    EXPECT_TRUE(client.call("GET", "/tolvar/v2/metadata-health/current").body["run"].is_null());
    const auto page = client.call("GET", "/tolvar/v2/metadata-health/items?runID=" + runID + "&limit=2").body;
    EXPECT_EQ(page["items"].size(), 2u);
    // The cursor is a string, and after a first page of two items it reads 2.
    EXPECT_EQ(page["nextPageCursor"], "2");
    // The run has already finished, yet a cancel for it is still accepted.
    const auto cancel =
        client.call("POST", "/tolvar/v2/metadata-health/control?runID=" + runID + "&action=cancel");
    EXPECT_EQ(cancel.status, 202);
    EXPECT_EQ(checksums(music), before);
}

// With the metadata service unreachable nothing can be learnt: the fill run and the health scan end
// "failed" with the provider's error, and a second scan while one works is refused.
TEST(MetadataCurationEndToEnd, AnUnreachableServiceFailsRunsWithItsError) {
    TemporaryDirectory folder;
    const auto [music, database, token] = libraryWithAdministrator(folder, 2);
    std::string closed;
    {
        // This service lives just long enough to be given an origin. After the block nothing
        // listens there, so the server gets a well-formed address that it cannot reach.
        StandInHTTPServer gone([](const StandInHTTPServer::Request&) { return StandInHTTPServer::Reply{}; });
        closed = gone.origin();
    }
    ServerProcess server(database, {"--root", music.string()},
                         {{"TOLVAR_MUSICBRAINZ_URL", closed}, {"TOLVAR_COVER_ART_URL", closed}});
    const Client client(server.baseURL(), token);
    // The pass reports its end even when the service cannot be reached; waiting for it keeps it
    // from overlapping the scan.
    ASSERT_TRUE(server.waitForOutput("background pass applied", 60s)) << server.output();

    const auto scan = client.call("POST", "/tolvar/v2/metadata-health/scan", R"({"mode":"full"})");
    ASSERT_EQ(scan.status, 202);
    // The refusal needs the first scan to be still working, so nothing slow may be put between
    // these two requests.
    const auto second = client.call("POST", "/tolvar/v2/metadata-health/scan", R"({"mode":"full"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["code"], "metadataHealthScanRunning");
    EXPECT_EQ(second.body["message"], "A Metadata Health scan is already running.");
    const std::string runID = scan.body["runID"];
    const auto run = client.until("/tolvar/v2/metadata-health/run?runID=" + runID,
                                  [](const Json& b) { return !b["finishedAt"].is_null(); });
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_TRUE(run["errorMessage"].is_string() && !run["errorMessage"].get<std::string>().empty())
        << run.dump();
    // The failed run stays current, where the completed one in the test above left null.
    EXPECT_EQ(client.call("GET", "/tolvar/v2/metadata-health/current").body["run"]["runID"], runID);

    const auto fill = client.call("POST", "/tolvar/v1/metadata/fill");
    ASSERT_EQ(fill.status, 202);
    const auto filled =
        client.until("/tolvar/v1/metadata/fill?runID=" + fill.body["runID"].get<std::string>(),
                     [](const Json& b) { return b["status"] != "running"; });
    EXPECT_EQ(filled["status"], "failed") << filled.dump();
    // Both runs met the same unreachable address, so the fill must report the same text as the
    // health scan.
    EXPECT_EQ(filled["error"], run["errorMessage"]) << filled.dump();
    EXPECT_TRUE(filled["applied"].empty());
}

// The runs wait on the metadata service in tasks of their own: with a service that answers only
// after 30 s, a burst of run starts (more than a routing pool lane would hold) is answered at once
// and the library still answers while every run waits.
TEST(MetadataCurationEndToEnd, RunStartsDoNotWaitOnASlowService) {
    TemporaryDirectory folder;
    const auto [music, database, token] = libraryWithAdministrator(folder, 2);
    // A valid reply without hits that has the keys of both searches, so it fits an artist query
    // and a release query alike; the last field is the delay in seconds.
    StandInHTTPServer slow([](const StandInHTTPServer::Request&) {
        return StandInHTTPServer::Reply{200,
                                        {{"Content-Type", "application/json"}},
                                        R"({"count":0,"offset":0,"artists":[],"release-groups":[]})",
                                        30};
    });
    ServerProcess server(
        database, {"--root", music.string()},
        {{"TOLVAR_MUSICBRAINZ_URL", slow.origin()}, {"TOLVAR_COVER_ART_URL", slow.origin()}});
    const Client client(server.baseURL(), token);
    // The health scans below have something to ask only once the start-up scan has committed; with
    // an empty library each would end at once and the next would start.
    const auto info = client.until("/tolvar/v1/server/info", [](const Json& b) {
        return b.value("libraryRevision", 0) >= 1 && b.value("trackCount", 0) > 0;
    });
    // until() returns the last body even when it gives up, so this assertion is what stops the
    // test.
    ASSERT_GT(info.value("trackCount", 0), 0) << server.output();
    ASSERT_EQ(client.call("GET", "/tolvar/v1/library/albums").status, 200) << server.output();

    // Both time limits below, 15 s and 25 s, count from here and lie under the 30 s delay, so a
    // start that waited for the service would overrun them.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> starts;
    std::mutex mutex;
    std::map<std::string, std::map<int, int>> statuses; // path: status: count
    const std::vector<std::pair<std::string, std::string>> requests{
        {"/tolvar/v1/metadata/fill", ""},
        {"/tolvar/v1/metadata/corrections/preview", ""},
        {"/tolvar/v2/metadata-health/scan", R"({"mode":"full"})"}};
    // Ten rounds of three requests make 30 threads. Each copies its path and body, because the
    // loop variables are gone before it ends; the rest is captured by reference and outlives the
    // joins.
    for (int round = 0; round < 10; ++round)
        for (const auto& [path, body] : requests)
            starts.emplace_back([&, path, body] {
                // The request is made before the lock is taken, so the calls overlap and only the
                // counting is serialised.
                const auto status = client.call("POST", path, body).status;
                std::lock_guard lock(mutex);
                ++statuses[path][status];
            });
    // After the joins statuses has no other user and can be read without the lock.
    for (auto& start : starts)
        start.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The whole map is compared, so one start with another status, such as 0 for a timed-out curl,
    // fails the check.
    const std::map<int, int> allStarted{{202, 10}};
    EXPECT_EQ(statuses["/tolvar/v1/metadata/fill"], allStarted);
    EXPECT_EQ(statuses["/tolvar/v1/metadata/corrections/preview"], allStarted);
    // One health scan at a time: the others are refused at once.
    EXPECT_EQ(statuses["/tolvar/v2/metadata-health/scan"], (std::map<int, int>{{202, 1}, {409, 9}}));

    // Every run still waits on the service; the library and the runs' polls answer all the same.
    EXPECT_FALSE(slow.requests().empty());
    const auto albums = client.call("GET", "/tolvar/v1/library/albums");
    EXPECT_EQ(albums.status, 200);
    EXPECT_FALSE(albums.body["albums"].empty()) << albums.body.dump();
    EXPECT_EQ(client.call("GET", "/tolvar/v1/metadata/overview").status, 200);
    // Still under 30 s, so no request sent to the service since the clock started can have been
    // answered yet.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}
