/*
 * Checks how the server's Bonjour name is chosen and how the service appears on the network
 * through Avahi. The name rules and an idle stop() need no daemon; the last test does, and is
 * skipped without one. There start() is followed by polling publishedName() in waitForName, and
 * browse() then reads the published record back through a separate avahi-browse process.
 */
#include "HTTP/BonjourAdvertisement.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

// The first candidate that is not blank wins, in the order display, pretty, host, and is trimmed.
// Absent, empty and whitespace-only values count alike: " \t " as display name gives way to
// "Living Room".
TEST(BonjourAdvertisement, InstanceNameFallsBackFromDisplayNameToMachineNames) {
    const struct {
        std::optional<std::string> display, pretty, host;
        std::string expected;
    } cases[] = {
        {"  Kitchen Server \n", "Pretty", "host", "Kitchen Server"},
        {" \t ", "Living Room", "host", "Living Room"},
        {std::nullopt, "", "studio", "studio"},
        {std::nullopt, std::nullopt, std::nullopt, "Tolvar Server"},
        {"", "  ", " ", "Tolvar Server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(BonjourAdvertisement::instanceName(c.display, c.pretty, c.host), c.expected);
    }
}

TEST(BonjourAdvertisement, StopWithoutStartAndTwiceDoesNothing) {
    BonjourAdvertisement advertisement;
    advertisement.stop();
    advertisement.stop();
    EXPECT_FALSE(advertisement.publishedName());
}

// avahi-browse's parsable lines for our service type, resolved; empty when none.
std::vector<std::string> browse() {
    // timeout ends a hanging browser after 10 seconds. -t exits once the known entries are listed,
    // and -k keeps the raw service type in the output, which the test searches for.
    const auto result = testing::runProgram(
        "/usr/bin/timeout", {"10", "/usr/bin/avahi-browse", "-rtpk", BonjourAdvertisement::kServiceType});
    std::vector<std::string> lines;
    std::size_t start = 0;
    const auto& text = result.standardOutput;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end - start);
        // Only "=" lines are resolved and carry host, port and TXT data.
        if (line.rfind("=;", 0) == 0) lines.push_back(line);
        // A last line without a newline ends here; going on would compute npos + 1, which wraps to
        // 0 and starts over for ever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The tool can be installed without a running daemon, so a trial browse must also exit with 0.
bool daemonAvailable() {
    if (!std::filesystem::exists("/usr/bin/avahi-browse")) return false;
    return testing::runProgram("/usr/bin/timeout", {"10", "/usr/bin/avahi-browse", "-tp", "_tolvar._tcp"})
               .exitStatus == 0;
}

// Polls for about 5 seconds (100 times 50 ms) and returns nothing if no name was published.
std::optional<std::string> waitForName(const BonjourAdvertisement& advertisement) {
    for (int i = 0; i < 100; ++i) {
        if (auto name = advertisement.publishedName()) return name;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(BonjourAdvertisement, BrowsersSeeThePortAndTwoTXTKeysAndAClashIsRenamed) {
    if (!daemonAvailable()) GTEST_SKIP() << "no Avahi daemon on this machine";
    // The process ID keeps test runs on one machine from clashing with each other.
    const std::string name = "TolvarTest-" + std::to_string(::getpid());
    BonjourAdvertisement first, second;
    first.start(40001, name);
    // The first name must be established before the second start, or it would be open which of the
    // two gets renamed.
    ASSERT_EQ(waitForName(first), name);
    second.start(40002, name);
    const auto renamed = waitForName(second);
    ASSERT_TRUE(renamed);
    EXPECT_NE(*renamed, name);
    EXPECT_EQ(renamed->rfind(name, 0), 0u) << *renamed;

    std::optional<std::string> ours;
    // Publication may take a moment to show up. The semicolons around the name keep the longer,
    // renamed instance from matching.
    for (int attempt = 0; attempt < 20 && !ours; ++attempt) {
        for (const auto& line : browse())
            if (line.find(";" + name + ";") != std::string::npos) ours = line;
        if (!ours) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ours);
    // =;interface;protocol;name;type;domain;host;address;port;txt
    EXPECT_NE(ours->find(";_tolvar._tcp;local;"), std::string::npos) << *ours;
    EXPECT_NE(ours->find(";40001;"), std::string::npos) << *ours;
    // The TXT data is the last field, and its two keys may come in either order.
    const auto txt = ours->substr(ours->rfind(';') + 1);
    const bool bothKeys =
        txt == "\"lanOnly=true\" \"apiVersion=1\"" || txt == "\"apiVersion=1\" \"lanOnly=true\"";
    EXPECT_TRUE(bothKeys) << txt;

    first.stop();
    second.stop();
    EXPECT_FALSE(first.publishedName());
}

} // namespace
} // namespace tolvar
