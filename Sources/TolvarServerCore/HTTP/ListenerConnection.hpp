#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/TolvarHTTPServer.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

// The listener's connections, shared by its files: TolvarHTTPServer.cpp (the engine), and the
// connection's ListenerConnection.cpp, ListenerReading.cpp, ListenerWriting.cpp and
// ListenerStreaming.cpp. Not for use outside the listener.
namespace tolvar::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::size_t kBodyReadBytes = 16'384;
inline constexpr std::size_t kFirstBodyReadBytes = 1'024;
inline constexpr std::size_t kIdleReadBytes = 4'096;

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The bytes written to the socket that its peer has not acknowledged; -1 when that cannot be told,
// which counts as no progress.
inline int bytesInSocket(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

inline std::int64_t millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Owns one open descriptor. Any thread.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// What the api log line and the writing steps need of the request being answered.
struct RequestInfo {
    std::string method;
    std::string path;
    unsigned version = 11;
    std::string trace = "none";
    bool isHead() const { return method == "HEAD"; }
    bool isAudio() const { return path.find("/audio/") != std::string::npos; }
};

// A reply's body on its way out: bytes of its own, or a share of bytes that many replies send, kept
// alive here, so that a client slow to take them holds no copy. Implicit from either, since most
// writes carry bytes of their own. Only on the thread that writes it.
class OutgoingBody {
public:
    OutgoingBody() = default;
    OutgoingBody(std::string bytes) : own_(std::move(bytes)) {}
    OutgoingBody(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

    // What has not gone out yet.
    std::string_view left() const {
        return (shared_ ? std::string_view(*shared_) : std::string_view(own_)).substr(sent_);
    }
    bool empty() const { return left().empty(); }
    void consume(std::size_t count) { sent_ += count; }
    // The bytes held for this reply alone, sent or not: nothing for a shared body.
    std::size_t ownBytes() const { return own_.size(); }

private:
    std::string own_;
    std::shared_ptr<const std::string> shared_;
    std::size_t sent_ = 0;
};

// One streamed response: shared by the producer's thread and the event-loop thread.
struct StreamState {
    std::atomic<bool> finished{false};
    std::counting_semaphore<TolvarHTTPServer::kStreamSlots> slots{TolvarHTTPServer::kStreamSlots};
    std::weak_ptr<PrivateAPIChunkSink> sink;
};

// One client connection: reads a request, hands it to a worker, writes the reply, then reads the
// next. Only on the event-loop thread, except where a member says otherwise. While a request is
// routed the connection is its routing worker's: members marked "worker" run there too, on the
// worker that answers the request (routed it, or took an inline answer to send), and under
// socketMutex_ where they touch the socket; meanwhile the event loop uses nothing of the connection
// but close(), which takes socketMutex_, and a lane's watch on the client.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(TolvarHTTPServer::Engine& engine, tcp::socket socket)
        : engine_(engine), socket_(std::move(socket)) {}

    void start();
    // A connection cut for making no progress (the cap's choice, the bound on unsent replies, a deadline
    // passed) is reset when its socket still holds bytes that its client has not taken, so that the
    // client learns of it and the kernel drops them; any other close ends in order, after what the
    // socket holds.
    enum class Ending { orderly, cut };
    void close(Ending ending = Ending::orderly);

    // The engine's sweep closes the connection once this passes.
    SteadyClock::time_point deadline() const { return deadline_; }
    // Since when the connection has waited for the first byte of its next request, its last reply
    // taken; nothing while a request is under way or its client still takes its last reply.
    std::optional<SteadyClock::time_point> idleSince() const {
        if (!idle_ || replyInSocket_) return std::nullopt;
        return idleSince_.load();
    }
    // Since when the connection has waited on its peer: for its next request, for the rest of one
    // that has begun to arrive, or for its client to take its reply (since the reply last moved, as
    // stalledSince() says), the bytes of it that the socket holds included. Nothing while a request is
    // routed or its reply goes out.
    std::optional<SteadyClock::time_point> waitingSince() const {
        if (idle_ && !replyInSocket_) return idleSince_.load();
        if (receiving_) return requestSince_;
        if (stalledSince_ != SteadyClock::time_point::max()) return stalledSince_;
        return std::nullopt;
    }
    // Since when its reply has waited for the client to make room without moving, or for the client to
    // take the bytes of it that the socket still holds once it has all gone in (replyInSocket_): since
    // its bytes last went into the socket or were acknowledged by the client, what its side took while it
    // filled its buffers (fillingBuffers()) included. max() while it does not wait.
    SteadyClock::time_point stalledSince() const { return stalledSince_; }
    // When its reply last moved, what the client's side took while it filled its buffers included; only
    // meaningful while stalledSince() is not max().
    SteadyClock::time_point movedAt() const { return movedAt_; }
    // When its client last took bytes of a reply that waited for room, once its side had filled its
    // buffers; min() when it never did.
    SteadyClock::time_point tookBytesAt() const { return tookBytesAt_; }
    // For the engine's sweep, and before the engine ends a reply for waiting: a reply waiting for room
    // counts as moving while its client takes bytes that the socket already holds, however long the
    // socket's buffer takes to have room again; so does a reply that has all gone into the socket while
    // its client takes the rest of it, after which the connection's idle time-out, or the wait for its
    // client's end after a last reply, begins.
    void notePeerProgress();
    const std::string& sourceAddress() const { return sourceAddress_; }
    // Counted for its source address: admitted and not closed.
    bool admitted() const { return admitted_; }
    // Since when its latest request began to arrive.
    SteadyClock::time_point requestSince() const { return requestSince_; }

private:
    // --- Deadline: one at a time, for whatever the connection waits on; checked by the engine's
    // periodic sweep, so that arming costs no timer operation per request. ---

    void armTimer(std::chrono::milliseconds timeout) { deadline_ = SteadyClock::now() + timeout; }
    void disarmTimer() { deadline_ = SteadyClock::time_point::max(); }

    template <class Work> void postToLoop(Work work) { asio::post(socket_.get_executor(), std::move(work)); }

    // --- Watching the client while it waits for a reply (ListenerConnection.cpp) ---

    void watchClient(std::shared_ptr<const void> watched);
    bool isWatched(const std::shared_ptr<const void>& watched) const;
    // What woke a wait for reading: the client hung up (or the socket failed), it sent bytes (left in
    // the socket for the next read), or nothing after all.
    enum class Readable { hungUp, bytes, nothing };
    Readable peekAfterWake();

    // --- Log lines (ListenerConnection.cpp) ---

    void logResponse(const PrivateAPIResponse& response);          // worker, or the loop
    void logLine(std::string line);                                // any thread
    std::string apiLine(const PrivateAPIResponse& response) const; // worker, or the loop
    void logTrace(std::string text);                               // worker, or the loop

    // --- Reading (ListenerReading.cpp) ---

    void readNext();
    void awaitNextRequest(); // worker under socketMutex_ (replyFromWorker), or the loop
    void readHead(bool parseInPlace);
    void onHead(boost::system::error_code error);
    void readBody();
    void onBodyPart(boost::system::error_code error);
    void armBodyTimer();
    RequestInfo takeRequestInfo(HeaderMap& headers, std::string& target);
    void onRequestComplete();
    void respondWithoutThread();
    bool answerInline(PrivateAPIRequest& request);
    void respondTooLarge(bool closeAfter);
    void writeBadRequest();
    void closeGracefully();
    void drainUntilClosed();
    // How long a connection closing after its last reply waits for its client's end once the client has
    // taken the reply.
    std::chrono::milliseconds lingerAfterLastReply() const;

    // --- Writing (ListenerWriting.cpp) ---

    // Worker only: sends what it can at once under socketMutex_ and posts the rest to the loop.
    void replyFromWorker(PrivateAPIResponse response);
    std::string responseHead(const PrivateAPIResponse& response) const; // worker, or the loop
    void writeResponse(PrivateAPIResponse response, bool logged);
    bool sendNow(std::string& head, OutgoingBody& body); // worker under socketMutex_, or the loop
    void finishResponse();

    struct PendingWrite {
        std::string head;
        OutgoingBody body;
        std::string tail;
        std::function<void(bool)> done;
        std::size_t held = 0; // bytes counted against the listener's bound on unsent replies
    };

    void enqueueWrite(std::string head, OutgoingBody body, std::string tail, std::function<void(bool)> done);
    void writeNextQueued();
    // The socket is full: waits for room, no longer than the no-progress time since a byte last went.
    void awaitWritable();
    void failQueuedWrites();
    // A reply's bytes on this connection, counted against the listener's bound on unsent replies.
    void holdReplyBytes(std::size_t count);
    void releaseReplyBytes(std::size_t count);
    // Bytes of the reply went into the socket; after a wait for room that means its client took bytes,
    // which shows it reading unless its side is still filling its buffers. Either way the reply moved.
    void noteReplyMoved();
    // All the reply had queued went into the socket: it no longer waits for room.
    void noteReplyWritten();
    // The socket is full: the reply waits for its client, no longer than the no-progress time.
    void noteReplyWaiting();
    // Within the engine's stallMinimum() of the connection's first wait for room.
    bool fillingBuffers() const;
    // Its replies have all gone into the socket (it waits for its next request, or closes after its last
    // reply): while the socket still holds bytes of them, it waits on its client taking them as a reply
    // waits for room, under the same no-progress rule, and is neither idle nor done.
    void followReplyInSocket();
    // Its client has taken every byte of its replies.
    void noteReplyTaken();

    // File slices: sendfile(2) straight from the descriptor to the socket.
    struct FileSend {
        std::shared_ptr<FileDescriptor> file;
        off_t offset = 0;
        std::int64_t remaining = 0;
    };
    enum class Progress { done, blocked, failed };

    void sendFile(const PrivateAPIFileStream& slice);
    std::optional<FileSend> openSlice(const PrivateAPIFileStream& slice); // worker, or the loop
    Progress pushFile(FileSend& send); // worker under socketMutex_, or the loop
    void logFileFlushed();             // worker, or the loop
    void continueSendFile(FileSend send);

    // --- Streams (ListenerStreaming.cpp) ---

    void startStream(PrivateAPIStreamResponse stream);
    void writeChunk(const std::shared_ptr<StreamState>& state, std::string bytes);
    void endStream(const std::shared_ptr<StreamState>& state, bool completed);

    TolvarHTTPServer::Engine& engine_;
    tcp::socket socket_;
    std::atomic<SteadyClock::time_point> deadline_{SteadyClock::time_point::max()};
    // Held by a worker while it uses the socket of the request it routed, and by close(), so that a
    // close from the event loop never lands in the middle of that (non-blocking) work.
    std::mutex socketMutex_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::vector<char> bodyChunk_;
    std::string body_;
    std::uint64_t bodyBytes_ = 0;
    std::uint64_t drainedBytes_ = 0;
    bool bodyTooLarge_ = false;
    std::string sourceAddress_;
    SteadyClock::time_point requestStart_ = SteadyClock::now();
    RequestInfo current_;
    bool closeAfterResponse_ = false;
    std::atomic<bool> closed_{false};
    bool admitted_ = false; // counted for its source address
    std::atomic<bool> idle_{false};
    std::atomic<SteadyClock::time_point> idleSince_{SteadyClock::now()};
    // From the first byte of a request until it has all arrived; only on the event loop.
    bool receiving_ = false;
    SteadyClock::time_point requestSince_ = SteadyClock::now();
    SteadyClock::time_point bodyStart_ = SteadyClock::now();
    std::shared_ptr<RequestCancellation> routingCancellation_; // only on the event loop
    std::deque<PendingWrite> writes_;
    bool writing_ = false;
    // Only on the event loop: since when the reply has waited for room in the socket without moving
    // (see stalledSince()), when it last moved at all (see movedAt(); the no-progress end counts from
    // it), the connection's first wait for room, and when its client last took bytes after that (see
    // tookBytesAt()); then the bytes of its queued writes counted against the listener's bound.
    SteadyClock::time_point stalledSince_ = SteadyClock::time_point::max();
    SteadyClock::time_point movedAt_ = SteadyClock::time_point::max();
    SteadyClock::time_point firstWaitAt_ = SteadyClock::time_point::max();
    SteadyClock::time_point tookBytesAt_ = SteadyClock::time_point::min();
    int unacknowledged_ = 0; // bytes in the socket that the client had not taken when last looked at
    // Only on the event loop: its replies have all gone into the socket, which still holds bytes of them
    // (followReplyInSocket()); it closes after its last reply (closeGracefully()).
    bool replyInSocket_ = false;
    bool closing_ = false;
    std::size_t heldBytes_ = 0;
    std::shared_ptr<PrivateAPIChunkSink> activeStreamSink_;
    std::shared_ptr<StreamState> activeStream_;
};

} // namespace tolvar::listener
