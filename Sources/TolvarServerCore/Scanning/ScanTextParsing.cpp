/*
 * Reads numbers, trims blanks and compares keys by fixed rules that do not depend on the process
 * locale. The number readers take the sign off themselves, let std::from_chars read the rest and
 * accept it only if the whole text was used. The text helpers work on Unicode scalars or grapheme
 * clusters, with a shortcut for plain ASCII.
 */
#include "Scanning/ScanTextParsing.hpp"

#include "Platform/Text.hpp"

#include <unicode/uchar.h>

#include <charconv>

namespace tolvar::scantext {

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // from_chars accepts no "+", and no "-" for an unsigned type, so "+-5" fails below.
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Parsing stops at the first character that does not fit, so "12a" is refused by the end test.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        // The lowest value has no positive counterpart: "-9223372036854775808" has a magnitude one
        // above INT64_MAX and is returned directly, not by negation.
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseReal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // For a double, from_chars does read a "-", so without this test "--5" would come out as 5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

namespace {

bool isBlank(char32_t scalar) {
    // Unicode classes the tab as a control character, hence its own test. A no-break space counts
    // as blank, a line feed does not.
    return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

} // namespace

std::string trimmedBlanks(std::string_view text) {
    const auto scalars = text::toUTF32(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && isBlank(scalars[begin]))
        ++begin;
    while (end > begin && isBlank(scalars[end - 1]))
        --end;
    // Ill-formed text is rebuilt from its scalars even when nothing was trimmed.
    if (begin == 0 && end == scalars.size() && text::isValidUTF8(text)) return std::string(text);
    return text::fromUTF32(std::u32string_view(scalars).substr(begin, end - begin));
}

std::string droppingCharacters(std::string_view text, std::size_t count) {
    // Plain ASCII (other than CR LF, one character of two bytes) needs no cluster analysis.
    std::size_t ascii = 0;
    // Looks one byte past the cut, as a combining mark there belongs to the character before it:
    // dropping 2 from "ab" plus an accent must leave nothing, not a lone accent.
    while (ascii < text.size() && ascii <= count && static_cast<unsigned char>(text[ascii]) < 0x80 &&
           text[ascii] != '\r')
        ++ascii;
    if (ascii > count) return std::string(text.substr(count));
    const auto clusters = text::graphemeClusters(text);
    std::string rest;
    for (std::size_t i = count; i < clusters.size(); ++i)
        rest += clusters[i];
    return rest;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded; other bytes, such as those of accented letters, must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace tolvar::scantext
