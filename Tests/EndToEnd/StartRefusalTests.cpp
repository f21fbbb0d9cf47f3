#include "Store/StoreTestSupport.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <regex>
#include <thread>

// Commands that are refused never take a database, its companions or the folders beside it from a
// command that runs at the same moment on the same path, since a refused command makes nothing and no
// command removes what it finds.
namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::RawDatabase;
using testing::runProgram;
using testing::serverBinary;
using testing::ServerProcess;
using testing::TakenPort;
using testing::TemporaryDirectory;

// Rounds of each race: the faults these catch showed in about half of the rounds.
constexpr int kRounds = 10;

// The server program with `arguments`, ended by force if it runs on (a refused start that serves).
ProgramResult runBounded(const std::vector<std::string>& arguments) {
    std::vector<std::string> bounded{"-s", "KILL", "30", serverBinary()};
    bounded.insert(bounded.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/timeout", bounded);
}

// Starts `other` on a thread of its own at the moment `here` runs on this one.
template <class Here> ProgramResult runBeside(const std::vector<std::string>& other, Here here) {
    ProgramResult result;
    std::latch ready(2);
    std::thread beside([&] {
        ready.arrive_and_wait();
        result = runBounded(other);
    });
    ready.arrive_and_wait();
    here();
    beside.join();
    return result;
}

std::string libraryRoots(const std::filesystem::path& database) {
    return RawDatabase(database).query("SELECT path FROM library_roots ORDER BY path");
}

// Files of the round's folder that `pid` holds open although they were removed.
std::vector<std::string> removedFilesHeldBy(pid_t pid, const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder.string()) && target.ends_with(" (deleted)"))
            removed.push_back(target);
    }
    return removed;
}

// Refused commands, each on the round's new database path.
struct Refusal {
    std::string name;
    std::function<std::vector<std::string>(const std::filesystem::path& database)> arguments;
};

std::vector<Refusal> refusals(const std::filesystem::path& missingFolder, const TakenPort& taken) {
    return {
        {"a scan of a missing folder",
         [=](const auto& database) {
             return std::vector<std::string>{"--scan", missingFolder.string(), "--database",
                                             database.string()};
         }},
        {"a serve on a taken port",
         [&taken](const auto& database) {
             return std::vector<std::string>{"--serve",   database.string(), "--bind",
                                             "127.0.0.1", "--port",          taken.text()};
         }},
        {"a serve on a host that is none",
         [](const auto& database) {
             return std::vector<std::string>{"--serve", database.string(),
                                             "--bind",  "no such host",
                                             "--port",  std::to_string(testing::freeLocalPort())};
         }},
        {"a serve of a missing root",
         [=](const auto& database) {
             return std::vector<std::string>{
                 "--serve", database.string(), "--root", missingFolder.string(),
                 "--bind",  "127.0.0.1",       "--port", std::to_string(testing::freeLocalPort())};
         }},
    };
}

// One-shot commands that make a new database, each beside every refusal: the valid command ends well
// and its database holds what it wrote.
TEST(StartRefusal, ARefusedCommandBesideAOneShotCommandOnANewPathTakesNothingFromIt) {
    TemporaryDirectory folder;
    const auto music = folder / "music";
    std::filesystem::create_directories(music);
    TakenPort taken;
    for (const auto& refusal : refusals(folder / "missing", taken)) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(refusal.name + ", round " + std::to_string(round));
            const auto base = folder / (std::to_string(round) + "-" + refusal.name);
            const auto scanned = base / "scanned" / "library.sqlite";
            ProgramResult scan;
            const auto refusedScan = runBeside(refusal.arguments(scanned), [&] {
                scan = runBounded({"--scan", music.string(), "--database", scanned.string()});
            });
            EXPECT_EQ(refusedScan.exitStatus, 1) << refusedScan.standardError;
            ASSERT_EQ(scan.exitStatus, 0) << scan.standardError;
            EXPECT_NE(scan.standardOutput.find("indexed assets=0 "), std::string::npos);
            EXPECT_EQ(libraryRoots(scanned), music.string());

            const auto administered = base / "administered" / "library.sqlite";
            ProgramResult admin;
            const auto refusedAdmin = runBeside(refusal.arguments(administered), [&] {
                admin = runBounded({"--create-admin", administered.string()});
            });
            EXPECT_EQ(refusedAdmin.exitStatus, 1) << refusedAdmin.standardError;
            ASSERT_EQ(admin.exitStatus, 0) << admin.standardError;
            std::smatch id;
            ASSERT_TRUE(std::regex_search(admin.standardOutput, id, std::regex("clientID=(\\S+)")));
            // The printed token's client is in the database the path names.
            const auto clients = runBounded({"--clients", administered.string()});
            EXPECT_EQ(clients.standardOutput.rfind(id[1].str() + "\t", 0), 0u) << clients.standardOutput;
        }
    }
}

// A server started on a new path beside a refused scan serves the file that the path names, with the
// folders it made beside it, and leaves it whole at its stop.
TEST(StartRefusal, ARefusedScanBesideAStartingServerTakesNothingFromIt) {
    TemporaryDirectory folder;
    const auto missing = folder / "missing";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto base = folder / std::to_string(round);
        const auto database = base / "library.sqlite";
        std::filesystem::create_directories(base);
        std::optional<ServerProcess> server;
        std::string startFailure;
        const auto refused = runBeside({"--scan", missing.string(), "--database", database.string()}, [&] {
            try {
                server.emplace(database);
            } catch (const std::exception& failure) {
                startFailure = failure.what();
            }
        });
        EXPECT_EQ(refused.standardError, "No such folder: " + missing.string() + "\n");
        ASSERT_TRUE(server) << startFailure;
        EXPECT_EQ(removedFilesHeldBy(server->pid(), base), std::vector<std::string>{});
        for (const auto* beside : {"logs", ".tolvar-lastfm"})
            EXPECT_TRUE(std::filesystem::is_directory(base / beside)) << beside;
        EXPECT_EQ(server->stop(SIGTERM, 5s), 0);
        EXPECT_NE(testing::readFile(base / "logs" / "system.log").find("listening on port"),
                  std::string::npos);
        EXPECT_NE(RawDatabase(database).query("SELECT COUNT(*) FROM sqlite_master"), "0");
    }
}

// A start refused after it opened a database that was there (a root that overlaps a stored one, a
// new root that is missing) leaves the log folder as it found it: no empty log files.
TEST(StartRefusal, AStartRefusedAtItsRootsLeavesNoLogFiles) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    const auto music = folder / "music";
    std::filesystem::create_directories(music / "inner");
    ASSERT_EQ(runBounded({"--scan", music.string(), "--database", database.string()}).exitStatus, 0);
    const auto logs = folder / "logs";
    std::filesystem::create_directories(logs);
    for (const auto& root : {music / "inner", folder / "missing"}) {
        SCOPED_TRACE(root.string());
        const auto result = runBounded({"--serve", database.string(), "--root", root.string(), "--bind",
                                        "127.0.0.1", "--port", std::to_string(testing::freeLocalPort())});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput.find("listening"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(logs));
    }
}

// A command that is refused, or one that only reads, makes nothing beside a database that is there: no
// folder for artwork variants either (in a read-only folder that made every command fail).
TEST(StartRefusal, ARefusedOrReadingCommandMakesNothingBesideTheDatabase) {
    TemporaryDirectory folder;
    const auto database = folder / "library.sqlite";
    ASSERT_EQ(runBounded({"--create-admin", database.string()}).exitStatus, 0);
    // A library copied in from elsewhere, without the folders beside it.
    std::filesystem::remove_all(folder / "artwork-variants");
    std::filesystem::create_symlink(folder / "unmounted/library.sqlite", folder / "away.sqlite");
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    const auto missing = (folder / "missing").string();
    const auto port = std::to_string(testing::freeLocalPort());
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
    };
    const Case cases[] = {
        {{"--scan", missing, "--database", database.string()}, 1},
        {{"--serve", database.string(), "--root", missing, "--bind", "127.0.0.1", "--port", port}, 1},
        {{"--clients", database.string()}, 0},
        {{"--create-admin", (folder / "away.sqlite").string()}, 1},
        {{"--serve", (folder / "away.sqlite").string(), "--bind", "127.0.0.1", "--port", port}, 1},
    };
    for (const auto& [arguments, exitStatus] : cases) {
        SCOPED_TRACE(arguments.front() + " " + arguments[1]);
        const auto result = runBounded(arguments);
        EXPECT_EQ(result.exitStatus, exitStatus) << result.standardError;
        EXPECT_EQ(listing(), before);
    }
}

} // namespace
} // namespace tolvar
