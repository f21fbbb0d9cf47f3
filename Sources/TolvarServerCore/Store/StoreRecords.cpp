/*
 * Compares, hashes and converts the store's records. Record equality passes its text fields
 * through `sameText`, while identifiers, dates and numbers use their own equality. Two constant
 * tables drive the enum conversions in both directions, and the `Coding` readers add an exception
 * for unknown text, which is how a bad entry surfaces from `LibraryChange::fromJSON`. Change-log
 * cursors travel as text through `encoded` and `decode`. The equality and the hash of
 * `TrackIdentityKey` form a pair: keys that compare equal must hash alike, so a change to one
 * needs a matching change to the other.
 */
#include "Store/StoreRecords.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvar {

namespace {

bool sameText(const std::string& a, const std::string& b) { return text::canonicallyEqual(a, b); }

// An absent text and an empty one differ. Once presence matches, testing `a` alone is enough
// before both are dereferenced.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

// Mixes one field into the running seed. The shifts of the old seed make the result depend on
// field order, and the added constant lets a value of 0 change even a seed of 0.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashDouble(double value) noexcept {
    if (value == 0) value = 0; // -0 equals 0, so it must hash alike
    return std::hash<double>{}(value);
}

// Both tables are indexed by enumerator value, so their order must follow the enum declarations:
// `album` is 2 and finds "album" at index 2.
constexpr std::string_view kEntityTypes[] = {"asset", "track", "album", "artist", "artwork"};
constexpr std::string_view kOperations[] = {"upsert", "delete"};

} // namespace

// Diagnostics compare pairwise in order. Passing both end iterators makes lists of different
// lengths unequal instead of reading past the shorter one.
bool operator==(const ScanRunRecord& a, const ScanRunRecord& b) {
    return a.id == b.id && a.rootID == b.rootID && a.startedAt == b.startedAt &&
           a.finishedAt == b.finishedAt && sameText(a.status, b.status) && sameText(a.phase, b.phase) &&
           a.phaseStartedAt == b.phaseStartedAt && a.assetCount == b.assetCount &&
           a.trackCount == b.trackCount && a.processedCount == b.processedCount &&
           a.totalCount == b.totalCount &&
           std::equal(a.diagnostics.begin(), a.diagnostics.end(), b.diagnostics.begin(), b.diagnostics.end(),
                      [](const std::string& x, const std::string& y) { return sameText(x, y); });
}

bool operator==(const ArtworkRecord& a, const ArtworkRecord& b) {
    return a.id == b.id && a.rootID == b.rootID && sameText(a.relativePath, b.relativePath) &&
           sameText(a.mimeType, b.mimeType) && a.byteCount == b.byteCount && a.isCache == b.isCache;
}

bool operator==(const PairedClient& a, const PairedClient& b) {
    return a.id == b.id && sameText(a.label, b.label) && a.createdAt == b.createdAt &&
           a.lastSeenAt == b.lastSeenAt;
}

std::string_view rawValue(LibraryEntityType type) noexcept { return kEntityTypes[static_cast<int>(type)]; }

std::string_view rawValue(LibraryChangeOperation operation) noexcept {
    return kOperations[static_cast<int>(operation)];
}

std::optional<LibraryEntityType> libraryEntityType(std::string_view text) noexcept {
    // The bound is the table's length, so a new entity type needs its enumerator, its table entry
    // and this number changed together.
    for (int i = 0; i < 5; ++i)
        if (kEntityTypes[i] == text) return static_cast<LibraryEntityType>(i);
    return std::nullopt;
}

std::optional<LibraryChangeOperation> libraryChangeOperation(std::string_view text) noexcept {
    for (int i = 0; i < 2; ++i)
        if (kOperations[i] == text) return static_cast<LibraryChangeOperation>(i);
    return std::nullopt;
}

LibraryEntityType json::Coding<LibraryEntityType>::read(const Json& j) {
    const auto text = Coding<std::string>::read(j);
    const auto value = libraryEntityType(text);
    if (!value) throw JsonError("unknown entity type \"" + text + "\"");
    return *value;
}

LibraryChangeOperation json::Coding<LibraryChangeOperation>::read(const Json& j) {
    const auto text = Coding<std::string>::read(j);
    const auto value = libraryChangeOperation(text);
    if (!value) throw JsonError("unknown change operation \"" + text + "\"");
    return *value;
}

json::Json LibraryChange::toJSON() const {
    json::Json object = json::Json::object();
    json::put(object, "revision", revision);
    json::put(object, "entityType", entityType);
    json::put(object, "entityID", entityID);
    json::put(object, "operation", operation);
    return object;
}

LibraryChange LibraryChange::fromJSON(const json::Json& j) {
    return LibraryChange{
        json::required<std::int64_t>(j, "revision"), json::required<LibraryEntityType>(j, "entityType"),
        json::required<UUID>(j, "entityID"), json::required<LibraryChangeOperation>(j, "operation")};
}

std::string ChangeLogCursor::encoded() const {
    // Written by hand: the members must come in this order, "revision" first.
    const std::string text =
        "{\"revision\":" + std::to_string(revision) + ",\"rowID\":" + std::to_string(rowID) + "}";
    return base64::encodeURL(text);
}

// Tries the plain number first, then the token. The two cannot be confused: a token from `encoded`
// starts with "e", the Base64 form of the opening brace, so it is never all digits. "42" gives
// revision 42, row 0.
std::optional<ChangeLogCursor> ChangeLogCursor::decode(std::string_view text) {
    // A plain decimal revision: an optional sign and digits, nothing else.
    if (!text.empty()) {
        std::string_view digits = text;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (!digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::int64_t value = 0;
            // `from_chars` accepts a leading minus but no plus, so the sign is stripped above and
            // only a minus is put back.
            const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
            const auto [end, error] =
                std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
            // A number too large for 64 bits or below zero, such as "-5", is not returned here but
            // falls through to the token attempt; "-0" passes as 0.
            if (error == std::errc() && end == signedDigits.data() + signedDigits.size() && value >= 0)
                return ChangeLogCursor{value, 0};
        }
    }

    const auto bytes = base64::decodeCursorToken(text);
    if (!bytes) return std::nullopt;
    try {
        const auto object = json::parse(*bytes);
        const ChangeLogCursor cursor{json::required<std::int64_t>(object, "revision"),
                                     json::required<std::int64_t>(object, "rowID")};
        // Valid JSON is not enough: a negative revision or row is refused, as in the plain form.
        if (cursor.revision < 0 || cursor.rowID < 0) return std::nullopt;
        return cursor;
    } catch (const std::exception&) {
        // Malformed JSON and missing or mistyped members arrive as exceptions and become an empty
        // result.
        return std::nullopt;
    }
}

TrackIdentityKey TrackIdentityKey::of(const LogicalTrack& track) {
    // Values are matched to fields by position, so this order must follow the declaration of
    // `TrackIdentityKey`.
    return TrackIdentityKey{
        track.assetID,   track.discNumber,          track.trackNumber,       track.title,
        track.performer, track.segmentStartSeconds, track.segmentEndSeconds, track.isVirtual};
}

// Segment bounds compare exactly, without tolerance, so a slightly shifted start makes a different
// key.
bool operator==(const TrackIdentityKey& a, const TrackIdentityKey& b) {
    return a.assetID == b.assetID && a.discNumber == b.discNumber && a.trackNumber == b.trackNumber &&
           sameText(a.title, b.title) && sameText(a.performer, b.performer) && a.start == b.start &&
           a.end == b.end && a.isVirtual == b.isVirtual;
}

} // namespace tolvar

std::size_t std::hash<tolvar::TrackIdentityKey>::operator()(const tolvar::TrackIdentityKey& key) const {
    using namespace tolvar;
    std::size_t seed = std::hash<UUID>{}(key.assetID);
    combine(seed, std::hash<std::int64_t>{}(key.discNumber));
    combine(seed, std::hash<std::int64_t>{}(key.trackNumber));
    combine(seed, std::hash<std::string>{}(text::nfc(key.title)));
    // Presence is mixed in before the value, so an absent performer and an empty one feed
    // different input to the hash, just as they compare unequal.
    combine(seed, key.performer ? 1 : 0);
    if (key.performer) combine(seed, std::hash<std::string>{}(text::nfc(*key.performer)));
    combine(seed, hashDouble(key.start));
    combine(seed, key.end ? 1 : 0);
    if (key.end) combine(seed, hashDouble(*key.end));
    combine(seed, key.isVirtual ? 1 : 0);
    return seed;
}
