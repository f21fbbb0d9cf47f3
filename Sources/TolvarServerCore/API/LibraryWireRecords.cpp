/*
 * Turns library model objects into the records the API sends, and converts those records to JSON
 * and back. The snapshot constructors copy fields from the model; a track also gets album and
 * artist identifiers derived from its names, through a cache that the whole process shares under a
 * mutex. The reply records wrap these snapshots with a server revision. Each `toJSON` and its
 * `fromJSON` spell the same keys by hand, so a renamed key has to change in both. `fromJSON` takes
 * what the JSON holds and derives nothing again. The page cursor adds a text encoding on top, and
 * its decoder answers malformed input with an empty result.
 */
#include "API/LibraryWireRecords.hpp"

#include "Model/CanonicalMetadata.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Date.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tolvar {

using json::Json;

namespace {

// Identifiers derived from names, remembered: a full sync derives the same few thousand album and
// artist identifiers for a hundred thousand tracks, and each derivation folds and hashes the names.
// Any thread: guarded by `mutex_`.
class DerivedIdentifiers {
public:
    // Builds one text key from both parts. Title "A+B" without an artist gives "3:A+B-", while
    // title "A" with artist "B-" gives "1:A+B-"; without the length both would read "A+B-". The
    // sign after the title also keeps a missing artist ("-") apart from an empty one ("+" and
    // nothing more).
    UUID album(const std::string& title, const std::optional<std::string>& artist) {
        // The title's length first, so that no title and artist pair can spell another's key.
        std::string key = std::to_string(title.size()) + ":" + title + (artist ? "+" + *artist : "-");
        // The lambda captures by reference, which holds because `remembered` runs it before
        // returning and doesn't keep it.
        return remembered(albums_, key, [&] { return CanonicalMetadata::albumID(title, artist); });
    }
    // A name alone can't be ambiguous, so it is the key as it stands, with no trimming or case
    // change. Two spellings of a name therefore take two entries, even if they derive the same
    // identifier.
    UUID artist(const std::string& name) {
        return remembered(artists_, name, [&] { return CanonicalMetadata::artistID(name); });
    }

private:
    // Applies to each map separately, so the two together can hold up to 400000 entries.
    static constexpr std::size_t kLimit = 200000;

    // Looks the key up under the lock, derives outside it on a miss, then locks again to store.
    // Two threads that miss on the same key both derive it, which costs time but does no harm, as
    // the same names are passed in. If `derive` throws, nothing is stored and the next call tries
    // again.
    template <class Derive>
    UUID remembered(std::unordered_map<std::string, UUID>& map, const std::string& key, Derive&& derive) {
        {
            // The inner braces end this lock before the derivation. The mutex isn't recursive, so
            // holding it to the second lock below would deadlock.
            std::lock_guard lock(mutex_);
            if (const auto found = map.find(key); found != map.end()) return found->second;
        }
        // Runs unlocked so that one thread's slow folding and hashing doesn't hold up others whose
        // keys are already in the map.
        const UUID id = derive();
        std::lock_guard lock(mutex_);
        // A full map is emptied as a whole instead of tracking which entries are old: with 200000
        // entries stored, the next miss clears them and leaves just its own. This loses only saved
        // work, since identifiers are handed out by value and can be derived again.
        if (map.size() >= kLimit) map.clear();
        // `emplace` leaves an existing entry alone, so when another thread stored this key in the
        // meantime, its entry stays.
        map.emplace(key, id);
        return id;
    }

    // One mutex covers both maps, so album and artist look-ups also wait for each other, though
    // only for the length of a map operation.
    std::mutex mutex_;
    // Keyed by the combined text that `album` builds, not by the bare title.
    std::unordered_map<std::string, UUID> albums_;
    // Kept apart from the albums so that an artist name that happens to look like an album key
    // can't return an album's identifier.
    std::unordered_map<std::string, UUID> artists_;
};

// The local static is built on first use, and C++ makes that safe when several threads arrive at
// once. Every caller gets the same object, which is what lets one request profit from names met in
// another.
DerivedIdentifiers& derivedIdentifiers() {
    static DerivedIdentifiers identifiers;
    return identifiers;
}

} // namespace

// --- AlbumSnapshot ---

AlbumSnapshot::AlbumSnapshot(const LibraryAlbum& album, std::optional<std::string> artistName_)
    : id(album.id), title(album.title), artistName(std::move(artistName_)), artistID(album.artistID),
      artworkID(album.artworkID), discCount(album.discCount), releaseYear(album.releaseYear),
      genre(album.genre), mbid(album.mbid), enrichedArtworkID(album.enrichedArtworkID),
      enrichedReleaseYear(album.enrichedReleaseYear), enrichedFlags(album.enrichedFlags),
      suggestionFlags(album.suggestionFlags) {
    // The wire carries the date as text, so it is formatted here and not in the initialiser list.
    // An album without a date leaves the field unset instead of sending a made-up one.
    if (album.addedAt) addedAt = dates::iso8601Milliseconds(*album.addedAt);
}

// The enriched artwork and year go out beside the plain ones under their own keys; nothing is
// merged here, so the choice between them is left to the reader.
Json AlbumSnapshot::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "title", title);
    json::put(j, "artistName", artistName);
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

// Starts from a default record and fills it key by key. The fields read with `json::optional` may
// be unset in the result, so callers must test them before use.
AlbumSnapshot AlbumSnapshot::fromJSON(const Json& j) {
    AlbumSnapshot album;
    album.id = json::required<UUID>(j, "id");
    album.title = json::required<std::string>(j, "title");
    album.artistName = json::optional<std::string>(j, "artistName");
    album.artistID = json::optional<UUID>(j, "artistID");
    album.artworkID = json::optional<UUID>(j, "artworkID");
    album.discCount = json::required<std::int64_t>(j, "discCount");
    album.releaseYear = json::optional<std::int64_t>(j, "releaseYear");
    album.genre = json::optional<std::string>(j, "genre");
    // Stays text: the date isn't parsed here, so a malformed one passes through unnoticed.
    album.addedAt = json::optional<std::string>(j, "addedAt");
    album.mbid = json::optional<std::string>(j, "mbid");
    album.enrichedArtworkID = json::optional<UUID>(j, "enrichedArtworkID");
    album.enrichedReleaseYear = json::optional<std::int64_t>(j, "enrichedReleaseYear");
    album.enrichedFlags = json::required<std::int64_t>(j, "enrichedFlags");
    album.suggestionFlags = json::required<std::int64_t>(j, "suggestionFlags");
    return album;
}

// --- TrackSnapshot ---

TrackSnapshot::TrackSnapshot(const LogicalTrack& track, std::optional<UUID> artworkID_,
                             std::optional<UUID> enrichedArtworkID_)
    : id(track.id), playbackAssetID(track.assetID), discNumber(track.discNumber),
      trackNumber(track.trackNumber), title(track.title), performer(track.performer),
      albumTitle(track.albumTitle), segmentStartSeconds(track.segmentStartSeconds),
      segmentEndSeconds(track.segmentEndSeconds), isVirtual(track.isVirtual), artworkID(artworkID_),
      enrichedArtworkID(enrichedArtworkID_) {
    // Falls back to the performer only when the album artist is unset; one that is set but empty
    // still wins. Both branches are members of `track`, so the reference binds without a copy. For
    // a track with performer "Ana" and no album artist, the album is derived with "Ana", and the
    // track artist and album artist identifiers come out equal.
    const std::optional<std::string>& albumArtistName =
        track.albumArtist ? track.albumArtist : track.performer;
    auto& identifiers = derivedIdentifiers();
    // A missing or blank title leaves `albumID` unset, so such tracks aren't gathered into one
    // nameless album.
    if (track.albumTitle) {
        // Only the derivation uses the trimmed title: " Blue " and "Blue" by the same artist share
        // an album identifier, while the `albumTitle` field keeps the text as the track has it.
        const std::string trimmedTitle = text::trimmed(*track.albumTitle);
        if (!trimmedTitle.empty()) albumID = identifiers.album(trimmedTitle, albumArtistName);
    }
    // No emptiness test here: an empty performer still names an artist, as in the derived rows.
    if (track.performer) trackArtistID = identifiers.artist(*track.performer);
    // Unset only when the track has neither an album artist nor a performer. As with the performer
    // above, an empty name still gets an identifier.
    if (albumArtistName) albumArtistID = identifiers.artist(*albumArtistName);
}

Json TrackSnapshot::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    // The model calls this value `assetID`; only the record and its JSON key use the longer name.
    json::put(j, "playbackAssetID", playbackAssetID);
    json::put(j, "albumID", albumID);
    json::put(j, "trackArtistID", trackArtistID);
    json::put(j, "albumArtistID", albumArtistID);
    json::put(j, "discNumber", discNumber);
    json::put(j, "trackNumber", trackNumber);
    json::put(j, "title", title);
    json::put(j, "performer", performer);
    json::put(j, "albumTitle", albumTitle);
    json::put(j, "segmentStartSeconds", segmentStartSeconds);
    json::put(j, "segmentEndSeconds", segmentEndSeconds);
    json::put(j, "isVirtual", isVirtual);
    json::put(j, "artworkID", artworkID);
    json::put(j, "enrichedArtworkID", enrichedArtworkID);
    return j;
}

// The three derived identifiers are read from the JSON as they are, not worked out from the names
// again. A record read back thus keeps what its sender derived, even where that doesn't match the
// names beside it.
TrackSnapshot TrackSnapshot::fromJSON(const Json& j) {
    TrackSnapshot track;
    track.id = json::required<UUID>(j, "id");
    track.playbackAssetID = json::required<UUID>(j, "playbackAssetID");
    track.albumID = json::optional<UUID>(j, "albumID");
    track.trackArtistID = json::optional<UUID>(j, "trackArtistID");
    track.albumArtistID = json::optional<UUID>(j, "albumArtistID");
    track.discNumber = json::required<std::int64_t>(j, "discNumber");
    track.trackNumber = json::required<std::int64_t>(j, "trackNumber");
    track.title = json::required<std::string>(j, "title");
    track.performer = json::optional<std::string>(j, "performer");
    track.albumTitle = json::optional<std::string>(j, "albumTitle");
    track.segmentStartSeconds = json::required<double>(j, "segmentStartSeconds");
    // Optional, unlike the start: a segment may come without an end, so code that works out a
    // length has to handle that case.
    track.segmentEndSeconds = json::optional<double>(j, "segmentEndSeconds");
    track.isVirtual = json::required<bool>(j, "isVirtual");
    track.artworkID = json::optional<UUID>(j, "artworkID");
    track.enrichedArtworkID = json::optional<UUID>(j, "enrichedArtworkID");
    return track;
}

// --- ArtistSnapshot ---

ArtistSnapshot::ArtistSnapshot(const LibraryArtist& artist, std::optional<UUID> representativeArtworkID,
                               std::optional<std::int64_t> albumCount_)
    : id(artist.id), name(artist.name), canonicalName(artist.canonicalName), mbid(artist.mbid),
      enrichedImageID(artist.enrichedArtworkID),
      avatarArtworkID(artist.enrichedArtworkID ? artist.enrichedArtworkID : representativeArtworkID),
      enrichedFlags(artist.enrichedFlags), isCollectionCredit(artist.isCollectionCredit),
      albumCount(albumCount_) {}

// `avatarArtworkID` was settled in the constructor: the enriched image if there is one, otherwise
// the representative artwork passed in. The two image keys are therefore equal for an artist with
// an enriched image, and without one only the avatar can be set.
Json ArtistSnapshot::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "name", name);
    json::put(j, "canonicalName", canonicalName);
    json::put(j, "mbid", mbid);
    json::put(j, "enrichedImageID", enrichedImageID);
    json::put(j, "avatarArtworkID", avatarArtworkID);
    json::put(j, "enrichedFlags", enrichedFlags);
    json::put(j, "isCollectionCredit", isCollectionCredit);
    json::put(j, "albumCount", albumCount);
    return j;
}

ArtistSnapshot ArtistSnapshot::fromJSON(const Json& j) {
    ArtistSnapshot artist;
    artist.id = json::required<UUID>(j, "id");
    artist.name = json::required<std::string>(j, "name");
    artist.canonicalName = json::required<std::string>(j, "canonicalName");
    artist.mbid = json::optional<std::string>(j, "mbid");
    artist.enrichedImageID = json::optional<UUID>(j, "enrichedImageID");
    artist.avatarArtworkID = json::optional<UUID>(j, "avatarArtworkID");
    artist.enrichedFlags = json::required<std::int64_t>(j, "enrichedFlags");
    artist.isCollectionCredit = json::required<bool>(j, "isCollectionCredit");
    // Unset means that no count was supplied, which is not the same as a count of 0.
    artist.albumCount = json::optional<std::int64_t>(j, "albumCount");
    return artist;
}

// --- AssetSnapshot ---

AssetSnapshot::AssetSnapshot(const PhysicalAsset& asset)
    : id(asset.id), container(asset.container), byteCount(asset.byteCount), technical(asset.technical),
      cueBacked(asset.cueBacked) {}

// `technical` is the one field here that may be unset; its reader below treats it as optional to
// match.
Json AssetSnapshot::toJSON() const {
    Json j = Json::object();
    json::put(j, "id", id);
    json::put(j, "container", container);
    json::put(j, "byteCount", byteCount);
    json::put(j, "technical", technical);
    json::put(j, "cueBacked", cueBacked);
    return j;
}

AssetSnapshot AssetSnapshot::fromJSON(const Json& j) {
    AssetSnapshot asset;
    asset.id = json::required<UUID>(j, "id");
    asset.container = json::required<AudioContainer>(j, "container");
    asset.byteCount = json::required<std::int64_t>(j, "byteCount");
    asset.technical = json::optional<AudioTechnicalMetadata>(j, "technical");
    asset.cueBacked = json::required<bool>(j, "cueBacked");
    return asset;
}

// --- SnapshotFacets ---

Json SnapshotFacets::YearCount::toJSON() const { return Json{{"year", year}, {"count", count}}; }

// The braces fill the members by position, so the values must follow the order of declaration.
// Both are read as the same integer type, so swapping them would compile and silently exchange
// year and count.
SnapshotFacets::YearCount SnapshotFacets::YearCount::fromJSON(const Json& j) {
    return {json::required<std::int64_t>(j, "year"), json::required<std::int64_t>(j, "count")};
}

Json SnapshotFacets::GenreCount::toJSON() const { return Json{{"genre", genre}, {"count", count}}; }

SnapshotFacets::GenreCount SnapshotFacets::GenreCount::fromJSON(const Json& j) {
    return {json::required<std::string>(j, "genre"), json::required<std::int64_t>(j, "count")};
}

// Copies the store's rows one to one and keeps their order; nothing is sorted, merged or dropped
// here. No rows give empty lists.
SnapshotFacets::SnapshotFacets(const AlbumFacets& facets) {
    years.reserve(facets.years.size());
    for (const auto& row : facets.years)
        years.push_back({row.year, row.count});
    genres.reserve(facets.genres.size());
    for (const auto& row : facets.genres)
        genres.push_back({row.genre, row.count});
}

Json SnapshotFacets::toJSON() const {
    Json j = Json::object();
    json::put(j, "years", years);
    json::put(j, "genres", genres);
    return j;
}

SnapshotFacets SnapshotFacets::fromJSON(const Json& j) {
    SnapshotFacets facets;
    // Both lists are required, so a library without years or genres has to send an empty list, not
    // leave the key out.
    facets.years = json::required<std::vector<YearCount>>(j, "years");
    facets.genres = json::required<std::vector<GenreCount>>(j, "genres");
    return facets;
}

// --- Replies ---

Json SnapshotResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "assets", assets);
    json::put(j, "tracks", tracks);
    json::put(j, "artists", artists);
    json::put(j, "albums", albums);
    json::put(j, "nextPageCursor", nextPageCursor);
    json::put(j, "facets", facets);
    json::put(j, "recentlyAddedAlbums", recentlyAddedAlbums);
    json::put(j, "syncCursor", syncCursor);
    return j;
}

// The four optional fields needn't be on every page. For `recentlyAddedAlbums` the reader can tell
// a page that doesn't carry the list (unset) from one that carries an empty list.
SnapshotResponse SnapshotResponse::fromJSON(const Json& j) {
    SnapshotResponse response;
    response.serverRevision = json::required<std::int64_t>(j, "serverRevision");
    response.assets = json::required<std::vector<AssetSnapshot>>(j, "assets");
    response.tracks = json::required<std::vector<TrackSnapshot>>(j, "tracks");
    response.artists = json::required<std::vector<ArtistSnapshot>>(j, "artists");
    response.albums = json::required<std::vector<AlbumSnapshot>>(j, "albums");
    response.nextPageCursor = json::optional<std::string>(j, "nextPageCursor");
    response.facets = json::optional<SnapshotFacets>(j, "facets");
    response.recentlyAddedAlbums = json::optional<std::vector<AlbumSnapshot>>(j, "recentlyAddedAlbums");
    response.syncCursor = json::optional<std::string>(j, "syncCursor");
    return response;
}

// The counts are fields of their own and not taken from the lists, so a list may be shorter than
// its count.
Json LibraryBootstrapResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "albumCount", albumCount);
    json::put(j, "artistCount", artistCount);
    json::put(j, "trackCount", trackCount);
    json::put(j, "albums", albums);
    json::put(j, "artists", artists);
    json::put(j, "recentlyAddedAlbums", recentlyAddedAlbums);
    return j;
}

LibraryBootstrapResponse LibraryBootstrapResponse::fromJSON(const Json& j) {
    LibraryBootstrapResponse response;
    response.serverRevision = json::required<std::int64_t>(j, "serverRevision");
    response.albumCount = json::required<std::int64_t>(j, "albumCount");
    response.artistCount = json::required<std::int64_t>(j, "artistCount");
    response.trackCount = json::required<std::int64_t>(j, "trackCount");
    response.albums = json::required<std::vector<AlbumSnapshot>>(j, "albums");
    response.artists = json::required<std::vector<ArtistSnapshot>>(j, "artists");
    // Required here, though the same key is optional in a snapshot page.
    response.recentlyAddedAlbums = json::required<std::vector<AlbumSnapshot>>(j, "recentlyAddedAlbums");
    return response;
}

Json EntityListResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "artists", artists);
    json::put(j, "albums", albums);
    json::put(j, "totalAlbums", totalAlbums);
    json::put(j, "totalArtists", totalArtists);
    return j;
}

EntityListResponse EntityListResponse::fromJSON(const Json& j) {
    EntityListResponse response;
    response.serverRevision = json::required<std::int64_t>(j, "serverRevision");
    response.artists = json::required<std::vector<ArtistSnapshot>>(j, "artists");
    response.albums = json::required<std::vector<AlbumSnapshot>>(j, "albums");
    // The totals are optional while both lists above are required, so a reply about albums alone
    // still needs an `artists` list, which may be empty.
    response.totalAlbums = json::optional<std::int64_t>(j, "totalAlbums");
    response.totalArtists = json::optional<std::int64_t>(j, "totalArtists");
    return response;
}

Json AlbumDetailResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "album", album);
    json::put(j, "tracks", tracks);
    json::put(j, "assets", assets);
    // Goes out next to the album, whose own record has an `artistName` key too. The two are
    // separate fields and nothing here keeps them equal, so whoever fills the reply must set both.
    json::put(j, "artistName", artistName);
    return j;
}

AlbumDetailResponse AlbumDetailResponse::fromJSON(const Json& j) {
    AlbumDetailResponse response;
    response.serverRevision = json::required<std::int64_t>(j, "serverRevision");
    response.album = json::required<AlbumSnapshot>(j, "album");
    response.tracks = json::required<std::vector<TrackSnapshot>>(j, "tracks");
    response.assets = json::required<std::vector<AssetSnapshot>>(j, "assets");
    response.artistName = json::optional<std::string>(j, "artistName");
    return response;
}

Json ArtistDetailResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "artist", artist);
    json::put(j, "albums", albums);
    json::put(j, "tracks", tracks);
    json::put(j, "assets", assets);
    return j;
}

// Reads the nested snapshots whole; how the tracks relate to the albums and assets isn't checked,
// so an identifier may point to an entry that is not in these lists.
ArtistDetailResponse ArtistDetailResponse::fromJSON(const Json& j) {
    ArtistDetailResponse response;
    response.serverRevision = json::required<std::int64_t>(j, "serverRevision");
    response.artist = json::required<ArtistSnapshot>(j, "artist");
    response.albums = json::required<std::vector<AlbumSnapshot>>(j, "albums");
    response.tracks = json::required<std::vector<TrackSnapshot>>(j, "tracks");
    response.assets = json::required<std::vector<AssetSnapshot>>(j, "assets");
    return response;
}

Json TrackResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "track", track);
    return j;
}

TrackResponse TrackResponse::fromJSON(const Json& j) {
    // Filled by position. Braces evaluate left to right, so the revision is read before the track.
    return {json::required<std::int64_t>(j, "serverRevision"), json::required<TrackSnapshot>(j, "track")};
}

Json TrackBatchResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "tracks", tracks);
    json::put(j, "assets", assets);
    return j;
}

TrackBatchResponse TrackBatchResponse::fromJSON(const Json& j) {
    // The order must stay that of the members: revision, tracks, assets.
    return {json::required<std::int64_t>(j, "serverRevision"),
            json::required<std::vector<TrackSnapshot>>(j, "tracks"),
            json::required<std::vector<AssetSnapshot>>(j, "assets")};
}

Json ChangeResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "changes", changes);
    json::put(j, "nextCursor", nextCursor);
    return j;
}

// An unset `nextCursor` is a valid result, so callers have to test it before asking for more.
ChangeResponse ChangeResponse::fromJSON(const Json& j) {
    return {json::required<std::int64_t>(j, "serverRevision"),
            json::required<std::vector<LibraryChange>>(j, "changes"),
            json::optional<std::string>(j, "nextCursor")};
}

Json SearchResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverRevision", serverRevision);
    json::put(j, "results", results);
    return j;
}

SearchResponse SearchResponse::fromJSON(const Json& j) {
    return {json::required<std::int64_t>(j, "serverRevision"),
            json::required<std::vector<SearchResult>>(j, "results")};
}

Json ScanInfo::toJSON() const {
    Json j = Json::object();
    json::put(j, "status", status);
    json::put(j, "startedAt", startedAt);
    json::put(j, "finishedAt", finishedAt);
    json::put(j, "assetCount", assetCount);
    json::put(j, "trackCount", trackCount);
    return j;
}

// Filled by position, with two pairs of equal type side by side: the start and finish times, and
// the asset and track counts. Exchanging either pair would compile and go unnoticed.
ScanInfo ScanInfo::fromJSON(const Json& j) {
    return {json::required<std::string>(j, "status"), json::optional<std::string>(j, "startedAt"),
            json::optional<std::string>(j, "finishedAt"), json::required<std::int64_t>(j, "assetCount"),
            json::required<std::int64_t>(j, "trackCount")};
}

Json ServerInfoResponse::toJSON() const {
    Json j = Json::object();
    json::put(j, "serverVersion", serverVersion);
    json::put(j, "apiVersion", apiVersion);
    json::put(j, "serverInstanceID", serverInstanceID);
    json::put(j, "hostName", hostName);
    json::put(j, "libraryRevision", libraryRevision);
    json::put(j, "trackCount", trackCount);
    json::put(j, "assetCount", assetCount);
    json::put(j, "albumCount", albumCount);
    json::put(j, "artistCount", artistCount);
    json::put(j, "lastScan", lastScan);
    return j;
}

ServerInfoResponse ServerInfoResponse::fromJSON(const Json& j) {
    ServerInfoResponse response;
    response.serverVersion = json::required<std::string>(j, "serverVersion");
    response.apiVersion = json::required<std::int64_t>(j, "apiVersion");
    response.serverInstanceID = json::required<std::string>(j, "serverInstanceID");
    response.hostName = json::required<std::string>(j, "hostName");
    response.libraryRevision = json::required<std::int64_t>(j, "libraryRevision");
    response.trackCount = json::required<std::int64_t>(j, "trackCount");
    response.assetCount = json::required<std::int64_t>(j, "assetCount");
    response.albumCount = json::required<std::int64_t>(j, "albumCount");
    response.artistCount = json::required<std::int64_t>(j, "artistCount");
    // The whole scan record is optional, but once present its status and both counts are required.
    response.lastScan = json::optional<ScanInfo>(j, "lastScan");
    return response;
}

// --- SnapshotCursor ---

Json SnapshotCursor::toJSON() const { return Json{{"generation", generation}, {"offset", offset}}; }

// Checks that the two numbers are there but not their range; `decode` adds the test on the offset.
SnapshotCursor SnapshotCursor::fromJSON(const Json& j) {
    return {json::required<std::int64_t>(j, "generation"), json::required<std::int64_t>(j, "offset")};
}

// A cursor at generation 7 and offset 500 becomes a small JSON object with these two numbers, then
// Base64 text in the URL alphabet, so that it can travel in a query. The text is neither signed
// nor encrypted: a client can read it and make its own.
std::string SnapshotCursor::encoded() const { return base64::encodeURL(json::dump(toJSON())); }

// Undoes `encoded` step by step: text to bytes, bytes to JSON, JSON to cursor. A token that fails
// at a step gives an empty result, so the caller can treat it as bad input instead of handling an
// exception.
std::optional<SnapshotCursor> SnapshotCursor::decode(std::string_view token) {
    const auto bytes = base64::decodeCursorToken(token);
    if (!bytes) return std::nullopt;
    try {
        const auto cursor = fromJSON(json::parse(*bytes));
        // An offset of -1 is refused and 0 is accepted. The generation isn't checked here, so the
        // caller still has to compare it with the one it serves.
        if (cursor.offset < 0) return std::nullopt;
        return cursor;
    } catch (const json::JsonError&) {
        // Covers text that isn't JSON as well as JSON without the needed fields. Other exception
        // types still pass through to the caller.
        return std::nullopt;
    }
}

} // namespace tolvar
