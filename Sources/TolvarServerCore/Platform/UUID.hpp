#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// A 128-bit identifier. Any bit pattern is valid: stable identifiers are cut from SHA-256 digests
// and carry no version or variant bits.
// Any thread (plain value).
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new version-4 identifier from the secure random source.
    static UUID random();
    // The 36-character hyphenated form in either letter case; anything else gives nothing.
    static std::optional<UUID> parse(std::string_view text);
    static UUID fromBytes(const std::uint8_t* sixteenBytes);

    // Upper-case hyphenated text, the form stored in the database and sent on the wire.
    std::string uuidString() const;
    std::string lowercaseString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

} // namespace tolvar

template <> struct std::hash<tolvar::UUID> {
    std::size_t operator()(const tolvar::UUID& id) const noexcept;
};
