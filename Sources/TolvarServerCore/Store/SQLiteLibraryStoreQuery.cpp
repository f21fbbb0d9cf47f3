/*
 * Runs each query through withReader, which supplies the connection, and builds the SQL from fixed
 * text plus, in most cases, a column list shared with the decoders. The order of such a list and
 * the positions its decoder reads form a pair: changing one without the other shifts fields.
 * Caller values go in as bound parameters; only the number of placeholders in an IN list varies
 * with the input. Rows are turned into owned records before the lambda ends, so no statement
 * outlives its use of the connection. Rows that are not found are left out or become nullopt
 * rather than raising an error.
 */
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <algorithm>
#include <unordered_set>

// The read side for artists, albums, tracks and credits: single look-ups, lists, pages, counts, name
// look-ups and the work lists of metadata enrichment.
namespace tolvar {

using storequery::artistPassSelection;
using storequery::concat;
using storequery::distinctIDs;
using storequery::kAlbumColumns;
using storequery::kArtistColumns;
using storequery::kCreditColumns;
using storequery::kTrackColumns;
using storequery::placeholderList;
using storequery::storedTextIn;

namespace {

// Drains the statement from its current state, so parameters must be bound before the call. The
// decoder sees the statement itself, positioned on one row, and has to take what it needs before
// the next step. Records keep the order of the query, and no rows give an empty vector.
template <class Record, class Decode> std::vector<Record> readAll(sqlite::Statement& query, Decode&& decode) {
    std::vector<Record> records;
    while (query.step())
        records.push_back(decode(query));
    return records;
}

} // namespace

// --- Decoder ---

ArtistCredit SQLiteLibraryStore::decodeCredit(const sqlite::Statement& row) const {
    // Reads by position, so kCreditColumns must list its columns in exactly this order. The first
    // four are NOT NULL in the schema and use the required readers; the featured artist and the
    // two texts may be NULL and stay optional.
    ArtistCredit credit;
    credit.id = row.requiredUUID(0);
    credit.entityType = row.requiredText(1);
    credit.entityID = row.requiredUUID(2);
    credit.mainArtistID = row.requiredUUID(3);
    credit.featuredArtistID = row.uuid(4);
    credit.creditText = row.text(5);
    credit.normalizedCredit = row.text(6);
    return credit;
}

// --- Artists ---

std::optional<LibraryArtist> SQLiteLibraryStore::artist(const UUID& id) {
    // The return type is spelled out because nullopt and a decoded artist have different types,
    // from which a lambda cannot deduce one.
    return withReader([&](sqlite3* connection) -> std::optional<LibraryArtist> {
        sqlite::Statement query(connection, concat("SELECT ", kArtistColumns, " FROM artists WHERE id = ?;"));
        query.bind(1, id);
        // The identifier is the primary key, so one step settles the matter: there is either a
        // single row or none.
        if (!query.step()) return std::nullopt;
        return decodeArtist(query);
    });
}

std::vector<LibraryArtist> SQLiteLibraryStore::artists() {
    return withReader([&](sqlite3* connection) {
        // NOCASE folds only the ASCII letters, so "abba" and "ABBA" sort as equals while "É" and
        // "é" do not.
        sqlite::Statement query(
            connection, concat("SELECT ", kArtistColumns, " FROM artists ORDER BY name COLLATE NOCASE;"));
        return readAll<LibraryArtist>(query, [&](const auto& row) { return decodeArtist(row); });
    });
}

std::vector<LibraryArtist> SQLiteLibraryStore::artists(int limit, std::int64_t offset) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                concat("SELECT ", kArtistColumns,
                                       " FROM artists ORDER BY name COLLATE NOCASE LIMIT ? OFFSET ?;"));
        // SQLite takes a negative LIMIT as no limit at all, so the clamp keeps a page bounded: -1
        // and 0 become 1, and 2000 becomes 500. A negative offset starts at the first row, and one
        // past the end gives an empty page.
        query.bindAll(std::clamp(limit, 1, 500), std::max<std::int64_t>(offset, 0));
        return readAll<LibraryArtist>(query, [&](const auto& row) { return decodeArtist(row); });
    });
}

std::int64_t SQLiteLibraryStore::artistCount() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT COUNT(*) FROM artists;");
        // An aggregate without GROUP BY gives one row even for an empty table, so a missing row
        // can't mean zero artists.
        if (!query.step()) throw StoreError::corruptRow();
        return query.int64(0);
    });
}

std::unordered_map<UUID, std::string> SQLiteLibraryStore::artistNamesByID(const std::vector<UUID>& ids) {
    const auto unique = distinctIDs(ids);
    std::unordered_map<UUID, std::string> names;
    // Returning here takes no reader and avoids building an empty IN list.
    if (unique.empty()) return names;
    return withReader([&](sqlite3* connection) {
        // Two ways to the same map. If artistPassSelection yields a selection, the whole table is
        // read once and filtered here, with no parameter per identifier; otherwise each identifier
        // is bound in an IN list. Identifiers without an artist are simply absent from the result.
        if (const auto wanted = artistPassSelection(connection, unique)) {
            sqlite::Statement all(connection, "SELECT id, name FROM artists;");
            std::string id;
            while (all.step()) {
                // The test comes before the parsing, so unwanted rows cost neither a UUID nor a
                // copy of the name.
                if (!storedTextIn(all, 0, *wanted, id)) continue;
                const auto parsed = all.uuid(0);
                auto name = all.text(1);
                // A row whose identifier or name can't be read is left out instead of failing the
                // whole look-up.
                if (parsed && name) names[*parsed] = std::move(*name);
            }
            return names;
        }
        sqlite::Statement query(connection, concat("SELECT id, name FROM artists WHERE id IN (",
                                                   placeholderList(unique.size()), ");"));
        // SQLite numbers parameters from 1 and the vector from 0, so unique[0] goes to parameter
        // 1.
        for (std::size_t i = 0; i < unique.size(); ++i)
            query.bind(static_cast<int>(i) + 1, unique[i]);
        while (query.step()) {
            const auto id = query.uuid(0);
            auto name = query.text(1);
            if (id && name) names[*id] = std::move(*name);
        }
        return names;
    });
}

std::vector<LibraryArtist> SQLiteLibraryStore::artistsMissingMBID(int limit) {
    return withReader([&](sqlite3* connection) {
        // NULL and the empty string both count as missing. There is no offset: an artist leaves
        // the list once an identifier is stored, and one that stays without it comes back at the
        // same place in the next call.
        sqlite::Statement query(connection,
                                concat("SELECT ", kArtistColumns,
                                       "\nFROM artists WHERE mbid IS NULL OR mbid = '' ORDER BY name "
                                       "COLLATE NOCASE LIMIT ?;"));
        query.bind(1, std::clamp(limit, 1, 10000));
        return readAll<LibraryArtist>(query, [&](const auto& row) { return decodeArtist(row); });
    });
}

// --- Albums ---

std::optional<LibraryAlbum> SQLiteLibraryStore::album(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<LibraryAlbum> {
        sqlite::Statement query(connection, concat("SELECT ", kAlbumColumns, " FROM albums WHERE id = ?;"));
        query.bind(1, id);
        if (!query.step()) return std::nullopt;
        return decodeAlbum(query);
    });
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, concat("SELECT ", kAlbumColumns, " FROM albums ORDER BY title COLLATE NOCASE;"));
        return readAll<LibraryAlbum>(query, [&](const auto& row) { return decodeAlbum(row); });
    });
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums(const std::vector<std::string>& titles) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const std::string& title : titles) {
        std::string trimmedTitle = text::trimmed(title);
        // The empty check runs first, so blank titles never enter the set. The insert copies the
        // title, which leaves the original free to be moved: " Blue ", "Blue" and "" give the
        // single entry "Blue".
        if (!trimmedTitle.empty() && seen.insert(trimmedTitle).second)
            unique.push_back(std::move(trimmedTitle));
    }
    if (unique.empty()) return {};
    return withReader([&](sqlite3* connection) {
        // The comparison is exact, including case, and stored titles are not trimmed. Since albums
        // are unique by title and artist together, one title can return several albums, in no
        // promised order.
        sqlite::Statement query(connection, concat("SELECT ", kAlbumColumns, " FROM albums WHERE title IN (",
                                                   placeholderList(unique.size()), ");"));
        for (std::size_t i = 0; i < unique.size(); ++i)
            query.bind(static_cast<int>(i) + 1, unique[i]);
        return readAll<LibraryAlbum>(query, [&](const auto& row) { return decodeAlbum(row); });
    });
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albumsMissingMBID(int limit) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                concat("SELECT ", kAlbumColumns,
                                       " FROM albums WHERE mbid IS NULL OR mbid = '' ORDER BY title COLLATE "
                                       "NOCASE LIMIT ?;"));
        query.bind(1, std::clamp(limit, 1, 10000));
        return readAll<LibraryAlbum>(query, [&](const auto& row) { return decodeAlbum(row); });
    });
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albumsWithLocalYear(int limit) {
    return withReader([&](sqlite3* connection) {
        // A work list of albums with a positive year of their own and no enriched year yet. A year
        // of 0 counts as none, and an album drops out once any enriched year is stored, even an
        // equal one.
        sqlite::Statement query(connection,
                                concat("SELECT ", kAlbumColumns,
                                       " FROM albums WHERE release_year IS NOT NULL AND release_year > "
                                       "0 AND enriched_release_year IS NULL ORDER BY title COLLATE "
                                       "NOCASE LIMIT ?;"));
        query.bind(1, std::clamp(limit, 1, 1000));
        return readAll<LibraryAlbum>(query, [&](const auto& row) { return decodeAlbum(row); });
    });
}

// --- Tracks ---

std::optional<LogicalTrack> SQLiteLibraryStore::track(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<LogicalTrack> {
        sqlite::Statement query(connection,
                                concat("SELECT ", kTrackColumns, "\nFROM logical_tracks WHERE id = ?;"));
        query.bind(1, id);
        if (!query.step()) return std::nullopt;
        return decodeTrack(query);
    });
}

std::vector<LogicalTrack> SQLiteLibraryStore::tracks(const std::vector<UUID>& ids) {
    if (ids.empty()) return {};
    return withReader([&](sqlite3* connection) {
        // A row is returned once however often its identifier is repeated, so {A, A, B} gives at
        // most two tracks. They come in no promised order, and callers that need the order of ids
        // must restore it themselves.
        sqlite::Statement query(connection,
                                concat("SELECT ", kTrackColumns, "\nFROM logical_tracks WHERE id IN (",
                                       placeholderList(ids.size()), ");"));
        for (std::size_t i = 0; i < ids.size(); ++i)
            query.bind(static_cast<int>(i) + 1, ids[i]);
        return readAll<LogicalTrack>(query, [&](const auto& row) { return decodeTrack(row); });
    });
}

namespace {

// Disc by disc, then by track number; tracks of equal numbers (two discs in folders without disc tags,
// or no numbers at all) in the order of their files' paths, and a file's own tracks by their start.
constexpr std::string_view kAlbumTrackOrder = "disc_number, track_number, (SELECT relative_path FROM assets "
                                              "WHERE assets.id = logical_tracks.asset_id), "
                                              "segment_start;";

} // namespace

std::vector<LogicalTrack> SQLiteLibraryStore::tracks(std::string_view albumTitle,
                                                     const std::optional<std::string>& albumArtist) {
    return withReader([&](sqlite3* connection) {
        // With an artist, a track matches through its album artist or its performer. Without one,
        // only tracks whose album artist is NULL match, which is narrower than "any artist". An
        // empty string still counts as an artist given. Both comparisons respect case.
        if (albumArtist) {
            sqlite::Statement query(
                connection, concat("SELECT ", kTrackColumns,
                                   "\nFROM logical_tracks WHERE album_title = ? AND (album_artist = ? OR "
                                   "performer = ?) ORDER BY ",
                                   kAlbumTrackOrder));
            // The name is bound twice because it is compared with two columns, each with its own
            // placeholder.
            query.bindAll(albumTitle, *albumArtist, *albumArtist);
            return readAll<LogicalTrack>(query, [&](const auto& row) { return decodeTrack(row); });
        }
        sqlite::Statement query(connection,
                                concat("SELECT ", kTrackColumns,
                                       "\nFROM logical_tracks WHERE album_title = ? AND album_artist IS "
                                       "NULL ORDER BY ",
                                       kAlbumTrackOrder));
        query.bind(1, albumTitle);
        return readAll<LogicalTrack>(query, [&](const auto& row) { return decodeTrack(row); });
    });
}

std::vector<LogicalTrack> SQLiteLibraryStore::tracks(std::string_view artistName) {
    return withReader([&](sqlite3* connection) {
        // Unlike the look-up by album, this one ignores ASCII case. SQLite sorts NULL first, so
        // tracks without an album title lead the list.
        sqlite::Statement query(
            connection,
            concat("SELECT ", kTrackColumns,
                   "\nFROM logical_tracks\nWHERE performer = ? COLLATE NOCASE OR album_artist = ? "
                   "COLLATE NOCASE\nORDER BY album_title COLLATE NOCASE, disc_number, "
                   "track_number, title COLLATE NOCASE;"));
        query.bindAll(artistName, artistName);
        return readAll<LogicalTrack>(query, [&](const auto& row) { return decodeTrack(row); });
    });
}

// --- Credits ---

std::vector<ArtistCredit> SQLiteLibraryStore::artistCredits(const std::optional<UUID>& artistID) {
    return withReader([&](sqlite3* connection) {
        // Without an artist, every credit is returned. With one, a credit matches on either side,
        // and a row naming the artist on both sides still appears once. Sorting by entity keeps
        // the credits of one entity next to each other.
        if (!artistID) {
            sqlite::Statement query(
                connection,
                concat("SELECT ", kCreditColumns, " FROM artist_credits ORDER BY entity_type, entity_id;"));
            return readAll<ArtistCredit>(query, [&](const auto& row) { return decodeCredit(row); });
        }
        sqlite::Statement query(
            connection, concat("SELECT ", kCreditColumns,
                               " FROM artist_credits WHERE main_artist_id = ? OR featured_artist_id = ? "
                               "ORDER BY entity_type, entity_id;"));
        query.bindAll(*artistID, *artistID);
        return readAll<ArtistCredit>(query, [&](const auto& row) { return decodeCredit(row); });
    });
}

} // namespace tolvar
