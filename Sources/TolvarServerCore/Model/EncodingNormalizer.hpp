#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Repair of tag text that a tag reader took for Latin-1 although it was stored in a legacy East Asian
// character set, placeholder genres, and the decoding of cue-sheet files.
// Any thread: pure functions; the converters they use are per call.
namespace tolvar::MetadataNormalizer {

// Re-reads text whose scalars all lie at or below U+00FF (and some above U+007F) as GB 18030, then
// as Shift JIS, and returns the first reading that is plainly East Asian; otherwise the text as it
// came. Genuine Latin-1 names ('Müller', 'Café') come back unchanged. Never throws.
std::string normalize(std::string_view text);

// The trimmed genre, or nothing when it is absent, empty or a placeholder ("0", "unknown", "n/a",
// "none", "?", in any letter case).
std::optional<std::string> nonPlaceholderGenre(const std::optional<std::string>& genre);

// Whether the text holds U+FFFD REPLACEMENT CHARACTER; false when absent.
bool containsReplacementCharacter(const std::optional<std::string>& text);

// The text of a cue sheet: UTF-8, else UTF-16 when the file starts with a byte-order mark, else
// GB 18030. A leading UTF-8 byte-order mark is dropped.
// Throws std::system_error when the file cannot be read, CueParser::CueError::unreadable() when it is
// empty or none of the decodings succeeds.
std::string readCUE(const std::filesystem::path& path);

} // namespace tolvar::MetadataNormalizer
