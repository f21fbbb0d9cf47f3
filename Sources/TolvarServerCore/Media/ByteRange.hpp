#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tolvar {

// A Range header that cannot be served. Its reply is fixed (416 "rangeNotSatisfiable"), with
// "Content-Range: bytes */<total>" so that the client learns the file's size.
// Any thread (plain value).
class RangeError : public std::runtime_error {
public:
    enum class Code { invalid };
    explicit RangeError(std::int64_t total)
        : std::runtime_error("The requested byte range is invalid."), total_(total) {}
    Code code() const noexcept { return Code::invalid; }
    // The byte count of the file the range was asked of.
    std::int64_t total() const noexcept { return total_; }

private:
    std::int64_t total_;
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
// per request is served: a request for several ("bytes=" with a ",") gets the whole file, as a
// server may ignore Range. Ends past the file are cut to it. Throws RangeError for anything else.
std::optional<ByteRange> byteRange(std::optional<std::string_view> header, std::int64_t total);

} // namespace tolvar
