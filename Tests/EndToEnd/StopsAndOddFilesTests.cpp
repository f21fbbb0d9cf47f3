// Stop signals at awkward moments and files of the wrong kind where the program keeps its own, with
// the real binary: every run ends, and what it leaves is whole and says what happened.

#include "Support/DatabaseQuery.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

using testing::BackgroundCommand;
using testing::queryNow;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits, without a fixed delay, until `ready` holds (true) or the child has ended (false).
bool waitUntil(BackgroundCommand& child, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// A stop that arrives while a start is making a new database used to kill the process midway: an
// empty file with its log and index beside it was left. The start now finishes what it makes and
// then stops, so the database is a whole, closed library (or there is none). A closed terminal
// (SIGHUP) stops it as a service manager does.
TEST(StartStops, AStopAsTheNewDatabaseAppearsLeavesAWholeClosedLibrary) {
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    fs::create_directories(music);
    for (const std::string command : {"--serve", "--scan"}) {
        for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
            for (int round = 0; round < 6; ++round) {
                SCOPED_TRACE(command + " " + name + " round " + std::to_string(round));
                const auto stem = command.substr(2) + name + std::to_string(round);
                const auto database = dir / (stem + ".sqlite");
                std::vector<std::string> arguments{"--serve", database.string(),
                                                   "--bind",  "127.0.0.1",
                                                   "--port",  std::to_string(testing::freeLocalPort())};
                if (command == "--scan")
                    arguments = {"--scan", music.string(), "--database", database.string()};
                BackgroundCommand child(arguments, dir / (stem + ".errors"));
                ASSERT_GT(child.pid, 0);
                waitUntil(child, [&] { return fs::exists(database); });
                ::kill(child.pid, signal);
                const int status = child.wait();

                EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
                // A scan that got to the end of an empty folder before the stop completed.
                if (WIFEXITED(status) && command == "--scan" && WEXITSTATUS(status) != 0) {
                    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
                    EXPECT_EQ(testing::readFile(child.errors),
                              "Scan interrupted by " + std::string(name) + "\n");
                } else if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::readFile(child.errors);
                }
                if (!fs::exists(database)) continue;
                EXPECT_FALSE(fs::exists(database.string() + "-wal"));
                EXPECT_FALSE(fs::exists(database.string() + "-shm"));
                EXPECT_EQ(queryNow(database, "PRAGMA quick_check;"), "ok");
                EXPECT_EQ(queryNow(database, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scan_runs';"),
                          "1");
            }
        }
    }
}

// Once the scan's run is recorded completed, a stop no longer makes it "interrupted": the command ends
// as a completed scan ends, with status 0, and the run stays completed.
TEST(StartStops, AStopAfterTheScanRecordedItsRunCompletedEndsItAsCompleted) {
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    const auto tone = dir / "tone.flac";
    const auto made = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                     "sine=duration=0.2", "-c:a", "flac", tone.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    for (int album = 0; album < 2; ++album)
        for (int track = 0; track < 5; ++track) {
            const auto file = music / ("Album " + std::to_string(album)) / (std::to_string(track) + ".flac");
            fs::create_directories(file.parent_path());
            fs::copy_file(tone, file);
        }

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto database = dir / ("library" + std::to_string(round) + ".sqlite");
        BackgroundCommand child({"--scan", music.string(), "--database", database.string()},
                                dir / ("scan" + std::to_string(round) + ".errors"));
        ASSERT_GT(child.pid, 0);
        // A scan that ended before the stop was sent counts as well: it must have said nothing else.
        if (waitUntil(child,
                      [&] { return queryNow(database, "SELECT status FROM scan_runs;") == "completed"; }))
            ::kill(child.pid, SIGTERM);
        const int status = child.wait();

        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), 0) << testing::readFile(child.errors);
        EXPECT_EQ(testing::readFile(child.errors).find("interrupted"), std::string::npos);
        EXPECT_EQ(queryNow(database, "SELECT status FROM scan_runs;"), "completed");
    }
}

// A FIFO where the database's rollback journal, log or index lies, or where the server keeps a log
// file, used to block the command for good in its open(). Every command refuses it at once.
TEST(OddFiles, AFifoBesideTheDatabaseOrInItsLogsIsRefusedAtOnce) {
    struct Case {
        std::string fifo; // relative to the folder of the database
        std::string command;
    };
    const Case cases[] = {
        {"library.sqlite-journal", "--clients"}, {"library.sqlite-journal", "--create-admin"},
        {"library.sqlite-journal", "--scan"},    {"library.sqlite-journal", "--serve"},
        {"library.sqlite-wal", "--clients"},     {"library.sqlite", "--clients"},
        {"logs/system.log", "--serve"},          {"logs/api.log", "--serve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifo + " " + c.command);
        TemporaryDirectory dir;
        const auto database = dir / "library.sqlite";
        const auto fifo = dir / c.fifo;
        if (c.fifo != "library.sqlite") {
            ASSERT_EQ(runProgram(serverBinary(), {"--create-admin", database.string()}).exitStatus, 0);
        }
        fs::create_directories(fifo.parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_directories(dir / "Music");

        std::vector<std::string> arguments{c.command, database.string()};
        if (c.command == "--scan")
            arguments = {"--scan", (dir / "Music").string(), "--database", database.string()};
        if (c.command == "--serve")
            arguments.insert(arguments.end(),
                             {"--bind", "127.0.0.1", "--port", std::to_string(testing::freeLocalPort())});
        arguments.insert(arguments.begin(), {"-s", "KILL", "60", serverBinary()});
        // Bounded: a command that blocks on the FIFO is killed, and ends without a status of its own.
        const auto result = runProgram("/usr/bin/timeout", arguments);

        EXPECT_EQ(result.exitStatus, 1) << result.standardError;
        EXPECT_NE(result.standardError.find(fifo.string() + " is not a regular file"), std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardOutput.find("listening on port"), std::string::npos);
        struct stat info {};
        EXPECT_EQ(::lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

// A folder where SQLite keeps the log, its index or the rollback journal lets reads through and fails
// every write (with the index a folder, a server started and answered pairing with an internal
// error). Every command refuses it before anything is made.
TEST(OddFiles, AFolderInThePlaceOfACompanionFileIsRefused) {
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        for (const char* command : {"--serve", "--clients"}) {
            SCOPED_TRACE(std::string(suffix) + " " + command);
            TemporaryDirectory dir;
            const auto database = dir / "library.sqlite";
            ASSERT_EQ(runProgram(serverBinary(), {"--create-admin", database.string()}).exitStatus, 0);
            const auto companion = database.string() + suffix;
            fs::create_directories(companion);
            std::vector<std::string> arguments{"-s", "KILL", "60", serverBinary(), command, database.string()};
            if (std::string(command) == "--serve")
                arguments.insert(arguments.end(),
                                 {"--bind", "127.0.0.1", "--port", std::to_string(testing::freeLocalPort())});
            const auto result = runProgram("/usr/bin/timeout", arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError,
                      "Unable to open index database: " + database.string() + ": " + companion + " is a folder\n");
            EXPECT_EQ(result.standardOutput, "");
            EXPECT_TRUE(fs::is_directory(companion));
        }
}

} // namespace
} // namespace tolvar
