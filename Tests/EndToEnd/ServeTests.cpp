#include "Store/StoreTestSupport.hpp"
#include "Support/CurlRequest.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/StandInHTTPServer.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using tolvar::testing::curl;
using tolvar::testing::HTTPResult;
using tolvar::testing::ProgramResult;
using tolvar::testing::RawDatabase;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::ServerProcess;
using tolvar::testing::TakenPort;
using tolvar::testing::TemporaryDirectory;

namespace {

std::string jsonText(const std::string& body, const std::string& key) {
    const std::regex member("\"" + key + "\":\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(body, match, member) ? match[1].str() : "";
}

int countOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Python's http.client on one keep-alive connection: a signed GET, then the same request again.
constexpr const char* kSignedReplay = R"PY(
import base64, hashlib, hmac, http.client, sys, time, uuid
port, token, key, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
key_bytes = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
stamp, nonce = str(int(time.time())), str(uuid.uuid4())
canonical = "\n".join(["GET", path, "", stamp, nonce])
signature = base64.b64encode(hmac.new(key_bytes, canonical.encode(), hashlib.sha256).digest()).decode()
headers = {"Authorization": "Bearer " + token, "X-Tolvar-Signature": signature,
           "X-Tolvar-Timestamp": stamp, "X-Tolvar-Nonce": nonce}
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for attempt in range(2):
    connection.request("GET", path, headers=headers)
    reply = connection.getresponse()
    print(reply.status, reply.read().decode())
)PY";

TEST(ServeCommand, ANewUserPairsADeviceAndUsesItsToken) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    int requests = 0;

    // Both console lines in the log format, the listening line first.
    const auto console = server.output();
    const std::regex listening(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[SYSTEM\] Tolvar Server listening on port (\d+)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(console, match, listening)) << console;
    EXPECT_EQ(match[1].str(), std::to_string(server.port()));
    ASSERT_TRUE(server.waitForOutput("Pairing code: ", 5s));
    const auto firstCode = server.pairingCode();
    ASSERT_TRUE(firstCode);
    EXPECT_LT(server.output().find("listening on port"),
              server.output().find("[SYSTEM] Pairing code: " + *firstCode +
                                   " (valid for 10 minutes; shown only "
                                   "on this local console)"));

    auto reply = curl(server.baseURL() + "/healthz");
    ++requests;
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"status\":\"ok\""), std::string::npos);

    const std::string clientID = "6F1C6A1E-3D2B-4C55-9A0E-0B3C6A9E2D11";
    reply =
        curl(server.baseURL() + "/tolvar/v1/pair",
             {"-X", "POST", "-H", "Content-Type: application/json", "--data",
              R"({"code":")" + *firstCode + R"(","clientID":")" + clientID + R"(","clientLabel":"Phone"})"});
    ++requests;
    ASSERT_EQ(reply.status, 201) << reply.head << reply.body;
    EXPECT_NE(reply.head.find("Set-Cookie: tolvar_web_session="), std::string::npos);
    const auto token = jsonText(reply.body, "token");
    const auto signingKey = jsonText(reply.body, "signingKey");
    ASSERT_EQ(token.size(), 43u);

    const std::string path = "/tolvar/v1/server/info";
    reply = curl(server.baseURL() + path, {"-H", "Authorization: Bearer " + token});
    ++requests;
    EXPECT_NE(reply.status, 401);
    EXPECT_NE(reply.status, 403);
    reply = curl(server.baseURL() + path);
    ++requests;
    EXPECT_EQ(reply.status, 401);
    EXPECT_NE(reply.body.find("\"code\":\"tokenInvalid\""), std::string::npos);

    const auto script = folder / "signed.py";
    tolvar::testing::writeFile(script, kSignedReplay);
    const auto signedRun = runProgram(
        "/usr/bin/python3", {script.string(), std::to_string(server.port()), token, signingKey, path});
    requests += 2;
    const auto signedLines = signedRun.standardOutput;
    ASSERT_EQ(countOf(signedLines, "\n"), 2) << signedLines << signedRun.standardError;
    EXPECT_NE(signedLines.substr(0, 3), "401") << signedLines;
    EXPECT_NE(signedLines.find("\n401 "), std::string::npos) << signedLines;
    EXPECT_NE(signedLines.find("invalidSignature"), std::string::npos);

    // The used code is replaced on the console at the next check, within 30 seconds.
    ASSERT_TRUE(server.waitForOutput("Pairing code: ", 35s, 2)) << server.output();
    const auto secondCode = server.pairingCode();
    EXPECT_NE(secondCode, firstCode);

    EXPECT_EQ(server.stop(SIGTERM, 2s), 0);
    const auto clients = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_TRUE(std::regex_search(clients.standardOutput,
                                  std::regex(clientID + "\tPhone\tcreated=\\S+Z\tlastSeen=\\d{4}-\\S+Z\n")))
        << clients.standardOutput;

    // The log folder beside the database: private, one api line per request, never a pairing code.
    const auto logs = folder / "logs";
    EXPECT_EQ(modeOf(logs), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(modeOf(entry.path()), 0600u);
        const auto text = tolvar::testing::readFile(entry.path());
        EXPECT_EQ(text.find("Pairing code"), std::string::npos);
        EXPECT_EQ(text.find(*firstCode), std::string::npos);
        if (secondCode) {
            EXPECT_EQ(text.find(*secondCode), std::string::npos);
        }
    }
    const auto apiLog = tolvar::testing::readFile(logs / "api.log");
    EXPECT_EQ(countOf(apiLog, " [API] "), requests) << apiLog;
    EXPECT_NE(apiLog.find("[API] GET /healthz -> 200 "), std::string::npos);
    const auto systemLog = tolvar::testing::readFile(logs / "system.log");
    EXPECT_NE(systemLog.find("[SYSTEM] Tolvar Server listening on port "), std::string::npos);
    EXPECT_NE(systemLog.find("event=pair result=success source=127.0.0.1"), std::string::npos);
}

TEST(ServeCommand, SignalsStopTheServerAndATakenPortFailsWithOneLine) {
    TemporaryDirectory folder;
    ServerProcess server(folder / "library.sqlite");

    // A second server on the same port: one error line, no console line, a failing status.
    const auto clash = runProgram(serverBinary(), {"--serve", (folder / "other.sqlite").string(), "--bind",
                                                   "127.0.0.1", "--port", std::to_string(server.port())});
    EXPECT_NE(clash.exitStatus, 0);
    EXPECT_EQ(countOf(clash.standardError, "\n"), 1) << clash.standardError;
    EXPECT_NE(clash.standardError.find("Address already in use"), std::string::npos) << clash.standardError;
    EXPECT_EQ(clash.standardOutput.find("listening on port"), std::string::npos);
    EXPECT_EQ(clash.standardOutput.find("Pairing code"), std::string::npos);

    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGINT, 2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

std::vector<std::string> libraryRoots(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    std::vector<std::string> roots;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return roots;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT path FROM library_roots ORDER BY path", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        roots.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return roots;
}

// A second server of a database that is being served must not touch the running one's files: it
// used to clear the transcode temporaries (failing the conversions in progress) and register its
// roots before it found the port taken.
TEST(ServeCommand, ASecondServerOfTheSameDatabaseChangesNothingAndNamesTheRunningOne) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto transcodes = folder / ".tolvar-web-transcodes";
    std::filesystem::create_directories(transcodes);
    // Conversions the running server has in progress.
    const auto converting = transcodes / "tmp-0C4D0E8B-2B57-4F7E-9C55-1D0A3C2B7E11.mp3";
    const auto streaming = transcodes / "streaming-tmp-5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.webm";
    tolvar::testing::writeFile(converting, "half a file");
    tolvar::testing::writeFile(streaming, "half a stream");
    const auto music = folder / "music";
    std::filesystem::create_directories(music);
    const auto rootsBefore = libraryRoots(database);

    for (const auto& port :
         {std::to_string(server.port()), std::to_string(tolvar::testing::freeLocalPort())}) {
        SCOPED_TRACE(port);
        // Bounded: on a free port a server that took no lock would serve on.
        const auto second =
            runProgram("/usr/bin/timeout", {"60", serverBinary(), "--serve", database.string(), "--root",
                                            music.string(), "--bind", "127.0.0.1", "--port", port});
        EXPECT_EQ(second.exitStatus, 1);
        EXPECT_EQ(second.standardError, "This library database is already served by process " +
                                            std::to_string(server.pid()) + "\n");
        EXPECT_EQ(second.standardOutput, "");
    }
    EXPECT_EQ(tolvar::testing::readFile(converting), "half a file");
    EXPECT_EQ(tolvar::testing::readFile(streaming), "half a stream");
    EXPECT_EQ(libraryRoots(database), rootsBefore);
    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);

    // A server that was killed holds no lock: the next one starts at once.
    ASSERT_FALSE(server.stop(SIGKILL, 5s));
    ServerProcess next(database);
    EXPECT_EQ(curl(next.baseURL() + "/healthz").status, 200);
    EXPECT_EQ(next.stop(SIGTERM, 5s), 0);
}

// Every path below `folder`, relative to it.
std::set<std::string> entriesBelow(const std::filesystem::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        entries.insert(std::filesystem::relative(entry.path(), folder).string());
    return entries;
}

// One server per database follows the file itself, not a path beside it: a hard link in another
// folder, and a start after the old lock file was deleted, meet the running server and leave nothing.
TEST(ServeCommand, OneServerPerDatabaseFileHoweverTheSecondReachesIt) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    const auto elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_hard_link(database, elsewhere / "library.sqlite");
    std::filesystem::remove(folder / "library.sqlite.lock");

    for (const auto& second : {elsewhere / "library.sqlite", database}) {
        SCOPED_TRACE(second.string());
        // Bounded: a second server that is let through serves on.
        const auto result = runProgram(
            "/usr/bin/timeout", {"30", serverBinary(), "--serve", second.string(), "--bind", "127.0.0.1",
                                 "--port", std::to_string(tolvar::testing::freeLocalPort())});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, "This library database is already served by process " +
                                            std::to_string(server.pid()) + "\n");
        EXPECT_EQ(result.standardOutput, "");
    }
    EXPECT_EQ(entriesBelow(elsewhere), std::set<std::string>{"library.sqlite"});
    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);
    EXPECT_EQ(server.stop(SIGTERM, 5s), 0);
}

// No file at the old lock path can hold a start: a FIFO there that the server may not write (as an
// unprivileged user when the tests run as root, since root may write anything) is passed over at once.
TEST(ServeCommand, AFIFOWhereTheLockFileWasHoldsNoStart) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ASSERT_EQ(::mkfifo((folder / "library.sqlite.lock").c_str(), 0444), 0);
    std::vector<std::string> command{"-s", "KILL", "30"};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
        command.insert(command.end(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // The start gets past the lock to the bind, which fails: no server to stop afterwards.
    TakenPort taken;
    command.insert(command.end(), {serverBinary(), "--serve", database.string(), "--bind", "127.0.0.1",
                                   "--port", taken.text()});
    const auto begun = std::chrono::steady_clock::now();
    const auto result = runProgram("/usr/bin/timeout", command);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "bind 127.0.0.1:" + taken.text() + ": Address already in use\n");
}

// A start that ends before it listens makes nothing, since everything that can refuse it comes first:
// no new database, no log, index or folder around it (nor above it), and beside a database that was
// there no log and index that a restored backup must never meet, and none of the roots of its
// command line.
TEST(ServeCommand, AStartThatCannotListenLeavesTheFolderAsItWas) {
    TemporaryDirectory folder;
    const auto existing = folder / "library.sqlite";
    ASSERT_EQ(runProgram(serverBinary(), {"--create-admin", existing.string()}).exitStatus, 0);
    const auto notADatabase = folder / "notes.sqlite";
    tolvar::testing::writeFile(notADatabase, "no database");
    const auto music = folder / "music";
    std::filesystem::create_directories(music);
    TakenPort taken;
    const auto bound = "bind 127.0.0.1:" + taken.text() + ": Address already in use\n";
    const std::vector<std::string> onTheTakenPort{"--bind", "127.0.0.1", "--port", taken.text()};
    const auto free = std::to_string(tolvar::testing::freeLocalPort());
    struct Case {
        std::filesystem::path database;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {folder / "new" / "deeper" / "library.sqlite", onTheTakenPort, bound},
        {folder / "fresh.sqlite", {"--bind", "no such host", "--port", free}, "Cannot resolve the host"},
        {folder / "fresh.sqlite",
         {"--root", (folder / "missing").string(), "--bind", "127.0.0.1", "--port", free},
         "No such folder: " + (folder / "missing").string() + "\n"},
        {existing, {"--root", music.string(), "--bind", "127.0.0.1", "--port", taken.text()}, bound},
        {notADatabase,
         {"--bind", "127.0.0.1", "--port", free},
         "Unable to open index database: " + notADatabase.string() + ": file is not a database\n"},
    };
    const auto before = entriesBelow(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database.string() + " " + c.options[1]);
        std::vector<std::string> arguments{"30", serverBinary(), "--serve", c.database.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto result = runProgram("/usr/bin/timeout", arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError.rfind(c.error, 0), 0u) << result.standardError;
        EXPECT_EQ(result.standardOutput.find("listening"), std::string::npos);
        EXPECT_EQ(entriesBelow(folder.path()), before);
    }
    EXPECT_EQ(libraryRoots(existing), std::vector<std::string>{});
}

// A target that does not decode (bytes that are no UTF-8, a broken escape) is the client's error, not
// an unknown endpoint.
TEST(ServeCommand, ATargetThatIsNoPathAndQueryIsABadRequest) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto admin = runProgram(serverBinary(), {"--create-admin", database.string()});
    std::smatch token;
    ASSERT_TRUE(std::regex_search(admin.standardOutput, token, std::regex("token=(\\S+)")));
    ServerProcess server(database);
    const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token[1].str()};
    const std::string refused =
        R"("code":"invalidRequest","message":"The request target is not a valid path and query.")";
    struct Case {
        const char* target;
        bool withToken;
        int status;
    };
    const Case cases[] = {
        {"/tolvar/v1/library/search?q=%ff%fe", true, 400},
        {"/tolvar/v1/library/search?q=%ff%fe", false, 400},
        {"/tolvar/v1/library/%zz", true, 400},
        {"/tolvar/v1/library/search?q=caf%C3%A9", true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.withToken ? " with a token" : ""));
        const auto reply =
            curl(server.baseURL() + c.target, c.withToken ? bearer : std::vector<std::string>{});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_NE(reply.body.find(refused), std::string::npos) << reply.body;
        }
    }
    EXPECT_EQ(server.stop(SIGTERM, 5s), 0);
}

TEST(ServeCommand, StartupStoresRootsOnceAndReconcilesOnlyTheUnindexedOnesInPathOrder) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto indexed = folder / "a-indexed";
    const auto fresh = folder / "b-fresh";
    std::filesystem::create_directories(indexed);
    std::filesystem::create_directories(fresh / "sub");
    tolvar::testing::writeFile(indexed / "notes.txt", "not audio");
    const auto scan =
        runProgram(serverBinary(), {"--scan", indexed.string(), "--database", database.string()});
    ASSERT_EQ(scan.exitStatus, 0) << scan.standardError;

    ServerProcess server(database, {"--root", (fresh / "sub" / "..").string(), "--root", indexed.string(),
                                    "--root", fresh.string()});
    ASSERT_TRUE(server.waitForOutput("reconciled root: " + fresh.string(), 20s)) << server.output();
    ASSERT_TRUE(server.waitForOutput("created database backup: library-", 20s)) << server.output();
    const auto output = server.output();
    EXPECT_EQ(countOf(output, "Daily library scan scheduled for 2 root(s)"), 1) << output;
    const auto skipped =
        output.find("startup reconcile skipped for indexed root: " + indexed.string() + "\n");
    const auto reconciled = output.find("reconciled root: " + fresh.string() + "\n");
    ASSERT_NE(skipped, std::string::npos) << output;
    EXPECT_LT(output.find("Pairing code: "), output.find("Daily library scan scheduled"));
    EXPECT_LT(skipped, reconciled);
    EXPECT_EQ(server.stop(SIGTERM, 2s), 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT path FROM library_roots ORDER BY path", -1, &statement, nullptr);
    std::vector<std::string> roots;
    while (sqlite3_step(statement) == SQLITE_ROW)
        roots.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_EQ(roots, (std::vector<std::string>{indexed.string(), fresh.string()}));

    bool backup = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "backups"))
        backup = backup ||
                 std::regex_match(entry.path().filename().string(), std::regex(R"(library-\d{8}\.sqlite)"));
    EXPECT_TRUE(backup);
}

TEST(ServeCommand, StartupHandsTheLibraryToTheOnlineEnrichment) {
    TemporaryDirectory folder;
    const auto music = folder / "music";
    std::filesystem::create_directories(music / "Morning");
    const auto made = runProgram("/usr/bin/ffmpeg",
                                 {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1",
                                  "-metadata", "title=One", "-metadata", "artist=Blue Lake", "-metadata",
                                  "album=Morning", "-c:a", "flac", (music / "Morning/01 One.flac").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    tolvar::testing::StandInHTTPServer musicBrainz([](const tolvar::testing::StandInHTTPServer::Request&) {
        return tolvar::testing::StandInHTTPServer::Reply{
            200,
            {{"Content-Type", "application/json"}},
            R"({"count":0,"offset":0,"artists":[],"releases":[]})",
            0};
    });

    // Indexed beforehand, so no daily catch-up scan races the start-up's own enrichment request.
    const auto database = folder / "library.sqlite";
    ASSERT_EQ(
        runProgram(serverBinary(), {"--scan", music.string(), "--database", database.string()}).exitStatus,
        0);

    ServerProcess server(
        database, {"--root", music.string()},
        {{"TOLVAR_MUSICBRAINZ_URL", musicBrainz.origin()}, {"TOLVAR_COVER_ART_URL", musicBrainz.origin()}});
    ASSERT_TRUE(server.waitForOutput("startup reconcile skipped for indexed root: " + music.string(), 20s))
        << server.output();
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
        for (const auto& request : musicBrainz.requests())
            for (const auto& [name, value] : request.query)
                asked = asked || value.find("Blue Lake") != std::string::npos;
        if (!asked) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(server.stop(SIGTERM, 2s), 0);
}

// A device revoked from another process (the command line here, the administration app alike)
// is refused at its very next request, though the server has just answered its token.
TEST(ServeCommand, ARevokedDeviceIsRefusedAtItsNextRequest) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto admin = runProgram(serverBinary(), {"--create-admin", database.string()});
    std::smatch id, token;
    ASSERT_TRUE(std::regex_search(admin.standardOutput, id, std::regex("clientID=(\\S+)")));
    ASSERT_TRUE(std::regex_search(admin.standardOutput, token, std::regex("token=(\\S+)")));
    ServerProcess server(database);
    const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token[1].str()};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(curl(server.baseURL() + "/tolvar/v1/server/info", bearer).status, 200);

    const auto revoked =
        runProgram(serverBinary(), {"--revoke-client", id[1].str(), "--database", database.string()});
    ASSERT_EQ(revoked.exitStatus, 0) << revoked.standardError;
    const auto reply = curl(server.baseURL() + "/tolvar/v1/server/info", bearer);
    EXPECT_EQ(reply.status, 401);
    EXPECT_NE(reply.body.find("\"code\":\"tokenInvalid\""), std::string::npos) << reply.body;
    EXPECT_EQ(server.stop(SIGTERM, 2s), 0);
}

// A folder named to be indexed must be one: a missing folder or a file is refused with its path, exit
// status 1, and nothing is stored. A stored root whose folder is away (an unplugged drive) stays.
TEST(ServeCommand, ANewRootThatIsNoFolderIsRefusedWhileAStoredOneAwayIsKept) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto file = folder / "notes.txt";
    tolvar::testing::writeFile(file, "x");
    const struct {
        std::filesystem::path given;
        std::string error;
    } refused[] = {
        {folder / "sub" / ".." / "nowhere", "No such folder: " + (folder / "nowhere").string()},
        {file / "music", "No such folder: " + (file / "music").string()},
        {file, "Not a folder: " + file.string()},
    };
    for (const auto& c : refused) {
        const std::vector<std::vector<std::string>> commands{
            {"--scan", c.given.string(), "--database", database.string()},
            {"--serve", database.string(), "--root", c.given.string(), "--bind", "127.0.0.1", "--port",
             std::to_string(tolvar::testing::freeLocalPort())}};
        for (auto arguments : commands) {
            SCOPED_TRACE(arguments[0] + " " + c.given.string());
            // Bounded: a server that took the folder would never end by itself.
            arguments.insert(arguments.begin(), {"20", serverBinary()});
            const auto result = runProgram("/usr/bin/timeout", arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, c.error + "\n");
            EXPECT_EQ(result.standardOutput.find("listening"), std::string::npos);
            // Refused, the command leaves no new database behind.
            EXPECT_EQ(entriesBelow(folder.path()), std::set<std::string>{"notes.txt"});
        }
    }

    const auto music = folder / "Music";
    const auto made =
        runProgram("/usr/bin/python3", {tolvar::testing::repositoryFile("Scripts/make-test-library").string(),
                                        music.string(), "--albums", "1", "--tracks", "2", "--seconds", "1"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    const auto scan = runProgram(serverBinary(), {"--scan", music.string(), "--database", database.string()});
    ASSERT_EQ(scan.exitStatus, 0) << scan.standardError;
    const auto tracks = RawDatabase(database).query("SELECT COUNT(*) FROM logical_tracks");
    std::filesystem::rename(music, folder / "Unplugged");
    {
        // As the administration app starts it: every stored folder as a root.
        ServerProcess server(database, {"--root", music.string()});
        ASSERT_TRUE(
            server.waitForOutput("startup reconcile skipped for indexed root: " + music.string(), 20s))
            << server.output();
        EXPECT_EQ(server.stop(SIGTERM, 5s), 0);
    }
    RawDatabase db(database);
    EXPECT_EQ(db.query("SELECT path FROM library_roots"), music.string());
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM logical_tracks"), tracks);
    EXPECT_NE(tracks, "0");
}

// A stop leaves the newest commits in the database file itself and removes the log: a copy of the
// file alone holds the newest pairing and root. A reader holding the log delays the stop only a
// moment, and the file holds every commit all the same. A closed terminal (SIGHUP) stops the server as
// a service manager does; it used to kill it and leave the log.
TEST(ServeCommand, AStopLeavesEveryCommitInTheDatabaseFile) {
    const struct {
        int signal;
        bool readerHoldsTheLog;
    } cases[] = {{SIGTERM, false}, {SIGTERM, true}, {SIGHUP, false}};
    for (const auto& [signal, readerHoldsTheLog] : cases) {
        SCOPED_TRACE(std::to_string(signal) +
                     (readerHoldsTheLog ? " a reader holds the log" : " nobody reads"));
        TemporaryDirectory folder;
        const auto database = folder / "library.sqlite";
        const auto music = folder / "Music";
        std::filesystem::create_directories(music);
        const auto admin = runProgram(serverBinary(), {"--create-admin", database.string()});
        std::smatch token;
        ASSERT_TRUE(std::regex_search(admin.standardOutput, token, std::regex("token=(\\S+)")));
        ServerProcess server(database);
        ASSERT_TRUE(server.waitForOutput("Pairing code: ", 5s));
        const auto code = server.pairingCode();
        ASSERT_TRUE(code);
        auto reply =
            curl(server.baseURL() + "/tolvar/v1/pair",
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                  R"({"code":")" + *code +
                      R"(","clientID":"6F1C6A1E-3D2B-4C55-9A0E-0B3C6A9E2D12","clientLabel":"Phone"})"});
        ASSERT_EQ(reply.status, 201) << reply.body;
        reply = curl(server.baseURL() + "/tolvar/v1/admin/library/roots",
                     {"-X", "POST", "-H", "Authorization: Bearer " + token[1].str(), "-H",
                      "Content-Type: application/json", "--data", R"({"path":")" + music.string() + R"("})"});
        ASSERT_EQ(reply.status, 201) << reply.body;

        std::optional<RawDatabase> reader;
        if (readerHoldsTheLog) {
            reader.emplace(database);
            reader->exec("BEGIN; SELECT COUNT(*) FROM paired_clients;");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop(signal, 10s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (reader) {
            EXPECT_NE(server.output().find("stopped with the database log not emptied"), std::string::npos)
                << server.output();
        } else {
            EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
            EXPECT_FALSE(std::filesystem::exists(database.string() + "-shm"));
        }

        // Copied while the reader still holds the log, which it would take up as it closes.
        const auto copy = folder / "copy" / "library.sqlite";
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(database, copy);
        RawDatabase copied(copy);
        EXPECT_EQ(copied.query("SELECT COUNT(*) FROM paired_clients WHERE label = 'Phone'"), "1");
        EXPECT_EQ(copied.query("SELECT path FROM library_roots"), music.string());
    }
}

// A stop during the start-up backup of a large database cuts the copy short: the server neither waits
// for it nor leaves it, or its journal, in the backups folder, and the log is emptied as in any stop.
TEST(ServeCommand, AStopDuringTheBackupEndsTheCopyAndLeavesNothingOfIt) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ASSERT_EQ(runProgram(serverBinary(), {"--create-admin", database.string()}).exitStatus, 0);
    {
        // 150 MB: a copy that takes more than a moment even on a fast disk.
        RawDatabase raw(database);
        raw.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; CREATE TABLE padding (bytes BLOB); "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                 "INSERT INTO padding SELECT zeroblob(1000000) FROM n;");
    }
    const auto backups = folder / "backups";
    const auto copyUnderWay = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(backups, error))
            if (entry.path().extension() == ".partial" && entry.file_size(error) > 0) return true;
        return false;
    };
    ServerProcess server(database);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!copyUnderWay()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.output();
        std::this_thread::sleep_for(2ms);
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGTERM, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(backups))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
    EXPECT_EQ(server.output().find("backup"), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("not emptied"), std::string::npos) << server.output();
}

} // namespace
