/*
 * Gives tests direct SQL access to a database file, next to the store that has it open. A failure
 * to open the file, to run a statement in `exec` or to prepare one in `query` is thrown as an
 * exception, so a broken fixture stops the test at once.
 */
#pragma once

#include "Support/TestSupport.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace tolvar::testing {

// A plain connection of its own to a database file, for setting up fixtures and looking at rows
// the way another program would.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
        // The store may hold a lock on the same file; SQLite then retries for up to 5 seconds
        // before it reports busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDatabase() { sqlite3_close(db_); }
    // The object owns its connection, and a copy would close it a second time.
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    sqlite3* handle() const { return db_; }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied before sqlite3_free releases the text it comes from.
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Rows as lines, columns joined by "|", NULL written as "NULL".
    std::string query(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        std::string out;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (!out.empty()) out += "\n";
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                if (c > 0) out += "|";
                const auto* text = sqlite3_column_text(statement, c);
                // SQLite returns a null pointer for NULL, which must not be appended as a string.
                out += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
        }
        sqlite3_finalize(statement);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace tolvar::testing
