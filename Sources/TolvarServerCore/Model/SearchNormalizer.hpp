#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One comparable form of indexed text and queries: compatibility-composed, folded (case, accents,
// width), Traditional Chinese mapped to Simplified, white space collapsed.
// Any thread: pure functions.
namespace tolvar::SearchNormalizer {

// Characters (code points) of a text that are normalised; the rest is ignored. Far above any real
// title or query, it bounds the normaliser, whose cost grows with the square of a run of combining
// marks.
inline constexpr std::size_t kMaximumLength = 1024;

std::string normalized(std::string_view text);
// The runs of letters and numbers of the normalised form, in order, duplicates kept.
std::vector<std::string> tokens(std::string_view text);
// Every token as a quoted prefix term ("token"*), joined with " AND "; nothing when there is no token.
std::optional<std::string> ftsQuery(std::string_view text);
// The letters, marks and numbers of the normalised form, run together.
std::string compact(std::string_view text);

} // namespace tolvar::SearchNormalizer
