/*
 * Speaks HTTP over a plain socket and keeps whatever has arrived but not been consumed in one
 * buffer, pending_. Bytes enter that buffer only through fill(), which also records how the
 * connection ended; take(), takeLine() and readHead() cut pieces off its front, and readResponse()
 * builds a parsed reply from them. Bytes beyond one reply stay in the buffer, so pipelined replies
 * can be read one after another. Another group of methods asks poll() or ioctl() about the socket
 * without receiving, which leaves the server's view of a stalled reader unchanged.
 */
#include "Support/RawHTTPClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tolvar::testing {

using Clock = std::chrono::steady_clock;

namespace {

std::string lowercased(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::optional<std::string> RawHTTPResponse::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

RawHTTPClient::RawHTTPClient(int port, const std::string& host, std::optional<int> receiveBufferBytes,
                             const std::optional<std::string>& sourceAddress) {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Set before connecting, because TCP agrees its window scaling in the handshake and takes the
    // buffer size into account there.
    if (receiveBufferBytes) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBufferBytes, sizeof(int));
    int result;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
        result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        if (sourceAddress) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceAddress->c_str(), &source.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // A refused connection is not an exception, unlike a failed socket(): the descriptor is
    // dropped and connected() answers false.
    if (result != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawHTTPClient::~RawHTTPClient() { close(); }

void RawHTTPClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawHTTPClient::send(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process. One call may accept only part of the bytes,
        // hence the offset, and an error ends the sending silently.
        const ssize_t sent = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) return;
        offset += static_cast<std::size_t>(sent);
    }
}

// Waits for one batch of bytes and appends it. Once ended_ is set it fails at once, but bytes
// already in pending_ remain readable. `atMost` must be above zero, since a zero-byte recv returns
// 0, which counts here as the end of the stream.
bool RawHTTPClient::fill(Clock::time_point deadline, std::size_t atMost) {
    if (ended_ || fd_ < 0) return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready == 0) return false;
        // An interrupted poll comes back here as negative; the next round works out the remaining
        // time afresh, so interruptions do not extend the deadline.
        if (ready < 0) continue;
        char buffer[65536];
        const ssize_t count = ::recv(fd_, buffer, std::min(sizeof buffer, atMost), 0);
        if (count <= 0) {
            ended_ = true;
            // errno means something only after a negative count; a count of 0 is the server's
            // orderly end and leaves reset_ false.
            reset_ = count < 0 && errno == ECONNRESET;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
}

std::optional<std::string> RawHTTPClient::take(std::size_t count, Clock::time_point deadline) {
    // On failure nothing is removed, so a short remainder stays in pending_ for a later read.
    while (pending_.size() < count)
        if (!fill(deadline)) return std::nullopt;
    std::string out = pending_.substr(0, count);
    pending_.erase(0, count);
    return out;
}

std::optional<std::string> RawHTTPClient::takeLine(Clock::time_point deadline) {
    for (;;) {
        const auto end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> RawHTTPClient::readHead(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<RawHTTPResponse> RawHTTPClient::readResponse(bool headOnly, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    RawHTTPResponse response;
    const auto statusLine = takeLine(deadline);
    if (!statusLine) return std::nullopt;
    response.statusLine = *statusLine;
    // In "HTTP/1.1 200 OK" the code takes up positions 9 to 11, so the line needs at least 12
    // characters; a shorter one leaves the status at 0.
    if (statusLine->size() >= 12) response.status = std::atoi(statusLine->substr(9, 3).c_str());
    for (;;) {
        const auto line = takeLine(deadline);
        if (!line) return std::nullopt;
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string::npos) continue;
        auto value = line->substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // emplace keeps the first value when a header name comes twice. Names are lower-cased here
        // because header() looks them up exactly as given.
        response.headers.emplace(lowercased(line->substr(0, colon)), value);
    }
    if (headOnly) return response;
    if (const auto encoding = response.header("transfer-encoding");
        encoding && lowercased(*encoding) == "chunked") {
        response.chunked = true;
        for (;;) {
            const auto sizeLine = takeLine(deadline);
            if (!sizeLine) return std::nullopt;
            // Parsing stops at the first character that is no hex digit, so "1a;name=x" gives 26
            // and a chunk extension is passed over.
            const auto size = std::stoul(*sizeLine, nullptr, 16);
            if (size == 0) {
                // The empty line after the zero chunk belongs to this reply; left in the buffer,
                // it would be taken for the next reply's status line.
                if (!takeLine(deadline)) return std::nullopt;
                return response;
            }
            // Each chunk's data is followed by "\r\n": a chunk of 26 bytes takes 28 from the
            // buffer and adds 26 to the body.
            const auto data = take(size + 2, deadline);
            if (!data) return std::nullopt;
            response.body += data->substr(0, size);
        }
    }
    const auto length = response.header("content-length");
    // Without a length the body stays empty and any bytes that follow remain in pending_, where
    // readUntilClosed() can fetch them.
    if (!length) return response;
    const auto body = take(std::stoul(*length), deadline);
    if (!body) return std::nullopt;
    response.body = *body;
    return response;
}

bool RawHTTPClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The end of a stream shows only after the bytes before it are read, so everything is drained
    // into pending_ first. A timeout also stops the loop, but leaves ended_ false.
    while (fill(deadline)) {
    }
    return ended_;
}

bool RawHTTPClient::resetWithin(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd entry{fd_, 0, 0}; // POLLERR and POLLHUP are reported whatever is asked
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A deadline already past becomes 0, a single immediate look; a negative timeout would
        // make poll wait without limit.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left)));
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) return true;
        if (ready == 0 || left <= 0) return false;
    }
}

bool RawHTTPClient::endedWithin(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // POLLRDHUP reports that the server has shut down its sending side, even while unread
        // bytes are still queued. It has to be asked for, unlike POLLERR and POLLHUP.
        pollfd entry{fd_, POLLRDHUP, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left)));
        if (ready > 0 && (entry.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0) return true;
        if (ready == 0 || left <= 0) return false;
    }
}

bool RawHTTPClient::bytesArriveWithin(std::chrono::milliseconds timeout) {
    if (!pending_.empty()) return true;
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0 && (entry.revents & POLLIN) != 0;
}

std::size_t RawHTTPClient::unreadBytes() const {
    int queued = 0;
    // FIONREAD gives the number of bytes queued in the kernel without taking them; a closed client
    // or a failed call counts as 0.
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    return pending_.size() + static_cast<std::size_t>(queued);
}

std::size_t RawHTTPClient::receiveOnce(std::chrono::milliseconds timeout, std::size_t atMost) {
    fill(Clock::now() + timeout, atMost);
    return pending_.size();
}

std::string RawHTTPClient::readUntilClosed(std::chrono::milliseconds timeout) {
    closedWithin(timeout);
    return std::exchange(pending_, {});
}

std::size_t collectReplies(std::vector<std::unique_ptr<RawHTTPClient>>& clients, std::vector<bool>& answered,
                           std::size_t expected, std::chrono::milliseconds within,
                           const std::function<void(const RawHTTPResponse&)>& check) {
    answered.assign(clients.size(), false);
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Both limits are checked between rounds only. A round visits every unanswered client for up
    // to about 10 ms, so 50 silent clients can run about half a second past the deadline, and a
    // round may collect more than `expected`.
    while (count < expected && std::chrono::steady_clock::now() < deadline)
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (answered[i]) continue;
            const auto response = clients[i]->readResponse(false, std::chrono::milliseconds(10));
            if (!response) continue;
            answered[i] = true;
            ++count;
            check(*response);
        }
    return count;
}

} // namespace tolvar::testing
