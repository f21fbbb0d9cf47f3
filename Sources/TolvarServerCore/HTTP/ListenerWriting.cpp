#include "HTTP/ListenerConnection.hpp"

#include "HTTP/ListenerEngine.hpp"
#include "Platform/RegularFiles.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

// A connection's writing: replies sent by the worker that routed them, the queue of writes on the
// event loop, and file slices sent with sendfile(2).
namespace tolvar::listener {

namespace {

// The bytes of a reply that sends neither a stream nor a file.
OutgoingBody takeBody(PrivateAPIResponse& response) {
    if (response.sharedBody) return OutgoingBody(std::move(response.sharedBody));
    return OutgoingBody(std::move(response.body));
}

} // namespace

void Connection::replyFromWorker(PrivateAPIResponse response) {
    auto self = shared_from_this();
    const auto onLoop = [&] {
        postToLoop([self, response = std::move(response)]() mutable {
            self->writeResponse(std::move(response), true);
        });
    };
    if (response.stream) {
        onLoop();
        return;
    }
    std::lock_guard lock(socketMutex_);
    if (closed_ || engine_.stopping) return;
    std::string head = responseHead(response);
    std::optional<FileSend> file;
    if (response.fileStream && !current_.isHead()) {
        file = openSlice(*response.fileStream);
        if (!file) {
            // The head goes out and the response is cut short, as when the loop opens the file.
            postToLoop([self, head = std::move(head)]() mutable {
                self->enqueueWrite(std::move(head), {}, {}, [self](bool) { self->close(); });
            });
            return;
        }
    }
    OutgoingBody body;
    if (!current_.isHead() && !file) body = takeBody(response);
    if (!sendNow(head, body)) {
        postToLoop([self] { self->close(); });
        return;
    }
    if (!head.empty() || !body.empty()) {
        postToLoop([self, head = std::move(head), body = std::move(body), file = std::move(file)]() mutable {
            self->enqueueWrite(std::move(head), std::move(body), {}, [self, file = std::move(file)](bool ok) {
                if (!ok) return;
                if (file)
                    self->continueSendFile(*file);
                else
                    self->finishResponse();
            });
        });
        return;
    }
    if (file) {
        switch (pushFile(*file)) {
        case Progress::done: logFileFlushed(); break;
        case Progress::blocked:
            postToLoop(
                [self, send = std::move(*file)]() mutable { self->continueSendFile(std::move(send)); });
            return;
        case Progress::failed: postToLoop([self] { self->close(); }); return;
        }
    }
    if (closeAfterResponse_ || buffer_.size() > 0) {
        postToLoop([self] { self->finishResponse(); });
        return;
    }
    awaitNextRequest();
}

// The status line and the headers, in the table's order, with those the listener sets itself
// (length or chunking, API version, a close) in place of any the handler gave.
std::string Connection::responseHead(const PrivateAPIResponse& response) const {
    const bool chunked = response.stream.has_value();
    std::string length;
    if (!chunked) {
        std::int64_t bytes = static_cast<std::int64_t>(response.sharedBody ? response.sharedBody->size()
                                                                           : response.body.size());
        if (response.contentLength)
            bytes = *response.contentLength;
        else if (response.fileStream)
            bytes = response.fileStream->length; // the bytes that will follow the head
        length = std::to_string(bytes);
    }
    struct Field {
        std::string_view name, value;
    };
    std::array<Field, 3> own;
    std::size_t owned = 0;
    if (closeAfterResponse_) own[owned++] = {"Connection", "close"};
    own[owned++] = chunked ? Field{"Transfer-Encoding", "chunked"} : Field{"Content-Length", length};
    own[owned++] = {"X-Tolvar-API-Version", "1"};
    std::sort(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(owned),
              [](const Field& a, const Field& b) { return a.name < b.name; });
    const auto replaced = [&](std::string_view name) {
        return equalsIgnoringCase(name, "Content-Length") ||
               equalsIgnoringCase(name, "X-Tolvar-API-Version") ||
               (chunked && equalsIgnoringCase(name, "Transfer-Encoding")) ||
               (closeAfterResponse_ && equalsIgnoringCase(name, "Connection"));
    };

    const auto reason =
        std::string_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status))));
    std::string head;
    std::size_t size = 24 + reason.size() + 80;
    for (const auto& [name, value] : response.headers)
        size += name.size() + value.size() + 4;
    head.reserve(size);
    head += current_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason;
    head += "\r\n";
    const auto add = [&head](std::string_view name, std::string_view value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    std::size_t next = 0;
    for (const auto& [name, value] : response.headers) {
        if (replaced(name)) continue;
        for (; next < owned && own[next].name < name; ++next)
            add(own[next].name, own[next].value);
        add(name, value);
    }
    for (; next < owned; ++next)
        add(own[next].name, own[next].value);
    head += "\r\n";
    return head;
}

void Connection::writeResponse(PrivateAPIResponse response, bool logged) {
    if (closed_) return;
    if (!logged) logResponse(response);
    std::string head = responseHead(response);
    auto self = shared_from_this();
    if (current_.isHead()) {
        enqueueWrite(std::move(head), {}, {}, [self](bool ok) {
            if (ok) self->finishResponse();
        });
    } else if (response.stream) {
        enqueueWrite(std::move(head), {}, {}, [self, stream = std::move(*response.stream)](bool ok) mutable {
            if (ok) self->startStream(std::move(stream));
        });
    } else if (response.fileStream) {
        enqueueWrite(std::move(head), {}, {}, [self, slice = std::move(*response.fileStream)](bool ok) {
            if (ok) self->sendFile(slice);
        });
    } else {
        // Nothing queued before it: most replies go out whole in one send, without a queue entry.
        OutgoingBody body = takeBody(response);
        if (writes_.empty() && !writing_) {
            if (!sendNow(head, body)) {
                close();
                return;
            }
            if (head.empty() && body.empty()) {
                finishResponse();
                return;
            }
        }
        enqueueWrite(std::move(head), std::move(body), {}, [self](bool ok) {
            if (ok) self->finishResponse();
        });
    }
}

// One non-blocking send of `head` then `body`; what went out is taken off their fronts. False
// when the socket failed; a full socket buffer sends nothing and is no failure.
bool Connection::sendNow(std::string& head, OutgoingBody& body) {
    boost::system::error_code error;
    std::size_t written = socket_.write_some(
        std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body.left())}, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error) return false;
    const auto fromHead = std::min(written, head.size());
    head.erase(0, fromHead);
    body.consume(written - fromHead);
    return true;
}

void Connection::finishResponse() {
    if (closed_) return;
    if (closeAfterResponse_) {
        closeGracefully();
        return;
    }
    readNext();
}

// Writes go out one at a time in the order they were queued: a stream's chunks and its end follow
// its head. What they hold counts against the listener's bound on unsent replies until they have
// gone; past the bound the connections stalled longest are closed.
void Connection::enqueueWrite(std::string head, OutgoingBody body, std::string tail,
                              std::function<void(bool)> done) {
    if (closed_) {
        if (done) done(false);
        return;
    }
    const std::size_t held = head.size() + body.ownBytes() + tail.size();
    writes_.push_back(PendingWrite{std::move(head), std::move(body), std::move(tail), std::move(done), held});
    holdReplyBytes(held);
    // Keeps the connection alive through a close of its own that the bound may make.
    const auto self = shared_from_this();
    if (!writing_) writeNextQueued();
    if (heldBytes_ > 0) engine_.boundUnsentReplies();
}

void Connection::holdReplyBytes(std::size_t count) {
    if (count == 0) return;
    if (heldBytes_ == 0) engine_.replyHolders.emplace(this, weak_from_this());
    heldBytes_ += count;
    engine_.unsentReplyBytes += count;
}

void Connection::releaseReplyBytes(std::size_t count) {
    count = std::min(count, heldBytes_);
    if (count == 0) return;
    heldBytes_ -= count;
    if (heldBytes_ == 0) engine_.replyHolders.erase(this);
    engine_.unsentReplyBytes -= count;
}

// However long the reply takes, it ends only once no byte of it has gone out for the no-progress
// time. Bytes that go out after a wait went into room that the client made by taking bytes: the reply
// moves from its first byte taken on, while the client's side fills its buffers too, though only what
// it takes after that shows the client reading.
void Connection::noteReplyMoved() {
    if (stalledSince_ == SteadyClock::time_point::max()) return;
    movedAt_ = SteadyClock::now();
    if (!fillingBuffers()) tookBytesAt_ = movedAt_;
    stalledSince_ = SteadyClock::time_point::max();
    disarmTimer();
}

void Connection::noteReplyWritten() {
    if (stalledSince_ == SteadyClock::time_point::max()) return;
    noteReplyMoved();
    stalledSince_ = SteadyClock::time_point::max();
    disarmTimer();
}

void Connection::noteReplyWaiting() {
    const auto now = SteadyClock::now();
    if (stalledSince_ == SteadyClock::time_point::max()) stalledSince_ = movedAt_ = now;
    if (firstWaitAt_ == SteadyClock::time_point::max()) firstWaitAt_ = now;
    unacknowledged_ = bytesInSocket(socket_);
    deadline_ = movedAt_ + engine_.timeouts.noProgress;
}

void Connection::notePeerProgress() {
    if (closed_) return;
    if (stalledSince_ == SteadyClock::time_point::max()) {
        // Waiting for its next request, its last reply may still be in the socket.
        if (idle_) followReplyInSocket();
        return;
    }
    const int now = bytesInSocket(socket_);
    if (now >= unacknowledged_) return;
    unacknowledged_ = now;
    movedAt_ = SteadyClock::now();
    deadline_ = movedAt_ + engine_.timeouts.noProgress;
    if (replyInSocket_ && now == 0) {
        noteReplyTaken();
        return;
    }
    stalledSince_ = movedAt_;
    if (!fillingBuffers()) tookBytesAt_ = movedAt_;
}

void Connection::followReplyInSocket() {
    const int inSocket = bytesInSocket(socket_);
    if (inSocket <= 0) return;
    const auto now = SteadyClock::now();
    replyInSocket_ = true;
    stalledSince_ = movedAt_ = now;
    if (firstWaitAt_ == SteadyClock::time_point::max()) firstWaitAt_ = now;
    unacknowledged_ = inSocket;
    deadline_ = now + engine_.timeouts.noProgress;
}

// An idle connection's time-out starts once its client has taken its last reply, not when the reply
// went into the socket; a closing one waits a little for its client's end, as after any last reply.
void Connection::noteReplyTaken() {
    replyInSocket_ = false;
    stalledSince_ = SteadyClock::time_point::max();
    const auto now = SteadyClock::now();
    if (closing_) {
        deadline_ = now + lingerAfterLastReply();
    } else if (idle_) {
        idleSince_ = now;
        deadline_ = now + engine_.idleTimeout();
    }
}

bool Connection::fillingBuffers() const { return SteadyClock::now() - firstWaitAt_ < engine_.stallMinimum(); }

void Connection::writeNextQueued() {
    while (!writes_.empty() && !closed_ && !writing_) {
        auto& front = writes_.front();
        // Most replies fit the socket buffer: one direct non-blocking send saves an asynchronous
        // round through the reactor. What does not fit goes out asynchronously.
        boost::system::error_code error;
        std::size_t written = socket_.write_some(
            std::array<asio::const_buffer, 3>{asio::buffer(front.head), asio::buffer(front.body.left()),
                                              asio::buffer(front.tail)},
            error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = {};
            written = 0;
        }
        if (error) {
            close();
            failQueuedWrites();
            return;
        }
        if (written > 0) noteReplyMoved();
        const auto fromHead = std::min(written, front.head.size());
        front.head.erase(0, fromHead);
        written -= fromHead;
        const auto fromBody = std::min(written, front.body.left().size());
        front.body.consume(fromBody);
        front.tail.erase(0, written - fromBody);
        if (front.head.empty() && front.body.empty() && front.tail.empty()) {
            noteReplyWritten();
            auto item = std::move(front);
            writes_.pop_front();
            releaseReplyBytes(item.held);
            if (item.done) item.done(true);
            continue;
        }
        awaitWritable();
        return;
    }
}

void Connection::awaitWritable() {
    writing_ = true;
    noteReplyWaiting();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code error) {
        self->writing_ = false;
        self->disarmTimer();
        if (error || self->closed_) {
            self->close();
            self->failQueuedWrites();
            return;
        }
        self->writeNextQueued();
    });
}

void Connection::failQueuedWrites() {
    auto pending = std::move(writes_);
    writes_.clear();
    for (auto& item : pending) {
        releaseReplyBytes(item.held);
        if (item.done) item.done(false);
    }
}

void Connection::sendFile(const PrivateAPIFileStream& slice) {
    if (auto send = openSlice(slice))
        continueSendFile(std::move(*send));
    else
        close();
}

// The open file and its checked range; nothing when either fails (the connection must close).
std::optional<Connection::FileSend> Connection::openSlice(const PrivateAPIFileStream& slice) {
    const auto opening = SteadyClock::now();
    // The route checked the file, but anything may stand at its path by now: a FIFO would hold
    // this thread (the event loop itself for a watched request) until a writer came.
    const int fd = files::openRegularFileForReading(slice.url);
    if (fd < 0) {
        const int failure = errno;
        logTrace("[AUDIO_RANGE][TRACE] stage=fileOpenFailed trace=" + current_.trace +
                 " errno=" + std::to_string(failure));
        return std::nullopt;
    }
    auto file = std::make_shared<FileDescriptor>(fd);
    logTrace("[AUDIO_RANGE][TRACE] stage=fileOpenComplete trace=" + current_.trace +
             " fileOpenMs=" + std::to_string(millisecondsSince(opening)) +
             " serverMs=" + std::to_string(millisecondsSince(requestStart_)));
    if (slice.offset < 0 || slice.length < 0 ||
        slice.length > std::numeric_limits<std::int64_t>::max() - slice.offset)
        return std::nullopt;
    logTrace("[AUDIO_RANGE][TRACE] stage=fileWriteQueued trace=" + current_.trace +
             " serverMs=" + std::to_string(millisecondsSince(requestStart_)));
    return FileSend{std::move(file), static_cast<off_t>(slice.offset), slice.length};
}

// Sends as much of the slice as the socket takes now.
Connection::Progress Connection::pushFile(FileSend& send) {
    while (send.remaining > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(send.remaining, 1 << 30));
        const ssize_t sent = ::sendfile(socket_.native_handle(), send.file->fd, &send.offset, wanted);
        if (sent > 0) {
            send.remaining -= sent;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::blocked;
        // The file ended early (truncated after routing) or the socket failed.
        return Progress::failed;
    }
    send.file.reset();
    return Progress::done;
}

void Connection::logFileFlushed() {
    logTrace("[AUDIO_RANGE][TRACE] stage=fileFlushed trace=" + current_.trace +
             " totalServerMs=" + std::to_string(millisecondsSince(requestStart_)));
}

void Connection::continueSendFile(FileSend send) {
    if (closed_) return;
    const auto remaining = send.remaining;
    const auto progress = pushFile(send);
    if (progress == Progress::done)
        noteReplyWritten();
    else if (send.remaining < remaining)
        noteReplyMoved();
    switch (progress) {
    case Progress::done: break;
    case Progress::blocked: {
        noteReplyWaiting();
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), send](boost::system::error_code error) mutable {
                               self->disarmTimer();
                               if (error || self->closed_) {
                                   self->close();
                                   return;
                               }
                               self->continueSendFile(std::move(send));
                           });
        return;
    }
    case Progress::failed:
        // The announced length cannot be kept, so the client must see the response cut short.
        close();
        return;
    }
    logFileFlushed();
    finishResponse();
}

} // namespace tolvar::listener
