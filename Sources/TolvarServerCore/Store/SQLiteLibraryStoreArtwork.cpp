/*
 * Reads and writes artwork rows, and works out which cover belongs to an artist or a track. Reads
 * run on a connection lent by withReader, while writes hold the writer lock and use the main
 * connection. For tracks, albumArtworkIndex keeps one shared, read-only picture of the albums,
 * tagged with the data version under which it was read. trackArtworkReferences takes its
 * candidates from that index, or from direct queries when there is none. Both routes finish in
 * referencesByKey and build keys with albumTrackArtworkKey, so a change to the key or to the album
 * order has to suit both.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

// Artwork rows, their assignment to the albums of an asset, and the artwork that artists and tracks
// show: an artist's newest album with a cover, a track's album matched by a folded title and artist.
namespace tolvar {

using storequery::artistPassSelection;
using storequery::concat;
using storequery::distinctIDs;
using storequery::kArtworkColumns;
using storequery::placeholderList;
using storequery::storedTextIn;

namespace {

// Gives nothing for a row with a missing required value or an unreadable identifier.
std::optional<ArtworkRecord> readArtwork(const sqlite::Statement& row) {
    // The positions follow the column order of kArtworkColumns, so reordering that list means
    // reordering these reads. What an unreadable row means is left to the caller: the full listing
    // throws, the single look-ups give nothing, and the path map blocks the path.
    const auto id = row.uuid(0);
    const auto rootID = row.uuid(1);
    auto relativePath = row.text(2);
    auto mimeType = row.text(3);
    if (!id || !rootID || !relativePath || !mimeType) return std::nullopt;
    return ArtworkRecord{*id,          *rootID,       std::move(*relativePath), std::move(*mimeType),
                         row.int64(4), row.boolean(5)};
}

// The limit counts entries, not bytes. Reaching it empties the whole table instead of dropping
// single entries.
constexpr std::size_t kMaximumRememberedFolds = 50000;

// Folding takes ICU for any text beyond ASCII, and the same album and artist texts come back on
// every snapshot page, so each text is folded once (the result depends on the text alone).
std::string foldedKeyPart(std::string_view value) {
    // The table and its mutex are shared by the whole process, across stores and threads.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> remembered;
    std::string text(value);
    {
        // The lock covers the look-up but not the folding, so two threads may fold the same text
        // at once; both get the same key and the second emplace changes nothing. The returned copy
        // is made before the lock is released, so another thread's clear() cannot pull the string
        // away.
        std::lock_guard lock(mutex);
        if (const auto known = remembered.find(text); known != remembered.end()) return known->second;
    }
    std::string key;
    // White space is dropped after folding, so "Blue Train" and "bluetrain" share the key
    // "bluetrain".
    for (const char32_t c : text::toUTF32(text::lowercased(text::fold(value))))
        if (!text::isWhiteSpace(c)) text::appendUTF8(key, c);
    std::lock_guard lock(mutex);
    // With 50000 texts held, the next one clears the table and is then stored as its single entry.
    if (remembered.size() >= kMaximumRememberedFolds) remembered.clear();
    // The key is copied into the table, not moved, because it is returned on the next line.
    remembered.emplace(std::move(text), key);
    return key;
}

} // namespace

std::vector<ArtworkRecord> SQLiteLibraryStore::allArtworks() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, concat("SELECT ", kArtworkColumns, " FROM artworks;"));
        std::vector<ArtworkRecord> artworks;
        while (query.step()) {
            auto record = readArtwork(query);
            // One unreadable row fails the whole listing, so a caller does not mistake a partial
            // list for a complete one.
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
        // COUNT yields a row even for an empty table, so having none is treated as a failure and
        // not as zero.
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
        // No row and an unreadable row look the same to the caller: both give nothing.
        if (!query.step()) return std::nullopt;
        return readArtwork(query);
    });
}

std::unordered_map<std::string, UUID> SQLiteLibraryStore::artworkIDsByPath(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                concat("SELECT ", kArtworkColumns, " FROM artworks WHERE root_id = ?;"));
        query.bind(1, rootID);
        std::unordered_map<std::string, UUID> ids;
        // The first row of a path answers for it, as in the single look-up; a bad one answers nothing.
        std::unordered_set<std::string> bad;
        while (query.step()) {
            auto path = query.text(2);
            // A row without a path has no key to be stored under and is passed over. If "a.jpg"
            // has an unreadable row first and a good one second, the first puts it in `bad` and
            // the second is skipped here, so "a.jpg" stays out of the result.
            if (!path || ids.count(*path) != 0 || bad.count(*path) != 0) continue;
            if (const auto record = readArtwork(query))
                ids.emplace(std::move(*path), record->id);
            else
                bad.insert(std::move(*path));
        }
        return ids;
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
    // OR REPLACE deletes any row that collides with the new one on a uniqueness constraint before
    // inserting, so nothing of the old row is carried over.
    sqlite::Statement insert(database_,
                             "INSERT OR REPLACE INTO artworks (id, root_id, relative_path, mime_type, "
                             "byte_count, is_cache) VALUES (?, ?, ?, ?, ?, ?);");
    insert.bindAll(artwork.id, artwork.rootID, artwork.relativePath, artwork.mimeType, artwork.byteCount,
                   artwork.isCache);
    insert.stepDone();
}

void SQLiteLibraryStore::assignArtwork(const UUID& artworkID, const UUID& toAssetID) {
    // Held across the read and the updates, so another user of the writer lock cannot change the
    // tracks in between.
    WriterLock lock(writer_);
    std::vector<std::pair<std::string, std::optional<std::string>>> albums;
    {
        sqlite::Statement query(database_,
                                "SELECT album_title, album_artist, performer FROM logical_tracks WHERE "
                                "asset_id = ? AND album_title IS NOT NULL;");
        query.bind(1, toAssetID);
        while (query.step()) {
            auto title = query.text(0);
            // The query already leaves out null titles. Should a title still be missing, the scan
            // stops, and the albums gathered so far are updated all the same.
            if (!title) break;
            auto artist = query.text(1);
            // The performer stands in when there is no album artist, the same preference that
            // referencesByKey applies to tracks.
            if (!artist) artist = query.text(2);
            albums.emplace_back(std::move(*title), std::move(artist));
        }
    }
    // Tracks of one album repeat its title and artist, which merely sets the same value again.
    for (const auto& [title, artist] : albums) {
        sqlite::Statement update(database_, "UPDATE albums SET artwork_id = ? WHERE id = ?;");
        // The album is addressed by an identifier computed from title and artist, not looked up.
        // If no album row carries that identifier, the update touches nothing and no error is
        // raised.
        update.bindAll(artworkID, CanonicalMetadata::albumID(title, artist));
        update.stepDone();
    }
}

std::unordered_map<UUID, UUID>
SQLiteLibraryStore::representativeArtworkIDs(const std::vector<UUID>& artistIDs) {
    // Repeated identifiers are removed first, so each artist takes one placeholder and one bound
    // value below.
    const auto unique = distinctIDs(artistIDs);
    std::unordered_map<UUID, UUID> artwork;
    if (unique.empty()) return artwork;
    return withReader([&](sqlite3* connection) {
        if (const auto wanted = artistPassSelection(connection, unique)) {
            // Walks all albums with a cover and filters by artist here, instead of binding every
            // identifier. Its ORDER BY must stay equal to that of the query below, because the
            // first row kept for an artist decides the cover. An album added at 10 without a cover
            // is excluded by the WHERE clause, so one added at 8 with a cover is chosen; equal
            // times fall back to title, then rowid.
            sqlite::Statement all(
                connection, "SELECT artist_id, COALESCE(artwork_id, enriched_artwork_id)\nFROM albums\n"
                            "WHERE artist_id IS NOT NULL AND COALESCE(artwork_id, enriched_artwork_id) "
                            "IS NOT NULL\nORDER BY artist_id, added_at DESC, title COLLATE NOCASE, rowid;");
            std::string artistID;
            while (all.step()) {
                // Tests the stored text against the wanted artists before either identifier is
                // parsed, so rows of other artists cost little.
                if (!storedTextIn(all, 0, *wanted, artistID)) continue;
                const auto artist = all.uuid(0);
                const auto cover = all.uuid(1);
                if (artist && cover) artwork.emplace(*artist, *cover); // the first row of an artist wins
            }
            return artwork;
        }
        sqlite::Statement query(connection,
                                concat("SELECT artist_id, COALESCE(artwork_id, enriched_artwork_id)\n"
                                       "FROM albums\nWHERE artist_id IN (",
                                       placeholderList(unique.size()),
                                       ")\n  AND COALESCE(artwork_id, enriched_artwork_id) IS NOT NULL\n"
                                       "ORDER BY artist_id, added_at DESC, title COLLATE NOCASE, rowid;"));
        // SQLite numbers parameters from 1, so unique[0] goes to parameter 1.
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

// Filled completely before it is published, then handed out as a pointer to const. A caller still
// holding an older index keeps it alive after a newer one has replaced it.
struct SQLiteLibraryStore::AlbumArtworkIndex {
    // One album as the track artwork look-up sees it: its artist's name ("" without one) and covers.
    struct Entry {
        std::string title;
        std::string artist;
        TrackArtworkReference reference;
        std::string key; // albumTrackArtworkKey(title, artist)
    };
    // The value the watching connection reported just before the rows were read. It can be
    // compared only with later values from that same connection.
    std::int64_t dataVersion = 0;
    // By exact title, in the order of the albums' (title, artist) index.
    std::unordered_map<std::string, std::vector<Entry>> byTitle;
};

namespace {

// SQLite changes this number when another connection commits, not for the connection's own
// commits, so it must be asked on a connection that does not write.
std::optional<std::int64_t> connectionDataVersion(sqlite3* connection) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, "PRAGMA data_version;", -1, &statement, nullptr) != SQLITE_OK) {
        // A failed prepare leaves the statement null, and finalizing null does nothing.
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::optional<std::int64_t> version;
    if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return version;
}

// The albums found for the page's titles, keyed as the tracks are: the last album of a key wins.
// `keyOf` gives the key of a track's album title and trimmed artist credit.
template <class KeyOf>
std::unordered_map<UUID, TrackArtworkReference>
referencesByKey(const std::vector<LogicalTrack>& tracks,
                const std::unordered_map<std::string, TrackArtworkReference>& byKey, KeyOf&& keyOf) {
    std::unordered_map<UUID, TrackArtworkReference> references;
    // The tracks of one album share their texts: each distinct pair is folded once.
    std::unordered_map<std::string, const TrackArtworkReference*> byTexts;
    std::string texts;
    for (const LogicalTrack& track : tracks) {
        // An album artist that is present but empty still takes precedence over the performer.
        const std::optional<std::string>& credit = track.albumArtist ? track.albumArtist : track.performer;
        const std::string_view title = track.albumTitle ? std::string_view(*track.albumTitle) : "";
        const std::string_view artist = credit ? std::string_view(*credit) : "";
        // The length in front keeps different pairs apart: title "ab" with artist "c" gives
        // "2:abc", title "a" with artist "bc" gives "1:abc".
        texts.assign(std::to_string(title.size())).append(1, ':').append(title).append(artist);
        // The null pointer stored first also records a miss, so a pair without an album is not
        // folded again for the next track. The pointers lead into byKey, which must stay unchanged
        // while they are in use.
        auto [known, added] = byTexts.try_emplace(texts, nullptr);
        if (added) {
            if (const auto reference = byKey.find(keyOf(title, text::trimmed(artist)));
                reference != byKey.end())
                known->second = &reference->second;
        }
        // A track without a matching album is left out of the result. A matched album may itself
        // have neither cover, since albums without one are not filtered out.
        if (known->second) references[track.id] = *known->second;
    }
    return references;
}

} // namespace

// A null result tells the caller to query the tables directly. The mutex is held through a
// rebuild, so threads arriving meanwhile wait and then share the new index.
std::shared_ptr<const SQLiteLibraryStore::AlbumArtworkIndex> SQLiteLibraryStore::albumArtworkIndex() {
    // Inside a write transaction the writer reads its own uncommitted rows; the index never holds them.
    if (databaseURL_.empty() || writer_.heldByCurrentThread()) return nullptr;
    std::lock_guard lock(albumArtworkMutex_);
    if (closedForExit_.load()) return nullptr;
    // Opened once and kept, because data versions from different connections cannot be compared. A
    // failed opening is not remembered, and the next call tries again.
    if (albumArtworkWatch_ == nullptr) {
        try {
            albumArtworkWatch_ = openConnectionToItsFile(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        } catch (const StoreError&) {
        }
        if (albumArtworkWatch_ == nullptr) return nullptr;
    }
    // Read before the rows: a commit in between makes the next look-up read them again.
    const auto version = connectionDataVersion(albumArtworkWatch_);
    if (!version) return nullptr;
    if (albumArtworkIndex_ && albumArtworkIndex_->dataVersion == *version) return albumArtworkIndex_;

    auto index = std::make_shared<AlbumArtworkIndex>();
    // If version 7 is read and a commit lands before the query, the rows may be newer than their
    // tag. The next call then sees another version and rebuilds.
    index->dataVersion = *version;
    withReader([&](sqlite3* connection) {
        // The LEFT JOIN keeps albums without an artist row. The order matters later: where two
        // albums fold to one key, the later entry overwrites the earlier.
        sqlite::Statement query(connection, "SELECT albums.title, albums.artist_id, albums.artwork_id, "
                                            "albums.enriched_artwork_id, artists.name\n"
                                            "FROM albums LEFT JOIN artists ON artists.id = albums.artist_id\n"
                                            "ORDER BY albums.title, albums.artist_id;");
        while (query.step()) {
            AlbumArtworkIndex::Entry entry;
            entry.title = query.requiredText(0);
            entry.reference = TrackArtworkReference{query.uuid(2), query.uuid(3)};
            // Artists are found by the identifier's standard form, whatever the album row spells.
            if (const auto artistID = query.uuid(1)) {
                // The join compares identifiers as stored text. If the album row spells its
                // artist's identifier in another form, such as different letter case, the join can
                // miss it, so the name is looked up by the parsed identifier.
                const auto raw = query.text(1);
                if (raw && *raw == artistID->uuidString()) {
                    entry.artist = query.text(4).value_or("");
                } else if (const auto names = artistNamesByID({*artistID}); !names.empty()) {
                    entry.artist = names.begin()->second;
                }
            }
            entry.key = albumTrackArtworkKey(entry.title, entry.artist);
            // The list is found before the entry is moved, as the move would empty the title used
            // as its key.
            auto& entries = index->byTitle[entry.title];
            entries.push_back(std::move(entry));
        }
    });
    // Published after the read has succeeded; an exception above leaves the previous index and its
    // version in place.
    albumArtworkIndex_ = index;
    return index;
}

std::unordered_map<UUID, TrackArtworkReference>
SQLiteLibraryStore::trackArtworkReferences(const std::vector<LogicalTrack>& tracks) {
    if (tracks.empty()) return {};
    std::unordered_map<std::string, TrackArtworkReference> byKey;
    if (const auto index = albumArtworkIndex()) {
        // The albums of the page's trimmed titles, in title order, as the look-up by title finds them.
        std::vector<std::string> titles;
        std::unordered_set<std::string> seen;
        for (const LogicalTrack& track : tracks) {
            if (!track.albumTitle) continue;
            // Titles that are blank after trimming are skipped, and repeated ones are looked up
            // once.
            std::string title = text::trimmed(*track.albumTitle);
            if (!title.empty() && seen.insert(title).second) titles.push_back(std::move(title));
        }
        // Sorting makes the winner independent of the order of the tracks: "Blue" sorts before
        // "blue" and both fold to the same key, so with equal artists the album titled "blue"
        // wins.
        std::sort(titles.begin(), titles.end());
        for (const std::string& title : titles) {
            // This match is exact, including letter case. Folding comes into play afterwards,
            // among the albums gathered here.
            const auto entries = index->byTitle.find(title);
            if (entries == index->byTitle.end()) continue;
            for (const auto& album : entries->second)
                byKey[album.key] = album.reference;
        }
        // Most tracks spell their album's title and artist exactly: its key is already folded.
        return referencesByKey(tracks, byKey, [&](std::string_view title, const std::string& artist) {
            // An album with the very same title and artist was keyed from the same texts, so its
            // stored key equals what folding would give. Albums of different artists can share a
            // title, hence the scan.
            if (const auto entries = index->byTitle.find(std::string(title));
                entries != index->byTitle.end()) {
                for (const auto& album : entries->second)
                    if (album.artist == artist) return album.key;
            }
            return albumTrackArtworkKey(title, artist);
        });
    }

    // Without an index, the same map is built from queries: albums by title first, then the names
    // of their artists in one look-up.
    std::vector<std::string> titles;
    for (const LogicalTrack& track : tracks)
        if (track.albumTitle) titles.push_back(*track.albumTitle);
    const std::vector<LibraryAlbum> found = albums(titles);
    std::vector<UUID> artistIDs;
    for (const LibraryAlbum& album : found)
        if (album.artistID) artistIDs.push_back(*album.artistID);
    const auto names = artistNamesByID(artistIDs);
    for (const LibraryAlbum& album : found) {
        std::string artist;
        if (album.artistID) {
            if (const auto name = names.find(*album.artistID); name != names.end()) artist = name->second;
        }
        // As in the index route, a later album with the same key replaces an earlier one.
        byKey[albumTrackArtworkKey(album.title, artist)] =
            TrackArtworkReference{album.artworkID, album.enrichedArtworkID};
    }
    return referencesByKey(tracks, byKey, [](std::string_view title, const std::string& artist) {
        return albumTrackArtworkKey(title, artist);
    });
}

// "Night Songs" by "Some Artist" gives "nightsongs|someartist", and an album without an artist
// gives "nightsongs|".
std::string SQLiteLibraryStore::albumTrackArtworkKey(std::string_view title, std::string_view artist) {
    return foldedKeyPart(title) + "|" + foldedKeyPart(artist);
}

} // namespace tolvar
