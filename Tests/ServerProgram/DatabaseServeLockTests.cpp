#include "DatabaseServeLock.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

using testing::TemporaryDirectory;

void expectRefused(const std::filesystem::path& database) {
    try {
        DatabaseServeLock::acquire(database, 100ms);
        ADD_FAILURE() << "a second holder";
    } catch (const DatabaseServeLock::AlreadyServed& refusal) {
        EXPECT_STREQ(
            refusal.what(),
            ("This library database is already served by process " + std::to_string(::getpid())).c_str());
    }
}

// Each acquire opens the file anew, so a second lock in this process is refused like another
// process's would be.
TEST(DatabaseServeLock, OneHolderPerFileHoweverItIsReachedAndAStoppingHolderIsWaitedFor) {
    TemporaryDirectory folder;
    const auto database = folder / "nested/library.sqlite";
    auto first = DatabaseServeLock::acquire(database);
    ASSERT_TRUE(first);
    // An empty file, which SQLite takes for a new database, and nothing beside it.
    EXPECT_EQ(testing::readFile(database), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "nested"), {}), 1);

    std::filesystem::create_hard_link(database, folder / "link.sqlite");
    expectRefused(folder / "nested/../nested/./library.sqlite");
    expectRefused(folder / "link.sqlite");

    // The held file is moved away and its holder lets go while the next one waits: the next one locks
    // the file at the path then (made anew), not the one moved away.
    std::thread stopping([&] {
        std::this_thread::sleep_for(200ms);
        std::filesystem::rename(database, folder / "nested/aside.sqlite");
        first.reset();
    });
    const auto begun = std::chrono::steady_clock::now();
    const auto next = DatabaseServeLock::acquire(database, 10s);
    stopping.join();
    ASSERT_TRUE(next);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_TRUE(std::filesystem::is_regular_file(database));
    EXPECT_FALSE(std::filesystem::equivalent(database, folder / "nested/aside.sqlite"));
    expectRefused(database);
}

// A link to a file yet to be made (a library on another disk, linked before the first start): the
// file is made at the end of the links, private, and locked for every name that reaches it.
TEST(DatabaseServeLock, ALinkToAFileYetToBeMadeGetsThePrivateFileLocked) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "disk");
    const auto target = folder / "disk/library.sqlite";
    std::filesystem::create_symlink("disk/library.sqlite", folder / "first.sqlite");
    std::filesystem::create_symlink(folder / "first.sqlite", folder / "library.sqlite");

    const auto lock = DatabaseServeLock::acquire(folder / "library.sqlite");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "library.sqlite"));
    struct stat made {};
    ASSERT_EQ(::stat(target.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    for (const auto& path : {folder / "library.sqlite", folder / "first.sqlite", target}) {
        SCOPED_TRACE(path.string());
        expectRefused(path);
    }

    // A link whose target folder is missing (a disk that is not mounted) makes nothing there.
    std::filesystem::create_symlink(folder / "unmounted/library.sqlite", folder / "away.sqlite");
    EXPECT_FALSE(DatabaseServeLock::acquire(folder / "away.sqlite", 100ms));
    EXPECT_FALSE(std::filesystem::exists(folder / "unmounted"));
}

// A path without a regular file gets no lock, at once: the store's open says what is wrong with it.
TEST(DatabaseServeLock, APathThatHoldsNoRegularFileGetsNoLock) {
    TemporaryDirectory folder;
    const auto fifo = folder / "fifo.sqlite";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(DatabaseServeLock::acquire(fifo));
    EXPECT_FALSE(DatabaseServeLock::acquire(folder.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

} // namespace
} // namespace tolvar
