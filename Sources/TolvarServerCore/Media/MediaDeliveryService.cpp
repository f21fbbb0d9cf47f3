/*
 * Answers HTTP requests for audio: original files, the decision how a browser should play an
 * asset, transcoded files or live streams, and new playback sessions. The decision reply carries a
 * URL for the original or the transcoded audio, so the query it builds (output, bitrate, stream,
 * start) has to stay in step with what webTranscodedAudioResponse reads. File replies end in
 * fileReply, which handles ETag, Range and HEAD. The requests share one transcode cache, and the
 * transcode reply takes a hold on a cache file before looking for it, so that trimming cannot
 * remove it in between.
 */
#include "Media/MediaDeliveryService.hpp"

#include "HTTP/APIPaths.hpp"
#include "HTTP/JSONReplies.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tolvar {

namespace fs = std::filesystem;
using tolvar::json::Json;

// The `alac` kind stands for an MP4 container whichever codec is inside: sourceFacts finds AAC
// under it too, and audio/mp4 fits both.
std::string_view originalContentType(AudioContainer container) {
    switch (container.kind) {
    case AudioContainer::flac: return "audio/flac";
    case AudioContainer::alac: return "audio/mp4";
    case AudioContainer::wav: return "audio/wav";
    case AudioContainer::aiff: return "audio/aiff";
    case AudioContainer::mp3: return "audio/mpeg";
    case AudioContainer::dsf: return "audio/x-dsf";
    case AudioContainer::dff: return "audio/x-dff";
    }
    return "application/octet-stream";
}

namespace {

PrivateAPIResponse unknownAudioAsset() { return replies::error(404, "notFound", "Unknown audio asset."); }

// The last component of a path-like text without its extension, as a file URL would give it.
std::string_view lastComponentWithoutExtension(std::string_view rest) {
    // The size checks keep a lone "/" as it is. "covers/ab.c.flac/" loses the closing slash, then
    // the folder, then only its last extension, and gives "ab.c".
    while (rest.size() > 1 && rest.back() == '/')
        rest.remove_suffix(1);
    if (const auto slash = rest.rfind('/'); slash != std::string_view::npos && rest.size() > 1)
        rest.remove_prefix(slash + 1);
    // A dot in first place starts a hidden name and not an extension, so ".flac" stays whole.
    if (const auto dot = rest.rfind('.'); dot != std::string_view::npos && dot > 0)
        rest = rest.substr(0, dot);
    return rest;
}

// The quotes belong to the tag itself, and fileReply compares the client's header with them
// included. Prefix "p", 5000 bytes and second 1700000000 give "p-5000-1700000000" between quotes.
std::string quotedETag(std::string_view prefix, std::int64_t byteCount, std::int64_t seconds) {
    return "\"" + std::string(prefix) + "-" + std::to_string(byteCount) + "-" + std::to_string(seconds) +
           "\"";
}

// Modification time in whole seconds, truncated toward zero for times before 1970 as well.
std::int64_t modificationSeconds(const struct stat& status) {
    // tv_sec is rounded down and tv_nsec counts up from it: 1.5 seconds before 1970 is stored as
    // -2 and 500000000, and adding 1 gives -1.
    std::int64_t seconds = status.st_mtim.tv_sec;
    if (seconds < 0 && status.st_mtim.tv_nsec > 0) seconds += 1;
    return seconds;
}

// Reads a slice into memory, for requests that do not prefer a file stream. The caller passes a
// range already cut to the size it knows; if the file ends earlier, the result holds just the
// bytes that were read.
std::string readSlice(const fs::path& url, std::int64_t offset, std::int64_t length) {
    std::FILE* file = std::fopen(url.c_str(), "rb");
    if (file == nullptr)
        throw fs::filesystem_error("Cannot open the file", url,
                                   std::error_code(errno, std::generic_category()));
    std::string bytes;
    try {
        if (::fseeko(file, offset, SEEK_SET) != 0)
            throw fs::filesystem_error("Cannot seek in the file", url,
                                       std::error_code(errno, std::generic_category()));
        // This can throw when memory runs out, one reason for the try block: the handler closes
        // the file before the exception goes on.
        bytes.resize(static_cast<std::size_t>(length));
        const std::size_t count = std::fread(bytes.data(), 1, bytes.size(), file);
        // A short count alone can simply mean the end of the file; ferror tells a failed read
        // apart. fread need not set errno, so EIO is reported.
        if (count < bytes.size() && std::ferror(file))
            throw fs::filesystem_error("Cannot read the file", url,
                                       std::error_code(EIO, std::generic_category()));
        bytes.resize(count);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return bytes;
}

std::optional<std::string> environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// --- Playback decision ---

// Capability tokens: split at ",", blanks around each piece removed, lower-cased.
std::set<std::string> capabilityTokens(std::string_view text) {
    // After a trailing comma `position` equals the text's size, which the loop still allows; the
    // piece is then empty and skipped. "FLAC, mp3 ," gives "flac" and "mp3".
    std::set<std::string> tokens;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto comma = text.find(',', position);
        std::string_view piece = text.substr(
            position, comma == std::string_view::npos ? std::string_view::npos : comma - position);
        if (!piece.empty()) {
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
                piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
                piece.remove_suffix(1);
            tokens.insert(text::lowercased(piece));
        }
        if (comma == std::string_view::npos) break;
        position = comma + 1;
    }
    return tokens;
}

// What the request says about the browser and its wishes. The tokens are stored in lower case and
// `has` compares exactly, so it must be asked in lower case. Without a `bitrate` chooseLossyCodec
// picks the rate. The text "auto" matches none of the tested names and so reaches the default
// branches.
struct DecisionInputs {
    std::set<std::string> capabilities;
    std::string quality = "auto";
    std::string codec = "auto";
    std::optional<int> bitrate;
    double start = 0;

    bool has(std::string_view token) const { return capabilities.contains(std::string(token)); }
};

// The sources differ in rank: for the capabilities the header wins over the query item, for
// quality, codec and bitrate the query item wins. A quality or codec item wins by being present,
// even when its text matches nothing known, while a bitrate item that yields no integer falls back
// to the header.
DecisionInputs readDecisionInputs(const PrivateAPIRequest& request) {
    DecisionInputs inputs;
    if (auto header = request.header("X-Tolvar-Web-Capabilities"))
        inputs.capabilities = capabilityTokens(*header);
    else if (auto item = request.queryItem("capabilities"))
        inputs.capabilities = capabilityTokens(*item);
    if (auto item = request.queryItem("quality"))
        inputs.quality = text::lowercased(*item);
    else if (auto header = request.header("X-Tolvar-Web-Quality"))
        inputs.quality = text::lowercased(*header);
    if (auto item = request.queryItem("codec"))
        inputs.codec = text::lowercased(*item);
    else if (auto header = request.header("X-Tolvar-Web-Codec"))
        inputs.codec = text::lowercased(*header);
    std::optional<std::int64_t> bitrate = request.queryInteger("bitrate");
    if (!bitrate)
        if (auto header = request.header("X-Tolvar-Web-Bitrate")) bitrate = parseWholeInteger(*header);
    // webTranscodedAudioResponse clamps its bitrate with the same function, so the decision and
    // the later request work from the same limits.
    inputs.bitrate = webMedia::clampedBitrate(bitrate);
    inputs.start = webMedia::startOffset(request).value_or(0);
    return inputs;
}

struct SourceFacts {
    AudioContainer container;
    std::string codec; // lower case, empty when unknown
    bool lossy = false;
    // Narrower than `lossy`: it covers the AAC names, for which canDirect asks for "aac" or "mp4".
    // A codec of "alac-lossy" is lossy as well but still needs the "alac" capability.
    bool lossyM4AForDirectPlay = false;
};

SourceFacts sourceFacts(const PhysicalAsset& asset) {
    SourceFacts facts{asset.container, {}, false, false};
    if (asset.technical && asset.technical->codec) facts.codec = text::lowercased(*asset.technical->codec);
    // When the codec is unknown it stays empty, and an asset of the `alac` kind then counts as
    // lossless.
    const bool isM4A = asset.container == AudioContainer::alac;
    facts.lossy = asset.container == AudioContainer::mp3 ||
                  (isM4A && (facts.codec == "aac" || facts.codec == "mp4a" || facts.codec == "alac-lossy"));
    facts.lossyM4AForDirectPlay = isM4A && (facts.codec == "aac" || facts.codec == "mp4a");
    return facts;
}

// Tells whether the browser claims to play the file as it is. A request without capabilities
// leaves the set empty, so no source counts as playable then. DSF and DFF are refused whatever the
// browser claims and depend on the transcoder.
bool canDirect(const SourceFacts& source, const DecisionInputs& inputs) {
    switch (source.container.kind) {
    case AudioContainer::flac: return inputs.has("flac");
    case AudioContainer::alac:
        return source.lossyM4AForDirectPlay ? inputs.has("aac") || inputs.has("mp4") : inputs.has("alac");
    case AudioContainer::wav: return inputs.has("wav") || inputs.has("pcm");
    case AudioContainer::aiff: return inputs.has("aiff") || inputs.has("aif");
    case AudioContainer::mp3: return inputs.has("mp3") || inputs.has("mpeg");
    case AudioContainer::dsf:
    case AudioContainer::dff: return false;
    }
    return false;
}

struct LossyChoice {
    WebOutput codec;
    int bitrate;
};

// Picks the output in this order: the codec asked for by name, Opus if the browser lists it, then
// MP3. A codec asked for by name is not checked against the capabilities. The two level rates
// belong together: `levelOpusBitrate`, which also serves M4A, is dereferenced whenever
// `levelBitrate` is set and the codec is not MP3, so passing the first alone would be undefined
// behaviour.
LossyChoice chooseLossyCodec(const DecisionInputs& inputs, std::optional<int> levelBitrate = std::nullopt,
                             std::optional<int> levelOpusBitrate = std::nullopt) {
    WebOutput codec = WebOutput::mp3;
    if (inputs.codec == "opus")
        codec = WebOutput::opus;
    else if (inputs.codec == "mp3")
        codec = WebOutput::mp3;
    else if (inputs.codec == "aac" || inputs.codec == "m4a")
        codec = WebOutput::m4a;
    else if (inputs.has("opus"))
        codec = WebOutput::opus;
    int fallback = codec == WebOutput::opus ? 160 : codec == WebOutput::m4a ? 320 : 192;
    // A quality level replaces the codec's default rate, and a bitrate in `inputs` beats both.
    // With the level rates 320 and 192, MP3 gets 320 while Opus and M4A get 192; with a bitrate of
    // 256 in `inputs`, each of them gets 256.
    if (levelBitrate) fallback = codec == WebOutput::mp3 ? *levelBitrate : *levelOpusBitrate;
    return {codec, inputs.bitrate.value_or(fallback)};
}

std::string upperCodecName(WebOutput codec) {
    switch (codec.kind) {
    case WebOutput::mp3: return "MP3";
    case WebOutput::opus: return "OPUS";
    case WebOutput::m4a: return "M4A";
    case WebOutput::flac: return "FLAC";
    }
    return "";
}

constexpr std::string_view kNoTranscoderForUnplayable =
    "This browser cannot play the original format and no transcoder is available.";
constexpr std::string_view kOriginalUnplayable =
    "This browser cannot play the original format. Choose MP3 or Opus to transcode it.";
constexpr std::string_view kTranscodingUnavailable =
    "Transcoding is unavailable in this Server installation.";
constexpr std::string_view kUsingOriginalBytes = "Transcoding unavailable; using original bytes.";
constexpr std::string_view kLosslessReason = "Converted to lossless FLAC.";
constexpr std::string_view kLosslessFailed = "The server transcoder could not create the requested stream.";

enum class Mode { directOriginal, transcodedLossy, transcodedLossless, unsupported };

std::string_view modeText(Mode mode) {
    switch (mode) {
    case Mode::directOriginal: return "directOriginal";
    case Mode::transcodedLossy: return "transcodedLossy";
    case Mode::transcodedLossless: return "transcodedLossless";
    case Mode::unsupported: return "unsupported";
    }
    return "unsupported";
}

// What DecisionMaker fills in depends on the mode: `url` is missing only for unsupported, `codec`
// is set for both transcoded modes, `bitrate` for the lossy one, and `reason` may be missing only
// for direct play. webPlaybackResponse dereferences `codec` in the lossy mode and relies on this.
struct Decision {
    Mode mode = Mode::unsupported;
    std::optional<WebOutput> codec;
    std::optional<int> bitrate;
    std::optional<std::string> url;
    std::optional<std::string> reason;
};

// Builds the decisions of one request: the asset's URLs and the reasons that go with them.
struct DecisionMaker {
    std::string identifier;
    // A reference, so the inputs must outlive the maker. webPlaybackResponse creates the maker as
    // a temporary for one call, while its own inputs are still alive.
    const DecisionInputs& inputs;

    std::string originalURL() const { return std::string(APIPaths::kAudioAssetsPrefix) + identifier; }
    // The text "stream=1" also steers code here: addStartOffset, dropLiveStream and playbackReply
    // search the URL for it. It has to follow another parameter, because dropLiveStream removes it
    // together with its leading "&".
    std::string lossyURL(WebOutput codec, int bitrate) const {
        return std::string(APIPaths::kWebAudioPrefix) + identifier +
               "?output=" + std::string(codec.rawValue()) + "&bitrate=" + std::to_string(bitrate) +
               "&stream=1";
    }
    Decision direct(std::optional<std::string_view> reason = std::nullopt) const {
        Decision decision{Mode::directOriginal, std::nullopt, std::nullopt, originalURL(), std::nullopt};
        if (reason) decision.reason = std::string(*reason);
        return decision;
    }
    static Decision unsupported(std::string_view reason) {
        return Decision{Mode::unsupported, std::nullopt, std::nullopt, std::nullopt, std::string(reason)};
    }
    Decision lossy(const LossyChoice& choice, std::string reason) const {
        return Decision{Mode::transcodedLossy, choice.codec, choice.bitrate,
                        lossyURL(choice.codec, choice.bitrate), std::move(reason)};
    }
    Decision lossyTranscode() const {
        const LossyChoice choice = chooseLossyCodec(inputs);
        return lossy(choice, "Realtime " + std::to_string(choice.bitrate) + " kbps " +
                                 upperCodecName(choice.codec) + " transcode.");
    }
    // Carries neither a bitrate nor "stream=1": webPlaybackResponse has the file made before it
    // replies, so this URL is answered with a complete file and byte ranges.
    Decision lossless() const {
        return Decision{Mode::transcodedLossless, WebOutput::flac, std::nullopt,
                        std::string(APIPaths::kWebAudioPrefix) + identifier + "?output=flac",
                        std::string(kLosslessReason)};
    }
};

// What the quality asked for becomes, given what the browser plays and whether a transcoder exists.
Decision decidePlayback(const DecisionMaker& make, const SourceFacts& source, bool direct, bool available) {
    // "original" never transcodes and "transcode" never plays directly; the other qualities can
    // fall back from one to the other. A text not tested here, "auto" among them, reaches the last
    // return, which prefers the original bytes.
    const std::string& quality = make.inputs.quality;
    if (quality == "original") return direct ? make.direct() : make.unsupported(kOriginalUnplayable);
    if (quality == "transcode")
        return available ? make.lossyTranscode() : make.unsupported(kTranscodingUnavailable);
    // FLAC made from a lossy source would not bring back what was lost, so such a source plays
    // directly or as a lossy transcode.
    if (quality == "lossless" && source.lossy) {
        return direct      ? make.direct()
               : available ? make.lossyTranscode()
                           : make.unsupported(kNoTranscoderForUnplayable);
    }
    if (quality == "lossless") {
        // The order matters: a FLAC file the browser plays goes out unchanged, but other lossless
        // sources become FLAC before direct play is considered. An ALAC file reaches a browser
        // that lists both "flac" and "alac" as FLAC, and as the original only when there is no
        // transcoder.
        if (source.container == AudioContainer::flac && direct) return make.direct();
        if (make.inputs.has("flac") && available) return make.lossless();
        if (direct) return make.direct();
        if (available) return make.lossyTranscode();
        return make.unsupported(kNoTranscoderForUnplayable);
    }
    if (quality == "high" || quality == "balanced" || quality == "data") {
        // These three levels transcode whenever a transcoder exists, even if the browser could
        // play the original. Without one the original is used, with a reason that tells the client
        // why its wish was not met.
        if (!available)
            return direct ? make.direct(kUsingOriginalBytes) : make.unsupported(kTranscodingUnavailable);
        const int mp3Rate = quality == "high" ? 320 : quality == "balanced" ? 192 : 128;
        const int otherRate = quality == "high" ? 192 : quality == "balanced" ? 128 : 96;
        const LossyChoice choice = chooseLossyCodec(make.inputs, mp3Rate, otherRate);
        // With "balanced", no codec or bitrate asked for and Opus listed, the rate is 128 and the
        // text reads "Realtime balanced stream · 128 kbps OPUS."
        return make.lossy(choice, "Realtime " + quality + " stream \u00b7 " + std::to_string(choice.bitrate) +
                                      " kbps " + upperCodecName(choice.codec) + ".");
    }
    return direct      ? make.direct()
           : available ? make.lossyTranscode()
                       : make.unsupported(kNoTranscoderForUnplayable);
}

// A live stream started later in the track says where.
void addStartOffset(Decision& decision, const DecisionInputs& inputs) {
    // Direct and lossless URLs do not contain "stream=1" and stay as they are, since a client
    // seeks in those by byte range. A start of 0 adds nothing.
    if (decision.url && inputs.start > 0 && decision.url->find("stream=1") != std::string::npos)
        *decision.url += "&start=" + webMedia::formattedSeconds(inputs.start);
}

// A cached transcode is served as a file, not as a live stream.
void dropLiveStream(Decision& decision) {
    constexpr std::string_view kStream = "&stream=1";
    // Dereferences `url` without a test, so the caller must check it first. Parameters that follow
    // the removed text are kept.
    for (auto at = decision.url->find(kStream); at != std::string::npos; at = decision.url->find(kStream))
        decision.url->erase(at, kStream.size());
}

// The decision as the client reads it.
Json playbackReply(const ResolvedAsset& resolved, const SourceFacts& source, const Decision& decision,
                   const std::string& quality, const std::string& identifier) {
    std::string container, mimeType;
    if (decision.mode == Mode::directOriginal) {
        container = resolved.asset.container.rawValue();
        mimeType = originalContentType(resolved.asset.container);
    } else if (decision.mode == Mode::transcodedLossless) {
        container = "flac";
        mimeType = "audio/flac";
    } else if (!decision.codec) {
        // Direct and lossless decisions were handled above and a lossy one carries a codec, so
        // this is the unsupported case.
        container = "unknown";
        mimeType = "application/octet-stream";
    } else {
        container = decision.codec->fileExtension();
        mimeType = decision.codec->contentType();
    }
    // Read from the finished URL and not from the mode, so the reply has to be built after
    // dropLiveStream: a lossy transcode that is already cached then reports "byteRange". In a live
    // stream the client seeks by asking again with another start time.
    const bool streaming = decision.url && decision.url->find("stream=1") != std::string::npos;

    Json reply = Json::object();
    reply["assetID"] = identifier;
    reply["sourceContainer"] = resolved.asset.container.rawValue();
    // Here and below a missing value is sent as null instead of being left out, so this function's
    // replies have the same keys for each decision.
    reply["sourceCodec"] = source.codec.empty() ? Json(nullptr) : Json(source.codec);
    reply["encoderProfile"] = "v1";
    reply["mode"] = modeText(decision.mode);
    reply["quality"] = quality;
    reply["codec"] = decision.codec ? Json(decision.codec->rawValue()) : Json(nullptr);
    reply["bitrate"] = decision.bitrate ? Json(*decision.bitrate) : Json(nullptr);
    reply["container"] = container;
    reply["mimeType"] = mimeType;
    reply["streaming"] = streaming;
    reply["seekMode"] = streaming ? "restartFromTime" : "byteRange";
    reply["url"] = decision.url ? Json(*decision.url) : Json(nullptr);
    const auto duration = resolved.asset.technical ? resolved.asset.technical->durationSeconds : std::nullopt;
    reply["durationHint"] = duration ? Json(*duration) : Json(nullptr);
    reply["reason"] = decision.reason ? Json(*decision.reason) : Json(nullptr);
    return reply;
}

} // namespace

// `store` is moved into store_, so the later initialisers read the member. Members are initialised
// in the order of their declaration, so store_ has to be declared before assetResolver_ and
// webTranscodes_. The transcode folder is placed beside the artwork cache folder, under the same
// parent.
MediaDeliveryService::MediaDeliveryService(std::shared_ptr<SQLiteLibraryStore> store,
                                           PlaybackActivityTracker& playbackActivity,
                                           WriteThrottle& sessionThrottle, bool webTranscodingAvailable)
    : store_(std::move(store)), assetResolver_(store_),
      webTranscodes_(std::make_shared<WebTranscodeCache>(
          store_->artworkCacheDirectory().parent_path() / WebTranscodeCache::kDirectoryName,
          TranscodeCacheBudget::configuredLimitBytes(environmentText(TranscodeCacheBudget::kLimitVariable)))),
      webTranscodingAvailable_(webTranscodingAvailable), playbackActivity_(playbackActivity),
      playbackSessionThrottle_(sessionThrottle) {}

// Asks anew on each call. The playback decision does not call this but reads
// webTranscodingAvailable_, which the constructor was given.
bool MediaDeliveryService::transcoderAvailable() {
    return WebTranscodeCache::processSucceeds({"ffmpeg", "-version"});
}

// --- Original audio ---

PrivateAPIResponse MediaDeliveryService::audioResponse(std::string_view assetID,
                                                       const PrivateAPIRequest& request) {
    // The extension is dropped, so "<UUID>.flac" finds the same asset as "<UUID>"; it is not
    // compared with the real container. A failure to resolve leaves as an exception before the
    // request is noted as playback activity.
    const auto id = UUID::parse(lastComponentWithoutExtension(assetID));
    if (!id) return unknownAudioAsset();
    const ResolvedAsset resolved = assetResolver_.resolve(*id);
    playbackActivity_.noteAudioRequest();
    touchPlaybackSession(request);
    const std::string etag =
        quotedETag(id->uuidString(), resolved.byteCount, wholeSeconds(resolved.modificationDate));
    return fileReply(resolved.url, resolved.byteCount, etag, originalContentType(resolved.asset.container),
                     request);
}

void MediaDeliveryService::touchPlaybackSession(const PrivateAPIRequest& request) {
    const auto value = request.header("X-Tolvar-Session");
    if (!value) return;
    // Parsed before the throttle is asked, so a text that is no UUID never becomes a key there. A
    // missing or unreadable session is passed over, and the audio is still sent.
    const auto session = UUID::parse(*value);
    if (!session) return;
    // The key is the text as sent: the same session in another letter case is another key.
    if (!playbackSessionThrottle_.shouldUpdate(*value, kSessionTouchInterval)) return;
    try {
        store_->touchPlaybackSession(*session);
    } catch (const std::exception&) {
        // The audio reply never depends on the touch.
    }
}

PrivateAPIResponse MediaDeliveryService::fileResponse(const fs::path& url, std::string_view contentType,
                                                      std::string_view etagPrefix,
                                                      const PrivateAPIRequest& request) {
    // stat follows symbolic links, so size and time belong to the file that will be read. The tag,
    // the total and the range limits come from this one call and therefore agree with each other.
    struct stat status {};
    if (::stat(url.c_str(), &status) != 0)
        throw fs::filesystem_error("Cannot read the file's attributes", url,
                                   std::error_code(errno, std::generic_category()));
    const std::int64_t size = status.st_size;
    return fileReply(url, size, quotedETag(etagPrefix, size, modificationSeconds(status)), contentType,
                     request);
}

PrivateAPIResponse MediaDeliveryService::fileReply(const fs::path& url, std::int64_t total,
                                                   const std::string& etag, std::string_view contentType,
                                                   const PrivateAPIRequest& request) {
    // The three headers set first go on each reply made here, whether 304, 206 or 200.
    PrivateAPIResponse response;
    response.headers.emplace("Accept-Ranges", "bytes");
    response.headers.emplace("ETag", etag);
    response.headers.emplace("Content-Type", std::string(contentType));

    // A plain comparison of texts: no lists, no weak tags, no "*".
    if (request.header("If-None-Match") == etag) {
        // Decided before the Range header is read, so a matching tag gives 304 even when the range
        // could not be served.
        response.status = 304;
        response.contentLength = 0;
        return response;
    }
    // A RangeError leaves this method as an exception. For 1000 bytes, "bytes=200-299" gives start
    // 200, length 100 and the header "bytes 200-299/1000".
    const auto range = byteRange(request.header("Range"), total);
    const std::int64_t start = range ? range->start : 0;
    const std::int64_t length = range ? range->length() : total;
    if (range) {
        response.status = 206;
        response.headers.emplace("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                      std::to_string(range->end) + "/" +
                                                      std::to_string(total));
    } else {
        response.status = 200;
    }
    response.contentLength = length;
    // HEAD gets the status, headers and length that GET would get, without the file being opened.
    if (request.method == "HEAD") return response;
    // The stream only names the path and the slice, and the file is opened after this method has
    // returned; readSlice loads the bytes now.
    if (request.preferFileStream)
        response.fileStream = PrivateAPIFileStream{url, start, length};
    else
        response.body = readSlice(url, start, length);
    return response;
}

// --- Web playback decision ---

PrivateAPIResponse MediaDeliveryService::webPlaybackResponse(std::string_view assetID,
                                                             const PrivateAPIRequest& request,
                                                             TranscodeRequester requester) {
    const auto id = UUID::parse(assetID);
    if (!id) return unknownAudioAsset();
    const ResolvedAsset resolved = assetResolver_.resolve(*id);
    const DecisionInputs inputs = readDecisionInputs(request);
    const SourceFacts source = sourceFacts(resolved.asset);
    const bool direct = canDirect(source, inputs);
    const std::string identifier = id->uuidString();

    Decision decision =
        decidePlayback(DecisionMaker{identifier, inputs}, source, direct, webTranscodingAvailable_);
    addStartOffset(decision, inputs);
    if (decision.mode == Mode::transcodedLossy && decision.url) {
        std::error_code error;
        // If the transcode for this codec and bitrate is already cached, the client gets a file
        // with byte ranges instead of a new live stream. With the error_code form a failed check
        // does not throw: it counts as absent and leaves the live URL in place.
        if (fs::exists(webTranscodes_->targetURL(resolved, *decision.codec, decision.bitrate), error))
            dropLiveStream(decision);
    }
    if (decision.mode == Mode::transcodedLossless) {
        try {
            // Called for its effect, so the returned path is not used: the file should be ready
            // when the client follows the URL. The reply waits for this call, which is given the
            // request's cancellation.
            webTranscodes_->representation(resolved, WebOutput::flac, std::nullopt, request.cancellation,
                                           std::move(requester));
        } catch (const WebTranscodeCache::Busy&) {
            return replies::serverBusy();
        } catch (const std::exception&) {
            // A failed conversion is reported as a decision, with status 200 and the mode
            // "unsupported", so the client reads a reason instead of an HTTP error. Busy has its
            // own handler before this one, which would otherwise turn a passing shortage into
            // "unsupported".
            return replies::json(200, Json{{"assetID", identifier},
                                           {"sourceContainer", resolved.asset.container.rawValue()},
                                           {"mode", "unsupported"},
                                           {"url", nullptr},
                                           {"reason", kLosslessFailed}});
        }
    }
    return replies::json(200, playbackReply(resolved, source, decision, inputs.quality, identifier));
}

// --- Web transcodes ---

PrivateAPIResponse MediaDeliveryService::webTranscodedAudioResponse(std::string_view assetID,
                                                                    const PrivateAPIRequest& request,
                                                                    TranscodeRequester requester) {
    const auto id = UUID::parse(assetID);
    if (!id) return unknownAudioAsset();
    const auto output = request.queryItem("output");
    const auto kind = output ? WebOutput::fromRawValue(*output) : std::nullopt;
    if (!kind) return replies::error(400, "invalidWebOutput", "output must be flac, opus, mp3 or m4a.");
    playbackActivity_.noteAudioRequest();
    // Clamped once, before use, so that the ETag prefix, the cache file and the transcode agree on
    // the same rate.
    const auto bitrate = webMedia::clampedBitrate(request.queryInteger("bitrate"));
    const ResolvedAsset resolved = assetResolver_.resolve(*id);
    const std::string etagPrefix = webTranscodeETagPrefix(*kind, bitrate, *id);

    // An output without a live container is served as a file further down, even when the client
    // asks for a stream.
    if (request.queryItem("stream") == "1" && kind->liveContainer()) {
        const fs::path target = webTranscodes_->targetURL(resolved, *kind, bitrate);
        // Taken before the file is looked for; otherwise the cache could trim it between the check
        // and the opening.
        auto held = webTranscodes_->hold(target);
        std::error_code error;
        if (fs::exists(target, error))
            return heldFileResponse(std::move(held), target, kind->contentType(), etagPrefix, request);

        // A HEAD request never starts the tool, so it needs no live-stream slot.
        SharedSlots::Slot slot;
        if (request.method != "HEAD") {
            // An empty slot means that this client cannot have a live stream now, and the request
            // ends before a transcode is started.
            slot = webTranscodes_->takeLiveStream(requester.client);
            if (!slot) return replies::serverBusy();
        }
        // A start before the beginning streams from the beginning, and says so.
        const double start = std::max(0.0, webMedia::startOffset(request).value_or(0));
        PrivateAPIResponse response;
        response.status = 200;
        response.headers.emplace("Content-Type", std::string(kind->contentType()));
        response.headers.emplace("Cache-Control", "no-store");
        response.headers.emplace("X-Tolvar-Stream", "1");
        response.headers.emplace("X-Tolvar-Stream-Start", webMedia::formattedSeconds(start));
        // The slot goes to the stream when the producer starts; a reply never sent frees it with itself.
        response.stream = PrivateAPIStreamResponse{
            std::string(kind->contentType()), [cache = webTranscodes_, resolved, kind = *kind, bitrate, start,
                                               slot = std::make_shared<SharedSlots::Slot>(std::move(slot))](
                                                  std::shared_ptr<PrivateAPIChunkSink> sink) {
                // The shared pointer around the slot lets the lambda be copied, and lets it move
                // the slot out although it is not mutable. The slot can be handed over only once,
                // so the producer is meant to run once. Capturing `cache` as a shared pointer
                // keeps the cache alive for the producer, even if the service is gone by then.
                cache->stream(resolved, kind, bitrate, start, std::move(sink), std::move(*slot));
            }};
        return response;
    }

    // The hold again comes first, so a file that `representation` finds or makes cannot be trimmed
    // before the reply is built.
    auto held = webTranscodes_->hold(webTranscodes_->targetURL(resolved, *kind, bitrate));
    fs::path file;
    try {
        file = webTranscodes_->representation(resolved, *kind, bitrate, request.cancellation,
                                              std::move(requester));
    } catch (const WebTranscodeCache::Busy&) {
        // Only Busy is answered here; other failures leave as exceptions, unlike in
        // webPlaybackResponse, which turns them into an "unsupported" decision.
        return replies::serverBusy();
    }
    return heldFileResponse(std::move(held), file, kind->contentType(), etagPrefix, request);
}

// A cache file's reply keeps the file from the cache's trimming until the listener has opened it.
PrivateAPIResponse MediaDeliveryService::heldFileResponse(std::shared_ptr<const void> held,
                                                          const fs::path& url, std::string_view contentType,
                                                          std::string_view etagPrefix,
                                                          const PrivateAPIRequest& request) {
    auto response = fileResponse(url, contentType, etagPrefix, request);
    // Only a file stream still has to open the file later. A 304, a HEAD reply or a body already
    // in memory needs no hold, and this one is let go when the method returns.
    if (response.fileStream) response.fileStream->hold = std::move(held);
    return response;
}

// --- Playback sessions ---

PrivateAPIResponse MediaDeliveryService::playbackSessionCreateResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST") return replies::error(405, "methodNotAllowed", "Only POST is available.");

    std::optional<UUID> assetID;
    std::optional<UUID> clientID;
    // Stays false until the fields have passed their checks. Broken JSON, a body that is no object
    // and a wrong field thus all end in the same 400 reply.
    bool valid = false;
    try {
        const Json body = Json::parse(request.body);
        if (body.is_object() && body.contains("assetID") && body["assetID"].is_string()) {
            assetID = UUID::parse(body["assetID"].get<std::string>());
            valid = assetID.has_value();
            // A clientID of null counts as left out. One that is not text, or is not a UUID, makes
            // the whole request invalid instead of being dropped silently.
            if (valid && body.contains("clientID") && !body["clientID"].is_null()) {
                clientID = body["clientID"].is_string() ? UUID::parse(body["clientID"].get<std::string>())
                                                        : std::nullopt;
                valid = clientID.has_value();
            }
        }
    } catch (const std::exception&) {
        valid = false;
    }
    if (!valid)
        return replies::error(400, "invalidRequest", "Expected assetID (and optional clientID) JSON fields.");

    try {
        // The result is not used: the call is there for its exception, which keeps a session from
        // being created for an asset that cannot be resolved.
        assetResolver_.resolve(*assetID);
        const PlaybackSession session = store_->createPlaybackSession(*assetID, clientID);
        Json reply = Json::object();
        reply["sessionID"] = session.id.uuidString();
        reply["assetID"] = session.assetID.uuidString();
        // Left out when the session has no client, unlike playbackReply, which sends null for
        // missing values.
        if (session.clientID) reply["clientID"] = session.clientID->uuidString();
        reply["createdAt"] = wireDate(session.createdAt);
        reply["playCount"] = session.playCount;
        return replies::json(201, reply);
    } catch (const AssetFileResolver::ResolverError&) {
        return unknownAudioAsset();
    } catch (const std::exception& failure) {
        return replies::internalError(failure);
    }
}

} // namespace tolvar
