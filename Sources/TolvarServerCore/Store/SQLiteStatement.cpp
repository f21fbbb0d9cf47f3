#include "Store/SQLiteStatement.hpp"

#include <cstring>

namespace tolvar::sqlite {

std::string errorMessage(sqlite3* connection) {
    if (connection == nullptr) return "Unknown SQLite error";
    const char* message = sqlite3_errmsg(connection);
    if (message == nullptr || *message == '\0') return "Unknown SQLite error";
    return message;
}

Statement::Statement(sqlite3* connection, std::string_view sql) : connection_(connection) {
    if (connection_ == nullptr) throw failure(nullptr);
    const int result =
        sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (result != SQLITE_OK || statement_ == nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw failure(connection_);
    }
}

void Statement::check(int result) const {
    if (result != SQLITE_OK) throw failure(connection_);
}

void Statement::bind(int position, std::string_view text) {
    // Like a C string, the bound text ends at its first NUL.
    const auto end = std::memchr(text.data(), '\0', text.size());
    const auto length =
        end ? static_cast<const char*>(end) - text.data() : static_cast<std::ptrdiff_t>(text.size());
    check(sqlite3_bind_text64(statement_, position, text.data(), static_cast<sqlite3_uint64>(length),
                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int position, int value) { check(sqlite3_bind_int(statement_, position, value)); }

void Statement::bind(int position, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, position, value));
}

void Statement::bind(int position, double value) { check(sqlite3_bind_double(statement_, position, value)); }

void Statement::bind(int position, std::nullptr_t) { check(sqlite3_bind_null(statement_, position)); }

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw failure(connection_);
}

void Statement::stepDone() {
    if (step()) throw failure(connection_);
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::optional<std::string> Statement::text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string Statement::requiredText(int column) const {
    auto value = text(column);
    if (!value) throw StoreError::corruptRow();
    return std::move(*value);
}

std::optional<std::int32_t> Statement::optionalInt32(int column) const {
    if (isNull(column)) return std::nullopt;
    return int32(column);
}

std::optional<double> Statement::optionalReal(int column) const {
    if (isNull(column)) return std::nullopt;
    return real(column);
}

std::optional<Date> Statement::optionalDate(int column) const {
    if (isNull(column)) return std::nullopt;
    return date(column);
}

std::optional<UUID> Statement::uuid(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) return std::nullopt;
    return UUID::parse(std::string_view(reinterpret_cast<const char*>(bytes),
                                        static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))));
}

UUID Statement::requiredUUID(int column) const {
    const auto value = uuid(column);
    if (!value) throw StoreError::corruptRow();
    return *value;
}

} // namespace tolvar::sqlite
