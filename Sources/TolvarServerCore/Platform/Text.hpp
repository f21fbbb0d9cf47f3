#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text services over ICU, on UTF-8 std::string. Every function works in the root locale, so
// results never depend on the environment.
// Any thread: ICU objects that are not thread-safe are kept one per thread.
namespace tolvar::text {

// --- UTF-8 and scalars ---
bool isASCII(std::string_view text) noexcept;
bool isValidUTF8(std::string_view bytes) noexcept;
// Decodes UTF-8; every invalid sequence becomes U+FFFD.
std::u32string toUTF32(std::string_view utf8);
std::string fromUTF32(std::u32string_view scalars);
void appendUTF8(std::string& out, char32_t scalar);
// Reads bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string repairedUTF8(std::string_view bytes);

// --- Normalisation ---
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
// Equal after canonical composition (NFC), letter case counting.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Orders by the Unicode scalar values of the NFC forms (byte order of their UTF-8).
int compareCanonical(std::string_view a, std::string_view b);

// --- Case, diacritic and width folding ---
// Half-width and full-width forms to their ordinary forms, case folded to lower case, nonspacing
// marks removed (NFD, drop Mn, NFC).
std::string fold(std::string_view text);
// Unicode lower-casing, locale independent.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// --- Chinese ---
bool containsHan(std::string_view text);
// The ICU transform "Traditional-Simplified", forward. Text without Han characters comes back as is.
std::string traditionalToSimplified(std::string_view text);

// --- Properties ---
bool isWhiteSpace(char32_t scalar) noexcept;
bool isAlphabetic(char32_t scalar) noexcept;
// Has a Unicode numeric type.
bool isNumeric(char32_t scalar) noexcept;
// General category L, M or N.
bool isAlphanumeric(char32_t scalar) noexcept;

// --- White space (the Unicode White_Space property, line breaks included) ---
std::string trimmed(std::string_view text);
std::vector<std::string> splitOnWhiteSpace(std::string_view text);
// Split at white space, drop empty pieces, join with one space.
std::string collapsedWhiteSpace(std::string_view text);

// --- Grapheme clusters ---
std::vector<std::string> graphemeClusters(std::string_view text);

// --- Strict decoding: nothing on any invalid or incomplete sequence ---
enum class Encoding { utf8, utf16, utf16LE, utf16BE, latin1, gb18030, shiftJIS };
std::optional<std::string> decode(std::string_view bytes, Encoding encoding);
std::string latin1ToUTF8(std::string_view bytes);

// Escapes CR, LF, the other C0 controls and DEL as \r, \n, \t or \xHH so that outside text can
// never start a new line of a log or console.
std::string escapedControlCharacters(std::string_view text);

} // namespace tolvar::text
