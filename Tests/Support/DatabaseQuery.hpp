#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvar::testing {

// The first column of the first row of `sql` on a read-only connection of its own, closed again at
// once; nothing while the database or its tables cannot be read (not made yet, or gone).
inline std::optional<std::string> queryNow(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::optional<std::string> row;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            row = text != nullptr ? text : "NULL";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return row;
}

} // namespace tolvar::testing
