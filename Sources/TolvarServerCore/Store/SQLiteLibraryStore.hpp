#pragma once

#include "Model/LibraryModels.hpp"
#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"
#include "Store/SQLiteStatement.hpp"
#include "Store/StoreError.hpp"
#include "Store/StoreRecords.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tolvar {

struct ServerEndpoint;
enum class ServerEndpointKind;

// A recursive lock that knows its owner, so that a read can tell whether the calling thread is
// inside a write transaction (and must then see that transaction's rows).
// Any thread.
class StoreWriterMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    bool heldByCurrentThread() const noexcept { return owner_.load() == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

// The single gateway to the library database.
//
// Any thread. All writes go through one connection guarded by `writer_`, which a transaction holds
// from "BEGIN IMMEDIATE;" to "COMMIT;"/"ROLLBACK;", so no statement of one thread ever runs inside
// another thread's transaction. Reads run on that connection when the calling thread holds the lock
// or the lock is free, and otherwise on a pooled read-only connection, so they are not held up by a
// long commit.
class SQLiteLibraryStore final {
public:
    using StoreError = tolvar::StoreError;
    using WriterLock = std::unique_lock<StoreWriterMutex>;

    // The scope of a paired client.
    enum class AccessScope { music, administration };
    static std::string_view rawValue(AccessScope scope) noexcept;
    static std::optional<AccessScope> accessScopeFromRawValue(std::string_view rawValue) noexcept;

    // Returned once, when the credential is made; the store keeps only the token's hash.
    struct LocalAdministrationCredential {
        UUID clientID;
        std::string token;
        std::string signingKey;

        friend bool operator==(const LocalAdministrationCredential&,
                               const LocalAdministrationCredential&) = default;
    };

    // The process that owns a running scan: its id, its start time in clock ticks since boot, and the
    // boot it ran in. A store open repairs a running scan only when its owner is gone.
    struct ScanRunOwner {
        std::int64_t processID = 0;
        std::int64_t startTime = 0;
        std::string bootID;

        friend bool operator==(const ScanRunOwner&, const ScanRunOwner&) = default;
    };
    // This process. Throws std::runtime_error when /proc cannot be read.
    static ScanRunOwner currentProcessOwner();
    // Whether the process recorded in `owner` still runs.
    static bool isAlive(const ScanRunOwner& owner);

    struct SnapshotPage {
        std::vector<LogicalTrack> tracks;
        std::vector<PhysicalAsset> assets;
        std::int64_t totalTracks = 0;
    };

    // Creates "artwork-variants" beside the database (with missing parents), opens or creates the file
    // and converges its schema. Throws std::filesystem::filesystem_error when the folder cannot be
    // made, StoreError openFailed, sqlite or corruptRow.
    explicit SQLiteLibraryStore(std::filesystem::path databaseURL);
    ~SQLiteLibraryStore();
    SQLiteLibraryStore(const SQLiteLibraryStore&) = delete;
    SQLiteLibraryStore& operator=(const SQLiteLibraryStore&) = delete;

    const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }
    const std::filesystem::path& artworkCacheDirectory() const noexcept { return artworkCacheDirectory_; }

    // --- Connection and statements ---

    // Runs SQL text of one or more statements on the write connection. Throws StoreError::sqlite.
    void execute(std::string_view sql);
    // One statement with REAL parameters 1, 2, 3 ...; must step to done. Throws StoreError::sqlite.
    void execute(std::string_view sql, const std::vector<double>& bindings);
    // Binds text (up to its first NUL) with SQLite's own copy. Throws StoreError::sqlite.
    void bind(std::string_view text, int position, sqlite3_stmt* statement);
    // Steps once and requires done. Throws StoreError::sqlite.
    void stepDone(sqlite3_stmt* statement);
    // The write connection's current error message, or "Unknown SQLite error".
    std::string message() const;
    // Whether `table` has a column named exactly `column`; false for a missing table. The table name
    // is inserted verbatim: fixed names only. Throws StoreError::sqlite.
    bool table(std::string_view table, std::string_view hasColumn);

    // Takes the writer lock; hold it around any statement prepared on `database()`.
    WriterLock lockWriter() { return WriterLock(writer_); }
    // The write connection. Only while holding the writer lock (or inside `transaction`).
    sqlite3* database() const noexcept { return database_; }

    // Runs `body` between "BEGIN IMMEDIATE;" and "COMMIT;" holding the writer lock; on any failure
    // runs "ROLLBACK;" (its own error discarded) and rethrows the first error. Never nest.
    template <class Body> decltype(auto) transaction(Body&& body) {
        WriterLock lock(writer_);
        execute("BEGIN IMMEDIATE;");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                execute("COMMIT;");
            } else {
                decltype(auto) result = body();
                execute("COMMIT;");
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Runs `body(sqlite3*)` on a connection that sees every committed row, and the calling thread's
    // own open transaction.
    template <class Body> decltype(auto) withReader(Body&& body);

    // --- Settings, server identity and external endpoints ---

    bool originalFileWritesEnabled();
    void setOriginalFileWritesEnabled(bool enabled);
    // The lower-case identifier seeded at the first open.
    std::string serverInstanceID();
    // Throws StoreError::invalidEndpoint when the endpoint breaks the security contract.
    void upsertServerEndpoint(const ServerEndpoint& endpoint);
    std::vector<ServerEndpoint> serverEndpoints();
    void removeServerEndpoint(ServerEndpointKind kind);

    // --- Change feed ---

    ChangeLogPage changePage(const ChangeLogCursor& after, int limit);
    bool isChangeCursorExpired(const ChangeLogCursor& cursor);
    ChangeLogCursor changeCursor(std::int64_t atOrBefore);
    // Opens no transaction: the scan commit calls it inside its own.
    void pruneChanges(Date now, int retainAtMost, double maximumAge);
    std::vector<LibraryChange> changes(std::int64_t after, int limit);

    // --- Snapshot generations ---

    std::int64_t materializeSnapshot(std::int64_t revision);
    std::int64_t materializeSnapshotIfNeeded(std::int64_t revision);
    bool snapshotGenerationAlive(std::int64_t generation);
    std::optional<std::int64_t> snapshotRevision(std::int64_t generation);
    SnapshotPage snapshotPage(std::int64_t generation, std::int64_t offset, int limit);
    std::vector<LibraryAlbum> snapshotAlbums(std::int64_t generation);
    std::vector<LibraryArtist> snapshotArtists(std::int64_t generation);
    // The live assets of the identifiers, 500 to a statement, each statement's rows by path.
    std::vector<PhysicalAsset> assets(const std::vector<UUID>& ids);
    std::vector<PhysicalAsset> assets(const std::unordered_set<UUID>& ids);

    // --- Paired clients, credentials and playback sessions ---

    // Replaces a row of the same identifier or token hash, except an administration credential:
    // a pairing device chooses its own identifier, so it must never take over or downgrade the
    // owner's credential. Throws StoreError::sqlite (also for that refusal).
    void storePairedClient(const UUID& id, const std::string& label, const std::string& token,
                           const std::optional<std::string>& signingKey, AccessScope accessScope);
    LocalAdministrationCredential createLocalAdministrationCredential(const std::string& label);
    bool isValidPairingToken(const std::string& token);
    std::optional<AccessScope> accessScope(const std::string& forToken);
    std::optional<std::string> signingKey(const std::string& forToken);
    bool touchPairedClient(const std::string& token);
    std::vector<PairedClient> pairedClients();
    std::vector<PairedClient> musicPairedClients();
    bool revokePairedClient(const UUID& id);
    void resetPairings();
    PlaybackSession createPlaybackSession(const UUID& assetID, const std::optional<UUID>& clientID);
    bool touchPlaybackSession(const UUID& id);
    std::vector<PlaybackSession> playbackSessions();
    bool hasRecentPlaybackSession(Date since);

    // --- Row decoders (the statement is already stepped to a row) ---

    LibraryArtist decodeArtist(const sqlite::Statement& row) const;
    LibraryAlbum decodeAlbum(const sqlite::Statement& row) const;
    LogicalTrack decodeTrack(const sqlite::Statement& row) const;
    PhysicalAsset decodeAsset(const sqlite::Statement& row) const;

private:
    void switchToWriteAheadLog();
    void migrate();
    void repairInterruptedScanRuns(Date now);
    void rollback() noexcept;
    std::optional<std::int64_t> snapshotGeneration(std::int64_t revision);
    std::vector<LogicalTrack> queryTracks(std::string_view whereClause,
                                          const std::vector<std::string>& bindings);
    void validate(const ServerEndpoint& endpoint) const;
    std::optional<std::string> existingEndpointURL(ServerEndpointKind kind);
    std::vector<PairedClient> listClients(std::string_view sql);

    sqlite3* openReader();
    void returnReader(sqlite3* connection) noexcept;

    sqlite3* database_ = nullptr;
    std::filesystem::path artworkCacheDirectory_;
    std::filesystem::path databaseURL_;
    mutable StoreWriterMutex writer_;
    std::mutex readersMutex_;
    std::vector<sqlite3*> idleReaders_;
};

template <class Body> decltype(auto) SQLiteLibraryStore::withReader(Body&& body) {
    if (writer_.heldByCurrentThread()) {
        WriterLock lock(writer_);
        return body(database_);
    }
    WriterLock lock(writer_, std::try_to_lock);
    if (lock.owns_lock()) return body(database_);
    sqlite3* reader = openReader();
    struct Return {
        SQLiteLibraryStore* store;
        sqlite3* connection;
        ~Return() { store->returnReader(connection); }
    } giveBack{this, reader};
    return body(reader);
}

} // namespace tolvar
