#include "SignalTraps.hpp"

#include "HTTP/TolvarHTTPServer.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

// While set to a signal, every change of how a stop signal is handled is followed at once by that
// signal: a stop that comes at the worst moment, made to come there every time.
std::atomic<int> stopAfterEachChange{0};

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);

SigactionFunction systemSigaction() {
    static const auto found = reinterpret_cast<SigactionFunction>(::dlsym(RTLD_NEXT, "sigaction"));
    return found;
}

// Looked up before main: a child forked later calls sigaction() before it execs.
[[maybe_unused]] const SigactionFunction systemSigactionAtStart = systemSigaction();

} // namespace
} // namespace tolvar

// Every sigaction() of this test program passes through here, the traps' own and the libraries' alike.
extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
    const int result = tolvar::systemSigaction()(signal, action, previous);
    const int stop = tolvar::stopAfterEachChange.load();
    if (result == 0 && action && (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) && stop != 0)
        ::raise(stop);
    return result;
}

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
// swallowed: the process ran on with no way to stop it but SIGKILL. The serve command's traps, which
// stop the listener, used to swallow a failing stop themselves: the next signal found the listener
// counted as stopped, and the command waited for good.
TEST_F(SignalTrapsDeathTest, AStopThatFailsIsReportedAndTheProcessStillEnds) {
    struct Case {
        const char* traps;
        int signal;
        const char* name;
    };
    for (const auto& c : {Case{"handler", SIGTERM, "SIGTERM"}, Case{"handler", SIGINT, "SIGINT"},
                          Case{"handler", SIGHUP, "SIGHUP"}, Case{"listener", SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(std::string(c.traps) + " " + c.name);
        EXPECT_EXIT(
            {
                TolvarHTTPServer listener([](const PrivateAPIRequest&) { return PrivateAPIResponse{}; }, {});
                std::optional<SignalTraps> traps;
                if (std::string(c.traps) == "listener") {
                    SignalTraps::replaceListenerStopForTesting(
                        [](TolvarHTTPServer&) { throw std::runtime_error("the listener would not close"); });
                    traps.emplace(listener);
                } else {
                    traps.emplace([](int) { throw std::runtime_error("the listener would not close"); });
                }
                traps->install();
                ::kill(::getpid(), c.signal);
                waitForTheHandlerThenEnd();
            },
            ::testing::ExitedWithCode(128 + c.signal),
            "Stopping on " + std::string(c.name) + " failed: the listener would not close");
    }
}

// A stop that comes while a command is still making what it stops (its database) waits for the traps
// and is then handled like any other; after the traps are gone, one no longer cuts the end short.
TEST_F(SignalTrapsDeathTest, AStopHeldBeforeInstallReachesTheHandler) {
    for (const int stop : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(stop);
        EXPECT_EXIT(
            {
                SignalTraps::holdStops();
                ::kill(::getpid(), stop);
                std::fprintf(stderr, "still running\n");
                SignalTraps traps([](int signal) {
                    std::fprintf(stderr, "stopped by %d\n", signal);
                    std::_Exit(3);
                });
                traps.install();
                waitForTheHandlerThenEnd();
            },
            ::testing::ExitedWithCode(3), "still running\nstopped by " + std::to_string(stop) + "\n");
    }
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

// The traps used to give both signals their default effect back before holding them: a second Ctrl+C
// in between ended the serve command before its store was closed. Here a stop comes right after each
// change the traps make as they go; it is held, and a later install still hands it on.
// A SIGHUP (a closed terminal) used to end the process at once there.
TEST_F(SignalTrapsDeathTest, AStopWhileTheTrapsGoIsHeld) {
    for (const int stop : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(stop);
        EXPECT_EXIT(
            {
                {
                    SignalTraps traps([](int) {});
                    traps.install();
                    stopAfterEachChange = stop;
                }
                stopAfterEachChange = 0;
                std::fprintf(stderr, "still running\n");
                SignalTraps traps([](int signal) {
                    std::fprintf(stderr, "stopped by %d\n", signal);
                    std::_Exit(5);
                });
                traps.install();
                waitForTheHandlerThenEnd();
            },
            ::testing::ExitedWithCode(5), "still running\nstopped by " + std::to_string(stop) + "\n");
    }
}

// Started with hangups ignored (nohup), the process is meant to outlive its terminal: a SIGHUP stays
// ignored, held or trapped, while the other stops still reach the handler.
TEST_F(SignalTrapsDeathTest, AHangupIgnoredAtTheStartStaysIgnored) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            SignalTraps::holdStops();
            ::raise(SIGHUP);
            SignalTraps traps([](int signal) {
                std::fprintf(stderr, "stopped by %d\n", signal);
                std::_Exit(6);
            });
            traps.install();
            ::raise(SIGHUP);
            ::raise(SIGTERM);
            waitForTheHandlerThenEnd();
        },
        ::testing::ExitedWithCode(6), "stopped by " + std::to_string(SIGTERM) + "\n");
}

// Whether thread `thread` of this process sleeps, from its state in /proc.
bool sleeps(pid_t thread) {
    const auto stat = testing::readProcFile("/proc/self/task/" + std::to_string(thread) + "/stat");
    const auto end = stat ? stat->rfind(") ") : std::string::npos;
    return end != std::string::npos && stat->compare(end + 2, 1, "S") == 0;
}

// Stops that come while the handler is busy wait in the traps' pipe. With the pipe full (64 KiB of
// them) the end of the traps used to be dropped as well, and the end waited for good for a thread that
// was never told.
TEST_F(SignalTrapsDeathTest, TheEndIsNotLostBehindAPipeFullOfStops) {
    EXPECT_EXIT(
        {
            std::promise<void> busy;
            std::promise<void> free;
            auto freed = free.get_future().share();
            std::atomic<long> handled{0};
            auto* traps = new SignalTraps([&](int) {
                if (handled++ == 0) {
                    busy.set_value();
                    freed.wait();
                }
            });
            traps->install();
            ::raise(SIGINT);
            if (busy.get_future().wait_for(60s) != std::future_status::ready) {
                std::fprintf(stderr, "the first stop never reached the handler\n");
                std::_Exit(1);
            }
            for (int i = 0; i < 70'000; ++i)
                ::raise(SIGINT);

            std::atomic<pid_t> ender{0};
            auto ended = std::async(std::launch::async, [&] {
                ender = ::gettid();
                delete traps;
            });
            // The end is under way once the thread that ends the traps sleeps: it has tried to hand the
            // end to the traps' thread by then, and waits for room or for that thread.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (ender == 0 || !sleeps(ender)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "the traps' end never waited\n");
                    std::_Exit(1);
                }
                std::this_thread::sleep_for(1ms);
            }
            const auto start = std::chrono::steady_clock::now();
            free.set_value();
            if (ended.wait_for(60s) != std::future_status::ready) {
                std::fprintf(stderr, "the traps never ended\n");
                std::_Exit(1);
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            std::fprintf(stderr, "the traps ended after %ld stops in %lld ms\n", handled.load(),
                         static_cast<long long>(took.count()));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "the traps ended after");
}

} // namespace
} // namespace tolvar
