#include "HTTP/TolvarHTTPServer.hpp"

#include "HTTP/ConnectionCaps.hpp"
#include "HTTP/JSONReplies.hpp"
#include "HTTP/RoutingLanes.hpp"
#include "HTTP/WorkerPool.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/RegularFiles.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tolvar {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::size_t kBodyReadBytes = 16'384;
constexpr std::size_t kFirstBodyReadBytes = 1'024;
constexpr std::size_t kIdleReadBytes = 4'096;

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// A request the codec could not parse, as opposed to a connection that ended or timed out.
bool isParseError(const boost::system::error_code& error) {
    static const auto& category = boost::system::error_code(http::error::end_of_stream).category();
    return error.category() == category && error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

std::int64_t millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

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

void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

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

// One streamed response: shared by the producer's thread and the event-loop thread.
struct StreamState {
    std::atomic<bool> finished{false};
    std::counting_semaphore<TolvarHTTPServer::kStreamSlots> slots{TolvarHTTPServer::kStreamSlots};
    std::weak_ptr<PrivateAPIChunkSink> sink;
};

class Connection;

} // namespace

struct TolvarHTTPServer::Engine : std::enable_shared_from_this<TolvarHTTPServer::Engine> {
    RequestHandler handler;
    InlineHandler inlineHandler;
    std::vector<std::string> trustedProxies;
    Timeouts timeouts;
    RoutingLanes lanes;
    ConnectionCaps caps;                         // its limits also read by connectionLimits() under `mutex`
    std::atomic<std::size_t> openConnections{0}; // the size of `connections`, for any thread

    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::optional<asio::steady_timer> sweepTimer;
    std::chrono::milliseconds sweepInterval{1000};
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections; // only on the event loop
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex; // guards the fields below
    std::condition_variable stateChanged;
    std::optional<int> port;
    bool spent = false;
    std::thread loop;
    std::future<void> loopEnded;

    // The api lines of requests answered on the event loop are written by a worker, one job per
    // batch, so the loop spends no file writes on them; stop() waits until they are written.
    std::vector<std::string> deferredLines; // only on the event loop
    void deferLogLine(std::string line);
    void writeDeferredLines();

    // Api lines from any thread but the event loop. The thread that finds no write under way writes
    // every line queued until it is done, so under load many lines share one write instead of each
    // worker waiting on the log's locks; lines keep the order in which they were queued.
    std::mutex lineMutex;
    std::condition_variable linesWritten;
    std::vector<std::string> pendingLines; // guarded by lineMutex
    bool writingLines = false;             // guarded by lineMutex
    std::size_t deferredJobs = 0;          // guarded by lineMutex
    void writeLines(std::vector<std::string> lines);

    void accept();
    void adopt(asio::ip::tcp::socket socket);
    // A new connection from `address`: false when it must be refused; may close an idle one.
    bool admit(const std::string& address);
    void release(const std::string& address) { caps.release(address); }
    bool nearCap() const { return caps.nearCap(openConnections.load()); }
    Milliseconds idleTimeout() const {
        return caps.idleTimeout(openConnections.load(), timeouts.idleKeepAlive);
    }
    void sweep();
    void closeEverything();

    // Declared last: destroyed first, so queued routing jobs and the api-line jobs end while everything
    // they use still exists.
    WorkerPool workers{"app.tolvar.server.http.worker", kMaximumWorkerThreads};
};

namespace {

// One client connection: reads a request, hands it to a worker, writes the reply, then reads the
// next. Only on the event-loop thread, except where a member says otherwise.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(TolvarHTTPServer::Engine& engine, tcp::socket socket)
        : engine_(engine), socket_(std::move(socket)) {}

    void start() {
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

    void close() {
        if (closed_) return;
        std::lock_guard lock(socketMutex_);
        closed_ = true;
        disarmTimer();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        if (auto sink = std::move(activeStreamSink_)) sink->cancelFromTransport();
        if (auto cancellation = std::move(routingCancellation_)) cancellation->cancelled = true;
        if (engine_.connections.erase(this) > 0) engine_.openConnections = engine_.connections.size();
        if (admitted_) {
            admitted_ = false;
            engine_.release(sourceAddress_);
        }
    }

    // The engine's sweep closes the connection once this passes.
    SteadyClock::time_point deadline() const { return deadline_; }
    // Since when the connection has waited for the first byte of its next request; nothing while
    // a request is under way.
    std::optional<SteadyClock::time_point> idleSince() const {
        if (!idle_) return std::nullopt;
        return idleSince_.load();
    }
    // Since when the connection has waited on its peer: for its next request, or for the rest of one
    // that has begun to arrive. Nothing while a request is routed or its reply written.
    std::optional<SteadyClock::time_point> waitingSince() const {
        if (idle_) return idleSince_.load();
        if (receiving_) return requestSince_;
        return std::nullopt;
    }

private:
    // --- Deadline: one at a time, for whatever the connection waits on; checked by the engine's
    // periodic sweep, so that arming costs no timer operation per request. ---

    void armTimer(std::chrono::milliseconds timeout) { deadline_ = SteadyClock::now() + timeout; }

    void disarmTimer() { deadline_ = SteadyClock::time_point::max(); }

    // --- Reading ---

    void readNext() {
        if (closed_) return;
        if (buffer_.size() > 0) {
            readHead(false);
            return;
        }
        awaitNextRequest();
    }

    // A read rather than a readiness wait: Asio re-registers the socket with epoll for every wait.
    void awaitNextRequest() {
        armTimer(engine_.idleTimeout());
        idleSince_ = SteadyClock::now();
        idle_ = true;
        socket_.async_read_some(
            buffer_.prepare(kIdleReadBytes),
            [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
                self->idle_ = false;
                if (self->closed_) return;
                if (error) {
                    self->close();
                    return;
                }
                self->buffer_.commit(count);
                self->readHead(true);
            });
    }

    // `parseInPlace` after a read of the connection's own: a pipelined request waiting in the buffer
    // goes through the codec's read, which runs it from the scheduler, so that a long pipeline of
    // requests answered at once never nests one call per request on the stack.
    void readHead(bool parseInPlace) {
        parser_.emplace();
        parser_->header_limit(TolvarHTTPServer::kMaximumHeadBytes);
        parser_->body_limit(boost::none);
        body_.clear();
        bodyBytes_ = 0;
        bodyTooLarge_ = false;
        requestSince_ = SteadyClock::now();
        receiving_ = true;
        armTimer(engine_.timeouts.headComplete);
        // A head that has just arrived whole (the common case) is parsed right here, which spares the
        // codec's read its round through the scheduler.
        if (parseInPlace && buffer_.size() > 0) {
            boost::system::error_code error;
            buffer_.consume(parser_->put(buffer_.data(), error));
            if (error != http::error::need_more) {
                onHead(error);
                return;
            }
        }
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                    self->onHead(error);
                                });
    }

    void onHead(boost::system::error_code error) {
        disarmTimer();
        if (closed_) return;
        if (error) {
            if (isParseError(error))
                writeBadRequest();
            else
                close();
            return;
        }
        requestStart_ = SteadyClock::now();
        bodyStart_ = requestStart_;
        const auto& head = parser_->get();
        closeAfterResponse_ = !parser_->keep_alive();
        const auto declared = parser_->content_length();
        const bool expectsContinue =
            head.version() >= 11 && equalsIgnoringCase(head[http::field::expect], "100-continue");
        if (declared && *declared > TolvarHTTPServer::kMaximumDrainedBodyBytes) {
            respondTooLarge(true);
            return;
        }
        if (expectsContinue && !parser_->is_done()) {
            if (declared && *declared > TolvarHTTPServer::kMaximumBodyBytes) {
                // The client has not sent the body and will not after this answer.
                respondTooLarge(true);
                return;
            }
            enqueueWrite(std::string(kContinue), {}, {}, [self = shared_from_this()](bool ok) {
                if (ok) self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        if (closed_) return;
        if (parser_->is_done()) {
            onRequestComplete();
            return;
        }
        // The chunk grows with the body that has arrived: a connection that trickles its body holds
        // a small one, so thousands of them cost little memory, while a body that comes at once
        // reaches the full chunk within a few reads.
        const auto wanted = std::clamp<std::size_t>(2 * bodyBytes_, kFirstBodyReadBytes, kBodyReadBytes);
        if (bodyChunk_.size() < wanted) bodyChunk_.resize(wanted);
        auto& body = parser_->get().body();
        body.data = bodyChunk_.data();
        body.size = bodyChunk_.size();
        armBodyTimer();
        http::async_read_some(socket_, buffer_, *parser_,
                              [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                  self->onBodyPart(error);
                              });
    }

    void onBodyPart(boost::system::error_code error) {
        disarmTimer();
        if (closed_) return;
        if (error == http::error::need_buffer) error = {};
        if (error) {
            if (isParseError(error))
                writeBadRequest();
            else
                close();
            return;
        }
        const std::size_t count = bodyChunk_.size() - parser_->get().body().size;
        bodyBytes_ += count;
        if (!bodyTooLarge_) {
            if (body_.size() + count <= TolvarHTTPServer::kMaximumBodyBytes) {
                body_.append(bodyChunk_.data(), count);
            } else {
                bodyTooLarge_ = true;
                body_.clear();
                body_.shrink_to_fit();
            }
        }
        if (bodyBytes_ > TolvarHTTPServer::kMaximumDrainedBodyBytes) {
            respondTooLarge(true);
            return;
        }
        readBody();
    }

    // However often its bytes come, a body may take the grace time plus a second for every
    // `bodyMinimumRate` bytes received; and no longer than `noProgress` without a byte.
    void armBodyTimer() {
        const auto& timeouts = engine_.timeouts;
        const auto earned =
            std::chrono::milliseconds(bodyBytes_ * 1000 / std::max<std::size_t>(1, timeouts.bodyMinimumRate));
        deadline_ =
            std::min(SteadyClock::now() + timeouts.noProgress, bodyStart_ + timeouts.bodyGrace + earned);
    }

    RequestInfo takeRequestInfo(HeaderMap& headers, std::string& target) {
        auto& head = parser_->get();
        RequestInfo info;
        info.method = std::string(head.method_string());
        info.version = head.version();
        target = std::string(head.target());
        for (const auto& field : head)
            headers.emplace(std::string(field.name_string()), std::string(field.value()));
        if (const auto trace = headerValue(headers, "X-Tolvar-Range-Trace")) info.trace = *trace;
        return info;
    }

    void onRequestComplete() {
        receiving_ = false;
        HeaderMap headers;
        std::string target;
        current_ = takeRequestInfo(headers, target);
        parser_.reset();
        auto parsed = parseRequestTarget(target);
        current_.path = parsed.path;
        if (bodyTooLarge_) {
            respondTooLarge(closeAfterResponse_);
            return;
        }
        auto ingress = ingressContext(sourceAddress_, headers, engine_.trustedProxies);
        PrivateAPIRequest request(current_.method, std::move(parsed.path), std::move(parsed.query),
                                  std::move(headers), std::move(body_), sourceAddress_, ingress, UUID{},
                                  true);
        request.targetIsValid = parsed.valid;
        body_ = {};
        current_.method = request.method;
        if (engine_.inlineHandler && answerInline(request)) return;
        // A lane's slots are taken by the handler once the request has passed its gates (a client's
        // token), so requests that fail them never crowd out the ones that pass.
        const auto lane = engine_.lanes.laneOf(request);
        if (lane && engine_.lanes[*lane].cancelsWhenClientLeaves) {
            routingCancellation_ = std::make_shared<RequestCancellation>();
            request.cancellation = routingCancellation_;
            watchClientWhileRouting(routingCancellation_);
        }
        const bool routed = engine_.workers.submit(
            [self = shared_from_this(), request = std::move(request)]() mutable {
                if (self->engine_.stopping) return;
                // Made here: the secure random source costs a system call that the event loop is spared.
                request.requestID = UUID::random();
                PrivateAPIResponse response;
                try {
                    response = self->engine_.handler(request);
                } catch (const std::exception& failure) {
                    response = replies::internalError(failure);
                } catch (...) {
                    response = replies::internalError("unknown failure");
                }
                response = attachRequestID(std::move(response), request.requestID);
                // Logged here rather than on the event loop.
                self->logResponse(response);
                if (request.cancellation) {
                    // The event loop watches this client: the reply goes out there, after the watch ends.
                    self->postToLoop([self, response = std::move(response)]() mutable {
                        self->routingCancellation_.reset();
                        boost::system::error_code ignored;
                        self->socket_.cancel(ignored);
                        self->writeResponse(std::move(response), true);
                    });
                    return;
                }
                self->replyFromWorker(std::move(response));
            },
            lane.has_value());
        if (!routed) respondWithoutThread();
    }

    // No routing thread could be started for the request (a limit on threads): it is answered at once
    // rather than left queued, and the next request may find one.
    void respondWithoutThread() {
        if (routingCancellation_) {
            routingCancellation_.reset();
            boost::system::error_code ignored;
            socket_.cancel(ignored); // ends the watch on the client
        }
        writeResponse(attachRequestID(replies::serverBusy(), UUID::random()), false);
    }

    // A client that leaves while its request is routed cancels it. Bytes of a pipelined request end
    // the watch: they stay in the socket for the next read.
    void watchClientWhileRouting(const std::shared_ptr<RequestCancellation>& cancellation) {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), cancellation](boost::system::error_code error) {
                               if (self->closed_ || self->routingCancellation_ != cancellation) return;
                               if (error) {
                                   if (error != asio::error::operation_aborted) self->close();
                                   return;
                               }
                               const auto readable = self->peekAfterWake();
                               if (readable == Readable::hungUp) {
                                   self->close();
                                   return;
                               }
                               if (readable == Readable::nothing) self->watchClientWhileRouting(cancellation);
                           });
    }

    // What woke a wait for reading: the client hung up (or the socket failed), it sent bytes (left in
    // the socket for the next read), or nothing after all.
    enum class Readable { hungUp, bytes, nothing };
    Readable peekAfterWake() {
        char byte;
        const ssize_t peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) return Readable::bytes;
        if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Readable::hungUp;
        return Readable::nothing;
    }

    // --- Replies sent by the worker that routed the request ---
    // Until the worker hands the connection back, nothing else uses its socket (the event loop waits
    // for the reply), so most replies go out right here and the connection then waits for its next
    // request without a round through the event loop. What cannot finish at once (a full socket
    // buffer, a stream, a close) continues on the event loop.

    void replyFromWorker(PrivateAPIResponse response) {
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
        std::string body;
        if (!current_.isHead() && !file) body = std::move(response.body);
        if (!sendNow(head, body)) {
            postToLoop([self] { self->close(); });
            return;
        }
        if (!head.empty() || !body.empty()) {
            postToLoop(
                [self, head = std::move(head), body = std::move(body), file = std::move(file)]() mutable {
                    self->enqueueWrite(std::move(head), std::move(body), {},
                                       [self, file = std::move(file)](bool ok) {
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

    template <class Work> void postToLoop(Work work) { asio::post(socket_.get_executor(), std::move(work)); }

    bool answerInline(PrivateAPIRequest& request) {
        request.requestID = UUID::random();
        std::optional<PrivateAPIResponse> response;
        try {
            response = engine_.inlineHandler(request);
        } catch (...) {
            response.reset(); // the worker's handler gets the request and reports the failure
        }
        if (!response) return false;
        engine_.deferLogLine(apiLine(*response));
        // Sending costs the loop more than answering: a worker that is looking for work right now
        // sends the reply, as it sends the replies it routes. Otherwise the loop sends it. The reply
        // is held by pointer, since the job is made before it is known whether a worker takes it.
        auto held =
            std::make_shared<PrivateAPIResponse>(attachRequestID(std::move(*response), request.requestID));
        const bool handedOver = engine_.workers.submitIfSpinning(
            [self = shared_from_this(), held] { self->replyFromWorker(std::move(*held)); });
        if (!handedOver) writeResponse(std::move(*held), true);
        return true;
    }

    // The listener's own answer to a body over 16 KiB; the router never sees the request.
    void respondTooLarge(bool closeAfter) {
        receiving_ = false;
        if (parser_) {
            HeaderMap ignoredHeaders;
            std::string target;
            current_ = takeRequestInfo(ignoredHeaders, target);
            current_.path = parseRequestTarget(target).path;
            parser_.reset();
        }
        for (auto& c : current_.method)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        closeAfterResponse_ = closeAfterResponse_ || closeAfter;
        const auto id = UUID::random().uuidString();
        PrivateAPIResponse response;
        response.status = 413;
        response.headers.emplace("Content-Type", replies::kJSONContentType);
        response.headers.emplace("X-Request-ID", id);
        response.body =
            R"({"code":"requestTooLarge","message":"Request body exceeds 16 KiB.","requestID":")" + id +
            "\"}";
        writeResponse(std::move(response), false);
    }

    void writeBadRequest() {
        closeAfterResponse_ = true;
        enqueueWrite(std::string(kBadRequest), {}, {},
                     [self = shared_from_this()](bool) { self->closeGracefully(); });
    }

    // Closes after a final answer without resetting it away: the peer may still be sending, and
    // closing with unread bytes would make the kernel discard the answer.
    void closeGracefully() {
        if (closed_) return;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        armTimer(std::min<std::chrono::milliseconds>(engine_.timeouts.noProgress, std::chrono::seconds(2)));
        drainUntilClosed();
    }

    void drainUntilClosed() {
        if (closed_) return;
        if (bodyChunk_.empty()) bodyChunk_.resize(kBodyReadBytes);
        socket_.async_read_some(asio::buffer(bodyChunk_), [self = shared_from_this()](
                                                              boost::system::error_code error,
                                                              std::size_t count) {
            self->drainedBytes_ += count;
            if (error || self->closed_ || self->drainedBytes_ > TolvarHTTPServer::kMaximumDrainedBodyBytes) {
                self->close();
                return;
            }
            self->drainUntilClosed();
        });
    }

    // --- Writing ---

    void logResponse(const PrivateAPIResponse& response) { logLine(apiLine(response)); }

    // Any thread: the event loop leaves the writing to a worker.
    void logLine(std::string line) {
        if (engine_.context.get_executor().running_in_this_thread())
            engine_.deferLogLine(std::move(line));
        else
            engine_.writeLines({std::move(line)});
    }

    std::string apiLine(const PrivateAPIResponse& response) const {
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
        const auto bytes = response.contentLength.value_or(static_cast<std::int64_t>(response.body.size()));
        return "[AUDIO_RANGE][TRACE] stage=routerComplete trace=" + current_.trace +
               " status=" + std::to_string(response.status) + " bytes=" + std::to_string(bytes) +
               " routerMs=" + elapsed;
    }

    void logTrace(std::string text) {
        if (current_.isAudio()) logLine(std::move(text));
    }

    // The status line and the headers, in the table's order, with those the listener sets itself
    // (length or chunking, API version, a close) in place of any the handler gave.
    std::string responseHead(const PrivateAPIResponse& response) const {
        const bool chunked = response.stream.has_value();
        std::string length;
        if (!chunked) {
            std::int64_t bytes = static_cast<std::int64_t>(response.body.size());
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

        const auto reason = std::string_view(
            http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status))));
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

    void writeResponse(PrivateAPIResponse response, bool logged) {
        if (closed_) return;
        if (!logged) logResponse(response);
        std::string head = responseHead(response);
        auto self = shared_from_this();
        if (current_.isHead()) {
            enqueueWrite(std::move(head), {}, {}, [self](bool ok) {
                if (ok) self->finishResponse();
            });
        } else if (response.stream) {
            enqueueWrite(std::move(head), {}, {},
                         [self, stream = std::move(*response.stream)](bool ok) mutable {
                             if (ok) self->startStream(std::move(stream));
                         });
        } else if (response.fileStream) {
            enqueueWrite(std::move(head), {}, {}, [self, slice = std::move(*response.fileStream)](bool ok) {
                if (ok) self->sendFile(slice);
            });
        } else {
            // Nothing queued before it: most replies go out whole in one send, without a queue entry.
            if (writes_.empty() && !writing_) {
                if (!sendNow(head, response.body)) {
                    close();
                    return;
                }
                if (head.empty() && response.body.empty()) {
                    finishResponse();
                    return;
                }
            }
            enqueueWrite(std::move(head), std::move(response.body), {}, [self](bool ok) {
                if (ok) self->finishResponse();
            });
        }
    }

    // One non-blocking send of `head` then `body`; what went out is taken off their fronts. False
    // when the socket failed; a full socket buffer sends nothing and is no failure.
    bool sendNow(std::string& head, std::string& body) {
        boost::system::error_code error;
        std::size_t written = socket_.write_some(
            std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, error);
        if (error == asio::error::would_block || error == asio::error::try_again) return true;
        if (error) return false;
        const auto fromHead = std::min(written, head.size());
        head.erase(0, fromHead);
        body.erase(0, written - fromHead);
        return true;
    }

    void finishResponse() {
        if (closed_) return;
        if (closeAfterResponse_) {
            closeGracefully();
            return;
        }
        readNext();
    }

    struct PendingWrite {
        std::string parts[3];
        std::function<void(bool)> done;
    };

    // Writes go out one at a time in the order they were queued: a stream's chunks and its end follow
    // its head.
    void enqueueWrite(std::string a, std::string b, std::string c, std::function<void(bool)> done) {
        if (closed_) {
            if (done) done(false);
            return;
        }
        writes_.push_back(PendingWrite{{std::move(a), std::move(b), std::move(c)}, std::move(done)});
        if (!writing_) writeNextQueued();
    }

    void writeNextQueued() {
        while (!writes_.empty() && !closed_ && !writing_) {
            auto& front = writes_.front();
            // Most replies fit the socket buffer: one direct non-blocking send saves an asynchronous
            // round through the reactor. What does not fit goes out asynchronously.
            boost::system::error_code error;
            std::size_t written = socket_.write_some(
                std::array<asio::const_buffer, 3>{asio::buffer(front.parts[0]), asio::buffer(front.parts[1]),
                                                  asio::buffer(front.parts[2])},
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
            for (auto& part : front.parts) {
                const auto taken = std::min(written, part.size());
                part.erase(0, taken);
                written -= taken;
            }
            if (front.parts[0].empty() && front.parts[1].empty() && front.parts[2].empty()) {
                auto item = std::move(front);
                writes_.pop_front();
                if (item.done) item.done(true);
                continue;
            }
            writeQueuedAsynchronously();
            return;
        }
    }

    void writeQueuedAsynchronously() {
        writing_ = true;
        armTimer(engine_.timeouts.noProgress);
        auto& front = writes_.front();
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(front.parts[0]), asio::buffer(front.parts[1]), asio::buffer(front.parts[2])};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              self->writing_ = false;
                              self->disarmTimer();
                              auto item = std::move(self->writes_.front());
                              self->writes_.pop_front();
                              if (error) {
                                  self->close();
                                  self->failQueuedWrites();
                                  if (item.done) item.done(false);
                                  return;
                              }
                              if (item.done) item.done(true);
                              self->writeNextQueued();
                          });
    }

    void failQueuedWrites() {
        auto pending = std::move(writes_);
        writes_.clear();
        for (auto& item : pending)
            if (item.done) item.done(false);
    }

    // --- File slices: sendfile(2) straight from the descriptor to the socket. ---

    struct FileSend {
        std::shared_ptr<FileDescriptor> file;
        off_t offset = 0;
        std::int64_t remaining = 0;
    };

    void sendFile(const PrivateAPIFileStream& slice) {
        if (auto send = openSlice(slice))
            continueSendFile(std::move(*send));
        else
            close();
    }

    // The open file and its checked range; nothing when either fails (the connection must close).
    std::optional<FileSend> openSlice(const PrivateAPIFileStream& slice) {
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

    enum class Progress { done, blocked, failed };

    // Sends as much of the slice as the socket takes now.
    Progress pushFile(FileSend& send) {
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

    void logFileFlushed() {
        logTrace("[AUDIO_RANGE][TRACE] stage=fileFlushed trace=" + current_.trace +
                 " totalServerMs=" + std::to_string(millisecondsSince(requestStart_)));
    }

    void continueSendFile(FileSend send) {
        if (closed_) return;
        switch (pushFile(send)) {
        case Progress::done: break;
        case Progress::blocked: {
            armTimer(engine_.timeouts.noProgress);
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

    // --- Streams ---

    void startStream(PrivateAPIStreamResponse stream) {
        if (closed_) return;
        auto state = std::make_shared<StreamState>();
        std::weak_ptr<Connection> connection = weak_from_this();
        std::weak_ptr<TolvarHTTPServer::Engine> engine = engine_.weak_from_this();
        const auto stall = engine_.timeouts.streamStall;
        auto sink =
            std::make_shared<PrivateAPIChunkSink>([state, connection, engine, stall](PrivateAPIChunk chunk) {
                // On the producer's thread.
                auto post = [&engine](auto work) {
                    if (const auto alive = engine.lock()) asio::post(alive->context, std::move(work));
                };
                switch (chunk.kind) {
                case PrivateAPIChunk::Kind::data: {
                    if (state->finished || chunk.bytes.empty()) return;
                    if (!state->slots.try_acquire_for(stall)) {
                        if (const auto held = state->sink.lock()) held->cancelFromTransport();
                        return;
                    }
                    if (engine.expired()) {
                        state->slots.release();
                        return;
                    }
                    post([state, connection, bytes = std::move(chunk.bytes)]() mutable {
                        const auto self = connection.lock();
                        if (!self || state->finished) {
                            state->slots.release();
                            return;
                        }
                        self->writeChunk(state, std::move(bytes));
                    });
                    return;
                }
                case PrivateAPIChunk::Kind::finish:
                    post([state, connection] {
                        if (const auto self = connection.lock()) self->endStream(state, true);
                    });
                    return;
                case PrivateAPIChunk::Kind::abort:
                    post([state, connection] {
                        if (const auto self = connection.lock()) self->endStream(state, false);
                    });
                    return;
                }
            });
        state->sink = sink;
        activeStreamSink_ = sink;
        activeStream_ = state;
        watchForDisconnect(state);
        if (stream.produce) stream.produce(sink);
    }

    void writeChunk(const std::shared_ptr<StreamState>& state, std::string bytes) {
        char size[32];
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        enqueueWrite(std::string(size, static_cast<std::size_t>(length)), std::move(bytes), "\r\n",
                     [state](bool) { state->slots.release(); });
    }

    void endStream(const std::shared_ptr<StreamState>& state, bool completed) {
        if (state->finished.exchange(true)) return;
        if (activeStream_ == state) {
            activeStream_.reset();
            activeStreamSink_.reset();
        }
        if (!completed) {
            close();
            return;
        }
        enqueueWrite(std::string(kLastChunk), {}, {}, [self = shared_from_this()](bool ok) {
            if (ok) self->finishResponse();
        });
    }

    // A client that goes away while a stream is idle is noticed here rather than at the next chunk.
    void watchForDisconnect(const std::shared_ptr<StreamState>& state) {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), state](boost::system::error_code error) {
                               if (state->finished || self->closed_) return;
                               if (error) {
                                   self->close();
                                   return;
                               }
                               const auto readable = self->peekAfterWake();
                               if (readable == Readable::hungUp) {
                                   self->close();
                                   return;
                               }
                               // Pipelined bytes wait in the socket; a later write failure still ends the
                               // stream.
                               if (readable == Readable::nothing) self->watchForDisconnect(state);
                           });
    }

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
    std::shared_ptr<PrivateAPIChunkSink> activeStreamSink_;
    std::shared_ptr<StreamState> activeStream_;
};

} // namespace

void TolvarHTTPServer::Engine::accept() {
    if (!acceptor || !acceptor->is_open()) return;
    acceptor->async_accept([self = shared_from_this()](boost::system::error_code error, tcp::socket socket) {
        if (self->stopping || !self->acceptor || !self->acceptor->is_open()) return;
        if (error) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            self->acceptRetry->expires_after(std::chrono::milliseconds(50));
            self->acceptRetry->async_wait([self](boost::system::error_code waitError) {
                if (!waitError) self->accept();
            });
            return;
        }
        self->adopt(std::move(socket));
        // A burst of connections is taken in one go, before the short listen queue overflows.
        self->acceptor->non_blocking(true, error);
        for (int i = 0; i < 64 && !error; ++i) {
            tcp::socket next(self->context);
            self->acceptor->accept(next, error);
            if (!error) self->adopt(std::move(next));
        }
        self->accept();
    });
}

void TolvarHTTPServer::Engine::deferLogLine(std::string line) {
    deferredLines.push_back(std::move(line));
    // Runs after the handlers already queued, so one job carries every line of this round.
    if (deferredLines.size() == 1) asio::post(context, [this] { writeDeferredLines(); });
}

void TolvarHTTPServer::Engine::writeDeferredLines() {
    if (deferredLines.empty()) return;
    {
        std::lock_guard lock(lineMutex);
        if (writingLines) {
            // The thread writing now takes these too before it stops: no job, no wake-up.
            std::move(deferredLines.begin(), deferredLines.end(), std::back_inserter(pendingLines));
            deferredLines.clear();
            return;
        }
        ++deferredJobs;
    }
    auto lines = std::make_shared<std::vector<std::string>>(std::exchange(deferredLines, {}));
    const auto written = [this] {
        std::lock_guard lock(lineMutex);
        --deferredJobs;
        // Under the lock: stop() may destroy the listener as soon as it sees the count drop.
        linesWritten.notify_all();
    };
    const bool queued = workers.submit([this, lines, written] {
        writeLines(std::move(*lines));
        written();
    });
    if (!queued) {
        // No thread for the job: the loop writes them itself this once.
        writeLines(std::move(*lines));
        written();
    }
}

void TolvarHTTPServer::Engine::writeLines(std::vector<std::string> lines) {
    std::unique_lock lock(lineMutex);
    if (pendingLines.empty())
        pendingLines = std::move(lines);
    else
        std::move(lines.begin(), lines.end(), std::back_inserter(pendingLines));
    if (writingLines) return;
    writingLines = true;
    while (!pendingLines.empty()) {
        const auto batch = std::exchange(pendingLines, {});
        lock.unlock();
        ServerLog::logLines(ServerLog::Category::api, batch);
        lock.lock();
    }
    writingLines = false;
    linesWritten.notify_all();
}

void TolvarHTTPServer::Engine::adopt(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.emplace(connection.get(), connection);
    openConnections = connections.size();
    connection->start();
}

bool TolvarHTTPServer::Engine::admit(const std::string& address) {
    // `connections` already holds the new one.
    // The connection that has waited longest on its peer makes room: an incomplete request, however
    // slowly it arrives, is as evictable as an idle connection.
    return caps.admit(address, connections.size(), [this] {
        std::shared_ptr<Connection> longestWaiting;
        SteadyClock::time_point since = SteadyClock::time_point::max();
        for (const auto& [pointer, weak] : connections) {
            const auto connection = weak.lock();
            if (!connection) continue;
            if (const auto waiting = connection->waitingSince(); waiting && *waiting < since) {
                since = *waiting;
                longestWaiting = connection;
            }
        }
        if (!longestWaiting) return false;
        longestWaiting->close();
        return true;
    });
}

// Closes every connection whose deadline has passed, and near the connection cap every connection
// idle for longer than the short idle time-out.
void TolvarHTTPServer::Engine::sweep() {
    sweepTimer->expires_after(sweepInterval);
    sweepTimer->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (error || self->stopping) return;
        const auto now = SteadyClock::now();
        const bool near = self->nearCap();
        const auto shortIdle = self->idleTimeout();
        std::vector<std::shared_ptr<Connection>> expired;
        for (const auto& [pointer, weak] : self->connections) {
            auto connection = weak.lock();
            if (!connection) continue;
            const auto idle = near ? connection->idleSince() : std::nullopt;
            if (connection->deadline() <= now || (idle && now - *idle >= shortIdle))
                expired.push_back(std::move(connection));
        }
        for (const auto& connection : expired)
            connection->close();
        self->sweep();
    });
}

void TolvarHTTPServer::Engine::closeEverything() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (acceptRetry) acceptRetry->cancel();
    if (sweepTimer) sweepTimer->cancel();
    auto open = std::move(connections);
    connections.clear();
    openConnections = 0;
    for (auto& [pointer, weak] : open)
        if (const auto connection = weak.lock()) connection->close();
}

TolvarHTTPServer::TolvarHTTPServer(RequestHandler handler, std::vector<std::string> trustedProxyAddresses)
    : TolvarHTTPServer(std::move(handler), std::move(trustedProxyAddresses), Timeouts{}) {}

TolvarHTTPServer::TolvarHTTPServer(RequestHandler handler, std::vector<std::string> trustedProxyAddresses,
                                   Timeouts timeouts)
    : engine_(std::make_shared<Engine>()) {
    engine_->handler = std::move(handler);
    engine_->trustedProxies = std::move(trustedProxyAddresses);
    engine_->timeouts = timeouts;
}

void TolvarHTTPServer::setInlineHandler(InlineHandler handler) {
    engine_->inlineHandler = std::move(handler);
}

void TolvarHTTPServer::setLanes(std::vector<Lane> lanes) {
    engine_->lanes = RoutingLanes(std::move(lanes));
    // The lanes' threads come on top of the pool's own, which thus stay for every other request.
    engine_->workers.setMaximum(kMaximumWorkerThreads + engine_->lanes.totalShare());
}

void TolvarHTTPServer::setThreadStarter(WorkerPool::ThreadStarter starter) {
    engine_->workers.setThreadStarter(std::move(starter));
}

void TolvarHTTPServer::setConnectionLimits(ConnectionLimits limits) { engine_->caps.setLimits(limits); }

TolvarHTTPServer::ConnectionLimits TolvarHTTPServer::connectionLimits() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->caps.limits();
}

TolvarHTTPServer::~TolvarHTTPServer() {
    try {
        stop();
    } catch (...) {
    }
}

namespace {

// The first address getaddrinfo gives for a passive TCP socket on `host` (empty: every address).
// The resolver's errors are its own numbers, not errno values, so they are told with its own message.
tcp::endpoint resolveListeningAddress(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        const std::string reason = status == EAI_SYSTEM ? std::strerror(errno)
                                   : status != 0        ? ::gai_strerror(status)
                                                        : "no address";
        if (found != nullptr) ::freeaddrinfo(found);
        throw std::runtime_error("Cannot resolve the host \"" + host + "\" to listen on: " + reason);
    }
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
    endpoint.resize(found->ai_addrlen);
    ::freeaddrinfo(found);
    return endpoint;
}

} // namespace

void TolvarHTTPServer::start(const std::string& host, int port) {
    std::lock_guard lock(engine_->mutex);
    if (engine_->port) return;
    if (engine_->spent)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "The listener was already stopped");
    // A client that vanishes during sendfile must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string where = "bind " + host + ":" + std::to_string(port);
    auto fail = [&where](const boost::system::error_code& error) {
        throw std::system_error(std::error_code(error.value(), std::system_category()), where);
    };
    boost::system::error_code error;
    const tcp::endpoint endpoint = resolveListeningAddress(host, port);

    tcp::acceptor acceptor(engine_->context);
    if (acceptor.open(endpoint.protocol(), error)) fail(error);
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (acceptor.bind(endpoint, error)) fail(error);
    if (acceptor.listen(kListenBacklog, error)) fail(error);
    const auto bound = acceptor.local_endpoint(error);
    if (error) fail(error);

    engine_->caps.setLimits(ConnectionCaps::resolve(engine_->caps.limits()));
    engine_->acceptor.emplace(std::move(acceptor));
    engine_->acceptRetry.emplace(engine_->context);
    engine_->sweepTimer.emplace(engine_->context);
    const auto shortest = std::min({engine_->timeouts.idleKeepAlive, engine_->timeouts.headComplete,
                                    engine_->timeouts.bodyGrace, engine_->timeouts.noProgress});
    engine_->sweepInterval = std::clamp<std::chrono::milliseconds>(
        shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    engine_->sweep();
    engine_->port = bound.port();
    engine_->keepRunning.emplace(engine_->context.get_executor());
    engine_->accept();
    std::promise<void> ended;
    engine_->loopEnded = ended.get_future();
    engine_->loop = std::thread([engine = engine_.get(), ended = std::move(ended)]() mutable {
        nameThread("http.event-loop");
        for (;;) {
            try {
                engine->context.run();
                break;
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "HTTP event loop: %s\n", failure.what());
            }
        }
        ended.set_value();
    });
}

void TolvarHTTPServer::stop() {
    std::thread loop;
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->spent) return;
        engine_->spent = true;
        engine_->stopping = true;
        loop = std::move(engine_->loop);
    }
    if (loop.joinable()) {
        // Closing everything lets the pending operations complete as cancelled, so the loop runs out of
        // work and no handler is left holding the engine; a loop that does not settle is stopped.
        asio::post(engine_->context, [engine = engine_.get()] {
            engine->closeEverything();
            engine->keepRunning.reset();
        });
        if (engine_->loopEnded.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            engine_->context.stop();
        loop.join();
        engine_->writeDeferredLines();
        std::unique_lock lock(engine_->lineMutex);
        engine_->linesWritten.wait_for(lock, std::chrono::seconds(2),
                                       [&] { return engine_->deferredJobs == 0 && !engine_->writingLines; });
    }
    {
        std::lock_guard lock(engine_->mutex);
        engine_->port.reset();
    }
    engine_->stateChanged.notify_all();
}

void TolvarHTTPServer::wait() {
    std::unique_lock lock(engine_->mutex);
    engine_->stateChanged.wait(lock, [&] { return !engine_->port; });
}

std::optional<int> TolvarHTTPServer::boundPort() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->port;
}

} // namespace tolvar
