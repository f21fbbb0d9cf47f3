#pragma once

#include "Model/LibraryChangeSet.hpp"
#include "Model/LibraryModels.hpp"
#include "Platform/UUID.hpp"
#include "Scanning/DirectoryArtworkResolver.hpp"
#include "Scanning/LibraryScanner.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreRecords.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvar {

// The one way a library root is scanned and committed: one scan per root at a time, a run record
// per request, the tag cache's version, and cover art after the commit.
//
// A request for a root that is being scanned does not wait: it leaves its scopes as pending work and
// returns at once, and the request under way runs one more pass for them. No request is lost: the
// check for pending work and the root's release happen under one hold of the lock, so a request that
// arrives just as a scan ends is still served, and a request without scopes widens the pending work
// to the whole root.
// Any thread: `mutex_` guards the five collections; scans and store calls run on the caller's
// thread without it.
class LibraryReconciler final {
public:
    using PlaybackActiveProvider = std::function<bool()>;

    struct BackgroundState {
        std::int64_t activeScanCount = 0;
        std::int64_t pendingReconcileCount = 0;
        bool isQuiescent() const noexcept { return activeScanCount == 0 && pendingReconcileCount == 0; }
        friend bool operator==(const BackgroundState&, const BackgroundState&) = default;
    };

    static constexpr std::int64_t kBatchSize = 2000;
    static constexpr int kReadConcurrency = 6;
    static constexpr int kPlaybackReadConcurrency = 2;
    static constexpr double kArtworkResolveTimeout = 3.0;
    static constexpr int kArtworkStallLimit = 100;
    // Cover rows written per transaction after a scan: few commits, yet the writer is never held long.
    static constexpr std::size_t kArtworkRowsPerTransaction = 2000;
    // Up to this many folder covers, each stored row is looked up alone rather than all rows read.
    static constexpr std::ptrdiff_t kCoversLookedUpOneByOne = 16;

    // Without a provider, playback never counts as active.
    LibraryReconciler(std::shared_ptr<SQLiteLibraryStore> store, LibraryScanner scanner,
                      PlaybackActiveProvider playbackActiveProvider = {});
    LibraryReconciler(const LibraryReconciler&) = delete;
    LibraryReconciler& operator=(const LibraryReconciler&) = delete;

    // Scans `root` (all of it when `scopes` is absent) and commits the result, repeating while
    // requests for the root arrive. Nothing when the root was busy (the request is merged into the
    // one under way), when `returnSnapshot` is false, or when no pass committed; otherwise the commit
    // of the last pass that committed. A whole-root pass that finds no audio file while the store
    // holds assets of the root (an unmounted drive, a bare mount point with "lost+found") fails with
    // the scanner's "Music root is unreadable: " error and deletes nothing.
    // Throws the first failing step's error (LibraryScanner::ScanError, StoreError, a file error)
    // after closing the run record as "failed". With `lastCommit` and no snapshot asked for, the
    // light result of the last pass that committed is left there (counts of the whole library).
    // With `runDiagnostics`, a run that completed leaves there the diagnostics it was closed with.
    std::optional<ScanCommit> requestReconcile(const std::filesystem::path& root, const UUID& rootID,
                                               const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                               bool returnSnapshot,
                                               std::optional<ScanCommitSummary>* lastCommit = nullptr,
                                               std::vector<std::string>* runDiagnostics = nullptr);

    bool isReconciling(const UUID& rootID) const;
    const std::shared_ptr<SQLiteLibraryStore>& store() const noexcept { return store_; }
    BackgroundState backgroundState() const;

private:
    bool playbackActive() const;
    int readConcurrency() const;
    // Takes the root's pending work out; true when there was some, with its scopes in `scopes`
    // (nothing for the whole root).
    bool takePending(const UUID& rootID, std::optional<std::vector<LibraryAffectedScope>>& scopes);
    // Under one hold of the lock: true when pending work arrived; otherwise the root is released.
    bool continueOrLeave(const UUID& rootID);
    void leave(const UUID& rootID);
    // The steps of `requestReconcile`, in the order they run.
    struct ReconcileRun;
    struct PassCommit;
    // False when the root is busy: the request's scopes are left as pending work instead.
    bool admitOrKeepPending(const UUID& rootID,
                            const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    ReconcileRun beginRun(const std::filesystem::path& root, const UUID& rootID,
                          const std::optional<std::vector<LibraryAffectedScope>>& scopes);
    // Loads the state the passes start from; the scanner the passes use, and their phase writer in
    // `onPhase`.
    LibraryScanner preparePasses(ReconcileRun& run, LibraryScanner::PhaseCallback& onPhase);
    // The scopes of the next pass (nothing for the whole root).
    std::optional<std::vector<LibraryAffectedScope>>
    takePassScopes(const UUID& rootID, const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                   bool firstPass);
    void runPass(ReconcileRun& run, const LibraryScanner& passScanner,
                 const LibraryScanner::PhaseCallback& onPhase,
                 std::optional<std::vector<LibraryAffectedScope>> scopesOfPass, bool returnSnapshot,
                 std::optional<ScanCommitSummary>* lastCommit);
    // Throws when the pass's result cannot stand for the root (see `requestReconcile`).
    static void confirmCommittable(const ReconcileRun& run, const LibraryScanResult& result, bool merge);
    PassCommit commitPass(ReconcileRun& run, const LibraryScanResult& result,
                          const std::optional<std::vector<LibraryAffectedScope>>& scopesOfPass,
                          bool soleChange, bool returnSnapshot, std::optional<ScanCommitSummary>* lastCommit);
    void runArtworkAfterCommit(ReconcileRun& run, const LibraryScanResult& result, PassCommit& commit);
    void finishRun(const ReconcileRun& run);
    void closeFailedRun(const UUID& runID, const std::string& message);
    // True when the work ran to its end (not deferred, stalled or cut short for playback). With a
    // scope, folder covers are looked for only beside the files of `assets` in its folders, and only
    // its albums are given artwork.
    bool runArtworkStep(const std::vector<PhysicalAsset>& assets, const std::filesystem::path& root,
                        const UUID& rootID, const UUID& runID,
                        const SQLiteLibraryStore::ArtworkScope* scope = nullptr);
    // After a whole-root run that built the root's disc folders' tracks again: the cache's version is
    // raised once every stored root has had one.
    void noteDiscFoldersRefilled(const UUID& rootID);
    // After an unchanged pass: the artwork work again when the last one did not complete.
    void resumeArtworkStep(const std::filesystem::path& root, const UUID& rootID, const UUID& runID);
    bool indexDirectoryArtwork(const std::vector<PhysicalAsset>& assets, const std::filesystem::path& root,
                               const UUID& rootID, SQLiteLibraryStore::ArtworkRunFiles* runFiles = nullptr);
    // The steps of `indexDirectoryArtwork`, in the order they run.
    struct FolderCover;
    struct FolderCoverSearch;
    // False when the search stopped early (playback, stalled look-ups, a root that does not resolve).
    bool findFolderCovers(FolderCoverSearch& search, const std::vector<PhysicalAsset>& assets,
                          const std::filesystem::path& root, const UUID& rootID);
    // The cover's path inside the root in `relativePath`, if it lies there; false when the root's own
    // real location cannot be found (`resolvedRoot` keeps it once found).
    static bool pathInsideRoot(const std::filesystem::path& url, const std::filesystem::path& root,
                               std::optional<std::string>& resolvedRoot,
                               std::optional<std::string>& relativePath);
    void storeFolderCovers(const FolderCoverSearch& search, const UUID& rootID,
                           SQLiteLibraryStore::ArtworkRunFiles* runFiles);
    // One folder's cover look-up on the shared look-up queue; both sides hold it.
    struct CoverLookup;
    // Look-ups started ahead, by folder path.
    using CoverLookups = std::unordered_map<std::string, std::shared_ptr<CoverLookup>>;
    // Offers a pass's look-ups started before its commit to its directory artwork work (which takes
    // them out) and drops them when that work did not run. A root has one scan at a time.
    class StartedCoverLookups {
    public:
        StartedCoverLookups(LibraryReconciler& reconciler, const UUID& rootID, CoverLookups lookups);
        ~StartedCoverLookups();
        StartedCoverLookups(const StartedCoverLookups&) = delete;
        StartedCoverLookups& operator=(const StartedCoverLookups&) = delete;

    private:
        LibraryReconciler& reconciler_;
        UUID rootID_;
    };
    CoverLookups takeStartedCoverLookups(const UUID& rootID);
    // The look-up of each folder of `assets`, queued in the files' order.
    static CoverLookups startCoverLookups(const std::vector<PhysicalAsset>& assets,
                                          const std::filesystem::path& root);
    static std::shared_ptr<CoverLookup> startCoverLookup(const DirectoryArtworkResolver& resolver,
                                                         const std::filesystem::path& file);
    // The look-up's cover, and whether it gave no answer within the time limit (counted from now).
    static std::pair<std::optional<DirectoryArtworkCandidate>, bool>
    awaitCoverLookup(CoverLookup& lookup, const std::filesystem::path& file);

    std::shared_ptr<SQLiteLibraryStore> store_;
    LibraryScanner scanner_;
    PlaybackActiveProvider playbackActiveProvider_;
    mutable std::mutex mutex_;
    std::unordered_set<UUID> scanningRoots_;
    std::unordered_set<UUID> pendingRoots_;
    // The coalesced scopes of pending requests; `full` alone when a request named the whole root.
    std::unordered_map<UUID, std::vector<LibraryAffectedScope>> pendingScopes_;
    std::unordered_map<UUID, CoverLookups> startedCoverLookups_;
    // Roots whose disc folders' tracks were built again under a tag cache of version 10 by this
    // process; once every stored root is among them, the cache's version is raised.
    std::unordered_set<UUID> discFoldersRefilled_;
};

} // namespace tolvar
