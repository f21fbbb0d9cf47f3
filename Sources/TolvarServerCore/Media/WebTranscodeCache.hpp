#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/SharedSlots.hpp"
#include "Media/TranscodeCacheBudget.hpp"
#include "Media/WebOutput.hpp"
#include "Scanning/AssetFileResolver.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar {

// Who asks for web audio: the client (its paired credential; empty for callers without one) and the
// lane slot its request holds, which it gives back while it waits for its turn at the converter.
struct TranscodeRequester {
    std::string client;
    SharedSlots::Slot laneSlot;
};

// Browser-playable versions of source files, made by "ffmpeg": whole files converted once into the
// cache folder, and live MP3/Opus streams whose copy becomes the cached file once a stream from the
// beginning completes. Only finished files ever carry a cache name; temporaries are removed by the
// operation that made them.
// Any thread: `mutex_` and `converting_` serialise file transcodes (one at a time in the server), and
// the requests waiting for their turn are bounded and served in arrival order; live streams take no
// lock, each runs on a thread of its own, and their number is bounded in all and per client.
class WebTranscodeCache {
public:
    // Any thread (plain value).
    class CacheError : public std::runtime_error {
    public:
        enum class Code { transcodeFailed };
        CacheError() : std::runtime_error("The server could not create browser-compatible audio.") {}
        Code code() const noexcept { return Code::transcodeFailed; }
    };

    // A conversion refused because the waiting room holds no slot for its client.
    class Busy : public std::runtime_error {
    public:
        Busy() : std::runtime_error("The server is busy converting audio.") {}
    };

    // A file transcode given up because its client went away or the server is stopping.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("The audio conversion was cancelled.") {}
    };

    static constexpr const char* kDirectoryName = ".tolvar-web-transcodes";
    // How long a cancelled tool has to end after SIGTERM before it is killed.
    static constexpr double kTerminationGrace = 2.0;
    static constexpr std::size_t kStreamBlockSize = 131072;
    // Requests waiting for their turn at the converter; one client may hold half of them.
    static constexpr std::size_t kMaximumWaitingConversions = 12;
    // Live streams of one client (a playing track, the next one preloaded, one ending after a seek).
    static constexpr std::size_t kLiveStreamsPerClient = 3;
    // Live streams in all: about one per core, at least four.
    static std::size_t maximumLiveStreams();

    // The folder's files are kept within `sizeLimitBytes` (TranscodeCacheBudget).
    explicit WebTranscodeCache(std::filesystem::path directory,
                               std::uint64_t sizeLimitBytes = TranscodeCacheBudget::kDefaultLimitMB << 20);
    WebTranscodeCache(const WebTranscodeCache&) = delete;
    WebTranscodeCache& operator=(const WebTranscodeCache&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    TranscodeCacheBudget& budget() noexcept { return *budget_; }

    // Keeps the cache file `file` in place until the result is released (see TranscodeCacheBudget).
    std::shared_ptr<const void> hold(const std::filesystem::path& file) { return budget_->hold(file); }

    // <ID>-<bytes>-<seconds>-profile-v1-<output>[-<bitrate>].<extension>: size and time of the source
    // are part of the name, so a changed source gets new files.
    std::filesystem::path targetURL(const ResolvedAsset& source, WebOutput kind,
                                    std::optional<int> bitrate) const;

    // The cached file, converting the source first when needed (after the conversions running or
    // waiting when it came, in their order). A new file may push older ones out of the cache: hold the
    // target first to keep it for a reply. When `cancellation` is set while waiting or converting, the
    // wait ends and the tool is ended. A request that has to wait gives back the requester's lane slot
    // for a slot of the waiting room; when the room has none for its client, it is refused with Busy.
    // Throws CacheError, Busy, Cancelled or std::filesystem::filesystem_error.
    std::filesystem::path representation(const ResolvedAsset& source, WebOutput kind,
                                         std::optional<int> bitrate,
                                         const std::shared_ptr<RequestCancellation>& cancellation = nullptr,
                                         TranscodeRequester requester = {});

    // For the server's shutdown: waiting and later conversions give up, running ones end their tool.
    void stop();
    // Deletes the temporary files ("tmp-" and "streaming-tmp-") in the folder: at start-up those an
    // earlier process left, at shutdown those of conversions cut short. Never throws.
    void removeTemporaries() const;

    // A slot for one live stream of `client`; nothing when the client or the server runs as many as
    // it may. Never throws anything but allocation failures.
    SharedSlots::Slot takeLiveStream(const std::string& client) { return liveStreams_->take(client); }

    // Starts a live stream of `kind` (mp3 or opus) from `start` seconds and returns at once; every
    // byte, then finish or abort, goes through `sink`. The stream keeps `slot` (from takeLiveStream)
    // until its tool has ended. Its copy, the future cache file, is dropped when it would pass the
    // cache's limit; the stream goes on. Never throws.
    void stream(const ResolvedAsset& source, WebOutput kind, std::optional<int> bitrate, double start,
                std::shared_ptr<PrivateAPIChunkSink> sink, SharedSlots::Slot slot = nullptr);

    // Runs the tool named by the first element with the rest as arguments; true when it exits with 0.
    // Its output is drained and dropped. Never throws.
    static bool processSucceeds(const std::vector<std::string>& arguments);

    static std::vector<std::string> fileTranscodeArguments(const ResolvedAsset& source, WebOutput kind,
                                                           std::optional<int> bitrate,
                                                           const std::filesystem::path& output);
    static std::vector<std::string> liveArguments(const ResolvedAsset& source, WebOutput kind,
                                                  std::optional<int> bitrate, double start);

private:
    // A request in the waiting room, woken when it is first in line and the converter is free.
    struct Waiter {
        std::condition_variable turn;
    };

    // Under `mutex_`: waits in line behind every request already there, until the request is first
    // and the converter free; then it leaves the line. Throws Cancelled when the request is given up
    // first; the line moves on without it.
    void waitForTurn(std::unique_lock<std::mutex>& lock, const std::function<bool()>& givenUp);
    // Under `mutex_`: wakes the first in line when the converter is free.
    void callNextInLine();

    std::filesystem::path directory_;
    std::shared_ptr<TranscodeCacheBudget> budget_;
    std::mutex mutex_; // guards `converting_` and `line_`
    bool converting_ = false;
    std::list<Waiter*> line_; // the waiting room's requests in arrival order
    std::atomic<bool> stopping_{false};
    std::shared_ptr<SharedSlots> waitingRoomSlots_ = SharedSlots::halfPerClient(kMaximumWaitingConversions);
    std::shared_ptr<SharedSlots> liveStreams_ =
        std::make_shared<SharedSlots>(maximumLiveStreams(), kLiveStreamsPerClient);
};

// "web-<output>-<bitrate or 0>-<ID>": the entity-tag prefix of a cached file.
std::string webTranscodeETagPrefix(WebOutput kind, std::optional<int> bitrate, const UUID& assetID);

// Whole seconds since 1970 of a date, truncated toward zero.
std::int64_t wholeSeconds(Date date);

} // namespace tolvar
