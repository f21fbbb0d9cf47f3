/*
 * Brings titles and queries to one comparable form and derives from it word lists, full-text
 * queries and separator-free keys. The other public functions start from normalized, which caps
 * the length and then takes a short path for ASCII or the full Unicode path. ftsQuery builds on
 * tokens, so a query is split by the same rules as text passed to tokens. Nothing is stored
 * between calls.
 */
#include "Model/SearchNormalizer.hpp"

#include "Platform/Text.hpp"

namespace tolvar::SearchNormalizer {

namespace {

// Compares ranges directly, so the locale plays no part and bytes of multi-byte characters are
// rejected whether char is signed or not.
bool isASCIILetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// For ASCII text the compatibility form, the folding and the Chinese transform change nothing but
// letter case, so lower-casing and collapsing white space in one pass gives the same result.
std::string normalizedASCII(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            // A space is only noted here and written before the next visible character, which
            // drops white space at both ends: "  Abbey \t Road " becomes "abbey road".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

std::string withIdeographicSpacesReplaced(std::string_view s) {
    constexpr std::string_view kIdeographicSpace = "\u3000";
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    for (std::size_t at = s.find(kIdeographicSpace); at != std::string_view::npos;
         at = s.find(kIdeographicSpace, from)) {
        out.append(s.substr(from, at - from));
        out.push_back(' ');
        // Skips the whole multi-byte sequence, so that the next piece does not begin inside it.
        from = at + kIdeographicSpace.size();
    }
    out.append(s.substr(from));
    return out;
}

// The first kMaximumLength code points of a UTF-8 text.
std::string_view capped(std::string_view text) {
    // A code point takes at least one byte, so a text of this many bytes cannot exceed the limit
    // and needs no count.
    if (text.size() <= kMaximumLength) return text;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue; // continuation byte
        // Post-increment makes this true at the lead byte after the last one kept, so the cut
        // never splits a character. For 1025 two-byte letters it returns at = 2048, leaving 1024
        // letters.
        if (characters++ == kMaximumLength) return text.substr(0, at);
    }
    return text;
}

} // namespace

std::string normalized(std::string_view text) {
    text = capped(text);
    if (text::isASCII(text)) return normalizedASCII(text);
    // Runs from the inside out: compatibility form, folding, then the Chinese mapping. White space
    // comes last, so that mixed runs of ideographic and plain spaces end as one space.
    const std::string simplified = text::traditionalToSimplified(text::fold(text::nfkc(text)));
    return text::collapsedWhiteSpace(withIdeographicSpacesReplaced(simplified));
}

std::vector<std::string> tokens(std::string_view text) {
    const std::string form = normalized(text);
    std::vector<std::string> result;
    std::string current;
    auto finishToken = [&] {
        // Separators in a row call this with nothing collected; the test keeps empty tokens out.
        // "AC/DC: Back" gives "ac", "dc", "back". The clear afterwards is needed because a
        // moved-from string has no specified content.
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
    };
    if (text::isASCII(form)) {
        // Every ASCII character is a cluster of its own here: the form holds no CR LF pair.
        for (const char c : form) {
            if (isASCIILetterOrDigit(c))
                current.push_back(c);
            else
                finishToken();
        }
    } else {
        for (const std::string& cluster : text::graphemeClusters(form)) {
            // The first code point decides for the whole cluster, so combining marks stay with
            // their letter instead of splitting the word.
            const char32_t first = text::toUTF32(cluster).front();
            if (text::isAlphabetic(first) || text::isNumeric(first))
                current += cluster;
            else
                finishToken();
        }
    }
    // The last word has no separator after it, so it is added here.
    finishToken();
    return result;
}

std::optional<std::string> ftsQuery(std::string_view text) {
    const std::vector<std::string> words = tokens(text);
    if (words.empty()) return std::nullopt;
    std::string query;
    for (const std::string& word : words) {
        if (!query.empty()) query += " AND ";
        // Quoting makes the word a plain term rather than query syntax, and a quote inside it is
        // doubled. "Abbey Road" becomes "abbey"* AND "road"*.
        query += '"';
        for (const char c : word) {
            if (c == '"') query += '"';
            query += c;
        }
        query += "\"*";
    }
    return query;
}

// Drops separators instead of splitting at them, so "AC/DC" and "ACDC" both give "acdc". Text
// without letters or numbers can give an empty string.
std::string compact(std::string_view text) {
    const std::string form = normalized(text);
    std::string out;
    out.reserve(form.size());
    if (text::isASCII(form)) {
        for (const char c : form)
            if (isASCIILetterOrDigit(c)) out.push_back(c);
        return out;
    }
    for (const char32_t c : text::toUTF32(form))
        if (text::isAlphanumeric(c)) text::appendUTF8(out, c);
    return out;
}

} // namespace tolvar::SearchNormalizer
