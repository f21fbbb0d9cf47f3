#include "Model/CanonicalMetadata.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <unordered_set>

// Artwork rows, their assignment to the albums of an asset, and the artwork that artists and tracks
// show: an artist's newest album with a cover, a track's album matched by a folded title and artist.
namespace tolvar {

using storequery::concat;
using storequery::kArtworkColumns;
using storequery::placeholderList;

namespace {

// Gives nothing for a row with a missing required value or an unreadable identifier.
std::optional<ArtworkRecord> readArtwork(const sqlite::Statement& row) {
    const auto id = row.uuid(0);
    const auto rootID = row.uuid(1);
    auto relativePath = row.text(2);
    auto mimeType = row.text(3);
    if (!id || !rootID || !relativePath || !mimeType) return std::nullopt;
    return ArtworkRecord{*id,          *rootID,       std::move(*relativePath), std::move(*mimeType),
                         row.int64(4), row.boolean(5)};
}

} // namespace

std::vector<ArtworkRecord> SQLiteLibraryStore::allArtworks() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, concat("SELECT ", kArtworkColumns, " FROM artworks;"));
        std::vector<ArtworkRecord> artworks;
        while (query.step()) {
            auto record = readArtwork(query);
            if (!record) throw StoreError::corruptRow();
            artworks.push_back(std::move(*record));
        }
        return artworks;
    });
}

std::int64_t SQLiteLibraryStore::artworkCount(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT COUNT(*) FROM artworks WHERE root_id = ?;");
        query.bind(1, rootID);
        if (!query.step()) throw StoreError::corruptRow();
        return query.int64(0);
    });
}

std::optional<ArtworkRecord> SQLiteLibraryStore::artwork(const UUID& rootID,
                                                         const std::string& relativePath) {
    return withReader([&](sqlite3* connection) -> std::optional<ArtworkRecord> {
        sqlite::Statement query(connection,
                                concat("SELECT ", kArtworkColumns,
                                       " FROM artworks WHERE root_id = ? AND relative_path = ? LIMIT 1;"));
        query.bindAll(rootID, relativePath);
        if (!query.step()) return std::nullopt;
        return readArtwork(query);
    });
}

std::optional<ArtworkRecord> SQLiteLibraryStore::artwork(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<ArtworkRecord> {
        sqlite::Statement query(connection,
                                concat("SELECT ", kArtworkColumns, " FROM artworks WHERE id = ?;"));
        query.bind(1, id);
        if (!query.step()) return std::nullopt;
        return readArtwork(query);
    });
}

void SQLiteLibraryStore::storeArtwork(const ArtworkRecord& artwork) {
    WriterLock lock(writer_);
    sqlite::Statement insert(database_,
                             "INSERT OR REPLACE INTO artworks (id, root_id, relative_path, mime_type, "
                             "byte_count, is_cache) VALUES (?, ?, ?, ?, ?, ?);");
    insert.bindAll(artwork.id, artwork.rootID, artwork.relativePath, artwork.mimeType, artwork.byteCount,
                   artwork.isCache);
    insert.stepDone();
}

void SQLiteLibraryStore::assignArtwork(const UUID& artworkID, const UUID& toAssetID) {
    WriterLock lock(writer_);
    std::vector<std::pair<std::string, std::optional<std::string>>> albums;
    {
        sqlite::Statement query(database_,
                                "SELECT album_title, album_artist, performer FROM logical_tracks WHERE "
                                "asset_id = ? AND album_title IS NOT NULL;");
        query.bind(1, toAssetID);
        while (query.step()) {
            auto title = query.text(0);
            if (!title) break;
            auto artist = query.text(1);
            if (!artist) artist = query.text(2);
            albums.emplace_back(std::move(*title), std::move(artist));
        }
    }
    for (const auto& [title, artist] : albums) {
        sqlite::Statement update(database_, "UPDATE albums SET artwork_id = ? WHERE id = ?;");
        update.bindAll(artworkID, CanonicalMetadata::albumID(title, artist));
        update.stepDone();
    }
}

std::unordered_map<UUID, UUID>
SQLiteLibraryStore::representativeArtworkIDs(const std::vector<UUID>& artistIDs) {
    std::vector<UUID> unique;
    std::unordered_set<UUID> seen;
    for (const UUID& id : artistIDs)
        if (seen.insert(id).second) unique.push_back(id);
    std::unordered_map<UUID, UUID> artwork;
    if (unique.empty()) return artwork;
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                concat("SELECT artist_id, COALESCE(artwork_id, enriched_artwork_id)\n"
                                       "FROM albums\nWHERE artist_id IN (",
                                       placeholderList(unique.size()),
                                       ")\n  AND COALESCE(artwork_id, enriched_artwork_id) IS NOT NULL\n"
                                       "ORDER BY artist_id, added_at DESC, title COLLATE NOCASE;"));
        for (std::size_t i = 0; i < unique.size(); ++i)
            query.bind(static_cast<int>(i) + 1, unique[i]);
        while (query.step()) {
            const auto artist = query.uuid(0);
            const auto cover = query.uuid(1);
            if (artist && cover) artwork.emplace(*artist, *cover); // the first row of an artist wins
        }
        return artwork;
    });
}

std::unordered_map<UUID, TrackArtworkReference>
SQLiteLibraryStore::trackArtworkReferences(const std::vector<LogicalTrack>& tracks) {
    std::unordered_map<UUID, TrackArtworkReference> references;
    if (tracks.empty()) return references;
    std::vector<std::string> titles;
    for (const LogicalTrack& track : tracks)
        if (track.albumTitle) titles.push_back(*track.albumTitle);
    const std::vector<LibraryAlbum> found = albums(titles);
    std::vector<UUID> artistIDs;
    for (const LibraryAlbum& album : found)
        if (album.artistID) artistIDs.push_back(*album.artistID);
    const auto names = artistNamesByID(artistIDs);

    std::unordered_map<std::string, TrackArtworkReference> byKey;
    for (const LibraryAlbum& album : found) {
        std::string artist;
        if (album.artistID) {
            if (const auto name = names.find(*album.artistID); name != names.end()) artist = name->second;
        }
        byKey[albumTrackArtworkKey(album.title, artist)] =
            TrackArtworkReference{album.artworkID, album.enrichedArtworkID};
    }
    for (const LogicalTrack& track : tracks) {
        const std::optional<std::string>& credit = track.albumArtist ? track.albumArtist : track.performer;
        const std::string artist = text::trimmed(credit.value_or(""));
        if (const auto reference = byKey.find(albumTrackArtworkKey(track.albumTitle.value_or(""), artist));
            reference != byKey.end())
            references[track.id] = reference->second;
    }
    return references;
}

std::string SQLiteLibraryStore::albumTrackArtworkKey(std::string_view title, std::string_view artist) {
    auto fold = [](std::string_view value) {
        std::string key;
        for (const char32_t c : text::toUTF32(text::lowercased(text::fold(value))))
            if (!text::isWhiteSpace(c)) text::appendUTF8(key, c);
        return key;
    };
    return fold(title) + "|" + fold(artist);
}

} // namespace tolvar
