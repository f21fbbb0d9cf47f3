/*
 * Turns a Range header into inclusive offsets by checking the unit, the dash, the suffix form, and
 * then start and end. For 1000 bytes, "bytes=-200" gives 800-999 and "bytes=900-5000" gives
 * 900-999. "bytes=1000-" throws, because the last offset is 999.
 */
#include "Media/ByteRange.hpp"

#include "HTTP/PrivateAPIRecords.hpp"

namespace tolvar {

std::optional<ByteRange> byteRange(std::optional<std::string_view> header, std::int64_t total) {
    if (!header) return std::nullopt;
    constexpr std::string_view kUnit = "bytes=";
    const std::string_view value = *header;
    // Several ranges would need a multipart reply; the whole file serves every client instead.
    if (value.starts_with(kUnit) && value.find(',') != std::string_view::npos) return std::nullopt;
    // An empty file has no byte to address, so even "bytes=0-" throws.
    if (total <= 0 || !value.starts_with(kUnit)) throw RangeError(total);
    const std::string_view spec = value.substr(kUnit.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) throw RangeError(total);
    const std::string_view first = spec.substr(0, dash);
    const std::string_view second = spec.substr(dash + 1);

    if (first.empty()) {
        if (const auto suffix = parseWholeInteger(second); suffix && *suffix > 0) {
            // total - N cannot overflow: both are positive.
            const std::int64_t start = total - *suffix;
            // A suffix longer than the file means the whole file: 1500 of 1000 bytes would start
            // at -500 and is moved to 0.
            return ByteRange{start > 0 ? start : 0, total - 1};
        }
    }
    const auto start = parseWholeInteger(first);
    if (!start || *start < 0 || *start >= total) throw RangeError(total);
    std::int64_t end = total - 1;
    if (const auto last = parseWholeInteger(second)) end = *last < total - 1 ? *last : total - 1;
    // Catches reversed ranges such as "bytes=500-400".
    if (end < *start) throw RangeError(total);
    return ByteRange{*start, end};
}

} // namespace tolvar
