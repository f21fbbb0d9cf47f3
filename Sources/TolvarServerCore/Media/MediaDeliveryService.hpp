#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/WriteThrottle.hpp"
#include "Media/ByteRange.hpp"
#include "Media/WebTranscodeCache.hpp"
#include "Scanning/AssetFileResolver.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvar {

class PlaybackActivityTracker;
class SQLiteLibraryStore;

// The media endpoints: original audio with byte ranges, the web playback decision, web transcodes
// and playback-session creation. Handlers never read audio data when the listener takes file slices.
// Any thread: handlers run on many connection workers at once; the throttle, the tracker, the store
// and the transcode cache guard their own state.
class MediaDeliveryService final {
public:
    // The transcode cache lies in ".tolvar-web-transcodes" beside the database. `sessionThrottle` is
    // the router's and must outlive this service.
    MediaDeliveryService(std::shared_ptr<SQLiteLibraryStore> store, PlaybackActivityTracker& playbackActivity,
                         WriteThrottle& sessionThrottle, bool webTranscodingAvailable);

    // Whether "ffmpeg -version" runs and exits with 0.
    static bool transcoderAvailable();

    // The rest of the path after the audio prefix; its last component without extension names the
    // asset. Throws RangeError for an unservable Range, and resolver or file-system errors.
    PrivateAPIResponse audioResponse(std::string_view assetID, const PrivateAPIRequest& request);
    // Any file with byte ranges, entity tag "<prefix>-<bytes>-<seconds>" and `contentType`.
    // Throws RangeError and std::filesystem::filesystem_error.
    PrivateAPIResponse fileResponse(const std::filesystem::path& url, std::string_view contentType,
                                    std::string_view etagPrefix, const PrivateAPIRequest& request);
    // `requester` names the client for the bounds of conversions waiting for their turn and of live
    // streams, and carries the lane slot its request holds; a bound reached answers 503 "serverBusy".
    // Throws resolver and store errors.
    PrivateAPIResponse webPlaybackResponse(std::string_view assetID, const PrivateAPIRequest& request,
                                           TranscodeRequester requester = {});
    // Throws RangeError, WebTranscodeCache::CacheError, resolver and file-system errors.
    PrivateAPIResponse webTranscodedAudioResponse(std::string_view assetID, const PrivateAPIRequest& request,
                                                  TranscodeRequester requester = {});
    // Never throws: errors become 400, 404 or 500 replies.
    PrivateAPIResponse playbackSessionCreateResponse(const PrivateAPIRequest& request);

    WebTranscodeCache& webTranscodes() { return *webTranscodes_; }
    bool webTranscodingAvailable() const { return webTranscodingAvailable_; }

    static constexpr double kSessionTouchInterval = 10;

private:
    void touchPlaybackSession(const PrivateAPIRequest& request);
    PrivateAPIResponse heldFileResponse(std::shared_ptr<const void> held, const std::filesystem::path& url,
                                        std::string_view contentType, std::string_view etagPrefix,
                                        const PrivateAPIRequest& request);
    PrivateAPIResponse fileReply(const std::filesystem::path& url, std::int64_t total,
                                 const std::string& etag, std::string_view contentType,
                                 const PrivateAPIRequest& request);

    std::shared_ptr<SQLiteLibraryStore> store_;
    AssetFileResolver assetResolver_;
    std::shared_ptr<WebTranscodeCache> webTranscodes_;
    bool webTranscodingAvailable_;
    PlaybackActivityTracker& playbackActivity_;
    WriteThrottle& playbackSessionThrottle_;
};

// "Content-Type" of an original file.
std::string_view originalContentType(AudioContainer container);

} // namespace tolvar
