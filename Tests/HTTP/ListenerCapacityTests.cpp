#include "HTTP/JSONReplies.hpp"
#include "HTTP/ListenerTestSupport.hpp"
#include "HTTP/SharedSlots.hpp"
#include "HTTP/TolvarHTTPServer.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tolvar::testing::get;
using tolvar::testing::RawHTTPClient;
using tolvar::testing::textReply;

namespace tolvar {
namespace {

using Clock = std::chrono::steady_clock;

// Holds every request routed to it until released (or 10 s pass).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return open; });
    }
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return waiting >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Requests handed over in one round with fewer sleeping workers than requests: each must still get a
// thread of its own, so the instant ones never wait behind the slow ones. A fresh listener per round
// starts with one sleeping worker, the case where the hand-over went wrong.
TEST(ListenerCapacity, FastRequestsNeverWaitBehindSlowOnesOfOtherConnections) {
    for (int round = 0; round < 2; ++round) {
        TolvarHTTPServer server(
            [](const PrivateAPIRequest& request) {
                if (request.path == "/slow") std::this_thread::sleep_for(2500ms);
                return textReply(200, request.path);
            },
            {});
        server.start("127.0.0.1", 0);
        const int port = *server.boundPort();
        {
            RawHTTPClient warm(port);
            warm.send(get("/warm"));
            ASSERT_TRUE(warm.readResponse());
        }
        std::vector<std::unique_ptr<RawHTTPClient>> slow, fast;
        for (int i = 0; i < 3; ++i) {
            slow.push_back(std::make_unique<RawHTTPClient>(port));
            fast.push_back(std::make_unique<RawHTTPClient>(port));
        }
        const auto start = Clock::now();
        for (auto& client : slow)
            client->send(get("/slow"));
        for (auto& client : fast)
            client->send(get("/fast"));
        for (auto& client : fast) {
            const auto response = client->readResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "/fast");
        }
        EXPECT_LT(since(start), 1500ms) << "round " << round;
        for (auto& client : slow)
            EXPECT_TRUE(client->readResponse());
    }
}

// Past one awake routing thread per core, requests queue for the threads already awake. When all of
// those are held in slow handlers, a queued request must still get a thread of its own within a few
// milliseconds, many times over, and each connection's pipelined requests keep their order. The held
// requests come from two addresses, since one address holds at most half the pool.
TEST(ListenerCapacity, QueuedRequestsGetThreadsWhileEveryAwakeOneIsHeld) {
    Gate gate;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/held") gate.pass();
            return textReply(200, request.path);
        },
        {});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    constexpr int kHeld = 40; // more than the cores of any machine that runs this
    std::vector<std::unique_ptr<RawHTTPClient>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt,
                                                       i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
        held.back()->send(get("/held"));
    }
    ASSERT_TRUE(gate.waitForWaiting(kHeld));

    std::vector<std::unique_ptr<RawHTTPClient>> quick;
    for (int i = 0; i < 4; ++i) {
        quick.push_back(std::make_unique<RawHTTPClient>(port));
        quick.back()->send(get("/one") + get("/two"));
    }
    const auto start = Clock::now();
    for (auto& client : quick)
        for (const char* path : {"/one", "/two"}) {
            const auto response = client->readResponse(false, 5s);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, path);
        }
    EXPECT_LT(Clock::now() - start, 1000ms);

    gate.release();
    for (auto& client : held) {
        const auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "/held");
    }
}

// A FIFO put at a file slice's path after the route checked it would block the open until a writer
// came: on a routing thread that is one thread lost, on the event loop (a watching lane's replies go
// out there) the whole listener. Either way the head goes out, the response is cut short at once and
// the listener carries on.
TEST(ListenerCapacity, ASliceWhoseFileIsNoRegularFileIsCutShortAtOnce) {
    testing::TemporaryDirectory folder;
    const auto fifo = folder / "audio.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/plain") return textReply(200, request.path);
            PrivateAPIResponse reply;
            reply.status = 206;
            reply.headers.emplace("Content-Type", "audio/flac");
            reply.contentLength = 5;
            reply.fileStream = PrivateAPIFileStream{fifo, 0, 5};
            return reply;
        },
        {});
    server.setLanes(
        {{"watched", 4, [](const PrivateAPIRequest& request) { return request.path == "/watched"; }, true}});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    // On failure a blocked open gets its writer, so the listener can stop.
    struct Writer {
        std::filesystem::path fifo;
        ~Writer() {
            for (int i = 0; i < 20; ++i) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        }
    } writer{fifo};

    for (const char* path : {"/routed", "/watched"}) {
        SCOPED_TRACE(path);
        RawHTTPClient client(port);
        client.send(get(path));
        const auto response = client.readResponse(true, 3s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 206);
        EXPECT_EQ(client.readUntilClosed(3s), "");

        RawHTTPClient other(port);
        other.send(get("/plain"));
        const auto plain = other.readResponse(false, 3s);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->body, "/plain");
    }
}

// In a lane that watches its clients, a client that leaves cancels its request, while a client that
// pipelines its next request keeps both answers in order. Other lanes carry no cancellation.
TEST(ListenerCapacity, AClientThatLeavesCancelsItsRequestInAWatchingLane) {
    std::mutex mutex;
    std::condition_variable changed;
    int cancelledRequests = 0;
    bool plainHadCancellation = true;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/plain") {
                std::lock_guard lock(mutex);
                plainHadCancellation = request.cancellation != nullptr;
                return textReply(200, request.path);
            }
            if (request.path == "/work/long") {
                const auto start = Clock::now();
                while (!request.isCancelled() && Clock::now() - start < 5s)
                    std::this_thread::sleep_for(10ms);
                std::lock_guard lock(mutex);
                if (request.isCancelled()) ++cancelledRequests;
                changed.notify_all();
            } else {
                std::this_thread::sleep_for(200ms);
            }
            return textReply(200, request.path);
        },
        {});
    server.setLanes(
        {{"work", 8, [](const PrivateAPIRequest& request) { return request.path.starts_with("/work/"); },
          true}});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    {
        RawHTTPClient leaving(port);
        leaving.send(get("/work/long"));
        std::this_thread::sleep_for(100ms);
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 3s, [&] { return cancelledRequests == 1; }));
    }

    RawHTTPClient pipelining(port);
    pipelining.send(get("/work/one") + get("/work/two") + get("/plain"));
    for (const char* path : {"/work/one", "/work/two", "/plain"}) {
        const auto response = pipelining.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, path);
    }
    std::lock_guard lock(mutex);
    EXPECT_FALSE(plainHadCancellation);
    EXPECT_EQ(cancelledRequests, 1);
}

// Past the per-address cap a connection is closed at once; at the total cap the longest idle
// connection makes room, so a newcomer from another address is still served.
TEST(ListenerCapacity, ConnectionsPastTheCapsAreRefusedWhileAFreshClientIsServed) {
    TolvarHTTPServer server([](const PrivateAPIRequest& request) { return textReply(200, request.path); },
                            {});
    server.setConnectionLimits({.total = 8, .perAddress = 4});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    const auto from = [port](const char* address) {
        return std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, std::string(address));
    };

    std::vector<std::unique_ptr<RawHTTPClient>> first, second;
    for (int i = 0; i < 4; ++i) {
        first.push_back(from("127.0.0.1"));
        ASSERT_TRUE(first.back()->connected());
        std::this_thread::sleep_for(20ms); // a clear order of idleness
    }
    auto refused = from("127.0.0.1");
    EXPECT_TRUE(refused->closedWithin(2s));

    for (int i = 0; i < 4; ++i) {
        second.push_back(from("127.0.0.2"));
        second.back()->send(get("/second"));
        ASSERT_TRUE(second.back()->readResponse());
    }
    // The total cap is reached: the newcomer takes the place of the longest idle connection.
    auto fresh = from("127.0.0.3");
    fresh->send(get("/fresh"));
    const auto response = fresh->readResponse(false, 2s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "/fresh");
    EXPECT_TRUE(first.front()->closedWithin(2s));
    for (auto& client : second) {
        client->send(get("/again"));
        EXPECT_TRUE(client->readResponse(false, 2s));
    }
}

// The head of a pairing request whose declared body then trickles in, or a head that never ends.
std::string slowRequest(int kind) {
    if (kind % 2 == 0) return "POST /tolvar/v1/pair HTTP/1.1\r\nHost: t\r\nContent-Length: 16000\r\n\r\n{";
    return "POST /tolvar/v1/pair HTTP/1.1\r\nHost: t\r\n";
}

// A fresh client (by default from a third address) asks "/healthz" and has its answer within a second.
void expectFreshClientAnswered(int port, const std::string& source = "127.0.0.3") {
    RawHTTPClient fresh(port, "127.0.0.1", std::nullopt, source);
    const auto start = Clock::now();
    fresh.send(get("/healthz"));
    const auto response = fresh.readResponse(false, 2s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "/healthz");
    EXPECT_LT(since(start), 1000ms);
}

// Two addresses fill the total cap with requests that arrive slowly (a descriptor limit of 300 gives
// a cap of 44, 22 per address), and take the place of every one closed. An incomplete request is as
// evictable as an idle connection, so a fresh client from a third address is answered every time,
// within a second.
TEST(ListenerCapacity, SlowRequestsAtTheCapNeverLockOutAFreshClient) {
    TolvarHTTPServer server([](const PrivateAPIRequest& request) { return textReply(200, request.path); },
                            {});
    server.setConnectionLimits({.total = 44, .perAddress = 22});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    std::vector<std::unique_ptr<RawHTTPClient>> slow;
    const auto openSlow = [&] {
        const int index = static_cast<int>(slow.size());
        slow.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt,
                                                       index % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
        slow.back()->send(slowRequest(index / 2));
    };
    for (int i = 0; i < 44; ++i)
        openSlow();

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(expectFreshClientAnswered(port));
        openSlow();
        openSlow();
    }
}

// A reply whose body is shared by every reply that sends it, as the web player's files are.
PrivateAPIResponse sharedReply(const std::shared_ptr<const std::string>& shared) {
    PrivateAPIResponse reply;
    reply.status = 200;
    reply.headers.emplace("Content-Type", "application/octet-stream");
    reply.sharedBody = shared;
    return reply;
}

// Four pipelined requests for `path`, as a reader that never reads sends them.
std::string pipelined(const std::string& path) {
    std::string requests;
    for (int i = 0; i < 4; ++i)
        requests += get(path);
    return requests;
}

template <class Condition> bool waitFor(Condition condition, std::chrono::milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the replies that `readers` never read have stood still for `still`: nothing more of them has
// arrived meanwhile. `arrived` holds what had arrived of each when last looked at, and since when.
struct StandingStill {
    std::vector<std::size_t> arrived;
    Clock::time_point stillSince = Clock::now();

    template <class Readers> bool check(const Readers& readers, std::chrono::milliseconds still) {
        std::vector<std::size_t> now;
        for (const auto& reader : readers)
            now.push_back(reader->unreadBytes());
        if (now != arrived) {
            arrived = std::move(now);
            stillSince = Clock::now();
        }
        return since(stillSince) >= still;
    }
};

// A never-reading reply is the cap's to close once it has not moved for the stall minimum, 1 s with a
// no-progress time of 4 s; the listener may see a move up to one of its sweeps (0.5 s) late.
constexpr auto kStoodStillForTheCap = 1750ms;

// Answers "/sync" on the listener's event loop.
std::optional<PrivateAPIResponse> answerSync(const PrivateAPIRequest& request) {
    if (request.path == "/sync") return textReply(200, request.path);
    return std::nullopt;
}

// Returns once the listener's event loop has dealt with everything that clients sent it before: it
// serves sockets in the order their bytes arrived, and answers "/sync" itself (answerSync).
void awaitListenerCaughtUp(int port) {
    RawHTTPClient sync(port, "127.0.0.1", std::nullopt, "127.0.0.9");
    sync.send(get("/sync"));
    const auto response = sync.readResponse(false, 5s);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->body, "/sync");
}

// Readers that never read (a 1 KiB receive buffer, pipelined requests for a large body) fill the total
// cap from two addresses and open again every one closed. A reply that has made no progress for the
// stall minimum (1 s with this no-progress time) is as evictable as a connection waiting on its peer, so
// once the readers' replies have stood still that long a fresh client from a third address is answered
// every time, within a second. The readers opened again are refused at the cap, or take a place that
// the fresh client left: each fresh client takes the place of one of the readers that stand still.
TEST(ListenerCapacity, RepliesStalledOnReadersAtTheCapNeverLockOutAFreshClient) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.noProgress = 4s;
    const auto large = std::make_shared<const std::string>(4 * 1024 * 1024, 'r');
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path != "/large") return textReply(200, request.path);
            return sharedReply(large);
        },
        {}, timeouts);
    constexpr int kTotal = 24;
    server.setConnectionLimits({.total = kTotal, .perAddress = kTotal / 2});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    std::vector<std::unique_ptr<RawHTTPClient>> readers;
    const auto openReader = [&] {
        const bool first = readers.size() % 2 == 0;
        readers.push_back(
            std::make_unique<RawHTTPClient>(port, "127.0.0.1", 1024, first ? "127.0.0.1" : "127.0.0.2"));
        readers.back()->send(pipelined("/large"));
    };
    for (int i = 0; i < kTotal; ++i)
        openReader();
    for (auto& reader : readers)
        ASSERT_TRUE(reader->bytesArriveWithin(5s)); // its reply under way
    StandingStill readersStill;
    ASSERT_TRUE(waitFor([&] { return readersStill.check(readers, kStoodStillForTheCap); }, 10s));

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(expectFreshClientAnswered(port));
        openReader();
        openReader();
    }
}

// A client that reads a reply at its own pace, `bytes` at a time every `period`, and after `readsBeforePause`
// reads waits `pause` once; on a thread of its own. It notes when its connection ended.
class PacedReader {
public:
    struct Pace {
        std::size_t bytes;
        std::chrono::milliseconds period;
        int readsBeforePause = 0;
        std::chrono::milliseconds pause{0};
    };

    PacedReader(int port, const std::string& source, const std::string& path, Pace pace)
        : client_(port, "127.0.0.1", 128 * 1024, source) {
        client_.send(get(path));
        thread_ = std::jthread([this, pace](std::stop_token stop) {
            const auto start = Clock::now();
            for (int reads = 0; !stop.stop_requested(); ++reads) {
                if (reads == pace.readsBeforePause) std::this_thread::sleep_for(pace.pause);
                client_.receiveOnce(pace.period, pace.bytes);
                if (client_.endedWithin(0ms)) {
                    endedAfter_ = since(start);
                    return;
                }
                std::this_thread::sleep_for(pace.period);
            }
        });
    }
    // Stops reading; how long after its request the connection ended, if it did.
    std::optional<std::chrono::milliseconds> ended() {
        thread_ = {};
        return endedAfter_;
    }

private:
    RawHTTPClient client_;
    std::optional<std::chrono::milliseconds> endedAfter_; // written by the thread until it ends
    std::jthread thread_;
};

// Three addresses hold the total cap with connections that never read (16 pipelined requests for a
// shared body, a 1 KiB receive buffer) and open again at once every one that is dropped, as an
// attacker does. Players of a large file from two other addresses read at their own pace, one of them
// pausing for most of the no-progress time as a browser does once it has buffered enough: they keep
// their connections throughout, while a fresh client from a further address is answered every time.
// At the cap the address that holds the most connections gives way, and an address within its fair
// share keeps its connections while another holds more than its share. The players come once the
// attackers' replies have stood still for the stall minimum.
TEST(ListenerCapacity, AtTheCapTheHeaviestAddressGivesWayAndPacedPlayersStay) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.noProgress = 4s;
    testing::TemporaryDirectory folder;
    const auto audio = folder / "long.wav";
    {
        std::ofstream(audio).put('R');
        std::filesystem::resize_file(audio, 512 * 1024 * 1024); // sparse: no disk is spent
    }
    const auto bundle = std::make_shared<const std::string>(512 * 1024, 'w');
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/bundle") return sharedReply(bundle);
            if (request.path != "/audio") return textReply(200, request.path);
            PrivateAPIResponse reply;
            reply.status = 200;
            reply.headers.emplace("Content-Type", "audio/wav");
            reply.fileStream = PrivateAPIFileStream{audio, 0, 512 * 1024 * 1024};
            return reply;
        },
        {}, timeouts);
    constexpr std::size_t kTotal = 48;
    server.setConnectionLimits({.total = kTotal, .perAddress = kTotal / 2});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    std::string requests;
    for (int i = 0; i < 16; ++i)
        requests += get("/bundle");
    // The attackers' connections whose replies are under way, and whether all of them have stood still.
    std::atomic<std::ptrdiff_t> underWay{0};
    std::atomic<bool> standingStill{false};
    std::jthread attackers([&](std::stop_token stop) {
        const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        std::vector<std::pair<int, std::unique_ptr<RawHTTPClient>>> open;
        StandingStill still;
        while (!stop.stop_requested()) {
            std::erase_if(open, [](const auto& entry) { return entry.second->endedWithin(0ms); });
            for (int address = 0; address < 3; ++address) {
                auto held = std::count_if(open.begin(), open.end(),
                                          [&](const auto& entry) { return entry.first == address; });
                for (; held < static_cast<std::ptrdiff_t>(kTotal / 2); ++held) {
                    auto client =
                        std::make_unique<RawHTTPClient>(port, "127.0.0.1", 1024, addresses[address]);
                    client->send(requests);
                    open.emplace_back(address, std::move(client));
                }
            }
            std::vector<RawHTTPClient*> clients;
            for (const auto& entry : open)
                if (entry.second->bytesArriveWithin(0ms) && !entry.second->endedWithin(0ms))
                    clients.push_back(entry.second.get());
            underWay = static_cast<std::ptrdiff_t>(clients.size());
            standingStill = still.check(clients, kStoodStillForTheCap);
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(waitFor([&] { return underWay >= static_cast<std::ptrdiff_t>(kTotal); }, 10s));
    ASSERT_TRUE(waitFor([&] { return standingStill.load(); }, 10s));

    const PacedReader::Pace quick{16 * 1024, 50ms}, slow{4 * 1024, 100ms},
        pausing{16 * 1024, 50ms, 10, 2500ms};
    std::vector<std::unique_ptr<PacedReader>> players;
    players.push_back(std::make_unique<PacedReader>(port, "127.0.0.4", "/audio", quick));
    players.push_back(std::make_unique<PacedReader>(port, "127.0.0.5", "/audio", slow));
    players.push_back(std::make_unique<PacedReader>(port, "127.0.0.5", "/audio", pausing));
    for (const auto start = Clock::now(); since(start) < 8s;) {
        ASSERT_NO_FATAL_FAILURE(expectFreshClientAnswered(port, "127.0.0.6"));
        std::this_thread::sleep_for(200ms);
    }
    for (std::size_t i = 0; i < players.size(); ++i) {
        const auto ended = players[i]->ended();
        EXPECT_FALSE(ended) << "player " << i << " cut after " << ended->count() << " ms";
    }
}

// Clients that take their large replies as fast as they come, more of them at once than the bound on
// unsent replies holds: every reply arrives whole. Each reply waits for room in its socket many times,
// but its client takes bytes all along, so none is closed for the bound.
TEST(ListenerCapacity, FastReadersOfRepliesPastTheBoundGetThemWhole) {
    constexpr std::size_t kReply = 8 * 1024 * 1024;
    constexpr int kClients = 4;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, int> requests;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            // The replies of a round are made together, so that they are all under way at once.
            std::unique_lock lock(mutex);
            ++requests[request.path];
            arrived.notify_all();
            arrived.wait_for(lock, 5s, [&] { return requests[request.path] == kClients; });
            return textReply(200, std::string(kReply, 'x'));
        },
        {});
    server.setMemoryLimits({.unsentReplyBytes = kReply});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    std::atomic<int> whole{0};
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                RawHTTPClient client(port);
                for (int round = 0; round < 3; ++round) {
                    client.send(get("/" + std::to_string(round)));
                    const auto response = client.readResponse(false, 20s);
                    if (!response) return;
                    if (response->body == std::string(kReply, 'x')) ++whole;
                }
            });
    }
    EXPECT_EQ(whole, 3 * kClients);
}

// A reply that its client takes nothing of ends once the no-progress time has passed; one that its
// client takes steadily, in small reads, for far longer than that time, arrives whole, and so does one
// that its client takes slowly through a small receive buffer: the socket's buffer then has no room
// for a long time, but the client acknowledges bytes all along. All are larger than the socket's
// buffers take.
TEST(ListenerCapacity, AReplyEndsOnlyWhenItMakesNoProgress) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.noProgress = 1s;
    const std::string body(8 * 1024 * 1024, 'b');
    TolvarHTTPServer server([&](const PrivateAPIRequest&) { return textReply(200, body); }, {}, timeouts);
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    RawHTTPClient stalled(port, "127.0.0.1", 1024);
    stalled.send(get("/stalled"));
    RawHTTPClient slow(port, "127.0.0.1", 16 * 1024);
    slow.send(get("/slow"));
    std::jthread slowReader([&] {
        // 16 KiB every 200 ms for three times the no-progress time, then the rest at once.
        for (const auto start = Clock::now(); since(start) < 3 * timeouts.noProgress;) {
            slow.receiveOnce(1s, 16 * 1024);
            std::this_thread::sleep_for(200ms);
        }
        const auto whole = slow.readResponse(false, 20s);
        EXPECT_TRUE(whole && whole->body == body) << "the slow reader's reply";
    });
    RawHTTPClient steady(port);
    steady.send(get("/steady"));
    const auto start = Clock::now();
    // At most 64 KiB every 20 ms: more than two seconds for the whole reply.
    while (steady.receiveOnce(1s) < body.size() && since(start) < 60s)
        std::this_thread::sleep_for(20ms);
    const auto whole = steady.readResponse(false, 2s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, body);
    EXPECT_GT(since(start), timeouts.noProgress);
    EXPECT_TRUE(stalled.closedWithin(5s));
}

// Readers that never read each hold a reply of their own, larger than the socket's buffers take (at
// most 4 MiB by default). Past the listener's one bound on unsent replies the connection whose reply
// has waited longest without its client taking a byte is closed, once it has waited so for a minimum
// time (short for a client that has taken nothing beyond filling its buffers), so that what unsent
// replies hold goes back under the bound however many readers come: each reader past the third costs
// the oldest one its connection, the newest readers stay, and a fresh client is answered.
// Whether the listener drops the connection of a reader that never reads within `within`. The reset
// it sends may not reach a socket whose receive window is shut, so the reader sends a byte now and
// then, which a dropped connection answers with a reset of its own.
bool droppedWithin(RawHTTPClient& reader, std::chrono::milliseconds within) {
    for (const auto start = Clock::now();; reader.send(" ")) {
        if (reader.resetWithin(std::min<std::chrono::milliseconds>(100ms, within))) return true;
        if (since(start) >= within) return false;
    }
}

TEST(ListenerCapacity, UnsentRepliesGoBackUnderOneBoundLongestStalledFirst) {
    constexpr std::size_t kReply = 8 * 1024 * 1024;
    constexpr std::size_t kBound = 3 * kReply + 64 * 1024; // three replies with their heads
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest&) { return textReply(200, std::string(kReply, 'x')); }, {});
    server.setMemoryLimits({.unsentReplyBytes = kBound});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    std::vector<std::unique_ptr<RawHTTPClient>> readers;
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const auto path = "/" + std::to_string(i);
        readers.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", 1024));
        readers.back()->send(pipelined(path));
        // Its reply is under way; the next one comes clearly later, so the order of their waits is
        // plain however the threads are scheduled.
        ASSERT_TRUE(readers.back()->bytesArriveWithin(5s));
        std::this_thread::sleep_for(100ms);
        if (i < 3) continue;
        // The reply of reader i takes the place of reader i - 3's, not of a newer one's.
        EXPECT_TRUE(droppedWithin(*readers[i - 3], 5s));
        for (std::size_t newer = i - 2; newer < i; ++newer)
            EXPECT_FALSE(droppedWithin(*readers[newer], 0ms)) << "reader " << newer;
    }
    for (std::size_t i = 5; i < readers.size(); ++i)
        EXPECT_FALSE(droppedWithin(*readers[i], 100ms)) << "reader " << i;

    RawHTTPClient fresh(port);
    fresh.send(get("/fresh"));
    const auto response = fresh.readResponse(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), kReply);
}

// Takes what arrives on `client`, at most `bytes` every `period`, until it has `wanted` bytes or the
// connection ends; as a player or a proxy drains a reply at its own pace.
void takePaced(RawHTTPClient& client, std::size_t wanted, std::size_t bytes,
               std::chrono::milliseconds period) {
    for (const auto start = Clock::now(); !client.ended() && since(start) < 30s;) {
        if (client.receiveOnce(period, bytes) >= wanted) return;
        std::this_thread::sleep_for(period);
    }
}

// A last reply (HTTP/1.0, or `Connection: close`) larger than the socket's buffers, taken at a steady
// low rate or only after a few seconds: it arrives whole and the connection ends with the server's
// orderly end, not a reset. Once written, most of it is still in the socket, longer than the two
// seconds that the close waits for the client's own end; it is the client's until taken, under the
// same no-progress rule as any reply.
TEST(ListenerCapacity, ALastReplyTakenSlowlyArrivesWholeAndEndsInOrder) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.noProgress = 4s;
    constexpr std::size_t kReply = 2 * 1024 * 1024;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest&) { return textReply(200, std::string(kReply, 'l')); }, {}, timeouts);
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    struct Case {
        const char* name;
        std::string request;
        std::chrono::milliseconds lateBy;
    };
    const Case cases[] = {
        {"Connection: close", get("/close", "Connection: close\r\n"), 0ms},
        {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", 0ms},
        {"Connection: close, read late", get("/late", "Connection: close\r\n"), 2500ms},
    };
    std::vector<std::jthread> readers;
    for (const auto& kase : cases)
        readers.emplace_back([&, kase] {
            RawHTTPClient client(port, "127.0.0.1", 16 * 1024);
            client.send(kase.request);
            std::this_thread::sleep_for(kase.lateBy);
            // About 400 KB/s: five seconds for the whole reply.
            takePaced(client, std::numeric_limits<std::size_t>::max(), 16 * 1024, 40ms);
            const auto response = client.readResponse(false, 0ms);
            EXPECT_TRUE(response && response->body.size() == kReply) << kase.name << ": the reply cut short";
            EXPECT_TRUE(client.ended()) << kase.name;
            EXPECT_FALSE(client.endedWithReset()) << kase.name;
        });
}

// A keep-alive client still taking its reply when the idle time-out would have passed since the reply
// went into the socket gets it whole, and its connection serves the next request: the idle time-out
// starts once the reply has been taken.
TEST(ListenerCapacity, AKeepAliveReplyStillBeingTakenOutlastsTheIdleTimeOut) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.idleKeepAlive = 1s;
    timeouts.noProgress = 4s;
    constexpr std::size_t kReply = 2 * 1024 * 1024;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            return textReply(200, request.path == "/large" ? std::string(kReply, 'k') : request.path);
        },
        {}, timeouts);
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    RawHTTPClient client(port, "127.0.0.1", 16 * 1024);
    client.send(get("/large"));
    takePaced(client, kReply, 16 * 1024, 40ms);
    const auto whole = client.readResponse(false, 2s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), kReply);
    client.send(get("/next"));
    const auto next = client.readResponse(false, 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/next");
}

// At the cap a client reading its reply steadily never makes room while its address holds idle
// connections, from the first byte of its reply on, the time in which its side fills its buffers
// included. Its address holds the whole cap: the reader and seven keep-alive connections that went
// idle after its reply first waited for room. Newcomers from another address, in the reader's first
// second, each take the place of an idle one.
TEST(ListenerCapacity, ASteadyReaderIsNeverTheCapsChoiceWhileItsAddressHoldsIdleConnections) {
    constexpr std::size_t kReply = 8 * 1024 * 1024;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            return textReply(200, request.path == "/large" ? std::string(kReply, 's') : request.path);
        },
        {});
    server.setConnectionLimits({.total = 8, .perAddress = 8});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    RawHTTPClient reader(port, "127.0.0.1", 128 * 1024, "127.0.0.1");
    reader.send(get("/large"));
    ASSERT_TRUE(reader.bytesArriveWithin(5s));
    std::jthread reading([&] { takePaced(reader, kReply, 64 * 1024, 20ms); });
    std::this_thread::sleep_for(20ms); // the idle ones' replies clearly after the reader's first wait
    std::vector<std::unique_ptr<RawHTTPClient>> idle;
    for (int i = 0; i < 7; ++i) {
        idle.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, "127.0.0.1"));
        idle.back()->send(get("/idle"));
        ASSERT_TRUE(idle.back()->readResponse(false, 2s));
    }
    std::vector<std::unique_ptr<RawHTTPClient>> newcomers;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        newcomers.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, "127.0.0.2"));
        newcomers.back()->send(get("/newcomer"));
        const auto response = newcomers.back()->readResponse(false, 2s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "/newcomer");
        std::this_thread::sleep_for(200ms);
    }
    reading.join();
    const auto whole = reader.readResponse(false, 5s);
    ASSERT_TRUE(whole) << "the reader was cut";
    EXPECT_EQ(whole->body.size(), kReply);
    int closed = 0;
    for (auto& client : idle)
        closed += client->closedWithin(100ms) ? 1 : 0;
    EXPECT_EQ(closed, 4);
}

// At the total cap a newcomer from an address that already holds its fair share is refused at once,
// before its request is read, rather than given the place of one of its address's connections: the
// attacker who opens it again pays for that, not the listener. A newcomer from an address below its
// share still takes the place of a waiting connection.
TEST(ListenerCapacity, AtTheCapANewcomerOfAnAddressHoldingItsShareIsRefusedUnread) {
    std::mutex mutex;
    std::vector<std::string> routed;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            std::lock_guard lock(mutex);
            routed.push_back(request.path);
            return textReply(200, request.path);
        },
        {});
    server.setConnectionLimits({.total = 8, .perAddress = 8});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    std::vector<std::unique_ptr<RawHTTPClient>> held;
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, address));
            held.back()->send(get("/held"));
            ASSERT_TRUE(held.back()->readResponse(false, 2s));
        }

    RawHTTPClient over(port, "127.0.0.1", std::nullopt, "127.0.0.1");
    over.send(get("/over"));
    EXPECT_TRUE(over.closedWithin(2s));
    int closed = 0;
    for (auto& client : held)
        closed += client->closedWithin(50ms) ? 1 : 0;
    EXPECT_EQ(closed, 0);

    RawHTTPClient fresh(port, "127.0.0.1", std::nullopt, "127.0.0.3");
    fresh.send(get("/fresh"));
    const auto response = fresh.readResponse(false, 2s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "/fresh");
    for (auto& client : held)
        closed += client->closedWithin(50ms) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(routed.begin(), routed.end(), "/over"), 0);
}

// Replies that their clients take nothing of still go after the no-progress time, with a reset rather
// than an end that would wait in the kernel behind them: one still being written, one that went whole
// into the socket on a keep-alive connection, and the last one of a connection that closes after it.
TEST(ListenerCapacity, RepliesNobodyTakesAreResetAfterTheNoProgressTime) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.noProgress = 1s;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            const bool large = request.path.starts_with("/large");
            return textReply(200, std::string(large ? 8 * 1024 * 1024 : 256 * 1024, 'n'));
        },
        {}, timeouts);
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"still being written", get("/large")},
        {"whole in the socket, keep-alive", get("/small")},
        {"whole in the socket, then closed", get("/small", "Connection: close\r\n")},
        {"still being written, then closed", get("/large", "Connection: close\r\n")},
    };
    std::vector<std::unique_ptr<RawHTTPClient>> clients;
    for (const auto& kase : cases) {
        clients.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", 16 * 1024));
        clients.back()->send(kase.request);
        ASSERT_TRUE(clients.back()->bytesArriveWithin(5s)) << kase.name;
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->resetWithin(5s)) << cases[i].name;
}

// One address floods the routing pool with requests that hold their threads: it holds half the pool's
// threads at most, the rest of its requests wait, and a request from another address is routed before
// that backlog.
TEST(ListenerCapacity, AFloodingAddressHoldsHalfThePoolAndNeverStandsAheadOfAnother) {
    Gate gate;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/held") gate.pass();
            return textReply(200, request.path);
        },
        {});
    server.setInlineHandler(answerSync);
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    constexpr int kShare = TolvarHTTPServer::kMaximumWorkerThreads / 2;
    constexpr int kFlood = TolvarHTTPServer::kMaximumWorkerThreads + 12;
    std::vector<std::unique_ptr<RawHTTPClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, "127.0.0.2"));
        flood.back()->send(get("/held"));
    }
    ASSERT_TRUE(gate.waitForWaiting(kShare));
    // Every request of the flood has been read: those past its share wait for a thread.
    ASSERT_NO_FATAL_FAILURE(awaitListenerCaughtUp(port));

    RawHTTPClient fresh(port, "127.0.0.1", std::nullopt, "127.0.0.3");
    fresh.send(get("/fresh"));
    const auto response = fresh.readResponse(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "/fresh");
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.waiting, kShare);
    }
    gate.release();
    for (auto& client : flood) {
        const auto held = client->readResponse();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->body, "/held");
    }
}

// A request still waiting for a routing thread when its connection closes (its client left a lane
// that watches it) is dropped: the handler never sees it.
TEST(ListenerCapacity, AQueuedRequestWhoseConnectionClosedIsNeverRouted) {
    Gate gate;
    std::atomic<int> leftRouted{0};
    auto server = std::make_unique<TolvarHTTPServer>(
        [&](const PrivateAPIRequest& request) {
            if (request.path == "/held") gate.pass();
            if (request.path == "/work/left") ++leftRouted;
            return textReply(200, request.path);
        },
        std::vector<std::string>{});
    constexpr std::size_t kLaneShare = 4;
    server->setLanes(
        {{"work", kLaneShare,
          [](const PrivateAPIRequest& request) { return request.path.starts_with("/work/"); }, true}});
    server->setInlineHandler(answerSync);
    server->start("127.0.0.1", 0);
    const int port = *server->boundPort();
    // The address's whole share of the pool is held, so its next request waits.
    constexpr int kShare = static_cast<int>((TolvarHTTPServer::kMaximumWorkerThreads + kLaneShare) / 2);
    std::vector<std::unique_ptr<RawHTTPClient>> held;
    for (int i = 0; i < kShare; ++i) {
        held.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, "127.0.0.2"));
        held.back()->send(get("/held"));
    }
    ASSERT_TRUE(gate.waitForWaiting(kShare));
    {
        RawHTTPClient leaving(port, "127.0.0.1", std::nullopt, "127.0.0.2");
        leaving.send(get("/work/left"));
        ASSERT_NO_FATAL_FAILURE(awaitListenerCaughtUp(port)); // the request waits for a thread
    }
    ASSERT_NO_FATAL_FAILURE(awaitListenerCaughtUp(port)); // the listener has seen the client leave
    gate.release();
    for (auto& client : held)
        ASSERT_TRUE(client->readResponse());
    // The address's next request waits behind the one whose client left, so once it is answered
    // that one has been taken up.
    RawHTTPClient next(port, "127.0.0.1", std::nullopt, "127.0.0.2");
    next.send(get("/next"));
    ASSERT_TRUE(next.readResponse());
    server.reset(); // its routing threads have ended
    EXPECT_EQ(leftRouted, 0);
}

// At the total cap the connection that has waited longest makes room, whether it waits for its next
// request or for the rest of one: slow requests that began before a client's last reply go before
// that client's warm keep-alive connection.
TEST(ListenerCapacity, AtTheCapOlderSlowRequestsGoBeforeAWarmKeepAlive) {
    TolvarHTTPServer server([](const PrivateAPIRequest& request) { return textReply(200, request.path); },
                            {});
    server.setConnectionLimits({.total = 6, .perAddress = 3});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    const auto from = [port](const char* address) {
        return std::make_unique<RawHTTPClient>(port, "127.0.0.1", std::nullopt, std::string(address));
    };
    std::vector<std::unique_ptr<RawHTTPClient>> slow;
    for (int i = 0; i < 5; ++i) {
        slow.push_back(from(i < 3 ? "127.0.0.1" : "127.0.0.2"));
        slow.back()->send(slowRequest(i));
    }
    // Two exchanges: the second is read by the event loop after it has read every slow request.
    auto warm = from("127.0.0.2");
    for (const char* path : {"/one", "/two"}) {
        warm->send(get(path));
        ASSERT_TRUE(warm->readResponse(false, 2s));
    }

    auto fresh = from("127.0.0.3");
    fresh->send(get("/fresh"));
    ASSERT_TRUE(fresh->readResponse(false, 2s));
    warm->send(get("/again"));
    const auto again = warm->readResponse(false, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/again");
    int closed = 0;
    for (auto& client : slow)
        closed += client->closedWithin(50ms) ? 1 : 0;
    EXPECT_EQ(closed, 1);
}

// A routing thread that cannot start (a limit on threads or processes) must not end the process or
// leave the request without an answer: it is answered 503 "serverBusy", and once threads start again
// requests are routed as before.
TEST(ListenerCapacity, ARoutingThreadThatCannotStartIsAnsweredBusy) {
    std::atomic<bool> failing{true};
    TolvarHTTPServer server([](const PrivateAPIRequest& request) { return textReply(200, request.path); },
                            {});
    server.setLanes(
        {{"outside", 2, [](const PrivateAPIRequest& request) { return request.path == "/outside"; }, true}});
    server.setThreadStarter([&](std::function<void()> run) {
        if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(run));
    });
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();

    RawHTTPClient client(port);
    for (const char* path : {"/library", "/outside", "/outside", "/outside"}) {
        SCOPED_TRACE(path);
        client.send(get(path));
        const auto response = client.readResponse(false, 3s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503);
        EXPECT_NE(response->body.find(R"("code":"serverBusy")"), std::string::npos) << response->body;
    }
    failing = false;
    for (const char* path : {"/library", "/outside", "/outside", "/outside"}) {
        SCOPED_TRACE(path);
        client.send(get(path));
        const auto response = client.readResponse(false, 3s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, path);
    }
}

// A stream producer whose cancel throws, as ending a live conversion did when no thread could start:
// neither the client that leaves nor the sweep that ends a stalled stream may leave the connection
// counted against its address, the sweep goes on closing idle connections, and a stop with a stream
// under way ends at once instead of waiting for a loop that never settles.
TEST(ListenerCapacity, AThrowingCancelLeavesTheSweepRunningAndTheAddressFree) {
    TolvarHTTPServer::Timeouts timeouts;
    timeouts.idleKeepAlive = 600ms;
    timeouts.noProgress = 300ms;
    timeouts.streamStall = 30s; // the sweep, not the producer, ends the stalled stream
    std::atomic<int> cancels{0};
    std::mutex producersMutex;
    std::vector<std::jthread> producers; // joined however the test ends
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            const bool trickles = request.path == "/trickle";
            if (request.path != "/stream" && !trickles) return textReply(200, request.path);
            PrivateAPIResponse reply;
            reply.stream = PrivateAPIStreamResponse{
                "audio/mpeg", [&, trickles](std::shared_ptr<PrivateAPIChunkSink> sink) {
                    auto cancelled = std::make_shared<std::atomic<bool>>(false);
                    sink->onCancel([&cancels, cancelled] {
                        *cancelled = true;
                        ++cancels;
                        throw std::system_error(
                            std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
                    });
                    std::lock_guard lock(producersMutex);
                    producers.emplace_back([sink, cancelled, trickles] {
                        const std::string chunk(trickles ? 1 : 64 * 1024, 'z');
                        for (int i = 0; i < 400 && !*cancelled; ++i) {
                            sink->write(chunk);
                            if (trickles) std::this_thread::sleep_for(20ms);
                        }
                        sink->finish();
                    });
                }};
            return reply;
        },
        {}, timeouts);
    server.setConnectionLimits({.total = 64, .perAddress = 2});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    const auto waitForCancels = [&](int count) {
        const auto deadline = Clock::now() + 10s;
        while (cancels < count && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return cancels >= count;
    };

    {
        RawHTTPClient leaving(port, "127.0.0.1", std::nullopt, "127.0.0.2");
        leaving.send(get("/stream"));
        ASSERT_TRUE(leaving.readHead(2s));
    }
    ASSERT_TRUE(waitForCancels(1));
    RawHTTPClient stalled(port, "127.0.0.1", 4096, "127.0.0.2");
    stalled.send(get("/stream"));
    ASSERT_TRUE(stalled.readHead(2s));
    ASSERT_TRUE(waitForCancels(2)); // the sweep's no-progress limit
    EXPECT_TRUE(stalled.closedWithin(2s));

    RawHTTPClient idle(port, "127.0.0.1", std::nullopt, "127.0.0.3");
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closedWithin(5s));
    // Both of the address's places are free again.
    RawHTTPClient first(port, "127.0.0.1", std::nullopt, "127.0.0.2");
    RawHTTPClient second(port, "127.0.0.1", std::nullopt, "127.0.0.2");
    for (auto* client : {&first, &second}) {
        client->send(get("/fresh"));
        const auto response = client->readResponse(false, 2s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "/fresh");
    }

    RawHTTPClient streaming(port, "127.0.0.1", std::nullopt, "127.0.0.4");
    streaming.send(get("/trickle"));
    ASSERT_TRUE(streaming.readHead(2s));
    const auto stopping = Clock::now();
    server.stop();
    EXPECT_LT(since(stopping), 1500ms); // a loop left with work is given 2 s
    EXPECT_EQ(cancels, 3);
}

TEST(ListenerCapacity, DefaultCapsLeaveRoomBelowTheDescriptorLimit) {
    TolvarHTTPServer server([](const PrivateAPIRequest&) { return textReply(200, ""); }, {});
    server.start("127.0.0.1", 0);
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const auto limits = server.connectionLimits();
    EXPECT_LE(limits.total + 256, static_cast<std::size_t>(descriptors.rlim_cur));
    EXPECT_GE(limits.total, 16u);
    EXPECT_EQ(limits.perAddress, limits.total / 2);
}

} // namespace
} // namespace tolvar
