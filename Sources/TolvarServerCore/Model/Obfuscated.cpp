/*
 * Masks text by XOR of each byte with one key; decoding repeats the same XOR, which restores the
 * original bytes.
 */
#include "Model/Obfuscated.hpp"

#include "Platform/Text.hpp"

namespace tolvar {

Obfuscated Obfuscated::masking(std::string_view text) {
    Obfuscated literal;
    literal.data.reserve(text.size());
    for (const char c : text)
        literal.data.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ key));
    return literal;
}

std::string Obfuscated::decoded() const {
    std::string bytes;
    bytes.reserve(data.size());
    for (const std::uint8_t b : data)
        bytes.push_back(static_cast<char>(b ^ key));
    return text::repairedUTF8(bytes);
}

// Compares decoded text, since canonically equivalent spellings have different masked bytes.
bool Obfuscated::matches(std::string_view text) const { return text::canonicallyEqual(decoded(), text); }

} // namespace tolvar
