#pragma once

#include "API/AdministrationAPI.hpp"
#include "API/LibraryAPI.hpp"
#include "HTTP/Clock.hpp"
#include "HTTP/JSONReplies.hpp"
#include "HTTP/PairingService.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/RequestAccess.hpp"
#include "HTTP/SharedSlots.hpp"
#include "HTTP/TolvarHTTPServer.hpp"
#include "HTTP/WriteThrottle.hpp"
#include "Media/ArtworkEndpoint.hpp"
#include "Media/ArtworkVariantCache.hpp"
#include "Media/ArtworkWritebackService.hpp"
#include "Platform/DispatchQueue.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvar {

class MetadataCurationEndpoints;
class MediaDeliveryService;
class PlaybackActivityTracker;
class RangeError;
class SQLiteLibraryStore;
class WebLastFM;

// Turns one request into one reply: the gates (local network, web files, open endpoints, token,
// administration scope, signature, method) and then the ordered route table. Endpoint bodies live in
// the services of API/, Media/ and Curation/ that the router holds.
// Any thread: `route` runs on many connection workers at once; every piece of shared state carries
// its own lock.
class PrivateAPIRouter final {
public:
    using MetadataWritebackCallback = std::function<void(const std::set<UUID>& rootIDs)>;

    // `pairingService` and `artworkCacheDirectory` default to a service over `store` and the store's
    // own artwork folder. The callbacks must be safe to call from any thread.
    PrivateAPIRouter(std::shared_ptr<SQLiteLibraryStore> store, std::string serverVersion,
                     std::shared_ptr<PairingService> pairingService,
                     std::optional<std::filesystem::path> artworkCacheDirectory,
                     PlaybackActivityTracker& playbackActivity, double artworkVariantTimeout,
                     MetadataWritebackCallback onMetadataWriteback, std::function<void()> onLibraryRescan,
                     std::function<void()> onDailyScanTimeChanged, NowFunction now = systemClock());
    ~PrivateAPIRouter();
    PrivateAPIRouter(const PrivateAPIRouter&) = delete;
    PrivateAPIRouter& operator=(const PrivateAPIRouter&) = delete;

    // Never throws: every failure ends as a reply.
    PrivateAPIResponse route(const PrivateAPIRequest& request);

    // The reply route() would give, for the requests answered without the store, files or long
    // locks (the health check); nothing for every other request. Never throws.
    std::optional<PrivateAPIResponse> routeWithoutBlocking(const PrivateAPIRequest& request) const;

    // The listener's lanes for the requests that may wait long: the Last.fm actions (outside service
    // behind one serial queue), artwork variants (one generation at a time) and web transcodes with
    // the playback decision (one file conversion at a time; their clients' leaving cancels them).
    // Their shares size the routing pool: the router hands a request a slot of its lane only after
    // the gates, and no client holds more than half of a lane; past that it answers 503 "serverBusy".
    // Requests that wait for their turn at the converter leave their slot for the converter's own
    // bounded waiting room, whose threads the transcode lane's share includes.
    static std::vector<TolvarHTTPServer::Lane> listenerLanes();
    static constexpr std::size_t kLastFMShare = 8;
    static constexpr std::size_t kArtworkVariantShare = 24;
    static constexpr std::size_t kTranscodeShare = 12;

    // Start-up: removes the temporary transcode files an earlier process left.
    void removeTranscodeTemporaries();
    // Shutdown, once the listener has stopped: ends the waiting and running file transcodes and
    // every child process, then removes the temporary transcode files.
    void endBackgroundWork();

    std::string currentPairingCode() { return pairingService_->currentCode(); }

    const std::string& serverVersion() const { return serverVersion_; }
    const std::shared_ptr<SQLiteLibraryStore>& store() const { return store_; }
    Date startedAt() const { return startedAt_; }
    // Metadata curation and metadata health: run results and the services made on first use.
    MetadataCurationEndpoints& metadataCuration() { return *metadataCuration_; }

    // The reply builders every endpoint uses.
    static PrivateAPIResponse json(int status, const tolvar::json::Json& object) {
        return replies::json(status, object);
    }
    template <class T> static PrivateAPIResponse encoded(int status, const T& value) {
        return replies::encoded(status, value);
    }
    static PrivateAPIResponse internalError(const std::exception& error) {
        return replies::internalError(error);
    }

private:
    PrivateAPIResponse routeRequest(const PrivateAPIRequest& request);
    // The rows of `routeRequest` before and after its method gate, in its order.
    std::optional<PrivateAPIResponse> routeAnyMethod(const PrivateAPIRequest& request);
    // `client` is the request's credential (its token), which the lanes share by.
    PrivateAPIResponse routeRead(const PrivateAPIRequest& request, const std::string& client);
    static bool passesNetworkGate(const PrivateAPIRequest& request);
    bool hasAdministrationScope(const std::string& token);
    bool hasValidSignature(const PrivateAPIRequest& request, const std::string& token);
    // `token` is the credential the request was authenticated with.
    PrivateAPIResponse webLogoutResponse(const PrivateAPIRequest& request, const std::string& token);
    static PrivateAPIResponse rangeNotSatisfiable(const RangeError& error);

    std::shared_ptr<SQLiteLibraryStore> store_;
    std::unique_ptr<WebLastFM> lastFM_;
    std::string serverVersion_;
    std::shared_ptr<PairingService> pairingService_;
    std::filesystem::path artworkCacheDirectory_;
    std::shared_ptr<ArtworkVariantCache> artworkVariants_;
    ArtworkWritebackService artworkWriteback_;
    PlaybackActivityTracker& playbackActivity_;
    MetadataWritebackCallback onMetadataWriteback_;
    std::function<void()> onLibraryRescan_;
    std::function<void()> onDailyScanTimeChanged_;
    NowFunction now_;
    WriteThrottle lastSeenThrottle_;
    WriteThrottle playbackSessionThrottle_;
    Date startedAt_;
    double artworkVariantTimeout_;
    // Every variant generation runs here, one at a time.
    std::shared_ptr<SerialQueue> artworkQueue_;
    ArtworkEndpoint artwork_;
    NonceReplayStore recentNonces_;
    // Whether a trial run of "ffmpeg -version" succeeded when the router was built.
    bool webTranscodingAvailable_ = false;
    std::unique_ptr<MediaDeliveryService> media_;
    // The endpoint services are declared after every member they read, so they are built from
    // initialised values.
    LibraryAPI library_{*store_, serverVersion_, webTranscodingAvailable_};
    AdministrationAPI administration_{
        *store_,          serverVersion_,         startedAt_, webTranscodingAvailable_, playbackActivity_,
        onLibraryRescan_, onDailyScanTimeChanged_};
    std::unique_ptr<MetadataCurationEndpoints> metadataCuration_;
    // The slots of the lanes, taken after the gates (see listenerLanes).
    std::shared_ptr<SharedSlots> lastFMLane_ = SharedSlots::halfPerClient(kLastFMShare);
    std::shared_ptr<SharedSlots> artworkVariantLane_ = SharedSlots::halfPerClient(kArtworkVariantShare);
    std::shared_ptr<SharedSlots> transcodeLane_ = SharedSlots::halfPerClient(kTranscodeShare);
};

} // namespace tolvar
