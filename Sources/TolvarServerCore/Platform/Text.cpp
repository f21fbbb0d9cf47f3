/*
 * Checks, converts, normalises, folds and splits UTF-8 text. One hand-written decoder, nextScalar,
 * drives the scalar walks, and ICU supplies the character properties, normal forms, case mappings
 * and charset converters. Many functions answer pure ASCII input first, without touching ICU. Text
 * crosses into ICU as UTF-16 through toICU and returns through fromICU. The transliterator and
 * break iterator are created on first use in each thread, and a failure to create them leads to a
 * simpler result instead of an error.
 */
#include "Platform/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace tolvar::text {

namespace {

icu::UnicodeString toICU(std::string_view text) {
    // fromUTF8 turns malformed sequences into U+FFFD, so whatever passes through here comes back
    // as valid UTF-8. The length must fit in an int32_t.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The instance belongs to ICU and must not be deleted, hence the reference. When this throws, the
// static in the calling function stays uninitialised and the next call tries again.
const icu::Normalizer2& normalizer(const char* name, UNormalization2Mode mode) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getInstance(nullptr, name, mode, status);
    if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU normaliser unavailable");
    return *instance;
}

const icu::Normalizer2& nfcNormalizer() {
    static const icu::Normalizer2& instance = normalizer("nfc", UNORM2_COMPOSE);
    return instance;
}
const icu::Normalizer2& nfdNormalizer() {
    // ICU keeps composition and decomposition in the same "nfc" data; the mode, not the name,
    // selects NFD.
    static const icu::Normalizer2& instance = normalizer("nfc", UNORM2_DECOMPOSE);
    return instance;
}
const icu::Normalizer2& nfkcNormalizer() {
    static const icu::Normalizer2& instance = normalizer("nfkc", UNORM2_COMPOSE);
    return instance;
}

std::string normalizeWith(const icu::Normalizer2& n, std::string_view text) {
    // ASCII text is unchanged by all of these normal forms.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source = toICU(text);
    // Returns the converted copy and not the input, so malformed bytes come out as U+FFFD on this
    // path too.
    if (n.isNormalized(source, status) && U_SUCCESS(status)) return fromICU(source);
    // ICU functions do nothing when handed a failed status, so an error from the check must be
    // cleared before normalising.
    status = U_ZERO_ERROR;
    const icu::UnicodeString result = n.normalize(source, status);
    return U_SUCCESS(status) ? fromICU(result) : fromICU(source);
}

// Decodes one scalar at `at`; invalid sequences give U+FFFD and advance one byte.
char32_t nextScalar(std::string_view s, std::size_t& at) noexcept {
    // The caller guarantees at < s.size(); only the bytes after the first are range-checked.
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) {
        ++at;
        return b0;
    }
    // Gives the low six bits of the byte at offset i, or -1 when the text ends first or the byte
    // is not of the form 10xxxxxx.
    auto cont = [&](std::size_t i) -> int {
        if (at + i >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[at + i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in an overlong form.
    // C3 A9 gives 3 << 6 | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            at += 2;
            return static_cast<char32_t>((b0 & 0x1F) << 6 | c1);
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            const char32_t v = static_cast<char32_t>((b0 & 0x0F) << 12 | c1 << 6 | c2);
            // Rejects overlong forms of values below 0x800, and surrogates, which are not scalars.
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
                at += 3;
                return v;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            const char32_t v = static_cast<char32_t>((b0 & 0x07) << 18 | c1 << 12 | c2 << 6 | c3);
            // The lead byte alone does not settle the range: F0 80 80 80 would be overlong, and F4
            // 90 80 80 would give 0x110000.
            if (v >= 0x10000 && v <= 0x10FFFF) {
                at += 4;
                return v;
            }
        }
    }
    // Skipping a single byte lets decoding pick up at the next possible start: E2 82 41 gives
    // U+FFFD, U+FFFD, 'A'. It also guarantees progress, which the loops over nextScalar depend on.
    ++at;
    return 0xFFFD;
}

template <class Function> void forEachScalar(std::string_view text, Function&& f) {
    std::size_t at = 0;
    while (at < text.size()) f(nextScalar(text, at));
}

// Transforms and break iterators are not safe to share between threads: one clone per thread.
struct ThreadTools {
    // Both tools stay null until the function that needs them first runs on the thread.
    std::unique_ptr<icu::Transliterator> simplifier;
    std::unique_ptr<icu::BreakIterator> characters;
};

// Building the transform from its rules happens once per process; each thread then gets a clone.
// If creation fails, the prototype stays null for good and every call returns null.
std::unique_ptr<icu::Transliterator> makeSimplifier() {
    static std::once_flag once;
    static std::unique_ptr<icu::Transliterator> prototype;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        prototype.reset(icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) prototype.reset();
    });
    return prototype ? std::unique_ptr<icu::Transliterator>(prototype->clone()) : nullptr;
}

ThreadTools& threadTools() {
    thread_local ThreadTools tools;
    return tools;
}

// utf8 and latin1 have no entry because decode handles them before it asks. A null name would make
// ICU open its default converter.
const char* converterName(Encoding encoding) {
    switch (encoding) {
    case Encoding::utf16: return "UTF-16";
    case Encoding::utf16LE: return "UTF-16LE";
    case Encoding::utf16BE: return "UTF-16BE";
    case Encoding::gb18030: return "GB18030";
    case Encoding::shiftJIS: return "Shift_JIS";
    default: return nullptr;
    }
}

} // namespace

bool isASCII(std::string_view text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Relies on nextScalar's step length to tell a decoding failure from a genuine U+FFFD, encoded as
// EF BF BD.
bool isValidUTF8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[at]);
        if (b0 < 0x80) {
            ++at;
            continue;
        }
        const std::size_t before = at;
        const char32_t scalar = nextScalar(bytes, at);
        // nextScalar advances one byte on an invalid sequence; a real U+FFFD takes three.
        if (scalar == 0xFFFD && at - before != 3) return false;
    }
    return true;
}

std::u32string toUTF32(std::string_view utf8) {
    std::u32string out;
    // There are never more scalars than bytes, so this reservation suffices.
    out.reserve(utf8.size());
    forEachScalar(utf8, [&](char32_t c) { out.push_back(c); });
    return out;
}

// Picks the shortest form by value. The argument is expected to be a Unicode scalar; surrogates
// and values above 0x10FFFF are not checked for.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string fromUTF32(std::u32string_view scalars) {
    std::string out;
    // A lower bound only: scalars beyond ASCII take two to four bytes and the string grows for
    // them.
    out.reserve(scalars.size());
    for (const char32_t c : scalars) appendUTF8(out, c);
    return out;
}

std::string repairedUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    forEachScalar(bytes, [&](char32_t c) { appendUTF8(out, c); });
    return out;
}

std::string nfc(std::string_view text) { return normalizeWith(nfcNormalizer(), text); }
std::string nfd(std::string_view text) { return normalizeWith(nfdNormalizer(), text); }
std::string nfkc(std::string_view text) { return normalizeWith(nfkcNormalizer(), text); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII strings are their own NFC, so two that differ in bytes cannot become equal.
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

int compareCanonical(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals scalar order.
    const std::string left = nfc(a);
    const std::string right = nfc(b);
    // std::string compares its chars as unsigned bytes, which the scalar order depends on. Only
    // the sign of the result means anything, so it is reduced to -1, 0 or 1.
    const int c = left.compare(right);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The order matters: width first, so that full-width letters reach case folding as ordinary ones,
// then decomposition, which separates the marks to be dropped, and finally composition of what is
// left.
std::string fold(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Width: characters whose decomposition is <wide> or <narrow> become that decomposition.
    icu::UnicodeString widened;
    const icu::Normalizer2& compatibility = nfkcNormalizer();
    forEachScalar(text, [&](char32_t c) {
        const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
        // Other compatibility characters, such as superscript two, are kept; plain NFKC would have
        // replaced them. U+FF21 becomes 'A' here and 'a' after case folding.
        if (type == U_DT_WIDE || type == U_DT_NARROW) {
            icu::UnicodeString mapping;
            if (compatibility.getRawDecomposition(static_cast<UChar32>(c), mapping)) {
                widened.append(mapping);
                return;
            }
        }
        widened.append(static_cast<UChar32>(c));
    });
    // Full case folding can lengthen the text: U+00DF becomes "ss".
    widened.foldCase(U_FOLD_CASE_DEFAULT);

    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfdNormalizer().normalize(widened, status);
    // When normalisation fails, the text is returned with its marks but already folded for width
    // and case.
    if (U_FAILURE(status)) return fromICU(widened);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // A code point above U+FFFF occupies two UTF-16 units, so the index moves by one or two.
        i += U16_LENGTH(c);
        // U+00E9 has become 'e' and U+0301 by now; the mark is dropped and 'e' remains. Spacing
        // marks are kept.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    }
    // Rejoins what decomposition split without producing nonspacing marks, such as Hangul
    // syllables.
    const icu::UnicodeString composed = nfcNormalizer().normalize(stripped, status);
    return U_SUCCESS(status) ? fromICU(composed) : fromICU(stripped);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString s = toICU(text);
    // The root locale keeps 'I' mapping to 'i', whatever language the process runs under.
    s.toLower(icu::Locale::getRoot());
    return fromICU(s);
}

std::string uppercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString s = toICU(text);
    // The result may be longer than the input: U+00DF becomes "SS".
    s.toUpper(icu::Locale::getRoot());
    return fromICU(s);
}

bool containsHan(std::string_view text) {
    if (isASCII(text)) return false;
    bool found = false;
    forEachScalar(text, [&](char32_t c) {
        // Han characters start in the blocks from U+2E80 on, so lower scalars skip the script
        // lookup. Once one is found the walk still runs to the end, but does no more lookups.
        if (!found && c >= 0x2E80) {
            UErrorCode status = U_ZERO_ERROR;
            found = uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN;
        }
    });
    return found;
}

std::string traditionalToSimplified(std::string_view text) {
    if (!containsHan(text)) return std::string(text);
    auto& tools = threadTools();
    if (!tools.simplifier) tools.simplifier = makeSimplifier();
    // Without the transform the text is returned unconverted, so callers cannot tell this from
    // text that needed no change.
    if (!tools.simplifier) return std::string(text);
    icu::UnicodeString s = toICU(text);
    tools.simplifier->transliterate(s);
    return fromICU(s);
}

bool isWhiteSpace(char32_t c) noexcept {
    // 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isAlphabetic(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool isNumeric(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Covers more than decimal digits: fractions and Roman numeral characters have a numeric type
    // too.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphanumeric(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Marks count as well, so a combining accent does not break up a word.
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Cuts the original bytes without re-encoding them. Malformed bytes decode to U+FFFD, which is not
// white space, so they survive. Text of white space alone gives an empty string.
std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Find the first and last non-white scalars by walking; white space at the ends is usually ASCII.
    std::size_t at = 0;
    bool seen = false;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = nextScalar(text, at);
        if (!isWhiteSpace(c)) {
            if (!seen) begin = start;
            seen = true;
            // Moves past each non-white scalar, so it ends up behind the last one: " ab " gives
            // begin 1 and end 3.
            end = at;
        }
    }
    if (!seen) return {};
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitOnWhiteSpace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = nextScalar(text, at);
        if (isWhiteSpace(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before being filled
            // again.
            current.clear();
        } else {
            current.append(text.substr(start, at - start));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::string collapsedWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = nextScalar(text, at);
        if (isWhiteSpace(c)) {
            // White space is only noted here and written when more text follows. Leading space is
            // dropped because out is still empty, and trailing space is never written: "  a \t b "
            // gives "a b".
            pendingSpace = !out.empty();
        } else {
            if (pendingSpace) out.push_back(' ');
            pendingSpace = false;
            out.append(text.substr(start, at - start));
        }
    }
    return out;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    if (text.empty()) return clusters;
    auto& tools = threadTools();
    if (!tools.characters) {
        UErrorCode status = U_ZERO_ERROR;
        tools.characters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) tools.characters.reset();
    }
    const icu::UnicodeString s = toICU(text);
    // Fallback without a break iterator: each code point becomes its own piece, so a letter and
    // its combining mark come apart.
    if (!tools.characters) {
        for (int32_t i = 0; i < s.length();) {
            const UChar32 c = s.char32At(i);
            clusters.push_back(fromICU(icu::UnicodeString(c)));
            i += U16_LENGTH(c);
        }
        return clusters;
    }
    // The iterator works on s itself, so s must stay alive and unchanged until the loop ends.
    tools.characters->setText(s);
    int32_t start = tools.characters->first();
    for (int32_t end = tools.characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = tools.characters->next()) {
        // Boundaries are UTF-16 offsets, not byte offsets; each pair of neighbouring boundaries
        // encloses one cluster, such as 'e' with U+0301.
        clusters.push_back(fromICU(icu::UnicodeString(s, start, end - start)));
    }
    return clusters;
}

std::optional<std::string> decode(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
    case Encoding::utf8:
        if (!isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    // Every byte is a valid Latin-1 character, so this case cannot fail.
    case Encoding::latin1: return latin1ToUTF8(bytes);
    default: break;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(converterName(encoding), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Closes the converter on every return below.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(converter, &ucnv_close);
    // By default ICU substitutes a replacement for bad input; the stop callback turns it into an
    // error, which makes decoding strict.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    icu::UnicodeString out;
    // Two UTF-16 units for each byte plus four spare: 10 bytes reserve 24 units.
    const int32_t capacity = static_cast<int32_t>(bytes.size()) * 2 + 4;
    UChar* buffer = out.getBuffer(capacity);
    const int32_t length =
        ucnv_toUChars(converter, buffer, capacity, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    // The buffer must be handed back before out can be used, on failure too, where the length is
    // set to 0.
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        if (U_FAILURE(status)) return std::nullopt;
    }
    return fromICU(out);
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The cast prevents sign extension: byte E9 must become U+00E9, encoded as C3 A9, and not a
    // huge value. Two bytes is the longest output per input byte.
    for (const char b : bytes) appendUTF8(out, static_cast<unsigned char>(b));
    return out;
}

// Works byte by byte, which keeps multi-byte UTF-8 intact because all its bytes are 0x80 or above.
// A backslash is not escaped, so the output cannot be reliably turned back.
std::string escapedControlCharacters(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(ch);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else {
            // The high digit comes first: 0x1B gives \x1B.
            out.append("\\x");
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        }
    }
    return out;
}

} // namespace tolvar::text
