#pragma once

#include "Platform/UUID.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Canonical keys of names and the stable identifiers derived from them. Identifiers are computed
// from names alone, so every process arrives at the same identifier without a lookup.
// Any thread: pure functions.
namespace tolvar::CanonicalMetadata {

// The 15 separators, in the order that decides ties.
extern const std::array<std::string_view, 15> creditSeparators;

std::string key(std::string_view name);
std::string identityKey(std::string_view name);
UUID artistID(std::string_view name);
UUID albumID(std::string_view title, const std::optional<std::string>& artistName);
bool isCollectionCredit(std::string_view name);

struct CreditSplit {
    std::string main;
    std::optional<std::string> featured;
    friend bool operator==(const CreditSplit&, const CreditSplit&) = default;
};
CreditSplit splitCredit(std::string_view credit);

} // namespace tolvar::CanonicalMetadata
