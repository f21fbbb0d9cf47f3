#include "HTTP/ListenerConnection.hpp"

#include "HTTP/ListenerEngine.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

// A connection's admission, its close, the watch on its client and its log lines.
namespace tolvar::listener {

namespace {

// The peer's address as the gates compare it: IPv4 peers of a dual-stack socket as dotted IPv4.
std::optional<std::string> peerAddressText(const tcp::socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

} // namespace

void Connection::start() {
    const auto address = peerAddressText(socket_);
    if (!address) {
        // Without a readable address the local-network gate could not judge the peer.
        close();
        return;
    }
    sourceAddress_ = *address;
    if (!engine_.admit(sourceAddress_)) {
        close();
        return;
    }
    admitted_ = true;
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.native_non_blocking(true, ignored);
    socket_.non_blocking(true, ignored); // direct sends return would_block instead of waiting
    readNext();
}

void Connection::close(Ending ending) {
    if (closed_) return;
    std::shared_ptr<PrivateAPIChunkSink> sink;
    {
        std::lock_guard lock(socketMutex_);
        closed_ = true;
        disarmTimer();
        // The bookkeeping first: nothing that follows may leave the connection counted.
        if (engine_.connections.erase(this) > 0) engine_.openConnections = engine_.connections.size();
        if (admitted_) {
            admitted_ = false;
            engine_.release(sourceAddress_);
        }
        // Its queued writes are dropped with it.
        releaseReplyBytes(heldBytes_);
        boost::system::error_code ignored;
        // A cut drops the bytes that the client has not taken (a reply it stopped taking, or one that
        // the socket holds whole) with the socket's buffers: a reset, rather than an end that would wait
        // in the kernel behind bytes nobody may read, unseen by the client.
        if (ending == Ending::cut &&
            (stalledSince_ != SteadyClock::time_point::max() || bytesInSocket(socket_) > 0))
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        if (auto cancellation = std::move(routingCancellation_)) cancellation->cancelled = true;
        sink = std::move(activeStreamSink_);
    }
    if (!sink) return;
    // A producer's cancel may fail (ending a live conversion needs a thread): the connection is
    // closed all the same, and whoever closed it (the sweep, the accept, a stop) goes on.
    try {
        sink->cancelFromTransport();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "HTTP connection: cancelling its stream failed: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "HTTP connection: cancelling its stream failed\n");
    }
}

// Watches a client that waits for a reply: the request it sent being routed in a lane that cancels
// it when the client leaves, or a stream between chunks. A client that hangs up is closed at once,
// which cancels what works for it. The watch ends with what it watches, when the socket's waits are
// cancelled, or when bytes of a pipelined request arrive: they stay in the socket for the next read,
// and a later write failure still ends a stream.
void Connection::watchClient(std::shared_ptr<const void> watched) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watched = std::move(watched)](
                                                   boost::system::error_code error) mutable {
        if (self->closed_ || !self->isWatched(watched)) return;
        if (error) {
            if (error != asio::error::operation_aborted) self->close();
            return;
        }
        switch (self->peekAfterWake()) {
        case Readable::hungUp: self->close(); return;
        case Readable::bytes: return;
        case Readable::nothing: self->watchClient(std::move(watched)); return;
        }
    });
}

bool Connection::isWatched(const std::shared_ptr<const void>& watched) const {
    return watched == routingCancellation_ || watched == activeStream_;
}

Connection::Readable Connection::peekAfterWake() {
    char byte;
    const ssize_t peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return Readable::bytes;
    if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Readable::hungUp;
    return Readable::nothing;
}

void Connection::logResponse(const PrivateAPIResponse& response) { logLine(apiLine(response)); }

// Any thread: the event loop leaves the writing to a worker.
void Connection::logLine(std::string line) {
    if (engine_.context.get_executor().running_in_this_thread())
        engine_.deferLogLine(std::move(line));
    else
        engine_.writeLines({std::move(line)});
}

std::string Connection::apiLine(const PrivateAPIResponse& response) const {
    const auto elapsed = std::to_string(millisecondsSince(requestStart_));
    if (!current_.isAudio()) {
        std::string line;
        line.reserve(current_.method.size() + current_.path.size() + elapsed.size() + 12);
        line += current_.method;
        line += ' ';
        line += current_.path;
        line += " -> ";
        line += std::to_string(response.status);
        line += ' ';
        line += elapsed;
        line += "ms";
        return line;
    }
    const auto bytes = response.contentLength.value_or(
        static_cast<std::int64_t>(response.sharedBody ? response.sharedBody->size() : response.body.size()));
    return "[AUDIO_RANGE][TRACE] stage=routerComplete trace=" + current_.trace +
           " status=" + std::to_string(response.status) + " bytes=" + std::to_string(bytes) +
           " routerMs=" + elapsed;
}

void Connection::logTrace(std::string text) {
    if (current_.isAudio()) logLine(std::move(text));
}

} // namespace tolvar::listener
