#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using testing::runProgram;
using testing::serverBinary;

const std::string kUsage =
    "Tolvar Server bootstrap — private LAN library service\n"
    "Usage: tolvar-server --version | --scan <music-root> [--database <index.sqlite>] | --serve "
    "<index.sqlite> "
    "[--root <music-root> ...] [--bind <host>] [--port <1-65535>] [--trusted-proxy <ip> ...] | "
    "--create-admin "
    "<index.sqlite> [--label <name>] | --clients <index.sqlite> | --revoke-client <uuid> --database "
    "<index.sqlite> | --reset-pairings --database <index.sqlite>\n";

TEST(CommandLineTest, VersionWinsOverEveryOtherCommand) {
    const auto unset = runProgram(serverBinary(), {"--version"}, {{"TOLVAR_SERVER_VERSION", std::nullopt}});
    EXPECT_EQ(unset.exitStatus, 0);
    EXPECT_EQ(unset.standardOutput, "tolvar-server 0.1.0-dev (contract v1)\n");

    const auto set = runProgram(serverBinary(), {"--scan", "/nowhere", "--create-admin", "--version"},
                                {{"TOLVAR_SERVER_VERSION", " 2.3.4\n"}});
    EXPECT_EQ(set.exitStatus, 0);
    EXPECT_EQ(set.standardOutput, "tolvar-server 2.3.4 (contract v1)\n");
}

// A command line that selects nothing, or puts a flag where a path belongs, is a usage error: the
// usage on standard error, status 2, nothing created or served.
TEST(CommandLineTest, UsageErrorsPrintTheUsageOnStandardErrorAndExitTwo) {
    testing::TemporaryDirectory dir;
    const auto database = (dir / "x.sqlite").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--create-admin"},
        {"--serve"},
        {"--scan"},
        {"--revoke-client", "not-a-uuid", "--database", database},
        {"--revoke-client", "0123abcd-4567-89ef-0123-456789abcdef"},
        {"--reset-pairings"},
        {"--unknown"},
        {"--serve", "--port", "1", "--bind", "127.0.0.1"},
        {"--scan", "--database", database},
        {"--scan", dir.path().string(), "--database", "--root"},
        {"--serve", database, "--root", "--bind", "127.0.0.1", "--port", "0"},
        {"--create-admin", "--label", "x"},
        {"--clients", "--database"},
    };
    for (const auto& arguments : cases) {
        std::string line;
        for (const auto& argument : arguments)
            line += argument + " ";
        SCOPED_TRACE(line);
        // A hang check only: a command that wrongly starts serving is stopped.
        std::vector<std::string> bounded{"-s", "KILL", "20", serverBinary()};
        bounded.insert(bounded.end(), arguments.begin(), arguments.end());
        const auto result = runProgram("/usr/bin/timeout", bounded);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, kUsage);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
} // namespace tolvar
