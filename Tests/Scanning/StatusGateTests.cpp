#include "Scanning/LibraryScannerInternals.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvar {
namespace {

using namespace scanner_detail;
using testing::TemporaryDirectory;

// Stands for a volume that does not answer: a read of a file named "stuck..." blocks until the
// test opens the volume again; every other read goes to the platform.
class StuckVolume {
public:
    StuckVolume() {
        open_ = false;
        platform_ = replaceStatusReaderForTesting(&read);
    }
    ~StuckVolume() {
        open();
        // Stuck workers finish their reads before the next test uses the gate.
        for (int i = 0; i < 500 && waiting_ > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        replaceStatusReaderForTesting(platform_);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    static int waiting() { return waiting_; }

private:
    static StatusRead read(const std::string& path) {
        if (path.compare(path.rfind('/') + 1, 5, "stuck") == 0) {
            ++waiting_;
            std::unique_lock lock(mutex_);
            released_.wait(lock, [] { return open_; });
            --waiting_;
        }
        return platform_(path);
    }

    static inline StatusReader platform_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::condition_variable released_;
    static inline bool open_ = false;
    static inline std::atomic<int> waiting_{0};
};

// Many reads in runs: a read that does not answer in time is left unanswered and logged, and every
// read after it, in its run and in later runs, is still answered.
TEST(StatusGateTest, StuckReadInARunHoldsBackNothingElse) {
    TemporaryDirectory dir;
    testing::writeFile(dir / "a.flac", "abc");
    std::vector<std::string> paths;
    for (int i = 0; i < 600; ++i)
        paths.push_back((dir / (i % 2 == 0 ? "a.flac" : "missing.flac")).string());
    paths[300] = (dir / "stuck.flac").string();
    StuckVolume volume;
    ::testing::internal::CaptureStdout();
    const auto statuses = readStatuses(paths, 0.2);
    const auto log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(statuses.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        const auto expected = i == 300     ? StatusOutcome::unseen
                              : i % 2 == 0 ? StatusOutcome::read
                                           : StatusOutcome::failed;
        EXPECT_EQ(statuses[i].outcome, expected);
    }
    EXPECT_EQ(statuses[0].status.byteCount, 3);
    EXPECT_TRUE(statuses[0].status.isRegularFile.value_or(false));
    EXPECT_NE(log.find("resourceValues timed out: " + paths[300]), std::string::npos) << log;
}

// With every slot held by a read that does not answer, further reads are skipped at once, one log
// line each; once the reads come back the gate serves again.
TEST(StatusGateTest, FullGateSkipsReadsUntilASlotFrees) {
    TemporaryDirectory dir;
    testing::writeFile(dir / "a.flac", "abc");
    const auto file = (dir / "a.flac").string();
    StuckVolume volume;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i)
        callers.emplace_back([&, i] { readStatus((dir / ("stuck" + std::to_string(i))).string(), 0.1); });
    for (auto& caller : callers)
        caller.join();
    // A slot still held by an earlier test's worker turned one of them away: take the slot it frees.
    for (int i = 0; i < 100 && StuckVolume::waiting() < 16; ++i) {
        readStatus((dir / "stuck-again").string(), 0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(StuckVolume::waiting(), 16);
    const auto skipped = readStatuses({file, file + ".x"}, 1.0);
    volume.open();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        served = readStatus(file, 1.0).outcome == StatusOutcome::read;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].outcome, StatusOutcome::unseen);
    EXPECT_EQ(skipped[1].outcome, StatusOutcome::unseen);
    EXPECT_NE(log.find("stat gate full, skipping: " + file + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stat gate full, skipping: " + file + ".x\n"), std::string::npos) << log;
    EXPECT_TRUE(served);
}

} // namespace
} // namespace tolvar
