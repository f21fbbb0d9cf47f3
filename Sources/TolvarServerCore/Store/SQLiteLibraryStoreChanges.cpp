#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>

// The change feed: pages of the change log after a cursor, the expiry test and pruning.
namespace tolvar {

namespace {

LibraryChange decodeChange(const sqlite::Statement& row, int first) {
    const auto entityType = libraryEntityType(row.text(first + 1).value_or(""));
    const auto entityID = row.uuid(first + 2);
    const auto operation = libraryChangeOperation(row.text(first + 3).value_or(""));
    if (!entityType || !entityID || !operation) throw StoreError::corruptRow();
    return LibraryChange{row.int64(first), *entityType, *entityID, *operation};
}

} // namespace

ChangeLogPage SQLiteLibraryStore::changePage(const ChangeLogCursor& after, int limit) {
    const int clamped = std::clamp(limit, 1, 1000);
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT id, revision, entity_type, entity_id, operation FROM library_changes "
                                "WHERE (revision, id) > (?, ?) ORDER BY revision, id "
                                "LIMIT ?;");
        query.bindAll(after.revision, after.rowID, clamped);
        ChangeLogPage page;
        while (query.step()) {
            page.changes.push_back(decodeChange(query, 1));
            page.nextCursor = ChangeLogCursor{query.int64(1), query.int64(0)};
        }
        return page;
    });
}

bool SQLiteLibraryStore::isChangeCursorExpired(const ChangeLogCursor& cursor) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT id FROM library_changes ORDER BY id ASC LIMIT 1;");
        if (!query.step()) return false;
        return cursor.rowID < query.int64(0) - 1;
    });
}

ChangeLogCursor SQLiteLibraryStore::changeCursor(std::int64_t atOrBefore) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT COALESCE(\n"
                                            "    (SELECT MAX(id) FROM library_changes WHERE revision <= ?),\n"
                                            "    (SELECT MIN(id) - 1 FROM library_changes),\n"
                                            "    0\n"
                                            ");");
        query.bind(1, atOrBefore);
        if (!query.step()) throw StoreError::corruptRow();
        return ChangeLogCursor{atOrBefore, query.int64(0)};
    });
}

void SQLiteLibraryStore::pruneChanges(Date now, int retainAtMost, double maximumAge) {
    WriterLock lock(writer_);
    {
        sqlite::Statement byAge(database_, "DELETE FROM library_changes WHERE changed_at < ?;");
        byAge.bind(1, now.secondsSince1970 - maximumAge);
        byAge.stepDone();
    }
    // The rows outside the newest `retainAtMost` identifiers are those below the last identifier
    // kept (identifiers are unique); with fewer rows there is no such identifier and nothing goes.
    // A range on the row identifier, rather than a look-up of every row in the kept set. When the
    // identifiers follow one another, as appending and pruning leave them, the last one kept follows
    // from the newest and the count, which take no walk over the kept rows.
    const int keep = std::max(retainAtMost, 1);
    {
        sqlite::Statement bounds(database_,
                                 "SELECT (SELECT MIN(id) FROM library_changes), (SELECT MAX(id) FROM "
                                 "library_changes), (SELECT COUNT(*) FROM library_changes);");
        if (!bounds.step()) throw StoreError::corruptRow();
        const auto first = bounds.int64(0);
        const auto last = bounds.int64(1);
        const auto rows = bounds.int64(2);
        if (rows <= keep) return;
        if (last - first + 1 == rows) {
            sqlite::Statement below(database_, "DELETE FROM library_changes WHERE id < ?;");
            below.bind(1, last - keep + 1);
            below.stepDone();
            return;
        }
    }
    sqlite::Statement byCount(database_,
                              "DELETE FROM library_changes WHERE id < (SELECT id FROM library_changes "
                              "ORDER BY id DESC LIMIT 1 OFFSET ?);");
    byCount.bind(1, keep - 1);
    byCount.stepDone();
}

std::vector<LibraryChange> SQLiteLibraryStore::changes(std::int64_t after, int limit) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT revision, entity_type, entity_id, operation FROM library_changes "
                                "WHERE revision > ? ORDER BY revision, id LIMIT ?;");
        query.bindAll(after, std::max(limit, 1));
        std::vector<LibraryChange> result;
        while (query.step())
            result.push_back(decodeChange(query, 0));
        return result;
    });
}

} // namespace tolvar
