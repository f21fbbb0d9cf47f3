#include "Library/HandleTable.hpp"
#include "Library/LibraryRowWriters.hpp"
#include "Model/CanonicalMetadata.hpp"
#include "Model/DerivedEntities.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

// The difference between the stored library and the library after a commit, and the writes that
// carry it into the asset, track and derived rows.
namespace tolvar {

namespace {

constexpr int kAssetChurnLines = 20;
constexpr int kTrackChurnLines = 10;
// From this many rows on, a first commit builds the asset and track indexes after its inserts.
constexpr std::size_t kIndexAfterInsertRows = 1'000;

using libraryrows::findByID;
using libraryrows::IDSet;
using libraryrows::tableByID;

// Upserts of the new and changed entities, then deletes of the vanished ones. Each identifier
// appears at most once per group.
template <class T, class Same>
void appendEntityChanges(std::vector<LibraryChange>& changes, LibraryEntityType type,
                         const std::vector<T>& previous, const std::vector<T>& next, Same&& same) {
    const auto previousByID = tableByID(previous);
    const auto nextByID = tableByID(next);
    {
        IDSet emitted(next);
        for (std::uint32_t i = 0; i < next.size(); ++i) {
            const auto& item = next[i];
            const auto* before = findByID(previousByID, previous, item.id);
            if (before && same(*before, item)) continue;
            if (emitted.insert(i))
                changes.push_back(LibraryChange{0, type, item.id, LibraryChangeOperation::upsert});
        }
    }
    IDSet emitted(previous);
    for (std::uint32_t i = 0; i < previous.size(); ++i) {
        const auto& item = previous[i];
        if (findByID(nextByID, next, item.id)) continue;
        if (emitted.insert(i))
            changes.push_back(LibraryChange{0, type, item.id, LibraryChangeOperation::delete_});
    }
}

} // namespace

std::vector<LibraryChange> SQLiteLibraryStore::makeChanges(const LibraryScanResult& previous,
                                                           const LibraryScanResult& next) {
    return makeChanges(previous, next, derivedEntities(previous), derivedEntities(next));
}

std::vector<LibraryChange> SQLiteLibraryStore::makeChanges(const LibraryScanResult& previous,
                                                           const LibraryScanResult& next,
                                                           const DerivedEntities& derivedBefore,
                                                           const DerivedEntities& derivedAfter) {
    std::vector<LibraryChange> changes;

    // Assets, with a bounded account of why existing files count as changed.
    {
        const auto previousByID = tableByID(previous.assets);
        const auto nextByID = tableByID(next.assets);
        IDSet emitted(next.assets);
        int churnLines = 0;
        for (std::uint32_t i = 0; i < next.assets.size(); ++i) {
            const auto& asset = next.assets[i];
            const auto* before = findByID(previousByID, previous.assets, asset.id);
            if (before && assetMatches(*before, asset)) continue;
            if (!emitted.insert(i)) continue;
            changes.push_back(
                LibraryChange{0, LibraryEntityType::asset, asset.id, LibraryChangeOperation::upsert});
            if (before && churnLines < kAssetChurnLines) {
                ++churnLines;
                libraryrows::printConsoleLine("[CHURN] asset upsert " +
                                              text::escapedControlCharacters(asset.relativePath) + " " +
                                              text::escapedControlCharacters(assetDiff(*before, asset)));
            }
        }
        IDSet deleted(previous.assets);
        for (std::uint32_t i = 0; i < previous.assets.size(); ++i) {
            const auto& asset = previous.assets[i];
            if (findByID(nextByID, next.assets, asset.id) || !deleted.insert(i)) continue;
            changes.push_back(
                LibraryChange{0, LibraryEntityType::asset, asset.id, LibraryChangeOperation::delete_});
        }
    }

    // Tracks; deletes are the changes a user notices first, so a few are named.
    {
        const auto previousByID = tableByID(previous.logicalTracks);
        const auto nextByID = tableByID(next.logicalTracks);
        IDSet emitted(next.logicalTracks);
        for (std::uint32_t i = 0; i < next.logicalTracks.size(); ++i) {
            const auto& track = next.logicalTracks[i];
            const auto* before = findByID(previousByID, previous.logicalTracks, track.id);
            if (before && *before == track) continue;
            if (emitted.insert(i))
                changes.push_back(
                    LibraryChange{0, LibraryEntityType::track, track.id, LibraryChangeOperation::upsert});
        }
        IDSet deleted(previous.logicalTracks);
        int churnLines = 0;
        for (std::uint32_t i = 0; i < previous.logicalTracks.size(); ++i) {
            const auto& track = previous.logicalTracks[i];
            if (findByID(nextByID, next.logicalTracks, track.id) || !deleted.insert(i)) continue;
            changes.push_back(
                LibraryChange{0, LibraryEntityType::track, track.id, LibraryChangeOperation::delete_});
            if (churnLines < kTrackChurnLines) {
                ++churnLines;
                libraryrows::printConsoleLine(
                    "[CHURN] track delete " + text::escapedControlCharacters(track.title) + " disc=" +
                    std::to_string(track.discNumber) + " track=" + std::to_string(track.trackNumber) +
                    " album=" + text::escapedControlCharacters(track.albumTitle.value_or("")));
            }
        }
    }

    const auto equal = [](const auto& a, const auto& b) { return a == b; };
    appendEntityChanges(changes, LibraryEntityType::artist, derivedBefore.artists, derivedAfter.artists,
                        equal);
    appendEntityChanges(changes, LibraryEntityType::album, derivedBefore.albums, derivedAfter.albums, equal);
    return changes;
}

void SQLiteLibraryStore::recomputeCueBacked() {
    execute(libraryrows::kClearCueBacked);
    execute(libraryrows::kSetCueBacked);
}

void SQLiteLibraryStore::recomputeCueBacked(const std::vector<UUID>& assetIDs) {
    sqlite::Statement statement(database_, libraryrows::kRecomputeCueBackedOf);
    for (const auto& id : assetIDs) {
        statement.reset();
        statement.bind(1, id);
        statement.stepDone();
    }
}

namespace {

// Deletes the rows of one entity type that `changes` delete, with one prepared statement reset
// between rows: the same writes as preparing per row.
void deleteRows(sqlite3* connection, const std::vector<LibraryChange>& changes, LibraryEntityType type,
                std::string_view sql) {
    std::optional<sqlite::Statement> statement;
    for (const auto& change : changes) {
        if (change.entityType != type || change.operation != LibraryChangeOperation::delete_) continue;
        if (!statement)
            statement.emplace(connection, sql);
        else
            statement->reset();
        statement->bind(1, change.entityID);
        statement->stepDone();
    }
}

bool libraryTablesEmpty(sqlite3* connection) {
    sqlite::Statement any(connection, "SELECT NOT EXISTS(SELECT 1 FROM assets) AND NOT EXISTS(SELECT 1 "
                                      "FROM logical_tracks);");
    return any.step() && any.int64(0) != 0;
}

// The secondary indexes of the asset and track rows, by name, with the text each was created with.
std::vector<std::pair<std::string, std::string>> libraryRowIndexes(sqlite3* connection) {
    std::vector<std::pair<std::string, std::string>> indexes;
    sqlite::Statement query(connection,
                            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                            "AND tbl_name IN ('assets', 'logical_tracks') ORDER BY name;");
    while (query.step())
        indexes.emplace_back(query.text(0).value_or(""), query.text(1).value_or(""));
    return indexes;
}

// Writes the rows of one entity type that `changes` upsert with `sql`, one prepared statement reset
// between rows; `bind` binds a row.
template <class Row, class Bind>
void writeUpsertedRows(sqlite3* connection, const std::vector<LibraryChange>& changes, LibraryEntityType type,
                       const std::vector<Row>& rows, std::string_view sql, Bind&& bind) {
    const auto rowsByID = tableByID(rows);
    std::optional<sqlite::Statement> statement;
    for (const auto& change : changes) {
        if (change.entityType != type || change.operation != LibraryChangeOperation::upsert) continue;
        const auto* row = findByID(rowsByID, rows, change.entityID);
        if (!row) continue;
        if (!statement)
            statement.emplace(connection, sql);
        else
            statement->reset();
        bind(*statement, *row);
        statement->stepDone();
    }
}

// An album keyed by (album title, artist or empty) as the tracks spell them, viewed in place.
struct AlbumKey {
    std::string_view title;
    std::string_view artist;
    bool operator==(const AlbumKey&) const = default;
};

struct AlbumKeyHash {
    std::size_t operator()(const AlbumKey& key) const noexcept {
        const auto title = std::hash<std::string_view>{}(key.title);
        return title ^ (std::hash<std::string_view>{}(key.artist) + 0x9E3779B97F4A7C15ULL + (title << 6) +
                        (title >> 2));
    }
};

// Adds to `touchedTracks` every track of the snapshot whose album is one of `touchedAlbums`.
void addTracksOfAlbums(const LibraryScanResult& snapshot, const std::unordered_set<UUID>& touchedAlbums,
                       std::unordered_set<UUID>& touchedTracks) {
    std::unordered_map<AlbumKey, std::optional<UUID>, AlbumKeyHash> albumOfKey;
    for (const auto& track : snapshot.logicalTracks) {
        if (!track.albumTitle) continue;
        const auto& artist = track.albumArtist ? track.albumArtist : track.performer;
        const AlbumKey key{*track.albumTitle, artist ? std::string_view(*artist) : std::string_view()};
        auto [entry, inserted] = albumOfKey.try_emplace(key);
        if (inserted) {
            const auto title = text::trimmed(*track.albumTitle);
            if (!title.empty())
                entry->second = CanonicalMetadata::albumID(
                    title, key.artist.empty() ? std::nullopt : std::optional(std::string(key.artist)));
        }
        if (entry->second && touchedAlbums.count(*entry->second) != 0) touchedTracks.insert(track.id);
    }
}

} // namespace

void SQLiteLibraryStore::writeSnapshotRows(const LibraryScanResult& next,
                                           const std::vector<LibraryChange>& changes,
                                           const std::vector<UUID>* cueAssets,
                                           const std::vector<std::string>* withoutPicture) {
    WriterLock lock(writer_);
    deleteRows(database_, changes, LibraryEntityType::track, "DELETE FROM logical_tracks WHERE id = ?;");
    deleteRows(database_, changes, LibraryEntityType::asset, "DELETE FROM assets WHERE id = ?;");

    // Into empty tables (a first commit) a plain insert writes the same rows as the upsert; the upsert
    // makes SQLite keep a statement journal of every page each row touches, a write to a temporary
    // file per page and row.
    const bool empty = libraryTablesEmpty(database_);
    // Many rows into empty tables go in faster without their secondary indexes, which are then
    // built once from sorted keys, each with the text it was created with. Only inside the
    // commit's transaction: a failure rolls the dropped indexes back with the rows.
    std::vector<std::string> indexesToBuild;
    if (empty && next.assets.size() + next.logicalTracks.size() >= kIndexAfterInsertRows &&
        sqlite3_get_autocommit(database_) == 0)
        for (const auto& [name, sql] : libraryRowIndexes(database_)) {
            execute("DROP INDEX \"" + name + "\";");
            indexesToBuild.push_back(sql + ";");
        }
    // Into empty tables new rows take what the probes learned about pictures at once, sparing an
    // update per file.
    std::unordered_set<std::string_view> tried;
    if (empty && withoutPicture) tried.insert(withoutPicture->begin(), withoutPicture->end());
    writeUpsertedRows(database_, changes, LibraryEntityType::asset, next.assets,
                      empty ? libraryrows::kInsertAsset : libraryrows::kUpsertAsset,
                      [&](sqlite::Statement& statement, const PhysicalAsset& asset) {
                          libraryrows::bindAssetRow(statement, asset);
                          if (empty)
                              statement.bind(13, static_cast<std::int64_t>(tried.count(asset.relativePath)));
                      });
    writeUpsertedRows(database_, changes, LibraryEntityType::track, next.logicalTracks,
                      empty ? libraryrows::kInsertTrack : libraryrows::kUpsertTrack,
                      [](sqlite::Statement& statement, const LogicalTrack& track) {
                          libraryrows::bindTrackRow(statement, track);
                      });
    for (const auto& sql : indexesToBuild)
        execute(sql);
    if (cueAssets)
        recomputeCueBacked(*cueAssets);
    else
        recomputeCueBacked();
}

void SQLiteLibraryStore::applyDerivedChanges(const std::vector<LibraryChange>& changes,
                                             const LibraryScanResult& snapshot,
                                             const DerivedEntities& derived) {
    WriterLock lock(writer_);
    const auto artistsByID = tableByID(derived.artists);
    const auto albumsByID = tableByID(derived.albums);
    std::unordered_set<UUID> touchedAlbums;
    std::unordered_set<UUID> touchedTracks;
    const auto each = [&](LibraryEntityType type, LibraryChangeOperation operation, auto&& body) {
        for (const auto& change : changes)
            if (change.entityType == type && change.operation == operation) body(change.entityID);
    };

    // Albums go before the artists they point at, and artists come back before their albums.
    each(LibraryEntityType::album, LibraryChangeOperation::delete_, [&](const UUID& id) {
        deleteAlbumRow(id);
        touchedAlbums.insert(id);
    });
    each(LibraryEntityType::artist, LibraryChangeOperation::delete_, [&](const UUID& id) {
        for (const std::string_view sql :
             {"DELETE FROM artist_aliases WHERE artist_id = ?;", "DELETE FROM artists WHERE id = ?;"}) {
            sqlite::Statement statement(database_, sql);
            statement.bind(1, id);
            statement.stepDone();
        }
    });
    each(LibraryEntityType::artist, LibraryChangeOperation::upsert, [&](const UUID& id) {
        if (const auto* artist = findByID(artistsByID, derived.artists, id)) upsertArtistRow(*artist);
    });
    each(LibraryEntityType::album, LibraryChangeOperation::upsert, [&](const UUID& id) {
        if (const auto* album = findByID(albumsByID, derived.albums, id)) {
            upsertAlbumRow(*album);
            touchedAlbums.insert(id);
        }
    });
    // A credit names its main and featured artist by looking the names up among the artist rows, so
    // an artist that appears, vanishes or is spelt anew can change the credits of tracks that did
    // not change themselves (and deleting an artist removes its credit rows). The credits are then
    // rebuilt over the whole snapshot, as a full rebuild would leave them.
    const bool artistsChanged = std::any_of(changes.begin(), changes.end(), [](const LibraryChange& change) {
        return change.entityType == LibraryEntityType::artist;
    });
    if (artistsChanged) {
        rebuildArtistCredits(snapshot, std::nullopt, std::nullopt);
        return;
    }
    for (const auto& change : changes)
        if (change.entityType == LibraryEntityType::track) touchedTracks.insert(change.entityID);
    // An album's credits come from all of its tracks: a touched album takes its unchanged tracks
    // along, or its album credits would be cleared and not written again.
    if (!touchedAlbums.empty()) addTracksOfAlbums(snapshot, touchedAlbums, touchedTracks);
    rebuildArtistCredits(snapshot, touchedAlbums, touchedTracks);
}

} // namespace tolvar
