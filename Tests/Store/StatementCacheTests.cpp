/*
 * Checks that reusing prepared statements gives the same results as preparing each one anew. The
 * fixture opens two databases with the same table, one connection with the statement cache and one
 * without. Helpers turn rows and errors into text, so a difference in how a step fails shows up
 * just like a difference in rows. Other tests look at the cache itself: how many statements it
 * holds, where it stops growing, and what closing does while a statement is in use.
 */
#include "Store/SQLiteStatement.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tolvar;
using tolvar::testing::TemporaryDirectory;

namespace {

// `cached` decides only whether cacheStatements is called; the connections are opened alike in all
// else. The caller owns the result and has to close it.
sqlite3* open(const std::filesystem::path& file, bool cached) {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("cannot open " + file.string());
    if (cached) sqlite::cacheStatements(connection);
    return connection;
}

// Uses sqlite3_exec and not sqlite::Statement, so setup and schema changes do not count towards
// the cached statements.
void exec(sqlite3* connection, const std::string& sql) {
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(connection));
}

// Runs `body` and gives what it wrote, or the StoreError it threw.
std::string outcome(const std::function<std::string()>& body) {
    try {
        return body();
    } catch (const StoreError& error) {
        return std::string("error: ") + error.what();
    }
}

// Each row ends in ";" and its columns are parted by "|", so (1, a) and (2, b) give "1|a;2|b;".
// The column count is asked for again after each step, so a statement that SQLite prepared anew
// after a schema change shows its new columns.
std::string rows(sqlite::Statement& statement) {
    std::string out;
    while (statement.step()) {
        for (int column = 0; column < sqlite3_column_count(statement.handle()); ++column)
            out += statement.text(column).value_or("NULL") +
                   (column + 1 < sqlite3_column_count(statement.handle()) ? "|" : "");
        out += ";";
    }
    return out;
}

// The statement is built inside `outcome`, so an error in preparing the text becomes part of the
// result, like one in stepping. It is also released before the caller goes on.
std::string query(sqlite3* connection, const std::string& sql) {
    return outcome([&] {
        sqlite::Statement statement(connection, sql);
        return rows(statement);
    });
}

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cached = open(folder / "cached.sqlite", true);
        plain = open(folder / "plain.sqlite", false);
        for (auto* connection : {cached, plain})
            exec(connection, "CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT UNIQUE);"
                             "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');");
    }
    // SQLITE_OK also shows that the test left no statement in use, as closing would then give
    // SQLITE_BUSY.
    void TearDown() override {
        EXPECT_EQ(sqlite::closeConnection(cached), SQLITE_OK);
        EXPECT_EQ(sqlite::closeConnection(plain), SQLITE_OK);
    }

    TemporaryDirectory folder;
    sqlite3* cached = nullptr;
    sqlite3* plain = nullptr;
};

} // namespace

// The same steps on a caching and a plain connection give the same rows, errors and changes.
TEST_F(StatementCacheTest, ReuseMatchesFreshStatements) {
    // Three rounds, so that from the second one on the texts have been used before and the cache
    // comes into play.
    const auto script = [](sqlite3* connection) {
        std::string transcript;
        const auto select = "SELECT x, y FROM t WHERE x >= ? ORDER BY x;";
        const auto insert = "INSERT INTO t (x, y) VALUES (?, ?);";
        for (int round = 0; round < 3; ++round) {
            transcript += outcome([&] {
                sqlite::Statement statement(connection, select);
                statement.bind(1, round + 1);
                return rows(statement);
            });
            // Unbound parameters of a reused statement are NULL again.
            transcript += outcome([&] {
                sqlite::Statement statement(connection, select);
                return rows(statement);
            });
            transcript += outcome([&] {
                sqlite::Statement statement(connection, insert);
                // In round 1 the insert fails, since "a" is already in the UNIQUE column. Round 2
                // then reuses a statement whose last step was an error.
                statement.bindAll(10 + round, round == 1 ? "a" : "new" + std::to_string(round));
                statement.stepDone();
                return "changes " + std::to_string(sqlite3_changes(connection)) + ";";
            });
            transcript += outcome([&] {
                sqlite::Statement statement(connection, insert);
                // The key stays unbound and so NULL, for which SQLite picks the next rowid: 11 in
                // round 0, after the 10 just inserted. A key left over from the insert before
                // would collide instead. In later rounds the text is already taken and the insert
                // fails.
                statement.bind(2, "unbound key");
                statement.stepDone();
                return "rowid " + std::to_string(sqlite3_last_insert_rowid(connection)) + ";";
            });
            transcript += query(connection, "SELECT missing FROM t;");
            transcript += query(connection, "   ");
            transcript += query(connection, "SELECT count(*), group_concat(y) FROM t;");
        }
        return transcript;
    };
    const auto expected = script(plain);
    EXPECT_EQ(script(cached), expected);
    // Two transcripts without any error would also be equal, so this makes sure the failing steps
    // did fail.
    EXPECT_NE(expected.find("error: SQLite error: UNIQUE constraint failed: t.y"), std::string::npos);
    EXPECT_NE(expected.find("error: SQLite error: no such column: missing"), std::string::npos);
    // The select, the insert and the count(*) query. The text that cannot be prepared and the
    // blank one leave nothing behind.
    EXPECT_EQ(sqlite::cachedStatementCount(cached), 3u);
    EXPECT_EQ(sqlite::cachedStatementCount(plain), 0u);
}

// Nested and recursive use of one text on one connection: each level reads all its own rows.
TEST_F(StatementCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
    const auto sql = "SELECT x FROM t WHERE x > ? ORDER BY x;";
    // Each level keeps its statement open while the next one steps the same text. With a shared
    // statement, the inner level would reset the outer one and its remaining rows would be lost.
    std::function<std::string(int)> walk = [&](int above) {
        sqlite::Statement statement(cached, sql);
        statement.bind(1, above);
        std::string out;
        while (statement.step()) {
            const auto x = statement.int32(0);
            out += std::to_string(x) + "(" + walk(x) + ")";
        }
        return out;
    };
    // Above 0 come 1, 2 and 3; under 1 come 2 and 3, under 2 comes 3, and under 3 nothing. So 1
    // gives 1(2(3())3()), followed by 2(3()) and 3().
    EXPECT_EQ(walk(0), "1(2(3())3())2(3())3()");
    EXPECT_EQ(walk(0), "1(2(3())3())2(3())3()");
    // Four levels were open at once at the deepest point, but only one statement is kept for the
    // text.
    EXPECT_EQ(sqlite::cachedStatementCount(cached), 1u);
}

// A statement abandoned mid-iteration by an exception holds no lock and starts afresh when reused.
TEST_F(StatementCacheTest, StatementLeftByAnExceptionIsResetBeforeReuse) {
    const auto sql = "SELECT x FROM t WHERE x >= ? ORDER BY x;";
    try {
        sqlite::Statement statement(cached, sql);
        statement.bind(1, 2);
        // One step leaves rows unread, so the statement is still active when the exception
        // destroys it.
        ASSERT_TRUE(statement.step());
        throw std::runtime_error("abandoned");
    } catch (const std::runtime_error&) {
    }
    // Goes through the statements SQLite itself lists for the connection, which takes in those
    // held by the cache.
    for (auto* statement = sqlite3_next_stmt(cached, nullptr); statement;
         statement = sqlite3_next_stmt(cached, statement))
        EXPECT_FALSE(sqlite3_stmt_busy(statement));
    // Autocommit is on, so no transaction was left open.
    EXPECT_NE(sqlite3_get_autocommit(cached), 0);
    // The bound 2 is gone: NULL matches nothing.
    EXPECT_EQ(query(cached, sql), "");
    EXPECT_EQ(outcome([&] {
                  sqlite::Statement statement(cached, sql);
                  statement.bind(1, 1);
                  return rows(statement);
              }),
              "1;2;3;");
    // A pending read would make this fail with "database table is locked".
    EXPECT_NO_THROW(exec(cached, "DROP TABLE t;"));
}

// A cached statement follows schema changes, and a dropped table fails the way a fresh statement does.
TEST_F(StatementCacheTest, SchemaChangeThenReuse) {
    EXPECT_EQ(query(cached, "SELECT * FROM t ORDER BY x;"), "1|a;2|b;3|c;");
    // The text stays the same while its result grows from two columns to three.
    for (auto* connection : {cached, plain})
        exec(connection, "ALTER TABLE t ADD COLUMN z TEXT DEFAULT 'z';");
    EXPECT_EQ(query(cached, "SELECT * FROM t ORDER BY x;"), "1|a|z;2|b|z;3|c|z;");
    for (auto* connection : {cached, plain})
        exec(connection, "DROP TABLE t;");
    const auto expected = query(plain, "SELECT * FROM t ORDER BY x;");
    EXPECT_EQ(expected, "error: SQLite error: no such table: t");
    EXPECT_EQ(query(cached, "SELECT * FROM t ORDER BY x;"), expected);
}

// Closing finalizes every cached statement; one still in use is finalized by its user; the cache
// stays bounded and an evicted text is prepared again.
TEST_F(StatementCacheTest, CloseAndBound) {
    // Each number makes a new text, ten more than the cache may hold. Every query must give its
    // result whether or not its text is kept.
    for (std::size_t i = 0; i < sqlite::kMaximumCachedStatements + 10; ++i)
        EXPECT_EQ(query(cached, "SELECT " + std::to_string(i) + ";"), std::to_string(i) + ";");
    EXPECT_EQ(sqlite::cachedStatementCount(cached), sqlite::kMaximumCachedStatements);
    EXPECT_EQ(query(cached, "SELECT 0;"), "0;");

    // A connection of its own, since it is closed here and TearDown still has to close `cached`.
    auto* other = open(folder / "cached.sqlite", true);
    {
        sqlite::Statement first(other, "SELECT x FROM t;");
        sqlite::Statement inUse(other, "SELECT y FROM t ORDER BY x;");
        ASSERT_TRUE(inUse.step());
        // The move happens in the middle of reading: the row reached by `inUse` must still be
        // readable through `moved`.
        sqlite::Statement moved(std::move(inUse));
        // The refused close must leave the statement in use alone, which the read after it checks.
        EXPECT_EQ(sqlite::closeConnection(other), SQLITE_BUSY);
        EXPECT_EQ(moved.text(0), "a");
    }
    // sqlite3_close refuses while a statement is left, so SQLITE_OK shows that both were finalized
    // at the end of the block and not put back into the cache.
    EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
}
