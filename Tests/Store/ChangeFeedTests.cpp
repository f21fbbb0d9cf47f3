/*
 * Tests the log of library changes that a client reads page by page. A cursor holds a revision and
 * a row id and travels as a text token; a page starts after its cursor and returns the cursor for
 * the next one. Rows are written by raw SQL so that their ids, revisions and times are known, and
 * the store then pages through them, judges whether a cursor is still usable and prunes old rows.
 * Pruning is what makes cursors expire, since a client may miss rows deleted after its position.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

class ChangeFeedTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};

    // Appends `count` change rows of one revision at the given time.
    void append(std::int64_t revision, int count, double changedAt = 1000) {
        // The id is left to SQLite, so the rows of a new file are numbered 1, 2, 3 in the order of
        // the calls. The cursors expected by the tests are worked out from these numbers.
        for (int i = 0; i < count; ++i)
            db.exec("INSERT INTO library_changes (revision, entity_type, entity_id, operation, changed_at) "
                    "VALUES (" +
                    std::to_string(revision) + ", 'track', '" + UUID::random().uuidString() +
                    "', 'upsert', " + std::to_string(changedAt) + ");");
    }
};

} // namespace

TEST(ChangeLogCursorTest, TokensRoundTrip) {
    // The largest 64-bit revision is included because it would lose digits if decoding went
    // through a double.
    for (const auto cursor :
         {ChangeLogCursor{0, 0}, ChangeLogCursor{42, 7}, ChangeLogCursor{INT64_MAX, 123456789}}) {
        EXPECT_EQ(ChangeLogCursor::decode(cursor.encoded()), cursor);
        // Tokens use the URL-safe alphabet without padding, so they fit in a query string
        // unescaped.
        EXPECT_EQ(cursor.encoded().find_first_of("+/="), std::string::npos);
    }
    // {"revision":3,"rowID":9}
    EXPECT_EQ((ChangeLogCursor{3, 9}.encoded()), "eyJyZXZpc2lvbiI6Mywicm93SUQiOjl9");
}

TEST(ChangeLogCursorTest, Decoding) {
    // Text that is a whole number counts as a bare revision with row 0. A sign is accepted, but a
    // negative value, surrounding spaces or a number beyond 64 bits is refused. Other text has to
    // decode to an object with both members; padding may be absent or correct, but not too long.
    const struct {
        const char* text;
        std::optional<ChangeLogCursor> expected;
    } cases[] = {
        {"0", ChangeLogCursor{0, 0}},
        {"+7", ChangeLogCursor{7, 0}},
        {"-0", ChangeLogCursor{0, 0}},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"eyJyZXZpc2lvbiI6Mywicm93SUQiOjl9", ChangeLogCursor{3, 9}},
        // {"revision":3,"rowID":9,"x":1}: extra members are ignored
        {"eyJyZXZpc2lvbiI6Mywicm93SUQiOjksIngiOjF9", ChangeLogCursor{3, 9}},
        // {"revision":-3,"rowID":9}
        {"eyJyZXZpc2lvbiI6LTMsInJvd0lEIjo5fQ", std::nullopt},
        // {"revision":3}
        {"eyJyZXZpc2lvbiI6M30", std::nullopt},
        // {"revision":1,"rowID":2} padded, and in the standard alphabet with padding
        {"eyJyZXZpc2lvbiI6MSwicm93SUQiOjJ9", ChangeLogCursor{1, 2}},
        {"eyJyZXZpc2lvbiI6MTAsInJvd0lEIjoyfQ==", ChangeLogCursor{10, 2}},
        {"eyJyZXZpc2lvbiI6MTAsInJvd0lEIjoyfQ===", std::nullopt},
        {"eyJyZXZpc2lvbiI6MTAs InJvd0lEIjoyfQ", std::nullopt},
        {"not*base64", std::nullopt},
        {"bm90IGpzb24", std::nullopt}, // "not json"
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChangeLogCursor::decode(c.text), c.expected) << c.text;
}

TEST_F(ChangeFeedTest, PagesFollowTheLogAndClampTheirLimit) {
    // An empty log gives an empty page without a next cursor.
    EXPECT_EQ(store.changePage({0, 0}, 10), ChangeLogPage{});
    // Rows 1 to 3 belong to revision 1, rows 4 and 5 to revision 2 and row 6 to revision 3, so the
    // full page ends at {3, 6} and index 3 is the first row of revision 2.
    append(1, 3);
    append(2, 2);
    append(3, 1);
    const auto all = store.changePage({0, 0}, 100);
    ASSERT_EQ(all.changes.size(), 6u);
    EXPECT_EQ(all.nextCursor, (ChangeLogCursor{3, 6}));
    EXPECT_EQ(all.changes[3].revision, 2);
    EXPECT_EQ(all.changes[0].entityType, LibraryEntityType::track);
    EXPECT_TRUE(store.changePage(*all.nextCursor, 100).changes.empty());

    // A limit below one is raised to one, so a page over a log with further rows still moves
    // forward.
    EXPECT_EQ(store.changePage({0, 0}, 0).changes.size(), 1u);
    EXPECT_EQ(store.changePage({0, 0}, -5).changes.size(), 1u);
    // Inside a revision the page continues with its next row, then the later revisions.
    const auto middle = store.changePage({1, 2}, 2);
    // After row 2 come row 3, still in revision 1, and row 4 in revision 2.
    ASSERT_EQ(middle.changes.size(), 2u);
    EXPECT_EQ(middle.changes[0], all.changes[2]);
    EXPECT_EQ(middle.nextCursor, (ChangeLogCursor{2, 4}));
    // A plain revision skips all rows of that revision, leaving rows 4, 5 and 6.
    EXPECT_EQ(store.changes(1, 100).size(), 3u);
    EXPECT_EQ(store.changes(0, 0).size(), 1u);

    // The log now holds 1206 rows, and the requested 5000 is cut to 1000.
    append(4, 1200);
    EXPECT_EQ(store.changePage({0, 0}, 5000).changes.size(), 1000u);

    // Operation names are matched with their case. A row that cannot be read makes the whole read
    // fail instead of being skipped, which would hide a change from the client.
    db.exec("UPDATE library_changes SET operation = 'Upsert' WHERE id = 2;");
    EXPECT_THROW(store.changePage({0, 0}, 5), StoreError);
    EXPECT_THROW(store.changes(0, 5), StoreError);
}

TEST_F(ChangeFeedTest, ExpiryAndCursorPlacement) {
    // Nothing has been lost from an empty log, so no cursor counts as expired, and a revision is
    // placed at row 0.
    EXPECT_FALSE(store.isChangeCursorExpired({5, 0}));
    EXPECT_EQ(store.changeCursor(5), (ChangeLogCursor{5, 0}));
    append(1, 1);
    EXPECT_FALSE(store.isChangeCursorExpired({0, 0}));
    append(2, 2);
    append(3, 2);
    db.exec("DELETE FROM library_changes WHERE id < 3;"); // oldest retained row is 3
    // Only the row id counts, not the revision. After row 1 the next row would be 2, which is
    // gone; after row 2 it is 3, which is still there.
    EXPECT_TRUE(store.isChangeCursorExpired({9, 1}));
    EXPECT_FALSE(store.isChangeCursorExpired({0, 2}));
    EXPECT_TRUE(store.isChangeCursorExpired(*ChangeLogCursor::decode("7"))); // a plain revision has row 0

    // The cursor goes to the last row at or below the revision: row 3 for revision 2 and row 5 for
    // revision 9. Revision 1 has no rows left, so it is placed just before the oldest one, at row
    // 2, and is not expired.
    EXPECT_EQ(store.changeCursor(2), (ChangeLogCursor{2, 3}));
    EXPECT_EQ(store.changeCursor(1), (ChangeLogCursor{1, 2}));
    EXPECT_EQ(store.changeCursor(9), (ChangeLogCursor{9, 5}));
    const auto placed = store.changeCursor(2);
    EXPECT_FALSE(store.isChangeCursorExpired(placed));
    const auto page = store.changePage(placed, 10);
    ASSERT_EQ(page.changes.size(), 2u);
    EXPECT_EQ(page.changes[0].revision, 3);
}

TEST_F(ChangeFeedTest, PruningByAgeAndCount) {
    append(1, 2, 100);
    append(2, 2, 200);
    append(3, 3, 300);
    store.pruneChanges(Date{400}, 100000, 200); // cutoff 200: the row at the cutoff stays
    EXPECT_EQ(db.query("SELECT group_concat(id) FROM library_changes;"), "3,4,5,6,7");
    // A gap in the identifiers: the newest three rows are counted, not taken from the newest one.
    db.exec("DELETE FROM library_changes WHERE id = 4;");
    // The huge age puts the cutoff far in the past, so from here on only the count removes rows.
    store.pruneChanges(Date{400}, 3, 1e9);
    EXPECT_EQ(db.query("SELECT group_concat(id) FROM library_changes;"), "5,6,7");
    store.pruneChanges(Date{400}, 3, 1e9);
    EXPECT_EQ(db.query("SELECT group_concat(id) FROM library_changes;"), "5,6,7");
    store.pruneChanges(Date{400}, 2, 1e9);
    EXPECT_EQ(db.query("SELECT group_concat(id) FROM library_changes;"), "6,7");
    // A count of zero still keeps the newest row.
    store.pruneChanges(Date{400}, 0, 1e9);
    EXPECT_EQ(db.query("SELECT group_concat(id) FROM library_changes;"), "7");
}

TEST(LibraryChangeTest, JSONForm) {
    const auto id = UUID::random();
    const LibraryChange change{42, LibraryEntityType::album, id, LibraryChangeOperation::upsert};
    const auto j = change.toJSON();
    // The members come out in alphabetical order without spaces, so the text can be compared as a
    // whole.
    EXPECT_EQ(json::dump(j), "{\"entityID\":\"" + id.uuidString() +
                                 "\",\"entityType\":\"album\",\"operation\":\"upsert\",\"revision\":42}");
    EXPECT_EQ(LibraryChange::fromJSON(j), change);
    auto wrong = j;
    // An unknown operation and a missing member are both reported as a JSON error.
    wrong["operation"] = "update";
    EXPECT_THROW(LibraryChange::fromJSON(wrong), json::JsonError);
    auto missing = j;
    missing.erase("revision");
    EXPECT_THROW(LibraryChange::fromJSON(missing), json::JsonError);
    EXPECT_EQ(rawValue(LibraryChangeOperation::delete_), "delete");
    EXPECT_EQ(libraryEntityType("album"), LibraryEntityType::album);
    // Names are case-sensitive, and an unknown one gives no value instead of throwing.
    EXPECT_EQ(libraryEntityType("Album"), std::nullopt);
}
