#include "Model/EncodingNormalizer.hpp"

#include "Platform/RegularFiles.hpp"

#include "Model/CueError.hpp"
#include "Platform/Text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tolvar::MetadataNormalizer {

namespace {

using text::Encoding;

// The Latin-1 bytes of a text whose scalars all lie at or below U+00FF, or nothing when one lies
// above (or the UTF-8 is malformed, which reads as U+FFFD).
std::optional<std::string> latin1Bytes(std::string_view utf8) {
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const auto b = static_cast<unsigned char>(utf8[at]);
        if (b < 0x80) {
            bytes.push_back(static_cast<char>(b));
            continue;
        }
        // U+0080...U+00FF are exactly the two-byte sequences C2 80...C3 BF.
        if ((b != 0xC2 && b != 0xC3) || at + 1 >= utf8.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(utf8[at + 1]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        bytes.push_back(static_cast<char>((b & 0x03) << 6 | (next & 0x3F)));
        ++at;
    }
    return bytes;
}

bool isShiftJISLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Accented Latin text read as GB 18030 or Shift JIS often decodes validly, pairing a high byte with
// the ASCII letter after it ('Müller': FC 6C). Text that was really stored in one of these encodings
// shows its origin instead: either bytes 80...9F (C1 controls, which no Latin-1 tag holds), or every
// byte from 0x80 up paired with another such byte in a two-byte character. A lone high byte (Shift JIS
// half-width katakana) or an ASCII byte completing a character disqualifies the reading. So does a
// character standing directly beside an ASCII letter: almost any two adjacent accented letters form
// one valid GB 18030 character ('Canção': E7 E3 + "o"), while CJK text rarely touches Latin letters.
// Checked on the bytes, so ordinary accented names never reach a decoder.
bool looksEncodedIn(std::string_view bytes, Encoding encoding) {
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0x9F) return true;
    }
    const auto isASCIILetter = [&](std::size_t at) {
        if (at >= bytes.size()) return false;
        const auto c = bytes[at];
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[at]);
        if (b < 0x80) {
            ++at;
            continue;
        }
        const bool lead = encoding == Encoding::gb18030 ? (b >= 0x81 && b <= 0xFE) : isShiftJISLeadByte(b);
        if (!lead || at + 1 >= bytes.size()) return false;
        if (static_cast<unsigned char>(bytes[at + 1]) < 0x80) return false;
        if ((at > 0 && isASCIILetter(at - 1)) || isASCIILetter(at + 2)) return false;
        at += 2;
    }
    return true;
}

bool hasScalarFromU3000(std::string_view utf8) {
    // In valid UTF-8, exactly the scalars from U+3000 up start with a byte from E3 up.
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) >= 0xE3) return true;
    return false;
}

// The reading of `bytes` in `encoding` when it is valid, not empty, not the Latin-1 reading and
// holds East Asian text (a scalar from U+3000 up); otherwise nothing.
std::optional<std::string> decodeWithCJK(std::string_view bytes, Encoding encoding) {
    auto decoded = text::decode(bytes, encoding);
    if (!decoded || decoded->empty()) return std::nullopt;
    if (text::canonicallyEqual(*decoded, text::latin1ToUTF8(bytes))) return std::nullopt;
    if (!hasScalarFromU3000(*decoded)) return std::nullopt;
    return decoded;
}

std::string readWholeFile(const std::filesystem::path& path) {
    // A cue sheet lies in the music folder: a FIFO under its name must not hold up the scan.
    const int descriptor = files::openRegularFileForReading(path);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(descriptor);
            throw std::system_error(error, std::generic_category(), "read " + path.string());
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return bytes;
}

} // namespace

std::string normalize(std::string_view text) {
    if (text::isASCII(text)) return std::string(text);
    const auto bytes = latin1Bytes(text);
    if (!bytes) return std::string(text);
    for (const Encoding encoding : {Encoding::gb18030, Encoding::shiftJIS}) {
        if (!looksEncodedIn(*bytes, encoding)) continue;
        if (auto repaired = decodeWithCJK(*bytes, encoding)) return std::move(*repaired);
    }
    return std::string(text);
}

std::optional<std::string> nonPlaceholderGenre(const std::optional<std::string>& genre) {
    if (!genre) return std::nullopt;
    std::string trimmedGenre = text::trimmed(*genre);
    const std::string lower = text::lowercased(trimmedGenre);
    if (lower.empty() || lower == "0" || lower == "unknown" || lower == "n/a" || lower == "none" ||
        lower == "?")
        return std::nullopt;
    return trimmedGenre;
}

bool containsReplacementCharacter(const std::optional<std::string>& text) {
    // U+FFFD is EF BF BD in UTF-8.
    return text && text->find("\xEF\xBF\xBD") != std::string::npos;
}

std::string readCUE(const std::filesystem::path& path) {
    std::string bytes = readWholeFile(path);
    if (bytes.empty()) throw CueParser::CueError::unreadable();

    if (text::isValidUTF8(bytes)) {
        // A byte-order mark would otherwise stick to the first keyword of the sheet ("\uFEFFFILE"),
        // which no reader of the text would recognise.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
        return bytes;
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        if (auto decoded = text::decode(bytes, Encoding::utf16)) return std::move(*decoded);
    }
    if (auto decoded = text::decode(bytes, Encoding::gb18030)) return std::move(*decoded);
    throw CueParser::CueError::unreadable();
}

} // namespace tolvar::MetadataNormalizer
