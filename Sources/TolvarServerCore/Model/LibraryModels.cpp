/*
 * Implements comparison, JSON conversion and hashing for the library's value records, where a
 * record has them. Equality is written by hand wherever a record holds text, because a defaulted
 * one would compare bytes and tell canonically equivalent spellings apart; records that contain
 * other records reach the same text helpers through the inner equality. A type's toJSON and
 * fromJSON meet only in the member names, so a renamed or added member has to change in both.
 * Container kinds travel instead as one text, taken from a table that follows the enum order.
 */
#include "Model/LibraryModels.hpp"

#include "Model/CanonicalMetadata.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvar {

namespace {

// Indexed by Kind, so the order must follow the enum: dsf has the value 5 and entry 5 is "dsf". A
// kind added to the enum without an entry here would make rawValue read past the end.
constexpr std::array<std::string_view, 7> kContainerTexts = {"flac", "alac", "wav", "aiff",
                                                             "mp3",  "dsf",  "dff"};

bool sameText(const std::string& a, const std::string& b) { return text::canonicallyEqual(a, b); }

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Past the presence check, an empty `a` means both are absent, which counts as equal. Absent
    // against present empty text was already refused above.
    return !a || text::canonicallyEqual(*a, *b);
}

template <class T> bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
    // The four-iterator form also compares the lengths, so a list that is merely a prefix of the
    // other is unequal. Position counts too: the same elements in another order do not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Mixes one field's hash into the running seed. The old seed is shifted in each time, so the
// result depends on the order of the calls, and equal entries must feed their fields in one fixed
// sequence. The sums may wrap, which is well defined for unsigned values.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashDouble(double value) noexcept {
    // 0 and -0 are equal, so they must hash alike.
    if (value == 0) value = 0;
    // NaN needs no such step: it never equals itself, so equality demands nothing of its hash.
    return std::hash<double>{}(value);
}

std::size_t hashText(std::string_view value) {
    // ASCII text is already in NFC, so it is hashed without building a normalized copy. Both paths
    // must agree, since a non-ASCII text can normalize to ASCII: the Kelvin sign U+212A becomes
    // "K". They do, because the standard library hashes a string and a string_view of the same
    // characters alike.
    if (text::isASCII(value)) return std::hash<std::string_view>{}(value);
    return std::hash<std::string>{}(text::nfc(value));
}

} // namespace

// --- AudioContainer ---

std::string_view AudioContainer::rawValue() const noexcept { return kContainerTexts[kind]; }

std::optional<AudioContainer> AudioContainer::fromRawValue(std::string_view text) {
    // Searching through rawValue keeps the texts in one table, so reading and writing cannot drift
    // apart. A kind left out of allCases would be written but never read back.
    for (const auto container : allCases())
        if (container.rawValue() == text) return container;
    return std::nullopt;
}

// Accepts more spellings than fromRawValue: "wave" gives wav here but nothing there. An extension
// passed with its dot, such as ".flac", matches no entry.
std::optional<AudioContainer> AudioContainer::fromPathExtension(std::string_view pathExtension) {
    // The table keys are lower case, so the input is brought to that form once before the search:
    // "M4A" becomes "m4a" and gives alac. A key added with a capital letter would never match.
    const std::string lower = text::lowercased(pathExtension);
    static constexpr std::pair<std::string_view, Kind> kExtensions[] = {
        {"flac", flac}, {"m4a", alac}, {"alac", alac}, {"wav", wav}, {"wave", wav},   {"aif", aiff},
        {"aiff", aiff}, {"mp3", mp3},  {"dsf", dsf},   {"dff", dff}, {"dsdiff", dff},
    };
    for (const auto& [extension, kind] : kExtensions)
        if (lower == extension) return AudioContainer(kind);
    return std::nullopt;
}

const std::array<AudioContainer, 7>& AudioContainer::allCases() noexcept {
    // Static storage keeps the returned reference valid for the rest of the program.
    static constexpr std::array<AudioContainer, 7> kAll = {flac, alac, wav, aiff, mp3, dsf, dff};
    return kAll;
}

Json AudioContainer::toJSON() const { return std::string(rawValue()); }

AudioContainer AudioContainer::fromJSON(const Json& j) {
    const auto text = json::Coding<std::string>::read(j);
    const auto container = fromRawValue(text);
    // The refused text goes into the message. "FLAC" ends up here as well, because the raw text is
    // matched with its letter case.
    if (!container) throw json::JsonError("unknown audio container \"" + text + "\"");
    return *container;
}

// --- AudioTechnicalMetadata ---

bool AudioTechnicalMetadata::isEmpty() const noexcept {
    // Tests presence, not value: a record whose only member is a channel count of 0, or an empty
    // codec text, is not empty.
    return !codec && !durationSeconds && !bitrate && !sampleRate && !channels && !bitsPerSample;
}

Json AudioTechnicalMetadata::toJSON() const {
    Json j = Json::object();
    json::put(j, "codec", codec);
    json::put(j, "durationSeconds", durationSeconds);
    json::put(j, "bitrate", bitrate);
    json::put(j, "sampleRate", sampleRate);
    json::put(j, "channels", channels);
    json::put(j, "bitsPerSample", bitsPerSample);
    return j;
}

AudioTechnicalMetadata AudioTechnicalMetadata::fromJSON(const Json& j) {
    // Designated initializers must follow the declaration order of the struct, so reordering its
    // fields means reordering these lines too.
    return AudioTechnicalMetadata{
        .codec = json::optional<std::string>(j, "codec"),
        .durationSeconds = json::optional<double>(j, "durationSeconds"),
        .bitrate = json::optional<std::int64_t>(j, "bitrate"),
        .sampleRate = json::optional<std::int64_t>(j, "sampleRate"),
        .channels = json::optional<std::int64_t>(j, "channels"),
        .bitsPerSample = json::optional<std::int64_t>(j, "bitsPerSample"),
    };
}

// A NaN duration makes a record unequal even to its own copy, and that result carries up through
// PhysicalAsset to LibraryScanResult.
bool operator==(const AudioTechnicalMetadata& a, const AudioTechnicalMetadata& b) {
    return sameText(a.codec, b.codec) && a.durationSeconds == b.durationSeconds && a.bitrate == b.bitrate &&
           a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample;
}

// --- PhysicalAsset, LogicalTrack ---

bool operator==(const PhysicalAsset& a, const PhysicalAsset& b) {
    // `technical` compares through std::optional: two absent ones are equal, absent against a
    // present but empty record is not, and two present ones go to the operator above.
    return a.id == b.id && a.rootID == b.rootID && sameText(a.relativePath, b.relativePath) &&
           a.container == b.container && a.byteCount == b.byteCount &&
           a.modificationDate == b.modificationDate && a.technical == b.technical &&
           a.cueBacked == b.cueBacked;
}

// The segment bounds take part as exact doubles, so two virtual tracks that agree in all else
// still differ by their place in the asset, and a boundary moved by a tiny fraction makes a track
// unequal.
bool operator==(const LogicalTrack& a, const LogicalTrack& b) {
    return a.id == b.id && a.assetID == b.assetID && a.discNumber == b.discNumber &&
           a.trackNumber == b.trackNumber && sameText(a.title, b.title) &&
           sameText(a.performer, b.performer) && sameText(a.albumTitle, b.albumTitle) &&
           sameText(a.albumArtist, b.albumArtist) && a.releaseYear == b.releaseYear &&
           sameText(a.genre, b.genre) && a.segmentStartSeconds == b.segmentStartSeconds &&
           a.segmentEndSeconds == b.segmentEndSeconds && a.isVirtual == b.isVirtual;
}

// --- PlaybackSession ---

Json PlaybackSession::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "assetID", assetID);
    json::put(j, "clientID", clientID);
    json::put(j, "createdAt", createdAt);
    json::put(j, "lastSeenAt", lastSeenAt);
    json::put(j, "playCount", playCount);
    return j;
}

// A missing playCount is an error, not a count of 0: required members do not fall back on the
// struct's defaults. Only clientID and lastSeenAt may be missing.
PlaybackSession PlaybackSession::fromJSON(const Json& j) {
    return PlaybackSession{
        .id = json::required<UUID>(j, "id"),
        .assetID = json::required<UUID>(j, "assetID"),
        .clientID = json::optional<UUID>(j, "clientID"),
        .createdAt = json::required<Date>(j, "createdAt"),
        .lastSeenAt = json::optional<Date>(j, "lastSeenAt"),
        .playCount = json::required<std::int64_t>(j, "playCount"),
    };
}

// --- LibraryArtist ---

LibraryArtist LibraryArtist::make(UUID id, std::string name, std::optional<std::string> canonicalName,
                                  std::optional<std::string> mbid, std::optional<UUID> enrichedArtworkID,
                                  std::int64_t enrichedFlags, bool isCollectionCredit) {
    // Has to run before the initializer below, which moves `name` away; deriving the key after
    // that move would read a moved-from string.
    std::string canonical = canonicalName ? std::move(*canonicalName) : CanonicalMetadata::key(name);
    return LibraryArtist{
        .id = id,
        .name = std::move(name),
        .canonicalName = std::move(canonical),
        .mbid = std::move(mbid),
        .enrichedArtworkID = enrichedArtworkID,
        .enrichedFlags = enrichedFlags,
        .isCollectionCredit = isCollectionCredit,
    };
}

Json LibraryArtist::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "name", name);
    json::put(j, "canonicalName", canonicalName);
    json::put(j, "mbid", mbid);
    json::put(j, "enrichedArtworkID", enrichedArtworkID);
    json::put(j, "enrichedFlags", enrichedFlags);
    json::put(j, "isCollectionCredit", isCollectionCredit);
    return j;
}

// enrichedFlags and isCollectionCredit are required as well, although the struct gives them
// defaults, so JSON that omits either is refused.
LibraryArtist LibraryArtist::fromJSON(const Json& j) {
    return LibraryArtist{
        .id = json::required<UUID>(j, "id"),
        .name = json::required<std::string>(j, "name"),
        .canonicalName = json::required<std::string>(j, "canonicalName"),
        .mbid = json::optional<std::string>(j, "mbid"),
        .enrichedArtworkID = json::optional<UUID>(j, "enrichedArtworkID"),
        .enrichedFlags = json::required<std::int64_t>(j, "enrichedFlags"),
        .isCollectionCredit = json::required<bool>(j, "isCollectionCredit"),
    };
}

// name and canonicalName are compared separately, so a respelled name is a difference even when
// its canonical name stays the same.
bool operator==(const LibraryArtist& a, const LibraryArtist& b) {
    return a.id == b.id && sameText(a.name, b.name) && sameText(a.canonicalName, b.canonicalName) &&
           sameText(a.mbid, b.mbid) && a.enrichedArtworkID == b.enrichedArtworkID &&
           a.enrichedFlags == b.enrichedFlags && a.isCollectionCredit == b.isCollectionCredit;
}

// --- LibraryAlbum ---

Json LibraryAlbum::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "title", title);
    json::put(j, "artistID", artistID);
    json::put(j, "artworkID", artworkID);
    json::put(j, "discCount", discCount);
    json::put(j, "releaseYear", releaseYear);
    json::put(j, "genre", genre);
    json::put(j, "addedAt", addedAt);
    json::put(j, "mbid", mbid);
    json::put(j, "enrichedArtworkID", enrichedArtworkID);
    json::put(j, "enrichedReleaseYear", enrichedReleaseYear);
    json::put(j, "enrichedFlags", enrichedFlags);
    json::put(j, "suggestionFlags", suggestionFlags);
    return j;
}

// discCount and both flag members must be present; a missing one throws and does not read as 0.
LibraryAlbum LibraryAlbum::fromJSON(const Json& j) {
    return LibraryAlbum{
        .id = json::required<UUID>(j, "id"),
        .title = json::required<std::string>(j, "title"),
        .artistID = json::optional<UUID>(j, "artistID"),
        .artworkID = json::optional<UUID>(j, "artworkID"),
        .discCount = json::required<std::int64_t>(j, "discCount"),
        .releaseYear = json::optional<std::int64_t>(j, "releaseYear"),
        .genre = json::optional<std::string>(j, "genre"),
        .addedAt = json::optional<Date>(j, "addedAt"),
        .mbid = json::optional<std::string>(j, "mbid"),
        .enrichedArtworkID = json::optional<UUID>(j, "enrichedArtworkID"),
        .enrichedReleaseYear = json::optional<std::int64_t>(j, "enrichedReleaseYear"),
        .enrichedFlags = json::required<std::int64_t>(j, "enrichedFlags"),
        .suggestionFlags = json::required<std::int64_t>(j, "suggestionFlags"),
    };
}

// Compares the stored form, not the meaning: a releaseYear of 0 and an absent one both stand for
// no year, yet make two albums unequal. The same holds for an empty and an absent mbid.
bool operator==(const LibraryAlbum& a, const LibraryAlbum& b) {
    return a.id == b.id && sameText(a.title, b.title) && a.artistID == b.artistID &&
           a.artworkID == b.artworkID && a.discCount == b.discCount && a.releaseYear == b.releaseYear &&
           sameText(a.genre, b.genre) && a.addedAt == b.addedAt && sameText(a.mbid, b.mbid) &&
           a.enrichedArtworkID == b.enrichedArtworkID && a.enrichedReleaseYear == b.enrichedReleaseYear &&
           a.enrichedFlags == b.enrichedFlags && a.suggestionFlags == b.suggestionFlags;
}

// --- EnrichmentLogEntry ---

bool operator==(const EnrichmentLogEntry& a, const EnrichmentLogEntry& b) {
    return a.id == b.id && sameText(a.entityType, b.entityType) && a.entityID == b.entityID &&
           sameText(a.field, b.field) && sameText(a.source, b.source) && a.confidence == b.confidence &&
           sameText(a.value, b.value) && a.applied == b.applied && a.createdAt == b.createdAt;
}

// --- ArtistCredit ---

Json ArtistCredit::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "entityType", entityType);
    json::put(j, "entityID", entityID);
    json::put(j, "mainArtistID", mainArtistID);
    json::put(j, "featuredArtistID", featuredArtistID);
    json::put(j, "creditText", creditText);
    json::put(j, "normalizedCredit", normalizedCredit);
    return j;
}

ArtistCredit ArtistCredit::fromJSON(const Json& j) {
    return ArtistCredit{
        .id = json::required<UUID>(j, "id"),
        .entityType = json::required<std::string>(j, "entityType"),
        .entityID = json::required<UUID>(j, "entityID"),
        .mainArtistID = json::required<UUID>(j, "mainArtistID"),
        .featuredArtistID = json::optional<UUID>(j, "featuredArtistID"),
        .creditText = json::optional<std::string>(j, "creditText"),
        .normalizedCredit = json::optional<std::string>(j, "normalizedCredit"),
    };
}

// Both credit texts count: credits with the same normalizedCredit but differently worded
// creditText are unequal.
bool operator==(const ArtistCredit& a, const ArtistCredit& b) {
    return a.id == b.id && sameText(a.entityType, b.entityType) && a.entityID == b.entityID &&
           a.mainArtistID == b.mainArtistID && a.featuredArtistID == b.featuredArtistID &&
           sameText(a.creditText, b.creditText) && sameText(a.normalizedCredit, b.normalizedCredit);
}

// --- LibraryScanResult ---

bool operator==(const LibraryScanResult& a, const LibraryScanResult& b) {
    // Diagnostics need their own predicate, because sameList would compare the strings byte by
    // byte; the record lists can use it since their element types bring their own equality.
    return sameList(a.assets, b.assets) && sameList(a.logicalTracks, b.logicalTracks) &&
           sameList(a.artists, b.artists) && sameList(a.albums, b.albums) &&
           std::equal(a.diagnostics.begin(), a.diagnostics.end(), b.diagnostics.begin(), b.diagnostics.end(),
                      [](const std::string& x, const std::string& y) { return sameText(x, y); }) &&
           a.isUnchanged == b.isUnchanged;
}

} // namespace tolvar

// Hashes the raw text, not the enum number, so the result does not depend on the order of the
// kinds.
std::size_t std::hash<tolvar::AudioContainer>::operator()(tolvar::AudioContainer container) const noexcept {
    return std::hash<std::string_view>{}(container.rawValue());
}

std::size_t std::hash<tolvar::EnrichmentLogEntry>::operator()(const tolvar::EnrichmentLogEntry& entry) const {
    using namespace tolvar;
    std::size_t seed = 0;
    combine(seed, std::hash<UUID>{}(entry.id));
    combine(seed, hashText(entry.entityType));
    combine(seed, std::hash<UUID>{}(entry.entityID));
    combine(seed, hashText(entry.field));
    combine(seed, hashText(entry.source));
    combine(seed, hashDouble(entry.confidence));
    // Adding 1 sets a present value apart from an absent one, which contributes 0, even if a
    // text's own hash is 0.
    combine(seed, entry.value ? hashText(*entry.value) + 1 : 0);
    combine(seed, std::hash<bool>{}(entry.applied));
    // Goes through hashDouble because dates on either side of a signed zero compare equal as well.
    combine(seed, hashDouble(entry.createdAt.secondsSince1970));
    return seed;
}
