#pragma once

#include "API/LibraryWireRecords.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "Model/ServerContract.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include "Platform/DispatchQueue.hpp"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvar {

// The library read endpoints: bootstrap, snapshot pages, capabilities, status, change feed, server
// information, lists, details, tracks batch, search and facets. The router calls them after its
// gates, with the methods already checked. Store failures propagate to the router, which answers
// them as internal errors; bad request input never does.
// Any thread; the store serialises itself. The only state kept is the read-ahead of the next
// snapshot page, which is served only after checking its live parts against the store again.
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
    // A later snapshot page (offset above 0) with the live look-ups it was built from.
    struct PreparedPage;
    struct ReadAheadKey {
        std::int64_t generation;
        std::int64_t offset;
        int limit;
        friend bool operator==(const ReadAheadKey&, const ReadAheadKey&) = default;
    };
    static constexpr std::size_t kReadAheadPages = 4;

    // The steps of `snapshotResponse`: a later page (read ahead when it can be) and the first page.
    PrivateAPIResponse laterPageResponse(const ReadAheadKey& key, std::int64_t revision);
    PrivateAPIResponse firstPageResponse(std::int64_t generation, int limit, std::int64_t revision);
    std::shared_ptr<const PreparedPage> laterPage(const ReadAheadKey& key, std::int64_t revision);
    std::shared_ptr<const PreparedPage> takeReadAhead(const ReadAheadKey& key);
    void readAhead(const ReadAheadKey& key, std::int64_t revision);

    SQLiteLibraryStore& store_;
    std::string serverVersion_;
    bool webTranscodingAvailable_;
    std::mutex readAheadMutex_;
    std::deque<std::pair<ReadAheadKey, std::shared_future<std::shared_ptr<const PreparedPage>>>> readAhead_;
    // Last, so that it finishes its work while the members above still exist.
    std::unique_ptr<ConcurrentQueue> readAheadQueue_;
};

} // namespace tolvar
