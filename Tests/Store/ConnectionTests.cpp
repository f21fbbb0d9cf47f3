#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

class ConnectionTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "a" / "b" / "index.sqlite";
    SQLiteLibraryStore store{file};
};

template <class Body> StoreError storeErrorOf(Body&& body) {
    try {
        body();
    } catch (const StoreError& error) {
        return error;
    }
    ADD_FAILURE() << "no StoreError";
    return StoreError::corruptRow();
}

} // namespace

TEST(StoreErrorTest, DescriptionsAreFixed) {
    EXPECT_STREQ(StoreError::openFailed("/x/y.sqlite").what(), "Unable to open index database: /x/y.sqlite");
    EXPECT_STREQ(StoreError::sqlite("boom").what(), "SQLite error: boom");
    EXPECT_STREQ(StoreError::corruptRow().what(), "SQLite index contains an invalid row.");
    EXPECT_STREQ(StoreError::invalidScanRoots().what(),
                 "A scan commit must be scoped to exactly one library root.");
    EXPECT_STREQ(StoreError::invalidEndpoint().what(),
                 "The Server endpoint does not satisfy the configured security contract.");
}

TEST(StoreOpenTest, FailuresNameTheirCause) {
    TemporaryDirectory folder;
    // The database's folder cannot be made: the file system's own error.
    tolvar::testing::writeFile(folder / "plain", "x");
    EXPECT_THROW(SQLiteLibraryStore(folder / "plain" / "index.sqlite"), std::filesystem::filesystem_error);

    // A file that is not a database fails at its first statement.
    tolvar::testing::writeFile(folder / "junk.sqlite", std::string(4096, 'j'));
    const auto error = storeErrorOf([&] { SQLiteLibraryStore store(folder / "junk.sqlite"); });
    EXPECT_EQ(error.code(), StoreError::Code::sqlite);
    EXPECT_STREQ(error.what(), "SQLite error: file is not a database");
}

TEST(StoreOpenTest, OpenFailureReportsTheFullPath) {
    TemporaryDirectory folder;
    // A folder where the file should be: SQLite cannot open it for writing.
    const auto path = folder / "index.sqlite";
    std::filesystem::create_directories(path);
    const auto error = storeErrorOf([&] { SQLiteLibraryStore store(path); });
    EXPECT_EQ(error.code(), StoreError::Code::openFailed);
    EXPECT_EQ(error.what(), "Unable to open index database: " + path.string());
}

TEST_F(ConnectionTest, SecondOpenKeepsTheData) {
    store.execute("INSERT INTO library_roots (id, path) VALUES ('R', '/music');");
    SQLiteLibraryStore again(file);
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT id, path FROM library_roots;"), "R|/music");
}

TEST_F(ConnectionTest, ExecuteRunsStatementsInOrderWithoutAnImplicitTransaction) {
    const auto error = storeErrorOf([&] {
        store.execute(
            "INSERT INTO library_roots (id, path) VALUES ('R1', '/a'); INSERT INTO library_roots (id, path) "
            "VALUES ('R2', '/a');");
    });
    EXPECT_STREQ(error.what(), "SQLite error: UNIQUE constraint failed: library_roots.path");
    EXPECT_EQ(error.payload(), "UNIQUE constraint failed: library_roots.path");
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT id FROM library_roots;"), "R1");
}

TEST_F(ConnectionTest, ExecuteWithBindingsBindsRealParametersInOrder) {
    store.execute("CREATE TABLE t (a, b, c);");
    store.execute("INSERT INTO t VALUES (1, 2, 3);", {});
    store.execute("INSERT INTO t VALUES (?, ?, ?);", {1.5, -2, 3e10});
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT a, b, c, typeof(b) FROM t;"), "1|2|3|integer\n1.5|-2.0|30000000000.0|real");
    EXPECT_THROW(store.execute("INSERT INTO t VALUES (?, ?);", {1, 2, 3}), StoreError); // a third parameter
    EXPECT_THROW(store.execute("INSERT INTO missing VALUES (?);", {1}), StoreError);
    EXPECT_THROW(store.execute("  ", {}), StoreError); // prepares to no statement
}

TEST_F(ConnectionTest, BoundTextIsCopiedAndEndsAtNul) {
    store.execute("CREATE TABLE t (v TEXT);");
    auto lock = store.lockWriter();
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store.database(), "INSERT INTO t VALUES (?);", -1, &statement, nullptr),
              SQLITE_OK);
    {
        std::string text("caller's text");
        text.push_back('\0');
        text += "hidden";
        store.bind(text, 1, statement);
        text.assign(text.size(), 'x'); // the caller's copy is gone
    }
    store.stepDone(statement);
    EXPECT_THROW(store.bind("x", 5, statement), StoreError); // no such parameter
    sqlite3_finalize(statement);
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT v, length(v) FROM t;"), "caller's text|13");
}

TEST_F(ConnectionTest, ColumnProbeIsExactAndSafeForMissingTables) {
    EXPECT_TRUE(store.table("assets", "cue_backed"));
    EXPECT_FALSE(store.table("assets", "Cue_Backed"));
    EXPECT_FALSE(store.table("assets", "nothing"));
    EXPECT_FALSE(store.table("no_such_table", "id"));
}

TEST_F(ConnectionTest, FailingStepNeverPassesForTheEndOfAList) {
    // The second row overflows: the read must fail, not return one row.
    auto lock = store.lockWriter();
    sqlite::Statement rows(store.database(),
                           "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v "
                           "< 3) SELECT CASE WHEN v = 2 THEN abs(-9223372036854775807 - 1) ELSE v "
                           "END FROM n;");
    ASSERT_TRUE(rows.step());
    const auto error = storeErrorOf([&] { rows.step(); });
    EXPECT_STREQ(error.what(), "SQLite error: integer overflow");
}

TEST_F(ConnectionTest, FailedTransactionRollsBackAndLeavesTheStoreUsable) {
    const auto error = storeErrorOf([&] {
        store.transaction([&] {
            store.execute("INSERT INTO library_roots (id, path) VALUES ('R1', '/a');");
            store.execute("INSERT INTO library_roots (id, path) VALUES ('R2', '/a');");
        });
    });
    EXPECT_STREQ(error.what(), "SQLite error: UNIQUE constraint failed: library_roots.path");
    const int answer = store.transaction([&] {
        store.execute("INSERT INTO library_roots (id, path) VALUES ('R3', '/b');");
        return 42;
    });
    EXPECT_EQ(answer, 42);
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT id FROM library_roots;"), "R3");
    EXPECT_EQ(store.message(), "not an error");
}

// Closing at exit lets a commit under way end (or gives up when it outlasts the patience), then
// leaves every commit in the database file and removes the log, even with the store's readers and
// token watch open; reads of other threads then fail instead of touching a closed connection.
TEST_F(ConnectionTest, CloseForExitLeavesEveryCommitInTheFileAndRemovesTheLog) {
    store.execute("INSERT INTO library_roots (id, path) VALUES ('FIRST', '/music/a');");
    EXPECT_FALSE(store.isValidPairingToken("no such token")); // sets the token watch up
    std::promise<void> inside, release;
    std::thread commit([&] {
        store.transaction([&] {
            store.execute("INSERT INTO library_roots (id, path) VALUES ('LATE', '/music/late');");
            inside.set_value();
            release.get_future().wait();
        });
    });
    inside.get_future().wait();
    // Reads of another thread meanwhile run on pooled connections, which stay open afterwards.
    EXPECT_TRUE(store.pairedClients().empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.closeForExit(std::chrono::milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    release.set_value();
    commit.join();
    // A close that gave up leaves the store as it was.
    store.execute("INSERT INTO library_roots (id, path) VALUES ('AFTER', '/music/after');");

    ASSERT_TRUE(store.closeForExit(std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    std::async(std::launch::async, [&] {
        EXPECT_THROW(store.pairedClients(), StoreError);
        EXPECT_THROW(store.isValidPairingToken("no such token"), StoreError);
    }).get();
    const auto copy = folder / "copy.sqlite";
    std::filesystem::copy_file(file, copy);
    EXPECT_EQ(RawDatabase(copy).query("SELECT COUNT(*) FROM library_roots;"), "3");
}

// A store opened again and again beside one that is held (a window's poll beside a scan) takes no
// descriptor that it does not give back: the marks of one file share one descriptor per file.
TEST_F(ConnectionTest, OpensBesideAHeldStoreLeaveTheProcessDescriptorsAsTheyWere) {
    const auto descriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    // The first one warms what a process opens once (SQLite's own, the folder).
    { SQLiteLibraryStore warm(file); }
    const auto before = descriptors();
    for (int open = 0; open < 300; ++open) {
        SQLiteLibraryStore again(file);
        ASSERT_NO_THROW(again.pairedClients());
    }
    EXPECT_EQ(descriptors(), before);
}
