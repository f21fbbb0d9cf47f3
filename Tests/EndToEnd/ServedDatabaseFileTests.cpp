#include "Store/StoreTestSupport.hpp"
#include "Support/CurlRequest.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tolvar::testing::BackgroundCommand;
using tolvar::testing::curl;
using tolvar::testing::RawDatabase;
using tolvar::testing::readFile;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::ServerProcess;
using tolvar::testing::TemporaryDirectory;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

std::string inUseBy(pid_t holder) {
    return "The -wal and -shm files of this library database belong to another database file, in use by "
           "process " +
           std::to_string(holder) + "\n";
}

// A library of its own, with one administration credential labelled `label`, at `file`.
std::string makeLibrary(const std::filesystem::path& file, const std::string& label) {
    const auto made = runProgram(serverBinary(), {"--create-admin", file.string(), "--label", label});
    EXPECT_EQ(made.exitStatus, 0) << made.standardError;
    return made.standardOutput;
}

std::string valueOf(const std::string& lines, const std::string& name) {
    const std::regex line("(^|\n)" + name + "=([^\n]*)");
    std::smatch match;
    return std::regex_search(lines, match, line) ? match[2].str() : "";
}

// Runs one command of the server binary, which must be refused with `refusal` alone.
void expectRefused(const std::vector<std::string>& command, const std::string& refusal) {
    const auto result = runProgram(serverBinary(), command);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, refusal);
    EXPECT_EQ(result.standardOutput, "");
}

std::string alreadyServed(pid_t server) {
    return "This library database is already served by process " + std::to_string(server) + "\n";
}

// A database put in place with `mv` while another one is served at that path: the -wal and -shm
// there are the running server's, and any store opened at the path would read them into the new
// file (and its close would write them into it for good). Every command is refused, names the
// server, and leaves the file as it was; once the server has stopped the file is served as it is.
TEST(ServedDatabaseFile, AFileMovedInPlaceOfAServedDatabaseIsLeftAloneWhileTheServerRuns) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    // Beside the server, on its own file, however the path names it, the commands work as ever.
    std::filesystem::create_symlink(database, folder / "link.sqlite");
    for (const auto& path : {database, folder / "link.sqlite"}) {
        const auto listed = runProgram(serverBinary(), {"--clients", path.string()});
        EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    }
    const auto replacement = folder / "replacement.sqlite";
    ASSERT_EQ(runProgram(serverBinary(), {"--create-admin", replacement.string(), "--label", "moved in"})
                  .exitStatus,
              0);
    const auto bytes = readFile(replacement);
    std::filesystem::rename(replacement, database);

    const auto refusal = inUseBy(server.pid());
    const std::vector<std::vector<std::string>> commands{
        {"--clients", database.string()},
        {"--create-admin", database.string()},
        {"--reset-pairings", "--database", database.string()},
        {"--revoke-client", "0C4D0E8B-2B57-4F7E-9C55-1D0A3C2B7E11", "--database", database.string()},
        {"--scan", (folder / "missing").string(), "--database", database.string()},
        {"--scan", folder.path().string(), "--database", database.string()},
        {"--serve", database.string(), "--bind", "127.0.0.1", "--port",
         std::to_string(tolvar::testing::freeLocalPort())},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        // Bounded: a server that is let through serves on.
        std::vector<std::string> arguments{"30", serverBinary()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto result = runProgram("/usr/bin/timeout", arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, refusal);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";
    }
    // Nor is a new database made where the served one was moved away from.
    std::filesystem::rename(database, folder / "aside.sqlite");
    const auto created = runProgram(serverBinary(), {"--create-admin", database.string()});
    EXPECT_EQ(created.exitStatus, 1);
    EXPECT_EQ(created.standardError, refusal);
    EXPECT_FALSE(std::filesystem::exists(database));
    std::filesystem::rename(folder / "aside.sqlite", database);
    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);

    ASSERT_EQ(server.stop(SIGTERM, 5s), 0);
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";
    const auto listed = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_NE(listed.standardOutput.find("\tmoved in\t"), std::string::npos) << listed.standardOutput;
}

// A second name of a served file (a hard link) would give a command a log of its own beside the
// server's: its work unseen by the server, and its stale log replayed over the file by a later open.
// Every command through the other name is refused and makes nothing there; the server's pairings stay.
TEST(ServedDatabaseFile, CommandsThroughAHardLinkToAServedFileAreRefusedAndTakeNothingFromIt) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "a");
    std::filesystem::create_directories(folder / "b");
    std::filesystem::create_directories(folder / "music");
    const auto database = folder / "a/library.sqlite";
    const auto link = folder / "b/library.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto credential = makeLibrary(database, "kept");
    std::filesystem::create_hard_link(database, link);

    const auto refusal =
        "This library database file is in use under another name (a hard link, a rename or a mount), by process " +
        std::to_string(server.pid()) + "\n";
    const std::vector<std::vector<std::string>> commands{
        {"--create-admin", link.string()},
        {"--scan", (folder / "music").string(), "--database", link.string()},
        {"--reset-pairings", "--database", link.string()},
        {"--revoke-client", valueOf(credential, "clientID"), "--database", link.string()},
        {"--clients", link.string()},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        expectRefused(command, refusal);
        EXPECT_FALSE(std::filesystem::exists(link.string() + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(link.string() + "-shm"));
    }
    const auto token = valueOf(credential, "token");
    const auto info = curl(server.baseURL() + "/tolvar/v1/server/info", {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(info.status, 200) << info.body;
    ASSERT_EQ(server.stop(SIGTERM, 5s), 0);

    // Once nobody serves it, the file is the same library under either name.
    for (const auto& path : {link, database}) {
        const auto listed = runProgram(serverBinary(), {"--clients", path.string()});
        EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
        EXPECT_NE(listed.standardOutput.find("\tkept\t"), std::string::npos) << listed.standardOutput;
    }
    ServerProcess next(database);
    EXPECT_EQ(curl(next.baseURL() + "/tolvar/v1/server/info", {"-H", "Authorization: Bearer " + token}).status,
              200);
}

// An ffprobe that waits at its first file until the test lets it go, so that a scan is known to be
// under way: it then execs the real one.
std::filesystem::path gatedProbeFolder(const std::filesystem::path& folder) {
    const auto tools = folder / "gated-tools";
    std::filesystem::create_directories(tools);
    const char* lean = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    const std::string real = lean && std::filesystem::exists(std::filesystem::path(lean) / "ffprobe")
                                 ? (std::filesystem::path(lean) / "ffprobe").string()
                                 : "/usr/bin/ffprobe";
    tolvar::testing::writeFile(tools / "ffprobe", "#!/bin/sh\n"
                                                  "touch '" + (tools / "probing").string() + "'\n"
                                                  "while [ ! -e '" + (tools / "go").string() + "' ]; do sleep 0.05; done\n"
                                                  "exec '" + real + "' \"$@\"\n");
    std::filesystem::permissions(tools / "ffprobe", std::filesystem::perms::owner_all);
    return tools;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds patience = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// Another library moved (`mv`) to the path of a database that a one-shot scan is building: the scan's
// log and index are marked as its file's, so a command on the moved-in library is refused and leaves
// it as it was, and the scan, whose work went to the file that is no longer at its path, says so.
TEST(ServedDatabaseFile, ALibraryMovedInUnderARunningScanIsLeftAloneAndTheScanFails) {
    TemporaryDirectory folder;
    const auto music = folder / "music";
    std::filesystem::create_directories(music);
    const auto made = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                     "sine=duration=0.2", "-c:a", "flac", (music / "1.flac").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    const auto tools = gatedProbeFolder(folder.path());
    const auto database = folder / "library.sqlite";
    const auto replacement = folder / "replacement.sqlite";
    makeLibrary(replacement, "moved in");
    const auto bytes = readFile(replacement);

    const char* previous = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TOLVAR_MEDIA_TOOLS_PATH", tools.c_str(), 1);
    BackgroundCommand scan({"--scan", music.string(), "--database", database.string()}, folder / "scan.errors");
    if (kept)
        ::setenv("TOLVAR_MEDIA_TOOLS_PATH", kept->c_str(), 1);
    else
        ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
    ASSERT_GT(scan.pid, 0);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tools / "probing"); })) << readFile(scan.errors);

    std::filesystem::rename(replacement, database);
    const auto listed = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_EQ(listed.exitStatus, 1);
    EXPECT_EQ(listed.standardError, inUseBy(scan.pid));
    EXPECT_EQ(listed.standardOutput, "");
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";

    tolvar::testing::writeFile(tools / "go", "");
    const int status = scan.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readFile(scan.errors), "The library database at " + database.string() +
                                         " was replaced by another file while the command ran: its work went "
                                         "to the file that was there before\n");
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";
    const auto after = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_EQ(after.exitStatus, 0) << after.standardError;
    EXPECT_NE(after.standardOutput.find("\tmoved in\t"), std::string::npos) << after.standardOutput;
}

// Signed PUTs of the daily scan time on one keep-alive connection: prints how many were answered 200.
constexpr const char* kSignedScheduleWrites = R"PY(
import base64, hashlib, hmac, http.client, json, sys, time, uuid
port, token, key, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
raw = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
path = "/tolvar/v1/admin/library/scan-schedule"
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
answered = 0
for index in range(count):
    stamp, nonce = str(int(time.time())), str(uuid.uuid4())
    canonical = "\n".join(["PUT", path, "", stamp, nonce]).encode()
    signature = base64.b64encode(hmac.new(raw, canonical, hashlib.sha256).digest()).decode()
    body = json.dumps({"hour": 4, "minute": index % 60})
    connection.request("PUT", path, body=body, headers={
        "Authorization": "Bearer " + token, "X-Tolvar-Signature": signature, "X-Tolvar-Timestamp": stamp,
        "X-Tolvar-Nonce": nonce, "Content-Type": "application/json"})
    reply = connection.getresponse()
    reply.read()
    answered += reply.status == 200
print(answered)
)PY";

// The served file moved aside and another library moved to its name: the server goes on writing to
// its own file (through its log, which stays at the name), past the point where its log is copied
// back, and its stop leaves every write in the file moved aside and the moved-in one as it was.
TEST(ServedDatabaseFile, AServerWhoseFileIsMovedAsideKeepsWritingToItAndLeavesTheMovedInFileAlone) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto aside = folder / "aside.sqlite";
    const auto replacement = folder / "replacement.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto credential = makeLibrary(database, "writer");
    const auto token = valueOf(credential, "token");
    ASSERT_EQ(curl(server.baseURL() + "/tolvar/v1/server/info", {"-H", "Authorization: Bearer " + token}).status,
              200);
    makeLibrary(replacement, "moved in");
    const auto bytes = readFile(replacement);

    std::filesystem::rename(database, aside);
    std::filesystem::rename(replacement, database);
    const auto script = folder / "writes.py";
    tolvar::testing::writeFile(script, kSignedScheduleWrites);
    const auto writes = runProgram("/usr/bin/python3", {script.string(), std::to_string(server.port()), token,
                                                        valueOf(credential, "signingKey"), "1600"});
    ASSERT_EQ(writes.exitStatus, 0) << writes.standardError;
    EXPECT_EQ(writes.standardOutput, "1600\n");
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed while the server ran";
    ASSERT_EQ(server.stop(SIGTERM, 10s), 0);

    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed by the stop";
    // What the server leaves at the path is no log for the moved-in file to take in.
    const auto listed = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_NE(listed.standardOutput.find("\tmoved in\t"), std::string::npos) << listed.standardOutput;
    EXPECT_EQ(listed.standardOutput.find("\twriter\t"), std::string::npos) << listed.standardOutput;
    RawDatabase served(aside);
    EXPECT_EQ(served.query("SELECT time_minutes FROM library_scan_schedule WHERE id = 1;"),
              std::to_string(4 * 60 + 1599 % 60));
    EXPECT_EQ(served.query("PRAGMA quick_check;"), "ok");
    EXPECT_NE(served.query("SELECT label FROM paired_clients;").find("writer"), std::string::npos);
}

// The open gate preloaded into the programs started while it is set: the `number`th read-write open
// of `path` waits until the test lets it go, so that a file is moved in between a program's check
// and SQLite's own open for sure.
class OpenGate {
public:
    OpenGate(const std::filesystem::path& path, std::filesystem::path folder, int number = 1)
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        environment_ = {
            {"LD_PRELOAD", TOLVAR_OPEN_GATE_LIBRARY},
            {"TOLVAR_OPEN_GATE_PATH", path.string()},
            {"TOLVAR_OPEN_GATE_FOLDER", folder_.string()},
            {"TOLVAR_OPEN_GATE_NUMBER", std::to_string(number)},
            // A sanitized program wants its runtime first among the preloaded libraries.
            {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"},
        };
    }

    const std::map<std::string, std::string>& environment() const { return environment_; }

    // A one-shot command of the server binary, started with the gate.
    BackgroundCommand start(const std::vector<std::string>& arguments, const std::filesystem::path& errors) {
        std::map<std::string, std::optional<std::string>> kept;
        for (const auto& [name, value] : environment_) {
            const char* previous = std::getenv(name.c_str());
            kept[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        BackgroundCommand command(arguments, errors);
        for (const auto& [name, value] : kept)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        return command;
    }

    bool waitUntilHeld() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(folder_ / "waiting")) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    void letGo() const { tolvar::testing::writeFile(folder_ / "go", ""); }

private:
    std::filesystem::path folder_;
    std::map<std::string, std::string> environment_;
};

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

void makeAudioFile(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    const auto made = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                     "sine=duration=0.2", "-c:a", "flac", file.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
}

// Another library moved to a served path after a command has checked and marked the file there, but
// before SQLite opens the path itself: what SQLite opened is not the file that was checked, so the
// command looks again, finds the server's log beside a file that is not the server's, and is refused.
// The moved-in file stays as it was, and the server keeps its log and its pairings.
TEST(ServedDatabaseFile, ALibraryMovedInBetweenACommandsCheckAndSQLitesOpenIsLeftAlone) {
    TemporaryDirectory folder;
    makeAudioFile(folder / "music/1.flac");
    const auto database = folder / "library.sqlite";
    const auto aside = folder / "aside.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto token = valueOf(makeLibrary(database, "kept"), "token");
    const auto log = inodeOf(database.string() + "-wal"), index = inodeOf(database.string() + "-shm");
    ASSERT_NE(log, 0u);
    ASSERT_NE(index, 0u);

    const std::vector<std::vector<std::string>> commands{
        {"--clients", database.string()},
        {"--create-admin", database.string(), "--label", "late"},
        {"--scan", (folder / "music").string(), "--database", database.string()},
    };
    for (std::size_t number = 0; number < commands.size(); ++number) {
        SCOPED_TRACE(commands[number].front());
        const auto replacement = folder / ("moved-in-" + std::to_string(number) + ".sqlite");
        makeLibrary(replacement, "moved in");
        const auto bytes = readFile(replacement);
        OpenGate gate(database, folder / ("gate-" + std::to_string(number)));
        auto command = gate.start(commands[number], folder / "command.errors");
        ASSERT_GT(command.pid, 0);
        ASSERT_TRUE(gate.waitUntilHeld()) << readFile(command.errors);
        std::filesystem::rename(database, aside);
        std::filesystem::rename(replacement, database);
        gate.letGo();
        const int status = command.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(readFile(command.errors), inUseBy(server.pid()));
        EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";
        EXPECT_EQ(inodeOf(database.string() + "-wal"), log) << "the server's log was replaced";
        EXPECT_EQ(inodeOf(database.string() + "-shm"), index) << "the server's index was replaced";
        std::filesystem::rename(database, replacement);
        std::filesystem::rename(aside, database);
        EXPECT_EQ(
            curl(server.baseURL() + "/tolvar/v1/server/info", {"-H", "Authorization: Bearer " + token}).status,
            200);
    }
    ASSERT_EQ(server.stop(SIGTERM, 10s), 0);
    const auto listed = runProgram(serverBinary(), {"--clients", database.string()});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_NE(listed.standardOutput.find("\tkept\t"), std::string::npos) << listed.standardOutput;
    EXPECT_EQ(listed.standardOutput.find("\tlate\t"), std::string::npos) << listed.standardOutput;
}

// The same moment for the server's own second connection, the one its checkpoints run on, opened by
// path as the server starts: it is not used when it reached the file moved in, so no checkpoint
// copies the server's log into that file, and every write lands in the server's own.
TEST(ServedDatabaseFile, AServersCheckpointsNeverReachALibraryMovedInAsItOpens) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto aside = folder / "aside.sqlite";
    const auto replacement = folder / "replacement.sqlite";
    const auto credential = makeLibrary(database, "writer");
    makeLibrary(replacement, "moved in");
    const auto bytes = readFile(replacement);
    // The first read-write open of the path is the server's write connection, the second its
    // checkpoints'.
    OpenGate gate(database, folder / "gate", 2);
    auto starting = std::async(std::launch::async,
                               [&] { return std::make_unique<ServerProcess>(database, std::vector<std::string>{},
                                                                            gate.environment(), 60s); });
    ASSERT_TRUE(gate.waitUntilHeld());
    std::filesystem::rename(database, aside);
    std::filesystem::rename(replacement, database);
    gate.letGo();
    const auto server = starting.get();

    const auto script = folder / "writes.py";
    tolvar::testing::writeFile(script, kSignedScheduleWrites);
    const auto writes =
        runProgram("/usr/bin/python3", {script.string(), std::to_string(server->port()), valueOf(credential, "token"),
                                        valueOf(credential, "signingKey"), "1600"});
    ASSERT_EQ(writes.exitStatus, 0) << writes.standardError;
    EXPECT_EQ(writes.standardOutput, "1600\n");
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed while the server ran";
    ASSERT_EQ(server->stop(SIGTERM, 10s), 0);
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed by the stop";
    RawDatabase served(aside);
    EXPECT_EQ(served.query("SELECT time_minutes FROM library_scan_schedule WHERE id = 1;"),
              std::to_string(4 * 60 + 1599 % 60));
    EXPECT_EQ(served.query("PRAGMA quick_check;"), "ok");
}

// Reads on many connections at once, so that the server opens new ones: prints how many were answered 200.
constexpr const char* kConcurrentReads = R"PY(
import http.client, sys
from concurrent.futures import ThreadPoolExecutor
port, token = int(sys.argv[1]), sys.argv[2]
def read(_):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", "/tolvar/v1/library/albums", headers={"Authorization": "Bearer " + token})
    reply = connection.getresponse()
    reply.read()
    return reply.status == 200
with ThreadPoolExecutor(16) as pool:
    print(sum(pool.map(read, range(64))))
)PY";

// The -wal and -shm of a served database removed (too early before a restore): a command would start
// a log of its own beside the one the server still writes, and its work would be lost to the server
// or overwritten by it. Commands are refused and make nothing; the server's own new connections read
// through the one it has; its stop leaves every pairing in the file.
TEST(ServedDatabaseFile, CommandsAreRefusedAServedFileWhoseLogWasRemovedAndTheServerKeepsItsPairings) {
    struct Case {
        const char* name;
        std::vector<std::string> removed;
    };
    const Case cases[] = {{"log and index", {"-wal", "-shm"}}, {"the index alone", {"-shm"}}};
    for (const auto& removal : cases) {
        SCOPED_TRACE(removal.name);
        TemporaryDirectory folder;
        makeAudioFile(folder / "music/1.flac");
        const auto database = folder / "library.sqlite";
        ServerProcess server(database);
        ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
        const auto token = valueOf(makeLibrary(database, "kept"), "token");
        for (const auto& suffix : removal.removed)
            ASSERT_TRUE(std::filesystem::remove(database.string() + suffix));

        const auto refusal = "The -wal and -shm of this library database were removed while process " +
                             std::to_string(server.pid()) + " uses it; stop it first.\n";
        const std::vector<std::vector<std::string>> commands{
            {"--create-admin", database.string(), "--label", "late"},
            {"--scan", (folder / "music").string(), "--database", database.string()},
            {"--clients", database.string()},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command.front());
            expectRefused(command, refusal);
            for (const auto& suffix : removal.removed)
                EXPECT_FALSE(std::filesystem::exists(database.string() + suffix)) << suffix << " was made";
        }
        const auto script = folder / "reads.py";
        tolvar::testing::writeFile(script, kConcurrentReads);
        const auto reads = runProgram("/usr/bin/python3", {script.string(), std::to_string(server.port()), token});
        EXPECT_EQ(reads.standardOutput, "64\n") << reads.standardError;
        for (const auto& suffix : removal.removed)
            EXPECT_FALSE(std::filesystem::exists(database.string() + suffix)) << suffix << " was made by a read";

        ASSERT_EQ(server.stop(SIGTERM, 10s), 0);
        const auto listed = runProgram(serverBinary(), {"--clients", database.string()});
        EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
        EXPECT_NE(listed.standardOutput.find("\tkept\t"), std::string::npos) << listed.standardOutput;
        EXPECT_EQ(listed.standardOutput.find("\tlate\t"), std::string::npos) << listed.standardOutput;
        RawDatabase served(database);
        EXPECT_EQ(served.query("PRAGMA quick_check;"), "ok");
    }
}

// One signed administration request: prints the status and the body.
constexpr const char* kSignedRequest = R"PY(
import base64, hashlib, hmac, http.client, sys, time, uuid
port, token, key, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
raw = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
stamp, nonce = str(int(time.time())), str(uuid.uuid4())
canonical = "\n".join([method, path, "", stamp, nonce]).encode()
signature = base64.b64encode(hmac.new(raw, canonical, hashlib.sha256).digest()).decode()
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
connection.request(method, path, headers={"Authorization": "Bearer " + token, "X-Tolvar-Signature": signature,
                                          "X-Tolvar-Timestamp": stamp, "X-Tolvar-Nonce": nonce})
reply = connection.getresponse()
print(reply.status, reply.read().decode())
)PY";

// A served file renamed (nothing at its path for a while) is still the server's, written through the
// connection it has: a rescan is queued, not refused as if the file were read-only.
TEST(ServedDatabaseFile, ARescanOfARenamedServedFileIsQueued) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto credential = makeLibrary(database, "admin");
    std::filesystem::rename(database, folder / "renamed.sqlite");
    const auto script = folder / "request.py";
    tolvar::testing::writeFile(script, kSignedRequest);
    const auto rescan = runProgram("/usr/bin/python3", {script.string(), std::to_string(server.port()),
                                                        valueOf(credential, "token"), valueOf(credential, "signingKey"),
                                                        "POST", "/tolvar/v1/admin/library/rescan"});
    EXPECT_EQ(rescan.standardOutput.substr(0, 4), "202 ") << rescan.standardOutput << rescan.standardError;
    std::filesystem::rename(folder / "renamed.sqlite", database);
    EXPECT_EQ(server.stop(SIGTERM, 10s), 0);
}

// Who holds a file is told by trying its marks, which a process in another PID namespace (a container,
// a sandboxed service) meets as well, although /proc/locks shows it nobody.
TEST(ServedDatabaseFile, ACommandInAnotherPidNamespaceIsRefusedTheLogOfAnotherFile) {
    if (runProgram("/usr/bin/unshare", {"-p", "-f", "--mount-proc", "/bin/true"}).exitStatus != 0)
        GTEST_SKIP() << "no new PID namespace here (unshare needs privileges)";
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ServerProcess server(database);
    ASSERT_TRUE(server.waitForOutput("created database backup: ", 20s)) << server.output();
    const auto replacement = folder / "replacement.sqlite";
    makeLibrary(replacement, "moved in");
    const auto bytes = readFile(replacement);
    struct stat log {}, index {};
    ASSERT_EQ(::stat((database.string() + "-wal").c_str(), &log), 0);
    ASSERT_EQ(::stat((database.string() + "-shm").c_str(), &index), 0);
    std::filesystem::rename(database, folder / "aside.sqlite");
    std::filesystem::rename(replacement, database);

    const auto result = runProgram("/usr/bin/unshare", {"-p", "-f", "--mount-proc", serverBinary(), "--clients",
                                                        database.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "The -wal and -shm files of this library database belong to another "
                                    "database file, in use by another process\n");
    EXPECT_TRUE(readFile(database) == bytes) << "the moved-in file was changed";
    struct stat logAfter {}, indexAfter {};
    ASSERT_EQ(::stat((database.string() + "-wal").c_str(), &logAfter), 0);
    ASSERT_EQ(::stat((database.string() + "-shm").c_str(), &indexAfter), 0);
    EXPECT_EQ(logAfter.st_ino, log.st_ino);
    EXPECT_EQ(indexAfter.st_ino, index.st_ino);
    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);
}

// A database path that is a link to a file yet to be made (a library on another disk, linked before
// the first start): the file is made at the link's target, private like every database file, and
// the server holds it, so a second server is refused however it names the file.
TEST(ServedDatabaseFile, ALinkToAFileYetToBeMadeGetsAPrivateFileThatOneServerHolds) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "disk" / "library");
    const auto target = folder / "disk" / "library" / "library.sqlite";
    const auto link = folder / "library.sqlite";
    std::filesystem::create_symlink("disk/library/library.sqlite", link);

    ServerProcess server(link);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_TRUE(std::filesystem::is_regular_file(target));
    for (const auto& file :
         {target, folder / "disk/library/library.sqlite-wal", folder / "disk/library/library.sqlite-shm"}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(modeOf(file), 0600u);
    }
    for (const auto& second : {link, target}) {
        SCOPED_TRACE(second.string());
        const auto result = runProgram(
            "/usr/bin/timeout", {"30", serverBinary(), "--serve", second.string(), "--bind", "127.0.0.1",
                                 "--port", std::to_string(tolvar::testing::freeLocalPort())});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, alreadyServed(server.pid()));
    }
    EXPECT_EQ(curl(server.baseURL() + "/healthz").status, 200);
    EXPECT_EQ(server.stop(SIGTERM, 5s), 0);

    // The one-shot commands that make a database make it private at the link's target too.
    const auto otherTarget = folder / "disk" / "library" / "admin.sqlite";
    std::filesystem::create_symlink(otherTarget, folder / "admin.sqlite");
    const auto created = runProgram(serverBinary(), {"--create-admin", (folder / "admin.sqlite").string()});
    EXPECT_EQ(created.exitStatus, 0) << created.standardError;
    EXPECT_EQ(modeOf(otherTarget), 0600u);
}

} // namespace
