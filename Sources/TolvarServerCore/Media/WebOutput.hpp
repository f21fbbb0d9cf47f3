#pragma once

#include "HTTP/PrivateAPIRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// What the web audio endpoint can make of a source file for a browser.
// Any thread (plain value).
struct WebOutput {
    enum Kind : std::uint8_t { flac, mp3, opus, m4a };

    Kind kind = flac;

    constexpr WebOutput() noexcept = default;
    constexpr WebOutput(Kind k) noexcept : kind(k) {}

    // Exactly "flac", "mp3", "opus" or "m4a"; anything else gives nothing.
    static std::optional<WebOutput> fromRawValue(std::string_view text);
    std::string_view rawValue() const noexcept;
    std::string_view contentType() const noexcept;
    std::string_view fileExtension() const noexcept;
    // The "-f" container of a live stream; only mp3 and opus are streamed.
    std::optional<std::string_view> liveContainer() const noexcept;
    // Used when the request names none (nothing for flac).
    std::optional<int> defaultBitrate() const noexcept;
    // The tool's codec arguments with `bitrate`, else the default one. A FLAC above 192 kHz is
    // resampled to 192 kHz. Opus is held to 256 kbit/s per channel of the source (one channel when
    // unknown), the most its encoder accepts.
    std::vector<std::string> codecArguments(std::optional<int> bitrate,
                                            std::optional<std::int64_t> sourceSampleRate,
                                            std::optional<std::int64_t> sourceChannels = std::nullopt) const;

    friend bool operator==(WebOutput, WebOutput) = default;
};

namespace webMedia {

inline constexpr int kMinimumBitrate = 8;
inline constexpr int kMaximumBitrate = 512;
inline constexpr int kMaximumOpusBitratePerChannel = 256;

// A requested bitrate in kbit/s, clamped to 8...512 so that the decision's URL, the cache name and the
// tool's "-b:a" always agree and a stray number cannot fail the tool or add a cache file.
std::optional<int> clampedBitrate(std::optional<std::int64_t> requested);

// The "start" query item as seconds: a finite floating-point number (optional sign), else nothing.
std::optional<double> startOffset(const PrivateAPIRequest& request);

// Seconds with three decimals ("%.3f"), never cut short.
std::string formattedSeconds(double seconds);

} // namespace webMedia

} // namespace tolvar
