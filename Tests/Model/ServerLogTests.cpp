/*
 * Checks the server log, the version lookup and the playback tracker with its resource policy. Log
 * lines go to standard output and, once configure() has been given a folder, to one file per
 * category, from which recentLines() reads back a bounded tail. That configuration is shared by
 * the whole process, so the fixture clears it after each test. Several tests put something else in
 * place of a log file and expect it to receive nothing while the other categories go on working.
 */
#include "Model/PlaybackActivityTracker.hpp"
#include "Model/ServerLog.hpp"
#include "Model/ServerVersion.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>

namespace tolvar {
namespace {

using Category = ServerLog::Category;

class ServerLogTest : public ::testing::Test {
protected:
    // Runs before directory_ is destroyed, so the log has let go of the folder by then and the
    // next test starts with the console only.
    void TearDown() override { ServerLog::configure(std::nullopt); }
    testing::TemporaryDirectory directory_;
};

TEST_F(ServerLogTest, LineFormatOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    ServerLog::log(Category::system, "Tolvar Server listening on port 45331");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // regex_match has to cover the whole output, so this allows exactly one line: UTC time in full
    // seconds, the category in capitals, the message and one newline.
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[SYSTEM\] Tolvar Server listening on port 45331\n)")))
        << out;
}

TEST_F(ServerLogTest, UnconfiguredWritesNoFiles) {
    ::testing::internal::CaptureStdout();
    ServerLog::log(Category::scan, "only the console");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ServerLog::recentLines(Category::scan, 10).empty());
}

TEST_F(ServerLogTest, OneFilePerCategoryAppendedAndReadBack) {
    const auto logs = directory_ / "nested/logs";
    // Written before configure() so that the test can see an existing file being kept and appended
    // to.
    testing::writeFile(logs / "api.log", "older line\n\n");
    ServerLog::configure(logs);
    // All the files exist as soon as the folder is set, before anything has been logged.
    for (const Category c : ServerLog::kAllCategories)
        EXPECT_TRUE(std::filesystem::exists(logs / ServerLog::fileName(c)));
    struct stat info {};
    ASSERT_EQ(::stat((logs / "scan.log").c_str(), &info), 0);
    // Looks at scan.log because configure() created that one, whereas api.log was made by the test
    // helper with a mode of its own.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::testing::internal::CaptureStdout();
    ServerLog::log(Category::api, "GET /healthz 200");
    ServerLog::log(Category::scan, "scan line");
    ::testing::internal::GetCapturedStdout();

    const auto api = ServerLog::recentLines(Category::api, 10);
    ASSERT_EQ(api.size(), 2u); // the blank line is never returned
    EXPECT_EQ(api[0], "older line");
    EXPECT_NE(api[1].find(" [API] GET /healthz 200"), std::string::npos);
    // A limit of zero is raised to one, so the single scan line still comes back.
    EXPECT_EQ(ServerLog::recentLines(Category::scan, 0).size(), 1u);
    EXPECT_TRUE(ServerLog::recentLines(Category::playback, 10).empty());

    // A second folder takes the later lines.
    const auto second = directory_ / "second";
    // Configuring again must redirect every later line; the two reads below check that the old
    // file gets none of them.
    ServerLog::configure(second);
    ::testing::internal::CaptureStdout();
    ServerLog::log(Category::api, "later");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::readFile(logs / "api.log").find("later"), std::string::npos);
    EXPECT_NE(testing::readFile(second / "api.log").find("later"), std::string::npos);
}

TEST_F(ServerLogTest, LogFoldersArePrivateAndAPlantedLinkGetsNothing) {
    // An existing parent keeps its mode; the level created here is the owner's alone.
    const auto parent = directory_ / "shared";
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0755);
    const auto logs = parent / "logs";
    // The first call creates the real files and the second lets go of them. Only then can the link
    // take the place of scan.log and be met by a fresh open in the third call.
    ServerLog::configure(logs);
    ServerLog::configure(std::nullopt);
    // A link planted in place of a log file receives nothing.
    const auto elsewhere = directory_ / "target.txt";
    testing::writeFile(elsewhere, "");
    std::filesystem::remove(logs / "scan.log");
    std::filesystem::create_symlink(elsewhere, logs / "scan.log");
    ServerLog::configure(logs);

    ::testing::internal::CaptureStdout();
    ServerLog::log(Category::scan, "must not follow the link");
    // One category that cannot be written must not stop the others, so an ordinary line follows
    // the refused one.
    ServerLog::log(Category::api, "a real line");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::readFile(elsewhere), "");
    EXPECT_NE(testing::readFile(logs / "api.log").find("a real line"), std::string::npos);

    const auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // Masks off the file type bits and leaves the permissions, which can then be compared with
        // an octal value.
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode(parent), 0755u);
    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(logs / "api.log"), 0600u);

    // A fresh tree: every level it creates is 0700.
    const auto fresh = directory_ / "x" / "y";
    // Neither level exists yet, so both have to be created here and both must be closed to group
    // and others.
    ServerLog::configure(fresh);
    EXPECT_EQ(mode(directory_ / "x"), 0700u);
    EXPECT_EQ(mode(fresh), 0700u);
}

// A FIFO in place of a log file used to hold configure() in its open() until something read it, and
// with a reader it received the lines. It is left out, and a start can refuse it by name.
TEST_F(ServerLogTest, AFifoInPlaceOfALogFileIsNeitherWaitedOnNorWritten) {
    const auto logs = directory_ / "logs";
    std::filesystem::create_directories(logs);
    const auto fifo = logs / "system.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        ServerLog::refuseIrregularFiles(logs);
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& error) {
        // The message names the path and the kind of file, so whoever starts the server can see
        // what to remove.
        EXPECT_EQ(std::string(error.what()), fifo.string() + " is not a regular file (a FIFO)");
    }
    // A folder that does not exist yet is no error, since it holds nothing to refuse.
    EXPECT_NO_THROW(ServerLog::refuseIrregularFiles(directory_ / "missing"));

    // The two rounds cover different failures. Without a reader, a plain open for writing would
    // block; with one, it would succeed and the lines would vanish into the pipe.
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader);
        // With O_NONBLOCK the read end opens at once even though nobody is writing; without it the
        // test itself would hang here.
        const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // Runs on another thread so that the test can give up after 30 seconds instead of hanging
        // along with the call.
        auto configured = std::async(std::launch::async, [&] { ServerLog::configure(logs); });
        int release = -1;
        if (configured.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Bounded: a reader lets the waiting open through, so the test ends (and fails).
            release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            configured.wait();
            ADD_FAILURE() << "configure() waited on the FIFO";
        }
        ::testing::internal::CaptureStdout();
        ServerLog::log(Category::system, "console only");
        ServerLog::log(Category::api, "a real line");
        ::testing::internal::GetCapturedStdout();
        if (reader >= 0) {
            char byte = 0;
            // Zero means that no writer has the pipe open, and -1 that there is nothing to read.
            // Either way not one byte arrived.
            EXPECT_LE(::read(reader, &byte, 1), 0);
            ::close(reader);
        }
        EXPECT_NE(testing::readFile(logs / "api.log").find("a real line"), std::string::npos);
        // Detaches the log so that the next round opens all the files anew, this time with a
        // reader present.
        ServerLog::configure(std::nullopt);
        if (release >= 0) ::close(release);
    }
}

TEST_F(ServerLogTest, OutsideTextCannotForgeALine) {
    ServerLog::configure(directory_ / "logs");
    ::testing::internal::CaptureStdout();
    // The message carries a line break followed by text shaped like a complete log line, as a file
    // name taken from a disk could.
    ServerLog::log(Category::scan, "Probing Track\n2024-01-01T00:00:00Z [SYSTEM] Pairing code: 123456.flac");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    const auto lines = ServerLog::recentLines(Category::scan, 10);
    ASSERT_EQ(lines.size(), 1u);
    // The break is written as a backslash and the letter n, so the message stays readable and
    // still fills a single line.
    EXPECT_NE(lines[0].find("Track\\n2024"), std::string::npos);
}

TEST_F(ServerLogTest, ConsoleOnlyLinesNeverReachTheFiles) {
    ServerLog::configure(directory_ / "logs");
    ::testing::internal::CaptureStdout();
    ServerLog::consoleOnly(Category::system, "Pairing code: 123456");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[SYSTEM] Pairing code: 123456"), std::string::npos);
    // Asks for the largest number of lines that recentLines() returns, so an empty answer means
    // that the file got nothing at all.
    EXPECT_TRUE(ServerLog::recentLines(Category::system, 200).empty());
}

TEST_F(ServerLogTest, RecentLinesReadOnlyTheTailAndClampTheLimit) {
    const auto logs = directory_ / "logs";
    std::string content(70000, 'x');
    content.push_back('\n');
    for (int i = 0; i < 300; ++i)
        content += "line " + std::to_string(i) + "\n";
    testing::writeFile(logs / "system.log", content);
    ServerLog::configure(logs);
    const auto lines = ServerLog::recentLines(Category::system, 500);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "line 299");
    EXPECT_EQ(lines.front(), "line 100");

    testing::writeFile(logs / "prewarm.log", std::string(70000, 'y') + "\nend\n");
    ServerLog::configure(logs);
    const auto tail = ServerLog::recentLines(Category::prewarm, 200);
    ASSERT_EQ(tail.size(), 2u);
    // The tail begins inside the long line. Of its 65,536 bytes the final "\nend\n" takes five,
    // which leaves 65,531 of the y characters as a cut first line.
    EXPECT_EQ(tail[0].size(), 65536u - 5u); // the tail of the long line
}

TEST(ServerVersionTest, EnvironmentOverridesTheStamp) {
    // The map stands for the environment. A value is trimmed before use, and one made only of
    // white space counts as not set, so the built-in stamp remains.
    EXPECT_EQ(ServerVersion::resolved({}), "0.1.0-dev");
    EXPECT_EQ(ServerVersion::resolved({{"TOLVAR_SERVER_VERSION", "  1.4.2 \n"}}), "1.4.2");
    EXPECT_EQ(ServerVersion::resolved({{"TOLVAR_SERVER_VERSION", "   "}}), "0.1.0-dev");
}

TEST(PlaybackActivityTest, WindowIsStrict) {
    PlaybackActivityTracker tracker;
    EXPECT_FALSE(tracker.isActive(120));
    tracker.noteAudioRequest();
    EXPECT_TRUE(tracker.isActive(120));
    // The age of a request must be less than the window, and no age is less than zero, so a window
    // of zero is never active.
    EXPECT_FALSE(tracker.isActive(0));
    using namespace std::chrono;
    // 119.9 seconds leaves a tenth of a second for the next line to run before the window closes.
    tracker.noteAudioRequest(PlaybackActivityTracker::Clock::now() - milliseconds(119900));
    EXPECT_TRUE(tracker.isActive(120));
    // Exactly 120 seconds is already outside. It also shows that the latest call wins even with an
    // older time: had the tracker kept the newest time, it would still be active.
    tracker.noteAudioRequest(PlaybackActivityTracker::Clock::now() - seconds(120));
    EXPECT_FALSE(tracker.isActive(120));
}

TEST(PlaybackActivityTest, PolicyValues) {
    // During playback the background work steps back, with two probes instead of six, a nice value
    // of 10 instead of 5, which means lower priority, and no artwork prewarming.
    const ResourcePriorityPolicy active{true}, idle{false};
    EXPECT_EQ(active.ffprobeConcurrency(), 2);
    EXPECT_EQ(active.backgroundNiceValue(), 10);
    EXPECT_FALSE(active.artworkPrewarmEnabled());
    EXPECT_EQ(idle.ffprobeConcurrency(), 6);
    EXPECT_EQ(idle.backgroundNiceValue(), 5);
    EXPECT_TRUE(idle.artworkPrewarmEnabled());
}

} // namespace
} // namespace tolvar
