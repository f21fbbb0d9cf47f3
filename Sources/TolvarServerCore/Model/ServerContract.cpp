/*
 * Writes, reads and compares the capability document that tells clients what the server offers.
 * The three functions list the same fields by hand, with no shared table, so they must be kept in
 * step with the struct. What toJSON writes, fromJSON demands in full, under the same member names.
 */
#include "Model/ServerContract.hpp"

#include "Platform/Text.hpp"

namespace tolvar {

// A new field has to be added here and in fromJSON together: if it is only read, this server's own
// document no longer parses; if it is only written, its value is lost on reading.
json::Json ServerCapabilities::toJSON() const {
    json::Json j = json::Json::object();
    json::put(j, "apiVersion", apiVersion);
    json::put(j, "originalAudioRange", originalAudioRange);
    json::put(j, "dsdOriginalPlayback", dsdOriginalPlayback);
    json::put(j, "cueVirtualTracks", cueVirtualTracks);
    // Written in list order, which matters because equality compares the widths by position.
    json::put(j, "artworkVariants", artworkVariants);
    json::put(j, "syncCursor", syncCursor);
    json::put(j, "lanOnly", lanOnly);
    json::put(j, "accessMode", accessMode);
    json::put(j, "libraryID", libraryID);
    json::put(j, "serverInstanceID", serverInstanceID);
    json::put(j, "transcoding", transcoding);
    json::put(j, "serverSideSearch", serverSideSearch);
    json::put(j, "playbackSessions", playbackSessions);
    json::put(j, "requestSigning", requestSigning);
    json::put(j, "metadataWriteback", metadataWriteback);
    json::put(j, "metadataHealth", metadataHealth);
    json::put(j, "snapshotFacets", snapshotFacets);
    json::put(j, "snapshotRecentlyAdded", snapshotRecentlyAdded);
    json::put(j, "maxSnapshotPage", maxSnapshotPage);
    json::put(j, "webPlayback", webPlayback);
    json::put(j, "libraryBootstrap", libraryBootstrap);
    return j;
}

// The struct's defaults do not fill gaps: a document without "serverInstanceID" is refused rather
// than given "default". Making a further member required therefore also refuses documents written
// before it existed.
ServerCapabilities ServerCapabilities::fromJSON(const json::Json& j) {
    // Designated initialisers have to follow the order of declaration in the struct, and they are
    // evaluated in that order, so the first bad member is the one reported.
    return ServerCapabilities{
        .apiVersion = json::required<std::int64_t>(j, "apiVersion"),
        .originalAudioRange = json::required<bool>(j, "originalAudioRange"),
        .dsdOriginalPlayback = json::required<bool>(j, "dsdOriginalPlayback"),
        .cueVirtualTracks = json::required<bool>(j, "cueVirtualTracks"),
        .artworkVariants = json::required<std::vector<std::int64_t>>(j, "artworkVariants"),
        .syncCursor = json::required<bool>(j, "syncCursor"),
        .lanOnly = json::required<bool>(j, "lanOnly"),
        .accessMode = json::required<std::string>(j, "accessMode"),
        .libraryID = json::required<std::string>(j, "libraryID"),
        .serverInstanceID = json::required<std::string>(j, "serverInstanceID"),
        .transcoding = json::required<bool>(j, "transcoding"),
        .serverSideSearch = json::required<bool>(j, "serverSideSearch"),
        .playbackSessions = json::required<bool>(j, "playbackSessions"),
        .requestSigning = json::required<bool>(j, "requestSigning"),
        .metadataWriteback = json::required<bool>(j, "metadataWriteback"),
        .metadataHealth = json::required<bool>(j, "metadataHealth"),
        .snapshotFacets = json::required<bool>(j, "snapshotFacets"),
        .snapshotRecentlyAdded = json::required<bool>(j, "snapshotRecentlyAdded"),
        .maxSnapshotPage = json::required<std::int64_t>(j, "maxSnapshotPage"),
        .webPlayback = json::required<bool>(j, "webPlayback"),
        .libraryBootstrap = json::required<bool>(j, "libraryBootstrap"),
    };
}

// A field left out of this chain would let two differing documents pass as equal, so a new field
// belongs here as well.
bool operator==(const ServerCapabilities& a, const ServerCapabilities& b) {
    // The artwork widths must agree in number and order: {300, 600} differs from {600, 300}. The
    // three texts match even when one uses a composed letter and the other the same letter with a
    // combining mark.
    return a.apiVersion == b.apiVersion && a.originalAudioRange == b.originalAudioRange &&
           a.dsdOriginalPlayback == b.dsdOriginalPlayback && a.cueVirtualTracks == b.cueVirtualTracks &&
           a.artworkVariants == b.artworkVariants && a.syncCursor == b.syncCursor && a.lanOnly == b.lanOnly &&
           text::canonicallyEqual(a.accessMode, b.accessMode) &&
           text::canonicallyEqual(a.libraryID, b.libraryID) &&
           text::canonicallyEqual(a.serverInstanceID, b.serverInstanceID) && a.transcoding == b.transcoding &&
           a.serverSideSearch == b.serverSideSearch && a.playbackSessions == b.playbackSessions &&
           a.requestSigning == b.requestSigning && a.metadataWriteback == b.metadataWriteback &&
           a.metadataHealth == b.metadataHealth && a.snapshotFacets == b.snapshotFacets &&
           a.snapshotRecentlyAdded == b.snapshotRecentlyAdded && a.maxSnapshotPage == b.maxSnapshotPage &&
           a.webPlayback == b.webPlayback && a.libraryBootstrap == b.libraryBootstrap;
}

} // namespace tolvar
