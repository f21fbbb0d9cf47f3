#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <netdb.h>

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

// Runs the server program with `arguments`, bounded (a command line that wrongly starts serving is
// stopped), and expects the usage error: `reason` and the usage on standard error, status 2.
void expectUsageError(const std::vector<std::string>& arguments, const std::string& reason) {
    std::string line;
    for (const auto& argument : arguments)
        line += argument + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> bounded{"-s", "KILL", "20", serverBinary()};
    bounded.insert(bounded.end(), arguments.begin(), arguments.end());
    const auto result = runProgram("/usr/bin/timeout", bounded);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, reason + "\n" + kUsage);
}

TEST(CommandLineTest, VersionWinsOverEveryOtherCommand) {
    const auto unset = runProgram(serverBinary(), {"--version"}, {{"TOLVAR_SERVER_VERSION", std::nullopt}});
    EXPECT_EQ(unset.exitStatus, 0);
    EXPECT_EQ(unset.standardOutput, "tolvar-server 0.1.0-dev (contract v1)\n");

    const auto set = runProgram(serverBinary(), {"--scan", "/nowhere", "--create-admin", "--version"},
                                {{"TOLVAR_SERVER_VERSION", " 2.3.4\n"}});
    EXPECT_EQ(set.exitStatus, 0);
    EXPECT_EQ(set.standardOutput, "tolvar-server 2.3.4 (contract v1)\n");
}

TEST(CommandLineTest, HelpPrintsTheUsageOnStandardOutput) {
    testing::TemporaryDirectory dir;
    const auto database = (dir / "x.sqlite").string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--serve", database, "--help"}, {"--foo", "-h"}}) {
        SCOPED_TRACE(arguments.front());
        // A hang check only: a command that wrongly starts serving is stopped.
        std::vector<std::string> bounded{"-s", "KILL", "20", serverBinary()};
        bounded.insert(bounded.end(), arguments.begin(), arguments.end());
        const auto result = runProgram("/usr/bin/timeout", bounded);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, kUsage);
        EXPECT_EQ(result.standardError, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A command line that selects nothing, names an unknown option or leaves a flag without its value is
// a usage error: a line saying what was wrong and the usage on standard error, status 2, nothing
// created or served.
TEST(CommandLineTest, UsageErrorsSayWhatWasWrongOnStandardErrorAndExitTwo) {
    testing::TemporaryDirectory dir;
    const auto database = (dir / "x.sqlite").string();
    const auto folder = dir.path().string();
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{}, "No command given"},
        {{"--database", database}, "No command given"},
        {{"stray"}, "Unexpected argument: stray"},
        {{"--unknown"}, "Unknown option: --unknown"},
        {{"--serve", database, "--prot", "8080"}, "Unknown option: --prot"},
        {{"--clients", database, "-x\n"}, "Unknown option: -x\\n"},
        {{"--create-admin"}, "--create-admin needs a value"},
        {{"--serve"}, "--serve needs a value"},
        {{"--scan"}, "--scan needs a value"},
        {{"--serve", database, "--port"}, "--port needs a value"},
        {{"--serve", database, "--bind", "--port", "45331"}, "--bind needs a value"},
        {{"--serve", "--port", "1", "--bind", "127.0.0.1"}, "--serve needs a value"},
        {{"--scan", "--database", database}, "--scan needs a value"},
        {{"--scan", folder, "--database", "--root"}, "--database needs a value"},
        {{"--serve", database, "--root", "--bind", "127.0.0.1", "--port", "0"}, "--root needs a value"},
        {{"--create-admin", "--label", "x"}, "--create-admin needs a value"},
        {{"--clients", "--database"}, "--clients needs a value"},
        {{"--revoke-client", "not-a-uuid", "--database", database}, "Not a client identifier: not-a-uuid"},
        {{"--revoke-client", "0123abcd-4567-89ef-0123-456789abcdef"}, "--revoke-client needs --database"},
        {{"--reset-pairings"}, "--reset-pairings needs --database"},
        {{"--serve", ""}, "--serve needs a value"},
        {{"--scan", ""}, "--scan needs a value"},
        {{"--scan", folder, "--database", ""}, "--database needs a value"},
        {{"--serve", database, "--root", ""}, "--root needs a value"},
        {{"--create-admin", ""}, "--create-admin needs a value"},
    };
    for (const auto& [arguments, reason] : cases)
        expectUsageError(arguments, reason);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// An argument that the chosen command does not use, and a value left empty, are usage errors too: an
// unquoted path with a space must not serve a database named after its first half, and a second
// command must not be dropped unseen.
TEST(CommandLineTest, EveryArgumentIsUsedOrRefused) {
    testing::TemporaryDirectory dir;
    const auto database = (dir / "x.sqlite").string();
    const auto folder = dir.path().string();
    const auto free = std::to_string(testing::freeLocalPort());
    const auto uuid = "0123abcd-4567-89ef-0123-456789abcdef";
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"--serve", (dir / "Tolvar").string(), "Server/library.sqlite", "--bind", "127.0.0.1", "--port",
          free},
         "Unexpected argument: Server/library.sqlite"},
        {{"--scan", folder, "--clients", database}, "Unexpected argument: --scan"},
        {{"--clients", database, "--create-admin", database}, "Unexpected argument: --clients"},
        {{"--scan", folder, "--database", database, "--serve", database}, "Unexpected argument: --serve"},
        {{"--scan", folder, "--root", folder}, "Unexpected argument: --root"},
        {{"--serve", database, "--database", database, "--port", free}, "Unexpected argument: --database"},
        {{"--serve", database, "--label", "x", "--port", free}, "Unexpected argument: --label"},
        {{"--create-admin", database, "--port", free}, "Unexpected argument: --port"},
        {{"--clients", database, "extra"}, "Unexpected argument: extra"},
        {{"--revoke-client", uuid, "--database", database, "--reset-pairings"},
         "Unexpected argument: --reset-pairings"},
        {{"--reset-pairings", "--database", database, "--bind", "127.0.0.1"}, "Unexpected argument: --bind"},
        {{"--serve", database, "--bind", "", "--port", free}, "--bind needs a value"},
        {{"--serve", database, "--trusted-proxy", "", "--port", free}, "--trusted-proxy needs a value"},
        {{"--revoke-client", "", "--database", database}, "--revoke-client needs a value"},
    };
    for (const auto& [arguments, reason] : cases) {
        expectUsageError(arguments, reason);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// A --port value that is no port is refused before anything is opened, whatever the command: a typo
// must not serve on the default port of every interface.
TEST(CommandLineTest, APortThatIsNoWholeNumberFromOneThrough65535IsAUsageError) {
    testing::TemporaryDirectory dir;
    const auto database = (dir / "x.sqlite").string();
    const std::string reason = "--port must be an integer from 1 through 65535.\n";
    for (const std::string port :
         {"4731O", "1e3", "0x50", "80.0", " 80", "80 ", "", "0", "-1", "65536", "99999999999999999999"}) {
        SCOPED_TRACE("[" + port + "]");
        // Bounded: a command line that wrongly serves is stopped.
        const auto result = runProgram("/usr/bin/timeout", {"-s", "KILL", "20", serverBinary(), "--serve",
                                                            database, "--bind", "127.0.0.1", "--port", port});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, reason + kUsage);
    }
    const auto scan = runProgram(serverBinary(), {"--scan", dir.path().string(), "--port", "1e3"});
    EXPECT_EQ(scan.exitStatus, 2);
    EXPECT_EQ(scan.standardError, reason + kUsage);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A --bind host that the resolver cannot find is reported as such, with the resolver's own message
// (not its error number read as a system error). Both hosts are refused by the resolver itself, so
// no name server is asked.
TEST(CommandLineTest, ABindHostThatCannotBeResolvedSaysSo) {
    for (const std::string host : {"no such host", "999..1.1.1"}) {
        SCOPED_TRACE(host);
        testing::TemporaryDirectory dir;
        const auto result = runProgram(
            "/usr/bin/timeout", {"-s", "KILL", "20", serverBinary(), "--serve", (dir / "x.sqlite").string(),
                                 "--bind", host, "--port", std::to_string(testing::freeLocalPort())});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput.find("listening on port"), std::string::npos);
        const std::string expected = "Cannot resolve the host \"" + host + "\" to listen on: ";
        EXPECT_EQ(result.standardError.rfind(expected, 0), 0u) << result.standardError;
        EXPECT_NE(result.standardError.find(::gai_strerror(EAI_NONAME)), std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardError.find("Operation not permitted"), std::string::npos);
    }
}

} // namespace
} // namespace tolvar
