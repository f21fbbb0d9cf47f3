/*
 * Runs SQL through prepared statements that are either private to one Statement object or borrowed
 * from a per-connection cache. A process-wide map ties a connection to its cache; the Statement
 * constructor looks there first and prepares a private statement when there is no cache or the
 * cache declines. The caller then binds, steps and reads columns, and release() finalizes the
 * statement or hands it back. Connections given to cacheStatements must end in closeConnection,
 * because SQLite does not close a connection that still has unfinalized statements. Failures in
 * preparing, binding and stepping surface as exceptions carrying the connection's message.
 */
#include "Store/SQLiteStatement.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tolvar::sqlite {

std::string errorMessage(sqlite3* connection) {
    if (connection == nullptr) return "Unknown SQLite error";
    // The message buffer belongs to SQLite and may change with the next call on this connection,
    // so the caller gets a copy.
    const char* message = sqlite3_errmsg(connection);
    if (message == nullptr || *message == '\0') return "Unknown SQLite error";
    return message;
}

namespace {

// Together with std::equal_to<> the transparent tag lets find() take a string_view, so a cache hit
// builds no std::string. This works because a string and a view of the same characters hash alike.
struct SQLHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// The statements of one connection by SQL text. Only on the thread that uses the connection.
class StatementCache {
public:
    explicit StatementCache(sqlite3* connection) : connection_(connection) {}
    ~StatementCache() {
        for (auto& [sql, entry] : entries_) {
            // The Statement that borrowed this entry still points to it, so ownership passes to
            // that Statement, whose release() finalizes and deletes it. Finalizing here would
            // leave the borrower with a dead handle.
            if (entry->inUse)
                entry.release()->orphaned = true;
            else
                sqlite3_finalize(entry->statement);
        }
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The idle statement of this text, prepared if needed; nothing when the text is in use or every
    // cached statement is. Throws StoreError::sqlite when preparing fails or yields no statement.
    detail::CachedStatement* acquire(std::string_view sql) {
        if (const auto found = entries_.find(sql); found != entries_.end()) {
            // Two users of one statement would share its cursor and bindings; nullptr makes the
            // constructor prepare a separate one.
            if (found->second->inUse) return nullptr;
            found->second->inUse = true;
            found->second->lastUse = ++uses_;
            return found->second.get();
        }
        // Room is made before preparing, so the cache never exceeds its maximum. With 96 entries
        // all in use nothing can be evicted and the caller goes uncached.
        if (entries_.size() >= kMaximumCachedStatements && !evictLeastRecentlyUsed()) return nullptr;
        sqlite3_stmt* statement = nullptr;
        // The persistent flag tells SQLite that this statement will be kept for a long time and
        // reused.
        const int result = sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()),
                                              SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        // SQLite reports success with a null statement for text that holds only spaces or
        // comments, so both results are tested.
        if (result != SQLITE_OK || statement == nullptr) {
            sqlite3_finalize(statement);
            throw failure(connection_);
        }
        auto entry = std::make_unique<detail::CachedStatement>();
        entry->statement = statement;
        entry->inUse = true;
        entry->lastUse = ++uses_;
        return entries_.emplace(std::string(sql), std::move(entry)).first->second.get();
    }

    std::size_t size() const noexcept { return entries_.size(); }

private:
    // Scans the entries for the idle one with the smallest lastUse. Entries in use are passed
    // over, since their handles are still being stepped; false means that no idle entry exists.
    bool evictLeastRecentlyUsed() {
        auto oldest = entries_.end();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
            if (!entry->second->inUse &&
                (oldest == entries_.end() || entry->second->lastUse < oldest->second->lastUse))
                oldest = entry;
        if (oldest == entries_.end()) return false;
        sqlite3_finalize(oldest->second->statement);
        entries_.erase(oldest);
        return true;
    }

    sqlite3* connection_;
    // A counter in place of a clock: it grows on each successful acquire, so a smaller lastUse
    // means longer unused.
    std::uint64_t uses_ = 0;
    // Entries are held by pointer so that one still in use can be released from the map and
    // outlive it.
    std::unordered_map<std::string, std::unique_ptr<detail::CachedStatement>, SQLHash, std::equal_to<>>
        entries_;
};

// The caches of every connection that keeps its statements. Never destroyed, so a store closed
// during exit still finds it. Any thread, under its mutex.
struct CacheRegistry {
    std::mutex mutex;
    std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> caches;
};

CacheRegistry& registry() {
    static auto* shared = new CacheRegistry;
    return *shared;
}

// The lock covers the lookup alone. The returned pointer stays valid until closeConnection removes
// the cache, which is why a connection must not be closed on one thread while another uses it.
StatementCache* cacheFor(sqlite3* connection) {
    auto& caches = registry();
    std::lock_guard lock(caches.mutex);
    const auto found = caches.caches.find(connection);
    return found == caches.caches.end() ? nullptr : found->second.get();
}

} // namespace

void cacheStatements(sqlite3* connection) {
    if (connection == nullptr) return;
    auto cache = std::make_unique<StatementCache>(connection);
    auto& caches = registry();
    std::lock_guard lock(caches.mutex);
    // A second call for the same connection keeps the existing cache, with its statements and
    // borrowers, and drops the new empty one.
    caches.caches.try_emplace(connection, std::move(cache));
}

int closeConnection(sqlite3* connection) noexcept {
    if (connection == nullptr) return sqlite3_close(nullptr);
    // The cache is moved out under the lock but destroyed after it, so finalizing statements does
    // not hold up other connections.
    std::unique_ptr<StatementCache> cache;
    {
        auto& caches = registry();
        std::lock_guard lock(caches.mutex);
        if (const auto found = caches.caches.find(connection); found != caches.caches.end()) {
            cache = std::move(found->second);
            caches.caches.erase(found);
        }
    }
    // Must come before sqlite3_close, which answers SQLITE_BUSY while statements remain. A
    // Statement still alive at this point has that effect too, and its connection then stays open
    // without a cache.
    cache.reset();
    return sqlite3_close(connection);
}

std::size_t cachedStatementCount(sqlite3* connection) {
    const auto* cache = cacheFor(connection);
    return cache ? cache->size() : 0;
}

Statement::Statement(sqlite3* connection, std::string_view sql) : connection_(connection) {
    if (connection_ == nullptr) throw failure(nullptr);
    if (auto* cache = cacheFor(connection_)) {
        // A null result means the text is busy or the cache is full of busy statements; control
        // then falls through to the private statement below. A preparation error throws from here
        // instead.
        cached_ = cache->acquire(sql);
        if (cached_ != nullptr) {
            statement_ = cached_->statement;
            return;
        }
    }
    const int result =
        sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (result != SQLITE_OK || statement_ == nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw failure(connection_);
    }
}

void Statement::release() noexcept {
    // A private statement, or a moved-from object whose handle is null, which sqlite3_finalize
    // ignores.
    if (cached_ == nullptr) {
        sqlite3_finalize(statement_);
        return;
    }
    // The cache is gone, so this object is the entry's last owner and frees both the handle and
    // the entry.
    if (cached_->orphaned) {
        sqlite3_finalize(statement_);
        delete cached_;
        return;
    }
    // A statement left mid-iteration (or failed) must hold no read lock and keep no values.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    // Set last: from here on acquire may hand the entry out again, so it must already be reset and
    // empty.
    cached_->inUse = false;
}

void Statement::check(int result) const {
    if (result != SQLITE_OK) throw failure(connection_);
}

void Statement::bind(int position, std::string_view text) {
    // Like a C string, the bound text ends at its first NUL.
    const auto end = std::memchr(text.data(), '\0', text.size());
    const auto length =
        end ? static_cast<const char*>(end) - text.data() : static_cast<std::ptrdiff_t>(text.size());
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before step(). A four-byte view of a, b, NUL, c binds two bytes.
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
    // A row counts as a failure here, so this suits statements that return none.
    if (step()) throw failure(connection_);
}

void Statement::reset() {
    // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
    // has already thrown. Bindings survive a reset, hence the separate clearing.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::optional<std::string> Statement::text(int column) const {
    // The text must be fetched before its byte count, since fetching may convert the value and
    // change its length. The pointer lasts only until the next step or reset, so the bytes are
    // copied.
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
    // SQLite reads NULL as 0, so without this test an absent value would look like a stored zero.
    // The other optional readers test for the same reason.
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

namespace {

// Hex digit values for every byte, 0xFF for anything that is not a digit of either case.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    for (int digit = 0; digit < 10; ++digit)
        values['0' + digit] = static_cast<std::uint8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        values['a' + digit] = static_cast<std::uint8_t>(10 + digit);
        values['A' + digit] = static_cast<std::uint8_t>(10 + digit);
    }
    return values;
}();

// The stored identifier text read the way UUID::parse reads it (36 characters, hyphens at 8, 13,
// 18 and 23, hex digits of either case elsewhere), without its per-character branches: every
// column of every row read in bulk holds one.
std::optional<UUID> parsedUUID(const unsigned char* text, std::size_t length) {
    // The length is tested first, so the fixed positions read here and below lie inside the text.
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Where each pair of digits begins; the jumps from 6 to 9, 11 to 14, 16 to 19 and 21 to 24
    // step over the hyphens.
    static constexpr std::array<std::uint8_t, 16> kOffsets{0,  2,  4,  6,  9,  11, 14, 16,
                                                           19, 21, 24, 26, 28, 30, 32, 34};
    UUID id;
    std::uint8_t invalid = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t high = kHexValues[text[kOffsets[i]]];
        const std::uint8_t low = kHexValues[text[kOffsets[i] + 1]];
        // Digit values fit in the low four bits, so a high bit can come only from the 0xFF marker.
        // The loop collects these bits and decides once at the end: 'a' and 'f' give 0x0A and
        // 0x0F, hence byte 0xAF, while a 'g' leaves 0xF0 in invalid.
        invalid |= static_cast<std::uint8_t>((high | low) & 0xF0);
        id.bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
    }
    if (invalid != 0) return std::nullopt;
    return id;
}

} // namespace

std::optional<UUID> Statement::uuid(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) return std::nullopt;
    return parsedUUID(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

UUID Statement::requiredUUID(int column) const {
    const auto value = uuid(column);
    if (!value) throw StoreError::corruptRow();
    return *value;
}

} // namespace tolvar::sqlite
