#include "Scanning/LibraryReconciler.hpp"

#include "Library/LastScanState.hpp"
#include "Model/DiscFolders.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/Text.hpp"
#include "Scanning/EmbeddedArtworkExtractor.hpp"
#include "Scanning/ScanProgressWriter.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

namespace tolvar {

namespace {

using SteadyClock = std::chrono::steady_clock;

void log(const std::string& message) { ServerLog::log(ServerLog::Category::scan, message); }

// Lines for standard output only (not the log), with outside text escaped.
void writeConsoleLine(const std::string& line) {
    const std::string out = text::escapedControlCharacters(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string elapsedText(SteadyClock::time_point start) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
    return buffer;
}

// The absolute path with "." and ".." removed and no trailing separator, as the scanner names roots.
std::string standardizedPath(const std::filesystem::path& path) {
    auto text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// True when the folder can be listed and holds nothing at all, hidden entries included: what an
// unmounted drive's mount point looks like.
bool isEmptyFolder(const std::string& path) {
    DIR* stream = ::opendir(path.c_str());
    if (stream == nullptr) return false; // the scanner reports an unreadable root itself
    bool empty = true;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        empty = false;
        break;
    }
    ::closedir(stream);
    return empty;
}

bool isWholeRoot(const std::vector<LibraryAffectedScope>& scopes) {
    return scopes.empty() || std::any_of(scopes.begin(), scopes.end(), [](const LibraryAffectedScope& scope) {
               return scope.kind == LibraryAffectedScope::Kind::full;
           });
}

// Pending scopes as pass scopes: a whole-root entry becomes "no scopes".
std::optional<std::vector<LibraryAffectedScope>> passScopes(std::vector<LibraryAffectedScope> scopes) {
    if (isWholeRoot(scopes)) return std::nullopt;
    return scopes;
}

// Shared by every reconciler of the process: one cover look-up at a time.
SerialQueue& artworkResolveQueue() {
    static auto* queue = new SerialQueue("app.tolvar.server.artwork-resolve");
    return *queue;
}

SQLiteLibraryStore::ExtractedPicture toStored(const EmbeddedArtworkExtractor::ExtractedArtwork& picture) {
    return {picture.url, picture.mimeType, picture.byteCount};
}

} // namespace

LibraryReconciler::LibraryReconciler(std::shared_ptr<SQLiteLibraryStore> store, LibraryScanner scanner,
                                     PlaybackActiveProvider playbackActiveProvider)
    : store_(std::move(store)), scanner_(std::move(scanner)),
      playbackActiveProvider_(std::move(playbackActiveProvider)) {}

bool LibraryReconciler::playbackActive() const {
    return playbackActiveProvider_ && playbackActiveProvider_();
}

int LibraryReconciler::readConcurrency() const {
    return playbackActive() ? kPlaybackReadConcurrency : kReadConcurrency;
}

bool LibraryReconciler::isReconciling(const UUID& rootID) const {
    std::lock_guard lock(mutex_);
    return scanningRoots_.count(rootID) != 0;
}

LibraryReconciler::BackgroundState LibraryReconciler::backgroundState() const {
    std::lock_guard lock(mutex_);
    return {static_cast<std::int64_t>(scanningRoots_.size()),
            static_cast<std::int64_t>(pendingRoots_.size())};
}

bool LibraryReconciler::takePending(const UUID& rootID,
                                    std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    std::lock_guard lock(mutex_);
    const bool wasPending = pendingRoots_.erase(rootID) != 0;
    const auto entry = pendingScopes_.find(rootID);
    if (entry == pendingScopes_.end()) return wasPending;
    scopes = passScopes(std::move(entry->second));
    pendingScopes_.erase(entry);
    return true;
}

bool LibraryReconciler::continueOrLeave(const UUID& rootID) {
    std::lock_guard lock(mutex_);
    if (pendingRoots_.count(rootID) != 0) return true;
    scanningRoots_.erase(rootID);
    return false;
}

void LibraryReconciler::leave(const UUID& rootID) {
    std::lock_guard lock(mutex_);
    scanningRoots_.erase(rootID);
}

// What one request's passes share: the run record, the root as the run found it, the state loaded
// before the first pass, and what the last pass leaves for the run's closing.
struct LibraryReconciler::ReconcileRun {
    const std::filesystem::path& root;
    const UUID& rootID;
    const std::optional<std::vector<LibraryAffectedScope>>& scopes;
    UUID runID;
    SteadyClock::time_point started;
    std::string runLabel;
    std::string rootPath;
    // The folder the run scans: a root unplugged or renamed away before a commit fails the run.
    std::optional<LibraryScanner::FolderIdentity> rootIdentity{};
    // Taken by the first pass only.
    std::shared_ptr<LibraryScanner::RootInventory> inventory{};
    bool storeHoldsAssets = false;
    bool cacheReset = false;
    // The tag cache is of version 10: the root's files in disc folders do not pass as unchanged.
    bool refillsDiscFolders = false;
    // The root's files in disc folders have all been built into tracks again (or it has none): set
    // by a committed pass over the whole root, the only kind that builds every file again.
    bool discFoldersRebuilt = false;
    // The cover images the last whole-root scan saw stay remembered across other commits: they
    // describe the folders on disk, not the stored library.
    LibraryScanner::CueSheetStates rememberedCovers{};
    std::optional<ScanCommit> kept{};
    bool lastPassUnchanged = false;
    std::int64_t assetCount = 0;
    std::int64_t trackCount = 0;
    std::vector<std::string> diagnostics{};
};

// What a pass's commit leaves for the artwork work and the run's counts.
struct LibraryReconciler::PassCommit {
    std::vector<LibraryChange> changes;
    // The whole library's counts after the commit.
    std::int64_t totalAssets = 0;
    std::int64_t totalTracks = 0;
    bool artworkWasComplete = false;
    CoverLookups coverLookups;
};

std::optional<ScanCommit>
LibraryReconciler::requestReconcile(const std::filesystem::path& root, const UUID& rootID,
                                    const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                    bool returnSnapshot, std::optional<ScanCommitSummary>* lastCommit,
                                    std::vector<std::string>* runDiagnostics) {
    if (!admitOrKeepPending(rootID, scopes)) return std::nullopt;
    ReconcileRun run = beginRun(root, rootID, scopes);
    // Until the last pass releases the root, a failure releases it.
    bool left = false;
    try {
        LibraryScanner::PhaseCallback onPhase;
        const LibraryScanner passScanner = preparePasses(run, onPhase);
        bool firstPass = true;
        do {
            auto scopesOfPass = takePassScopes(rootID, scopes, firstPass);
            firstPass = false;
            runPass(run, passScanner, onPhase, std::move(scopesOfPass), returnSnapshot, lastCommit);
        } while (continueOrLeave(rootID));
        left = true;
        if (run.refillsDiscFolders && run.discFoldersRebuilt) noteDiscFoldersRefilled(rootID);
        finishRun(run);
        if (runDiagnostics)
            *runDiagnostics = run.lastPassUnchanged ? std::vector<std::string>{} : run.diagnostics;
        return std::move(run.kept);
    } catch (const std::exception& error) {
        closeFailedRun(run.runID, error.what());
        log(run.runLabel + " failed elapsedSeconds=" + elapsedText(run.started) + " error=" + error.what());
        if (!left) leave(rootID);
        throw;
    } catch (...) {
        closeFailedRun(run.runID, "Unknown error");
        if (!left) leave(rootID);
        throw;
    }
}

bool LibraryReconciler::admitOrKeepPending(const UUID& rootID,
                                           const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    // A busy root keeps the request as pending work for the scan under way.
    std::lock_guard lock(mutex_);
    if (scanningRoots_.count(rootID) != 0) {
        pendingRoots_.insert(rootID);
        auto& pending = pendingScopes_[rootID];
        if (!scopes || isWholeRoot(*scopes)) {
            pending = {LibraryAffectedScope::full()};
        } else {
            auto merged = pending;
            merged.insert(merged.end(), scopes->begin(), scopes->end());
            pending = LibraryChangeSet::coalesce(merged);
        }
        return false;
    }
    scanningRoots_.insert(rootID);
    return true;
}

LibraryReconciler::ReconcileRun
LibraryReconciler::beginRun(const std::filesystem::path& root, const UUID& rootID,
                            const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    UUID runID;
    try {
        runID = store_->beginScanRun(rootID);
    } catch (...) {
        leave(rootID);
        throw;
    }
    ReconcileRun run{root,
                     rootID,
                     scopes,
                     runID,
                     SteadyClock::now(),
                     "run " + runID.uuidString().substr(0, 8),
                     standardizedPath(root)};
    log(run.runLabel + " started root=" + run.rootPath);
    run.rootIdentity = LibraryScanner::listableFolderIdentity(run.rootPath);
    return run;
}

LibraryScanner LibraryReconciler::preparePasses(ReconcileRun& run, LibraryScanner::PhaseCallback& onPhase) {
    // A whole-root request lists the root and reads its statuses while the last scan's state is
    // loaded; the first pass starts from that inventory.
    std::future<std::shared_ptr<LibraryScanner::RootInventory>> listing;
    if (!run.scopes || isWholeRoot(*run.scopes)) {
        try {
            // A first scan would drop the statuses: it reads each one just before its probe.
            listing =
                std::async(std::launch::async, [root = run.root, statuses = store_->holdsAssets(run.rootID)] {
                    return LibraryScanner::takeInventory(root, statuses);
                });
        } catch (const std::system_error&) {
            // No thread to spare: the scan lists the root itself.
        }
    }
    // The tag cache is read only when the pass needs it: an unchanged root does not.
    auto state = store_->lastScanFileStates(run.rootID);
    if (listing.valid()) run.inventory = listing.get();
    run.storeHoldsAssets = !state.knownAssets.empty();
    const auto cacheVersion = store_->metadataCacheVersion();
    if (cacheVersion == MetadataCacheSchemaVersion::withoutDiscFolders) {
        // Their stored tracks may lack the disc number their folder gives: the walk builds them again
        // from the cached tags (no file with tags of its own is read again), and the commit fills it
        // in.
        run.refillsDiscFolders = !run.scopes || isWholeRoot(*run.scopes);
        run.discFoldersRebuilt = true;
        bool cutInDiscFolder = false;
        for (const auto& entry : state.knownAssets)
            if (folderDiscNumber(entry.first)) {
                state.untrustedPaths.insert(entry.first);
                run.discFoldersRebuilt = false;
                cutInDiscFolder = cutInDiscFolder || state.cueBackedPaths.count(entry.first) != 0;
            }
        // The fast path takes a file that unchanged sheets cut for cut the same way again: with the
        // sheets forgotten, the walk reads them and cuts their files afresh. The commit of the whole
        // root remembers them again.
        if (cutInDiscFolder)
            std::erase_if(state.cueSheets,
                          [](const auto& entry) { return !LibraryScanner::namesCoverImage(entry.first); });
    } else if (cacheVersion != MetadataCacheSchemaVersion::current) {
        run.cacheReset = true;
        state.knownAssets.clear();
        state.untrustedPaths.clear();
        state.cueSheets.clear();
        state.cueBackedPaths.clear();
        store_->resetUnresolvedEmbeddedArtworkAttempts();
        store_->setMetadataCacheVersion(MetadataCacheSchemaVersion::current);
    }
    for (const auto& entry : state.cueSheets)
        if (LibraryScanner::namesCoverImage(entry.first)) run.rememberedCovers.insert(entry);
    auto store = store_;
    // A reset cache stays empty; otherwise the tags come from the same store state.
    LibraryScanner::MetadataCacheLoader loadTags = [store, rootID = run.rootID, cacheReset = run.cacheReset] {
        return cacheReset ? LibraryScanner::MetadataCache{} : store->lastScanState(rootID).metadataCache;
    };
    // Progress is written off the read threads; a phase is written after the progress before it.
    const auto progress = std::make_shared<ScanProgressWriter>(store, run.runID);
    onPhase = [store, runID = run.runID, progress](const std::string& phase) {
        try {
            progress->flush();
            store->updateScanRunPhase(runID, phase);
        } catch (...) {
        }
    };
    return scanner_
        .withLazyIncrementalState(
            std::move(state.knownAssets), std::move(state.untrustedPaths), std::move(loadTags),
            [progress](std::int64_t processed, std::int64_t total) { progress->report(processed, total); },
            std::move(state.cueSheets), std::move(state.cueBackedPaths))
        .narrowingToSoleChange();
}

std::optional<std::vector<LibraryAffectedScope>> LibraryReconciler::takePassScopes(
    const UUID& rootID, const std::optional<std::vector<LibraryAffectedScope>>& scopes, bool firstPass) {
    // The pending work, widened by the request's own scopes on a first pass that inherits work left
    // by an earlier request.
    std::optional<std::vector<LibraryAffectedScope>> pending;
    std::optional<std::vector<LibraryAffectedScope>> scopesOfPass = scopes;
    if (takePending(rootID, pending)) {
        if (!firstPass) {
            scopesOfPass = pending;
        } else if (!pending || !scopes) {
            scopesOfPass = std::nullopt;
        } else {
            auto merged = *pending;
            merged.insert(merged.end(), scopes->begin(), scopes->end());
            scopesOfPass = passScopes(LibraryChangeSet::coalesce(merged));
        }
    }
    if (scopesOfPass && isWholeRoot(*scopesOfPass)) scopesOfPass = std::nullopt;
    return scopesOfPass;
}

void LibraryReconciler::runPass(ReconcileRun& run, const LibraryScanner& passScanner,
                                const LibraryScanner::PhaseCallback& onPhase,
                                std::optional<std::vector<LibraryAffectedScope>> scopesOfPass,
                                bool returnSnapshot, std::optional<ScanCommitSummary>* lastCommit) {
    // An unmounted drive leaves an empty mount point: scanning it would delete the root's whole
    // library, so the run fails instead.
    if (!scopesOfPass && run.storeHoldsAssets && isEmptyFolder(run.rootPath))
        throw LibraryScanner::ScanError::rootUnreadable(run.rootPath);

    const auto result = passScanner.scanIncremental(
        run.root, run.rootID, scopesOfPass, kBatchSize, readConcurrency(), {},
        [this] { return readConcurrency(); }, onPhase, std::exchange(run.inventory, nullptr));
    run.lastPassUnchanged = result.isUnchanged;
    if (result.isUnchanged) {
        resumeArtworkStep(run.root, run.rootID, run.runID);
        return;
    }
    // A whole root of which one file changed was read as that file: it is committed as one.
    const bool soleChange = result.soleChangedPath.has_value();
    if (soleChange) scopesOfPass = std::vector{LibraryAffectedScope::file(*result.soleChangedPath)};
    confirmCommittable(run, result, scopesOfPass.has_value());
    auto commit = commitPass(run, result, scopesOfPass, soleChange, returnSnapshot, lastCommit);
    if (!scopesOfPass) run.discFoldersRebuilt = true;
    runArtworkAfterCommit(run, result, commit);
    if (soleChange) {
        run.assetCount = commit.totalAssets;
        run.trackCount = commit.totalTracks;
    } else {
        run.assetCount = static_cast<std::int64_t>(result.assets.size());
        run.trackCount = static_cast<std::int64_t>(result.logicalTracks.size());
    }
    run.diagnostics = result.diagnostics;
}

void LibraryReconciler::confirmCommittable(const ReconcileRun& run, const LibraryScanResult& result,
                                           bool merge) {
    // The same for a mount point that shows only "lost+found", empty folders or stray files: a whole
    // root without a single audio file is not taken for an emptied library.
    if (!merge && run.storeHoldsAssets && result.assets.empty())
        throw LibraryScanner::ScanError::rootUnreadable(run.rootPath);
    if (!run.rootIdentity || LibraryScanner::listableFolderIdentity(run.rootPath) != run.rootIdentity)
        throw LibraryScanner::ScanError::rootUnreadable(run.rootPath);
}

LibraryReconciler::PassCommit
LibraryReconciler::commitPass(ReconcileRun& run, const LibraryScanResult& result,
                              const std::optional<std::vector<LibraryAffectedScope>>& scopesOfPass,
                              bool soleChange, bool returnSnapshot,
                              std::optional<ScanCommitSummary>* lastCommit) {
    PassCommit commit;
    commit.artworkWasComplete = store_->artworkCompletedRevision(run.rootID).has_value();
    store_->updateScanRunPhase(run.runID, "commit");
    const bool merge = scopesOfPass.has_value();
    // A root's first scan looks at every folder's cover after the commit: the look-ups run during
    // the commit, which needs no file of the root.
    if (!run.storeHoldsAssets && !playbackActive())
        commit.coverLookups = startCoverLookups(result.assets, run.root);
    // The remembered sheets describe the stored library only while no other commit came between:
    // they are dropped first and written back after a whole-root commit.
    store_->setCueSheetStates(run.rootID, run.rememberedCovers);
    if (returnSnapshot) {
        run.kept = store_->commitScan(result, run.rootID, merge, scopesOfPass);
        commit.changes = run.kept->changes;
        commit.totalAssets = static_cast<std::int64_t>(run.kept->snapshot.assets.size());
        commit.totalTracks = static_cast<std::int64_t>(run.kept->snapshot.logicalTracks.size());
    } else {
        auto summary = store_->commitScanSummary(result, run.rootID, merge, scopesOfPass);
        commit.changes = summary.changes;
        commit.totalAssets = summary.totalAssetCount;
        commit.totalTracks = summary.totalTrackCount;
        if (lastCommit) *lastCommit = std::move(summary);
    }
    // A cover added, replaced or removed: its folder's albums are given covers again, and the root's
    // artwork work is owed until it has run. The images are remembered only after that: remembered
    // first, a failure or a stop in between would leave the next scan unchanged and the work undone.
    store_->releaseFolderCovers(run.rootID, result.changedCoverFolders, result.coverImageStates);
    if (!merge || soleChange) {
        run.rememberedCovers = result.coverImageStates;
        auto remembered = result.cueSheetStates;
        remembered.insert(run.rememberedCovers.begin(), run.rememberedCovers.end());
        store_->setCueSheetStates(run.rootID, remembered);
    }
    run.storeHoldsAssets = run.storeHoldsAssets || !result.assets.empty();
    // Files whose probe showed no picture stream need no extraction, now or on later scans.
    store_->markEmbeddedArtworkAbsent(run.rootID, result.pathsWithoutPicture);
    return commit;
}

void LibraryReconciler::runArtworkAfterCommit(ReconcileRun& run, const LibraryScanResult& result,
                                              PassCommit& commit) {
    const auto artworkCount = store_->artworkCount(run.rootID);
    // They serve this pass's artwork work, if it runs.
    const StartedCoverLookups startedLookups(*this, run.rootID, std::move(commit.coverLookups));
    if (playbackActive()) {
        log("post-scan artwork work deferred for active playback");
    } else if (commit.changes.empty() && result.changedCoverFolders.empty() && artworkCount > 0 &&
               !run.cacheReset && store_->artworkCompletedRevision(run.rootID)) {
        log("post-scan artwork work skipped (no asset changes)");
        run.cacheReset = false;
    } else {
        // After complete artwork work only what this commit can matter to is looked at.
        std::optional<SQLiteLibraryStore::ArtworkScope> scope;
        if (commit.artworkWasComplete && !run.cacheReset)
            scope = store_->artworkScopeAfter(run.rootID, commit.changes, result.changedCoverFolders);
        if (runArtworkStep(result.assets, run.root, run.rootID, run.runID, scope ? &*scope : nullptr))
            store_->setArtworkCompletedRevision(run.rootID, store_->currentRevision());
        run.cacheReset = false;
    }
}

void LibraryReconciler::noteDiscFoldersRefilled(const UUID& rootID) {
    const auto roots = store_->libraryRoots();
    {
        std::lock_guard lock(mutex_);
        discFoldersRefilled_.insert(rootID);
        for (const auto& root : roots)
            if (discFoldersRefilled_.count(root.id) == 0) return;
    }
    store_->setMetadataCacheVersion(MetadataCacheSchemaVersion::current);
}

void LibraryReconciler::finishRun(const ReconcileRun& run) {
    if (run.lastPassUnchanged) {
        const auto counts = store_->libraryEntityCounts();
        store_->finishScanRun(run.runID, "completed", counts.assets, counts.tracks, {});
        log(run.runLabel + " completed unchanged elapsedSeconds=" + elapsedText(run.started));
    } else {
        store_->finishScanRun(run.runID, "completed", run.assetCount, run.trackCount, run.diagnostics);
        log(run.runLabel + " completed elapsedSeconds=" + elapsedText(run.started) +
            " assets=" + std::to_string(run.assetCount) + " tracks=" + std::to_string(run.trackCount) +
            " diagnostics=" + std::to_string(run.diagnostics.size()));
    }
}

void LibraryReconciler::closeFailedRun(const UUID& runID, const std::string& message) {
    // The run's own error is what the caller sees: a failure to record it is not.
    try {
        store_->finishScanRun(runID, "failed", 0, 0, {message});
    } catch (...) {
    }
}

void LibraryReconciler::resumeArtworkStep(const std::filesystem::path& root, const UUID& rootID,
                                          const UUID& runID) {
    if (playbackActive() || store_->artworkCompletedRevision(rootID)) return;
    // The last artwork work of this root was cut short (the process stopped during it): it runs
    // again over the root's stored files, which the unchanged pass did not list.
    log("post-scan artwork work resumed (not completed for the stored library)");
    auto assets = store_->loadSnapshot().assets;
    std::erase_if(assets, [&](const PhysicalAsset& asset) { return asset.rootID != rootID; });
    if (runArtworkStep(assets, root, rootID, runID))
        store_->setArtworkCompletedRevision(rootID, store_->currentRevision());
}

bool LibraryReconciler::runArtworkStep(const std::vector<PhysicalAsset>& assets,
                                       const std::filesystem::path& root, const UUID& rootID,
                                       const UUID& runID, const SQLiteLibraryStore::ArtworkScope* scope) {
    // A root removed since the commit gets no artwork rows.
    if (!store_->rootURL(rootID)) return false;
    store_->updateScanRunPhase(runID, "directoryArtwork");
    // The albums' files are read once for the three operations.
    SQLiteLibraryStore::ArtworkRunFiles runFiles(scope);
    std::vector<PhysicalAsset> inScope;
    if (scope)
        for (const auto& asset : assets)
            if (scope->covers(asset.relativePath)) inScope.push_back(asset);
    bool completed = indexDirectoryArtwork(scope ? inScope : assets, root, rootID, &runFiles);
    if (playbackActive()) {
        log("embedded artwork backfill deferred for active playback");
        completed = false;
    } else {
        store_->updateScanRunPhase(runID, "embeddedArtwork");
        store_->backfillEmbeddedAlbumArtwork(
            assets, root, store_->artworkCacheDirectory(),
            [](const std::filesystem::path& source, const std::filesystem::path& destination)
                -> std::optional<SQLiteLibraryStore::ExtractedPicture> {
                if (const auto picture = EmbeddedArtworkExtractor::extract(source, destination))
                    return toStored(*picture);
                return std::nullopt;
            },
            readConcurrency(), scope, &runFiles);
    }
    store_->bindStoredDirectoryArtworkToUnresolvedAlbums(
        [](const std::filesystem::path& url) { return DirectoryArtworkResolver::preferenceScore(url); },
        scope, &runFiles);
    return completed;
}

// First every folder's cover is found on disk without touching the store; then the rows are written
// in a few transactions instead of one per file. Rows go out in the files' order, exactly as one
// write after another would leave them.
struct LibraryReconciler::FolderCover {
    std::string relativePath;
    std::string mimeType;
    std::int64_t byteCount = 0;
};

struct LibraryReconciler::FolderCoverSearch {
    // Per folder: its cover, or nothing when it has none or its cover was refused.
    std::unordered_map<std::string, std::optional<FolderCover>> covers;
    // The files looked at, each with its folder's entry.
    std::vector<std::pair<const PhysicalAsset*, const std::optional<FolderCover>*>> looked;
};

bool LibraryReconciler::indexDirectoryArtwork(const std::vector<PhysicalAsset>& assets,
                                              const std::filesystem::path& root, const UUID& rootID,
                                              SQLiteLibraryStore::ArtworkRunFiles* runFiles) {
    // The covers found before a stop are still stored.
    FolderCoverSearch search;
    const bool completed = findFolderCovers(search, assets, root, rootID);
    storeFolderCovers(search, rootID, runFiles);
    return completed;
}

bool LibraryReconciler::findFolderCovers(FolderCoverSearch& search, const std::vector<PhysicalAsset>& assets,
                                         const std::filesystem::path& root, const UUID& rootID) {
    search.looked.reserve(assets.size());
    int consecutiveTimeouts = 0;
    const DirectoryArtworkResolver resolver;
    std::optional<std::string> resolvedRoot;
    const auto started = takeStartedCoverLookups(rootID);

    for (const auto& asset : assets) {
        if (playbackActive()) {
            log("directory artwork indexing interrupted for active playback");
            return false;
        }
        const auto file = root / asset.relativePath;
        auto directory = file.parent_path().string();
        if (const auto known = search.covers.find(directory); known != search.covers.end()) {
            search.looked.emplace_back(&asset, &known->second);
            continue;
        }
        std::shared_ptr<CoverLookup> lookup;
        if (const auto found = started.find(directory); found != started.end()) lookup = found->second;
        if (!lookup) lookup = startCoverLookup(resolver, file);
        auto [candidate, timedOut] = awaitCoverLookup(*lookup, file);
        if (timedOut) {
            if (++consecutiveTimeouts >= kArtworkStallLimit) {
                writeConsoleLine("[SCAN][SKIP] artwork directory resolution stalled too long; deferring "
                                 "remaining covers: " +
                                 directory);
                return false;
            }
        } else {
            consecutiveTimeouts = 0;
        }
        std::optional<FolderCover> cover;
        if (candidate) {
            std::optional<std::string> relativePath;
            if (!pathInsideRoot(candidate->url, root, resolvedRoot, relativePath)) return false;
            if (relativePath) cover = FolderCover{*relativePath, candidate->mimeType, candidate->byteCount};
        }
        const auto entry = search.covers.emplace(std::move(directory), std::move(cover)).first;
        search.looked.emplace_back(&asset, &entry->second);
    }
    return true;
}

bool LibraryReconciler::pathInsideRoot(const std::filesystem::path& url, const std::filesystem::path& root,
                                       std::optional<std::string>& resolvedRoot,
                                       std::optional<std::string>& relativePath) {
    // Covers are stored only when their real location (links resolved) lies inside the root.
    std::error_code error;
    const auto resolvedCandidate = std::filesystem::canonical(url, error);
    if (!error && !resolvedRoot) {
        const auto canonicalRoot = std::filesystem::canonical(root, error);
        if (error) return false;
        resolvedRoot = canonicalRoot.string();
    }
    if (!error) {
        const auto candidatePath = resolvedCandidate.string();
        const auto prefix = *resolvedRoot == "/" ? std::string("/") : *resolvedRoot + "/";
        if (candidatePath.size() > prefix.size() && candidatePath.compare(0, prefix.size(), prefix) == 0)
            relativePath = candidatePath.substr(prefix.size());
    }
    return true;
}

void LibraryReconciler::storeFolderCovers(const FolderCoverSearch& search, const UUID& rootID,
                                          SQLiteLibraryStore::ArtworkRunFiles* runFiles) {
    // A folder's cover is stored once; every further file of the folder only offers it to its albums
    // (the look-up and write would give the same row again). For many covers the root's rows are
    // read once, when the first cover is stored, and follow the rows written since; a few are
    // looked up one by one.
    const auto& looked = search.looked;
    std::unordered_map<const std::optional<FolderCover>*, UUID> storedIDs;
    const bool manyCovers = std::count_if(search.covers.begin(), search.covers.end(), [](const auto& entry) {
                                return entry.second.has_value();
                            }) > kCoversLookedUpOneByOne;
    std::optional<std::unordered_map<std::string, UUID>> storedByPath;
    const auto storedID = [&](const std::string& relativePath) {
        if (!manyCovers) {
            const auto existing = store_->artwork(rootID, relativePath);
            return existing ? existing->id : UUID::random();
        }
        if (!storedByPath) storedByPath = store_->artworkIDsByPath(rootID);
        auto existing = storedByPath->find(relativePath);
        if (existing == storedByPath->end())
            existing = storedByPath->emplace(relativePath, UUID::random()).first;
        return existing->second;
    };
    for (std::size_t start = 0; start < looked.size(); start += kArtworkRowsPerTransaction) {
        const auto end = std::min(looked.size(), start + kArtworkRowsPerTransaction);
        std::vector<std::pair<UUID, UUID>> assignments;
        store_->transaction([&] {
            for (std::size_t index = start; index < end; ++index) {
                const auto& [asset, cover] = looked[index];
                if (!*cover) continue;
                auto stored = storedIDs.find(cover);
                if (stored == storedIDs.end()) {
                    const auto& folderCover = **cover;
                    const UUID artworkID = storedID(folderCover.relativePath);
                    store_->storeArtwork(ArtworkRecord{artworkID, rootID, folderCover.relativePath,
                                                       folderCover.mimeType, folderCover.byteCount, false});
                    stored = storedIDs.emplace(cover, artworkID).first;
                }
                assignments.emplace_back(stored->second, asset->id);
            }
            // Album rows do not refer to artwork rows, so the covers may be stored first.
            store_->assignArtworkToUnresolvedAlbums(assignments, runFiles);
        });
    }
}

struct LibraryReconciler::CoverLookup {
    std::mutex mutex;
    std::optional<DirectoryArtworkCandidate> value;
    DispatchGroup done;
};

LibraryReconciler::CoverLookups LibraryReconciler::startCoverLookups(const std::vector<PhysicalAsset>& assets,
                                                                     const std::filesystem::path& root) {
    const DirectoryArtworkResolver resolver;
    CoverLookups lookups;
    for (const auto& asset : assets) {
        const auto file = root / asset.relativePath;
        auto directory = file.parent_path().string();
        if (lookups.count(directory) != 0) continue;
        lookups.emplace(std::move(directory), startCoverLookup(resolver, file));
    }
    return lookups;
}

LibraryReconciler::StartedCoverLookups::StartedCoverLookups(LibraryReconciler& reconciler, const UUID& rootID,
                                                            CoverLookups lookups)
    : reconciler_(reconciler), rootID_(rootID) {
    if (lookups.empty()) return;
    std::lock_guard lock(reconciler_.mutex_);
    reconciler_.startedCoverLookups_[rootID_] = std::move(lookups);
}

LibraryReconciler::StartedCoverLookups::~StartedCoverLookups() {
    std::lock_guard lock(reconciler_.mutex_);
    reconciler_.startedCoverLookups_.erase(rootID_);
}

LibraryReconciler::CoverLookups LibraryReconciler::takeStartedCoverLookups(const UUID& rootID) {
    std::lock_guard lock(mutex_);
    const auto entry = startedCoverLookups_.find(rootID);
    if (entry == startedCoverLookups_.end()) return {};
    auto lookups = std::move(entry->second);
    startedCoverLookups_.erase(entry);
    return lookups;
}

std::shared_ptr<LibraryReconciler::CoverLookup>
LibraryReconciler::startCoverLookup(const DirectoryArtworkResolver& resolver,
                                    const std::filesystem::path& file) {
    auto lookup = std::make_shared<CoverLookup>();
    lookup->done.enter();
    artworkResolveQueue().async([lookup, resolver, file] {
        auto value = resolver.resolve(file);
        {
            std::lock_guard lock(lookup->mutex);
            lookup->value = std::move(value);
        }
        lookup->done.leave();
    });
    return lookup;
}

std::pair<std::optional<DirectoryArtworkCandidate>, bool>
LibraryReconciler::awaitCoverLookup(CoverLookup& lookup, const std::filesystem::path& file) {
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(kArtworkResolveTimeout));
    if (lookup.done.waitUntil(deadline)) {
        std::lock_guard lock(lookup.mutex);
        return {lookup.value, false};
    }
    writeConsoleLine("[SCAN][SKIP] artwork resolve timed out: " + file.string());
    return {std::nullopt, true};
}

} // namespace tolvar
