/*
 * Keeps the rows of paired clients and playback sessions, and answers which access a presented
 * token has. Scope and validity checks go through credential(), which remembers answers by token
 * hash for as long as the commit stamp stays the same. commitWatchReady must have succeeded before
 * commitStamp reads the mapped header; without it every check queries the database. The methods
 * that change clients do not touch the remembered answers, because their commit alters the stamp
 * and the next check discards them.
 */
#include "Store/SQLiteLibraryStore.hpp"

#include "Model/PairingCredentials.hpp"

// Paired clients, administration credentials and playback sessions. Tokens are never stored: only
// their SHA-256, and every presented token is hashed the same way before it is looked up.
namespace tolvar {

namespace {

// Token look-ups kept between commits; a full table starts again empty.
constexpr std::size_t kMaximumCachedCredentials = 1024;

} // namespace

void SQLiteLibraryStore::storePairedClient(const UUID& id, const std::string& label, const std::string& token,
                                           const std::optional<std::string>& signingKey,
                                           AccessScope accessScope) {
    const auto tokenHash = PairingCredentials::hash(token);
    transaction([&] {
        // A pairing device chooses its own identifier; it must never replace (and so take over or
        // downgrade) an administration credential.
        {
            // Checked in the same transaction as the insert, so no other write can come between
            // them. Both columns are tested because OR REPLACE removes a row that collides on any
            // uniqueness constraint. The test also applies when the new client is itself an
            // administration one.
            sqlite::Statement owner(database_,
                                    "SELECT 1 FROM paired_clients WHERE (id = ? OR token_hash = ?) AND "
                                    "access_scope = 'administration' LIMIT 1;");
            owner.bindAll(id, tokenHash);
            if (owner.step()) throw StoreError::administrationClientConflict();
        }
        // Replacing a client gives it a new created_at, and last_seen_at, not being listed, falls
        // back to its column default.
        sqlite::Statement insert(database_,
                                 "INSERT OR REPLACE INTO paired_clients (id, label, token_hash, "
                                 "signing_key, access_scope, created_at) VALUES (?, ?, ?, ?, ?, ?);");
        insert.bindAll(id, label, tokenHash, signingKey, rawValue(accessScope), Date::now());
        insert.stepDone();
    });
}

SQLiteLibraryStore::LocalAdministrationCredential
SQLiteLibraryStore::createLocalAdministrationCredential(const std::string& label) {
    // The returned value is where the caller gets the plain token, since the row keeps its hash.
    // The signing key is stored as it is.
    LocalAdministrationCredential credential{UUID::random(), PairingCredentials::token(),
                                             PairingCredentials::token()};
    storePairedClient(credential.clientID, label, credential.token, credential.signingKey,
                      AccessScope::administration);
    return credential;
}

// True for any row with this token, whatever its scope; a row whose scope is null counts here,
// although accessScope gives nothing for it.
bool SQLiteLibraryStore::isValidPairingToken(const std::string& token) { return credential(token).exists; }

std::optional<SQLiteLibraryStore::AccessScope> SQLiteLibraryStore::accessScope(const std::string& forToken) {
    return credential(forToken).scope;
}

// The shared index of the write-ahead log begins with a 48-byte header that every commit rewrites
// (its frame count and checksums change; a log started afresh gets new salts). The header is read
// from the mapping SQLite keeps for this process, through a connection of our own that keeps it
// mapped; nothing when the database does not use the log.
bool SQLiteLibraryStore::commitWatchReady() {
    // The acquire pairs with the release store below: a thread that sees `ready` also sees the
    // header pointer. Setup runs once, and `unavailable` is not tried again here.
    const auto state = commitWatch_.load(std::memory_order_acquire);
    if (state != CommitWatch::notSetUp) return state == CommitWatch::ready;
    std::lock_guard setUp(commitWatchMutex_);
    // Another thread may have finished the setup while this one waited for the mutex.
    if (commitWatch_.load(std::memory_order_acquire) != CommitWatch::notSetUp)
        return commitWatch_.load(std::memory_order_acquire) == CommitWatch::ready;
    const auto mapIndexHeader = [this]() -> const volatile std::uint32_t* {
        if (databaseURL_.empty()) return nullptr;
        commitWatchConnection_ = openConnectionToItsFile(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (commitWatchConnection_ == nullptr) return nullptr;
        std::string mode;
        {
            sqlite::Statement query(commitWatchConnection_, "PRAGMA journal_mode;");
            if (query.step()) mode = query.text(0).value_or("");
        }
        {
            // A read maps the shared index.
            sqlite::Statement query(commitWatchConnection_, "SELECT count(*) FROM sqlite_master;");
            query.step();
        }
        sqlite3_file* file = nullptr;
        // The shared-memory methods exist from version 2 of SQLite's file method table, so the
        // version is tested before xShmMap is touched.
        if (mode != "wal" ||
            sqlite3_file_control(commitWatchConnection_, "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
                SQLITE_OK ||
            file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
            file->pMethods->xShmMap == nullptr)
            return nullptr;
        void volatile* region = nullptr;
        // Asks for the first region without extending it. SQLite can then report success with a
        // null region, which the caller treats as no watch.
        if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
        return static_cast<const volatile std::uint32_t*>(region);
    };
    try {
        walIndexHeader_ = mapIndexHeader();
    } catch (const std::exception&) {
        walIndexHeader_ = nullptr;
    }
    // Stored after the pointer is set; the other way round, a thread could see `ready` and read
    // through a null pointer.
    commitWatch_.store(walIndexHeader_ ? CommitWatch::ready : CommitWatch::unavailable,
                       std::memory_order_release);
    return walIndexHeader_ != nullptr;
}

// Needs a mapped header, so the caller checks that the watch is ready first.
SQLiteLibraryStore::CommitStamp SQLiteLibraryStore::commitStamp() const {
    CommitStamp stamp;
    // The words are loaded one at a time, so a stamp taken during a commit can mix old and new
    // words. It then differs from the stamp after the commit, and entries kept under it are
    // dropped. The acquire order keeps the database read that follows from moving ahead of the
    // stamp.
    for (std::size_t index = 0; index < stamp.size(); ++index)
        stamp[index] =
            __atomic_load_n(const_cast<const std::uint32_t*>(walIndexHeader_ + index), __ATOMIC_ACQUIRE);
    return stamp;
}

SQLiteLibraryStore::CredentialEntry SQLiteLibraryStore::credential(const std::string& token) {
    const auto tokenHash = PairingCredentials::hash(token);
    const auto read = [&] {
        return withReader([&](sqlite3* connection) {
            sqlite::Statement query(connection,
                                    "SELECT access_scope FROM paired_clients WHERE token_hash = ? LIMIT 1;");
            query.bind(1, tokenHash);
            CredentialEntry entry;
            // An unknown token gives an entry with `exists` false, and that answer is remembered
            // too. Pairing the token later commits, which changes the stamp and clears the miss.
            if (!query.step()) return entry;
            entry.exists = true;
            if (const auto text = query.text(0)) entry.scope = accessScopeFromRawValue(*text);
            return entry;
        });
    };
    // Inside a write transaction the rows may differ from anything committed.
    if (writer_.heldByCurrentThread() || !commitWatchReady()) return read();

    // One thread reads a token that is not known under the current commit; the others asking for
    // it meanwhile wait for that answer instead of each taking a read connection (a burst of new
    // clients' first requests would otherwise open dozens at once).
    std::unique_lock lock(credentialMutex_);
    CommitStamp stamp;
    // Everything is tested again after each wait, since the store may have closed, the stamp may
    // have moved, or the answer may have arrived.
    for (;;) {
        // The store closed at exit: the header is no longer mapped.
        if (commitWatch_.load(std::memory_order_acquire) != CommitWatch::ready) {
            lock.unlock();
            return read();
        }
        stamp = commitStamp();
        // The header tells that something was committed but not what, so all entries go.
        if (stamp != credentialStamp_) {
            credentials_.clear();
            credentialStamp_ = stamp;
        } else if (const auto found = credentials_.find(tokenHash); found != credentials_.end()) {
            return found->second;
        }
        if (!credentialReads_.contains(tokenHash)) break;
        // Gives up the mutex while waiting. Any finished read wakes all waiters, including those
        // waiting for other tokens, and they go round again.
        credentialRead_.wait(lock);
    }
    // Marked before the mutex is released, so a second thread with the same token waits instead of
    // reading.
    credentialReads_.insert(tokenHash);
    lock.unlock();
    // Clears the mark on every way out, an exception from the read included; otherwise threads
    // waiting for this token would wait for ever.
    struct ReadEnds {
        SQLiteLibraryStore& store;
        const std::string& tokenHash;
        ~ReadEnds() {
            {
                std::lock_guard lock(store.credentialMutex_);
                store.credentialReads_.erase(tokenHash);
            }
            store.credentialRead_.notify_all();
        }
    } readEnds{*this, tokenHash};
    // Read after the stamp: a commit in between leaves the entry under a stamp that no longer
    // matches, so it is never used.
    auto entry = read();
    // Declared after readEnds and therefore released before its destructor locks the same mutex;
    // the reverse order would deadlock. The entry is also in the table before the waiters are
    // woken.
    std::lock_guard relock(credentialMutex_);
    // If a look-up of another token has meanwhile moved the table to a newer stamp, this answer is
    // returned but not kept.
    if (credentialStamp_ == stamp) {
        if (credentials_.size() >= kMaximumCachedCredentials) credentials_.clear();
        credentials_.emplace(tokenHash, entry);
    }
    return entry;
}

std::optional<std::string> SQLiteLibraryStore::signingKey(const std::string& forToken) {
    const auto tokenHash = PairingCredentials::hash(forToken);
    return withReader([&](sqlite3* connection) -> std::optional<std::string> {
        sqlite::Statement query(connection,
                                "SELECT signing_key FROM paired_clients WHERE token_hash = ? LIMIT 1;");
        query.bind(1, tokenHash);
        // An unknown token and a client without a signing key both give nothing.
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
    // The change count belongs to the connection's latest statement, so it is read while the
    // writer lock is held. The update is a commit like any other and makes the next token check
    // start from an empty table.
    return sqlite3_changes(database_) == 1;
}

// The statement must select id, label, created_at and last_seen_at in this order, because the
// columns are read by position.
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
    // False means that no client had this identifier.
    return sqlite3_changes(database_) == 1;
}

bool SQLiteLibraryStore::revokePairingToken(const std::string& token) {
    const auto tokenHash = PairingCredentials::hash(token);
    WriterLock lock(writer_);
    sqlite::Statement remove(database_, "DELETE FROM paired_clients WHERE token_hash = ?;");
    remove.bind(1, tokenHash);
    remove.stepDone();
    return sqlite3_changes(database_) > 0;
}

// Has no scope condition, so administration credentials are deleted as well.
void SQLiteLibraryStore::resetPairings() { execute("DELETE FROM paired_clients;"); }

PlaybackSession SQLiteLibraryStore::createPlaybackSession(const UUID& assetID,
                                                          const std::optional<UUID>& clientID) {
    // One clock reading serves both times, so a new session starts with equal created and
    // last-seen values and a play count of 1, in the row and in the returned value alike.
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
    // The count is raised inside the statement, from 1 to 2 on the first touch, so no earlier read
    // is needed. An unknown session changes no row and gives false.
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
        // The bound is inclusive: a session last seen exactly at `since` counts as recent.
        return query.step() && query.int64(0) > 0;
    });
}

} // namespace tolvar
