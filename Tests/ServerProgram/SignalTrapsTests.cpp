#include "SignalTraps.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

// Each case changes how the process takes stop signals, so it runs in a process of its own.
class SignalTrapsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Gives the signal time to be handled, then ends with status 0: a signal that was lost shows as that
// status instead of a test that never ends.
[[noreturn]] void waitForTheHandlerThenEnd() {
    for (int i = 0; i < 1000; ++i)
        std::this_thread::sleep_for(10ms);
    std::_Exit(0);
}

// A handler that throws used to end the traps' thread quietly, and every later stop signal was
// swallowed: the process ran on with no way to stop it but SIGKILL.
TEST_F(SignalTrapsDeathTest, AHandlerThatFailsIsReportedAndTheProcessStillEnds) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                SignalTraps traps([](int) { throw std::runtime_error("the listener would not close"); });
                traps.install();
                ::kill(::getpid(), signal);
                waitForTheHandlerThenEnd();
            },
            ::testing::ExitedWithCode(128 + signal),
            std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                " failed: the listener would not close");
    }
}

// A stop that comes while a command is still making what it stops (its database) waits for the traps
// and is then handled like any other; after the traps are gone, one no longer cuts the end short.
TEST_F(SignalTrapsDeathTest, AStopHeldBeforeInstallReachesTheHandler) {
    EXPECT_EXIT(
        {
            SignalTraps::holdStops();
            ::kill(::getpid(), SIGTERM);
            std::fprintf(stderr, "still running\n");
            SignalTraps traps([](int signal) {
                std::fprintf(stderr, "stopped by %d\n", signal);
                std::_Exit(3);
            });
            traps.install();
            waitForTheHandlerThenEnd();
        },
        ::testing::ExitedWithCode(3), "still running\nstopped by " + std::to_string(SIGTERM) + "\n");
    EXPECT_EXIT(
        {
            {
                SignalTraps(SignalTraps::Handler([](int) {})).install();
            }
            ::kill(::getpid(), SIGTERM);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(4), "");
}

} // namespace
} // namespace tolvar
