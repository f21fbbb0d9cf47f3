/*
 * Answers the library's read requests by combining store look-ups, turning the records into
 * snapshots through shared helpers and encoding the result. Requested limits are clamped before
 * they reach the store. Snapshot paging is the path with state: the first page fixes a generation,
 * the cursor carries that generation and an offset, and each page has the next one prepared on a
 * worker queue. readAheadMutex_ guards the list of pages being prepared. Outside paging, the
 * library revision is read separately from the rows, so a write in between can make the two
 * differ.
 */
#include "API/LibraryAPI.hpp"

#include "API/ScanRunPayload.hpp"
#include "API/WireEncoding.hpp"
#include "HTTP/JSONReplies.hpp"
#include "Model/SearchNormalizer.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Text.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <unordered_map>
#include <unordered_set>

namespace tolvar {

namespace {

using json::Json;

// Held as UTF-8 bytes, so an ordinary substring search finds it in stored text and in an encoded
// reply.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Read in 64 bits and clamped before anything narrows it, so 4294967296 is a large limit, not 0.
std::int64_t clampedItem(const PrivateAPIRequest& request, std::string_view name, std::int64_t fallback,
                         std::int64_t lowest, std::int64_t highest) {
    // The fallback serves when the query has no usable number. With a range of 1 to 500, a request
    // for 0 gives 1 and one for 9000 gives 500.
    return std::clamp(request.queryInteger(name).value_or(fallback), lowest, highest);
}

// Values already clamped to a small range pass unchanged. The second clamp keeps the cast well
// defined even if a caller passes wider bounds.
int asInt(std::int64_t clamped) {
    return static_cast<int>(std::clamp<std::int64_t>(clamped, INT_MIN, INT_MAX));
}

// Albums without an artist add nothing, and an artist with several albums appears several times.
std::vector<UUID> artistIDsOf(const std::vector<LibraryAlbum>& albums) {
    std::vector<UUID> ids;
    for (const auto& album : albums)
        if (album.artistID) ids.push_back(*album.artistID);
    return ids;
}

std::vector<UUID> idsOf(const std::vector<LibraryArtist>& artists) {
    std::vector<UUID> ids;
    ids.reserve(artists.size());
    for (const auto& artist : artists)
        ids.push_back(artist.id);
    return ids;
}

// The set removes duplicates, because several tracks can share one file, as the virtual tracks of
// a cue sheet do; each asset is then requested once.
std::unordered_set<UUID> assetIDsOf(const std::vector<LogicalTrack>& tracks) {
    std::unordered_set<UUID> ids;
    for (const auto& track : tracks)
        ids.insert(track.assetID);
    return ids;
}

// An absent key and a key without an entry give the same empty result, so callers can pass
// optional IDs straight through. The value is returned as a copy and does not depend on the map.
template <class Key, class Value>
std::optional<Value> lookUp(const std::unordered_map<Key, Value>& map, const std::optional<Key>& key) {
    if (!key) return std::nullopt;
    const auto found = map.find(*key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// An album whose artist is unset or has no entry in names gets a snapshot without an artist name,
// and the order of albums is kept.
std::vector<AlbumSnapshot> albumSnapshots(const std::vector<LibraryAlbum>& albums,
                                          const std::unordered_map<UUID, std::string>& names) {
    std::vector<AlbumSnapshot> snapshots;
    snapshots.reserve(albums.size());
    for (const auto& album : albums)
        snapshots.emplace_back(album, lookUp(names, album.artistID));
    return snapshots;
}

std::vector<AssetSnapshot> assetSnapshots(const std::vector<PhysicalAsset>& assets) {
    std::vector<AssetSnapshot> snapshots;
    snapshots.reserve(assets.size());
    for (const auto& asset : assets)
        snapshots.emplace_back(asset);
    return snapshots;
}

// The result has one snapshot for each track in the same order, which lets trackResponse take the
// front element. A track without an entry in artwork gets neither artwork ID.
std::vector<TrackSnapshot> trackSnapshots(const std::vector<LogicalTrack>& tracks,
                                          const std::unordered_map<UUID, TrackArtworkReference>& artwork) {
    std::vector<TrackSnapshot> snapshots;
    snapshots.reserve(tracks.size());
    for (const auto& track : tracks) {
        const auto reference = artwork.find(track.id);
        if (reference == artwork.end())
            snapshots.emplace_back(track, std::nullopt, std::nullopt);
        else
            snapshots.emplace_back(track, reference->second.artworkID, reference->second.enrichedArtworkID);
    }
    return snapshots;
}

// An absent value counts as free of the character.
bool holdsReplacement(const std::optional<std::string>& value) {
    return value && value->find(kReplacementCharacter) != std::string::npos;
}

bool holdsReplacement(const LogicalTrack& track) {
    return track.title.find(kReplacementCharacter) != std::string::npos ||
           holdsReplacement(track.performer) || holdsReplacement(track.albumTitle) ||
           holdsReplacement(track.albumArtist) || holdsReplacement(track.genre);
}

bool isReadable(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// The last byte of the zeroed buffer is never offered to the call, so the text is terminated even
// if a long name is cut.
std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
    return buffer;
}

// Path identifiers are the 36-character form only; anything else names no record.
std::optional<UUID> pathIdentifier(std::string_view text) { return UUID::parse(text); }

} // namespace

LibraryAPI::LibraryAPI(SQLiteLibraryStore& store, std::string serverVersion, bool webTranscodingAvailable)
    : store_(store), serverVersion_(std::move(serverVersion)),
      webTranscodingAvailable_(webTranscodingAvailable) {}

// --- Bootstrap and snapshot pages ---

PrivateAPIResponse LibraryAPI::bootstrapResponse(const PrivateAPIRequest& request) {
    // The same limit applies to the albums and to the artists, each read from offset 0. The reply
    // offers no way to continue; paging belongs to the snapshot.
    const int limit = asInt(clampedItem(request, "limit", kBootstrapDefaultLimit, 1, kBootstrapMaximumLimit));
    const auto albums = store_.albums(limit, 0);
    const auto artists = store_.artists(limit, 0);
    const auto albumNames = store_.artistNamesByID(artistIDsOf(albums));
    // A small limit also shortens this list: a limit of 1 returns one recent album at most.
    const auto newest = store_.albumsNewest(std::min<int>(limit, kRecentlyAddedCount), 0);
    const auto newestNames = store_.artistNamesByID(artistIDsOf(newest));
    const auto counts = store_.libraryEntityCounts();

    LibraryBootstrapResponse response;
    response.serverRevision = store_.currentRevision();
    // The totals come from their own store calls, since the lists stop at the limit and their
    // sizes would understate the library.
    response.albumCount = store_.albumCount();
    response.artistCount = store_.artistCount();
    response.trackCount = counts.tracks;
    response.albums = albumSnapshots(albums, albumNames);
    response.recentlyAddedAlbums = albumSnapshots(newest, newestNames);
    response.artists.reserve(artists.size());
    for (const auto& artist : artists) {
        ArtistSnapshot snapshot(artist, std::nullopt, std::nullopt);
        snapshot.avatarArtworkID.reset(); // the bootstrap carries no avatars at all
        response.artists.push_back(std::move(snapshot));
    }
    return replies::encoded(200, response);
}

// A finished page together with the look-up results it was built from. Those are kept so that
// laterPageResponse can compare them with the store's present answers before it sends the stored
// reply.
struct LibraryAPI::PreparedPage {
    SQLiteLibraryStore::SnapshotPage page;
    std::unordered_map<UUID, TrackArtworkReference> artwork;
    std::string syncCursor;
    std::optional<std::int64_t> nextOffset;
    PrivateAPIResponse reply;
};

namespace {

// Tracks that hold the replacement character are logged with whether the reply carries it.
void logReplacements(const SQLiteLibraryStore::SnapshotPage& page, const PrivateAPIResponse& reply) {
    // Tracks are counted, not fields: one with the character in both title and genre adds 1.
    const auto replacementTracks = std::count_if(page.tracks.begin(), page.tracks.end(),
                                                 [](const LogicalTrack& t) { return holdsReplacement(t); });
    if (replacementTracks > 0) {
        // The search covers the whole body, so it tells whether the character appears there as raw
        // bytes, not which track it came from.
        const bool serialized = reply.body.find(kReplacementCharacter) != std::string::npos;
        ServerLog::log(ServerLog::Category::api, "[METADATA_ENCODING] stage=apiSnapshot replacementTracks=" +
                                                     std::to_string(replacementTracks) +
                                                     " serializedReplacement=" + (serialized ? "1" : "0"));
    }
}

} // namespace

// Without a cursor, a generation is materialized for the current revision and paging starts there.
// With one, paging continues in the generation the cursor names, even if the library has a newer
// revision, for as long as that generation is kept.
PrivateAPIResponse LibraryAPI::snapshotResponse(const PrivateAPIRequest& request) {
    const int limit = asInt(clampedItem(request, "limit", kSnapshotDefaultLimit, 1, kSnapshotMaximumLimit));

    SnapshotCursor position;
    if (const auto token = request.queryItem("pageCursor")) {
        const auto cursor = SnapshotCursor::decode(*token);
        if (!cursor) return replies::error(400, "invalidPageCursor", "The pageCursor is invalid.");
        position = *cursor;
    } else {
        position.generation = store_.materializeSnapshotIfNeeded(store_.currentRevision());
    }

    // A generation that is gone and one without a recorded revision both end as 409. The client
    // then has to begin again without a cursor, since offsets into one generation mean nothing in
    // another.
    const auto revision = store_.snapshotGenerationAlive(position.generation)
                              ? store_.snapshotRevision(position.generation)
                              : std::nullopt;
    if (!revision)
        return replies::error(409, "snapshotExpired",
                              "The library changed during snapshot pagination; restart the snapshot.");
    // A cursor with offset 0 is answered as a first page, including the albums, artists and facets
    // that later pages omit.
    if (position.offset > 0)
        return laterPageResponse(ReadAheadKey{position.generation, position.offset, limit}, *revision);
    return firstPageResponse(position.generation, limit, *revision);
}

PrivateAPIResponse LibraryAPI::laterPageResponse(const ReadAheadKey& key, std::int64_t revision) {
    // Clients page through in order: the next page is prepared while this one travels and is
    // parsed, and served only if its live look-ups still give what it was built with.
    auto prepared = takeReadAhead(key);
    if (prepared && (store_.trackArtworkReferences(prepared->page.tracks) != prepared->artwork ||
                     store_.changeCursor(revision).encoded() != prepared->syncCursor))
        prepared.reset();
    // Reached with nothing in hand in three cases: the page was never queued or was pushed out,
    // its preparation failed, or it was just rejected as stale.
    if (!prepared) prepared = laterPage(key, revision);
    // The last page has no next offset, so the chain of prepared pages ends by itself.
    if (prepared->nextOffset)
        readAhead(ReadAheadKey{key.generation, *prepared->nextOffset, key.limit}, revision);
    logReplacements(prepared->page, prepared->reply);
    return prepared->reply;
}

PrivateAPIResponse LibraryAPI::firstPageResponse(std::int64_t generation, int limit, std::int64_t revision) {
    const auto page = store_.snapshotPage(generation, 0, limit);

    SnapshotResponse response;
    response.serverRevision = revision;
    response.assets = assetSnapshots(page.assets);

    // The offset advances by the tracks received, not by the limit. With 500 tracks of 1200 the
    // cursor points at 500; with 300 of 300 there is no cursor, which tells the client it is done.
    const std::int64_t nextOffset = static_cast<std::int64_t>(page.tracks.size());
    if (nextOffset < page.totalTracks)
        response.nextPageCursor = SnapshotCursor{generation, nextOffset}.encoded();

    // Albums and artists come from the same generation as the tracks. The artist names, artwork,
    // facets and newest albums below are looked up without a generation.
    const auto albums = store_.snapshotAlbums(generation);
    const auto artists = store_.snapshotArtists(generation);
    const auto representative =
        artists.empty() ? std::unordered_map<UUID, UUID>{} : store_.representativeArtworkIDs(idsOf(artists));
    const auto albumNames = store_.artistNamesByID(artistIDsOf(albums));
    const auto artwork = store_.trackArtworkReferences(page.tracks);

    response.tracks = trackSnapshots(page.tracks, artwork);
    response.albums = albumSnapshots(albums, albumNames);
    response.artists.reserve(artists.size());
    for (const auto& artist : artists)
        response.artists.emplace_back(artist, lookUp(representative, std::optional<UUID>(artist.id)),
                                      std::nullopt);

    response.facets = libraryFacetsPayload();
    const auto newest = store_.albumsNewest(kRecentlyAddedCount, 0);
    response.recentlyAddedAlbums = albumSnapshots(newest, store_.artistNamesByID(artistIDsOf(newest)));
    response.syncCursor = store_.changeCursor(revision).encoded();

    // The reply is complete before the next page is queued, so the work on that page cannot affect
    // it.
    auto reply = wire::reply(200, response);
    if (response.nextPageCursor) readAhead(ReadAheadKey{generation, nextOffset, limit}, revision);
    logReplacements(page, reply);
    return reply;
}

// Runs on a request's thread or on the read-ahead queue. It works only from its arguments and the
// store and touches no read-ahead state, so it needs no lock.
std::shared_ptr<const LibraryAPI::PreparedPage> LibraryAPI::laterPage(const ReadAheadKey& key,
                                                                      std::int64_t revision) {
    auto prepared = std::make_shared<PreparedPage>();
    prepared->page = store_.snapshotPage(key.generation, key.offset, key.limit);
    const auto& page = prepared->page;

    // Later pages carry no albums, artists, facets or newest albums.
    SnapshotResponse response;
    response.serverRevision = revision;
    response.assets = assetSnapshots(page.assets);
    // With a limit of 500 and 1200 tracks, offset 500 gives 1000 as the next offset. Offset 1000
    // returns 200 tracks and reaches 1200, so no cursor is written.
    const std::int64_t nextOffset = key.offset + static_cast<std::int64_t>(page.tracks.size());
    if (nextOffset < page.totalTracks) {
        prepared->nextOffset = nextOffset;
        response.nextPageCursor = SnapshotCursor{key.generation, nextOffset}.encoded();
    }
    // The references stored for the later comparison are the same ones the tracks are built from;
    // a separate look-up could hide a change between the two.
    prepared->artwork = store_.trackArtworkReferences(page.tracks);
    response.tracks = trackSnapshots(page.tracks, prepared->artwork);
    prepared->syncCursor = store_.changeCursor(revision).encoded();
    response.syncCursor = prepared->syncCursor;
    prepared->reply = wire::reply(200, response);
    return prepared;
}

// Returns a prepared page and removes it, so each is handed out once; a repeated request for the
// same page has it built again. Null means that nothing was queued for the key or that its
// preparation failed.
std::shared_ptr<const LibraryAPI::PreparedPage> LibraryAPI::takeReadAhead(const ReadAheadKey& key) {
    std::shared_future<std::shared_ptr<const PreparedPage>> pending;
    {
        std::lock_guard lock(readAheadMutex_);
        const auto found = std::find_if(readAhead_.begin(), readAhead_.end(),
                                        [&](const auto& entry) { return entry.first == key; });
        if (found == readAhead_.end()) return nullptr;
        // The future is copied before its entry is erased, and the wait happens after the lock is
        // released. Waiting under the lock would hold up every other request that pages.
        pending = found->second;
        readAhead_.erase(found);
    }
    return pending.get(); // waits while it is still being prepared
}

void LibraryAPI::readAhead(const ReadAheadKey& key, std::int64_t revision) {
    // A promise cannot be copied, so it sits behind a shared pointer that the closure can copy.
    // This also keeps it alive if its entry is dropped before the work has run.
    auto task = std::make_shared<std::promise<std::shared_ptr<const PreparedPage>>>();
    ConcurrentQueue* queue = nullptr;
    {
        std::lock_guard lock(readAheadMutex_);
        if (std::any_of(readAhead_.begin(), readAhead_.end(),
                        [&](const auto& entry) { return entry.first == key; }))
            return;
        // When the list is full the oldest entry gives way. Its task still runs, but the result is
        // discarded and a request for that page reads it afresh.
        if (readAhead_.size() >= kReadAheadPages) readAhead_.pop_front();
        readAhead_.emplace_back(key, task->get_future().share());
        // The queue is created on first use and under the lock, so two simultaneous requests
        // cannot make two of them.
        if (!readAheadQueue_)
            readAheadQueue_ = std::make_unique<ConcurrentQueue>("tolvar.api.readahead", kReadAheadPages);
        queue = readAheadQueue_.get();
    }
    // The closure uses this object, so the object must outlive the work on its queue.
    queue->async([this, key, revision, task] {
        // A failed read leaves nothing prepared: the request then reads the page itself.
        std::shared_ptr<const PreparedPage> prepared;
        try {
            prepared = laterPage(key, revision);
        } catch (...) {
        }
        // The value is set on the failure path too, as null. Were the promise destroyed without
        // one, get() in takeReadAhead would throw instead of letting the request read the page.
        task->set_value(std::move(prepared));
    });
}

SnapshotFacets LibraryAPI::libraryFacetsPayload() { return SnapshotFacets(store_.albumFacets()); }

// --- Capabilities, status, change feed and server information ---

ServerCapabilities LibraryAPI::capabilities() {
    // The instance ID comes from the store and the transcoding flag from the constructor; the
    // other values are fixed in the code. The status reply copies from this document, so the two
    // cannot disagree.
    ServerCapabilities document;
    document.apiVersion = TolvarServerContract::apiVersion;
    document.originalAudioRange = true;
    document.dsdOriginalPlayback = true;
    document.cueVirtualTracks = true;
    document.artworkVariants = {300, 800, 1600};
    document.syncCursor = true;
    document.lanOnly = true;
    document.accessMode = "lan";
    document.libraryID = "default";
    document.serverInstanceID = store_.serverInstanceID();
    document.transcoding = webTranscodingAvailable_;
    document.serverSideSearch = true;
    document.playbackSessions = true;
    document.requestSigning = true;
    document.metadataWriteback = true;
    document.metadataHealth = true;
    document.snapshotFacets = true;
    document.snapshotRecentlyAdded = true;
    // This is the constant that snapshotResponse clamps to, so the advertised maximum is also the
    // enforced one.
    document.maxSnapshotPage = kSnapshotMaximumLimit;
    document.webPlayback = true;
    document.libraryBootstrap = true;
    return document;
}

PrivateAPIResponse LibraryAPI::capabilitiesResponse() { return replies::encoded(200, capabilities()); }

PrivateAPIResponse LibraryAPI::libraryStatusResponse() {
    const auto counts = store_.libraryEntityCounts();
    const auto roots = store_.rootURLs();
    // Each root is tested on disk at the time of the request, so the state follows volumes that
    // come and go without a scan.
    const auto available = std::count_if(roots.begin(), roots.end(), isReadable);
    const auto runs = store_.latestScanRuns(1);
    const std::optional<ScanRunRecord> latest = runs.empty() ? std::nullopt : std::optional(runs.front());
    // If no scan was ever recorded the payload is an empty object, and the look-ups into it below
    // all yield null.
    const Json payload = latest ? scanRunPayload(*latest, Date::now()) : Json::object();
    const auto revision = store_.currentRevision();

    // A field the payload lacks is sent as null, so the status reply has the same keys whether or
    // not a scan has run.
    auto fromPayload = [&](const char* key) -> Json {
        const auto found = payload.find(key);
        return found == payload.end() ? Json(nullptr) : *found;
    };

    const ServerCapabilities document = capabilities();
    Json summary = Json::object();
    summary["apiVersion"] = document.apiVersion;
    summary["snapshot"] = true;
    summary["libraryBootstrap"] = document.libraryBootstrap;
    summary["snapshotFacets"] = document.snapshotFacets;
    summary["snapshotRecentlyAdded"] = document.snapshotRecentlyAdded;
    summary["changeFeed"] = document.syncCursor;
    summary["maxSnapshotPage"] = document.maxSnapshotPage;
    summary["serverSideSearch"] = document.serverSideSearch;
    summary["requestSigning"] = document.requestSigning;
    summary["metadataWriteback"] = document.metadataWriteback;
    summary["metadataHealth"] = document.metadataHealth;
    summary["webPlayback"] = document.webPlayback;
    summary["transcoding"] = document.transcoding;

    Json status = Json::object();
    status["serverRevision"] = revision;
    status["assetCount"] = counts.assets;
    status["logicalTrackCount"] = counts.tracks;
    status["albumCount"] = counts.albums;
    status["artistCount"] = counts.artists;
    status["rootCount"] = static_cast<std::int64_t>(roots.size());
    status["availableRootCount"] = static_cast<std::int64_t>(available);
    // One unreadable root out of three is enough for rootUnavailable. With no roots configured, 0
    // equals 0 and the state is ready.
    status["libraryState"] =
        available == static_cast<std::ptrdiff_t>(roots.size()) ? "ready" : "rootUnavailable";
    status["lastScanStatus"] = latest ? latest->status : "never";
    status["lastScanDiagnosticCount"] = latest ? static_cast<std::int64_t>(latest->diagnostics.size()) : 0;
    // Only the status "running" counts as scanning. A finished run, a failed one and no run at all
    // are idle here; lastScanStatus tells them apart.
    status["scanStatus"] = latest && latest->status == "running" ? "scanning" : "idle";
    status["scanPhase"] = fromPayload("phase");
    status["scanPhaseElapsedSeconds"] = fromPayload("phaseElapsedSeconds");
    status["scanProcessed"] = latest ? latest->processedCount : 0;
    status["scanTotal"] = latest ? latest->totalCount : 0;
    status["scanElapsedSeconds"] = fromPayload("elapsedSeconds");
    status["scanItemsPerSecond"] = fromPayload("itemsPerSecond");
    status["scanProgressPercent"] = fromPayload("progressPercent");
    status["scanEstimatedRemainingSeconds"] = fromPayload("estimatedRemainingSeconds");
    status["serverVersion"] = serverVersion_;
    status["capabilities"] = std::move(summary);
    return replies::json(200, status);
}

PrivateAPIResponse LibraryAPI::changesResponse(const PrivateAPIRequest& request) {
    // A request without a cursor is handled as if it had sent "0", and it can therefore be told
    // that its cursor has expired.
    const std::string text = request.queryItem("cursor").value_or("0");
    const auto cursor = ChangeLogCursor::decode(text);
    if (!cursor) return replies::error(400, "invalidCursor", "The change cursor is invalid.");
    // Expiry has its own status because the remedy differs: a malformed cursor is the client's
    // mistake, while an expired one calls for a new snapshot.
    if (store_.isChangeCursorExpired(*cursor))
        return replies::error(409, "cursorExpired",
                              "The change cursor is older than retained history; request a new snapshot.");
    const int limit = asInt(clampedItem(request, "limit", kChangeDefaultLimit, 1, kChangeMaximumLimit));
    const auto page = store_.changePage(*cursor, limit);

    ChangeResponse response;
    response.changes = page.changes;
    // With no changes nextCursor stays unset, so a client keeps polling with the cursor it already
    // has.
    if (!page.changes.empty() && page.nextCursor) response.nextCursor = page.nextCursor->encoded();
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

PrivateAPIResponse LibraryAPI::serverInfoResponse() {
    const auto counts = store_.libraryEntityCounts();
    const auto runs = store_.latestScanRuns(1);

    ServerInfoResponse response;
    response.serverVersion = serverVersion_;
    response.apiVersion = TolvarServerContract::apiVersion;
    response.serverInstanceID = store_.serverInstanceID();
    response.hostName = hostName();
    response.libraryRevision = store_.currentRevision();
    response.trackCount = counts.tracks;
    response.assetCount = counts.assets;
    response.albumCount = counts.albums;
    response.artistCount = counts.artists;
    // Before the first scan lastScan stays unset, and a run without a finish time leaves
    // finishedAt unset.
    if (!runs.empty()) {
        const auto& run = runs.front();
        ScanInfo scan;
        scan.status = run.status;
        scan.startedAt = dates::iso8601Milliseconds(run.startedAt);
        if (run.finishedAt) scan.finishedAt = dates::iso8601Milliseconds(*run.finishedAt);
        scan.assetCount = run.assetCount;
        scan.trackCount = run.trackCount;
        response.lastScan = std::move(scan);
    }
    return replies::encoded(200, response);
}

// --- Lists and details ---

PrivateAPIResponse LibraryAPI::artistsResponse() {
    const auto artists = store_.artists();
    const auto representative = store_.representativeArtworkIDs(idsOf(artists));
    // The album counts are fetched for all artists in one call, which avoids a look-up per artist.
    // An artist missing from the map is reported with 0 albums.
    const auto albumCounts = store_.albumCountsByArtistID();

    EntityListResponse response;
    response.artists.reserve(artists.size());
    for (const auto& artist : artists) {
        const auto count = albumCounts.find(artist.id);
        response.artists.emplace_back(artist, lookUp(representative, std::optional<UUID>(artist.id)),
                                      count == albumCounts.end() ? 0 : count->second);
    }
    response.serverRevision = store_.currentRevision();
    return wire::reply(200, response);
}

PrivateAPIResponse LibraryAPI::albumsResponse(const PrivateAPIRequest& request) {
    const int limit = asInt(clampedItem(request, "limit", kListDefaultLimit, 1, kListMaximumLimit));
    // A negative offset is treated as 0. There is no upper bound, unlike for the limit.
    const std::int64_t offset = std::max<std::int64_t>(request.queryInteger("offset").value_or(0), 0);
    const auto minYear = request.queryInteger("minYear");
    const auto maxYear = request.queryInteger("maxYear");
    const auto sort = request.queryItem("sort");
    const auto genre = request.queryItem("genre");

    std::vector<LibraryAlbum> albums;
    // The filters do not combine; the first match wins. A full year range beats every sort, newest
    // and random beat a genre, and a genre beats byYear, so sort=byYear with genre=Jazz gives the
    // genre's list. A range with one end missing or with its ends reversed, such as 2000 to 1990,
    // is ignored and the later branches decide.
    if (minYear && maxYear && *maxYear >= *minYear) {
        albums = store_.albums(SQLiteLibraryStore::YearRange{*minYear, *maxYear}, limit, offset);
    } else if (sort == "newest") {
        albums = store_.albumsNewest(limit, offset);
    } else if (sort == "random") {
        albums = store_.albumsRandom(limit, offset);
    } else if (genre) {
        albums = store_.albums(std::string_view(*genre), limit, offset);
    } else if (sort == "byYear") {
        albums = store_.albumsByYear(limit, offset);
    } else {
        albums = store_.albums(limit, offset);
    }

    EntityListResponse response;
    response.albums = albumSnapshots(albums, store_.artistNamesByID(artistIDsOf(albums)));
    response.serverRevision = store_.currentRevision();
    // This is the store's overall album count, not the size of the filtered list. It is sent
    // whenever a sort is given, even one the branches above do not know.
    if (sort) response.totalAlbums = store_.albumCount();
    return wire::reply(200, response);
}

PrivateAPIResponse LibraryAPI::albumDetailResponse(std::string_view id) {
    const auto albumID = pathIdentifier(id);
    // A malformed ID and an unknown one both leave album empty and give the same 404.
    const auto album = albumID ? store_.album(*albumID) : std::nullopt;
    if (!album) return replies::error(404, "notFound", "Unknown album.");

    std::optional<std::string> artistName;
    if (album->artistID) {
        try {
            if (const auto artist = store_.artist(*album->artistID)) artistName = artist->name;
        } catch (const std::exception&) {
            // A failed look-up only costs the name.
        }
    }
    // Tracks are found by album title and artist name, not by album ID. The name is empty when the
    // album has no artist or the artist could not be read.
    const auto tracks = store_.tracks(album->title, artistName);
    const auto assets = store_.assets(assetIDsOf(tracks));

    AlbumDetailResponse response;
    response.album = AlbumSnapshot(*album, artistName);
    response.tracks.reserve(tracks.size());
    // Every track gets the album's own artwork IDs, so no artwork look-up per track is made here,
    // unlike in the other track replies.
    for (const auto& track : tracks)
        response.tracks.emplace_back(track, album->artworkID, album->enrichedArtworkID);
    response.assets = assetSnapshots(assets);
    response.artistName = artistName;
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

PrivateAPIResponse LibraryAPI::tracksBatchResponse(const PrivateAPIRequest& request) {
    // Distinct identifiers in request order, at most kTracksBatchMaximumIDs of them: a request of a
    // few kilobytes must not turn into an unbounded number of look-ups.
    std::vector<UUID> ids;
    std::unordered_set<UUID> seen;
    const std::string list = request.queryItem("ids").value_or("");
    std::size_t start = 0;
    // Pieces that are not identifiers are skipped without an error. For "A, B,,A", with A and B
    // standing for valid IDs, the result is A and B: the blank is trimmed, the empty piece does
    // not parse and the repeat is already in seen.
    while (start <= list.size() && ids.size() < kTracksBatchMaximumIDs) {
        // After the last comma the search finds nothing and the end of the list takes its place;
        // start then becomes size + 1 and the loop ends.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string piece = text::trimmed(std::string_view(list).substr(start, comma - start));
        if (const auto id = UUID::parse(piece); id && seen.insert(*id).second) ids.push_back(*id);
        start = comma + 1;
    }

    TrackBatchResponse response;
    // A list without one valid identifier is answered with 200 and no tracks, and the track
    // look-ups are skipped.
    if (!ids.empty()) {
        const auto tracks = store_.tracks(ids);
        const auto assets = store_.assets(assetIDsOf(tracks));
        const auto artwork = store_.trackArtworkReferences(tracks);
        response.tracks = trackSnapshots(tracks, artwork);
        response.assets = assetSnapshots(assets);
    }
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

PrivateAPIResponse LibraryAPI::searchResponse(const PrivateAPIRequest& request) {
    const std::string query = request.queryItem("q").value_or("");
    const std::int64_t limit = clampedItem(request, "limit", kSearchDefaultLimit, 1, kSearchMaximumLimit);
    auto results = store_.search(query, limit);

    const std::string normalizedQuery = SearchNormalizer::normalized(query);
    // Looks for an artist hit whose whole normalized title equals the normalized query. A partial
    // match does not bring in the artist's albums.
    const auto artist = std::find_if(results.begin(), results.end(), [&](const SearchResult& result) {
        return result.document.entityType == SearchEntityType::artist &&
               SearchNormalizer::normalized(result.document.title) == normalizedQuery;
    });
    if (artist != results.end()) {
        // The ID and title are copied because push_back below can reallocate results, which would
        // leave the artist iterator dangling.
        const UUID artistID = artist->document.entityID;
        const std::string artistTitle = artist->document.title;
        // Albums the search found itself keep their own score and place; the set prevents adding
        // them a second time.
        std::unordered_set<UUID> listed;
        for (const auto& result : results)
            if (result.document.entityType == SearchEntityType::album)
                listed.insert(result.document.entityID);
        // These albums are added after the search limit was applied, so the reply can hold up to
        // kSearchArtistAlbumLimit results more than the client asked for.
        for (const auto& album : store_.albums(artistID, kSearchArtistAlbumLimit, 0)) {
            if (listed.contains(album.id)) continue;
            SearchResult added;
            added.document.entityID = album.id;
            added.document.entityType = SearchEntityType::album;
            added.document.title = album.title;
            added.document.artists = {artistTitle};
            added.document.album = album.title;
            added.matchKind = SearchMatchKind::exact;
            // The match is credited to the artists field, since the album's own title need not
            // resemble the query.
            added.matchedFields = {"artists"};
            added.score = 1.0;
            // The rank is the position the entry is about to take: after 7 results the first added
            // album gets 7 and the next 8.
            added.rank = static_cast<std::int64_t>(results.size());
            results.push_back(std::move(added));
        }
    }

    SearchResponse response;
    response.results = std::move(results);
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

PrivateAPIResponse LibraryAPI::artistDetailResponse(std::string_view id, const PrivateAPIRequest& request) {
    const auto artistID = pathIdentifier(id);
    const auto artist = artistID ? store_.artist(*artistID) : std::nullopt;
    if (!artist) return replies::error(404, "notFound", "Unknown artist.");

    // The limit bounds the albums only; the tracks below are requested without one.
    const int limit = asInt(clampedItem(request, "limit", kListDefaultLimit, 1, kListMaximumLimit));
    const auto albums = store_.albums(artist->id, limit, 0);
    // Tracks are looked up by the artist's name while the albums above go by ID, so the two lists
    // rest on different keys.
    const auto tracks = store_.tracks(std::string_view(artist->name));
    const auto assets = store_.assets(assetIDsOf(tracks));
    const auto names = store_.artistNamesByID(artistIDsOf(albums));
    const auto artwork = store_.trackArtworkReferences(tracks);
    const auto representative = store_.representativeArtworkIDs({artist->id});

    ArtistDetailResponse response;
    response.artist =
        ArtistSnapshot(*artist, lookUp(representative, std::optional<UUID>(artist->id)), std::nullopt);
    response.albums = albumSnapshots(albums, names);
    response.tracks = trackSnapshots(tracks, artwork);
    response.assets = assetSnapshots(assets);
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

PrivateAPIResponse LibraryAPI::facetsResponse() {
    const SnapshotFacets facets = libraryFacetsPayload();
    Json reply = facets.toJSON();
    // The revision is placed beside the facet fields in the same object, not in a wrapper around
    // them.
    reply["serverRevision"] = store_.currentRevision();
    return replies::json(200, reply);
}

PrivateAPIResponse LibraryAPI::trackResponse(std::string_view id) {
    const auto trackID = pathIdentifier(id);
    const auto track = trackID ? store_.track(*trackID) : std::nullopt;
    if (!track) return replies::error(404, "notFound", "Unknown library track.");
    // The single track is passed as a list of one, so the artwork rules are the same as in the
    // batch and snapshot replies.
    const auto artwork = store_.trackArtworkReferences({*track});

    TrackResponse response;
    response.track = trackSnapshots({*track}, artwork).front();
    response.serverRevision = store_.currentRevision();
    return replies::encoded(200, response);
}

} // namespace tolvar
