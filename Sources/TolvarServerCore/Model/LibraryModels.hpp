#pragma once

#include "Platform/Date.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The value records in which the library travels between scanner, store and API.
//
// Equality rules shared by every record here (the scan commit relies on them to tell changed entities
// from unchanged ones): fields compare in declaration order; an optional present on one side and
// absent on the other is unequal; texts are equal when their NFC forms are equal, letter case
// counting; doubles compare as IEEE values (NaN is unequal to itself); dates compare exactly.
//
// All records are plain values: any thread.
namespace tolvar {

using Json = json::Json;

// The container kind of an audio file. `AudioContainer::flac` etc. name the cases; the raw text is
// also the stored form and the JSON form.
struct AudioContainer {
    enum Kind : std::uint8_t { flac, alac, wav, aiff, mp3, dsf, dff };

    Kind kind = flac;

    constexpr AudioContainer() noexcept = default;
    constexpr AudioContainer(Kind k) noexcept : kind(k) {}

    std::string_view rawValue() const noexcept;
    // Exact match of the raw text, letter case included; anything else gives nothing.
    static std::optional<AudioContainer> fromRawValue(std::string_view text);
    // The container of a file-name extension (without the dot), letter case ignored; nothing when
    // the extension is not an audio kind.
    static std::optional<AudioContainer> fromPathExtension(std::string_view pathExtension);
    // The seven cases in declaration order.
    static const std::array<AudioContainer, 7>& allCases() noexcept;

    Json toJSON() const;
    // Throws json::JsonError for any text that is not one of the seven raw values.
    static AudioContainer fromJSON(const Json& j);

    friend bool operator==(AudioContainer, AudioContainer) = default;
};

// Technical facts about an asset's audio, each optional.
struct AudioTechnicalMetadata {
    std::optional<std::string> codec{};
    std::optional<double> durationSeconds{};
    std::optional<std::int64_t> bitrate{};
    std::optional<std::int64_t> sampleRate{};
    std::optional<std::int64_t> channels{};
    std::optional<std::int64_t> bitsPerSample{};

    bool isEmpty() const noexcept;

    // Absent members are left out, so an empty record is written as {}.
    Json toJSON() const;
    // Every member optional; missing or null reads as absent; a wrong type throws json::JsonError.
    static AudioTechnicalMetadata fromJSON(const Json& j);

    friend bool operator==(const AudioTechnicalMetadata& a, const AudioTechnicalMetadata& b);
};

// One audio file under a library root. No JSON form: the API has its own wire record.
struct PhysicalAsset {
    UUID id{};
    UUID rootID{};
    std::string relativePath{}; // components separated by "/"
    AudioContainer container{};
    std::int64_t byteCount = 0;
    Date modificationDate{};
    std::optional<AudioTechnicalMetadata> technical{};
    bool cueBacked = false;

    friend bool operator==(const PhysicalAsset& a, const PhysicalAsset& b);
};

// One playable track; a cue sheet cuts several virtual tracks from one asset.
struct LogicalTrack {
    UUID id{};
    UUID assetID{};
    std::int64_t discNumber = 0;
    std::int64_t trackNumber = 0;
    std::string title{};
    std::optional<std::string> performer{};
    std::optional<std::string> albumTitle{};
    std::optional<std::string> albumArtist{};
    std::optional<std::int64_t> releaseYear{};
    std::optional<std::string> genre{};
    double segmentStartSeconds = 0;
    std::optional<double> segmentEndSeconds{};
    bool isVirtual = false;

    friend bool operator==(const LogicalTrack& a, const LogicalTrack& b);
};

// One listening session of a client on one asset.
struct PlaybackSession {
    UUID id{};
    UUID assetID{};
    std::optional<UUID> clientID{};
    Date createdAt{};
    std::optional<Date> lastSeenAt{};
    std::int64_t playCount = 0;

    Json toJSON() const;
    // Throws json::JsonError on a missing required member or a wrong type.
    static PlaybackSession fromJSON(const Json& j);

    friend bool operator==(const PlaybackSession&, const PlaybackSession&) = default;
};

// The bits of `enrichedFlags`: which members online enrichment filled.
namespace MetadataEnrichmentFlags {
inline constexpr std::int64_t artwork = 1;
inline constexpr std::int64_t artistImage = 2;
inline constexpr std::int64_t releaseDate = 4;
inline constexpr std::int64_t mbid = 8;
} // namespace MetadataEnrichmentFlags

// One artist or artist credit, derived from the tracks.
struct LibraryArtist {
    UUID id{};
    std::string name{};
    std::string canonicalName{};
    std::optional<std::string> mbid{}; // absent or empty: none known
    std::optional<UUID> enrichedArtworkID{};
    std::int64_t enrichedFlags = 0;
    bool isCollectionCredit = false;

    // An absent canonical name becomes CanonicalMetadata::key(name); a present one, empty text
    // included, is kept as given.
    static LibraryArtist make(UUID id, std::string name, std::optional<std::string> canonicalName,
                              std::optional<std::string> mbid, std::optional<UUID> enrichedArtworkID,
                              std::int64_t enrichedFlags, bool isCollectionCredit);

    Json toJSON() const;
    // "canonicalName" is required here (no key is derived); throws json::JsonError.
    static LibraryArtist fromJSON(const Json& j);

    friend bool operator==(const LibraryArtist& a, const LibraryArtist& b);
};

// One album, derived from the tracks; the enriched members sit beside the library ones.
struct LibraryAlbum {
    UUID id{};
    std::string title{};
    std::optional<UUID> artistID{};
    std::optional<UUID> artworkID{};
    std::int64_t discCount = 0;
    std::optional<std::int64_t> releaseYear{}; // absent or 0: no year
    std::optional<std::string> genre{};
    std::optional<Date> addedAt{};
    std::optional<std::string> mbid{}; // absent or empty: none known
    std::optional<UUID> enrichedArtworkID{};
    std::optional<std::int64_t> enrichedReleaseYear{};
    std::int64_t enrichedFlags = 0;
    std::int64_t suggestionFlags = 0;

    Json toJSON() const;
    // Throws json::JsonError.
    static LibraryAlbum fromJSON(const Json& j);

    friend bool operator==(const LibraryAlbum& a, const LibraryAlbum& b);
};

// One audit row of online metadata enrichment. No JSON form.
struct EnrichmentLogEntry {
    UUID id{};
    std::string entityType{}; // "artist" or "album"
    UUID entityID{};
    std::string field{}; // "mbid", "release_date", "release_date_correction" or "artwork"
    std::string source{};
    double confidence = 0;
    std::optional<std::string> value{};
    bool applied = false;
    Date createdAt{};

    friend bool operator==(const EnrichmentLogEntry& a, const EnrichmentLogEntry& b);
};

// Links an album or a track to its main artist and, when the credit names one, a featured artist.
struct ArtistCredit {
    UUID id{};
    std::string entityType{}; // "album" or "track"
    UUID entityID{};
    UUID mainArtistID{};
    std::optional<UUID> featuredArtistID{};
    std::optional<std::string> creditText{};
    std::optional<std::string> normalizedCredit{};

    Json toJSON() const;
    // Throws json::JsonError.
    static ArtistCredit fromJSON(const Json& j);

    friend bool operator==(const ArtistCredit& a, const ArtistCredit& b);
};

// The remembered state of one audio file. Equality is exact; the scanner applies its own tolerance.
struct LibraryAssetFileState {
    std::int64_t byteCount = 0;
    Date modificationDate{};

    friend bool operator==(const LibraryAssetFileState&, const LibraryAssetFileState&) = default;
};

// What one scan of one root produces, or a whole library state.
struct LibraryScanResult {
    std::vector<PhysicalAsset> assets{};
    std::vector<LogicalTrack> logicalTracks{};
    std::vector<LibraryArtist> artists{}; // a scan leaves it empty; the commit derives artists
    std::vector<LibraryAlbum> albums{};   // likewise
    std::vector<std::string> diagnostics{};
    bool isUnchanged = false;
    // Relative paths of the audio files read by this scan whose reply showed no picture stream: no
    // embedded cover needs to be extracted from them. Not compared.
    std::vector<std::string> pathsWithoutPicture{};
    // Size and time, by relative path, of the cue sheets this scan linked to a file: what lets the
    // next whole-root scan of an unchanged root with sheets end after the inventory. Not compared.
    std::unordered_map<std::string, LibraryAssetFileState> cueSheetStates{};
    // Size and time, by relative path, of the images a folder cover may be taken from, remembered
    // beside the sheets (a whole-root scan only), and the folders (relative, "" for the root) whose
    // images differ from the remembered ones: their covers are looked for again. Not compared.
    std::unordered_map<std::string, LibraryAssetFileState> coverImageStates{};
    std::vector<std::string> changedCoverFolders{};
    // Set when a whole-root scan found a single known audio file changed and nothing else, and read
    // that file alone: the result holds only it and is committed as a scan of that file. Not compared.
    std::optional<std::string> soleChangedPath{};

    friend bool operator==(const LibraryScanResult& a, const LibraryScanResult& b);
};

} // namespace tolvar

template <> struct std::hash<tolvar::AudioContainer> {
    std::size_t operator()(tolvar::AudioContainer container) const noexcept;
};

// Consistent with equality: texts hash by their NFC form, and -0 hashes like 0.
template <> struct std::hash<tolvar::EnrichmentLogEntry> {
    std::size_t operator()(const tolvar::EnrichmentLogEntry& entry) const;
};
