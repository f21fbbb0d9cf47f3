#pragma once

#include "Platform/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tolvar {

// The client contract's constants.
struct TolvarServerContract {
    static constexpr std::int64_t apiVersion = 1;
    static constexpr int defaultPort = 45331;
};

// The capability document that paired clients read to learn what this server offers. Every field
// is written and every field is required when read; only the instance identifier has a default.
// Any thread (plain value).
struct ServerCapabilities {
    std::int64_t apiVersion = 0;
    bool originalAudioRange = false;
    bool dsdOriginalPlayback = false;
    bool cueVirtualTracks = false;
    std::vector<std::int64_t> artworkVariants{}; // pixel widths of the resized artwork on offer
    bool syncCursor = false;
    bool lanOnly = false;
    std::string accessMode{};
    std::string libraryID{};
    std::string serverInstanceID = "default";
    bool transcoding = false;
    bool serverSideSearch = false;
    bool playbackSessions = false;
    bool requestSigning = false;
    bool metadataWriteback = false;
    bool metadataHealth = false;
    bool snapshotFacets = false;
    bool snapshotRecentlyAdded = false;
    std::int64_t maxSnapshotPage = 0;
    bool webPlayback = false;
    bool libraryBootstrap = false;

    json::Json toJSON() const;
    // Throws json::JsonError on a missing or null member or a wrong type; unknown members are ignored.
    static ServerCapabilities fromJSON(const json::Json& j);

    // Texts by canonical equivalence, everything else by value.
    friend bool operator==(const ServerCapabilities& a, const ServerCapabilities& b);
};

} // namespace tolvar
