// What a child process sees and what happens when collecting its output fails. This file replaces the
// global allocation functions of the platform test program so that large allocations can be made to
// fail on demand.

#include "Platform/ChildProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> failLargeAllocations{false};
constexpr std::size_t kLargeAllocation = 1 << 20;

} // namespace

void* operator new(std::size_t size) {
    if (size >= kLargeAllocation && failLargeAllocations.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessFailures, StandardInputIsTheNullDevice) {
    auto child = ChildProcess::launch("/bin/readlink", {"/proc/self/fd/0"});
    ASSERT_TRUE(child->waitForExit(5s));
    EXPECT_EQ(child->standardOutput(), "/dev/null\n");
}

TEST(ChildProcessFailures, OutOfMemoryWhileCollectingOutputStillReapsTheChild) {
    // The output outgrows what may be allocated: the append that collects it throws, on the drain
    // thread or on the waiting caller. The process goes on, and the child is reaped and reported
    // finished.
    for (const bool waitsOnCaller : {false, true}) {
        SCOPED_TRACE(waitsOnCaller ? "waited on by the caller" : "drain thread");
        failLargeAllocations = true;
        auto child = ChildProcess::launch("/bin/sh", {"-c", "head -c 8000000 /dev/zero; exit 3"},
                                          {.waitsOnCaller = waitsOnCaller});
        bool exited = false;
        EXPECT_NO_THROW(exited = child->waitForExit(20s));
        failLargeAllocations = false;
        ASSERT_TRUE(exited);
        EXPECT_FALSE(child->isRunning());
        EXPECT_TRUE(child->exitStatus() || child->terminationSignal());
    }
}

// Whether `pid` ignores SIGTERM, from its signal masks in /proc.
bool ignoresTerminate(pid_t pid) {
    std::istringstream status(testing::readProcFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// A child that ignores SIGTERM, terminated with a grace period when no thread can start to wait it
// out: it is still ended, by SIGKILL at once. The limit on threads is set in a forked process of a
// user of its own (the superuser is exempt from it), so it binds nothing else.
TEST(ChildProcessFailures, TerminateWithoutAThreadForTheGraceStillEndsTheChild) {
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
        int code = 0;
        try {
            auto child = ChildProcess::launch("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"});
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!ignoresTerminate(child->pid()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            const rlimit none{1, 1};
            if (!ignoresTerminate(child->pid()) || ::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
            child->terminate(2s);
            if (!child->waitForExit(1s))
                code = 3;
            else if (child->terminationSignal() != SIGKILL)
                code = 4;
        } catch (...) {
            code = 2; // the watch thread could not start and nothing else ended the child
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tolvar
