// What a child process sees and what happens when collecting its output fails. This file replaces the
// global allocation functions of the platform test program so that large allocations can be made to
// fail on demand.

#include "Platform/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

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

} // namespace
} // namespace tolvar
