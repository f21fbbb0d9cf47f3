#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Strict readers of the numbers and blanks that tag replies and cue sheets hold.
// Any thread: pure functions.
namespace tolvar::scantext {

// The whole text as a decimal integer with an optional "+" or "-": nothing for blanks, letters,
// an empty text or a value outside 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The whole text as a decimal floating-point number (C locale) with an optional sign; "inf" and
// "nan" spellings are accepted. Nothing for anything else, and for values beyond the range of a double.
std::optional<double> parseReal(std::string_view text);

// Trims blanks (the Unicode space separators and the tab) at both ends.
std::string trimmedBlanks(std::string_view text);

// Drops the first `count` user-perceived characters.
std::string droppingCharacters(std::string_view text, std::size_t count);

// ASCII-only case-insensitive equality (tag keys).
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept;

} // namespace tolvar::scantext
