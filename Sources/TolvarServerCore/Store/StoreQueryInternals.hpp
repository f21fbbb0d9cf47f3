#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Column lists and small helpers that the store's read families share.
namespace tolvar::storequery {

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

} // namespace tolvar::storequery
