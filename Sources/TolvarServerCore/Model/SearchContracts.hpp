#pragma once

#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of the full-text index and of its hits. Texts compare by canonical equivalence (equal
// NFC forms, letter case counting); scores compare as IEEE doubles, so a NaN score equals nothing.
// Any thread: plain values.
namespace tolvar {

// Which kind of entity a search document describes. The raw text is the JSON form.
struct SearchEntityType {
    enum Kind : std::uint8_t { artist, album, track };

    Kind kind = artist;

    constexpr SearchEntityType() noexcept = default;
    constexpr SearchEntityType(Kind k) noexcept : kind(k) {}

    std::string_view rawValue() const noexcept;
    // Exact, case-sensitive match of the raw text; anything else gives nothing.
    static std::optional<SearchEntityType> fromRawValue(std::string_view text);
    static const std::array<SearchEntityType, 3>& allCases() noexcept;

    json::Json toJSON() const;
    // Throws json::JsonError for anything but one of the raw texts.
    static SearchEntityType fromJSON(const json::Json& j);

    friend bool operator==(SearchEntityType, SearchEntityType) = default;
};

// How a query matched a document. The raw text is the JSON form.
struct SearchMatchKind {
    enum Kind : std::uint8_t { exact, prefix, token, partial };

    Kind kind = exact;

    constexpr SearchMatchKind() noexcept = default;
    constexpr SearchMatchKind(Kind k) noexcept : kind(k) {}

    std::string_view rawValue() const noexcept;
    static std::optional<SearchMatchKind> fromRawValue(std::string_view text);
    static const std::array<SearchMatchKind, 4>& allCases() noexcept;

    json::Json toJSON() const;
    static SearchMatchKind fromJSON(const json::Json& j);

    friend bool operator==(SearchMatchKind, SearchMatchKind) = default;
};

// What the full-text index holds for one artist, album or track.
struct SearchDocument {
    UUID entityID;
    SearchEntityType entityType;
    std::string title;
    std::vector<std::string> artists;
    std::optional<std::string> album;
    std::vector<std::string> normalizedTerms;

    // "album" is left out when absent; every other member is required when reading.
    json::Json toJSON() const;
    // Throws json::JsonError on a missing required member or a wrong type.
    static SearchDocument fromJSON(const json::Json& j);

    friend bool operator==(const SearchDocument& a, const SearchDocument& b);
};

// One scored hit of a search.
struct SearchResult {
    SearchDocument document;
    SearchMatchKind matchKind;
    std::vector<std::string> matchedFields;
    double score = 0;
    std::int64_t rank = 0;

    json::Json toJSON() const;
    // Throws json::JsonError on a missing member or a wrong type.
    static SearchResult fromJSON(const json::Json& j);

    friend bool operator==(const SearchResult& a, const SearchResult& b);
};

} // namespace tolvar

template <> struct std::hash<tolvar::SearchEntityType> {
    std::size_t operator()(tolvar::SearchEntityType value) const noexcept { return value.kind; }
};

template <> struct std::hash<tolvar::SearchMatchKind> {
    std::size_t operator()(tolvar::SearchMatchKind value) const noexcept { return value.kind; }
};
