/*
 * Reads and changes one-row tables and a table that holds at most one URL per endpoint kind. Reads
 * run inside withReader on the connection it hands out, while changes take a WriterLock on writer_
 * and use database_ directly. An endpoint to be stored passes validate first, is then compared
 * with the URL already stored for its kind, and is upserted under the same lock as that
 * comparison. URL text read back from a row goes through parseURL again, and a row that fails its
 * checks raises corruptRow instead of being skipped.
 */
#include "Store/SQLiteLibraryStore.hpp"

#include "Model/ServerAccessContracts.hpp"

#include <algorithm>
#include <cctype>

// Single-row settings (the original-file write switch, the server identity) and the externally
// reachable endpoints.
namespace tolvar {

namespace {

// Both members stay empty for relative text such as "a/b". The host carries neither user part nor
// port, and an IPv6 host keeps its square brackets.
struct URLParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
};

// The cast is needed because the cctype functions are undefined for negative values, which a plain
// char can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A strict reading of absolute and relative URL text: nothing for text with characters that a URL
// cannot hold unescaped, or with a broken percent escape.
std::optional<URLParts> parseURL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Space, control characters, DEL and non-ASCII bytes are refused, so such characters have
        // to arrive percent-escaped.
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
        // The bounds test comes first so that the two digits are read only when they exist: in
        // "a%4" the sign is at 1, 1 + 2 reaches the size 3, and the text is refused.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return std::nullopt;
    }
    URLParts parts;
    std::string_view rest = text;
    const auto colon = rest.find(':');
    // A colon alone does not make a scheme. In "a/b:c" the candidate "a/b" contains a slash, so
    // nothing is cut off and the text is read as relative.
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const auto candidate = rest.substr(0, colon);
        const bool valid = std::all_of(candidate.begin(), candidate.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            parts.scheme = std::string(candidate);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view host;
        std::string_view port;
        // Brackets are handled before the port search because an IPv6 address has colons of its
        // own.
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else {
            const auto portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
        }
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (!host.empty()) parts.host = std::string(host);
    }
    return parts;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// A missing row raises corruptRow instead of falling back to a default, so callers never get a
// guessed switch position.
bool SQLiteLibraryStore::originalFileWritesEnabled() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT original_file_writes_enabled FROM server_security_settings WHERE id = 1;");
        if (!query.step()) throw StoreError::corruptRow();
        return query.boolean(0);
    });
}

// This is a plain UPDATE that inserts nothing, so it relies on row 1 being there already.
void SQLiteLibraryStore::setOriginalFileWritesEnabled(bool enabled) {
    WriterLock lock(writer_);
    sqlite::Statement update(
        database_, "UPDATE server_security_settings SET original_file_writes_enabled = ? WHERE id = 1;");
    update.bind(1, enabled);
    update.stepDone();
}

// The identifier is only read here, not created: a missing row, a null and an empty text all count
// as corruption.
std::string SQLiteLibraryStore::serverInstanceID() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT instance_id FROM server_identity WHERE id = 1;");
        if (!query.step()) throw StoreError::corruptRow();
        auto identifier = query.text(0);
        if (!identifier || identifier->empty()) throw StoreError::corruptRow();
        return std::move(*identifier);
    });
}

// Checks an endpoint without touching the database, so upsertServerEndpoint can call it before
// taking the lock. It throws invalidEndpoint for whichever rule fails first.
void SQLiteLibraryStore::validate(const ServerEndpoint& endpoint) const {
    const auto parts = parseURL(endpoint.url);
    if (!parts || !parts->scheme) throw StoreError::invalidEndpoint();
    const auto scheme = lowercased(*parts->scheme);
    if (scheme != "http" && scheme != "https") throw StoreError::invalidEndpoint();
    if (!parts->host) throw StoreError::invalidEndpoint();
    if (endpoint.kind == ServerEndpointKind::wan && scheme != "https") throw StoreError::invalidEndpoint();
    // The trusted state must come with the time of a verification.
    if (endpoint.state == ServerEndpointState::trusted && !endpoint.lastVerifiedAt)
        throw StoreError::invalidEndpoint();
}

// Reads through database_ rather than a reader connection, so the caller must hold the writer
// lock, as upsertServerEndpoint does. No row gives nullopt; a null or unparsable URL throws.
std::optional<std::string> SQLiteLibraryStore::existingEndpointURL(ServerEndpointKind kind) {
    sqlite::Statement query(database_, "SELECT url FROM server_endpoints WHERE kind = ?;");
    query.bind(1, tolvar::rawValue(kind));
    if (!query.step()) return std::nullopt;
    auto url = query.text(0);
    if (!url || !parseURL(*url)) throw StoreError::corruptRow();
    return url;
}

void SQLiteLibraryStore::upsertServerEndpoint(const ServerEndpoint& endpoint) {
    validate(endpoint);
    WriterLock lock(writer_);
    auto stored = endpoint;
    // A new address has not been verified yet, whatever the caller says.
    if (const auto existing = existingEndpointURL(endpoint.kind); existing && *existing != endpoint.url)
        stored = ServerEndpoint{endpoint.kind, endpoint.url, ServerEndpointState::configured, std::nullopt,
                                std::nullopt};
    // ON CONFLICT(kind) needs a unique constraint on kind; it makes a second write for a kind
    // replace every other column of the row, including clearing the date and diagnostic when they
    // are empty.
    sqlite::Statement upsert(database_,
                             "INSERT INTO server_endpoints (kind, url, state, last_verified_at, diagnostic)\n"
                             "VALUES (?, ?, ?, ?, ?)\n"
                             "ON CONFLICT(kind) DO UPDATE SET\n"
                             "    url = excluded.url,\n"
                             "    state = excluded.state,\n"
                             "    last_verified_at = excluded.last_verified_at,\n"
                             "    diagnostic = excluded.diagnostic;");
    upsert.bindAll(tolvar::rawValue(stored.kind), stored.url, tolvar::rawValue(stored.state),
                   stored.lastVerifiedAt, stored.diagnostic);
    upsert.stepDone();
}

std::vector<ServerEndpoint> SQLiteLibraryStore::serverEndpoints() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT kind, url, state, last_verified_at, diagnostic FROM "
                                            "server_endpoints ORDER BY kind;");
        std::vector<ServerEndpoint> endpoints;
        while (query.step()) {
            const auto kind = fromRawValue<ServerEndpointKind>(query.text(0).value_or(""));
            const auto url = query.text(1);
            const auto state = fromRawValue<ServerEndpointState>(query.text(2).value_or(""));
            // One unreadable row fails the whole list. The date and diagnostic are not checked
            // because they may be absent.
            if (!kind || !url || !parseURL(*url) || !state) throw StoreError::corruptRow();
            endpoints.push_back(ServerEndpoint{*kind, *url, *state, query.optionalDate(3), query.text(4)});
        }
        return endpoints;
    });
}

// Deletes without reading the row, so it also works on one that the readers reject. Removing a
// kind that has no row is not an error.
void SQLiteLibraryStore::removeServerEndpoint(ServerEndpointKind kind) {
    WriterLock lock(writer_);
    sqlite::Statement remove(database_, "DELETE FROM server_endpoints WHERE kind = ?;");
    remove.bind(1, tolvar::rawValue(kind));
    remove.stepDone();
}

} // namespace tolvar
