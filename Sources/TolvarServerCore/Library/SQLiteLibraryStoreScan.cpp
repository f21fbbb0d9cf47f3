#include "Library/LibraryRowWriters.hpp"
#include "Model/SearchContracts.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

// The scan commit: one root's scan result becomes stored library state in one transaction, with
// stable identifiers, derived rows, search documents, the revision and the change log.
namespace tolvar {

namespace {

constexpr std::string_view kRaiseRevision = "UPDATE library_state SET revision = ? WHERE id = 1;";
constexpr std::string_view kUnitSeparator = "\x1F";

// The scopes of a merge, with their paths in composed form for the prefix test.
class ScopeCover {
public:
    explicit ScopeCover(const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
        if (!scopes) return;
        for (const auto& scope : *scopes)
            scopes_.push_back({scope.kind, text::nfc(scope.relativePath)});
    }

    // `path` in composed form.
    bool covers(const std::string& path) const {
        for (const auto& [kind, scopePath] : scopes_) {
            switch (kind) {
            case LibraryAffectedScope::Kind::full: return true;
            case LibraryAffectedScope::Kind::file:
                if (path == scopePath) return true;
                break;
            case LibraryAffectedScope::Kind::directory:
            case LibraryAffectedScope::Kind::subtree:
                if (path == scopePath ||
                    (path.size() > scopePath.size() && path.compare(0, scopePath.size(), scopePath) == 0 &&
                     path[scopePath.size()] == '/'))
                    return true;
                break;
            }
        }
        return false;
    }

private:
    std::vector<std::pair<LibraryAffectedScope::Kind, std::string>> scopes_;
};

// The library after committing `result` for `root` over the stored `previous` library.
LibraryScanResult nextLibrary(const LibraryScanResult& previous, const LibraryScanResult& result,
                              const UUID& root, bool merge,
                              const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    const ScopeCover cover(scopes);

    std::vector<const PhysicalAsset*> rootAssets;
    std::vector<const PhysicalAsset*> otherAssets;
    std::unordered_map<UUID, std::string> rootAssetPaths; // composed paths
    std::unordered_set<UUID> otherAssetIDs;
    std::unordered_map<std::string, const PhysicalAsset*> rootAssetsByPath;
    for (const auto& asset : previous.assets) {
        if (asset.rootID == root) {
            rootAssets.push_back(&asset);
            auto path = text::nfc(asset.relativePath);
            rootAssetsByPath.emplace(path, &asset);
            rootAssetPaths.emplace(asset.id, std::move(path));
        } else {
            otherAssets.push_back(&asset);
            otherAssetIDs.insert(asset.id);
        }
    }

    // Scanned assets keep the identifier stored under their path.
    std::vector<PhysicalAsset> scannedAssets;
    scannedAssets.reserve(result.assets.size());
    std::unordered_set<std::string> scannedPaths;
    std::unordered_map<UUID, UUID> assetIDMap;
    for (const auto& asset : result.assets) {
        auto path = text::nfc(asset.relativePath);
        auto scanned = asset;
        if (const auto stored = rootAssetsByPath.find(path); stored != rootAssetsByPath.end()) {
            scanned.id = stored->second->id;
            scanned.cueBacked = false;
        }
        assetIDMap.emplace(asset.id, scanned.id);
        scannedPaths.insert(std::move(path));
        scannedAssets.push_back(std::move(scanned));
    }

    std::vector<const PhysicalAsset*> keptAssets;
    if (merge)
        for (const auto* asset : rootAssets) {
            const auto& path = rootAssetPaths.at(asset->id);
            if (scannedPaths.count(path) == 0 && !cover.covers(path)) keptAssets.push_back(asset);
        }

    // Root tracks by identity; the first of a key wins.
    std::unordered_map<TrackIdentityKey, const LogicalTrack*> rootTracksByKey;
    std::vector<const LogicalTrack*> rootTracksInOrder;
    std::vector<const LogicalTrack*> otherTracks;
    for (const auto& track : previous.logicalTracks) {
        if (rootAssetPaths.count(track.assetID) != 0) {
            if (rootTracksByKey.emplace(TrackIdentityKey::of(track), &track).second)
                rootTracksInOrder.push_back(&track);
        } else if (otherAssetIDs.count(track.assetID) != 0) {
            otherTracks.push_back(&track);
        }
    }

    std::vector<LogicalTrack> scannedTracks;
    scannedTracks.reserve(result.logicalTracks.size());
    std::unordered_set<TrackIdentityKey> scannedKeys;
    for (const auto& track : result.logicalTracks) {
        auto scanned = track;
        if (const auto mapped = assetIDMap.find(track.assetID); mapped != assetIDMap.end())
            scanned.assetID = mapped->second;
        auto key = TrackIdentityKey::of(scanned);
        if (const auto stored = rootTracksByKey.find(key); stored != rootTracksByKey.end())
            scanned.id = stored->second->id;
        scannedKeys.insert(std::move(key));
        scannedTracks.push_back(std::move(scanned));
    }

    std::vector<const LogicalTrack*> keptTracks;
    if (merge)
        for (const auto* track : rootTracksInOrder) {
            if (scannedKeys.count(TrackIdentityKey::of(*track)) != 0) continue;
            if (!cover.covers(rootAssetPaths.at(track->assetID))) keptTracks.push_back(track);
        }

    LibraryScanResult next;
    next.assets.reserve(otherAssets.size() + keptAssets.size() + scannedAssets.size());
    for (const auto* asset : otherAssets)
        next.assets.push_back(*asset);
    for (const auto* asset : keptAssets)
        next.assets.push_back(*asset);
    for (auto& asset : scannedAssets)
        next.assets.push_back(std::move(asset));

    // Two tracks of one identity (a cue sheet that lists a segment twice) are stored once.
    std::unordered_set<TrackIdentityKey> seenKeys;
    seenKeys.reserve(otherTracks.size() + keptTracks.size() + scannedTracks.size());
    next.logicalTracks.reserve(otherTracks.size() + keptTracks.size() + scannedTracks.size());
    const auto addTrack = [&](const LogicalTrack& track) {
        if (seenKeys.insert(TrackIdentityKey::of(track)).second) next.logicalTracks.push_back(track);
    };
    for (const auto* track : otherTracks)
        addTrack(*track);
    for (const auto* track : keptTracks)
        addTrack(*track);
    for (const auto& track : scannedTracks)
        addTrack(track);
    return next;
}

struct SingleFile {
    std::string path;
    const PhysicalAsset* scanned = nullptr;
    PhysicalAsset stored;
};

// Changes that the neighbourhood of one file cannot judge: an album that seems to vanish from it
// may live on elsewhere in the library, and an artist that appears, vanishes or is spelt anew
// changes the credits of tracks outside it.
bool needsWholeLibrary(const std::vector<LibraryChange>& changes) {
    return std::any_of(changes.begin(), changes.end(), [](const LibraryChange& change) {
        return change.entityType == LibraryEntityType::artist ||
               (change.entityType == LibraryEntityType::album &&
                change.operation == LibraryChangeOperation::delete_);
    });
}

} // namespace

// --- Revision, versions and change rows ---

std::int64_t SQLiteLibraryStore::currentRevision() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT revision FROM library_state WHERE id = 1;");
        if (!query.step()) throw StoreError::corruptRow();
        return query.int64(0);
    });
}

int SQLiteLibraryStore::derivedIndexVersion() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT derived_index_version FROM library_state WHERE id = 1;");
        if (!query.step()) throw StoreError::corruptRow();
        return query.int32(0);
    });
}

void SQLiteLibraryStore::persistDerivedIndexVersion() {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, "UPDATE library_state SET derived_index_version = ? WHERE id = 1;");
    update.bind(1, kDerivedIndexVersion);
    update.stepDone();
}

void SQLiteLibraryStore::raiseRevision(std::int64_t revision) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kRaiseRevision);
    update.bind(1, revision);
    update.stepDone();
}

void SQLiteLibraryStore::appendChangeRows(const std::vector<LibraryChange>& changes, std::int64_t revision) {
    if (changes.empty()) return;
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, "INSERT INTO library_changes (revision, entity_type, entity_id, "
                                        "operation, changed_at) VALUES (?, ?, ?, ?, ?);");
    for (const auto& change : changes) {
        insert.reset();
        insert.bindAll(revision, tolvar::rawValue(change.entityType), change.entityID,
                       tolvar::rawValue(change.operation), Date::now());
        insert.stepDone();
    }
}

// A root removed while its scan ran must not get assets again: the commit is refused.
void SQLiteLibraryStore::requireRegisteredRoot(const UUID& rootID) {
    WriterLock lock(writer_);
    sqlite::Statement query(database_, "SELECT 1 FROM library_roots WHERE id = ?;");
    query.bind(1, rootID);
    if (!query.step()) throw StoreError::invalidScanRoots();
}

// --- The commit ---

SQLiteLibraryStore::ScanCommitCoreResult
SQLiteLibraryStore::commitScanCore(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                   bool merge,
                                   const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    // The whole commit, fast paths included, holds the writer lock: commits of other roots wait,
    // and no statement of another thread of this process runs inside the transaction.
    WriterLock lock(writer_);
    if (auto committed = commitStableAssetMutationIfEligible(result, rootID, merge, scopes))
        return *committed;
    if (auto committed = commitScopedLocalMutationIfEligible(result, rootID, merge, scopes))
        return *committed;

    execute("BEGIN IMMEDIATE;");
    try {
        LibraryScanResult previous;
        previous.assets = queryAssets();
        previous.logicalTracks = queryTracks("", {});

        std::unordered_set<UUID> roots;
        if (rootID)
            roots.insert(*rootID);
        else
            for (const auto& asset : result.assets)
                roots.insert(asset.rootID);
        if (roots.size() != 1) throw StoreError::invalidScanRoots();
        const UUID root = *roots.begin();
        requireRegisteredRoot(root);

        const auto next = nextLibrary(previous, result, root, merge, scopes);
        const auto changes = makeChanges(previous, next);
        const int storedVersion = derivedIndexVersion();
        if (storedVersion == kDerivedIndexVersion && changes.empty()) {
            execute("COMMIT;");
            return ScanCommitCoreResult{currentRevision(), {}};
        }

        writeSnapshotRows(next, changes);
        libraryrows::printConsoleLine(
            "[COMMIT] snapshot delta written (tracks=" + std::to_string(next.logicalTracks.size()) +
            " assets=" + std::to_string(next.assets.size()) + " changes=" + std::to_string(changes.size()) +
            ")");
        if (storedVersion != kDerivedIndexVersion) {
            rebuildAlbumAndArtistRows(next);
            replaceSearchDocumentRows(searchDocuments(next));
        } else {
            applyDerivedChanges(changes, next);
            applySearchChanges(changes, next);
        }
        libraryrows::printConsoleLine("[COMMIT] derived index updated");
        persistDerivedIndexVersion();

        auto revision = currentRevision();
        if (!changes.empty()) {
            revision += 1;
            raiseRevision(revision);
            appendChangeRows(changes, revision);
            pruneChanges(Date::now(), kChangeRetentionRows, kChangeRetentionSeconds);
        }
        execute("COMMIT;");
        libraryrows::printConsoleLine("[COMMIT] done revision=" + std::to_string(revision) +
                                      " changes=" + std::to_string(changes.size()));
        return ScanCommitCoreResult{revision, changes};
    } catch (...) {
        rollback();
        throw;
    }
}

// --- Single-file fast paths ---

namespace {

// The common eligibility tests up to, not including, the stored-asset look-up.
std::optional<std::pair<std::string, const PhysicalAsset*>>
singleFileScope(const LibraryScanResult& result, const std::optional<UUID>& rootID, bool merge,
                const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    if (!merge || !rootID || !scopes) return std::nullopt;
    if (scopes->size() != 1 || scopes->front().kind != LibraryAffectedScope::Kind::file) return std::nullopt;
    if (result.assets.size() != 1) return std::nullopt;
    const auto& scanned = result.assets.front();
    if (scanned.rootID != *rootID) return std::nullopt;
    if (!text::canonicallyEqual(scanned.relativePath, scopes->front().relativePath)) return std::nullopt;
    return std::make_pair(scopes->front().relativePath, &scanned);
}

bool trackOrder(const LogicalTrack& a, const LogicalTrack& b) {
    if (a.discNumber != b.discNumber) return a.discNumber < b.discNumber;
    if (a.trackNumber != b.trackNumber) return a.trackNumber < b.trackNumber;
    return text::compareCanonical(a.title, b.title) < 0;
}

} // namespace

std::optional<SQLiteLibraryStore::ScanCommitCoreResult>
SQLiteLibraryStore::commitStableAssetMutationIfEligible(
    const LibraryScanResult& result, const std::optional<UUID>& rootID, bool merge,
    const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    const auto scope = singleFileScope(result, rootID, merge, scopes);
    if (!scope) return std::nullopt;
    const auto stored = asset(*rootID, scope->first);
    if (!stored) return std::nullopt;
    const auto& scanned = *scope->second;

    auto storedTracks = queryTracks(" WHERE asset_id = ?", {stored->id.uuidString()});
    if (storedTracks.size() != result.logicalTracks.size()) return std::nullopt;
    auto scannedTracks = result.logicalTracks;
    std::stable_sort(storedTracks.begin(), storedTracks.end(), trackOrder);
    std::stable_sort(scannedTracks.begin(), scannedTracks.end(), trackOrder);
    for (std::size_t i = 0; i < storedTracks.size(); ++i)
        if (!trackContentMatches(storedTracks[i], scannedTracks[i])) return std::nullopt;

    if (assetMatches(stored, scanned)) return ScanCommitCoreResult{currentRevision(), {}};

    const std::vector<LibraryChange> changes{
        LibraryChange{0, LibraryEntityType::asset, stored->id, LibraryChangeOperation::upsert}};
    return transaction([&] {
        requireRegisteredRoot(*rootID);
        {
            sqlite::Statement update(database_,
                                     "UPDATE assets SET byte_count = ?, modification_time = ?, codec = "
                                     "?, duration_seconds = ?, bitrate = ?, sample_rate = ?, channels "
                                     "= ?, bits_per_sample = ?, cue_backed = ? WHERE id = ?;");
            const AudioTechnicalMetadata none;
            const auto& technical = scanned.technical ? *scanned.technical : none;
            const auto optional32 = [](const std::optional<std::int64_t>& value) -> std::optional<int> {
                if (!value) return std::nullopt;
                return libraryrows::clamped32(*value);
            };
            update.bindAll(scanned.byteCount, scanned.modificationDate, technical.codec,
                           technical.durationSeconds, optional32(technical.bitrate),
                           optional32(technical.sampleRate), optional32(technical.channels),
                           optional32(technical.bitsPerSample), scanned.cueBacked, stored->id);
            update.stepDone();
        }
        const auto revision = currentRevision() + 1;
        raiseRevision(revision);
        appendChangeRows(changes, revision);
        pruneChanges(Date::now(), kChangeRetentionRows, kChangeRetentionSeconds);
        return ScanCommitCoreResult{revision, changes};
    });
}

std::optional<SQLiteLibraryStore::ScanCommitCoreResult>
SQLiteLibraryStore::commitScopedLocalMutationIfEligible(
    const LibraryScanResult& result, const std::optional<UUID>& rootID, bool merge,
    const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    const auto scope = singleFileScope(result, rootID, merge, scopes);
    if (!scope) return std::nullopt;
    const auto stored = asset(*rootID, scope->first);
    if (!stored) return std::nullopt;
    const auto& scanned = *scope->second;

    const auto storedTracks = queryTracks(" WHERE asset_id = ?", {stored->id.uuidString()});
    std::unordered_map<TrackIdentityKey, const LogicalTrack*> storedByKey;
    for (const auto& track : storedTracks)
        storedByKey.emplace(TrackIdentityKey::of(track), &track);

    std::vector<LogicalTrack> newTracks;
    for (const auto& track : result.logicalTracks) {
        auto copy = track;
        copy.assetID = stored->id;
        if (const auto found = storedByKey.find(TrackIdentityKey::of(copy)); found != storedByKey.end())
            copy.id = found->second->id;
        newTracks.push_back(std::move(copy));
    }

    // The albums the file's old and new tracks belong to, as (title, artist) pairs of exact text.
    std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>> albumKeys;
    const auto recordAlbum = [&](const LogicalTrack& track) {
        if (!track.albumTitle || track.albumTitle->empty()) return;
        const auto& artist = track.albumArtist ? track.albumArtist : track.performer;
        albumKeys[*track.albumTitle + std::string(kUnitSeparator) + artist.value_or("")] = {*track.albumTitle,
                                                                                            artist};
    };
    for (const auto& track : storedTracks)
        recordAlbum(track);
    for (const auto& track : newTracks)
        recordAlbum(track);

    LibraryScanResult previous;
    LibraryScanResult next;
    previous.logicalTracks = storedTracks;
    next.logicalTracks = newTracks;
    for (const auto& [key, pair] : albumKeys) {
        for (auto& track : tracks(pair.first, pair.second)) {
            if (track.assetID != stored->id) next.logicalTracks.push_back(track);
            previous.logicalTracks.push_back(std::move(track));
        }
    }
    const auto dropRepeatedIDs = [](std::vector<LogicalTrack>& list) {
        std::unordered_set<UUID> seen;
        std::erase_if(list, [&](const LogicalTrack& track) { return !seen.insert(track.id).second; });
    };
    dropRepeatedIDs(previous.logicalTracks);
    dropRepeatedIDs(next.logicalTracks);

    std::vector<UUID> assetIDs{stored->id};
    std::unordered_set<UUID> seenAssets{stored->id};
    for (const auto* list : {&previous.logicalTracks, &next.logicalTracks})
        for (const auto& track : *list)
            if (seenAssets.insert(track.assetID).second) assetIDs.push_back(track.assetID);
    for (const auto& id : assetIDs)
        if (auto found = asset(id)) previous.assets.push_back(std::move(*found));
    next.assets = previous.assets;
    for (auto& asset : next.assets)
        if (asset.id == stored->id) {
            asset = scanned;
            asset.id = stored->id;
            break;
        }

    auto changes = makeChanges(previous, next);
    if (changes.empty()) return ScanCommitCoreResult{currentRevision(), {}};
    if (derivedIndexVersion() != kDerivedIndexVersion) return std::nullopt;
    // The neighbourhood holds only the tracks of the file's albums written exactly as the file
    // writes them; such changes are left to the full commit, which sees every track.
    if (needsWholeLibrary(changes)) return std::nullopt;

    return transaction([&] {
        requireRegisteredRoot(*rootID);
        writeSnapshotRows(next, changes);
        applyDerivedChanges(changes, next);
        applySearchChanges(changes, next);
        const auto revision = currentRevision() + 1;
        raiseRevision(revision);
        appendChangeRows(changes, revision);
        pruneChanges(Date::now(), kChangeRetentionRows, kChangeRetentionSeconds);
        return ScanCommitCoreResult{revision, std::move(changes)};
    });
}

// --- Entry points and whole-library operations ---

LibraryScanResult SQLiteLibraryStore::loadSnapshot() {
    LibraryScanResult snapshot;
    snapshot.assets = queryAssets();
    snapshot.logicalTracks = queryTracks("", {});
    snapshot.artists = artists();
    snapshot.albums = albums();
    return snapshot;
}

ScanCommit SQLiteLibraryStore::commitScan(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                          bool merge,
                                          const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    auto core = commitScanCore(result, rootID, merge, scopes);
    return ScanCommit{core.revision, loadSnapshot(), std::move(core.changes)};
}

ScanCommitSummary
SQLiteLibraryStore::commitScanSummary(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                      bool merge,
                                      const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    auto core = commitScanCore(result, rootID, merge, scopes);
    const auto counts = libraryEntityCounts();
    return ScanCommitSummary{core.revision, std::move(core.changes), counts.assets,
                             counts.tracks, counts.albums,           counts.artists};
}

std::int64_t SQLiteLibraryStore::appendChanges(const std::vector<LibraryChange>& changes) {
    if (changes.empty()) return currentRevision();
    return transaction([&] {
        const auto revision = currentRevision() + 1;
        raiseRevision(revision);
        appendChangeRows(changes, revision);
        pruneChanges(Date::now(), kChangeRetentionRows, kChangeRetentionSeconds);
        return revision;
    });
}

void SQLiteLibraryStore::replaceSnapshotRows(const LibraryScanResult& snapshot) {
    WriterLock lock(writer_);
    execute("DELETE FROM logical_tracks;");
    execute("DELETE FROM assets;");
    {
        sqlite::Statement insert(database_, libraryrows::kInsertAsset);
        for (const auto& asset : snapshot.assets) {
            insert.reset();
            libraryrows::bindAssetRow(insert, asset);
            insert.stepDone();
        }
    }
    {
        sqlite::Statement insert(database_, libraryrows::kInsertTrack);
        for (const auto& track : snapshot.logicalTracks) {
            insert.reset();
            libraryrows::bindTrackRow(insert, track);
            insert.stepDone();
        }
    }
    recomputeCueBacked();
    rebuildAlbumAndArtistRows(snapshot);
}

void SQLiteLibraryStore::replaceSnapshot(const LibraryScanResult& snapshot) {
    transaction([&] { replaceSnapshotRows(snapshot); });
}

} // namespace tolvar
