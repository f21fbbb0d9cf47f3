#pragma once

#include "Platform/UUID.hpp"
#include "Store/SQLiteStatement.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Column lists and small helpers that the store's read families share.
namespace tolvar::storequery {

// The index rows of one entity: the identifier column of the search index is not indexed by the
// index itself, so a commit of a few changes would otherwise read every row to find its own.
inline constexpr std::string_view kCreateSearchEntityIndex =
    "CREATE INDEX IF NOT EXISTS search_fts_content_entity ON search_fts_content(c0);";

inline constexpr std::string_view kArtistColumns =
    "id, name, canonical_name, mbid, enriched_artwork_id, enriched_flags, is_collection_credit";
inline constexpr std::string_view kAlbumColumns =
    "id, title, artist_id, artwork_id, added_at, release_year, genre, disc_count, mbid, "
    "enriched_artwork_id, enriched_release_year, enriched_flags, suggestion_flags";
inline constexpr std::string_view kTrackColumns =
    "id, asset_id, track_number, title, performer, album_title, album_artist, release_year, genre, "
    "segment_start, segment_end, is_virtual, disc_number";
inline constexpr std::string_view kCreditColumns =
    "id, entity_type, entity_id, main_artist_id, featured_artist_id, credit_text, normalized_credit";
inline constexpr std::string_view kArtworkColumns =
    "id, root_id, relative_path, mime_type, byte_count, is_cache";

// "?,?,...,?" with `count` placeholders.
inline std::string placeholderList(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ",?";
    return text;
}

template <class... Pieces> std::string concat(const Pieces&... pieces) {
    std::string text;
    (text.append(std::string_view(pieces)), ...);
    return text;
}

// `ids` without repeats, in the order they first appear.
inline std::vector<UUID> distinctIDs(const std::vector<UUID>& ids) {
    std::vector<UUID> unique;
    std::unordered_set<UUID> seen;
    for (const UUID& id : ids)
        if (seen.insert(id).second) unique.push_back(id);
    return unique;
}

// When `ids` are a large share of all artists (a whole list), one ordered pass over a table costs
// less than a look-up per identifier: then the identifiers' standard spellings, to keep the rows the
// look-up would find; else nothing. The highest row id stands in for the count.
inline std::optional<std::unordered_set<std::string>> artistPassSelection(sqlite3* connection,
                                                                          const std::vector<UUID>& ids) {
    constexpr std::size_t kMinimum = 256;
    if (ids.size() < kMinimum) return std::nullopt;
    sqlite::Statement highest(connection, "SELECT MAX(rowid) FROM artists;");
    if (!highest.step() || static_cast<std::int64_t>(ids.size()) * 4 < highest.int64(0)) return std::nullopt;
    std::unordered_set<std::string> wanted;
    wanted.reserve(ids.size());
    for (const UUID& id : ids)
        wanted.insert(id.uuidString());
    return wanted;
}

// Whether column `column` of the current row, spelled exactly as stored, is one of `wanted`;
// `scratch` holds the text between calls.
inline bool storedTextIn(sqlite::Statement& statement, int column,
                         const std::unordered_set<std::string>& wanted, std::string& scratch) {
    const auto* bytes = sqlite3_column_text(statement.handle(), column);
    if (bytes == nullptr) return false;
    scratch.assign(reinterpret_cast<const char*>(bytes),
                   static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), column)));
    return wanted.contains(scratch);
}

} // namespace tolvar::storequery
