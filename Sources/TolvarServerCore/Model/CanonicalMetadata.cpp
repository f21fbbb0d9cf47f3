#include "Model/CanonicalMetadata.hpp"

#include "Model/EncodingNormalizer.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"

#include <utility>
#include <vector>

namespace tolvar::CanonicalMetadata {

const std::array<std::string_view, 15> creditSeparators = {
    " featuring ", " feat. ", " feat ",   " ft. ", " ft ", " with ", " vs. ",  " vs ",
    " & ",         " and ",   " \u00D7 ", " x ",   ",",    "\u3001", "\uFF0C",
};

namespace {

// Applied in order to the folded (lower-case) text; each sees the output of the ones before.
constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
    {"featuring", "feat."}, {" feat ", " feat. "}, {" ft ", " feat. "},
    {" ft.", " feat."},     {" vs. ", " vs "},     {" with ", " & "},
    {" and ", " & "},       {" x ", " & "},        {" \u00D7 ", " & "},
};

void replaceAll(std::string& s, std::string_view find, std::string_view replacement) {
    std::size_t at = s.find(find);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t from = 0;
    while (at != std::string::npos) {
        out.append(s, from, at - from);
        out.append(replacement);
        from = at + find.size();
        at = s.find(find, from);
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// Punctuation of East Asian titles that separates words (becomes a space) or lists names (becomes a
// comma).
char punctuationReplacement(char32_t c) {
    switch (c) {
    case 0x00B7:
    case 0x2022:
    case 0x3000:
    case 0x3002:
    case 0x30FB:
    case 0xFF08:
    case 0xFF09: return ' ';
    case 0x3001:
    case 0xFF0C:
    case 0xFF64: return ',';
    default: return (c >= 0x300C && c <= 0x3011) ? ' ' : '\0';
    }
}

std::string withPunctuationMapped(std::string_view s) {
    if (text::isASCII(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : text::toUTF32(s)) {
        const char replacement = punctuationReplacement(c);
        if (replacement != '\0')
            out.push_back(replacement);
        else
            text::appendUTF8(out, c);
    }
    return out;
}

std::string lowercasedASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

UUID stableID(std::string_view text) {
    const auto digest = crypto::sha256(text);
    return UUID::fromBytes(digest.data());
}

// A credit folded for case-, diacritic- and width-insensitive searching, with the way back: for every
// byte offset of the folded text that starts a grapheme cluster (or ends the text), the offset of
// that cluster in the original; npos inside a folded cluster.
struct FoldedCredit {
    std::string folded;
    std::vector<std::size_t> origin;
};

FoldedCredit foldedWithOrigins(std::string_view credit) {
    constexpr auto npos = std::string::npos;
    FoldedCredit result;
    if (text::isASCII(credit)) {
        result.folded = lowercasedASCII(credit);
        result.origin.resize(credit.size() + 1);
        for (std::size_t i = 0; i <= credit.size(); ++i)
            result.origin[i] = i;
        return result;
    }
    result.origin.assign(1, npos);
    std::size_t original = 0;
    for (const std::string& cluster : text::graphemeClusters(credit)) {
        // A cluster that folds to nothing leaves the boundary with the cluster before it.
        if (result.origin.back() == npos) result.origin.back() = original;
        const std::string folded = text::fold(cluster);
        result.folded += folded;
        if (!folded.empty()) {
            result.origin.resize(result.folded.size() + 1, npos);
        }
        original += cluster.size();
    }
    if (result.origin.back() == npos) result.origin.back() = original;
    return result;
}

const std::array<std::string, 15>& foldedSeparators() {
    static const std::array<std::string, 15> separators = [] {
        std::array<std::string, 15> out;
        for (std::size_t i = 0; i < creditSeparators.size(); ++i)
            out[i] = text::fold(creditSeparators[i]);
        return out;
    }();
    return separators;
}

} // namespace

std::string key(std::string_view name) {
    std::string s;
    if (text::isASCII(name)) {
        // Repair, composition and folding reduce to lower-casing for ASCII.
        s = lowercasedASCII(name);
    } else {
        s = text::fold(text::nfc(MetadataNormalizer::normalize(name)));
    }
    for (const auto& [find, replacement] : kReplacements)
        replaceAll(s, find, replacement);
    return text::collapsedWhiteSpace(withPunctuationMapped(s));
}

std::string identityKey(std::string_view name) {
    std::string canonical = key(name);
    // The key holds no white space other than the single spaces between its words.
    std::erase(canonical, ' ');
    return canonical;
}

UUID artistID(std::string_view name) {
    std::string hashed = "artist:";
    hashed += identityKey(name);
    return stableID(hashed);
}

UUID albumID(std::string_view title, const std::optional<std::string>& artistName) {
    std::string hashed = "album:";
    hashed += key(title);
    hashed += ':';
    if (artistName) hashed += identityKey(*artistName);
    return stableID(hashed);
}

bool isCollectionCredit(std::string_view name) {
    const std::string canonical = key(name);
    if (canonical.empty()) return false;
    for (const std::string_view separator : creditSeparators) {
        if (canonical.find(separator) == std::string::npos) continue;
        int pieces = 0;
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = canonical.find(separator, from);
            const std::string_view piece = std::string_view(canonical).substr(
                from, at == std::string::npos ? std::string::npos : at - from);
            if (!text::trimmed(piece).empty()) ++pieces;
            if (at == std::string::npos) break;
            from = at + separator.size();
        }
        if (pieces >= 2) return true;
    }
    return false;
}

CreditSplit splitCredit(std::string_view credit) {
    const std::string whole = text::trimmed(credit);
    if (whole.empty()) return {whole, std::nullopt};

    constexpr auto npos = std::string::npos;
    const FoldedCredit folded = foldedWithOrigins(whole);
    std::size_t bestStart = npos;
    std::size_t bestEnd = npos;
    for (const std::string& separator : foldedSeparators()) {
        // The first occurrence that begins and ends on whole characters of the credit.
        for (std::size_t at = folded.folded.find(separator); at != npos && at < bestStart;
             at = folded.folded.find(separator, at + 1)) {
            const std::size_t end = at + separator.size();
            if (folded.origin[at] == npos || folded.origin[end] == npos) continue;
            // Strictly earlier only: on a tie the separator earlier in the list keeps its place.
            bestStart = at;
            bestEnd = end;
            break;
        }
    }
    if (bestStart == npos) return {whole, std::nullopt};

    std::string main = text::trimmed(std::string_view(whole).substr(0, folded.origin[bestStart]));
    std::string featured = text::trimmed(std::string_view(whole).substr(folded.origin[bestEnd]));
    if (main.empty() || featured.empty()) return {whole, std::nullopt};
    return {std::move(main), std::move(featured)};
}

} // namespace tolvar::CanonicalMetadata
