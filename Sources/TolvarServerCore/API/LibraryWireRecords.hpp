/*
 * Carries library data between the server's model objects and JSON. The snapshot types take what
 * they need from a model object in their constructors, the reply types gather snapshots beside a
 * revision number, and toJSON and fromJSON convert each record as a tree, nested records included.
 * The snapshot and entity list replies are also written straight to text by WireEncoding.cpp,
 * which names every member by hand. A member added, renamed or made optional in a type those
 * replies use must therefore change there too, or the two outputs drift apart. SnapshotCursor
 * packs a paging position into a single text token.
 */
#pragma once

#include "Model/LibraryModels.hpp"
#include "Model/SearchContracts.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"
#include "Store/StoreRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The wire forms of library entities and the replies that carry them. Each writes its members under
// their own names with absent optionals left out (never null), and reads back strictly: a missing or
// mistyped required member throws json::JsonError. Dates travel as wire-format text.
// All records are plain values: any thread.
namespace tolvar {

// WireEncoding.cpp has its own member list for this type. A new field left out there still
// compiles but is absent from the streamed replies.
struct AlbumSnapshot {
    UUID id{};
    std::string title{};
    std::optional<std::string> artistName{};
    std::optional<UUID> artistID{};
    std::optional<UUID> artworkID{};
    std::int64_t discCount = 0;
    std::optional<std::int64_t> releaseYear{};
    std::optional<std::string> genre{};
    std::optional<std::string> addedAt{};
    std::optional<std::string> mbid{};
    // Kept apart from artworkID, so both identifiers can travel in one album and the reader
    // decides between them.
    std::optional<UUID> enrichedArtworkID{};
    std::optional<std::int64_t> enrichedReleaseYear{};
    // The two flag fields are plain integers, so the streaming writer sends a zero as
    // "enrichedFlags":0 instead of leaving the member out.
    std::int64_t enrichedFlags = 0;
    std::int64_t suggestionFlags = 0;

    // Needed because the constructor below suppresses the implicit one, while AlbumDetailResponse
    // starts its album member from an empty value.
    AlbumSnapshot() = default;
    AlbumSnapshot(const LibraryAlbum& album, std::optional<std::string> artistName);

    json::Json toJSON() const;
    static AlbumSnapshot fromJSON(const json::Json& j);
    // Compares all fields, so a new one joins the comparison by itself. An absent optional differs
    // from one that holds an empty string or zero.
    friend bool operator==(const AlbumSnapshot&, const AlbumSnapshot&) = default;
};

struct TrackSnapshot {
    UUID id{};
    // Not optional, unlike the album and artist identifiers below: every track names an asset.
    UUID playbackAssetID{};
    std::optional<UUID> albumID{};
    std::optional<UUID> trackArtistID{};
    std::optional<UUID> albumArtistID{};
    std::int64_t discNumber = 0;
    std::int64_t trackNumber = 0;
    std::string title{};
    std::optional<std::string> performer{};
    std::optional<std::string> albumTitle{};
    // Written as a floating value even when whole: 0 becomes 0.0 and 180 becomes 180.0.
    double segmentStartSeconds = 0;
    // Absent is not the same as 0: an absent end leaves the member out, while a zero end is
    // written as 0.0.
    std::optional<double> segmentEndSeconds{};
    bool isVirtual = false;
    std::optional<UUID> artworkID{};
    std::optional<UUID> enrichedArtworkID{};

    TrackSnapshot() = default;
    // Derives the album and artist identifiers the way the scan commit derives its albums and artists.
    TrackSnapshot(const LogicalTrack& track, std::optional<UUID> artworkID,
                  std::optional<UUID> enrichedArtworkID);

    json::Json toJSON() const;
    static TrackSnapshot fromJSON(const json::Json& j);
    // Follows floating-point rules for the segment bounds, so a track whose start is NaN is not
    // even equal to itself.
    friend bool operator==(const TrackSnapshot&, const TrackSnapshot&) = default;
};

struct ArtistSnapshot {
    UUID id{};
    std::string name{};
    std::string canonicalName{};
    std::optional<std::string> mbid{};
    std::optional<UUID> enrichedImageID{};
    std::optional<UUID> avatarArtworkID{};
    std::int64_t enrichedFlags = 0;
    bool isCollectionCredit = false;
    // Absent when no count was given, which a reader can tell from a known count of 0, written as
    // "albumCount":0.
    std::optional<std::int64_t> albumCount{};

    ArtistSnapshot() = default;
    // The avatar is the enriched artwork when there is one, else the representative artwork given.
    ArtistSnapshot(const LibraryArtist& artist, std::optional<UUID> representativeArtworkID,
                   std::optional<std::int64_t> albumCount);

    json::Json toJSON() const;
    static ArtistSnapshot fromJSON(const json::Json& j);
    friend bool operator==(const ArtistSnapshot&, const ArtistSnapshot&) = default;
};

// Root, relative path and modification date stay on the server.
struct AssetSnapshot {
    UUID id{};
    AudioContainer container{};
    std::int64_t byteCount = 0;
    // Travels as a nested object. When absent, the whole "technical" member is left out, not
    // written as an empty object.
    std::optional<AudioTechnicalMetadata> technical{};
    bool cueBacked = false;

    AssetSnapshot() = default;
    // Explicit, so a PhysicalAsset never turns into its reduced wire form by a silent conversion.
    explicit AssetSnapshot(const PhysicalAsset& asset);

    json::Json toJSON() const;
    static AssetSnapshot fromJSON(const json::Json& j);
    friend bool operator==(const AssetSnapshot&, const AssetSnapshot&) = default;
};

// Both lists keep the order of their rows on the wire, and equality compares them in order: the
// same rows arranged differently make unequal facets.
struct SnapshotFacets {
    struct YearCount {
        std::int64_t year = 0;
        std::int64_t count = 0;
        json::Json toJSON() const;
        static YearCount fromJSON(const json::Json& j);
        friend bool operator==(const YearCount&, const YearCount&) = default;
    };
    struct GenreCount {
        std::string genre{};
        std::int64_t count = 0;
        json::Json toJSON() const;
        static GenreCount fromJSON(const json::Json& j);
        friend bool operator==(const GenreCount&, const GenreCount&) = default;
    };

    std::vector<YearCount> years{};
    std::vector<GenreCount> genres{};

    SnapshotFacets() = default;
    explicit SnapshotFacets(const AlbumFacets& facets);

    json::Json toJSON() const;
    static SnapshotFacets fromJSON(const json::Json& j);
    friend bool operator==(const SnapshotFacets&, const SnapshotFacets&) = default;
};

// The four plain lists are written even when empty, as [], while the optional members disappear
// when unset. The streaming counterpart of toJSON is wire::encode, and both must yield the same
// members.
struct SnapshotResponse {
    std::int64_t serverRevision = 0;
    std::vector<AssetSnapshot> assets{};
    std::vector<TrackSnapshot> tracks{};
    std::vector<ArtistSnapshot> artists{};
    std::vector<AlbumSnapshot> albums{};
    std::optional<std::string> nextPageCursor{};
    std::optional<SnapshotFacets> facets{};
    // Has three states: unset leaves the member out, an empty list is written as [], and a filled
    // list is written in full. Code that sets an empty list to mean "not included" would change
    // the reply.
    std::optional<std::vector<AlbumSnapshot>> recentlyAddedAlbums{};
    std::optional<std::string> syncCursor{};

    json::Json toJSON() const;
    static SnapshotResponse fromJSON(const json::Json& j);
    friend bool operator==(const SnapshotResponse&, const SnapshotResponse&) = default;
};

struct LibraryBootstrapResponse {
    std::int64_t serverRevision = 0;
    // The counts are stored separately from the lists below; nothing in the record ties albumCount
    // to albums.size().
    std::int64_t albumCount = 0;
    std::int64_t artistCount = 0;
    std::int64_t trackCount = 0;
    std::vector<AlbumSnapshot> albums{};
    std::vector<ArtistSnapshot> artists{};
    // A plain list here, unlike the optional of the same name in SnapshotResponse, so it has no
    // unset state.
    std::vector<AlbumSnapshot> recentlyAddedAlbums{};

    json::Json toJSON() const;
    static LibraryBootstrapResponse fromJSON(const json::Json& j);
    friend bool operator==(const LibraryBootstrapResponse&, const LibraryBootstrapResponse&) = default;
};

// Also streamed by wire::encode. Both lists are written in each reply, so one that holds artists
// alone still carries "albums":[].
struct EntityListResponse {
    std::int64_t serverRevision = 0;
    std::vector<ArtistSnapshot> artists{};
    std::vector<AlbumSnapshot> albums{};
    // The totals are independent of the list lengths: a reply may hold 50 albums and a total of
    // 1200, or leave the total out.
    std::optional<std::int64_t> totalAlbums{};
    std::optional<std::int64_t> totalArtists{};

    json::Json toJSON() const;
    static EntityListResponse fromJSON(const json::Json& j);
    friend bool operator==(const EntityListResponse&, const EntityListResponse&) = default;
};

struct AlbumDetailResponse {
    std::int64_t serverRevision = 0;
    AlbumSnapshot album{};
    std::vector<TrackSnapshot> tracks{};
    std::vector<AssetSnapshot> assets{};
    // A second place for the artist's name, besides album.artistName. The record does not keep the
    // two in step, so whoever fills it must set both.
    std::optional<std::string> artistName{};

    json::Json toJSON() const;
    static AlbumDetailResponse fromJSON(const json::Json& j);
    friend bool operator==(const AlbumDetailResponse&, const AlbumDetailResponse&) = default;
};

struct ArtistDetailResponse {
    std::int64_t serverRevision = 0;
    ArtistSnapshot artist{};
    std::vector<AlbumSnapshot> albums{};
    std::vector<TrackSnapshot> tracks{};
    std::vector<AssetSnapshot> assets{};

    json::Json toJSON() const;
    static ArtistDetailResponse fromJSON(const json::Json& j);
    friend bool operator==(const ArtistDetailResponse&, const ArtistDetailResponse&) = default;
};

struct TrackResponse {
    std::int64_t serverRevision = 0;
    TrackSnapshot track{};

    json::Json toJSON() const;
    static TrackResponse fromJSON(const json::Json& j);
    friend bool operator==(const TrackResponse&, const TrackResponse&) = default;
};

struct TrackBatchResponse {
    std::int64_t serverRevision = 0;
    std::vector<TrackSnapshot> tracks{};
    std::vector<AssetSnapshot> assets{};

    json::Json toJSON() const;
    static TrackBatchResponse fromJSON(const json::Json& j);
    friend bool operator==(const TrackBatchResponse&, const TrackBatchResponse&) = default;
};

// Holds LibraryChange values directly, with no snapshot type between, so the model type shapes the
// wire form. The defaulted equality also needs LibraryChange to be comparable.
struct ChangeResponse {
    std::int64_t serverRevision = 0;
    std::vector<LibraryChange> changes{};
    std::optional<std::string> nextCursor{};

    json::Json toJSON() const;
    static ChangeResponse fromJSON(const json::Json& j);
    friend bool operator==(const ChangeResponse&, const ChangeResponse&) = default;
};

struct SearchResponse {
    std::int64_t serverRevision = 0;
    std::vector<SearchResult> results{};

    json::Json toJSON() const;
    static SearchResponse fromJSON(const json::Json& j);
    friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

// Status and times are plain text with no check on their values. Equality compares the text, so
// one instant written in two ways counts as different.
struct ScanInfo {
    std::string status{};
    std::optional<std::string> startedAt{};
    std::optional<std::string> finishedAt{};
    std::int64_t assetCount = 0;
    std::int64_t trackCount = 0;

    json::Json toJSON() const;
    static ScanInfo fromJSON(const json::Json& j);
    friend bool operator==(const ScanInfo&, const ScanInfo&) = default;
};

struct ServerInfoResponse {
    std::string serverVersion{};
    std::int64_t apiVersion = 0;
    std::string serverInstanceID{};
    std::string hostName{};
    // Named differently from the serverRevision of the other replies, so code that reads a
    // revision from any reply has to treat this one apart.
    std::int64_t libraryRevision = 0;
    std::int64_t trackCount = 0;
    std::int64_t assetCount = 0;
    std::int64_t albumCount = 0;
    std::int64_t artistCount = 0;
    std::optional<ScanInfo> lastScan{};

    json::Json toJSON() const;
    static ServerInfoResponse fromJSON(const json::Json& j);
    friend bool operator==(const ServerInfoResponse&, const ServerInfoResponse&) = default;
};

// Where a snapshot page begins: a generation and an offset into its track order. Travels as
// unpadded Base64url of the compact JSON {"generation":..,"offset":..}.
struct SnapshotCursor {
    std::int64_t generation = 0;
    // Zero is a valid offset, the start of the order. A negative one does not survive a round
    // trip, because decode refuses it.
    std::int64_t offset = 0;

    // Generation 7 with offset 500 gives {"generation":7,"offset":500}, 29 bytes, and so a token
    // of 39 characters without its one padding sign.
    std::string encoded() const;
    // Nothing for a token that is not Base64url (padding tolerated), not such an object, or whose
    // offset is negative. Never throws.
    static std::optional<SnapshotCursor> decode(std::string_view token);

    json::Json toJSON() const;
    // Throws on a missing or mistyped member like the other records, where decode answers the same
    // failure with an empty optional.
    static SnapshotCursor fromJSON(const json::Json& j);
    friend bool operator==(const SnapshotCursor&, const SnapshotCursor&) = default;
};

} // namespace tolvar
