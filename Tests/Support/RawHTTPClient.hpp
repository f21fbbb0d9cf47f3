#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::testing {

// One parsed HTTP response as a client sees it on the wire.
struct RawHTTPResponse {
    std::string statusLine;
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    bool chunked = false;

    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// A blocking TCP client for 127.0.0.1 or ::1 that sends raw bytes and parses responses, so tests can
// pipeline, stall, send partial heads and watch the connection close.
class RawHTTPClient {
public:
    // Connects at once; a receive buffer size (bytes) makes a slow reader's buffers fill quickly.
    // `sourceAddress` (IPv4 loopback, e.g. "127.0.0.2") makes the connection come from that address.
    explicit RawHTTPClient(int port, const std::string& host = "127.0.0.1",
                           std::optional<int> receiveBufferBytes = std::nullopt,
                           const std::optional<std::string>& sourceAddress = std::nullopt);
    ~RawHTTPClient();
    RawHTTPClient(const RawHTTPClient&) = delete;
    RawHTTPClient& operator=(const RawHTTPClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // Reads one response; `headOnly` for a HEAD request (no body follows whatever the head says).
    // Nothing when the connection ends or `timeout` passes first.
    std::optional<RawHTTPResponse> readResponse(bool headOnly = false,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads up to the end of the next "\r\n\r\n" (e.g. an interim 100 Continue head).
    std::optional<std::string> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within `timeout` (bytes that arrive meanwhile are
    // kept for later reads).
    bool closedWithin(std::chrono::milliseconds timeout);
    // True when the server resets the connection within `timeout`, told without reading, so that a
    // reader that never reads stays one.
    bool resetWithin(std::chrono::milliseconds timeout);
    // True when the server ends the connection (a close or a reset) within `timeout`, told without
    // reading.
    bool endedWithin(std::chrono::milliseconds timeout);
    // True when bytes from the server have arrived within `timeout`, told without reading them.
    bool bytesArriveWithin(std::chrono::milliseconds timeout);
    // The bytes that have arrived and that no read has taken (those kept from earlier reads included):
    // for a client that never reads, how far the server's reply has come.
    std::size_t unreadBytes() const;
    // One read of at most `atMost` bytes of what has arrived, waiting up to `timeout` for it; kept for
    // later reads. Returns how many received bytes are kept (0 once the connection has ended and
    // nothing is kept).
    std::size_t receiveOnce(std::chrono::milliseconds timeout, std::size_t atMost = 65536);
    // Everything received until the server closes or `timeout` passes.
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether a read has found the connection ended, and whether that end was a reset rather than the
    // server's orderly end after its last byte.
    bool ended() const { return ended_; }
    bool endedWithReset() const { return reset_; }
    void close();

private:
    // Appends at least one byte and at most `atMost` to `pending_`; false on end of stream, error or
    // timeout.
    bool fill(std::chrono::steady_clock::time_point deadline, std::size_t atMost = 65536);
    std::optional<std::string> take(std::size_t count, std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> takeLine(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
    bool reset_ = false;
};

// Reads the replies that come on `clients`, a few milliseconds on each in turn, until `expected` have come
// or `within` has passed; marks each answered client in `answered` and hands its reply to `check`.
// Returns how many came.
std::size_t collectReplies(std::vector<std::unique_ptr<RawHTTPClient>>& clients, std::vector<bool>& answered,
                           std::size_t expected, std::chrono::milliseconds within,
                           const std::function<void(const RawHTTPResponse&)>& check);

} // namespace tolvar::testing
