#include "HTTP/ListenerConnection.hpp"

#include "HTTP/JSONReplies.hpp"
#include "HTTP/ListenerEngine.hpp"

#include <algorithm>
#include <cctype>

// A connection's reading: the head, the body within its limits, the hand-off of the request to a
// worker, and the listener's own answers to requests it refuses.
namespace tolvar::listener {

namespace {

// A request the codec could not parse, as opposed to a connection that ended or timed out.
bool isParseError(const boost::system::error_code& error) {
    static const auto& category = boost::system::error_code(http::error::end_of_stream).category();
    return error.category() == category && error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

} // namespace

void Connection::readNext() {
    if (closed_) return;
    if (buffer_.size() > 0) {
        readHead(false);
        return;
    }
    awaitNextRequest();
}

// A read rather than a readiness wait: Asio re-registers the socket with epoll for every wait.
void Connection::awaitNextRequest() {
    armTimer(engine_.idleTimeout());
    idleSince_ = SteadyClock::now();
    idle_ = true;
    socket_.async_read_some(buffer_.prepare(kIdleReadBytes),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
                                self->idle_ = false;
                                if (self->closed_) return;
                                // A request that comes while its client still takes the last reply
                                // is answered as any: the wait for that reply ends.
                                if (self->replyInSocket_) {
                                    self->replyInSocket_ = false;
                                    self->stalledSince_ = SteadyClock::time_point::max();
                                }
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
void Connection::readHead(bool parseInPlace) {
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
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](boost::system::error_code error, std::size_t) { self->onHead(error); });
}

void Connection::onHead(boost::system::error_code error) {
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

void Connection::readBody() {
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

void Connection::onBodyPart(boost::system::error_code error) {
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
void Connection::armBodyTimer() {
    const auto& timeouts = engine_.timeouts;
    const auto earned =
        std::chrono::milliseconds(bodyBytes_ * 1000 / std::max<std::size_t>(1, timeouts.bodyMinimumRate));
    deadline_ = std::min(SteadyClock::now() + timeouts.noProgress, bodyStart_ + timeouts.bodyGrace + earned);
}

RequestInfo Connection::takeRequestInfo(HeaderMap& headers, std::string& target) {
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

void Connection::onRequestComplete() {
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
                              std::move(headers), std::move(body_), sourceAddress_, ingress, UUID{}, true);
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
        watchClient(routingCancellation_);
    }
    const bool routed = engine_.workers.submit(
        [self = shared_from_this(), request = std::move(request)]() mutable {
            // A connection closed while its request waited for a thread (its client left a watching
            // lane, the listener stopped) has no one to answer: the request is dropped unrouted.
            if (self->engine_.stopping || self->closed_) return;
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
        lane.has_value(), sourceAddress_);
    if (!routed) respondWithoutThread();
}

// No routing thread could be started for the request (a limit on threads): it is answered at once
// rather than left queued, and the next request may find one.
void Connection::respondWithoutThread() {
    if (routingCancellation_) {
        routingCancellation_.reset();
        boost::system::error_code ignored;
        socket_.cancel(ignored); // ends the watch on the client
    }
    writeResponse(attachRequestID(replies::serverBusy(), UUID::random()), false);
}

bool Connection::answerInline(PrivateAPIRequest& request) {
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
        [self = shared_from_this(), held] { self->replyFromWorker(std::move(*held)); }, sourceAddress_);
    if (!handedOver) writeResponse(std::move(*held), true);
    return true;
}

// The listener's own answer to a body over 16 KiB; the router never sees the request.
void Connection::respondTooLarge(bool closeAfter) {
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
        R"({"code":"requestTooLarge","message":"Request body exceeds 16 KiB.","requestID":")" + id + "\"}";
    writeResponse(std::move(response), false);
}

void Connection::writeBadRequest() {
    closeAfterResponse_ = true;
    enqueueWrite(std::string(kBadRequest), {}, {},
                 [self = shared_from_this()](bool) { self->closeGracefully(); });
}

// Closes after a final answer without resetting it away: the peer may still be sending, and
// closing with unread bytes would make the kernel discard the answer. The answer is the client's
// until it has taken it: the connection stays while the client takes what the socket holds, as long
// as it takes bytes within the no-progress time, and then waits a little for the client's own end.
void Connection::closeGracefully() {
    if (closed_) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    closing_ = true;
    followReplyInSocket();
    if (!replyInSocket_) armTimer(lingerAfterLastReply());
    drainUntilClosed();
}

std::chrono::milliseconds Connection::lingerAfterLastReply() const {
    return std::min<std::chrono::milliseconds>(engine_.timeouts.noProgress, std::chrono::seconds(2));
}

void Connection::drainUntilClosed() {
    if (closed_) return;
    if (bodyChunk_.empty()) bodyChunk_.resize(kBodyReadBytes);
    socket_.async_read_some(asio::buffer(bodyChunk_),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
                                self->drainedBytes_ += count;
                                if (error || self->closed_ ||
                                    self->drainedBytes_ > TolvarHTTPServer::kMaximumDrainedBodyBytes) {
                                    self->close();
                                    return;
                                }
                                self->drainUntilClosed();
                            });
}

} // namespace tolvar::listener
