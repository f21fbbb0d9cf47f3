#include "Support/CurlRequest.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tolvar::testing::curl;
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

    const auto refusal = "The -wal and -shm files of this library database belong to another database "
                         "file, served by process " +
                         std::to_string(server.pid()) + "\n";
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
