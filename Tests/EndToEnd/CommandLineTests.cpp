#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using testing::runProgram;
using testing::serverBinary;

const std::string kUsage =
    "Tolvar Server bootstrap — private LAN library service\n"
    "Usage: tolvar-server --version | --scan <music-root> [--database <index.sqlite>] | --serve <index.sqlite> "
    "[--root <music-root> ...] [--bind <host>] [--port <1-65535>] [--trusted-proxy <ip> ...] | --create-admin "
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

TEST(CommandLineTest, UnmatchedArgumentsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--create-admin"},
        {"--serve"},
        {"--scan"},
        {"--revoke-client", "not-a-uuid", "--database", "x.sqlite"},
        {"--revoke-client", "0123abcd-4567-89ef-0123-456789abcdef"},
        {"--reset-pairings"},
        {"--unknown"},
    };
    for (const auto& arguments : cases) {
        const auto result = runProgram(serverBinary(), arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, kUsage);
        EXPECT_EQ(result.standardError, "");
    }
}

} // namespace
} // namespace tolvar
