#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// A text literal kept in the program as masked bytes rather than as plain text.
// Any thread (plain value).
struct Obfuscated {
    // Every byte is masked with this one key.
    static constexpr std::uint8_t key = 0xA7;

    std::vector<std::uint8_t> data{};

    // The masked form of a text, for writing new literals.
    static Obfuscated masking(std::string_view text);

    // The text the bytes stand for, decoded anew on every call; invalid UTF-8 becomes U+FFFD.
    std::string decoded() const;

    // Whether the decoded text is canonically equivalent to `text`.
    bool matches(std::string_view text) const;

    friend bool operator==(const Obfuscated&, const Obfuscated&) = default;
    // Either operand may come first.
    friend bool operator==(const Obfuscated& literal, std::string_view text) { return literal.matches(text); }
};

} // namespace tolvar
