#include "HTTP/TolvarHTTPServer.hpp"

#include "HTTP/ConnectionCaps.hpp"
#include "HTTP/ListenerConnection.hpp"
#include "HTTP/ListenerEngine.hpp"
#include "Model/ServerLog.hpp"

#include <boost/asio.hpp>

#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tolvar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using listener::Connection;

namespace {

void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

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
        // The next accept is armed before this one's work, so that nothing this work throws stops
        // the listener from accepting.
        self->accept();
        self->adopt(std::move(socket));
        // A burst of connections is taken in one go, before the short listen queue overflows.
        self->acceptor->non_blocking(true, error);
        for (int i = 0; i < 64 && !error; ++i) {
            tcp::socket next(self->context);
            self->acceptor->accept(next, error);
            if (!error) self->adopt(std::move(next));
        }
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
    peakConnections = std::max(peakConnections, connections.size());
    connection->start();
}

void TolvarHTTPServer::Engine::giveBackMemoryAfterBurst() {
    if (peakConnections < memoryLimits.burstConnections || connections.size() > peakConnections / 4) return;
    peakConnections = connections.size();
    // On a worker: trimming walks the allocator's heaps under their locks. Without a thread for it
    // the memory waits for the next burst to leave.
    static_cast<void>(workers.submit([] { ::malloc_trim(0); }));
}

void TolvarHTTPServer::Engine::boundUnsentReplies() {
    const auto now = SteadyClock::now();
    const auto stalled = [&, readerStalled = now - stallMinimum(),
                          stalled = now - kStallBeforeReading](const Connection& connection) {
        if (connection.stalledSince() == SteadyClock::time_point::max()) return false;
        const bool reads = connection.tookBytesAt() != SteadyClock::time_point::min();
        return connection.movedAt() <= (reads ? readerStalled : stalled);
    };
    while (unsentReplyBytes > memoryLimits.unsentReplyBytes && replyHolders.size() > 1) {
        std::shared_ptr<Connection> longestStalled;
        for (const auto& [pointer, weak] : replyHolders) {
            const auto connection = weak.lock();
            if (connection && stalled(*connection) &&
                (!longestStalled || connection->stalledSince() < longestStalled->stalledSince()))
                longestStalled = connection;
        }
        if (!longestStalled) break;
        // Its client may have taken bytes since the sweep last looked: then it is no longer stalled.
        longestStalled->notePeerProgress();
        if (stalled(*longestStalled)) longestStalled->close(Connection::Ending::cut);
    }
}

bool TolvarHTTPServer::Engine::admit(const std::string& address) {
    // `connections` already holds the new one.
    // A connection that waits on its peer makes room: an incomplete request, however slowly it
    // arrives, and a reply that its client does not take are as evictable as an idle connection.
    return caps.admit(address, connections.size(), [&] { return makeRoom(address); });
}

// A connection starts to wait at the time it is seen waiting, and any later change of what it waits
// on (its client taking bytes of its reply among them) starts a new wait: so a candidate still waiting
// since the time it was listed has not moved since, and the list stays good until it is used up; so
// does a busy candidate still on the request it was on. Only the shares of the addresses change
// meanwhile, which is why they are checked again.
bool TolvarHTTPServer::Engine::makeRoom(const std::string& newcomer) {
    for (bool listed = false;; listed = true) {
        while (!evictionCandidates.empty()) {
            const auto candidate = evictionCandidates.front();
            evictionCandidates.pop_front();
            const auto found = connections.find(candidate.connection);
            if (found == connections.end()) continue;
            const auto connection = found->second.lock();
            if (!connection || !connection->admitted()) continue;
            connection->notePeerProgress();
            const auto waiting = connection->waitingSince();
            if (candidate.busy ? waiting || connection->requestSince() != candidate.since
                               : waiting != candidate.since || movedLately(*connection, SteadyClock::now()))
                continue;
            const bool overShare = caps.held(connection->sourceAddress()) > caps.fairShare(newcomer);
            if (!overShare && (candidate.busy || caps.someAddressOverShare(newcomer))) continue;
            connection->close(Connection::Ending::cut);
            return true;
        }
        if (listed) return false;
        listEvictionCandidates(newcomer);
    }
}

bool TolvarHTTPServer::Engine::movedLately(const Connection& connection, SteadyClock::time_point now) const {
    return connection.stalledSince() != SteadyClock::time_point::max() &&
           connection.movedAt() > now - stallMinimum();
}

void TolvarHTTPServer::Engine::listEvictionCandidates(const std::string& newcomer) {
    const auto now = SteadyClock::now();
    const auto readRecently = now - timeouts.noProgress;
    using Waiting = std::pair<SteadyClock::time_point, Connection*>;
    // An address's candidates in the order they go: connections that wait for a request or for a
    // client that has taken nothing of its reply within the no-progress time; replies whose client
    // paused; and, only while the address holds more than its share, connections busy with a request
    // (routed, or its reply going out), whose work is then dropped. A reply that moved within the stall
    // minimum is none. With them, how many connections the address would still hold.
    struct Address {
        std::vector<Waiting> first, paused, busy;
        std::size_t held = 0;
    };
    const bool someOver = caps.someAddressOverShare(newcomer);
    const auto share = caps.fairShare(newcomer);
    std::unordered_map<std::string_view, Address> addresses;
    for (const auto& [pointer, weak] : connections) {
        const auto connection = weak.lock();
        if (!connection || !connection->admitted()) continue;
        auto& address = addresses[connection->sourceAddress()];
        const auto since = connection->waitingSince();
        if (!since) {
            if (someOver) address.busy.emplace_back(connection->requestSince(), pointer);
        } else if (movedLately(*connection, now)) {
            continue;
        } else if (connection->stalledSince() == SteadyClock::time_point::max() ||
                   connection->tookBytesAt() < readRecently) {
            address.first.emplace_back(*since, pointer);
        } else {
            address.paused.emplace_back(*since, pointer);
        }
    }
    std::vector<Address*> order;
    for (auto& [name, address] : addresses) {
        address.held = caps.held(std::string(name));
        // While some address holds more than its share, the others keep their connections.
        if (someOver && address.held <= share) continue;
        // No more than the list takes of each is ever needed in order.
        for (auto* part : {&address.first, &address.paused, &address.busy}) {
            const auto listed = std::min(part->size(), kEvictionCandidates);
            std::partial_sort(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(listed),
                              part->end());
            part->resize(listed);
        }
        order.push_back(&address);
    }
    evictionCandidates.clear();
    // The address that would hold the most gives way next, the one with the longest waiting candidate
    // among equals. Candidates of an address beyond what takes it down to its share are listed too,
    // since its clients may open more meanwhile; the accept that takes one checks the share again.
    for (const auto part : {&Address::first, &Address::paused, &Address::busy}) {
        struct Next {
            Address* address;
            std::size_t index;
        };
        const auto later = [part](const Next& a, const Next& b) {
            if (a.address->held != b.address->held) return a.address->held < b.address->held;
            return (a.address->*part)[a.index].first > (b.address->*part)[b.index].first;
        };
        std::vector<Next> heap;
        for (auto* address : order)
            if (!(address->*part).empty()) heap.push_back({address, 0});
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty() && evictionCandidates.size() < kEvictionCandidates) {
            std::pop_heap(heap.begin(), heap.end(), later);
            auto next = heap.back();
            heap.pop_back();
            const auto& [since, connection] = (next.address->*part)[next.index];
            evictionCandidates.push_back({since, connection, part == &Address::busy});
            if (next.address->held > 0) --next.address->held;
            if (++next.index < (next.address->*part).size()) {
                heap.push_back(next);
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
    }
}

// Closes every connection whose deadline has passed, and near the connection cap every connection
// idle for longer than the short idle time-out. A reply whose client takes bytes is moving.
void TolvarHTTPServer::Engine::sweep() {
    sweepTimer->expires_after(sweepInterval);
    sweepTimer->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (error || self->stopping) return;
        // Armed before the closes, so that nothing they throw ends the time limits for good.
        self->sweep();
        const auto now = SteadyClock::now();
        const bool near = self->nearCap();
        const auto shortIdle = self->idleTimeout();
        std::vector<std::shared_ptr<Connection>> expired;
        for (const auto& [pointer, weak] : self->connections) {
            auto connection = weak.lock();
            if (!connection) continue;
            connection->notePeerProgress();
            const auto idle = near ? connection->idleSince() : std::nullopt;
            if (connection->deadline() <= now || (idle && now - *idle >= shortIdle))
                expired.push_back(std::move(connection));
        }
        for (const auto& connection : expired)
            connection->close(Connection::Ending::cut);
        // Replies that were not yet stalled long enough when the bound was passed may be now.
        self->boundUnsentReplies();
        self->giveBackMemoryAfterBurst();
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

void TolvarHTTPServer::setMemoryLimits(MemoryLimits limits) { engine_->memoryLimits = limits; }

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

// Under the engine's mutex.
void bindListener(TolvarHTTPServer::Engine& engine, const std::string& host, int port) {
    if (engine.port) return;
    if (engine.spent)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "The listener was already stopped");
    const std::string where = "bind " + host + ":" + std::to_string(port);
    auto fail = [&where](const boost::system::error_code& error) {
        throw std::system_error(std::error_code(error.value(), std::system_category()), where);
    };
    boost::system::error_code error;
    const tcp::endpoint endpoint = resolveListeningAddress(host, port);

    tcp::acceptor acceptor(engine.context);
    if (acceptor.open(endpoint.protocol(), error)) fail(error);
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (acceptor.bind(endpoint, error)) fail(error);
    if (acceptor.listen(TolvarHTTPServer::kListenBacklog, error)) fail(error);
    const auto bound = acceptor.local_endpoint(error);
    if (error) fail(error);
    engine.acceptor.emplace(std::move(acceptor));
    engine.port = bound.port();
}

} // namespace

void TolvarHTTPServer::bind(const std::string& host, int port) {
    std::lock_guard lock(engine_->mutex);
    bindListener(*engine_, host, port);
}

void TolvarHTTPServer::start(const std::string& host, int port) {
    bind(host, port);
    start();
}

void TolvarHTTPServer::start() {
    std::lock_guard lock(engine_->mutex);
    if (!engine_->port)
        throw std::system_error(std::make_error_code(std::errc::not_connected), "The listener is not bound");
    if (engine_->loop.joinable()) return;
    // A client that vanishes during sendfile must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    engine_->caps.setLimits(ConnectionCaps::resolve(engine_->caps.limits()));
    engine_->acceptRetry.emplace(engine_->context);
    engine_->sweepTimer.emplace(engine_->context);
    const auto shortest = std::min({engine_->timeouts.idleKeepAlive, engine_->timeouts.headComplete,
                                    engine_->timeouts.bodyGrace, engine_->timeouts.noProgress});
    engine_->sweepInterval = std::clamp<std::chrono::milliseconds>(
        shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    engine_->sweep();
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
    const bool accepting = loop.joinable();
    if (accepting) {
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
        // Bound but never accepting: no loop owns the socket, and the port is let go at once.
        if (!accepting && engine_->acceptor) {
            boost::system::error_code ignored;
            engine_->acceptor->close(ignored);
        }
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
