#pragma once

#include "API/LibraryWireRecords.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "Model/ServerContract.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <string>
#include <string_view>

namespace tolvar {

// The library read endpoints: bootstrap, snapshot pages, capabilities, status, change feed, server
// information, lists, details, tracks batch, search and facets. The router calls them after its
// gates, with the methods already checked. Store failures propagate to the router, which answers
// them as internal errors; bad request input never does.
// Any thread: keeps no state of its own; the store serialises itself.
class LibraryAPI final {
public:
    static constexpr std::int64_t kSnapshotDefaultLimit = 500;
    static constexpr std::int64_t kSnapshotMaximumLimit = 1000;
    static constexpr std::int64_t kRecentlyAddedCount = 24;
    static constexpr std::int64_t kBootstrapDefaultLimit = 60;
    static constexpr std::int64_t kBootstrapMaximumLimit = 120;
    static constexpr std::int64_t kChangeDefaultLimit = 1000;
    static constexpr std::int64_t kChangeMaximumLimit = 1000;
    static constexpr std::int64_t kListDefaultLimit = 1000;
    static constexpr std::int64_t kListMaximumLimit = 10000;
    static constexpr std::int64_t kSearchDefaultLimit = 50;
    static constexpr std::int64_t kSearchMaximumLimit = 1000;
    static constexpr std::int64_t kSearchArtistAlbumLimit = 200;
    static constexpr std::size_t kTracksBatchMaximumIDs = 1000;

    LibraryAPI(SQLiteLibraryStore& store, std::string serverVersion, bool webTranscodingAvailable);

    PrivateAPIResponse bootstrapResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse snapshotResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse capabilitiesResponse();
    PrivateAPIResponse libraryStatusResponse();
    PrivateAPIResponse changesResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse serverInfoResponse();
    PrivateAPIResponse artistsResponse();
    PrivateAPIResponse albumsResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse albumDetailResponse(std::string_view id);
    PrivateAPIResponse tracksBatchResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse searchResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse artistDetailResponse(std::string_view id, const PrivateAPIRequest& request);
    PrivateAPIResponse facetsResponse();
    PrivateAPIResponse trackResponse(std::string_view id);

    ServerCapabilities capabilities();
    SnapshotFacets libraryFacetsPayload();

private:
    SQLiteLibraryStore& store_;
    std::string serverVersion_;
    bool webTranscodingAvailable_;
};

} // namespace tolvar
