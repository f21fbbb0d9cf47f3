/*
 * Turns search records and their two small enumerations into JSON and back, and defines when two
 * records are equal. Enumerations go through raw-text tables: writing indexes the table by the
 * enumerator's number, and reading searches it and casts the position found back to an enumerator.
 * SearchResult nests a SearchDocument, so reading or comparing a hit also runs the document's
 * code. Nothing here changes shared state; the tables are constant.
 */
#include "Model/SearchContracts.hpp"

#include "Platform/Text.hpp"

#include <algorithm>

namespace tolvar {

namespace {

// The position of each text must equal the number of its enumerator in Kind, since the code
// converts between them by index alone. Reordering one side without the other would silently swap
// meanings, and a new enumerator needs its text at the same place.
constexpr std::array<std::string_view, 3> kEntityTypeRawValues = {"artist", "album", "track"};
constexpr std::array<std::string_view, 4> kMatchKindRawValues = {"exact", "prefix", "token", "partial"};

template <class Enum, std::size_t N>
std::optional<Enum> caseFromRawValue(const std::array<std::string_view, N>& rawValues,
                                     std::string_view text) {
    // The index becomes the enumerator: "album" is found at i = 1, and Kind 1 is album.
    for (std::size_t i = 0; i < N; ++i)
        if (rawValues[i] == text) return Enum(static_cast<typename Enum::Kind>(i));
    return std::nullopt;
}

// Shared reading path of both enumerations: the JSON value is read as a string first, then looked
// up. typeName serves only the error text.
template <class Enum> Enum enumFromJSON(const json::Json& j, const char* typeName) {
    const auto parsed = Enum::fromRawValue(json::Coding<std::string>::read(j));
    if (!parsed) throw json::JsonError(std::string("not a ") + typeName + " raw value");
    return *parsed;
}

bool canonicallyEqualLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The four-iterator form of std::equal also compares lengths, so a list never equals its own
    // prefix. Order counts: {"a", "b"} differs from {"b", "a"}.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
        return text::canonicallyEqual(x, y);
    });
}

bool canonicallyEqualOptionals(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both sides are known here to be present or absent together, so testing a alone makes both
    // dereferences valid. An absent text differs from a present empty one.
    return !a || text::canonicallyEqual(*a, *b);
}

} // namespace

// Indexes without a bounds check, so kind must hold one of the declared enumerators.
std::string_view SearchEntityType::rawValue() const noexcept { return kEntityTypeRawValues[kind]; }

std::optional<SearchEntityType> SearchEntityType::fromRawValue(std::string_view text) {
    return caseFromRawValue<SearchEntityType>(kEntityTypeRawValues, text);
}

const std::array<SearchEntityType, 3>& SearchEntityType::allCases() noexcept {
    // Static storage keeps the returned reference valid after the call.
    static constexpr std::array<SearchEntityType, 3> cases = {artist, album, track};
    return cases;
}

json::Json SearchEntityType::toJSON() const { return std::string(rawValue()); }

SearchEntityType SearchEntityType::fromJSON(const json::Json& j) {
    return enumFromJSON<SearchEntityType>(j, "search entity type");
}

std::string_view SearchMatchKind::rawValue() const noexcept { return kMatchKindRawValues[kind]; }

std::optional<SearchMatchKind> SearchMatchKind::fromRawValue(std::string_view text) {
    return caseFromRawValue<SearchMatchKind>(kMatchKindRawValues, text);
}

const std::array<SearchMatchKind, 4>& SearchMatchKind::allCases() noexcept {
    static constexpr std::array<SearchMatchKind, 4> cases = {exact, prefix, token, partial};
    return cases;
}

json::Json SearchMatchKind::toJSON() const { return std::string(rawValue()); }

SearchMatchKind SearchMatchKind::fromJSON(const json::Json& j) {
    return enumFromJSON<SearchMatchKind>(j, "search match kind");
}

json::Json SearchDocument::toJSON() const {
    json::Json j = json::Json::object();
    json::put(j, "entityID", entityID);
    json::put(j, "entityType", entityType);
    json::put(j, "title", title);
    json::put(j, "artists", artists);
    json::put(j, "album", album);
    json::put(j, "normalizedTerms", normalizedTerms);
    return j;
}

SearchDocument SearchDocument::fromJSON(const json::Json& j) {
    SearchDocument document;
    // The members are read in this order, so with several missing the first one decides which
    // error is thrown.
    document.entityID = json::required<UUID>(j, "entityID");
    document.entityType = json::required<SearchEntityType>(j, "entityType");
    document.title = json::required<std::string>(j, "title");
    document.artists = json::required<std::vector<std::string>>(j, "artists");
    document.album = json::optional<std::string>(j, "album");
    document.normalizedTerms = json::required<std::vector<std::string>>(j, "normalizedTerms");
    return document;
}

bool operator==(const SearchDocument& a, const SearchDocument& b) {
    return a.entityID == b.entityID && a.entityType == b.entityType &&
           text::canonicallyEqual(a.title, b.title) && canonicallyEqualLists(a.artists, b.artists) &&
           canonicallyEqualOptionals(a.album, b.album) &&
           canonicallyEqualLists(a.normalizedTerms, b.normalizedTerms);
}

json::Json SearchResult::toJSON() const {
    json::Json j = json::Json::object();
    json::put(j, "document", document);
    json::put(j, "matchKind", matchKind);
    json::put(j, "matchedFields", matchedFields);
    json::put(j, "score", score);
    json::put(j, "rank", rank);
    return j;
}

SearchResult SearchResult::fromJSON(const json::Json& j) {
    SearchResult result;
    result.document = json::required<SearchDocument>(j, "document");
    result.matchKind = json::required<SearchMatchKind>(j, "matchKind");
    result.matchedFields = json::required<std::vector<std::string>>(j, "matchedFields");
    result.score = json::required<double>(j, "score");
    result.rank = json::required<std::int64_t>(j, "rank");
    return result;
}

// A result whose score is NaN is unequal even to itself, so looking for it in a container with ==
// finds nothing.
bool operator==(const SearchResult& a, const SearchResult& b) {
    return a.document == b.document && a.matchKind == b.matchKind &&
           canonicallyEqualLists(a.matchedFields, b.matchedFields) && a.score == b.score && a.rank == b.rank;
}

} // namespace tolvar
