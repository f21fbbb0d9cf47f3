/*
 * Checks that many threads allocating at once leave the C library with no more arenas than the
 * server's cap. The cap must be set before the threads start, since arenas once made are not given
 * back.
 */
#include "TolvarServer.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

// The allocator's arenas as it reports them itself.
std::size_t arenaCount() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&text, &size);
    ::malloc_info(0, stream);
    // Closing the stream brings text and size up to date, so they are read only afterwards; the
    // buffer is then the caller's to free.
    std::fclose(stream);
    const std::string report(text, size);
    std::free(text);
    std::size_t count = 0;
    for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1))
        ++count;
    return count;
}

TEST(AllocatorArenas, ManyThreadsShareTheCappedArenas) {
    TolvarServer::limitAllocatorArenas();
    // Sixteen threads allocate while all of them are alive, as connection workers do.
    constexpr int kThreads = 16;
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&together] {
            together.arrive_and_wait();
            std::vector<std::string> kept;
            for (int j = 0; j < 64; ++j)
                kept.emplace_back(512, 'x');
            // Keeps every thread alive until all have allocated: one that ended early could leave
            // its arena to another.
            together.arrive_and_wait();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(arenaCount(), static_cast<std::size_t>(TolvarServer::kAllocatorArenas));
}

} // namespace
} // namespace tolvar
