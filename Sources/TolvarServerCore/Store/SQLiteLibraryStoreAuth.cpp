#include "Store/SQLiteLibraryStore.hpp"

#include "Model/PairingCredentials.hpp"

// Paired clients, administration credentials and playback sessions. Tokens are never stored: only
// their SHA-256, and every presented token is hashed the same way before it is looked up.
namespace tolvar {

void SQLiteLibraryStore::storePairedClient(const UUID& id, const std::string& label, const std::string& token,
                                           const std::optional<std::string>& signingKey,
                                           AccessScope accessScope) {
    const auto tokenHash = PairingCredentials::hash(token);
    transaction([&] {
        // A pairing device chooses its own identifier; it must never replace (and so take over or
        // downgrade) an administration credential.
        {
            sqlite::Statement owner(database_,
                                    "SELECT 1 FROM paired_clients WHERE (id = ? OR token_hash = ?) AND "
                                    "access_scope = 'administration' LIMIT 1;");
            owner.bindAll(id, tokenHash);
            if (owner.step()) throw StoreError::administrationClientConflict();
        }
        sqlite::Statement insert(database_,
                                 "INSERT OR REPLACE INTO paired_clients (id, label, token_hash, "
                                 "signing_key, access_scope, created_at) VALUES (?, ?, ?, ?, ?, ?);");
        insert.bindAll(id, label, tokenHash, signingKey, rawValue(accessScope), Date::now());
        insert.stepDone();
    });
}

SQLiteLibraryStore::LocalAdministrationCredential
SQLiteLibraryStore::createLocalAdministrationCredential(const std::string& label) {
    LocalAdministrationCredential credential{UUID::random(), PairingCredentials::token(),
                                             PairingCredentials::token()};
    storePairedClient(credential.clientID, label, credential.token, credential.signingKey,
                      AccessScope::administration);
    return credential;
}

bool SQLiteLibraryStore::isValidPairingToken(const std::string& token) {
    const auto tokenHash = PairingCredentials::hash(token);
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT 1 FROM paired_clients WHERE token_hash = ? LIMIT 1;");
        query.bind(1, tokenHash);
        return query.step();
    });
}

std::optional<SQLiteLibraryStore::AccessScope> SQLiteLibraryStore::accessScope(const std::string& forToken) {
    const auto tokenHash = PairingCredentials::hash(forToken);
    return withReader([&](sqlite3* connection) -> std::optional<AccessScope> {
        sqlite::Statement query(connection,
                                "SELECT access_scope FROM paired_clients WHERE token_hash = ? LIMIT 1;");
        query.bind(1, tokenHash);
        if (!query.step()) return std::nullopt;
        const auto text = query.text(0);
        if (!text) return std::nullopt;
        return accessScopeFromRawValue(*text);
    });
}

std::optional<std::string> SQLiteLibraryStore::signingKey(const std::string& forToken) {
    const auto tokenHash = PairingCredentials::hash(forToken);
    return withReader([&](sqlite3* connection) -> std::optional<std::string> {
        sqlite::Statement query(connection,
                                "SELECT signing_key FROM paired_clients WHERE token_hash = ? LIMIT 1;");
        query.bind(1, tokenHash);
        if (!query.step()) return std::nullopt;
        return query.text(0);
    });
}

bool SQLiteLibraryStore::touchPairedClient(const std::string& token) {
    const auto tokenHash = PairingCredentials::hash(token);
    WriterLock lock(writer_);
    sqlite::Statement update(database_, "UPDATE paired_clients SET last_seen_at = ? WHERE token_hash = ?;");
    update.bindAll(Date::now(), tokenHash);
    update.stepDone();
    return sqlite3_changes(database_) == 1;
}

std::vector<PairedClient> SQLiteLibraryStore::listClients(std::string_view sql) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, sql);
        std::vector<PairedClient> clients;
        while (query.step())
            clients.push_back(PairedClient{query.requiredUUID(0), query.requiredText(1), query.date(2),
                                           query.optionalDate(3)});
        return clients;
    });
}

std::vector<PairedClient> SQLiteLibraryStore::pairedClients() {
    return listClients("SELECT id, label, created_at, last_seen_at FROM paired_clients ORDER BY created_at;");
}

std::vector<PairedClient> SQLiteLibraryStore::musicPairedClients() {
    return listClients(
        "SELECT id, label, created_at, last_seen_at FROM paired_clients WHERE access_scope = 'music' "
        "ORDER BY created_at;");
}

bool SQLiteLibraryStore::revokePairedClient(const UUID& id) {
    WriterLock lock(writer_);
    sqlite::Statement remove(database_, "DELETE FROM paired_clients WHERE id = ?;");
    remove.bind(1, id);
    remove.stepDone();
    return sqlite3_changes(database_) == 1;
}

void SQLiteLibraryStore::resetPairings() { execute("DELETE FROM paired_clients;"); }

PlaybackSession SQLiteLibraryStore::createPlaybackSession(const UUID& assetID,
                                                          const std::optional<UUID>& clientID) {
    const auto now = Date::now();
    PlaybackSession session{UUID::random(), assetID, clientID, now, now, 1};
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, "INSERT INTO playback_sessions (id, asset_id, client_id, created_at, "
                                        "last_seen_at, play_count) VALUES (?, ?, ?, ?, ?, ?);");
    insert.bindAll(session.id, session.assetID, session.clientID, session.createdAt, session.lastSeenAt, 1);
    insert.stepDone();
    return session;
}

bool SQLiteLibraryStore::touchPlaybackSession(const UUID& id) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_,
                             "UPDATE playback_sessions SET last_seen_at = ?, play_count = play_count + 1 "
                             "WHERE id = ?;");
    update.bindAll(Date::now(), id);
    update.stepDone();
    return sqlite3_changes(database_) > 0;
}

std::vector<PlaybackSession> SQLiteLibraryStore::playbackSessions() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT id, asset_id, client_id, created_at, last_seen_at, play_count FROM "
                                "playback_sessions ORDER BY created_at DESC;");
        std::vector<PlaybackSession> sessions;
        while (query.step())
            sessions.push_back(PlaybackSession{query.requiredUUID(0), query.requiredUUID(1), query.uuid(2),
                                               query.date(3), query.optionalDate(4), query.int32(5)});
        return sessions;
    });
}

bool SQLiteLibraryStore::hasRecentPlaybackSession(Date since) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT COUNT(*) FROM playback_sessions WHERE last_seen_at IS NOT NULL AND "
                                "last_seen_at >= ?;");
        query.bind(1, since);
        return query.step() && query.int64(0) > 0;
    });
}

} // namespace tolvar
