#include "Library/HandleTable.hpp"
#include "Library/LibraryRowWriters.hpp"
#include "Model/DerivedEntities.hpp"
#include "Model/DiscFolders.hpp"
#include "Model/SearchContracts.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <unordered_map>
#include <unordered_set>

// The scan commit: one root's scan result becomes stored library state in one transaction, with
// stable identifiers, derived rows, search documents, the revision and the change log.
namespace tolvar {

namespace {

constexpr std::string_view kRaiseRevision = "UPDATE library_state SET revision = ? WHERE id = 1;";
constexpr std::string_view kUnitSeparator = "\x1F";

using libraryrows::HandleTable;

// The scopes of a merge, with their paths in composed form for the prefix test.
class ScopeCover {
public:
    explicit ScopeCover(const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
        if (!scopes) return;
        for (const auto& scope : *scopes)
            scopes_.push_back({scope.kind, text::nfc(scope.relativePath)});
    }

    // `path` in composed form.
    bool covers(std::string_view path) const {
        for (const auto& [kind, scopePath] : scopes_) {
            switch (kind) {
            case LibraryAffectedScope::Kind::full: return true;
            case LibraryAffectedScope::Kind::file:
                if (path == scopePath) return true;
                break;
            case LibraryAffectedScope::Kind::directory:
            case LibraryAffectedScope::Kind::subtree:
                if (path == scopePath || (path.size() > scopePath.size() && path.starts_with(scopePath) &&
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

// Composed (NFC) forms of texts: plain ASCII text is its own composed form and is viewed in place.
class ComposedTexts {
public:
    std::string_view operator()(const std::string& text) {
        if (text::isASCII(text)) return text;
        return held_.emplace_back(text::nfc(text));
    }

private:
    std::deque<std::string> held_;
};

std::uint64_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The hash of a text's composed form, so that canonically equal texts hash alike.
std::uint64_t composedHash(const std::string& text) {
    if (text::isASCII(text)) return textHash(text);
    return textHash(text::nfc(text));
}

void combine(std::uint64_t& seed, std::uint64_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

std::uint64_t doubleHash(double value) {
    if (value == 0) value = 0; // -0 equals 0
    return std::hash<double>{}(value);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

// Equality and hash of `TrackIdentityKey` read straight from the track, without building the key.
bool sameIdentity(const LogicalTrack& a, const LogicalTrack& b) {
    return a.assetID == b.assetID && a.discNumber == b.discNumber && a.trackNumber == b.trackNumber &&
           text::canonicallyEqual(a.title, b.title) && sameOptionalText(a.performer, b.performer) &&
           a.segmentStartSeconds == b.segmentStartSeconds && a.segmentEndSeconds == b.segmentEndSeconds &&
           a.isVirtual == b.isVirtual;
}

// The track as a scan that left disc folders aside stored it: a track whose disc number came from its
// file's disc folder had disc 0 then, and keeps the identifier stored under that identity. Nothing when
// the track's disc is not its folder's.
std::optional<LogicalTrack> beforeFolderDisc(const LogicalTrack& track, std::string_view relativePath) {
    if (track.discNumber == 0 || folderDiscNumber(relativePath) != track.discNumber) return std::nullopt;
    auto earlier = track;
    earlier.discNumber = 0;
    return earlier;
}

std::uint64_t identityHash(const LogicalTrack& track) {
    std::uint64_t seed = libraryrows::idHash(track.assetID);
    combine(seed, std::hash<std::int64_t>{}(track.discNumber));
    combine(seed, std::hash<std::int64_t>{}(track.trackNumber));
    combine(seed, composedHash(track.title));
    combine(seed, track.performer ? composedHash(*track.performer) : 1);
    combine(seed, doubleHash(track.segmentStartSeconds));
    combine(seed, track.segmentEndSeconds ? doubleHash(*track.segmentEndSeconds) : 1);
    combine(seed, track.isVirtual ? 1 : 0);
    return seed;
}

// The stored assets, split by root: the commit's root's by identifier and by composed path (the
// first of each wins), the other roots' by identifier.
class StoredAssetIndex {
    // Whether the stored asset at a place has the identifier.
    auto sameID(const UUID& id) const {
        return [this, &id](std::uint32_t stored) { return assets_[stored].id == id; };
    }

public:
    StoredAssetIndex(const std::vector<PhysicalAsset>& assets, const UUID& root, ComposedTexts& composed)
        : assets_(assets), paths_(assets.size()), rootIDs_(assets.size()), otherIDs_(assets.size()),
          rootByPath_(assets.size()) {
        for (std::uint32_t i = 0; i < assets.size(); ++i) {
            const auto& asset = assets[i];
            if (asset.rootID == root) {
                rootAssets.push_back(i);
                const auto path = paths_[i] = composed(asset.relativePath);
                rootByPath_.insert(textHash(path), i,
                                   [&](std::uint32_t stored) { return paths_[stored] == path; });
                rootIDs_.insert(libraryrows::idHash(asset.id), i, sameID(asset.id));
            } else {
                otherAssets.push_back(i);
                otherIDs_.insert(libraryrows::idHash(asset.id), i, sameID(asset.id));
            }
        }
    }

    // The composed path of the first root asset of an identifier, or nothing.
    std::optional<std::string_view> rootAssetPath(const UUID& id) const {
        const auto found = rootIDs_.find(libraryrows::idHash(id), sameID(id));
        if (found == HandleTable::npos) return std::nullopt;
        return paths_[found];
    }

    bool isOtherRootAsset(const UUID& id) const {
        return otherIDs_.find(libraryrows::idHash(id), sameID(id)) != HandleTable::npos;
    }

    // The root asset stored under a composed path, or npos.
    std::uint32_t rootAssetAt(std::string_view path, std::uint64_t pathHash) const {
        return rootByPath_.find(pathHash, [&](std::uint32_t at) { return paths_[at] == path; });
    }

    std::vector<std::uint32_t> rootAssets;
    std::vector<std::uint32_t> otherAssets;

private:
    const std::vector<PhysicalAsset>& assets_;
    std::vector<std::string_view> paths_; // composed, root assets only
    HandleTable rootIDs_;
    HandleTable otherIDs_;
    HandleTable rootByPath_;
};

// The scanned assets, each with the identifier stored under its path.
struct ScannedAssetIndex {
    std::vector<PhysicalAsset> assets;
    std::vector<std::string_view> paths; // composed
    HandleTable byPath;
    HandleTable byResultID; // a result identifier -> its first scanned asset

    bool scanned(std::string_view path) const {
        return byPath.find(textHash(path), [&](std::uint32_t at) { return paths[at] == path; }) !=
               HandleTable::npos;
    }
};

ScannedAssetIndex scannedAssetIndex(const LibraryScanResult& result,
                                    const std::vector<PhysicalAsset>& storedAssets,
                                    const StoredAssetIndex& stored, ComposedTexts& composed) {
    ScannedAssetIndex index{{}, {}, HandleTable(result.assets.size()), HandleTable(result.assets.size())};
    index.assets.reserve(result.assets.size());
    index.paths.reserve(result.assets.size());
    for (std::uint32_t j = 0; j < result.assets.size(); ++j) {
        const auto& asset = result.assets[j];
        const auto path = composed(asset.relativePath);
        const auto pathHash = textHash(path);
        auto scanned = asset;
        if (const auto at = stored.rootAssetAt(path, pathHash); at != HandleTable::npos) {
            scanned.id = storedAssets[at].id;
            scanned.cueBacked = false;
        }
        index.byResultID.insert(libraryrows::idHash(asset.id), j,
                                [&](std::uint32_t at) { return result.assets[at].id == asset.id; });
        index.paths.push_back(path);
        index.byPath.insert(pathHash, j, [&](std::uint32_t at) { return index.paths[at] == path; });
        index.assets.push_back(std::move(scanned));
    }
    return index;
}

// Of a merge: the root's stored assets that the scan neither found nor covered.
std::vector<std::uint32_t> keptAssetsOf(const std::vector<PhysicalAsset>& storedAssets,
                                        const StoredAssetIndex& stored, const ScannedAssetIndex& scanned,
                                        const ScopeCover& cover) {
    std::vector<std::uint32_t> kept;
    for (const auto i : stored.rootAssets) {
        const auto path = *stored.rootAssetPath(storedAssets[i].id);
        if (!scanned.scanned(path) && !cover.covers(path)) kept.push_back(i);
    }
    return kept;
}

// The stored tracks: the root's by identity (the first of a key wins), the other roots'.
struct StoredTrackIndex {
    std::vector<std::uint64_t> hashes; // identity hashes, root tracks only
    HandleTable rootByKey;
    std::vector<std::uint32_t> rootInOrder;
    std::vector<std::uint32_t> other;
};

StoredTrackIndex storedTrackIndex(const std::vector<LogicalTrack>& storedTracks,
                                  const StoredAssetIndex& assets) {
    StoredTrackIndex index{
        std::vector<std::uint64_t>(storedTracks.size()), HandleTable(storedTracks.size()), {}, {}};
    for (std::uint32_t k = 0; k < storedTracks.size(); ++k) {
        const auto& track = storedTracks[k];
        if (assets.rootAssetPath(track.assetID)) {
            const auto hash = index.hashes[k] = identityHash(track);
            if (index.rootByKey
                    .insert(hash, k, [&](std::uint32_t at) { return sameIdentity(storedTracks[at], track); })
                    .second)
                index.rootInOrder.push_back(k);
        } else if (assets.isOtherRootAsset(track.assetID)) {
            index.other.push_back(k);
        }
    }
    return index;
}

// The scanned tracks, each on its scanned asset and with the identifier stored under its identity.
struct ScannedTrackIndex {
    std::vector<LogicalTrack> tracks;
    std::vector<std::uint64_t> hashes;
    HandleTable keys;
    std::unordered_set<std::uint32_t> storedWithoutFolderDisc; // stored places taken by `beforeFolderDisc`
};

ScannedTrackIndex scannedTrackIndex(const LibraryScanResult& result, const ScannedAssetIndex& assets,
                                    const std::vector<LogicalTrack>& storedTracks,
                                    const StoredTrackIndex& stored) {
    ScannedTrackIndex index{{}, {}, HandleTable(result.logicalTracks.size()), {}};
    index.tracks.reserve(result.logicalTracks.size());
    index.hashes.reserve(result.logicalTracks.size());
    for (std::uint32_t m = 0; m < result.logicalTracks.size(); ++m) {
        const auto& track = result.logicalTracks[m];
        auto scanned = track;
        const auto mapped = assets.byResultID.find(libraryrows::idHash(track.assetID), [&](std::uint32_t at) {
            return result.assets[at].id == track.assetID;
        });
        if (mapped != HandleTable::npos) scanned.assetID = assets.assets[mapped].id;
        const auto hash = identityHash(scanned);
        auto storedAt = stored.rootByKey.find(
            hash, [&](std::uint32_t k) { return sameIdentity(storedTracks[k], scanned); });
        if (storedAt == HandleTable::npos && mapped != HandleTable::npos)
            if (const auto earlier = beforeFolderDisc(scanned, assets.paths[mapped])) {
                storedAt = stored.rootByKey.find(identityHash(*earlier), [&](std::uint32_t k) {
                    return sameIdentity(storedTracks[k], *earlier);
                });
                if (storedAt != HandleTable::npos) index.storedWithoutFolderDisc.insert(storedAt);
            }
        if (storedAt != HandleTable::npos) scanned.id = storedTracks[storedAt].id;
        index.tracks.push_back(std::move(scanned));
        index.hashes.push_back(hash);
        index.keys.insert(hash, m,
                          [&](std::uint32_t at) { return sameIdentity(index.tracks[at], index.tracks[m]); });
    }
    return index;
}

// Of a merge: the root's stored tracks that the scan neither found nor covered.
std::vector<std::uint32_t> keptTracksOf(const std::vector<LogicalTrack>& storedTracks,
                                        const StoredTrackIndex& stored, const ScannedTrackIndex& scanned,
                                        const StoredAssetIndex& assets, const ScopeCover& cover) {
    std::vector<std::uint32_t> kept;
    for (const auto k : stored.rootInOrder) {
        const auto& track = storedTracks[k];
        if (scanned.keys.find(stored.hashes[k],
                              [&](std::uint32_t at) { return sameIdentity(scanned.tracks[at], track); }) !=
                HandleTable::npos ||
            scanned.storedWithoutFolderDisc.count(k) != 0)
            continue;
        if (!cover.covers(*assets.rootAssetPath(track.assetID))) kept.push_back(k);
    }
    return kept;
}

// The other roots' tracks, the kept ones and the scanned ones, each identity once. Two tracks of one
// identity (a cue sheet that lists a segment twice) are stored once. The candidates are decided
// first and moved last, as the table reads them while deciding.
std::vector<LogicalTrack> tracksOnce(const std::vector<LogicalTrack>& storedTracks,
                                     const StoredTrackIndex& stored,
                                     const std::vector<std::uint32_t>& keptTracks,
                                     ScannedTrackIndex& scanned) {
    std::vector<const LogicalTrack*> candidates;
    std::vector<std::uint64_t> candidateHashes;
    const auto total = stored.other.size() + keptTracks.size() + scanned.tracks.size();
    candidates.reserve(total);
    candidateHashes.reserve(total);
    for (const auto k : stored.other) {
        candidates.push_back(&storedTracks[k]);
        candidateHashes.push_back(identityHash(storedTracks[k]));
    }
    for (const auto k : keptTracks) {
        candidates.push_back(&storedTracks[k]);
        candidateHashes.push_back(stored.hashes[k]);
    }
    for (std::size_t m = 0; m < scanned.tracks.size(); ++m) {
        candidates.push_back(&scanned.tracks[m]);
        candidateHashes.push_back(scanned.hashes[m]);
    }
    HandleTable seenKeys(total);
    std::vector<bool> taken(total);
    for (std::uint32_t c = 0; c < total; ++c)
        taken[c] =
            seenKeys
                .insert(candidateHashes[c], c,
                        [&](std::uint32_t at) { return sameIdentity(*candidates[at], *candidates[c]); })
                .second;
    std::vector<LogicalTrack> tracks;
    tracks.reserve(total);
    const auto firstScanned = stored.other.size() + keptTracks.size();
    for (std::size_t c = 0; c < total; ++c) {
        if (!taken[c]) continue;
        if (c < firstScanned)
            tracks.push_back(*candidates[c]);
        else
            tracks.push_back(std::move(scanned.tracks[c - firstScanned]));
    }
    return tracks;
}

// The library after committing `result` for `root` over the stored `previous` library.
LibraryScanResult nextLibrary(const LibraryScanResult& previous, const LibraryScanResult& result,
                              const UUID& root, bool merge,
                              const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    const ScopeCover cover(scopes);
    ComposedTexts composed;
    const auto& storedAssets = previous.assets;
    const auto& storedTracks = previous.logicalTracks;

    const StoredAssetIndex stored(storedAssets, root, composed);
    auto scanned = scannedAssetIndex(result, storedAssets, stored, composed);
    std::vector<std::uint32_t> keptAssets;
    if (merge) keptAssets = keptAssetsOf(storedAssets, stored, scanned, cover);
    const auto storedTrackKeys = storedTrackIndex(storedTracks, stored);
    auto scannedTracks = scannedTrackIndex(result, scanned, storedTracks, storedTrackKeys);
    std::vector<std::uint32_t> keptTracks;
    if (merge) keptTracks = keptTracksOf(storedTracks, storedTrackKeys, scannedTracks, stored, cover);

    LibraryScanResult next;
    next.assets.reserve(stored.otherAssets.size() + keptAssets.size() + scanned.assets.size());
    for (const auto i : stored.otherAssets)
        next.assets.push_back(storedAssets[i]);
    for (const auto i : keptAssets)
        next.assets.push_back(storedAssets[i]);
    for (auto& asset : scanned.assets)
        next.assets.push_back(std::move(asset));
    next.logicalTracks = tracksOnce(storedTracks, storedTrackKeys, keptTracks, scannedTracks);
    return next;
}

bool idLess(const UUID& a, const UUID& b) { return a.bytes < b.bytes; }

template <class T, class Less> void sortInPlace(std::vector<T>& items, Less&& less) {
    if (std::is_sorted(items.begin(), items.end(), less)) return;
    // Positions are sorted, not the records: a record moves once.
    std::vector<std::uint32_t> order(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return less(items[a], items[b]); });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto i : order)
        sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// Puts a library in one order however it was reached (read from the rows, kept from the last
// commit, or merged from a scan): assets by path, tracks by their file's place, disc and number, ties
// by identifier. The derivation takes an album's year and genre from its first track, so both
// libraries of a commit must be in the same order, or an album nobody changed could change.
void putInLibraryOrder(LibraryScanResult& library) {
    sortInPlace(library.assets, [](const PhysicalAsset& a, const PhysicalAsset& b) {
        if (const int order = a.relativePath.compare(b.relativePath); order != 0) return order < 0;
        return idLess(a.id, b.id);
    });
    // A track whose file is not in the library goes last.
    HandleTable assetPlaces(library.assets.size());
    for (std::uint32_t i = 0; i < library.assets.size(); ++i) {
        const auto& id = library.assets[i].id;
        assetPlaces.insert(libraryrows::idHash(id), i,
                           [&](std::uint32_t at) { return library.assets[at].id == id; });
    }
    auto& tracks = library.logicalTracks;
    struct Place {
        std::uint32_t asset;
        std::uint32_t track;
    };
    std::vector<Place> places;
    places.reserve(tracks.size());
    for (std::uint32_t i = 0; i < tracks.size(); ++i) {
        const auto& assetID = tracks[i].assetID;
        places.push_back(
            {assetPlaces.find(libraryrows::idHash(assetID),
                              [&](std::uint32_t at) { return library.assets[at].id == assetID; }),
             i});
    }
    const auto less = [&](const Place& placeA, const Place& placeB) {
        if (placeA.asset != placeB.asset) return placeA.asset < placeB.asset;
        const auto& a = tracks[placeA.track];
        const auto& b = tracks[placeB.track];
        if (placeA.asset == HandleTable::npos && a.assetID != b.assetID) return idLess(a.assetID, b.assetID);
        if (a.discNumber != b.discNumber) return a.discNumber < b.discNumber;
        if (a.trackNumber != b.trackNumber) return a.trackNumber < b.trackNumber;
        return idLess(a.id, b.id);
    };
    if (std::is_sorted(places.begin(), places.end(), less)) return;
    std::stable_sort(places.begin(), places.end(), less);
    std::vector<LogicalTrack> sorted;
    sorted.reserve(places.size());
    for (const auto& place : places)
        sorted.push_back(std::move(tracks[place.track]));
    library.logicalTracks = std::move(sorted);
}

// The fields the derivation of albums and artists reads, compared byte for byte.
bool sameForDerivation(const LogicalTrack& a, const LogicalTrack& b) {
    return a.id == b.id && a.assetID == b.assetID && a.discNumber == b.discNumber &&
           a.trackNumber == b.trackNumber && a.albumTitle == b.albumTitle && a.albumArtist == b.albumArtist &&
           a.performer == b.performer && a.releaseYear == b.releaseYear && a.genre == b.genre;
}

// The parts the tracks of a library read afresh are read in, side by side.
constexpr int kTrackReadParts = 3;

// More rows than this written by one commit are not read back for the kept library: the next
// commit reads the whole library instead.
constexpr std::size_t kMaxRowsReadBack = 4096;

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
    // Rows go in groups of one statement each: the same rows in the same order, without a statement
    // run (and a sequence row read and written) per row.
    constexpr std::size_t kRowsPerStatement = 64;
    const auto statementFor = [](std::size_t rows) {
        std::string sql =
            "INSERT INTO library_changes (revision, entity_type, entity_id, operation, changed_at) "
            "VALUES ";
        for (std::size_t row = 0; row < rows; ++row)
            sql += row == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
        return sql + ";";
    };
    std::optional<sqlite::Statement> full;
    for (std::size_t first = 0; first < changes.size(); first += kRowsPerStatement) {
        const std::size_t rows = std::min(kRowsPerStatement, changes.size() - first);
        std::optional<sqlite::Statement> partial;
        sqlite::Statement* insert = nullptr;
        if (rows == kRowsPerStatement) {
            if (!full)
                full.emplace(database_, statementFor(rows));
            else
                full->reset();
            insert = &*full;
        } else {
            insert = &partial.emplace(database_, statementFor(rows));
        }
        int position = 0;
        for (std::size_t row = first; row < first + rows; ++row) {
            const auto& change = changes[row];
            insert->bind(++position, revision);
            insert->bind(++position, tolvar::rawValue(change.entityType));
            insert->bind(++position, change.entityID);
            insert->bind(++position, tolvar::rawValue(change.operation));
            insert->bind(++position, Date::now());
        }
        insert->stepDone();
    }
}

// A root removed while its scan ran must not get assets again: the commit is refused.
void SQLiteLibraryStore::requireRegisteredRoot(const UUID& rootID) {
    WriterLock lock(writer_);
    sqlite::Statement query(database_, "SELECT 1 FROM library_roots WHERE id = ?;");
    query.bind(1, rootID);
    if (!query.step()) throw StoreError::invalidScanRoots();
}

void SQLiteLibraryStore::publishChanges(const std::vector<LibraryChange>& changes, const UUID& rootID,
                                        std::int64_t revision) {
    raiseRevision(revision);
    appendChangeRows(changes, revision);
    markArtworkPending(rootID);
    pruneChanges(Date::now(), kChangeRetentionRows, kChangeRetentionSeconds);
}

// --- The kept library ---

struct SQLiteLibraryStore::CommittedLibrary {
    std::int64_t revision = 0;
    std::int64_t dataVersion = 0;
    LibraryScanResult library;
    // Nothing when the rows read back differ from what the commit derived from.
    std::optional<DerivedEntities> derived;
    AlbumDerivationIndex index; // describes `derived` when usable
};

std::int64_t SQLiteLibraryStore::dataVersion() {
    WriterLock lock(writer_);
    sqlite::Statement query(database_, "PRAGMA data_version;");
    if (!query.step()) throw StoreError::corruptRow();
    return query.int64(0);
}

// The kept library, when nothing can have changed the rows since: the revision is the one it was
// kept at, no other connection committed (data version) and this connection wrote no asset or
// track row outside the commit that kept it. Taken out either way.
std::shared_ptr<SQLiteLibraryStore::CommittedLibrary>
SQLiteLibraryStore::takeCommittedLibrary(std::int64_t revision) {
    WriterLock lock(writer_);
    auto kept = std::move(committedLibrary_);
    committedLibrary_.reset();
    if (!kept || libraryRowsWritten_.load() || kept->revision != revision ||
        kept->dataVersion != dataVersion())
        return nullptr;
    return kept;
}

void SQLiteLibraryStore::keepCommittedLibrary(std::shared_ptr<CommittedLibrary> library) {
    WriterLock lock(writer_);
    if (!libraryRowHookInstalled_) {
        sqlite3_update_hook(
            database_,
            [](void* store, int, const char*, const char* table, sqlite3_int64) {
                const std::string_view name(table);
                if (name == "assets" || name == "logical_tracks")
                    static_cast<SQLiteLibraryStore*>(store)->libraryRowsWritten_.store(true);
            },
            this);
        libraryRowHookInstalled_ = true;
    }
    libraryRowsWritten_.store(false);
    committedLibrary_ = std::move(library);
}

void SQLiteLibraryStore::writeArtworkColumns(const std::function<void()>& write) {
    WriterLock lock(writer_);
    const bool written = libraryRowsWritten_.load();
    write();
    libraryRowsWritten_.store(written);
}

namespace {

// The stored rows after a commit that wrote `changes` over `previous`, in stored order, built from
// `next` with the written rows read back (the stored form of a row can differ from the scanned one:
// clamped numbers, an equal-enough asset left as it was) and the cue-sheet flags as the commit
// recomputed them. The unwritten rows are moved out of `previous`. Nothing when too many rows were
// written, an identifier repeats or a row is missing.
template <class ReadAsset, class ReadTrack>
std::optional<LibraryScanResult>
storedLibraryAfter(LibraryScanResult& previous, const LibraryScanResult& next,
                   const std::vector<LibraryChange>& changes, ReadAsset&& readAsset, ReadTrack&& readTrack,
                   bool& sameAsNext) {
    std::unordered_set<UUID> written;
    for (const auto& change : changes)
        if (change.operation == LibraryChangeOperation::upsert &&
            (change.entityType == LibraryEntityType::asset || change.entityType == LibraryEntityType::track))
            written.insert(change.entityID);
    if (written.size() > kMaxRowsReadBack) return std::nullopt;

    sameAsNext = true;
    // Each kept row is either read back or moved out of `previous` (its identifier stays behind, so
    // the look-ups still work; no identifier is looked up twice).
    const auto storedRows = [&](const auto& nextRows, auto& previousRows, auto&& read,
                                auto&& same) -> std::optional<std::remove_cvref_t<decltype(nextRows)>> {
        const auto previousByID = libraryrows::tableByID(previousRows);
        libraryrows::IDSet seen(nextRows);
        std::remove_cvref_t<decltype(nextRows)> rows;
        rows.reserve(nextRows.size());
        for (std::uint32_t i = 0; i < nextRows.size(); ++i) {
            const auto& item = nextRows[i];
            if (!seen.insert(i)) return std::nullopt;
            if (written.count(item.id) != 0) {
                auto row = read(item.id);
                if (!row) return std::nullopt;
                rows.push_back(std::move(*row));
            } else {
                const auto at = previousByID.find(libraryrows::idHash(item.id), [&](std::uint32_t stored) {
                    return previousRows[stored].id == item.id;
                });
                if (at == libraryrows::HandleTable::npos) return std::nullopt;
                rows.push_back(std::move(previousRows[at]));
            }
            sameAsNext = sameAsNext && same(rows.back(), item);
        }
        return rows;
    };
    auto assets = storedRows(next.assets, previous.assets, readAsset,
                             [](const PhysicalAsset& a, const PhysicalAsset& b) {
                                 return a.modificationDate == b.modificationDate;
                             });
    if (!assets) return std::nullopt;
    auto tracks = storedRows(next.logicalTracks, previous.logicalTracks, readTrack, sameForDerivation);
    if (!tracks) return std::nullopt;
    LibraryScanResult stored;
    stored.assets = std::move(*assets);
    stored.logicalTracks = std::move(*tracks);

    // 1 exactly when the asset has tracks and all of them are virtual.
    std::unordered_set<UUID> withVirtual;
    for (const auto& track : stored.logicalTracks)
        if (track.isVirtual) withVirtual.insert(track.assetID);
    std::unordered_set<UUID> withRegular;
    if (!withVirtual.empty())
        for (const auto& track : stored.logicalTracks)
            if (!track.isVirtual && withVirtual.count(track.assetID) != 0) withRegular.insert(track.assetID);
    for (auto& asset : stored.assets)
        asset.cueBacked = withVirtual.count(asset.id) != 0 && withRegular.count(asset.id) == 0;

    std::vector<UUID> trackOrder;
    trackOrder.reserve(stored.logicalTracks.size());
    for (const auto& track : stored.logicalTracks)
        trackOrder.push_back(track.id);
    putInLibraryOrder(stored);
    for (std::size_t i = 0; sameAsNext && i < trackOrder.size(); ++i)
        sameAsNext = trackOrder[i] == stored.logicalTracks[i].id;
    return stored;
}

} // namespace

// --- A few files changed under the kept library ---

namespace {

// Files of a whole-root scan that differ from the kept library, found without building the next
// library. More than this many and the whole commit runs instead.
constexpr std::size_t kMaxChangedFiles = 256;

// Tracks of one file in library order: disc, number, identifier.
bool blockOrder(const LogicalTrack& a, const LogicalTrack& b) {
    if (a.discNumber != b.discNumber) return a.discNumber < b.discNumber;
    if (a.trackNumber != b.trackNumber) return a.trackNumber < b.trackNumber;
    return idLess(a.id, b.id);
}

// Every field but the identifier equal byte for byte, the scanned track's file taken as `assetID`.
bool sameStoredTrack(const LogicalTrack& stored, const LogicalTrack& scanned, const UUID& assetID) {
    return stored.assetID == assetID && stored.discNumber == scanned.discNumber &&
           stored.trackNumber == scanned.trackNumber && stored.title == scanned.title &&
           stored.performer == scanned.performer && stored.albumTitle == scanned.albumTitle &&
           stored.albumArtist == scanned.albumArtist && stored.releaseYear == scanned.releaseYear &&
           stored.genre == scanned.genre && stored.segmentStartSeconds == scanned.segmentStartSeconds &&
           stored.segmentEndSeconds == scanned.segmentEndSeconds && stored.isVirtual == scanned.isVirtual;
}

// One file whose row or tracks change.
struct ChangedFile {
    std::uint32_t asset = 0;              // its place in the library
    std::uint32_t firstTrack = 0;         // its tracks' places: [firstTrack, firstTrack + tracks.size())
    std::optional<PhysicalAsset> scanned; // when its row changes
    std::vector<LogicalTrack> tracks;     // its tracks after the change, in library order
    bool tracksChanged = false;
};

// Each stored file's first track, found by walking both lists in library order (a file's tracks lie
// together, in the order of the files), and the number of tracks last; a track whose file is
// missing means another order.
std::optional<std::vector<std::uint32_t>> firstTrackOfEachFile(const LibraryScanResult& library) {
    const auto& assets = library.assets;
    const auto& tracks = library.logicalTracks;
    std::vector<std::uint32_t> firstTrackOf(assets.size() + 1, 0);
    std::uint32_t at = 0;
    for (std::uint32_t k = 0; k < tracks.size(); ++k) {
        while (at < assets.size() && assets[at].id != tracks[k].assetID)
            firstTrackOf[++at] = k;
        if (at == assets.size()) return std::nullopt;
    }
    while (at < assets.size())
        firstTrackOf[++at] = static_cast<std::uint32_t>(tracks.size());
    return firstTrackOf;
}

// The scanned files, each matched to the stored file of its path.
struct MatchedFiles {
    std::vector<std::uint32_t> storedOf; // per scanned file, its place in the library
    HandleTable scannedByID;             // the scanned files by identifier
};

// Nothing unless the scan holds exactly the root's stored files, by path.
std::optional<MatchedFiles> matchScannedFiles(const std::vector<PhysicalAsset>& assets,
                                              const LibraryScanResult& result, const UUID& root) {
    // The root's stored files by path, byte for byte.
    HandleTable storedByPath(assets.size());
    std::size_t rootFiles = 0;
    for (std::uint32_t i = 0; i < assets.size(); ++i) {
        if (assets[i].rootID != root) continue;
        ++rootFiles;
        const auto& path = assets[i].relativePath;
        if (!storedByPath
                 .insert(textHash(path), i, [&](std::uint32_t at) { return assets[at].relativePath == path; })
                 .second)
            return std::nullopt;
    }
    if (result.assets.size() != rootFiles) return std::nullopt;

    // Scanned files: each matches one stored file of the same path, in composed form (so that equal
    // bytes mean equal paths, as the whole commit compares them).
    MatchedFiles files{std::vector<std::uint32_t>(result.assets.size()), HandleTable(result.assets.size())};
    std::vector<char> matched(assets.size(), 0);
    for (std::uint32_t j = 0; j < result.assets.size(); ++j) {
        const auto& scanned = result.assets[j];
        if (scanned.rootID != root) return std::nullopt;
        const auto& path = scanned.relativePath;
        if (!text::isASCII(path) && text::nfc(path) != path) return std::nullopt;
        const auto at = storedByPath.find(textHash(path),
                                          [&](std::uint32_t i) { return assets[i].relativePath == path; });
        if (at == HandleTable::npos || matched[at]) return std::nullopt;
        matched[at] = 1;
        files.storedOf[j] = at;
        if (!files.scannedByID
                 .insert(libraryrows::idHash(scanned.id), j,
                         [&](std::uint32_t other) { return result.assets[other].id == scanned.id; })
                 .second)
            return std::nullopt;
    }
    return files;
}

// The scanned tracks of each scanned file, in scan order: file j's are
// `order[offset[j]] .. order[offset[j + 1] - 1]`, places in the scan's tracks.
struct ScannedTracksByFile {
    std::vector<std::uint32_t> offset;
    std::vector<std::uint32_t> order;
};

std::optional<ScannedTracksByFile> scannedTracksByFile(const LibraryScanResult& result,
                                                       const HandleTable& scannedByID) {
    std::vector<std::uint32_t> trackCount(result.assets.size() + 1, 0);
    std::vector<std::uint32_t> fileOfTrack(result.logicalTracks.size());
    for (std::uint32_t m = 0; m < result.logicalTracks.size(); ++m) {
        const auto& assetID = result.logicalTracks[m].assetID;
        const auto j = scannedByID.find(libraryrows::idHash(assetID),
                                        [&](std::uint32_t at) { return result.assets[at].id == assetID; });
        if (j == HandleTable::npos) return std::nullopt;
        fileOfTrack[m] = j;
        ++trackCount[j + 1];
    }
    for (std::size_t j = 0; j < result.assets.size(); ++j)
        trackCount[j + 1] += trackCount[j];
    std::vector<std::uint32_t> scannedTracks(result.logicalTracks.size());
    auto next = trackCount;
    for (std::uint32_t m = 0; m < result.logicalTracks.size(); ++m)
        scannedTracks[next[fileOfTrack[m]]++] = m;
    return ScannedTracksByFile{std::move(trackCount), std::move(scannedTracks)};
}

// A stored file's tracks beside the scanned tracks of its file, as many of each.
struct FileTracks {
    const std::vector<LogicalTrack>& stored; // the library's tracks
    std::uint32_t first = 0;                 // the file's first place among them
    std::uint32_t count = 0;
    const std::vector<LogicalTrack>& scanned;    // the scan's tracks
    const std::uint32_t* scannedOrder = nullptr; // `count` places among them
    const UUID& assetID;                         // the stored file's identifier
    std::string_view relativePath;               // the stored file's path

    const LogicalTrack& storedTrack(std::uint32_t t) const { return stored[first + t]; }
    const LogicalTrack& scannedTrack(std::uint32_t t) const { return scanned[scannedOrder[t]]; }
};

bool tracksDiffer(const FileTracks& file) {
    bool tracksChanged = false;
    for (std::uint32_t t = 0; t < file.count && !tracksChanged; ++t)
        tracksChanged = !sameStoredTrack(file.storedTrack(t), file.scannedTrack(t), file.assetID);
    if (tracksChanged && file.count > 1) {
        // Several tracks (a cue sheet) may be listed in another order: matched by identity.
        tracksChanged = false;
        std::vector<char> used(file.count, 0);
        for (std::uint32_t t = 0; t < file.count && !tracksChanged; ++t) {
            const auto& scannedTrack = file.scannedTrack(t);
            bool found = false;
            for (std::uint32_t u = 0; u < file.count && !found; ++u)
                if (!used[u] && sameStoredTrack(file.storedTrack(u), scannedTrack, file.assetID)) {
                    used[u] = 1;
                    found = true;
                }
            tracksChanged = !found;
        }
    }
    return tracksChanged;
}

// The file's tracks after the change, in library order. A track keeps the identifier stored under
// its identity within its file. Nothing when two tracks of the file share an identity.
std::optional<std::vector<LogicalTrack>> tracksAfterChange(const FileTracks& file) {
    std::vector<LogicalTrack> after;
    for (std::uint32_t t = 0; t < file.count; ++t) {
        auto track = file.scannedTrack(t);
        track.assetID = file.assetID;
        // The first stored track of the same identity gives its identifier; two scanned
        // tracks of one identity are left to the whole commit, which keeps one.
        const auto earlier = beforeFolderDisc(track, file.relativePath);
        std::optional<UUID> storedID;
        for (std::uint32_t u = 0; u < file.count && !storedID; ++u)
            if (sameIdentity(file.storedTrack(u), track)) storedID = file.storedTrack(u).id;
        for (std::uint32_t u = 0; u < file.count && !storedID && earlier; ++u)
            if (sameIdentity(file.storedTrack(u), *earlier)) storedID = file.storedTrack(u).id;
        if (storedID) track.id = *storedID;
        for (const auto& other : after)
            if (sameIdentity(other, track)) return std::nullopt;
        after.push_back(std::move(track));
    }
    for (std::uint32_t u = 0; u < file.count; ++u)
        for (std::uint32_t v = u + 1; v < file.count; ++v)
            if (sameIdentity(file.storedTrack(u), file.storedTrack(v))) return std::nullopt;
    std::stable_sort(after.begin(), after.end(), blockOrder);
    return after;
}

// The files whose row or tracks differ, in library order. A file keeps its number of tracks.
// Nothing when the change is not of the kind a few files' neighbourhood can judge.
std::optional<std::vector<ChangedFile>> changedFiles(const LibraryScanResult& library,
                                                     const std::vector<std::uint32_t>& firstTrackOf,
                                                     const LibraryScanResult& result,
                                                     const std::vector<std::uint32_t>& storedOf,
                                                     const ScannedTracksByFile& scannedTracks) {
    std::vector<ChangedFile> changed;
    for (std::uint32_t j = 0; j < result.assets.size(); ++j) {
        const auto i = storedOf[j];
        const auto& stored = library.assets[i];
        auto scanned = result.assets[j];
        scanned.id = stored.id;
        scanned.cueBacked = false;
        const bool rowChanged = !SQLiteLibraryStore::assetMatches(stored, scanned);
        // A date that changes within the tolerance leaves the row but not the albums' dates.
        if (!rowChanged &&
            stored.modificationDate.secondsSince1970 != scanned.modificationDate.secondsSince1970)
            return std::nullopt;
        const FileTracks file{library.logicalTracks,
                              firstTrackOf[i],
                              firstTrackOf[i + 1] - firstTrackOf[i],
                              result.logicalTracks,
                              scannedTracks.order.data() + scannedTracks.offset[j],
                              stored.id,
                              stored.relativePath};
        if (scannedTracks.offset[j + 1] - scannedTracks.offset[j] != file.count) return std::nullopt;
        const bool tracksChanged = tracksDiffer(file);
        if (!rowChanged && !tracksChanged) continue;
        if (changed.size() == kMaxChangedFiles) return std::nullopt;
        auto tracks = tracksAfterChange(file);
        if (!tracks) return std::nullopt;
        ChangedFile change;
        change.asset = i;
        change.firstTrack = file.first;
        change.tracksChanged = tracksChanged;
        if (rowChanged) change.scanned = std::move(scanned);
        change.tracks = std::move(*tracks);
        changed.push_back(std::move(change));
    }
    std::sort(changed.begin(), changed.end(),
              [](const ChangedFile& a, const ChangedFile& b) { return a.asset < b.asset; });
    return changed;
}

// The files of a whole-root scan of `root` that differ from the kept library, found without
// building the next library; nothing when the scan is not of that kind.
std::optional<std::vector<ChangedFile>>
filesChangedSinceKept(const LibraryScanResult& library, const LibraryScanResult& result, const UUID& root) {
    const auto firstTrackOf = firstTrackOfEachFile(library);
    if (!firstTrackOf) return std::nullopt;
    const auto matched = matchScannedFiles(library.assets, result, root);
    if (!matched) return std::nullopt;
    const auto scannedTracks = scannedTracksByFile(result, matched->scannedByID);
    if (!scannedTracks) return std::nullopt;
    return changedFiles(library, *firstTrackOf, result, matched->storedOf, *scannedTracks);
}

// Whether a new identifier is one that another file's track holds.
bool takesAnotherFilesTrackID(const std::vector<ChangedFile>& changed,
                              const std::vector<LogicalTrack>& tracks) {
    std::unordered_set<UUID> ownIDs;
    std::vector<UUID> fresh;
    for (const auto& file : changed)
        for (std::uint32_t t = 0; t < file.tracks.size(); ++t) {
            ownIDs.insert(tracks[file.firstTrack + t].id);
            fresh.push_back(file.tracks[t].id);
        }
    std::erase_if(fresh, [&](const UUID& id) { return ownIDs.count(id) != 0; });
    if (fresh.empty()) return false;
    const std::unordered_set<UUID> wanted(fresh.begin(), fresh.end());
    for (const auto& track : tracks)
        if (wanted.count(track.id) != 0) return true;
    return false;
}

// The change in two small libraries, the rows before and after it, in library order, and the
// places of the tracks before it.
struct ChangeOfFiles {
    LibraryScanResult before;
    LibraryScanResult after;
    std::vector<std::uint32_t> positions;
};

ChangeOfFiles changeOfFiles(const std::vector<ChangedFile>& changed, const LibraryScanResult& library) {
    ChangeOfFiles change;
    for (const auto& file : changed) {
        if (file.scanned) {
            change.before.assets.push_back(library.assets[file.asset]);
            change.after.assets.push_back(*file.scanned);
        }
        if (!file.tracksChanged && !file.scanned) continue;
        for (std::uint32_t t = 0; t < file.tracks.size(); ++t) {
            change.positions.push_back(file.firstTrack + t);
            change.before.logicalTracks.push_back(library.logicalTracks[file.firstTrack + t]);
            if (file.tracksChanged) change.after.logicalTracks.push_back(file.tracks[t]);
        }
    }
    return change;
}

// Swaps the changed rows of `library` with those of `rows`; a second swap undoes the first.
void swapChangedRows(const std::vector<ChangedFile>& changed, LibraryScanResult& library,
                     LibraryScanResult& rows) {
    std::size_t assetAt = 0;
    std::size_t trackAt = 0;
    for (const auto& file : changed) {
        if (file.scanned) std::swap(library.assets[file.asset], rows.assets[assetAt++]);
        if (file.tracksChanged)
            for (std::uint32_t t = 0; t < file.tracks.size(); ++t)
                std::swap(library.logicalTracks[file.firstTrack + t], rows.logicalTracks[trackAt++]);
    }
}

// The albums and artists of `library`, which is `earlier` changed at `positions`, from those derived
// before the change; nothing when the derivation gives up.
std::optional<DerivedEntities> derivedAfterChangeOfFiles(const DerivedEntities& derived,
                                                         AlbumDerivationIndex& index,
                                                         const LibraryScanResult& library,
                                                         const std::vector<std::uint32_t>& positions,
                                                         const std::vector<LogicalTrack>& earlier) {
    const auto& assets = library.assets;
    HandleTable assetPlaces(assets.size());
    for (std::uint32_t i = 0; i < assets.size(); ++i) {
        const auto& id = assets[i].id;
        assetPlaces.insert(libraryrows::idHash(id), i, [&](std::uint32_t at) { return assets[at].id == id; });
    }
    return derivedEntitiesAfterChange(derived, index, library.logicalTracks, positions, earlier,
                                      [&](const UUID& id) -> std::optional<Date> {
                                          const auto at =
                                              assetPlaces.find(libraryrows::idHash(id), [&](std::uint32_t i) {
                                                  return assets[i].id == id;
                                              });
                                          if (at == HandleTable::npos) return std::nullopt;
                                          return assets[at].modificationDate;
                                      });
}

// The changed rows as the library now holds them, and the files whose cue-sheet flags are computed
// again.
LibraryScanResult rowsOfChangedFiles(const std::vector<ChangedFile>& changed,
                                     const LibraryScanResult& library, std::vector<UUID>& cueAssets) {
    LibraryScanResult after;
    for (const auto& file : changed) {
        if (file.scanned) after.assets.push_back(library.assets[file.asset]);
        cueAssets.push_back(library.assets[file.asset].id);
        if (!file.tracksChanged && !file.scanned) continue;
        for (std::uint32_t t = 0; t < file.tracks.size(); ++t)
            after.logicalTracks.push_back(library.logicalTracks[file.firstTrack + t]);
    }
    return after;
}

// The tracks the album rows and credits are written from: the changed ones and every track of an
// album that changes (with no identifier shared by two albums, a track's album is its slot's).
LibraryScanResult neighbourhoodOfChange(const std::vector<LibraryChange>& changes,
                                        const AlbumDerivationIndex& index,
                                        const std::vector<LogicalTrack>& tracks,
                                        const LibraryScanResult& after) {
    std::unordered_set<std::uint32_t> albumSlots;
    for (const auto& change : changes)
        if (change.entityType == LibraryEntityType::album)
            if (const auto slot = index.slotOfAlbumID.find(change.entityID);
                slot != index.slotOfAlbumID.end())
                albumSlots.insert(slot->second);
    LibraryScanResult neighbourhood;
    std::unordered_set<UUID> changedTracks;
    for (const auto& track : after.logicalTracks)
        changedTracks.insert(track.id);
    for (std::uint32_t k = 0; k < tracks.size(); ++k) {
        const auto slot = index.slotOfTrack[k];
        if ((slot != AlbumDerivationIndex::kNoSlot && albumSlots.count(slot) != 0) ||
            (!changedTracks.empty() && changedTracks.count(tracks[k].id) != 0))
            neighbourhood.logicalTracks.push_back(tracks[k]);
    }
    return neighbourhood;
}

// Replaces the written rows of the changed files with the rows as stored. False when a row cannot be
// read; `sameAsNext` false when a row reads back otherwise than it was derived.
template <class ReadAsset, class ReadTrack>
bool readBackChangedRows(std::vector<ChangedFile>& changed, const std::vector<LibraryChange>& changes,
                         LibraryScanResult& library, ReadAsset&& readAsset, ReadTrack&& readTrack,
                         bool& sameAsNext) {
    auto& assets = library.assets;
    auto& tracks = library.logicalTracks;
    std::unordered_set<UUID> written;
    for (const auto& change : changes)
        if (change.operation == LibraryChangeOperation::upsert) written.insert(change.entityID);
    for (auto& file : changed) {
        if (written.count(assets[file.asset].id) != 0) {
            auto row = readAsset(assets[file.asset].id);
            if (!row) return false;
            sameAsNext = sameAsNext && row->modificationDate == assets[file.asset].modificationDate;
            assets[file.asset] = std::move(*row);
        }
        const auto first = tracks.begin() + file.firstTrack;
        const auto last = first + static_cast<std::ptrdiff_t>(file.tracks.size());
        for (auto at = first; at != last; ++at) {
            if (written.count(at->id) == 0) continue;
            auto row = readTrack(at->id);
            if (!row) return false;
            sameAsNext = sameAsNext && sameForDerivation(*row, *at);
            *at = std::move(*row);
        }
        if (!std::is_sorted(first, last, blockOrder)) {
            sameAsNext = false;
            std::stable_sort(first, last, blockOrder);
        }
        // 1 exactly when the file has tracks and all of them are virtual.
        assets[file.asset].cueBacked =
            first != last &&
            std::all_of(first, last, [](const LogicalTrack& track) { return track.isVirtual; });
    }
    return true;
}

} // namespace

std::optional<SQLiteLibraryStore::ScanCommitCoreResult>
SQLiteLibraryStore::commitChangeToKeptLibrary(CommittedLibrary& kept, const LibraryScanResult& result,
                                              const UUID& root, std::int64_t revision) {
    if (!kept.derived || !kept.index.usable) return std::nullopt;
    auto& library = kept.library;
    if (library.assets.size() >= HandleTable::npos || library.logicalTracks.size() >= HandleTable::npos)
        return std::nullopt;
    auto changed = filesChangedSinceKept(library, result, root);
    if (!changed) return std::nullopt;
    if (changed->empty()) {
        // Nothing to write: the library stays as kept.
        execute("COMMIT;");
        return ScanCommitCoreResult{revision, {}};
    }
    if (takesAnotherFilesTrackID(*changed, library.logicalTracks)) return std::nullopt;

    // The library becomes the next one in place, by swapping rows; swapped back should the
    // derivation give up.
    auto change = changeOfFiles(*changed, library);
    swapChangedRows(*changed, library, change.after);
    auto derived = derivedAfterChangeOfFiles(*kept.derived, kept.index, library, change.positions,
                                             change.before.logicalTracks);
    if (!derived) {
        swapChangedRows(*changed, library, change.after);
        kept.derived.reset();
        return std::nullopt;
    }
    // `after` holds the earlier rows now; the rows after the change are read from the library.
    std::vector<UUID> cueAssets;
    change.after = rowsOfChangedFiles(*changed, library, cueAssets);
    const auto changes = makeChanges(change.before, change.after, *kept.derived, *derived);
    if (changes.empty()) {
        execute("COMMIT;");
        kept.derived = std::move(derived);
        return ScanCommitCoreResult{revision, {}};
    }

    const auto neighbourhood =
        neighbourhoodOfChange(changes, kept.index, library.logicalTracks, change.after);
    writeChangeOfFiles(library, change.after, changes, cueAssets, neighbourhood, *derived);
    revision += 1;
    publishChanges(changes, root, revision);

    // The written rows as stored; the derivation stays only if they read back as derived.
    bool sameAsNext = true;
    const bool readable = readBackChangedRows(
        *changed, changes, library, [&](const UUID& id) { return asset(id); },
        [&](const UUID& id) { return queriedTrack(id); }, sameAsNext);
    execute("COMMIT;");
    if (!readable) {
        // The next commit reads the whole library.
        kept.derived.reset();
        kept.library = LibraryScanResult{};
        kept.revision = -1;
    } else {
        kept.revision = revision;
        kept.dataVersion = dataVersion();
        if (sameAsNext)
            kept.derived = std::move(derived);
        else
            kept.derived.reset();
    }
    libraryrows::printConsoleLine("[COMMIT] done revision=" + std::to_string(revision) +
                                  " changes=" + std::to_string(changes.size()));
    return ScanCommitCoreResult{revision, changes};
}

void SQLiteLibraryStore::writeChangeOfFiles(const LibraryScanResult& library, const LibraryScanResult& after,
                                            const std::vector<LibraryChange>& changes,
                                            const std::vector<UUID>& cueAssets,
                                            const LibraryScanResult& neighbourhood,
                                            const DerivedEntities& derived) {
    writeSnapshotRows(after, changes, &cueAssets);
    libraryrows::printConsoleLine(
        "[COMMIT] snapshot delta written (tracks=" + std::to_string(library.logicalTracks.size()) +
        " assets=" + std::to_string(library.assets.size()) + " changes=" + std::to_string(changes.size()) +
        ")");
    applyDerivedChanges(changes, neighbourhood, derived);
    applySearchChanges(changes, neighbourhood, derived);
    libraryrows::printConsoleLine("[COMMIT] derived index updated");
    persistDerivedIndexVersion();
}

// --- The commit ---

namespace {

// The one root a commit's result belongs to. Throws StoreError::invalidScanRoots.
UUID scanRoot(const LibraryScanResult& result, const std::optional<UUID>& rootID) {
    std::unordered_set<UUID> roots;
    if (rootID)
        roots.insert(*rootID);
    else
        for (const auto& asset : result.assets)
            roots.insert(asset.rootID);
    if (roots.size() != 1) throw StoreError::invalidScanRoots();
    return *roots.begin();
}

} // namespace

SQLiteLibraryStore::ScanCommitCoreResult
SQLiteLibraryStore::commitScanCore(const LibraryScanResult& result, const std::optional<UUID>& rootID,
                                   bool merge, const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                   const std::function<void()>& joined) {
    // The whole commit, fast paths included, holds the writer lock: commits of other roots wait,
    // and no statement of another thread of this process runs inside the transaction.
    WriterLock lock(writer_);
    if (!joined) {
        if (auto committed = commitStableAssetMutationIfEligible(result, rootID, merge, scopes))
            return *committed;
        if (auto committed = commitScopedLocalMutationIfEligible(result, rootID, merge, scopes))
            return *committed;
    }

    execute("BEGIN IMMEDIATE;");
    try {
        const auto revisionBefore = currentRevision();
        const UUID root = scanRoot(result, rootID);
        requireRegisteredRoot(root);
        // A whole-root result may take the short way from the last committed library.
        const bool mayShorten = !joined && !merge && derivedIndexVersion() == kDerivedIndexVersion;
        auto library = takeCommittedLibrary(revisionBefore);
        if (!library) library = readCommittedLibrary(revisionBefore, mayShorten);
        if (mayShorten)
            if (auto committed = commitChangeToKeptLibrary(*library, result, root, revisionBefore)) {
                if (library->revision == committed->revision) keepCommittedLibrary(std::move(library));
                return *committed;
            }
        return commitNextLibrary(*library, result, root, merge, scopes, revisionBefore, joined);
    } catch (...) {
        rollback();
        throw;
    }
}

std::shared_ptr<SQLiteLibraryStore::CommittedLibrary>
SQLiteLibraryStore::readCommittedLibrary(std::int64_t revision, bool derive) {
    auto library = std::make_shared<CommittedLibrary>();
    auto& previous = library->library;
    // The assets are read on a read connection of their own meanwhile: nothing is written yet, and
    // this transaction keeps other writers out, so both reads see the same rows. The tracks are
    // read in parts side by side as well; the library order below does not depend on the order
    // the rows arrive in.
    auto assets = std::async(std::launch::async, [this] { return queryAssets(); });
    std::vector<std::future<std::vector<LogicalTrack>>> parts;
    const auto part = [](int index) {
        return " WHERE rowid % " + std::to_string(kTrackReadParts) + " = " + std::to_string(index);
    };
    try {
        for (int index = 1; index < kTrackReadParts; ++index)
            parts.push_back(std::async(std::launch::async,
                                       [this, where = part(index)] { return queryTracks(where, {}); }));
        previous.logicalTracks = queryTracks(part(0), {});
        for (auto& other : parts) {
            auto tracks = other.get();
            previous.logicalTracks.insert(previous.logicalTracks.end(),
                                          std::make_move_iterator(tracks.begin()),
                                          std::make_move_iterator(tracks.end()));
        }
    } catch (...) {
        for (auto& other : parts)
            if (other.valid()) other.wait();
        assets.wait();
        throw;
    }
    previous.assets = assets.get();
    putInLibraryOrder(previous);
    // Read afresh, the library is derived once with its index, so that a change of a few files goes
    // the same short way as under a kept library.
    if (derive) {
        library->revision = revision;
        library->dataVersion = dataVersion();
        library->derived = derivedEntities(previous, library->index);
    }
    return library;
}

SQLiteLibraryStore::ScanCommitCoreResult
SQLiteLibraryStore::commitNextLibrary(CommittedLibrary& start, const LibraryScanResult& result,
                                      const UUID& root, bool merge,
                                      const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                      std::int64_t revisionBefore, const std::function<void()>& joined) {
    auto& previous = start.library;
    auto next = nextLibrary(previous, result, root, merge, scopes);
    putInLibraryOrder(next);
    // The albums and artists of both libraries, derived once for the whole commit.
    auto before = start.derived ? std::move(*start.derived) : derivedEntities(previous, start.index);
    AlbumDerivationIndex afterIndex;
    auto after = derivedEntities(next, afterIndex);
    const auto changes = makeChanges(previous, next, before, after);
    const int storedVersion = derivedIndexVersion();
    if (storedVersion == kDerivedIndexVersion && changes.empty()) {
        auto kept = std::make_shared<CommittedLibrary>(CommittedLibrary{
            revisionBefore, dataVersion(), std::move(previous), std::move(before), std::move(start.index)});
        if (joined) joined();
        execute("COMMIT;");
        keepCommittedLibrary(std::move(kept));
        return ScanCommitCoreResult{revisionBefore, {}};
    }

    writeSnapshotRows(next, changes, nullptr, &result.pathsWithoutPicture);
    libraryrows::printConsoleLine(
        "[COMMIT] snapshot delta written (tracks=" + std::to_string(next.logicalTracks.size()) +
        " assets=" + std::to_string(next.assets.size()) + " changes=" + std::to_string(changes.size()) + ")");
    if (storedVersion != kDerivedIndexVersion) {
        rebuildAlbumAndArtistRows(next, after);
        replaceSearchDocumentRows(searchDocuments(next, after));
    } else {
        applyDerivedChanges(changes, next, after);
        applySearchChanges(changes, next, after);
    }
    libraryrows::printConsoleLine("[COMMIT] derived index updated");
    persistDerivedIndexVersion();

    auto revision = currentRevision();
    if (!changes.empty()) {
        revision += 1;
        publishChanges(changes, root, revision);
    }
    // The rows as they now stand, read inside the transaction; kept once it has committed.
    auto kept = libraryAfterCommit(previous, next, changes, after, afterIndex, revision);
    if (joined) joined();
    execute("COMMIT;");
    if (kept) keepCommittedLibrary(std::move(kept));
    libraryrows::printConsoleLine("[COMMIT] done revision=" + std::to_string(revision) +
                                  " changes=" + std::to_string(changes.size()));
    return ScanCommitCoreResult{revision, changes};
}

std::shared_ptr<SQLiteLibraryStore::CommittedLibrary>
SQLiteLibraryStore::libraryAfterCommit(LibraryScanResult& previous, const LibraryScanResult& next,
                                       const std::vector<LibraryChange>& changes, DerivedEntities& after,
                                       AlbumDerivationIndex& afterIndex, std::int64_t revision) {
    bool sameAsNext = false;
    auto stored = storedLibraryAfter(
        previous, next, changes, [&](const UUID& id) { return asset(id); },
        [&](const UUID& id) { return queriedTrack(id); }, sameAsNext);
    if (!stored) return nullptr;
    std::optional<DerivedEntities> derived;
    if (sameAsNext) derived = std::move(after);
    return std::make_shared<CommittedLibrary>(CommittedLibrary{revision, dataVersion(), std::move(*stored),
                                                               std::move(derived), std::move(afterIndex)});
}

std::optional<LogicalTrack> SQLiteLibraryStore::queriedTrack(const UUID& id) {
    auto rows = queryTracks(" WHERE id = ?", {id.uuidString()});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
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
    // A file a whole-root rescan found changed is committed as that rescan would commit it: its
    // albums' dates follow the file's new time.
    if (!scope || result.soleChangedPath) return std::nullopt;
    // The stored rows are read inside the write transaction: until BEGIN IMMEDIATE another process (a
    // one-shot scan beside the server) may change them, and its change would be overwritten.
    return transaction([&]() -> std::optional<ScanCommitCoreResult> {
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
        {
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
            publishChanges(changes, *rootID, revision);
            return ScanCommitCoreResult{revision, changes};
        }
    });
}

namespace {

// The scanned file's tracks on the stored file, each with the identifier stored under its identity.
std::vector<LogicalTrack> tracksOnStoredFile(const std::vector<LogicalTrack>& storedTracks,
                                             const std::vector<LogicalTrack>& scannedTracks,
                                             const PhysicalAsset& stored) {
    std::unordered_map<TrackIdentityKey, const LogicalTrack*> storedByKey;
    for (const auto& track : storedTracks)
        storedByKey.emplace(TrackIdentityKey::of(track), &track);
    std::vector<LogicalTrack> newTracks;
    for (const auto& track : scannedTracks) {
        auto copy = track;
        copy.assetID = stored.id;
        auto found = storedByKey.find(TrackIdentityKey::of(copy));
        if (found == storedByKey.end())
            if (const auto earlier = beforeFolderDisc(copy, stored.relativePath))
                found = storedByKey.find(TrackIdentityKey::of(*earlier));
        if (found != storedByKey.end()) copy.id = found->second->id;
        newTracks.push_back(std::move(copy));
    }
    return newTracks;
}

// Whether a new identifier is one that another file's track holds.
bool takesHeldTrackID(sqlite3* connection, const std::vector<LogicalTrack>& storedTracks,
                      const std::vector<LogicalTrack>& newTracks) {
    std::unordered_set<UUID> ownIDs;
    for (const auto& track : storedTracks)
        ownIDs.insert(track.id);
    sqlite::Statement held(connection, "SELECT 1 FROM logical_tracks WHERE id = ?;");
    for (const auto& track : newTracks) {
        if (ownIDs.count(track.id) != 0) continue;
        held.reset();
        held.bind(1, track.id);
        if (held.step()) return true;
    }
    return false;
}

// The albums the file's old and new tracks belong to, as (title, artist) pairs of exact text.
std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>>
albumsOfFile(const std::vector<LogicalTrack>& storedTracks, const std::vector<LogicalTrack>& newTracks) {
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
    return albumKeys;
}

// The neighbourhood of one file before and after its change: its tracks and those of its albums,
// with their files, in library order.
struct FileNeighbourhood {
    LibraryScanResult previous;
    LibraryScanResult next;
};

FileNeighbourhood fileNeighbourhood(SQLiteLibraryStore& store, const std::vector<LogicalTrack>& storedTracks,
                                    const std::vector<LogicalTrack>& newTracks, const PhysicalAsset& stored,
                                    const PhysicalAsset& scanned) {
    FileNeighbourhood around;
    auto& previous = around.previous;
    auto& next = around.next;
    previous.logicalTracks = storedTracks;
    next.logicalTracks = newTracks;
    for (const auto& [key, pair] : albumsOfFile(storedTracks, newTracks)) {
        for (auto& track : store.tracks(pair.first, pair.second)) {
            if (track.assetID != stored.id) next.logicalTracks.push_back(track);
            previous.logicalTracks.push_back(std::move(track));
        }
    }
    const auto dropRepeatedIDs = [](std::vector<LogicalTrack>& list) {
        std::unordered_set<UUID> seen;
        std::erase_if(list, [&](const LogicalTrack& track) { return !seen.insert(track.id).second; });
    };
    dropRepeatedIDs(previous.logicalTracks);
    dropRepeatedIDs(next.logicalTracks);

    std::vector<UUID> assetIDs{stored.id};
    std::unordered_set<UUID> seenAssets{stored.id};
    for (const auto* list : {&previous.logicalTracks, &next.logicalTracks})
        for (const auto& track : *list)
            if (seenAssets.insert(track.assetID).second) assetIDs.push_back(track.assetID);
    for (const auto& id : assetIDs)
        if (auto found = store.asset(id)) previous.assets.push_back(std::move(*found));
    next.assets = previous.assets;
    for (auto& asset : next.assets)
        if (asset.id == stored.id) {
            asset = scanned;
            asset.id = stored.id;
            break;
        }
    // In library order, as the full commit derives: an album takes its year and genre from its
    // first track, and the neighbourhood's order is that of the library it is part of.
    putInLibraryOrder(previous);
    putInLibraryOrder(next);
    return around;
}

} // namespace

std::optional<SQLiteLibraryStore::ScanCommitCoreResult>
SQLiteLibraryStore::commitScopedLocalMutationIfEligible(
    const LibraryScanResult& result, const std::optional<UUID>& rootID, bool merge,
    const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
    const auto scope = singleFileScope(result, rootID, merge, scopes);
    if (!scope) return std::nullopt;
    // Read inside the write transaction, as above.
    return transaction([&]() -> std::optional<ScanCommitCoreResult> {
        const auto stored = asset(*rootID, scope->first);
        if (!stored) return std::nullopt;
        const auto storedTracks = queryTracks(" WHERE asset_id = ?", {stored->id.uuidString()});
        const auto newTracks = tracksOnStoredFile(storedTracks, result.logicalTracks, *stored);
        // A new identifier that another file's track holds would move that track: left to the full
        // commit, so that only this file's rows and cue-sheet flag can change here.
        if (takesHeldTrackID(database_, storedTracks, newTracks)) return std::nullopt;

        const auto [previous, next] =
            fileNeighbourhood(*this, storedTracks, newTracks, *stored, *scope->second);
        const auto before = derivedEntities(previous);
        const auto after = derivedEntities(next);
        auto changes = makeChanges(previous, next, before, after);
        if (changes.empty()) return ScanCommitCoreResult{currentRevision(), {}};
        if (derivedIndexVersion() != kDerivedIndexVersion) return std::nullopt;
        // The neighbourhood holds only the tracks of the file's albums written exactly as the file
        // writes them; such changes are left to the full commit, which sees every track.
        if (needsWholeLibrary(changes)) return std::nullopt;

        requireRegisteredRoot(*rootID);
        const std::vector<UUID> cueAssets{stored->id};
        writeSnapshotRows(next, changes, &cueAssets);
        applyDerivedChanges(changes, next, after);
        applySearchChanges(changes, next, after);
        const auto revision = currentRevision() + 1;
        publishChanges(changes, *rootID, revision);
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
    // Deleting every row skips the row hook.
    libraryRowsWritten_.store(true);
    execute("DELETE FROM logical_tracks;");
    execute("DELETE FROM assets;");
    {
        sqlite::Statement insert(database_, libraryrows::kInsertAsset);
        for (const auto& asset : snapshot.assets) {
            insert.reset();
            libraryrows::bindAssetRow(insert, asset);
            insert.bind(13, 0);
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
