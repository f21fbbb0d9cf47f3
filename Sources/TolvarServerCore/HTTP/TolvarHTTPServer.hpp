#pragma once

#include "HTTP/ConnectionCaps.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/RoutingLanes.hpp"
#include "HTTP/WorkerPool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {

// The server's only network listener: plain HTTP/1.1 on one TCP port. One event-loop thread does all
// socket work; each connection's requests are routed one at a time, in arrival order (a pipelined
// request waits in the read buffer until the previous response has ended), on a worker pool shared
// by all connections that grows while handlers block, where the source addresses take turns and
// each holds at most half the threads; a request whose connection has closed while it waited is
// dropped without routing. The worker sends the reply itself and hands
// the connection back to the loop only for what cannot finish at once. Replies carry an in-memory
// body (of its own or shared with other replies), a file slice sent with sendfile(2), or a chunked
// stream with at most kStreamSlots chunks in flight.
// start(), stop(), wait() and boundPort() from any thread; everything else on the event-loop thread.
class TolvarHTTPServer final {
public:
    // Turns one request into one reply; called on a worker thread, concurrently for different
    // connections. A throw becomes the internal-error reply.
    using RequestHandler = std::function<PrivateAPIResponse(const PrivateAPIRequest&)>;
    // Answers a request on the event-loop thread when that needs no store, no file and no lock held
    // for long; nothing sends the request on to the RequestHandler. Must neither block nor throw. A
    // worker that is free at that moment sends the reply, else the event loop does.
    using InlineHandler = std::function<std::optional<PrivateAPIResponse>(const PrivateAPIRequest&)>;
    using Milliseconds = std::chrono::milliseconds;

    // How long a peer may take to send a request and to take its reply. Defaults for the server; tests
    // use short ones.
    struct Timeouts {
        Milliseconds idleKeepAlive{75'000}; // waiting for the first byte of the next request
        Milliseconds headComplete{20'000};  // from the first byte of a request to the end of its head
        // A body may take bodyGrace, plus one second for every bodyMinimumRate bytes that arrived: past
        // its grace it must come at that many bytes a second on average, however often bytes come.
        Milliseconds bodyGrace{20'000};
        std::size_t bodyMinimumRate = 500;
        Milliseconds noProgress{60'000}; // a body read or a response write that moves no byte
        Milliseconds streamStall{8'000}; // a stream producer waiting for one of its kStreamSlots
    };

    static constexpr std::size_t kMaximumBodyBytes = 16'384;
    // Larger bodies up to this size are read and dropped, so the connection survives the 413.
    static constexpr std::uint64_t kMaximumDrainedBodyBytes = 1'048'576;
    static constexpr std::size_t kMaximumHeadBytes = 16'384;
    static constexpr std::size_t kStreamSlots = 12;
    // Deep enough for the connections that clients holding the cap keep opening: past a full queue the
    // kernel drops every new client's handshake, a fresh one's too, which then waits a second or more
    // to try again. The kernel caps it at net.core.somaxconn.
    static constexpr int kListenBacklog = 4096;
    static constexpr std::size_t kMaximumWorkerThreads = 48;

    // A lane: requests that get a bounded share of the routing pool (HTTP/RoutingLanes.hpp).
    using Lane = RoutingLane;

    // How many connections are held at once (HTTP/ConnectionCaps.hpp). Zero takes the value from the
    // descriptor limit at start(). A connection past a cap is closed at once, before a byte of it is
    // read, except that at the total cap one from an address below its fair share may take the place of
    // a connection that waits on its peer: one of the address that holds the most connections, never one
    // of an address within its fair share while another holds more than its share, nor a reply whose
    // client is taking it.
    using ConnectionLimits = ConnectionCaps::Limits;

    // What the listener's connections may hold in memory. Defaults for the server; tests use small ones.
    struct MemoryLimits {
        // The bytes of replies that their clients have not taken yet, for the whole listener; past it
        // the connections whose replies have waited longest without their clients taking a byte are
        // closed, all but the last holder, once they have waited so for a minimum time (two of the
        // sweep's looks; until then the total may stay over the bound). A body shared by many replies
        // (the web player's files) is held once whoever sends it, so it does not count.
        std::size_t unsentReplyBytes = 64 * 1024 * 1024;
        // Once this many connections have been open at once and most of them have left, the
        // allocator's free memory goes back to the system.
        std::size_t burstConnections = 1'024;
    };

    TolvarHTTPServer(RequestHandler handler, std::vector<std::string> trustedProxyAddresses);
    TolvarHTTPServer(RequestHandler handler, std::vector<std::string> trustedProxyAddresses,
                     Timeouts timeouts);
    // Stops the listener; errors are ignored.
    ~TolvarHTTPServer();
    TolvarHTTPServer(const TolvarHTTPServer&) = delete;
    TolvarHTTPServer& operator=(const TolvarHTTPServer&) = delete;

    // Before start(): requests it answers skip the hand-off to a worker and back.
    void setInlineHandler(InlineHandler handler);
    // Before start(): the first lane that matches a request takes it.
    void setLanes(std::vector<Lane> lanes);
    // Before start(): how the routing pool starts its threads (std::thread unless set), so that a test
    // can make a start fail as a limit on threads would.
    void setThreadStarter(WorkerPool::ThreadStarter starter);
    // Before start().
    void setConnectionLimits(ConnectionLimits limits);
    // The limits in force after start().
    ConnectionLimits connectionLimits() const;
    // Before start().
    void setMemoryLimits(MemoryLimits limits);

    // Binds `host`:`port` (0 picks a free port) and listens without accepting yet: connections wait
    // in the backlog until start(). Nothing when already bound. Throws std::system_error when the
    // address cannot be bound (in use, not an address of this machine), and when the listener was
    // already stopped; std::runtime_error with the resolver's message when `host` cannot be resolved.
    void bind(const std::string& host, int port);
    // Starts accepting on the address bind() bound; nothing when already accepting. Throws
    // std::system_error when nothing is bound (never bound, or stopped).
    void start();
    // bind(), then start().
    void start(const std::string& host, int port);
    // Closes the listening socket and every connection and ends the event-loop thread. The object is
    // spent afterwards. Any thread but the event-loop thread; a second call does nothing.
    void stop();
    // Blocks until stop() has closed the listener; returns at once when it is not bound.
    void wait();
    // The bound port after bind() or start(); nothing before and after stop().
    std::optional<int> boundPort() const;

    struct Engine;

private:
    std::shared_ptr<Engine> engine_;
};

} // namespace tolvar
