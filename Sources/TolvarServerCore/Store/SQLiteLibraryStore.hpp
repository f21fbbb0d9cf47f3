#pragma once

#include "Model/LibraryChangeSet.hpp"
#include "Model/LibraryModels.hpp"
#include "Model/SearchContracts.hpp"
#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"
#include "Store/DatabaseCompanions.hpp"
#include "Store/SQLiteStatement.hpp"
#include "Store/StoreError.hpp"
#include "Store/StoreRecords.hpp"
#include "Store/WalCheckpointer.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvar {

struct ServerEndpoint;
struct DerivedEntities;
struct AlbumDerivationIndex;
class SearchIndexCache;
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
        std::optional<std::int64_t> startTime; // nothing when /proc could not tell
        std::string bootID;

        friend bool operator==(const ScanRunOwner&, const ScanRunOwner&) = default;
    };
    // This process; its start time absent (and boot identifier empty) when /proc cannot be read.
    static ScanRunOwner currentProcessOwner();
    // Whether the process recorded in `owner` still runs.
    static bool isAlive(const ScanRunOwner& owner);

    struct SnapshotPage {
        std::vector<LogicalTrack> tracks;
        std::vector<PhysicalAsset> assets;
        std::int64_t totalTracks = 0;
    };

    // Opens or creates the file (with its missing folders) and converges its schema; the file and its
    // -wal and -shm stay marked as in use by this process while the store is open. The folder
    // "artwork-variants" beside it is made only when a picture is first written there. Throws, before
    // anything is made, DatabaseCompanions::ForeignServer when the -wal and -shm at the path are marked
    // for another file, DatabaseCompanions::OtherName when the file is in use under another name;
    // std::filesystem::filesystem_error when a folder cannot be made, StoreError openFailed, sqlite or
    // corruptRow.
    explicit SQLiteLibraryStore(std::filesystem::path databaseURL);
    ~SQLiteLibraryStore();
    // One line for a failure of the constructor above: "Unable to open index database: ", the path,
    // ": " and why (a folder that could not be made, the system's or SQLite's reason); the refusal of
    // a foreign server's -wal and -shm as it is.
    static std::string openFailureDescription(const std::filesystem::path& databaseURL,
                                              const std::exception& failure);
    SQLiteLibraryStore(const SQLiteLibraryStore&) = delete;
    SQLiteLibraryStore& operator=(const SQLiteLibraryStore&) = delete;

    const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }
    // Why nothing can be written (the file or its folder is read-only, or SQLite opened the file for
    // reading only): a line naming the file; nothing when writes can go through. Any thread.
    std::optional<std::string> readOnlyReason();
    const std::filesystem::path& artworkCacheDirectory() const noexcept { return artworkCacheDirectory_; }
    // Whether the database path still names the file this store opened: false once another file was
    // moved to it or the file moved away, when what this store writes no longer goes to the file at
    // the path. True for a store in memory. Any thread.
    bool namesItsFile() const;

    // Ends this process's use of the database as the process ends, so that the database file alone
    // holds every commit: waits up to `patience` for the writer (a commit under way ends first),
    // copies the whole write-ahead log into the database and empties it, and closes the store's
    // connections; the log is then removed unless another process has the database open. The writer
    // stays taken, so a write that another thread starts later waits until the process ends, and
    // reads fail. False when the writer stayed busy or the log could not be emptied in time (a reader
    // of another process holding it); what was committed is safe either way. A backup copy under way
    // is cut short and removed rather than waited for. With `interruptedRunsNote`, the scan runs this
    // process still has running end "failed" with it as their diagnostics: a one-shot scan stopped
    // early, which no later run of this process continues. Any thread, once; after it only that
    // thread may destroy the store.
    // `ownRuns`, when given, learns how this process's scan runs stood at the close (only when the
    // writer was taken), so that a stopped command can say what the database records.
    struct OwnScanRuns {
        int interrupted = 0; // ended here with `interruptedRunsNote`
        int completed = 0;
    };
    bool closeForExit(std::chrono::milliseconds patience,
                      const std::optional<std::string>& interruptedRunsNote = {},
                      OwnScanRuns* ownRuns = nullptr);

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
    // runs "ROLLBACK;" (its own error discarded) and rethrows the first error. Never nest. A commit
    // shows there is room again for the scan-run ends a full disk refused: they are written after it.
    template <class Body> decltype(auto) transaction(Body&& body) {
        WriterLock lock(writer_);
        execute("BEGIN IMMEDIATE;");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                execute("COMMIT;");
                writeOwedScanRunEnds();
            } else {
                decltype(auto) result = body();
                execute("COMMIT;");
                writeOwedScanRunEnds();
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
    // Removes the client that `token` belongs to; true when there was one. Throws StoreError::sqlite.
    bool revokePairingToken(const std::string& token);
    void resetPairings();
    PlaybackSession createPlaybackSession(const UUID& assetID, const std::optional<UUID>& clientID);
    bool touchPlaybackSession(const UUID& id);
    std::vector<PlaybackSession> playbackSessions();
    bool hasRecentPlaybackSession(Date since);

    // --- Scan persistence: commits, change rows, roots, scan runs, schedule, backups ---
    // (defined in Library/, one file per family)

    // The derived-index version whose derived rows a commit maintains incrementally.
    static constexpr int kDerivedIndexVersion = 2;
    // Change-log retention applied by every commit with changes.
    static constexpr int kChangeRetentionRows = 100000;
    static constexpr double kChangeRetentionSeconds = 2592000;

    // The revision after a commit, and its changes (each carrying revision 0).
    struct ScanCommitCoreResult {
        std::int64_t revision = 0;
        std::vector<LibraryChange> changes;
        friend bool operator==(const ScanCommitCoreResult&, const ScanCommitCoreResult&) = default;
    };
    struct LibraryEntityCounts {
        std::int64_t assets = 0;
        std::int64_t tracks = 0;
        std::int64_t albums = 0;
        std::int64_t artists = 0;
        friend bool operator==(const LibraryEntityCounts&, const LibraryEntityCounts&) = default;
    };
    struct ReplacementCharacterCounts {
        std::int64_t tracks = 0;
        std::int64_t title = 0;
        std::int64_t performer = 0;
        std::int64_t albumTitle = 0;
        std::int64_t albumArtist = 0;
        std::int64_t genre = 0;
        friend bool operator==(const ReplacementCharacterCounts&,
                               const ReplacementCharacterCounts&) = default;
    };
    // The last scan's file states and tag cache of one root; defined in Library/LastScanState.hpp.
    struct LastScanState;

    // All throw StoreError. The commits take the writer lock for their whole run, so commits of
    // different roots on several threads follow one another.
    std::int64_t currentRevision();
    int derivedIndexVersion();
    ScanCommit commitScan(const LibraryScanResult& result, const std::optional<UUID>& rootID, bool merge,
                          const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    ScanCommitSummary commitScanSummary(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                        bool merge,
                                        const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    std::int64_t appendChanges(const std::vector<LibraryChange>& changes);

    // The changes between two libraries in eight groups (asset, track, artist, album; upserts before
    // deletes); prints capped "[CHURN]" lines. No database access.
    static std::vector<LibraryChange> makeChanges(const LibraryScanResult& previous,
                                                  const LibraryScanResult& next);
    static bool trackContentMatches(const LogicalTrack& a, const LogicalTrack& b);
    static bool technicalMatches(const std::optional<AudioTechnicalMetadata>& a,
                                 const std::optional<AudioTechnicalMetadata>& b);
    static bool assetMatches(const std::optional<PhysicalAsset>& stored, const PhysicalAsset& scanned);
    static std::string assetDiff(const PhysicalAsset& stored, const PhysicalAsset& scanned);

    // Library roots. `rootID` registers the folder (standardised path) on first sight.
    UUID rootID(const std::filesystem::path& folder);
    // Why `folder` may not become a root: it lies inside a stored root or contains one (real
    // locations compared, links resolved), so its files would be indexed twice. Nothing when it
    // overlaps no stored root, or is itself stored under that path. The text names both folders.
    // `comingRoots` are folders about to be stored with it, checked as if they were stored.
    std::optional<std::string> rootOverlap(const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& comingRoots = {});
    // The test of `rootOverlap` against `comingRoots` alone, for folders checked before any store
    // is opened.
    static std::optional<std::string> overlapAmong(const std::filesystem::path& folder,
                                                   const std::vector<std::filesystem::path>& comingRoots);
    // The root `addRoot` registered (or found stored under the folder's path), or why it refused.
    struct RootAddition {
        std::optional<UUID> id;
        std::optional<std::string> overlap; // the text of `rootOverlap`
    };
    // Registers `folder` as `rootID` does unless it overlaps a stored root or one of `comingRoots`
    // (the test of `rootOverlap`), leaving out `replacing`, a root about to be removed for it. The
    // check and the insert are one write transaction, so of two overlapping folders added at the same
    // moment, by threads or processes, only one is stored.
    RootAddition addRoot(const std::filesystem::path& folder,
                         const std::vector<std::filesystem::path>& comingRoots = {},
                         const std::optional<UUID>& replacing = std::nullopt);
    // Puts `folder` in the place of the root `replaced`: refused, with nothing changed, when it
    // overlaps another stored root (the test of `addRoot`; `replaced` does not count). One write
    // transaction, the commit that empties the replaced root's content (change log, albums, search),
    // checks again, registers `folder` (unless it is stored already) and deletes the replaced root's
    // artwork rows, scan runs and root row, so that the two are never both stored. A failure, or a
    // root added meanwhile that refuses `folder`, leaves everything as it was: `replaced` keeps its
    // tracks and their identifiers. Throws StoreError.
    RootAddition replaceRoot(const UUID& replaced, const std::filesystem::path& folder);
    std::vector<std::filesystem::path> rootURLs();
    std::vector<LibraryRoot> libraryRoots();
    std::optional<std::filesystem::path> rootURL(const UUID& rootID);
    std::optional<PhysicalAsset> asset(const UUID& id);
    // Empties the root through a commit, then deletes its artwork rows, scan runs and root row.
    void removeLibraryRoot(const UUID& id);
    // The revision at which the root's post-scan artwork work last ran to its end; nothing when a
    // commit changed the root since (or the work never completed), so an interrupted run resumes.
    std::optional<std::int64_t> artworkCompletedRevision(const UUID& rootID);
    void setArtworkCompletedRevision(const UUID& rootID, std::int64_t revision);

    // Scan runs and scan state.
    UUID beginScanRun(const UUID& rootID);
    void updateScanRunPhase(const UUID& id, const std::string& phase);
    void updateScanRunProgress(const UUID& id, std::int64_t processedCount, std::int64_t totalCount);
    void finishScanRun(const UUID& id, const std::string& status, std::int64_t assetCount,
                       std::int64_t trackCount, const std::vector<std::string>& diagnostics);
    std::vector<ScanRunRecord> latestScanRuns(int limit);
    bool hasCompletedScan(const UUID& rootID);
    bool hasCompletedScan(Date since);
    LastScanState lastScanState(const UUID& rootID);
    // The same without the tag cache (left empty), for a scan that may not need it; the paths whose
    // tags are missing or untrusted are in `untrustedPaths` instead.
    LastScanState lastScanFileStates(const UUID& rootID);
    // True when the store holds at least one file of the root.
    bool holdsAssets(const UUID& rootID);
    // Replaces the remembered cue sheets (relative path -> size and time) of a root.
    void setCueSheetStates(const UUID& rootID,
                           const std::unordered_map<std::string, LibraryAssetFileState>& states);
    int metadataCacheVersion();
    void setMetadataCacheVersion(int version);
    void resetUnresolvedEmbeddedArtworkAttempts();
    LibraryEntityCounts libraryEntityCounts();
    ReplacementCharacterCounts metadataReplacementCharacterCounts();
    LibraryScanResult loadSnapshot();
    void replaceSnapshot(const LibraryScanResult& snapshot);

    // Daily scan time and backups.
    int dailyScanTimeMinutes();
    // Throws StoreError::corruptRow for an hour outside 0...23 or a minute outside 0...59.
    void setDailyScanTime(int hour, int minute);
    // The backup written now, or nothing when today's exists or the store is closing for the process's
    // exit (a copy under way is then cut short and removed). Throws std::filesystem::filesystem_error
    // when the folder cannot be made, StoreError::sqlite when the copy fails.
    std::optional<std::filesystem::path> createDailyBackupIfNeeded(int keep);

    // --- Library reads, album lists, search, enrichment records, artwork (queries) ---
    // Reads run on a pooled reader unless the calling thread holds the writer lock. Every one throws
    // StoreError::sqlite for a failing statement and StoreError::corruptRow for a bad row, unless
    // its comment says otherwise. Limits are clamped into the ranges named.

    // Reads of artists, albums, tracks and credits.
    std::optional<LibraryArtist> artist(const UUID& id);
    std::vector<LibraryArtist> artists();
    std::vector<LibraryArtist> artists(int limit, std::int64_t offset); // 1...500
    std::int64_t artistCount();
    // Rows with a missing or unreadable id or name are skipped.
    std::unordered_map<UUID, std::string> artistNamesByID(const std::vector<UUID>& ids);
    std::vector<LibraryArtist> artistsMissingMBID(int limit); // 1...10000
    std::optional<LibraryAlbum> album(const UUID& id);
    std::vector<LibraryAlbum> albums();
    // Titles trimmed, de-duplicated, empty ones dropped; matched exactly.
    std::vector<LibraryAlbum> albums(const std::vector<std::string>& titles);
    std::vector<LibraryAlbum> albumsMissingMBID(int limit);   // 1...10000
    std::vector<LibraryAlbum> albumsWithLocalYear(int limit); // 1...1000
    std::optional<LogicalTrack> track(const UUID& id);
    std::vector<LogicalTrack> tracks(const std::vector<UUID>& ids);
    std::vector<LogicalTrack> tracks(std::string_view albumTitle,
                                     const std::optional<std::string>& albumArtist);
    std::vector<LogicalTrack> tracks(std::string_view artistName);
    std::vector<ArtistCredit> artistCredits(const std::optional<UUID>& artistID);

    // Album pages (limit 1...10000, negative offset 0), counts and facets.
    struct YearRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
    };
    std::vector<LibraryAlbum> albums(int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albumsNewest(int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albumsByYear(int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albumsRandom(int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albums(std::string_view genre, int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albums(YearRange yearRange, int limit, std::int64_t offset);
    std::vector<LibraryAlbum> albums(const UUID& artistID, int limit, std::int64_t offset);
    std::int64_t albumCount();
    std::unordered_map<UUID, std::int64_t> albumCountsByArtistID();
    AlbumFacets albumFacets();

    // Search index. The scan commit calls the row writers inside its own transaction.
    static std::vector<SearchDocument> searchDocuments(const LibraryScanResult& state);
    // The same from the state's albums and artists as derived already.
    static std::vector<SearchDocument> searchDocuments(const LibraryScanResult& state,
                                                       const DerivedEntities& derived);
    void replaceSearchDocumentRows(const std::vector<SearchDocument>& documents);
    // The same in a transaction of its own.
    void replaceSearchDocuments(const std::vector<SearchDocument>& documents);
    void applySearchChanges(const std::vector<LibraryChange>& changes, const LibraryScanResult& snapshot);
    // Hits ordered by match kind, best field, normalised title and identifier; at least one.
    std::vector<SearchResult> search(std::string_view query, std::int64_t limit);

    // Metadata enrichment. A missing entity gives false. The album fills and the rollback each run as
    // one transaction of their own, or inside the calling thread's open one.
    bool fillArtistMBID(const UUID& artistID, const std::string& mbid, const std::string& source,
                        double confidence);
    bool fillAlbumMetadata(const UUID& albumID, const std::optional<std::string>& mbid,
                           const std::optional<std::int64_t>& releaseYear, const std::string& source,
                           double confidence);
    bool fillAlbumArtwork(const UUID& albumID, const std::string& mimeType, const std::string& relativePath,
                          std::int64_t byteCount, const std::string& source, double confidence);
    bool applyAlbumYearCorrection(const UUID& albumID, std::int64_t year, const std::string& source,
                                  double confidence);
    void insertMetadataSnapshot(const UUID& runID, const std::string& entityType, const UUID& entityID,
                                const std::string& payloadJSON);
    // The number of unrestored snapshot rows of the run that were taken up.
    std::int64_t restoreMetadataRun(const UUID& runID);
    std::vector<MetadataGapCandidate> metadataGapCandidates(int limit); // 1...1000
    MetadataGapCounts metadataGapCounts();
    std::vector<EnrichmentLogEntry> enrichmentLog(int limit); // 1...10000, newest first

    // Artists and albums without an identifier for a metadata-health scan: up to `limit` artists
    // (collection credits dropped) and, apart from them, up to `limit` albums (1...1000 each). With
    // `albums`, only those albums count, before the album limit. Throws StoreError.
    std::vector<MetadataGapCandidate> metadataHealthCandidates(int limit,
                                                               const std::unordered_set<UUID>* albums);

    // --- Metadata health (Store/SQLiteLibraryStoreHealth.cpp) ---
    // Runs and items travel as the JSON-ready objects the endpoints answer with. Each operation is one
    // statement except the fingerprint checkpoint (one transaction). Throw StoreError.

    MetadataHealthSettings metadataHealthSettings();
    void updateMetadataHealthSettings(const MetadataHealthSettings& settings);
    // Records this process as the owner, so a later start can tell a run whose process is gone.
    UUID beginMetadataHealthRun(const std::string& mode);
    // Only a run that is "running" or "paused" changes.
    void updateMetadataHealthRunStatus(const UUID& runID, const std::string& status);
    void recordMetadataHealthApplied(const UUID& runID);
    void appendMetadataHealthItem(const UUID& runID, const std::optional<UUID>& albumID,
                                  const std::string& category, const std::string& issueKind,
                                  const std::string& field, const std::string& title,
                                  const std::optional<std::string>& artistName,
                                  const std::optional<std::string>& currentValue,
                                  const std::optional<std::string>& suggestedValue,
                                  const std::optional<double>& confidence, const std::string& reason,
                                  const std::optional<std::string>& source);
    // "failed" with `error`, else "complete" with `note` (what went wrong without failing the run) as
    // its message.
    void finishMetadataHealthRun(const UUID& runID, std::int64_t total, std::int64_t missing,
                                 std::int64_t suspicious, std::int64_t attention,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& note = std::nullopt);
    // The counts so far of a run that still works ("running" or "paused"), so progress shows as it is
    // made; a run that has ended keeps its own.
    void recordMetadataHealthRunProgress(const UUID& runID, std::int64_t total, std::int64_t missing,
                                         std::int64_t suspicious, std::int64_t attention);
    void cancelMetadataHealthRun(const UUID& runID, std::int64_t total, std::int64_t missing,
                                 std::int64_t suspicious, std::int64_t attention);
    void checkpointMetadataHealthAssetFingerprints();
    std::unordered_set<UUID> incrementalMetadataHealthAlbumIDs();
    std::optional<json::Json> currentMetadataHealthRun();
    std::optional<json::Json> metadataHealthRun(const UUID& id);
    // Limit clamped to 1...200, a negative offset read as 0.
    std::vector<json::Json> metadataHealthItems(const UUID& runID,
                                                const std::optional<std::string>& issueKind,
                                                const std::optional<std::string>& category,
                                                const std::optional<std::string>& search, std::int64_t offset,
                                                std::int64_t limit);
    std::optional<MetadataHealthItemTarget> metadataHealthItem(const UUID& id);
    void resolveMetadataHealthItem(const UUID& id);
    void failMetadataHealthItem(const UUID& id, const std::string& reason);

    // Artwork rows and references. The single-row look-ups give nothing for a bad row.
    std::vector<ArtworkRecord> allArtworks();
    std::int64_t artworkCount(const UUID& rootID);
    std::optional<ArtworkRecord> artwork(const UUID& rootID, const std::string& relativePath);
    std::optional<ArtworkRecord> artwork(const UUID& id);
    void storeArtwork(const ArtworkRecord& artwork);
    void assignArtwork(const UUID& artworkID, const UUID& toAssetID);
    std::unordered_map<UUID, UUID> representativeArtworkIDs(const std::vector<UUID>& artistIDs);
    std::unordered_map<UUID, TrackArtworkReference>
    trackArtworkReferences(const std::vector<LogicalTrack>& tracks);
    static std::string albumTrackArtworkKey(std::string_view title, std::string_view artist);

    // --- Post-scan album artwork (Library/SQLiteLibraryStoreArtworkPostScan.cpp) ---
    // Albums are matched to audio files by album identifier, and only albums without artwork get
    // any: an album that has a cover keeps it. Neither operation opens a transaction or moves the
    // revision. The file-name ranking and the picture extraction belong to the scanning layer and
    // are handed in.

    // A picture copied out of an audio file into the artwork cache folder.
    struct ExtractedPicture {
        std::filesystem::path url;
        std::string mimeType;
        std::int64_t byteCount = 0;
    };
    // (source audio file, destination) -> the picture written, or nothing.
    using PictureExtractor = std::function<std::optional<ExtractedPicture>(const std::filesystem::path&,
                                                                           const std::filesystem::path&)>;
    // Ranks an image file name; higher is a likelier front cover.
    using ArtworkNameScore = std::function<int(const std::filesystem::path&)>;

    // What the artwork work after a commit must look at once the root's work had completed before
    // it: the folders of the files the commit wrote (all their files are looked at again), and the
    // albums it touched: those it names, and those of every file in these folders and in their disc
    // folders ("Disc 1", which take the cover of the folder above them; they join the folders). No other
    // album can gain artwork from the work: every folder and file of theirs gave what it had when the work
    // last completed. Nothing when the commit changed too much to be worth narrowing. Throws
    // StoreError.
    struct ArtworkScope {
        std::unordered_set<std::string> folders; // "" for the root itself
        std::unordered_set<UUID> albums;
        bool covers(const std::string& relativePath) const;
    };
    // `coverFolders` (relative, "" for the root) are looked at too: their images changed.
    std::optional<ArtworkScope> artworkScopeAfter(const UUID& rootID,
                                                  const std::vector<LibraryChange>& changes,
                                                  const std::vector<std::string>& coverFolders = {});
    // Before the covers of `folders` are looked for again (their images were added, changed or
    // removed): the rows of their images no longer in `presentImages` (relative paths) are deleted
    // and the albums they were the cover of lose it, so the artwork work gives those the folder's
    // cover as it is now. An album whose cover is still there keeps it. In the same transaction the
    // root's artwork work is marked pending (`artworkCompletedRevision` gives nothing until it has run
    // to its end). Throws StoreError.
    void releaseFolderCovers(const UUID& rootID, const std::vector<std::string>& folders,
                             const std::unordered_map<std::string, LibraryAssetFileState>& presentImages);
    // The audio files of the albums without artwork (of the scope, when given), read by the first
    // operation of one artwork run that needs them and reused by the later ones, which are given the
    // same scope: the tracks' albums do not change during the run (a root's runs and commits take
    // turns). One per run and thread.
    struct ArtworkRunFiles {
        explicit ArtworkRunFiles(const ArtworkScope* scope = nullptr);
        ~ArtworkRunFiles();
        ArtworkRunFiles(const ArtworkRunFiles&) = delete;
        ArtworkRunFiles& operator=(const ArtworkRunFiles&) = delete;

        const ArtworkScope* scope;
        struct Read; // the store's own
        std::unique_ptr<Read> read;
    };

    // Gives each album without artwork the best stored image (not a cache file) of the folder of one
    // of its audio files, or of the folder above it when that is a disc folder without stored images
    // ("Disc 1"); with `scope`, only the albums of the scope are looked at. Throws StoreError.
    void bindStoredDirectoryArtworkToUnresolvedAlbums(const ArtworkNameScore& preferenceScore,
                                                      const ArtworkScope* scope = nullptr,
                                                      ArtworkRunFiles* runFiles = nullptr);
    // Gives albums without artwork a picture embedded in one of their audio files of the root of
    // `assets`, extracted once per file into `cacheDirectory`, up to `concurrency` extractions at a
    // time (`extract` must allow that); with `scope`, only the albums of the scope are looked at.
    // Throws std::filesystem::filesystem_error when the folder cannot be made, StoreError, or what
    // `extract` throws.
    void backfillEmbeddedAlbumArtwork(const std::vector<PhysicalAsset>& assets,
                                      const std::filesystem::path& root,
                                      const std::filesystem::path& cacheDirectory,
                                      const PictureExtractor& extract, int concurrency = 1,
                                      const ArtworkScope* scope = nullptr,
                                      ArtworkRunFiles* runFiles = nullptr);
    // The identifiers of a root's artwork rows by relative path (the first row of a path in the
    // database's order), for look-ups of many folders' covers at once. Throws StoreError.
    std::unordered_map<std::string, UUID> artworkIDsByPath(const UUID& rootID);
    // Files whose probe showed no picture stream count as tried: no extraction is run for them.
    // Throws StoreError.
    void markEmbeddedArtworkAbsent(const UUID& rootID, const std::vector<std::string>& relativePaths);
    // Sets the artwork of every album of the asset's tracks that has none. Throws StoreError.
    void assignArtworkToUnresolvedAlbums(const UUID& artworkID, const UUID& assetID);
    // The same for each (artwork, asset) pair in order, with the statements prepared once; opens no
    // transaction. With `runFiles`, the albums of the assets come from the run's read (so with a
    // scope, only its albums are given artwork). Throws StoreError.
    void assignArtworkToUnresolvedAlbums(const std::vector<std::pair<UUID, UUID>>& artworkAndAsset,
                                         ArtworkRunFiles* runFiles = nullptr);

    ArtistCredit decodeCredit(const sqlite::Statement& row) const;

    // --- Row decoders (the statement is already stepped to a row) ---

    LibraryArtist decodeArtist(const sqlite::Statement& row) const;
    LibraryAlbum decodeAlbum(const sqlite::Statement& row) const;
    LogicalTrack decodeTrack(const sqlite::Statement& row) const;
    PhysicalAsset decodeAsset(const sqlite::Statement& row) const;

    // Whether an open would change anything: a table, index or column of this program's schema is
    // missing, a seeded row is gone, or a scan run needs its repair. Reads only, so an open that finds
    // nothing to do never waits for another process's write transaction. Throws StoreError::sqlite.
    bool schemaNeedsWork();

private:
    struct InMemory {};
    // A private in-memory database with the full schema: the reference that `schemaNeedsWork`
    // compares a file against.
    explicit SQLiteLibraryStore(InMemory);
    void switchToWriteAheadLog();
    void migrate();
    // The steps of `migrate`, in its order (each creates what is missing and upgrades what is old).
    void migrateLibraryRows();
    void migrateArtistsAndAlbums();
    void migrateMetadataTables();
    void migrateSnapshotTables();
    void migrateClientsAndArtwork();
    void migrateScanAndServerTables();
    // Probe and add: runs the statement when the column it adds is missing.
    void probeAndAdd(std::string_view table, std::string_view column, std::string_view statement);
    // A column loop: each definition's name is its text up to the first space.
    void columnLoop(std::string_view table, std::string_view prefix,
                    std::initializer_list<std::string_view> definitions);
    // Sets an empty file up in its final layout at once; false when the file has a schema already.
    bool createSchemaOnNewFile();
    void repairInterruptedScanRuns(Date now);
    // The end of a scan run as `finishScanRun` writes it.
    struct ScanRunEnd {
        Date finishedAt;
        std::string status;
        int assetCount = 0;
        int trackCount = 0;
        std::string diagnostics;
    };
    // Writes one run's end; the caller holds the writer lock. Throws StoreError.
    void writeScanRunEnd(const UUID& id, const ScanRunEnd& end);
    // Ends whose write failed (a full disk): `latestScanRuns` shows them as they are and writes
    // them when the writer is free; every later write of a run writes them first, and every commit
    // of `transaction` and closing the store write them after. The caller holds the writer lock; a
    // failure keeps them owed.
    void writeOwedScanRunEnds() noexcept;
    // Ends this process's running scan runs as "failed" with `note`, keeping their phase as the open's
    // repair does; how many it ended. The caller holds the writer lock; a failure leaves them to that
    // repair (and counts none).
    int endOwnRunningScanRuns(const std::string& note) noexcept;
    // How many of this process's scan runs completed. The caller holds the writer lock; 0 on failure.
    int countOwnCompletedScanRuns() noexcept;
    void oweScanRunEnd(const UUID& id, ScanRunEnd end);
    void settleScanRunEnd(const UUID& id);
    void repairInterruptedMetadataHealthRuns(Date now);
    void rollback() noexcept;
    // `body` inside the calling thread's open transaction, or in one of its own when there is none.
    template <class Body> decltype(auto) withinTransaction(Body&& body) {
        WriterLock lock(writer_);
        if (sqlite3_get_autocommit(database_) == 0) return body();
        return transaction(std::forward<Body>(body));
    }
    // After index rows changed: counts the write now (outside a transaction) or at its end.
    void searchIndexWritten();
    std::optional<std::int64_t> snapshotGeneration(std::int64_t revision);
    std::vector<LogicalTrack> queryTracks(std::string_view whereClause,
                                          const std::vector<std::string>& bindings);
    // One track by identifier, read as `queryTracks` reads (inside a commit, on the write connection).
    std::optional<LogicalTrack> queriedTrack(const UUID& id);
    void validate(const ServerEndpoint& endpoint) const;
    std::optional<std::string> existingEndpointURL(ServerEndpointKind kind);
    std::vector<PairedClient> listClients(std::string_view sql);

    // Scan persistence (Library/). None of these opens a transaction unless its name says commit.
    // `joined`, when given, runs inside the commit's transaction just before it commits, and the
    // commit takes the whole way (`commitNextLibrary`); what it throws rolls the commit back.
    ScanCommitCoreResult commitScanCore(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                        bool merge,
                                        const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                        const std::function<void()>& joined = {});
    std::optional<ScanCommitCoreResult>
    commitStableAssetMutationIfEligible(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                        bool merge,
                                        const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    std::optional<ScanCommitCoreResult>
    commitScopedLocalMutationIfEligible(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                        bool merge,
                                        const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    void requireRegisteredRoot(const UUID& rootID);
    // The root stored under a standardised path, or nothing.
    std::optional<UUID> storedRootID(const std::string& path);
    void raiseRevision(std::int64_t revision);
    // Inside a commit that changed the root: its artwork work is due again.
    void markArtworkPending(const UUID& rootID);
    void persistDerivedIndexVersion();
    void appendChangeRows(const std::vector<LibraryChange>& changes, std::int64_t revision);
    // Raises the revision to `revision` for `changes` of the root `rootID`: the change rows, the root's
    // artwork work and the pruning of the change log.
    void publishChanges(const std::vector<LibraryChange>& changes, const UUID& rootID, std::int64_t revision);
    // With `cueAssets`, only their cue-sheet flags are computed again (the others cannot have changed).
    // Rows inserted into empty tables for `withoutPicture` (root-relative paths whose probe showed no
    // picture) are written as tried for embedded artwork.
    void writeSnapshotRows(const LibraryScanResult& next, const std::vector<LibraryChange>& changes,
                           const std::vector<UUID>* cueAssets = nullptr,
                           const std::vector<std::string>* withoutPicture = nullptr);
    // The commit's change computation and index writers, given the albums and artists that the
    // commit derived once for the library before and after it.
    static std::vector<LibraryChange> makeChanges(const LibraryScanResult& previous,
                                                  const LibraryScanResult& next,
                                                  const DerivedEntities& before,
                                                  const DerivedEntities& after);
    void applySearchChanges(const std::vector<LibraryChange>& changes, const LibraryScanResult& snapshot,
                            const DerivedEntities& derived);
    void applyDerivedChanges(const std::vector<LibraryChange>& changes, const LibraryScanResult& snapshot,
                             const DerivedEntities& derived);
    void recomputeCueBacked();
    void recomputeCueBacked(const std::vector<UUID>& assetIDs);
    void upsertAssetRow(const PhysicalAsset& asset);
    void upsertTrackRow(const LogicalTrack& track);
    static std::optional<PhysicalAsset> assetFromRow(const sqlite::Statement& row);
    std::optional<PhysicalAsset> asset(const UUID& rootID, const std::string& relativePath);
    std::vector<PhysicalAsset> queryAssets();
    void upsertArtistRow(const LibraryArtist& artist);
    void upsertAlbumRow(const LibraryAlbum& album);
    void deleteAlbumRow(const UUID& id);
    void rebuildAlbumAndArtistRows(const LibraryScanResult& snapshot);
    void rebuildAlbumAndArtistRows(const LibraryScanResult& snapshot, const DerivedEntities& derived);
    void rebuildArtistCredits(const LibraryScanResult& snapshot,
                              const std::optional<std::unordered_set<UUID>>& albumIDs,
                              const std::optional<std::unordered_set<UUID>>& trackIDs);
    void replaceSnapshotRows(const LibraryScanResult& snapshot);
    // The library the last full commit left (Library/): its rows as a fresh read in commit order
    // would return them, and their albums and artists. Under the writer lock only.
    struct CommittedLibrary;
    // A whole-root scan that differs from the kept library in the tags or files of a few known
    // files, committed from the kept library without deriving every album. Nothing when the change
    // is not of that kind; `kept` is then as it was, less its derived albums and artists when the
    // derivation gave up part-way. Inside the commit's transaction, which it commits on success.
    std::optional<ScanCommitCoreResult> commitChangeToKeptLibrary(CommittedLibrary& kept,
                                                                  const LibraryScanResult& result,
                                                                  const UUID& root, std::int64_t revision);
    // The library as its rows stand, read afresh in library order; with `derive`, also derived with
    // its index and marked as read at `revision`.
    std::shared_ptr<CommittedLibrary> readCommittedLibrary(std::int64_t revision, bool derive);
    // The whole commit of `result` over `start`, which it takes apart. Inside the commit's
    // transaction, which it commits after running `joined` (when given) in it.
    ScanCommitCoreResult commitNextLibrary(CommittedLibrary& start, const LibraryScanResult& result,
                                           const UUID& root, bool merge,
                                           const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                           std::int64_t revisionBefore,
                                           const std::function<void()>& joined = {});
    // The library to keep after a whole commit wrote `changes` (its rows read back), or nothing.
    std::shared_ptr<CommittedLibrary>
    libraryAfterCommit(LibraryScanResult& previous, const LibraryScanResult& next,
                       const std::vector<LibraryChange>& changes, DerivedEntities& after,
                       AlbumDerivationIndex& afterIndex, std::int64_t revision);
    // Writes the rows of a change of a few files to the kept `library`: `after` and the derived rows
    // of the tracks of `neighbourhood`.
    void writeChangeOfFiles(const LibraryScanResult& library, const LibraryScanResult& after,
                            const std::vector<LibraryChange>& changes, const std::vector<UUID>& cueAssets,
                            const LibraryScanResult& neighbourhood, const DerivedEntities& derived);
    std::shared_ptr<CommittedLibrary> takeCommittedLibrary(std::int64_t revision);
    void keepCommittedLibrary(std::shared_ptr<CommittedLibrary> library);
    std::int64_t dataVersion();
    // Runs `write`, which writes only the embedded-artwork columns of asset rows (not part of the
    // kept library), under the writer lock, without counting as a write of the library's rows.
    void writeArtworkColumns(const std::function<void()>& write);

    // Queries (search index and its in-memory form).
    void upsertSearchDocument(const SearchDocument& document);
    void deleteSearchDocument(const UUID& entityID, SearchEntityType entityType);
    std::vector<SearchResult> containsFallback(const std::string& query, std::int64_t limit);
    std::shared_ptr<const SearchIndexCache> searchIndexCache(sqlite3* connection);

    // An idle or new read connection; nothing when a new one cannot be opened because the path names
    // another file now (the write connection then reads). Throws StoreError when the store is closed
    // or SQLite cannot open the file.
    sqlite3* openReader();
    void returnReader(sqlite3* connection) noexcept;
    // A new connection to the database file this store opened, with `flags`. Opened by path, so
    // nothing when the path no longer names that file (another file moved there would meet this one's
    // log): this store's file is then read only through the connections it has.
    sqlite3* openConnectionToItsFile(int flags);
    // Marks the file at the path for this store (making it first when there is none). Throws what
    // DatabaseCompanions::mark and the making throw.
    void markTheFile();
    // Closes what a constructor that failed after SQLite's open had opened.
    void closeAfterFailedOpen() noexcept;
    // Marks the -wal and -shm that the write connection opened; throws what
    // DatabaseCompanions::markCompanions throws, after telling the connection not to copy or remove
    // them as it closes.
    void markCompanions();
    // Whether `connection`, just opened by path and not used yet, has this store's file open (and,
    // with `withCompanions`, the path's -wal and -shm are the ones this store uses). True for a store
    // that could not mark its file.
    bool reachesItsFile(sqlite3* connection, bool withCompanions) const;
    // The writer, for a read that no reader can take: waited for as long as a busy database is, then
    // StoreError sqlite saying that the file was replaced (a commit that waits for this read would
    // otherwise wait for good).
    WriterLock writerInsteadOfReader();
    // The writer, taken before `deadline` if it can be; an empty lock otherwise.
    WriterLock writerBefore(std::chrono::steady_clock::time_point deadline);

    // This process's marks on the database file and its -wal and -shm; they go after every connection
    // has closed. None for a store in memory.
    std::unique_ptr<DatabaseCompanions> companions_;
    sqlite3* database_ = nullptr;
    // The write connection's log checkpoints, off the committing thread. None for a store in memory.
    std::unique_ptr<WalCheckpointer> checkpointer_;
    std::filesystem::path artworkCacheDirectory_;
    std::filesystem::path databaseURL_;
    mutable StoreWriterMutex writer_;
    std::shared_ptr<CommittedLibrary> committedLibrary_;
    // Set by the write connection's row hook when an asset or track row is written.
    std::atomic<bool> libraryRowsWritten_{false};
    bool libraryRowHookInstalled_ = false;
    std::mutex readersMutex_;
    std::vector<sqlite3*> idleReaders_;
    // Readers handed out (or being opened) and not yet given back, guarded by `readersMutex_`: the
    // close at exit waits for them, since the log goes only with the last connection to close.
    std::size_t readersOut_ = 0;
    std::condition_variable readerBack_;
    // Set as `closeForExit` begins: a backup copy gives up instead of holding the writer.
    std::atomic<bool> exitRequested_{false};
    // Set by `closeForExit`: no connection is opened or kept any more.
    std::atomic<bool> closedForExit_{false};
    // The writer, held by `closeForExit` from then on.
    WriterLock exitHold_;
    // Queries: the folded forms of the search index, rebuilt when the index may have changed.
    std::mutex searchCacheMutex_;
    std::shared_ptr<const SearchIndexCache> searchCache_;
    std::atomic<std::uint64_t> searchIndexWrites_{0};
    // The open transaction changed index rows: its end (COMMIT or ROLLBACK) raises the count again,
    // so that a cache built from the rows before cannot match the key after. Guarded by the writer.
    bool searchIndexTouched_ = false;
    // Snapshot pages: the layout of each generation read so far. A generation's rows never change
    // once committed and its identifier is never reused, so a layout read once stays true.
    struct SnapshotLayout {
        std::int64_t totalTracks = 0;
        // Its tracks fill consecutive row ids in page order.
        bool consecutive = false;
    };
    SnapshotLayout snapshotLayout(sqlite3* connection, std::int64_t generation);
    // Track artwork look-ups: every album's title, artist name and covers, read again whenever any
    // other connection (this store's writer included) has committed since. None for a store in
    // memory, which has no second connection to watch with.
    struct AlbumArtworkIndex;
    std::shared_ptr<const AlbumArtworkIndex> albumArtworkIndex();
    std::mutex albumArtworkMutex_;
    sqlite3* albumArtworkWatch_ = nullptr;
    std::shared_ptr<const AlbumArtworkIndex> albumArtworkIndex_;
    void rememberSnapshotLayout(std::int64_t generation, SnapshotLayout layout);
    std::mutex snapshotLayoutsMutex_;
    std::unordered_map<std::int64_t, SnapshotLayout> snapshotLayouts_;
    // Token look-ups of the gates, answered from memory while no connection (of this process or
    // another, such as the administration app revoking a device) has committed since they were read.
    // A commit is seen in the write-ahead log's shared index header, which every commit rewrites.
    using CommitStamp = std::array<std::uint32_t, 12>;
    // Sets the watch up at the first call (callers meanwhile wait for it); false for good when the
    // database has no shared index.
    bool commitWatchReady();
    // Only once the watch is ready.
    CommitStamp commitStamp() const;
    struct CredentialEntry {
        bool exists = false;
        std::optional<AccessScope> scope;
    };
    CredentialEntry credential(const std::string& token);
    std::mutex credentialMutex_;
    enum class CommitWatch { notSetUp, ready, unavailable };
    std::mutex commitWatchMutex_; // held while the watch is set up
    std::atomic<CommitWatch> commitWatch_{CommitWatch::notSetUp};
    sqlite3* commitWatchConnection_ = nullptr;                     // set before the watch is ready
    const volatile std::uint32_t* walIndexHeader_ = nullptr;       // set before the watch is ready
    std::optional<CommitStamp> credentialStamp_;                   // guarded by credentialMutex_
    std::unordered_map<std::string, CredentialEntry> credentials_; // by token hash; credentialMutex_
    std::unordered_set<std::string> credentialReads_;              // token hashes being read; the same
    std::condition_variable credentialRead_;                       // a read of credentialReads_ ended
    std::mutex owedScanRunEndsMutex_;
    std::unordered_map<UUID, ScanRunEnd> owedScanRunEnds_;
    std::atomic<bool> scanRunEndsOwed_{false};
};

template <class Body> decltype(auto) SQLiteLibraryStore::withReader(Body&& body) {
    if (writer_.heldByCurrentThread()) {
        WriterLock lock(writer_);
        return body(database_);
    }
    WriterLock lock(writer_, std::try_to_lock);
    if (lock.owns_lock()) return body(database_);
    sqlite3* reader = openReader();
    if (reader == nullptr) {
        const auto held = writerInsteadOfReader();
        return body(database_);
    }
    struct Return {
        SQLiteLibraryStore* store;
        sqlite3* connection;
        ~Return() { store->returnReader(connection); }
    } giveBack{this, reader};
    return body(reader);
}

} // namespace tolvar
