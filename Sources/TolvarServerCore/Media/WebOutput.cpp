/*
 * Turns an output kind into the strings the rest of the server needs: its name, MIME type, file
 * extension, live container and codec arguments. The webMedia helpers do the same for numbers
 * taken from a request, bounding a bitrate and parsing or printing a start offset. Nothing here
 * keeps state, so calls need no order.
 */
#include "Media/WebOutput.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tolvar {

std::optional<WebOutput> WebOutput::fromRawValue(std::string_view text) {
    if (text == "flac") return WebOutput::flac;
    if (text == "mp3") return WebOutput::mp3;
    if (text == "opus") return WebOutput::opus;
    if (text == "m4a") return WebOutput::m4a;
    return std::nullopt;
}

// This text is part of the cached file's name and of the ETag prefix, so changing a string here
// leaves existing cache files unmatched.
std::string_view WebOutput::rawValue() const noexcept {
    switch (kind) {
    case flac: return "flac";
    case mp3: return "mp3";
    case opus: return "opus";
    case m4a: return "m4a";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "flac";
}

std::string_view WebOutput::contentType() const noexcept {
    switch (kind) {
    case flac: return "audio/flac";
    case mp3: return "audio/mpeg";
    case opus: return "audio/webm; codecs=opus";
    case m4a: return "audio/mp4";
    }
    return "audio/flac";
}

std::string_view WebOutput::fileExtension() const noexcept {
    switch (kind) {
    case flac: return "flac";
    case mp3: return "mp3";
    case opus: return "webm";
    case m4a: return "m4a";
    }
    return "flac";
}

std::optional<std::string_view> WebOutput::liveContainer() const noexcept {
    if (kind == mp3) return "mp3";
    if (kind == opus) return "webm";
    return std::nullopt;
}

std::optional<int> WebOutput::defaultBitrate() const noexcept {
    switch (kind) {
    case flac: return std::nullopt;
    case mp3: return 320;
    case opus: return 160;
    case m4a: return 320;
    }
    return std::nullopt;
}

std::vector<std::string> WebOutput::codecArguments(std::optional<int> bitrate,
                                                   std::optional<std::int64_t> sourceSampleRate,
                                                   std::optional<std::int64_t> sourceChannels) const {
    // For flac this is 0 when no bitrate is given, and its arguments never use it.
    std::int64_t chosen = bitrate ? *bitrate : defaultBitrate().value_or(0);
    if (kind == opus) {
        // The encoder refuses more than this, so a stream asked for above it would never start.
        const std::int64_t channels = std::clamp<std::int64_t>(sourceChannels.value_or(1), 1, 255);
        // A request for 320 with one channel becomes 256, while with two channels the cap is 512
        // and 320 stands.
        chosen = std::min(chosen, webMedia::kMaximumOpusBitratePerChannel * channels);
    }
    const auto rate = [&] { return std::to_string(chosen) + "k"; };
    switch (kind) {
    case flac: {
        std::vector<std::string> arguments{"-c:a", "flac", "-compression_level", "8"};
        // An unknown rate or exactly 192000 adds no "-ar"; 384000 is brought down to 192000.
        if (sourceSampleRate && *sourceSampleRate > 192000) {
            arguments.emplace_back("-ar");
            arguments.emplace_back("192000");
        }
        return arguments;
    }
    case mp3: return {"-c:a", "libmp3lame", "-b:a", rate()};
    case opus: return {"-c:a", "libopus", "-b:a", rate(), "-vbr", "on"};
    // "+faststart" moves the index to the front once encoding ends, which needs a seekable output
    // file.
    case m4a: return {"-c:a", "aac", "-b:a", rate(), "-movflags", "+faststart"};
    }
    return {};
}

namespace webMedia {

std::optional<int> clampedBitrate(std::optional<std::int64_t> requested) {
    // Staying empty lets codecArguments pick the kind's default bitrate.
    if (!requested) return std::nullopt;
    if (*requested < kMinimumBitrate) return kMinimumBitrate;
    if (*requested > kMaximumBitrate) return kMaximumBitrate;
    // The range checks ran on the 64-bit value, so this narrowing loses nothing.
    return static_cast<int>(*requested);
}

std::optional<double> startOffset(const PrivateAPIRequest& request) {
    const auto item = request.queryItem("start");
    if (!item || item->empty()) return std::nullopt;
    std::string_view text = *item;
    // std::from_chars takes no leading plus, so it is removed first; "+-5" is refused here, as the
    // rest would parse as -5.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unread text such as the "s" of "12s" is refused, and so are "inf" and "nan", which
    // std::from_chars accepts. A negative offset passes.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string formattedSeconds(double seconds) {
    // The largest finite double takes 309 digits before the point.
    char buffer[400];
    // Unlike printf, std::to_chars ignores the locale, so 12.5 gives "12.500" with a point
    // everywhere.
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    if (error != std::errc()) return "0.000";
    return std::string(buffer, end);
}

} // namespace webMedia

} // namespace tolvar
