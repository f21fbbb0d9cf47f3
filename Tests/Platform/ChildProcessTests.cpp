/*
 * Launches small system programs and shell scripts and checks what the parent can observe:
 * captured output, exit status or ending signal, elapsed time, and whether the pid is gone from
 * /proc. Output is taken in three ways: collected while the child runs, streamed through
 * readOutput, or, with waitsOnCaller, collected for a caller that does the waiting itself. Status
 * and output are compared after a wait has reported the exit, since a wait that times out returns
 * false and leaves the child running. Children that would run on end through terminate or through
 * the release of their ChildProcess.
 */
#include "Platform/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script is shell text, so expansions and redirections in it take effect, unlike in arguments
// given straight to launch.
std::unique_ptr<ChildProcess> shell(const std::string& script, ChildProcess::Options options = {}) {
    return ChildProcess::launch("/bin/sh", {"-c", script}, options);
}

// True once no process (zombie included) has this pid any more.
bool processIsGone(pid_t pid, std::chrono::milliseconds within) {
    // An exited child keeps its /proc entry until it is reaped, so a missing entry proves the
    // reaping and not just the exit. With a zero or negative `within` the loop never looks, and
    // the answer is false.
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildProcess, PassesArgumentsLiterallyAndCapturesOutputAndStatus) {
    // No shell sits between us and the program: metacharacters arrive as plain text.
    auto child = ChildProcess::launch("/usr/bin/printf", {"%s|%s\n", "$(echo injected); exit 9", "a b"});
    // The expected line also shows that each argument stays whole: were "a b" split at the space,
    // printf would reuse its format for the spare word and print a second line.
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->standardOutput(), "$(echo injected); exit 9|a b\n");
    EXPECT_EQ(child->exitStatus(), 0);

    auto failing = shell("echo oops >&2; exit 3");
    ASSERT_TRUE(failing->waitForExit(5s));
    EXPECT_EQ(failing->exitStatus(), 3);
    EXPECT_EQ(failing->standardError(), "oops\n");
    // A child that exits by itself has a status and no signal; one ended by a signal has the
    // reverse, as the termination tests check.
    EXPECT_FALSE(failing->terminationSignal());
}

TEST(ChildProcess, DrainsBothPipesWhileTheChildRuns) {
    // Far more than a pipe holds on both streams: a child whose pipe is not read would block for ever.
    auto child = shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 1000000 /dev/zero",
                       {.standardErrorLimit = 65536});
    // The limit cuts what is kept, not what is read. Of 300000 error bytes 65536 remain, yet the
    // rest must still leave the pipe before the script can write its second million bytes of
    // output.
    ASSERT_TRUE(child->waitForExit(10s));
    EXPECT_EQ(child->exitStatus(), 0);
    EXPECT_EQ(child->standardOutput().size(), 2000000u);
    EXPECT_EQ(child->standardError().size(), 65536u);
}

TEST(ChildProcess, NoticesTheExitAtOnceAndReapsTheChild) {
    const auto start = Clock::now();
    auto child = ChildProcess::launch("/bin/true", {});
    ASSERT_TRUE(child->waitForExit(5s));
    // The bound covers launch and exit together, so an exit noticed only by a slow periodic check
    // would exceed it.
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_FALSE(child->isRunning());
    EXPECT_TRUE(processIsGone(child->pid(), 1s)) << "exited child left as a zombie";
}

TEST(ChildProcess, TimeOutThenTerminate) {
    // With exec the shell becomes the sleep under the same pid, so the signal reaches the sleep
    // itself and no grandchild is left holding the pipes.
    auto child = shell("exec sleep 30");
    EXPECT_FALSE(child->waitForExit(0.2s));
    // A zero timeout only asks whether the child has finished, and a wait that timed out before
    // must not have changed the answer.
    EXPECT_FALSE(child->waitForExit(0s));
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(child->terminate());
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->terminationSignal(), SIGTERM);
    EXPECT_FALSE(child->exitStatus());
    // Once a child is reaped the kernel may give its pid to another process, which a late signal
    // would hit.
    EXPECT_FALSE(child->terminate()) << "a reaped child must never be signalled";
}

TEST(ChildProcess, ChildIgnoringTerminationIsKilledAndReapedWhenReleased) {
    auto child = shell("trap '' TERM; while :; do sleep 0.05; done");
    // Gives the shell time to set its trap. A SIGTERM that came earlier would end it, and the wait
    // below would succeed.
    std::this_thread::sleep_for(100ms);
    // True means that the signal was sent, not that the child obeyed it.
    EXPECT_TRUE(child->terminate());
    EXPECT_FALSE(child->waitForExit(0.5s));
    // The pid is copied first because the object that holds it is gone after the reset.
    const pid_t pid = child->pid();
    const auto start = Clock::now();
    child.reset();
    EXPECT_LT(Clock::now() - start, 100ms) << "releasing must not wait for the child";
    EXPECT_TRUE(processIsGone(pid, 3s));
}

TEST(ChildProcess, StreamedOutputArrivesBlockByBlockWhileStandardErrorIsDrained) {
    // 300 KB of standard error before the output: undrained, the child would stall on it for ever.
    auto child = shell("head -c 300000 /dev/zero >&2; head -c 1000000 /dev/zero; cat",
                       {.standardErrorLimit = 1000, .streamsOutput = true});
    std::string received;
    char buffer[131072];
    // Zero marks the end of the output, which comes once nothing holds the writing end of the pipe
    // any more.
    for (std::size_t count; (count = child->readOutput(buffer, sizeof buffer)) > 0;)
        received.append(buffer, count);
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->exitStatus(), 0) << "standard input must be the null device, so cat ends at once";
    EXPECT_EQ(received.size(), 1000000u);
    EXPECT_EQ(child->standardError().size(), 1000u);
    // Streamed blocks go to readOutput alone; nothing is kept for standardOutput.
    EXPECT_TRUE(child->standardOutput().empty());
}

TEST(ChildProcess, TerminationFromAnotherThreadEndsAWaitingRead) {
    auto child = ChildProcess::launch("/bin/sleep", {"30"}, {.streamsOutput = true});
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        // Runs while the main thread is blocked in readOutput. The sleep prints nothing, so that
        // read can return only when the child's end of the pipe closes.
        child->terminate(2s);
    });
    char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(child->readOutput(buffer, sizeof buffer), 0u);
    canceller.join();
    // The bound lies below the 2 s grace, so the read must have ended through SIGTERM after about
    // 100 ms and not through a later SIGKILL.
    EXPECT_LT(Clock::now() - start, 1500ms);
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->terminationSignal(), SIGTERM);
}

TEST(ChildProcess, ChildBlockedOnAFullPipeIsKilledAfterTheGracePeriod) {
    // Ignores SIGTERM while it fills the output pipe, as a tool whose write restarts after its handler.
    auto child = shell("trap '' TERM; exec yes", {.streamsOutput = true});
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    ASSERT_TRUE(child->terminate(300ms));
    ASSERT_TRUE(child->waitForExit(5s));
    // The kill may not come before the grace of 300 ms is over; 50 ms are left for timer
    // tolerance.
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(child->terminationSignal(), SIGKILL);
    // What it left in the pipe can still be read and dropped, then the output ends.
    char buffer[65536];
    while (child->readOutput(buffer, sizeof buffer) > 0) {
    }
    EXPECT_FALSE(child->terminate(1s)) << "a reaped child must never be signalled";
}

TEST(ChildProcess, ChildrenStartWithDefaultSignalHandling) {
    // This process ignoring SIGTERM must not make children immune to it.
    struct sigaction ignore {
    }, previous{};
    // Exec resets handlers to the default but keeps ignored signals ignored, so a plain launch
    // would pass this on to the child.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    auto child = ChildProcess::launch("/bin/sleep", {"30"});
    ::sigaction(SIGTERM, &previous, nullptr);
    // Had the child inherited the ignored signal, it would sleep on for 30 s and the wait of 5 s
    // would fail.
    child->terminate();
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->terminationSignal(), SIGTERM);
}

TEST(ChildProcess, LaunchFailureThrowsAndLeavesNothing) {
    // A program that cannot be executed, whether missing or no executable, is reported by launch
    // itself and not later as an exit status.
    EXPECT_THROW(ChildProcess::launch("/nonexistent/tool", {}), std::system_error);
    EXPECT_THROW(ChildProcess::launch("/etc/hostname", {}), std::system_error);
}

// A child that must end with its parent starts through fork and exec instead of posix_spawn: it runs
// as any other child does, and gets SIGKILL once the thread that started it ends, as it does when the
// whole process is killed.
TEST(ChildProcess, AChildThatEndsWithItsParentDiesWithTheStartingThread) {
    const ChildProcess::Options ends{.endsWithParent = true};
    auto child = ChildProcess::launch("/usr/bin/printf", {"%s|%s\n", "$(echo injected)", "a b"}, ends);
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->standardOutput(), "$(echo injected)|a b\n");
    EXPECT_EQ(child->exitStatus(), 0);
    // Only standard input, output and error reach the program (ls adds one for the folder it lists).
    const int inherited = ::dup(STDERR_FILENO);
    // dup returns a descriptor without the close-on-exec flag, so it would show up in this listing
    // if the launch let it through.
    auto descriptors = ChildProcess::launch("/bin/ls", {"/proc/self/fd"}, ends);
    ::close(inherited);
    ASSERT_TRUE(descriptors->waitForExit(5s));
    EXPECT_EQ(descriptors->standardOutput(), "0\n1\n2\n3\n");
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    auto sleeper = ChildProcess::launch("/bin/sleep", {"30"}, ends);
    ::sigaction(SIGTERM, &previous, nullptr);
    sleeper->terminate();
    ASSERT_TRUE(sleeper->waitForExit(5s));
    EXPECT_EQ(sleeper->terminationSignal(), SIGTERM);
    EXPECT_THROW(ChildProcess::launch("/nonexistent/tool", {}, ends), std::system_error);
    EXPECT_THROW(ChildProcess::launch("/etc/hostname", {}, ends), std::system_error);

    // The join makes sure that the starting thread has ended before the child is looked at, while
    // the ChildProcess lives on in the caller.
    const auto startedByAThreadThatEnds = [](ChildProcess::Options options) {
        std::unique_ptr<ChildProcess> started;
        std::thread([&] { started = ChildProcess::launch("/bin/sleep", {"30"}, options); }).join();
        return started;
    };
    auto orphan = startedByAThreadThatEnds(ends);
    // The sleep lasts 30 s, so an exit within 10 s can only come from the thread's end.
    ASSERT_TRUE(orphan->waitForExit(10s));
    EXPECT_EQ(orphan->terminationSignal(), SIGKILL);
    // The counterpart: without the option a child outlives the thread that started it.
    auto plain = startedByAThreadThatEnds({});
    EXPECT_FALSE(plain->waitForExit(300ms));
}

// Children waited on by their callers: no drain thread, output in memory files read after the exit.
std::unique_ptr<ChildProcess> shellOnCaller(const std::string& script, ChildProcess::Options options = {}) {
    // Set on the copy, over whatever the caller passed, so each child started here is waited on by
    // its caller.
    options.waitsOnCaller = true;
    return ChildProcess::launch("/bin/sh", {"-c", script}, options);
}

TEST(ChildProcessWaitedOnCaller, CapturesBothStreamsWithinTheirLimitsAndTheStatus) {
    struct Case {
        const char* script;
        ChildProcess::Options options;
        std::size_t outputSize;
        std::string error;
        int status;
    };
    const Case cases[] = {
        // Far more than a pipe holds: nothing reads while the child runs, and it must not stall.
        {"head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 1000000 /dev/zero",
         {.standardErrorLimit = 0},
         2000000,
         "",
         0},
        {"head -c 5000 /dev/zero; echo oops >&2; exit 3", {.standardOutputLimit = 1000}, 1000, "oops\n", 3},
        {"echo oops >&2; echo more >&2", {.standardErrorLimit = 3}, 0, "oop", 0},
        {"echo dropped; echo dropped too >&2", {.standardOutputLimit = 0, .standardErrorLimit = 0}, 0, "", 0},
    };
    // A limit shortens what is reported without ending the child or changing its status. With an
    // error limit of 3, "oops\nmore\n" becomes "oop" and the status stays 0; a limit of 0 keeps
    // nothing.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.script);
        auto child = shellOnCaller(test.script, test.options);
        ASSERT_TRUE(child->waitForExit(10s));
        EXPECT_FALSE(child->isRunning());
        EXPECT_EQ(child->exitStatus(), test.status);
        EXPECT_EQ(child->standardOutput().size(), test.outputSize);
        EXPECT_EQ(child->standardError(), test.error);
        EXPECT_TRUE(processIsGone(child->pid(), 1s)) << "a child that was waited for is reaped";
    }

    auto literal = ChildProcess::launch("/usr/bin/printf", {"%s|%s", "$(echo injected)", "a b"},
                                        {.waitsOnCaller = true});
    // This wait has no time limit, so it suits only a program sure to end by itself.
    literal->waitUntilExit();
    EXPECT_EQ(literal->standardOutput(), "$(echo injected)|a b");
}

TEST(ChildProcessWaitedOnCaller, NoticesTheExitAtOnceAndTimesOut) {
    const auto start = Clock::now();
    auto quick = shellOnCaller("exit 0");
    ASSERT_TRUE(quick->waitForExit(5s));
    EXPECT_LT(Clock::now() - start, 100ms);

    auto child = shellOnCaller("exec sleep 30");
    const auto waited = Clock::now();
    EXPECT_FALSE(child->waitForExit(0.2s));
    // The caller must really wait out its 200 ms; 10 ms are left for clock tolerance.
    EXPECT_GE(Clock::now() - waited, 190ms);
    EXPECT_FALSE(child->waitForExit(0s));
    EXPECT_TRUE(child->isRunning());
    // A wait that timed out leaves the child as it was, so it can still be signalled and waited
    // for again.
    EXPECT_TRUE(child->terminate());
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->terminationSignal(), SIGTERM);
    EXPECT_FALSE(child->terminate()) << "a reaped child must never be signalled";
}

TEST(ChildProcessWaitedOnCaller, ReleasedWhileRunningIsKilledAndReapedWithoutWaiting) {
    auto child = shellOnCaller("trap '' TERM; while :; do sleep 0.05; done");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child->terminate());
    EXPECT_FALSE(child->waitForExit(0.3s));
    const pid_t pid = child->pid();
    const auto start = Clock::now();
    // The last wait gave up before the exit, so the kill and the reaping must get done although no
    // caller waits any more.
    child.reset();
    EXPECT_LT(Clock::now() - start, 100ms) << "releasing must not wait for the child";
    EXPECT_TRUE(processIsGone(pid, 3s));
}

TEST(ChildProcessWaitedOnCaller, StreamingIsRefusedAndLaunchFailuresThrow) {
    // The program exists, so the throw comes from the options: output that is read only after the
    // exit cannot be streamed.
    EXPECT_THROW(ChildProcess::launch("/bin/true", {}, {.streamsOutput = true, .waitsOnCaller = true}),
                 std::system_error);
    EXPECT_THROW(ChildProcess::launch("/nonexistent/tool", {}, {.waitsOnCaller = true}), std::system_error);
}

TEST(ChildProcess, ProcessEnvironmentReadsThisProcess) {
    ::setenv("TOLVAR_CHILD_TEST", "a=b", 1);
    // The value holds an equals sign itself, so the entry "TOLVAR_CHILD_TEST=a=b" must be split at
    // the first one only.
    EXPECT_EQ(processEnvironment().at("TOLVAR_CHILD_TEST"), "a=b");
    ::unsetenv("TOLVAR_CHILD_TEST");
}

} // namespace
} // namespace tolvar
