#pragma once

#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"
#include "Store/StoreError.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvar::sqlite {

// The connection's current error message, or "Unknown SQLite error" without a connection or a message.
std::string errorMessage(sqlite3* connection);
inline StoreError failure(sqlite3* connection) { return StoreError::sqlite(errorMessage(connection)); }

// Keeps the statements prepared on `connection` for reuse by later statements of the same SQL text
// (at most kMaximumCachedStatements, the least recently used one goes first). Only for a connection
// that is used by one thread at a time and closed with `closeConnection`.
void cacheStatements(sqlite3* connection);
// Finalizes the connection's cached statements, then closes it. Returns sqlite3_close's result.
int closeConnection(sqlite3* connection) noexcept;
// How many statements the connection keeps, in use or idle; 0 for one without a cache.
std::size_t cachedStatementCount(sqlite3* connection);

inline constexpr std::size_t kMaximumCachedStatements = 96;

namespace detail {
struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    std::uint64_t lastUse = 0;
    bool inUse = false;
    // Its connection was closed while it was in use: the statement's user finalizes it.
    bool orphaned = false;
};
} // namespace detail

// One prepared statement, finalized when it goes out of scope, or, on a connection that caches
// statements, reset with its bindings cleared and kept for the next user of the same SQL text (a
// text already in use gets a statement of its own). Binds by the store's value forms (identifiers
// as upper-case text, times as REAL seconds, booleans as 1/0) and reads them back.
// Only on the thread that uses its connection at that moment.
class Statement {
public:
    // Throws StoreError::sqlite when preparing fails or yields no statement.
    Statement(sqlite3* connection, std::string_view sql);
    ~Statement() { release(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept
        : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)),
          cached_(std::exchange(other.cached_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;

    sqlite3_stmt* handle() const noexcept { return statement_; }
    sqlite3* connection() const noexcept { return connection_; }

    // Each throws StoreError::sqlite when SQLite refuses the binding. Positions count from 1.
    // Text is copied by SQLite and ends at its first NUL character.
    void bind(int position, std::string_view text);
    void bind(int position, const std::string& text) { bind(position, std::string_view(text)); }
    void bind(int position, const char* text) { bind(position, std::string_view(text)); }
    void bind(int position, const UUID& id) { bind(position, id.uuidString()); }
    void bind(int position, int value);
    void bind(int position, std::int64_t value);
    void bind(int position, double value);
    void bind(int position, Date date) { bind(position, date.secondsSince1970); }
    void bind(int position, bool value) { bind(position, value ? 1 : 0); }
    void bind(int position, std::nullptr_t);
    template <class T> void bind(int position, const std::optional<T>& value) {
        if (value)
            bind(position, *value);
        else
            bind(position, nullptr);
    }
    // Binds the values at positions 1, 2, 3 ...
    template <class... Values> Statement& bindAll(const Values&... values) {
        int position = 0;
        (bind(++position, values), ...);
        return *this;
    }

    // True for a row, false for done; every other result throws StoreError::sqlite, so a failing
    // read never passes for the end of a list.
    bool step();
    // Steps once and requires done.
    void stepDone();
    void reset();

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::optional<std::string> text(int column) const;
    // NULL raises StoreError::corruptRow.
    std::string requiredText(int column) const;
    std::int32_t int32(int column) const { return sqlite3_column_int(statement_, column); }
    std::int64_t int64(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    // All 64 bits: a stored 4294967296 is on, not cut to 0.
    bool boolean(int column) const { return int64(column) != 0; }
    Date date(int column) const { return Date{real(column)}; }
    std::optional<std::int32_t> optionalInt32(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::optional<Date> optionalDate(int column) const;
    // NULL or text that is not a UUID reads as absent.
    std::optional<UUID> uuid(int column) const;
    // NULL or text that is not a UUID raises StoreError::corruptRow.
    UUID requiredUUID(int column) const;

private:
    void check(int result) const;
    void release() noexcept;

    sqlite3* connection_;
    sqlite3_stmt* statement_ = nullptr;
    detail::CachedStatement* cached_ = nullptr;
};

} // namespace tolvar::sqlite
