#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tolvar {

// A Range header that cannot be served. Its reply is fixed (416 "rangeNotSatisfiable").
// Any thread (plain value).
class RangeError : public std::runtime_error {
public:
    enum class Code { invalid };
    RangeError() : std::runtime_error("The requested byte range is invalid.") {}
    Code code() const noexcept { return Code::invalid; }
};

// One served range, both offsets inclusive.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    std::int64_t length() const noexcept { return end - start + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The single range a Range header value asks for within a file of `total` bytes: nothing without a
// header (the whole file), "bytes=S-E", "bytes=S-" or the suffix "bytes=-N" otherwise. Only one range
// per request; ends past the file are cut to it. Throws RangeError for anything else.
std::optional<ByteRange> byteRange(std::optional<std::string_view> header, std::int64_t total);

} // namespace tolvar
