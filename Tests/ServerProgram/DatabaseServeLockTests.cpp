#include "DatabaseServeLock.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

using testing::TemporaryDirectory;

// Each acquire opens the file anew, so a second lock in this process is refused like another
// process's would be.
TEST(DatabaseServeLock, OneHolderAtATimeAndAStoppingHolderIsWaitedFor) {
    TemporaryDirectory folder;
    const auto database = folder / "nested/library.sqlite";
    auto first = DatabaseServeLock::acquire(database);
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::readFile(folder / "nested/library.sqlite.lock"), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(database)) << "the lock touches nothing but its own file";
    // Another spelling of the same file meets the same lock.
    try {
        DatabaseServeLock::acquire(folder / "nested/../nested/./library.sqlite", 100ms);
        ADD_FAILURE() << "a second holder";
    } catch (const DatabaseServeLock::AlreadyServed& refusal) {
        EXPECT_STREQ(
            refusal.what(),
            ("This library database is already served by process " + std::to_string(::getpid())).c_str());
    }

    // The holder lets go while the next one waits.
    std::thread stopping([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    const auto begun = std::chrono::steady_clock::now();
    const auto next = DatabaseServeLock::acquire(database, 10s);
    stopping.join();
    EXPECT_TRUE(next);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

} // namespace
} // namespace tolvar
