/*
 * Answers read-only questions about the albums table: pages of albums, totals and facet lists.
 * Each page method only picks an SQL tail and passes its filter values to albumPage, which builds
 * the statement, binds the values and decodes the rows. The counts and facets run their own
 * aggregate statements. All of them do their work inside a withReader callback, on the connection
 * it hands over, and return finished containers rather than open statements.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <algorithm>

// Album pages in the four orders and the three filters, album counts and the year and genre facets.
namespace tolvar {

using storequery::concat;
using storequery::kAlbumColumns;

namespace {

// The tails begin with a space because they follow the column list directly. Their placeholders
// must stay in the order filter values, limit, offset, since albumPage binds by position.
constexpr std::string_view kTitleOrder = " FROM albums ORDER BY title COLLATE NOCASE LIMIT ? OFFSET ?;";
constexpr std::string_view kNewestOrder =
    " FROM albums ORDER BY added_at DESC, title COLLATE NOCASE LIMIT ? OFFSET ?;";
// SQLite sorts NULL below every number, so with DESC albums lacking a year come last.
constexpr std::string_view kYearOrder =
    " FROM albums ORDER BY release_year DESC, title COLLATE NOCASE LIMIT ? OFFSET ?;";
constexpr std::string_view kIdentifierOrder = " FROM albums ORDER BY id LIMIT ? OFFSET ?;";
constexpr std::string_view kGenreFilter =
    " FROM albums WHERE genre = ? COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT ? OFFSET ?;";
// Both bounds are inclusive. Albums with a NULL year never match, and a lower bound above the
// upper one gives an empty page.
constexpr std::string_view kYearRangeFilter = " FROM albums WHERE release_year BETWEEN ? AND ? ORDER BY "
                                              "release_year DESC, title COLLATE NOCASE LIMIT ? OFFSET ?;";
constexpr std::string_view kArtistFilter =
    " FROM albums WHERE artist_id = ? ORDER BY release_year DESC, title "
    "COLLATE NOCASE LIMIT ? OFFSET ?;";

// Keeps years 1 to 2099, so a stored 0 yields no facet.
constexpr std::string_view kYearFacets =
    "SELECT release_year, COUNT(*) FROM albums WHERE release_year IS NOT NULL AND release_year > 0 AND "
    "release_year < 2100 GROUP BY release_year ORDER BY release_year DESC;";
// Grouping ignores ASCII case, so three "Rock" and two "rock" albums form one entry of 5, shown in
// the spelling of one of them. kGenreFilter compares the same way, so either spelling finds all
// five.
constexpr std::string_view kGenreFacets = "SELECT genre, COUNT(*) FROM albums WHERE genre IS NOT NULL AND "
                                          "genre != '' AND genre COLLATE NOCASE NOT IN "
                                          "('0', 'unknown', 'n/a', 'none', '?') GROUP BY genre COLLATE "
                                          "NOCASE ORDER BY COUNT(*) DESC, genre COLLATE "
                                          "NOCASE;";

} // namespace

// One page: the filter's own values first, then the clamped limit and offset. Offsets (and year
// bounds) are bound as 64-bit integers, so a value beyond 32 bits answers as the database would
// (an empty page) instead of wrapping.
template <class... Filters>
static std::vector<LibraryAlbum> albumPage(SQLiteLibraryStore& store, std::string_view tail, int limit,
                                           std::int64_t offset, const Filters&... filters) {
    return store.withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, concat("SELECT ", kAlbumColumns, tail));
        // A limit of 0 or -1 becomes 1 and 20000 becomes 10000. The lower clamp matters because
        // SQLite reads a negative LIMIT as no limit. An offset of -5 becomes 0.
        query.bindAll(filters..., std::clamp(limit, 1, 10000), std::max<std::int64_t>(offset, 0));
        std::vector<LibraryAlbum> page;
        while (query.step())
            page.push_back(store.decodeAlbum(query));
        return page;
    });
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums(int limit, std::int64_t offset) {
    return albumPage(*this, kTitleOrder, limit, offset);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albumsNewest(int limit, std::int64_t offset) {
    return albumPage(*this, kNewestOrder, limit, offset);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albumsByYear(int limit, std::int64_t offset) {
    return albumPage(*this, kYearOrder, limit, offset);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albumsRandom(int limit, std::int64_t offset) {
    // Pages follow the id column; there is no shuffle per call.
    return albumPage(*this, kIdentifierOrder, limit, offset);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums(std::string_view genre, int limit, std::int64_t offset) {
    return albumPage(*this, kGenreFilter, limit, offset, genre);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums(YearRange yearRange, int limit, std::int64_t offset) {
    // Binds lower, upper, limit, offset, matching the four placeholders of kYearRangeFilter.
    return albumPage(*this, kYearRangeFilter, limit, offset, yearRange.lowerBound, yearRange.upperBound);
}

std::vector<LibraryAlbum> SQLiteLibraryStore::albums(const UUID& artistID, int limit, std::int64_t offset) {
    return albumPage(*this, kArtistFilter, limit, offset, artistID);
}

std::int64_t SQLiteLibraryStore::albumCount() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT COUNT(*) FROM albums;");
        // COUNT(*) without GROUP BY yields one row even for an empty table, so a missing row is an
        // error, not a zero.
        if (!query.step()) throw StoreError::corruptRow();
        return query.int64(0);
    });
}

// Artists without albums have no entry, so callers must treat a missing key as zero.
std::unordered_map<UUID, std::int64_t> SQLiteLibraryStore::albumCountsByArtistID() {
    return withReader([&](sqlite3* connection) {
        // NULL artists are filtered out here because requiredUUID expects a value in every row.
        sqlite::Statement query(
            connection,
            "SELECT artist_id, COUNT(*) FROM albums WHERE artist_id IS NOT NULL GROUP BY artist_id;");
        std::unordered_map<UUID, std::int64_t> counts;
        while (query.step())
            counts[query.requiredUUID(0)] = query.int64(1);
        return counts;
    });
}

AlbumFacets SQLiteLibraryStore::albumFacets() {
    return withReader([&](sqlite3* connection) {
        AlbumFacets facets;
        {
            // The inner block ends this statement before the genre query is prepared.
            sqlite::Statement years(connection, kYearFacets);
            while (years.step())
                facets.years.push_back(YearCount{years.int32(0), years.int32(1)});
        }
        sqlite::Statement genres(connection, kGenreFacets);
        while (genres.step()) {
            if (auto genre = genres.text(0))
                facets.genres.push_back(GenreCount{std::move(*genre), genres.int32(1)});
        }
        return facets;
    });
}

} // namespace tolvar
