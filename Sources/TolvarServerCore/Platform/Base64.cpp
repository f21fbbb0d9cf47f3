/*
 * Turns bytes into Base64 text and back through one encoder and one decoder, which the public
 * functions call with an alphabet and a padding rule. The decoder checks the length before it
 * looks up a character, and one foreign character discards the whole result. Cursor tokens are
 * first rewritten to the standard alphabet and padded, then take the strict path.
 */
#include "Platform/Base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tolvar::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed, which
        // would spoil the higher bits.
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left gives two characters, two give three: "M" (77) becomes indexes 19 and 16,
        // so "TQ==".
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> decodeWith(std::string_view text, const char* alphabet, bool requirePadding) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;

    std::size_t padding = 0;
    // A third '=' stays in the text and makes it fail below.
    while (!text.empty() && text.back() == '=' && padding < 2) {
        text.remove_suffix(1);
        ++padding;
    }
    if (requirePadding && (text.size() + padding) % 4 != 0) return std::nullopt;
    // A lone last character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    // Padding may be absent here but not incomplete: "TQ" passes, "TQ=" does not.
    if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        buffer = buffer << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most 6 bits wait between characters, so the buffer's overflow loses only bits already
        // written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(buffer >> bits & 0xFF));
        }
    }
    return out;
}

} // namespace

std::string encode(std::string_view bytes) { return encodeWith(bytes, kStandard, true); }

std::optional<std::string> decode(std::string_view text) { return decodeWith(text, kStandard, true); }

std::string encodeURL(std::string_view bytes) { return encodeWith(bytes, kURL, false); }

std::optional<std::string> decodeURL(std::string_view text) { return decodeWith(text, kURL, false); }

std::optional<std::string> decodeCursorToken(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // The outer remainder adds nothing to a full length: 6 characters get two '=', 8 get none.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return decode(standard);
}

} // namespace tolvar::base64
