#include "Store/StoreTestSupport.hpp"
#include "Store/WalCheckpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

constexpr std::uintmax_t kPage = 4096;

// Adds `rows` rows of about one page each in one transaction.
void fill(RawDatabase& database, int rows) {
    database.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows) + ") INSERT INTO filler SELECT zeroblob(4000) FROM n;");
}

template <class Condition> bool within10Seconds(Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class WalCheckpointerTest : public ::testing::Test {
protected:
    void SetUp() override { database.exec("PRAGMA journal_mode=WAL; CREATE TABLE filler(data BLOB);"); }

    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    RawDatabase database{file};
    WalCheckpointer checkpointer{file, 100};
};

} // namespace

TEST_F(WalCheckpointerTest, ALogPastTheThresholdIsCopiedBackWithoutAClose) {
    checkpointer.attach(database.handle(), [](sqlite3*) { return true; });
    fill(database, 50);
    EXPECT_EQ(checkpointer.completedCheckpoints(), 0) << "the log is still under the threshold";

    fill(database, 400);
    ASSERT_TRUE(within10Seconds([&] { return checkpointer.completedCheckpoints() >= 1; }));
    EXPECT_GE(std::filesystem::file_size(file), 450 * kPage);

    // Commits while checkpoints run, and a stop while one may be under way, lose nothing.
    for (int round = 0; round < 5; ++round)
        fill(database, 300);
    checkpointer.stop();
    checkpointer.stop();
    EXPECT_EQ(database.query("SELECT count(*) FROM filler;"), "1950");
    EXPECT_EQ(database.query("PRAGMA integrity_check;"), "ok");
}

TEST_F(WalCheckpointerTest, AfterStopTheConnectionCheckpointsInItsCommitsAgain) {
    checkpointer.attach(database.handle(), [](sqlite3*) { return true; });
    checkpointer.stop();
    fill(database, 400);
    // SQLite's own checkpoint ran inside that commit: the rows are in the file already.
    EXPECT_GE(std::filesystem::file_size(file), 400 * kPage);
    EXPECT_EQ(checkpointer.completedCheckpoints(), 0);
}

TEST_F(WalCheckpointerTest, AMissingFileHandsCheckpointsBackToTheConnection) {
    // No connection of its own on a file that is not there: the connection keeps its own checkpoint,
    // at the same threshold.
    WalCheckpointer elsewhere(folder / "gone" / "index.sqlite", 100);
    elsewhere.attach(database.handle(), [](sqlite3*) { return true; });
    fill(database, 400);
    EXPECT_GE(std::filesystem::file_size(file), 400 * kPage);
    EXPECT_EQ(elsewhere.completedCheckpoints(), 0);
}
