/*
 * Compares two tag records field by field, texts by canonical equivalence and numbers exactly, and
 * leaves the technical data to its own equality.
 */
#include "Model/ParsedAudioMetadata.hpp"

#include "Platform/Text.hpp"

namespace tolvar {

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Here an empty `a` means both are absent, which is equal.
    return !a || text::canonicallyEqual(*a, *b);
}

} // namespace

bool operator==(const ParsedAudioMetadata& a, const ParsedAudioMetadata& b) {
    return sameText(a.title, b.title) && sameText(a.performer, b.performer) && a.discNumber == b.discNumber &&
           a.trackNumber == b.trackNumber && sameText(a.albumTitle, b.albumTitle) &&
           sameText(a.albumArtist, b.albumArtist) && a.releaseYear == b.releaseYear &&
           sameText(a.genre, b.genre) && a.technical == b.technical;
}

} // namespace tolvar
