#include "Router/PrivateAPIRouter.hpp"

#include "Curation/MetadataCurationEndpoints.hpp"
#include "HTTP/APIPaths.hpp"
#include "Media/MediaDeliveryService.hpp"
#include "Media/WebAssets.hpp"
#include "Media/WebLastFM.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/ChildProcess.hpp"
#include "Store/SQLiteLibraryStore.hpp"

namespace tolvar {

namespace paths = APIPaths;

PrivateAPIRouter::PrivateAPIRouter(std::shared_ptr<SQLiteLibraryStore> store, std::string serverVersion,
                                   std::shared_ptr<PairingService> pairingService,
                                   std::optional<std::filesystem::path> artworkCacheDirectory,
                                   PlaybackActivityTracker& playbackActivity, double artworkVariantTimeout,
                                   MetadataWritebackCallback onMetadataWriteback,
                                   std::function<void()> onLibraryRescan,
                                   std::function<void()> onDailyScanTimeChanged, NowFunction now)
    : store_(std::move(store)), serverVersion_(std::move(serverVersion)),
      pairingService_(pairingService ? std::move(pairingService)
                                     : std::make_shared<PairingService>(store_, now)),
      artworkCacheDirectory_(artworkCacheDirectory ? *artworkCacheDirectory
                                                   : store_->artworkCacheDirectory()),
      artworkVariants_(std::make_shared<ArtworkVariantCache>(artworkCacheDirectory_)),
      artworkWriteback_(AssetFileResolver(store_), OriginalFileWritePolicy(store_)),
      playbackActivity_(playbackActivity), onMetadataWriteback_(std::move(onMetadataWriteback)),
      onLibraryRescan_(std::move(onLibraryRescan)),
      onDailyScanTimeChanged_(std::move(onDailyScanTimeChanged)), now_(std::move(now)),
      lastSeenThrottle_(now_), playbackSessionThrottle_(now_), startedAt_(now_()),
      artworkVariantTimeout_(artworkVariantTimeout),
      artworkQueue_(std::make_shared<SerialQueue>("app.tolvar.server.artwork.single")),
      artwork_(store_, artworkVariants_, artworkQueue_, artworkVariantTimeout_),
      webTranscodingAvailable_(MediaDeliveryService::transcoderAvailable()),
      media_(std::make_unique<MediaDeliveryService>(store_, playbackActivity_, playbackSessionThrottle_,
                                                    webTranscodingAvailable_)),
      metadataCuration_(std::make_unique<MetadataCurationEndpoints>(store_, onMetadataWriteback_)) {
    lastFM_ = std::make_unique<WebLastFM>(store_->databaseURL().parent_path(), LastFMApplication::apiKey(),
                                          LastFMApplication::secret(), true, nullptr, now_);
}

PrivateAPIRouter::~PrivateAPIRouter() = default;

std::vector<TolvarHTTPServer::Lane> PrivateAPIRouter::listenerLanes() {
    namespace paths = APIPaths;
    return {
        {"lastfm", kLastFMShare,
         [](const PrivateAPIRequest& request) { return request.path.starts_with(paths::kWebLastFMPrefix); },
         false},
        {"artwork-variants", kArtworkVariantShare,
         [](const PrivateAPIRequest& request) {
             return request.path.starts_with(paths::kArtworkPrefix) && request.query.contains("variant");
         },
         false},
        {"transcodes", kTranscodeShare + WebTranscodeCache::kMaximumWaitingConversions,
         [](const PrivateAPIRequest& request) {
             return request.path.starts_with(paths::kWebAudioPrefix) ||
                    request.path.starts_with(paths::kWebPlaybackPrefix);
         },
         true},
    };
}

void PrivateAPIRouter::removeTranscodeTemporaries() { media_->webTranscodes().removeTemporaries(); }

void PrivateAPIRouter::endBackgroundWork() {
    media_->webTranscodes().stop();
    ChildProcess::endAll(std::chrono::duration<double>(WebTranscodeCache::kTerminationGrace));
    media_->webTranscodes().removeTemporaries();
}

PrivateAPIResponse PrivateAPIRouter::route(const PrivateAPIRequest& request) {
    try {
        return routeRequest(request);
    } catch (const std::exception& failure) {
        return replies::internalError(failure);
    } catch (...) {
        return replies::internalError("unknown error");
    }
}

std::optional<PrivateAPIResponse>
PrivateAPIRouter::routeWithoutBlocking(const PrivateAPIRequest& request) const {
    // The rows before the health check: the local-network gate (its refusal is left to route()) and
    // the web files, none of which is served at the health path.
    if (request.path != paths::kHealth || !passesNetworkGate(request)) return std::nullopt;
    try {
        return healthResponse(request, serverVersion_);
    } catch (...) {
        return std::nullopt;
    }
}

bool PrivateAPIRouter::passesNetworkGate(const PrivateAPIRequest& request) {
    const bool viaTrustedHTTPS =
        request.ingress.origin == RequestIngressContext::Origin::trustedProxy &&
        request.ingress.transportSecurity == RequestIngressContext::TransportSecurity::verifiedHTTPS;
    return isLANSource(request.sourceAddress) || viaTrustedHTTPS;
}

bool PrivateAPIRouter::hasAdministrationScope(const std::string& token) {
    try {
        return store_->accessScope(token) == SQLiteLibraryStore::AccessScope::administration;
    } catch (const std::exception&) {
        return false;
    }
}

bool PrivateAPIRouter::hasValidSignature(const PrivateAPIRequest& request, const std::string& token) {
    std::optional<std::string> key;
    try {
        key = store_->signingKey(token);
    } catch (const std::exception&) {
        return false;
    }
    return key && validateRequestSignature(request, *key, recentNonces_, now_());
}

// The 416 reply names the file's size, as a client needs it to ask again.
PrivateAPIResponse PrivateAPIRouter::rangeNotSatisfiable(const RangeError& error) {
    auto response = replies::error(416, "rangeNotSatisfiable", "The requested byte range is invalid.");
    response.headers["Content-Range"] = "bytes */" + std::to_string(error.total());
    return response;
}

// Ends the browser's web session: the pairing behind its cookie is revoked before the answer, so a
// copy of the cookie opens nothing afterwards; other devices keep theirs. Only the pairing that
// authenticated the request may end: a bearer token beside another client's cookie is refused, and a
// request without the cookie (a bearer token alone) revokes nothing.
PrivateAPIResponse PrivateAPIRouter::webLogoutResponse(const PrivateAPIRequest& request,
                                                       const std::string& token) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to sign out of the Web Player.");
    try {
        auto sessionToken = cookieValue(kWebSessionCookieName, request.headers);
        // A cookie that names no client belongs to no one else: there is nothing of it to revoke.
        if (sessionToken && *sessionToken != token && !store_->isValidPairingToken(*sessionToken))
            sessionToken.reset();
        if (sessionToken && *sessionToken != token)
            return replies::error(400, "invalidRequest",
                                  "The bearer token and the web-session cookie belong to different clients.");
        if (sessionToken) store_->revokePairingToken(*sessionToken);
    } catch (const std::exception& failure) {
        // The session would outlive a "signed out" answer: say why it could not end.
        if (const auto reason = store_->readOnlyReason())
            return replies::error(503, "databaseReadOnly", *reason);
        return replies::internalError(failure);
    }
    auto response = json(200, tolvar::json::Json{{"status", "signedOut"}});
    response.headers["Set-Cookie"] = "tolvar_web_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                     std::string(secureCookieAttribute(request));
    return response;
}

// One straight sequence of rows; the first row that matches decides. Rows compare the path byte for
// byte: exact rows with ==, prefix rows with APIPaths::remainder.
PrivateAPIResponse PrivateAPIRouter::routeRequest(const PrivateAPIRequest& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;

    // Local network only, unless a trusted proxy forwarded it over verified HTTPS.
    if (!passesNetworkGate(request))
        return replies::error(403, "lanOnly", "Tolvar Server only accepts local network requests.");
    // No row can match a target that did not decode: the client sent a bad request.
    if (!request.targetIsValid)
        return replies::error(400, "invalidRequest", "The request target is not a valid path and query.");

    // Web-player files (no token).
    if (auto file = WebAssets::response(path, method)) return std::move(*file);

    if (path == paths::kHealth) return healthResponse(request, serverVersion_);
    if (path == paths::kPair) return pairResponse(request, *pairingService_, *store_, serverVersion_);

    // Token gate; it also refreshes the client's last-seen time.
    const auto token = authorizedToken(request, *store_, lastSeenThrottle_);
    if (!token) return replies::error(401, "tokenInvalid", "A valid Bearer pairing token is required.");

    // The administration gate looks at the path alone, before any row matches.
    if (requiresAdministration(path) && !hasAdministrationScope(*token))
        return replies::error(403, "administrationRequired",
                              "This operation requires Server Administration authorization.");

    // Rows that need a token but are never signature-checked. The Last.fm actions check the web
    // request header themselves, for every token. The status read waits on nothing, so it takes no slot.
    if (path.starts_with(paths::kWebLastFMPrefix)) {
        SharedSlots::Slot slot;
        if (!WebLastFM::isStatusRead(request) && !(slot = lastFMLane_->take(*token)))
            return replies::serverBusy();
        return lastFM_->handle(request, *token);
    }

    // A state change resting on the browser's cookie must come from the web player's own page.
    if (!passesWebRequestCheck(request))
        return replies::error(403, "webHeaderRequired", "Missing Web request header.");
    if (path == paths::kWebLogout) return webLogoutResponse(request, *token);
    if (path == paths::kTokenRefresh) return refreshResponse(request, *token, *store_, serverVersion_);
    if (path == paths::kPlaybackSessions) return media_->playbackSessionCreateResponse(request);

    // Signature gate: only when the request carries a signature header, whatever its value.
    if (hasHeader(request.headers, "X-Tolvar-Signature") && !hasValidSignature(request, *token))
        return replies::error(401, "invalidSignature", "Request signature is invalid or expired.");

    if (auto response = routeAnyMethod(request)) return std::move(*response);

    // Method gate: only GET and HEAD go further.
    if (method != "GET" && method != "HEAD")
        return replies::error(405, "methodNotAllowed", "Only GET and HEAD are available for this endpoint.");
    return routeRead(request, *token);
}

// The rows past the signature gate that take any method: each handler decides its own.
std::optional<PrivateAPIResponse> PrivateAPIRouter::routeAnyMethod(const PrivateAPIRequest& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;

    // Library bootstrap.
    if (path == paths::kLibraryBootstrap) {
        if (method != "GET" && method != "HEAD")
            return replies::error(405, "methodNotAllowed", "Use GET for library bootstrap.");
        return library_.bootstrapResponse(request);
    }

    // Metadata curation (any method; the handler decides).
    auto& curation = *metadataCuration_;
    if (path == paths::kMetadataOverview) return curation.metadataOverviewResponse();
    if (path == paths::kMetadataGaps) return curation.metadataGapsResponse(request);
    if (path == paths::kMetadataFill) return curation.metadataFillResponse(request);
    if (path == paths::kMetadataCorrectionsPreview)
        return curation.metadataCorrectionsPreviewResponse(request);
    if (path == paths::kMetadataCorrectionsApply) return curation.metadataCorrectionsApplyResponse(request);
    if (const auto id = paths::remainder(path, paths::kMetadataRollbackPrefix))
        return curation.metadataRollbackResponse(request, *id);

    // Metadata write-back and metadata health.
    if (path == paths::kMetadataWrite) return curation.metadataWritebackResponse(request);
    if (path == paths::kMetadataHealthSettings) return curation.metadataHealthSettingsResponse(request);
    if (path == paths::kMetadataHealthScan) return curation.metadataHealthScanResponse(request);
    if (path == paths::kMetadataHealthRun) return curation.metadataHealthRunResponse(request);
    if (path == paths::kMetadataHealthCurrent) return curation.metadataHealthCurrentResponse(request);
    if (path == paths::kMetadataHealthControl) return curation.metadataHealthControlResponse(request);
    if (path == paths::kMetadataHealthItems) return curation.metadataHealthItemsResponse(request);
    if (path == paths::kMetadataHealthApply) return curation.metadataHealthApplyResponse(request);
    if (path == paths::kMetadataHealthArtwork) return curation.metadataHealthArtworkResponse(request);

    // Administration: rescan, scan schedule, roots, diagnostics. Each decides its own methods.
    if (path == paths::kAdminLibraryRescan) return administration_.rescanResponse(request);
    if (path == paths::kAdminScanSchedule) return administration_.scanScheduleResponse(request);
    if (path == paths::kAdminLibraryRoots) return administration_.rootsResponse(request);
    if (path == paths::kAdminDiagnostics) return administration_.diagnosticsResponse(request);

    return std::nullopt;
}

// The rows past the method gate (GET and HEAD only): media, then library reads.
PrivateAPIResponse PrivateAPIRouter::routeRead(const PrivateAPIRequest& request, const std::string& client) {
    const std::string& path = request.path;

    // Media: original audio, web audio, web playback decision, artwork.
    if (const auto rest = paths::remainder(path, paths::kAudioAssetsPrefix)) {
        try {
            return media_->audioResponse(*rest, request);
        } catch (const RangeError& error) {
            return rangeNotSatisfiable(error);
        }
    }
    if (const auto rest = paths::remainder(path, paths::kWebAudioPrefix)) {
        auto slot = transcodeLane_->take(client);
        if (!slot) return replies::serverBusy();
        try {
            return media_->webTranscodedAudioResponse(*rest, request, {client, std::move(slot)});
        } catch (const RangeError& error) {
            return rangeNotSatisfiable(error);
        }
    }
    // A decision converts only for lossless FLAC, and then waits in the converter's own waiting room:
    // it takes no slot of the lane.
    if (const auto rest = paths::remainder(path, paths::kWebPlaybackPrefix))
        return media_->webPlaybackResponse(*rest, request, {client, nullptr});
    if (const auto id = paths::remainder(path, paths::kArtworkPrefix)) {
        SharedSlots::Slot slot;
        if (request.query.contains("variant") && !(slot = artworkVariantLane_->take(client)))
            return replies::serverBusy();
        return artwork_.artworkResponse(std::string(*id), request);
    }

    // Library reads. Exact paths are compared before the prefix that extends them.
    if (path == paths::kCapabilities) return library_.capabilitiesResponse();
    if (path == paths::kLibraryStatus) return library_.libraryStatusResponse();
    if (path == paths::kLibraryChanges) return library_.changesResponse(request);
    if (path == paths::kLibrarySnapshot) return library_.snapshotResponse(request);
    if (path == paths::kArtists) return library_.artistsResponse();
    if (path == paths::kAlbums) return library_.albumsResponse(request);
    if (const auto id = paths::remainder(path, paths::kAlbumDetailPrefix))
        return library_.albumDetailResponse(*id);
    if (path == paths::kTracksBatch) return library_.tracksBatchResponse(request);
    if (path == paths::kSearch) return library_.searchResponse(request);
    if (const auto id = paths::remainder(path, paths::kArtistDetailPrefix))
        return library_.artistDetailResponse(*id, request);
    if (path == paths::kFacets) return library_.facetsResponse();
    if (const auto id = paths::remainder(path, paths::kTrackPrefix)) return library_.trackResponse(*id);
    if (path == paths::kServerInfo) return library_.serverInfoResponse();

    return replies::error(404, "notFound", "Unknown Tolvar Server endpoint.");
}

} // namespace tolvar
