#pragma once

#include "HTTP/ConnectionCaps.hpp"
#include "HTTP/ListenerConnection.hpp"
#include "HTTP/RoutingLanes.hpp"
#include "HTTP/TolvarHTTPServer.hpp"
#include "HTTP/WorkerPool.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvar {

// The listener's state, shared by the public object, its event loop and its connections. Members
// say which thread may use them.
struct TolvarHTTPServer::Engine : std::enable_shared_from_this<TolvarHTTPServer::Engine> {
    RequestHandler handler;
    InlineHandler inlineHandler;
    std::vector<std::string> trustedProxies;
    Timeouts timeouts;
    RoutingLanes lanes;
    MemoryLimits memoryLimits;
    ConnectionCaps caps;                         // its limits also read by connectionLimits() under `mutex`
    std::atomic<std::size_t> openConnections{0}; // the size of `connections`, for any thread

    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<boost::asio::steady_timer> acceptRetry;
    std::optional<boost::asio::steady_timer> sweepTimer;
    std::chrono::milliseconds sweepInterval{1000};
    std::unordered_map<listener::Connection*, std::weak_ptr<listener::Connection>>
        connections; // only on the event loop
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
    void adopt(boost::asio::ip::tcp::socket socket);
    // A new connection from `address`: false when it must be refused; may close a connection that
    // waits on its peer to make room.
    bool admit(const std::string& address);
    // At the total cap, closes a connection to make room for a new one from `newcomer` (an address below
    // its fair share); false when none may go. The address that holds the most connections gives way, its
    // longest waiting connection first; a connection of an address within its fair share (the newcomer's
    // address counted among those that share the cap) stays while another address holds more than its
    // share; a reply that moved within stallMinimum() (from its first byte taken on) never goes, and one
    // whose client took bytes within the no-progress time goes only after every other waiting connection.
    // An address over its share with no connection waiting on its peer loses one that is busy with a
    // request. Every accept at the cap needs one: a scan of all connections lists up to kEvictionCandidates
    // in that order, and the accepts that follow take them in turn while they are as they were listed and
    // their address still may give way.
    bool makeRoom(const std::string& newcomer);
    void listEvictionCandidates(const std::string& newcomer);
    // A reply waiting on its client that moved within stallMinimum(): never the cap's choice.
    bool movedLately(const listener::Connection& connection, std::chrono::steady_clock::time_point now) const;
    static constexpr std::size_t kEvictionCandidates = 256;
    struct EvictionCandidate {
        std::chrono::steady_clock::time_point since; // of its wait, or of its request when busy
        listener::Connection* connection;
        bool busy;
    };
    std::deque<EvictionCandidate> evictionCandidates; // only on the event loop
    // How long the reply of a client that has taken bytes beyond filling its buffers must have waited
    // without moving before the cap or the bound on unsent replies may end it: two of the sweep's
    // looks at the bytes that clients acknowledge, so that a client that reads, however slowly, is
    // seen taking bytes within it; at least kBufferFill, at most half the no-progress time. It is also
    // how long after its reply first waits for room a client's side counts as filling its buffers:
    // whether or not it reads, it takes the first window, acknowledgements held back, and the bits of
    // window that a full buffer opens once or twice as the kernel packs it, all seen by the sweep up
    // to a look later; what it takes then shows nothing about its reading.
    std::chrono::milliseconds stallMinimum() const {
        return std::min<std::chrono::milliseconds>(
            timeouts.noProgress / 2, std::max<std::chrono::milliseconds>(2 * sweepInterval, kBufferFill));
    }
    static constexpr std::chrono::milliseconds kBufferFill{500};
    // How long the reply of a client not yet seen reading must stand still before the bound on
    // unsent replies may end it: longer than a client that reads takes to make room again, short
    // enough that replies nobody reads pile up for no longer than they did without it.
    static constexpr std::chrono::milliseconds kStallBeforeReading{100};
    void release(const std::string& address) { caps.release(address); }
    bool nearCap() const { return caps.nearCap(openConnections.load()); }
    Milliseconds idleTimeout() const {
        return caps.idleTimeout(openConnections.load(), timeouts.idleKeepAlive);
    }
    void sweep();
    // Once most of a burst of connections has left, the memory they used goes back to the system,
    // which the allocator would otherwise keep for good.
    std::size_t peakConnections = 0; // since memory was last given back; only on the event loop
    void giveBackMemoryAfterBurst();
    void closeEverything();

    // The bytes of replies queued on connections and not yet taken by their clients (shared bodies
    // left out), and the connections that hold any; only on the event loop.
    std::size_t unsentReplyBytes = 0;
    std::unordered_map<listener::Connection*, std::weak_ptr<listener::Connection>> replyHolders;
    // Past the bound, closes the holders whose replies have waited longest without their clients
    // taking a byte, all but the last holder, so that a single reply larger than the bound still goes
    // out. Only replies that have not moved for the minimum time go (stallMinimum(), or
    // kStallBeforeReading when the client has taken nothing beyond filling its buffers): while none
    // qualifies, the total stays over the bound, and the sweep applies the bound again.
    void boundUnsentReplies();

    // Declared last: destroyed first, so queued routing jobs and the api-line jobs end while everything
    // they use still exists.
    WorkerPool workers{"app.tolvar.server.http.worker", kMaximumWorkerThreads};
};

} // namespace tolvar
