#pragma once

#include "Model/LibraryModels.hpp"
#include "Platform/Date.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain records that the store hands out and takes in. Texts compare by canonical equivalence,
// letter case counting; optionals are equal only when both are absent or both equal.
// All records are plain values: any thread.
namespace tolvar {

// One configured music folder.
struct LibraryRoot {
    UUID id;
    std::filesystem::path url;

    // The folder compares by its exact text.
    friend bool operator==(const LibraryRoot& a, const LibraryRoot& b) {
        return a.id == b.id && a.url.native() == b.url.native();
    }
};

// One scan of one root.
struct ScanRunRecord {
    UUID id;
    UUID rootID;
    Date startedAt;
    std::optional<Date> finishedAt;
    std::string status; // "running", then "completed" or "failed"
    std::string phase;  // "inventory" when a run begins
    std::optional<Date> phaseStartedAt;
    std::int64_t assetCount = 0;
    std::int64_t trackCount = 0;
    std::int64_t processedCount = 0;
    std::int64_t totalCount = 0;
    std::vector<std::string> diagnostics; // stored joined with line feeds

    friend bool operator==(const ScanRunRecord& a, const ScanRunRecord& b);
};

// One image file known to the library.
struct ArtworkRecord {
    UUID id;
    UUID rootID;              // for a cache file, the identifier its writer filed it under
    std::string relativePath; // to the root, or to the store's artwork cache folder when isCache
    std::string mimeType;
    std::int64_t byteCount = 0;
    bool isCache = false;

    friend bool operator==(const ArtworkRecord& a, const ArtworkRecord& b);
};

// The kind of entity a change-log entry names; the raw text is stored and sent.
enum class LibraryEntityType { asset, track, album, artist, artwork };
// What happened to the entity.
enum class LibraryChangeOperation { upsert, delete_ }; // delete_ is "delete"

std::string_view rawValue(LibraryEntityType type) noexcept;
std::string_view rawValue(LibraryChangeOperation operation) noexcept;
// Exact, case-sensitive match of a raw text; anything else gives nothing.
std::optional<LibraryEntityType> libraryEntityType(std::string_view text) noexcept;
std::optional<LibraryChangeOperation> libraryChangeOperation(std::string_view text) noexcept;

// One change-log entry.
struct LibraryChange {
    std::int64_t revision = 0;
    LibraryEntityType entityType = LibraryEntityType::asset;
    UUID entityID;
    LibraryChangeOperation operation = LibraryChangeOperation::upsert;

    // {"entityID", "entityType", "operation", "revision"}, all always present.
    json::Json toJSON() const;
    // Throws json::JsonError on a missing key, an unknown raw text or an identifier that is not a UUID.
    static LibraryChange fromJSON(const json::Json& j);

    friend bool operator==(const LibraryChange&, const LibraryChange&) = default;
};

// A position in the change log: the revision and row of the last change the holder has seen.
struct ChangeLogCursor {
    std::int64_t revision = 0;
    std::int64_t rowID = 0;

    // Unpadded Base64url of the compact JSON {"revision":..,"rowID":..}.
    std::string encoded() const;
    // A token, or a plain decimal revision (row 0); nothing for any other text. Never throws.
    static std::optional<ChangeLogCursor> decode(std::string_view text);

    friend bool operator==(const ChangeLogCursor&, const ChangeLogCursor&) = default;
};

// One page of the change feed; nextCursor names the last change and is absent on an empty page.
struct ChangeLogPage {
    std::vector<LibraryChange> changes;
    std::optional<ChangeLogCursor> nextCursor;

    friend bool operator==(const ChangeLogPage&, const ChangeLogPage&) = default;
};

// A paired device or administration credential; never carries the token or the signing key.
struct PairedClient {
    UUID id;
    std::string label; // as given, untrimmed
    Date createdAt;
    std::optional<Date> lastSeenAt;

    friend bool operator==(const PairedClient& a, const PairedClient& b);
};

// The fields that make a rescanned track the same track, so that it keeps its identifier.
struct TrackIdentityKey {
    UUID assetID;
    std::int64_t discNumber = 0;
    std::int64_t trackNumber = 0;
    std::string title;
    std::optional<std::string> performer;
    double start = 0;
    std::optional<double> end;
    bool isVirtual = false;

    static TrackIdentityKey of(const LogicalTrack& track);

    friend bool operator==(const TrackIdentityKey& a, const TrackIdentityKey& b);
};

// The full result of committing one root's scan.
struct ScanCommit {
    std::int64_t revision = 0;
    LibraryScanResult snapshot; // the whole library after the commit
    std::vector<LibraryChange> changes;

    friend bool operator==(const ScanCommit&, const ScanCommit&) = default;
};

// The light result of committing one root's scan.
struct ScanCommitSummary {
    std::int64_t revision = 0;
    std::vector<LibraryChange> changes;
    std::int64_t totalAssetCount = 0;
    std::int64_t totalTrackCount = 0;
    std::int64_t totalAlbumCount = 0;
    std::int64_t totalArtistCount = 0;

    friend bool operator==(const ScanCommitSummary&, const ScanCommitSummary&) = default;
};

// --- Album facets, metadata gaps and artwork references ---

// How many albums carry one release year, or one genre (genres equal but for ASCII letter case
// count as one).
struct YearCount {
    std::int32_t year = 0;
    std::int32_t count = 0;
    friend bool operator==(const YearCount&, const YearCount&) = default;
};
struct GenreCount {
    std::string genre;
    std::int32_t count = 0;
    friend bool operator==(const GenreCount&, const GenreCount&) = default;
};
// Years newest first; genres by album count, then by name without regard to ASCII case.
struct AlbumFacets {
    std::vector<YearCount> years;
    std::vector<GenreCount> genres;
    friend bool operator==(const AlbumFacets&, const AlbumFacets&) = default;
};

// An artist or album without MusicBrainz identifier, and what else it lacks.
struct MetadataGapCandidate {
    std::string entityType; // "artist" or "album"
    UUID entityID;
    std::string title;                      // the artist's name or the album's title
    std::vector<std::string> missingFields; // from "mbid", "releaseYear", "genre", "cover", in that order
    friend bool operator==(const MetadataGapCandidate&, const MetadataGapCandidate&) = default;
};

struct MetadataGapCounts {
    std::int64_t artistsMissingMBID = 0;
    std::int64_t albumsMissingMBID = 0;
    std::int64_t albumsMissingYear = 0;
    std::int64_t albumsMissingCover = 0;
    std::int64_t albumsWithLocalYear = 0;
    friend bool operator==(const MetadataGapCounts&, const MetadataGapCounts&) = default;
};

// The administrator's switches for metadata-health scans.
struct MetadataHealthSettings {
    bool automaticEnrichment = false;
    bool fillArtwork = true;
    bool fillReleaseYear = true;
    bool fillGenre = true;
    bool fillAlbumArtist = true;

    json::Json toJSON() const;
    // All five members are required booleans. Throws json::JsonError.
    static MetadataHealthSettings fromJSON(const json::Json& j);
    friend bool operator==(const MetadataHealthSettings&, const MetadataHealthSettings&) = default;
};

// What applying one open metadata-health item needs.
struct MetadataHealthItemTarget {
    UUID runID;
    UUID albumID;
    std::string field;
    std::string suggestedValue;
    friend bool operator==(const MetadataHealthItemTarget&, const MetadataHealthItemTarget&) = default;
};

// The artwork of the album a track belongs to.
struct TrackArtworkReference {
    std::optional<UUID> artworkID;
    std::optional<UUID> enrichedArtworkID;
    friend bool operator==(const TrackArtworkReference&, const TrackArtworkReference&) = default;
};

namespace json {
template <> struct Coding<LibraryEntityType> {
    static Json write(LibraryEntityType value) { return std::string(rawValue(value)); }
    static LibraryEntityType read(const Json& j);
};
template <> struct Coding<LibraryChangeOperation> {
    static Json write(LibraryChangeOperation value) { return std::string(rawValue(value)); }
    static LibraryChangeOperation read(const Json& j);
};
} // namespace json

} // namespace tolvar

template <> struct std::hash<tolvar::LibraryEntityType> {
    std::size_t operator()(tolvar::LibraryEntityType type) const noexcept {
        return std::hash<std::string_view>{}(tolvar::rawValue(type));
    }
};

template <> struct std::hash<tolvar::LibraryChangeOperation> {
    std::size_t operator()(tolvar::LibraryChangeOperation operation) const noexcept {
        return std::hash<std::string_view>{}(tolvar::rawValue(operation));
    }
};

// Consistent with equality: the title hashes by its NFC form and -0 hashes like 0.
template <> struct std::hash<tolvar::TrackIdentityKey> {
    std::size_t operator()(const tolvar::TrackIdentityKey& key) const;
};
