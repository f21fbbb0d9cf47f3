/*
 * Runs a real TolvarHTTPServer on a local port, sends it hand-written HTTP bytes and checks the
 * status, headers, body and connection state that come back. Most tests share a fixture that
 * starts the server and forwards its requests to a route the test sets; the later ones build their
 * own server to set an inline handler or to control bind, start and stop. Routes run on the
 * server's side, so what they record is atomic, locked, or read after the reply has arrived.
 * Timing checks depend on the fixture's short timeouts, and their limits are chosen around those
 * values. Streaming tests go through Producer, which writes to a sink from its own thread and
 * counts cancels.
 */
#include "HTTP/JSONReplies.hpp"
#include "HTTP/ListenerTestSupport.hpp"
#include "HTTP/TolvarHTTPServer.hpp"
#include "Model/ServerLog.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tolvar::testing::get;
using tolvar::testing::RawHTTPClient;
using tolvar::testing::RawHTTPResponse;
using tolvar::testing::textReply;

namespace tolvar {
namespace {

// Content-Length is counted from the body, so the framing always matches what is sent. Each extra
// header must bring its own CRLF, because the blank line that ends the head follows directly.
std::string post(const std::string& path, const std::string& body, const std::string& extraHeaders = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

// A listener on 127.0.0.1 with a free port, short timeouts and a routing function the test sets.
class ListenerTest : public ::testing::Test {
protected:
    // The tests' time limits are built on these values. The head limit of 400 ms backs a check for
    // at least 300 ms, and the idle limit of 600 ms must stay above the 200 ms in which a kept
    // connection has to be seen open. Changing one means checking the tests that lean on it.
    static TolvarHTTPServer::Timeouts shortTimeouts() {
        TolvarHTTPServer::Timeouts timeouts;
        timeouts.idleKeepAlive = 600ms;
        timeouts.headComplete = 400ms;
        timeouts.bodyGrace = 400ms;
        timeouts.bodyMinimumRate = 500;
        timeouts.noProgress = 1500ms;
        timeouts.streamStall = 400ms;
        return timeouts;
    }

    void SetUp() override {
        server_ = std::make_unique<TolvarHTTPServer>(
            [this](const PrivateAPIRequest& request) {
                // The route is copied under the lock and called outside it, so a route that sleeps
                // does not hold up setRoute or another request's lookup.
                std::function<PrivateAPIResponse(const PrivateAPIRequest&)> route;
                {
                    std::lock_guard lock(mutex_);
                    route = route_;
                }
                // With no route set, each request gets a 404. Some tests rely on that as their
                // ordinary complete reply.
                return route ? route(request) : textReply(404, "none");
            },
            std::vector<std::string>{"127.0.0.1"}, shortTimeouts());
        // Port 0 lets the system pick a free port, so the number is known only after start and is
        // read back from boundPort.
        server_->start("127.0.0.1", 0);
        port_ = *server_->boundPort();
    }

    void TearDown() override { server_->stop(); }

    // Routes often capture locals of the test body by reference, and those are gone before
    // TearDown runs. A test therefore has to read the replies it asked for before it returns.
    void setRoute(std::function<PrivateAPIResponse(const PrivateAPIRequest&)> route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }

    // Declared first and so destroyed last, after the mutex and the route its handler uses.
    // TearDown stops it while both still exist.
    std::unique_ptr<TolvarHTTPServer> server_;
    int port_ = 0;
    // Guards route_, which the test's thread writes and the server's side reads.
    std::mutex mutex_;
    std::function<PrivateAPIResponse(const PrivateAPIRequest&)> route_;
};

TEST_F(ListenerTest, BuildsTheRequestRecordAndFramesTheReply) {
    testing::TemporaryDirectory logs;
    ServerLog::configure(logs.path());
    std::optional<PrivateAPIRequest> seen;
    setRoute([&](const PrivateAPIRequest& request) {
        // Written on the server's side. The test looks at it once the reply has come, and the
        // reply cannot go out before the route returns.
        seen = request;
        auto reply = replies::json(200, json::Json{{"b", 1}});
        reply.headers["Content-Length"] = "999"; // wrong on purpose: the listener counts the body
        return reply;
    });
    RawHTTPClient client(port_);
    // One request packs in the odd cases: a lower-case method, an escaped space, a repeated query
    // key, a key without a value, and a header repeated in the same and in another spelling.
    client.send("get /a%20b?x=1&x=2&flag HTTP/1.1\r\nHost: t\r\nX-Dup: 1\r\nX-Dup: 2\r\nx-dup: 3\r\n"
                "X-Forwarded-Proto: HTTPS\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    // The log setting is static and would outlast this test, so it is taken back here, before the
    // temporary folder goes away.
    ServerLog::configure(std::nullopt);

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->path, "/a b");
    // The first x wins over the second, and flag, which has no value, is left out of the map.
    EXPECT_EQ(seen->query, (QueryMap{{"x", "1"}}));
    EXPECT_EQ(seen->headers.at("X-Dup"), "1");
    // The record's header names keep their case: X-Dup holds the first of its two values, while
    // x-dup is an entry of its own with 3.
    EXPECT_EQ(seen->headers.at("x-dup"), "3");
    EXPECT_EQ(seen->sourceAddress, "127.0.0.1");
    EXPECT_EQ(seen->ingress.transportSecurity, RequestIngressContext::TransportSecurity::verifiedHTTPS);
    EXPECT_EQ(seen->ingress.origin, RequestIngressContext::Origin::trustedProxy);
    EXPECT_TRUE(seen->preferFileStream);

    EXPECT_EQ(response->status, 200);
    const auto id = seen->requestID.uuidString();
    EXPECT_EQ(response->header("x-request-id"), id);
    EXPECT_EQ(response->header("x-tolvar-api-version"), "1");
    // The route supplied just b and knows nothing of the ID in its body, so the ID is added, in
    // first place, after the route has returned. The length checked next must cover it, not the
    // route's 999.
    EXPECT_EQ(response->body, "{\"requestID\":\"" + id + "\",\"b\":1}");
    EXPECT_EQ(response->header("content-length"), std::to_string(response->body.size()));
    // HTTP/1.1 connections persist by default, so a kept connection needs no Connection header.
    EXPECT_FALSE(response->header("connection"));

    const auto apiLog = testing::readFile(logs / "api.log");
    // The log line shows the decoded path without its query. The duration varies, so any digits
    // match.
    EXPECT_TRUE(std::regex_search(apiLog, std::regex(R"(\[API\] GET /a b -> 200 \d+ms\n)"))) << apiLog;
}

TEST_F(ListenerTest, RawUTF8InTheTargetReadsAsPercentEncoded) {
    std::optional<PrivateAPIRequest> seen;
    setRoute([&](const PrivateAPIRequest& request) {
        seen = request;
        return textReply(200, "ok");
    });
    RawHTTPClient client(port_);
    // The two bytes C3 B8 are one UTF-8 letter. The hex escape ends at the v, which is no hex
    // digit, so the text reads on as intended.
    client.send(get("/tolvar/v1/library/search?q=s\xC3\xB8vn"));
    ASSERT_TRUE(client.readResponse());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path, "/tolvar/v1/library/search");
    EXPECT_EQ(seen->query, (QueryMap{{"q", "s\xC3\xB8vn"}}));
    // Bytes that are no UTF-8 leave the target unparsed, as before.
    client.send(get("/tolvar/v1/library/search?q=s\xF8vn"));
    ASSERT_TRUE(client.readResponse());
    // F8 cannot occur in UTF-8, so nothing is split off or decoded: the whole target, question
    // mark included, becomes the path and the query map stays empty.
    EXPECT_EQ(seen->path, "/tolvar/v1/library/search?q=s\xF8vn");
    EXPECT_TRUE(seen->query.empty());
}

TEST_F(ListenerTest, PipelinedRequestsAreRoutedOneAfterAnotherInOrder) {
    std::mutex orderMutex;
    std::vector<std::string> events;
    setRoute([&](const PrivateAPIRequest& request) {
        {
            std::lock_guard lock(orderMutex);
            events.push_back("start " + request.path);
        }
        // The pause falls between the two locked blocks. If the listener routed the next request
        // meanwhile, its start would be recorded before this end and the order check would fail.
        if (request.path == "/first") std::this_thread::sleep_for(150ms);
        std::lock_guard lock(orderMutex);
        events.push_back("end " + request.path);
        return textReply(200, request.path);
    });
    RawHTTPClient client(port_);
    client.send(get("/first") + get("/second") + get("/third"));
    for (const char* path : {"/first", "/second", "/third"}) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, path);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"start /first", "end /first", "start /second", "end /second",
                                                "start /third", "end /third"}));
}

TEST_F(ListenerTest, BodiesOverTheLimitAreAnsweredWith413ByTheListener) {
    // Counts what gets past the listener. A 413 must leave it unchanged, which shows that the
    // refusal came before routing.
    std::atomic<int> routed{0};
    std::atomic<std::size_t> lastBodySize{0};
    setRoute([&](const PrivateAPIRequest& request) {
        ++routed;
        lastBodySize = request.body.size();
        return textReply(200, "ok");
    });

    RawHTTPClient client(port_);
    // 16384 bytes is exactly 16 KiB and still allowed; the 16385 sent next is the first size
    // refused.
    client.send(post("/p", std::string(16384, 'a')));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(lastBodySize, 16384u);

    client.send(post("/p", std::string(16385, 'a')));
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    const auto id = response->header("x-request-id");
    ASSERT_TRUE(id);
    // The ID in the body must be the one in the header, even though no route ever saw this
    // request.
    EXPECT_EQ(response->body, "{\"code\":\"requestTooLarge\",\"message\":\"Request body exceeds 16 KiB.\","
                              "\"requestID\":\"" +
                                  *id + "\"}");
    EXPECT_EQ(response->header("x-tolvar-api-version"), "1");
    EXPECT_EQ(routed.load(), 1);

    // A chunked body over the limit is drained the same way, and the connection stays usable.
    std::string chunked = "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Three chunks of hex 2000, 8192 bytes each, make 24576 bytes. The limit is crossed in the
    // third chunk, as the first two add up to exactly 16384.
    for (int i = 0; i < 3; ++i)
        chunked += "2000\r\n" + std::string(0x2000, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    client.send(chunked);
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    // A leftover chunk byte would be read as the start of this request, so a plain 200 here shows
    // that the refused body was consumed to its end.
    client.send(get("/after"));
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(routed.load(), 2);

    // Past 1 MiB the listener answers at once and closes instead of reading on.
    RawHTTPClient large(port_);
    // Only 1000 of the announced 2,000,000 bytes are sent, so a reply can come only if the
    // listener decides from the length in the head.
    large.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000, 'c'));
    response = large.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(large.closedWithin(3s));
    EXPECT_EQ(routed.load(), 2);
}

TEST_F(ListenerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    setRoute([](const PrivateAPIRequest& request) { return textReply(200, request.body); });
    RawHTTPClient client(port_);
    client.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = client.readHead(2s);
    ASSERT_TRUE(interim);
    // The interim reply is a bare status line and a blank line. The body is held back until it has
    // arrived, so a listener that waited for the body first would fail here.
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");

    RawHTTPClient tooLarge(port_);
    // 20000 is over the limit, so the first reply must be the final 413 and not a 100. The client
    // sends no body, and the connection is closed rather than left waiting for one.
    tooLarge.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\nExpect: 100-continue\r\n\r\n");
    const auto refused = tooLarge.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(tooLarge.closedWithin(3s));
}

TEST_F(ListenerTest, UnparseableRequestsGetTheCodecsBareBadRequestAndAClose) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n"},
        {"head over 16 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17000, 'x') + "\r\n\r\n"},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    // Each case gets a fresh client, because the listener closes the connection after the bad
    // request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHTTPClient client(port_);
        client.send(c.bytes);
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        // These bytes never became a request, so the reply carries neither a request ID nor the
        // API version, unlike the listener's own 413.
        EXPECT_FALSE(response->header("x-request-id"));
        EXPECT_FALSE(response->header("x-tolvar-api-version"));
        EXPECT_TRUE(client.closedWithin(3s));
    }
}

TEST_F(ListenerTest, ConnectionsThatMakeNoProgressAreClosed) {
    // Slow loris: a head that never completes.
    RawHTTPClient partial(port_);
    // The blank line that ends a head is missing, so the 400 ms limit for a complete head applies.
    // The lower bound of 300 ms leaves some slack and still catches a listener that closes at
    // once.
    partial.send("GET / HTTP/1.1\r\nHost: t\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(partial.closedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // An idle keep-alive connection after a complete exchange.
    RawHTTPClient idle(port_);
    idle.send(get("/x"));
    ASSERT_TRUE(idle.readResponse());
    // Here the 600 ms idle limit applies, counted on a connection whose exchange is finished.
    EXPECT_TRUE(idle.closedWithin(3s));

    // A body that stops arriving.
    RawHTTPClient stalledBody(port_);
    // Three of 100 bytes arrive and then nothing. The limits on body rate and on progress both run
    // out well within the four seconds allowed.
    stalledBody.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_TRUE(stalledBody.closedWithin(4s));
}

// Past its grace a body must keep up the minimum rate on average, however often its bytes come: a
// trickle of a byte every 20 ms is closed, a slow but steady body is routed.
TEST_F(ListenerTest, ABodyBelowTheMinimumRateIsClosedAfterItsGrace) {
    RawHTTPClient trickle(port_);
    // At most 50 bytes a second will follow, against a minimum of 500. The gaps of about 20 ms
    // stay far below the 1500 ms progress limit, so the rate rule has to do the closing.
    trickle.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 16000\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 4s) {
        trickle.send("x");
        // The check for a close doubles as the 20 ms pause between bytes.
        closed = trickle.closedWithin(20ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    setRoute(
        [](const PrivateAPIRequest& request) { return textReply(200, std::to_string(request.body.size())); });
    RawHTTPClient steady(port_);
    // Twenty pieces of 100 bytes, 40 ms apart, take about 800 ms. That is past the 400 ms grace,
    // so the body is judged by its rate and passes.
    steady.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
        steady.send(std::string(100, 'x'));
        std::this_thread::sleep_for(40ms); // 2,500 bytes a second
    }
    const auto response = steady.readResponse(false, 2s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "2000");
}

TEST_F(ListenerTest, CloseRequestsAndHTTP10EndTheConnectionAfterTheReply) {
    const struct {
        const char* name;
        std::string request;
        bool closes;
    } cases[] = {
        {"1.1 close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
        {"1.0 plain", "GET / HTTP/1.0\r\n\r\n", true},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHTTPClient client(port_);
        client.send(c.request);
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        // No route is set, so the fixture's 404 is the expected answer; what matters is whether
        // the connection survives it.
        EXPECT_EQ(response->status, 404);
        // 200 ms is shorter than the 600 ms idle limit, so a connection kept alive is not mistaken
        // for one the server closed after the reply.
        EXPECT_EQ(client.closedWithin(200ms), c.closes);
    }
}

TEST_F(ListenerTest, RoutingFailuresBecomeTheInternalErrorReply) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void, which does not fit the route's signature.
    setRoute([](const PrivateAPIRequest&) -> PrivateAPIResponse { throw std::runtime_error("boom"); });
    RawHTTPClient client(port_);
    client.send(get("/x"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_NE(response->body.find("\"code\":\"internalError\""), std::string::npos);
}

TEST_F(ListenerTest, FileSlicesAreSentFromTheFileAndADeletedFileCutsTheResponse) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "audio.bin";
    testing::writeFile(file, "0123456789");
    setRoute([&](const PrivateAPIRequest& request) {
        PrivateAPIResponse reply;
        reply.status = 206;
        reply.headers.emplace("Content-Type", "audio/flac");
        reply.body = "ignored when a slice is present";
        reply.contentLength = 5;
        // The slice starts at offset 2 and runs for 5 bytes, so 0123456789 gives 23456. It takes
        // precedence over the body set above.
        reply.fileStream = PrivateAPIFileStream{file, 2, 5};
        // The file vanishes after the reply has been described but before the listener sends from
        // it, so the 206 and its length still go out with nothing to follow.
        if (request.path == "/gone") std::filesystem::remove(file);
        return reply;
    });
    RawHTTPClient client(port_);
    client.send(get("/slice"));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->body, "23456");
    EXPECT_EQ(response->header("content-length"), "5");

    client.send("HEAD /slice HTTP/1.1\r\nHost: t\r\n\r\n");
    response = client.readResponse(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("content-length"), "5");
    client.send(get("/slice")); // the HEAD sent no body, so this reply follows directly
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "23456");

    client.send(get("/gone"));
    // Read as if for a HEAD, so the client does not wait for the five bytes the head announces.
    // The next check shows that the connection then ends without any.
    response = client.readResponse(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(client.readUntilClosed(3s), "");
}

// Replies larger than the socket buffers start on the routing side and must finish whole, in order,
// with the connection carrying on; a shared body is let go once its reply has gone out.
TEST_F(ListenerTest, RepliesLargerThanTheSocketBufferArriveWhole) {
    testing::TemporaryDirectory folder;
    // The extra 17 bytes keep the size off a round block boundary, and the pattern below repeats
    // every 23 letters, so a lost, repeated or shifted block shows up in the comparison.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i % 23);
    const auto file = folder / "large.bin";
    testing::writeFile(file, large);
    const auto shared = std::make_shared<const std::string>(large);
    setRoute([&](const PrivateAPIRequest& request) {
        if (request.path == "/small") return textReply(200, "small");
        PrivateAPIResponse reply = textReply(200, large);
        if (request.path == "/file") {
            reply.body.clear();
            // Starting at offset 1 makes the file reply differ from the other large ones: it must
            // equal the text without its first letter.
            reply.fileStream = PrivateAPIFileStream{file, 1, static_cast<std::int64_t>(large.size()) - 1};
        } else if (request.path == "/shared") {
            reply.body.clear();
            reply.sharedBody = shared;
        }
        return reply;
    });
    RawHTTPClient client(port_, "127.0.0.1", 4096);
    // All five requests go out before anything is read, so each large reply has others queued
    // behind it. The small one at the end shows that the connection is still in step.
    client.send(get("/body") + get("/shared") + get("/file") + get("/shared") + get("/small"));
    std::this_thread::sleep_for(200ms); // the server meets a full socket buffer
    for (const char* path : {"/body", "/shared", "/file", "/shared"}) {
        SCOPED_TRACE(path);
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        // Compared to a bool first, so a failure prints the size received and not three megabytes
        // of text.
        const bool whole = response->body == (std::string_view(path) == "/file" ? large.substr(1) : large);
        EXPECT_TRUE(whole) << response->body.size();
    }
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "small");
    // The client can have the last byte slightly before the server drops its reference, so the
    // count gets up to two seconds to fall. The route captures the pointer by reference and adds
    // no owner, which leaves 1 for the local variable.
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         shared.use_count() > 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shared.use_count(), 1);
}

// A producer on a thread of its own, as stream handlers run them.
struct Producer {
    // A count and not a flag, so a test can tell one cancel from two.
    std::atomic<int> cancels{0};
    std::atomic<bool> started{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;

    // Destroying a std::thread that is still joinable ends the process. The callbacks also hold a
    // pointer to this object, so it must outlive the thread's work.
    ~Producer() {
        if (thread.joinable()) thread.join();
    }

    // Returns true for a cancel that came before the call as well: the condition is checked before
    // waiting and once more when the time is up.
    bool waitForCancel(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return cancels.load() > 0; });
    }

    // Wraps the body in a reply whose stream callback starts it on the member thread. A Producer
    // serves one started stream, because assigning to a thread that is still joinable ends the
    // process.
    PrivateAPIResponse streamReply(std::function<void(std::shared_ptr<PrivateAPIChunkSink>)> body) {
        PrivateAPIResponse reply;
        reply.headers.emplace("Content-Type", "audio/mpeg");
        reply.headers.emplace("Content-Length", "123"); // a stream is never sent with a length
        reply.stream =
            PrivateAPIStreamResponse{"audio/mpeg", [this, body](std::shared_ptr<PrivateAPIChunkSink> sink) {
                                         started = true;
                                         // Registered before the thread starts, so a cancel caused
                                         // by the very first write is counted too.
                                         sink->onCancel([this] {
                                             ++cancels;
                                             changed.notify_all();
                                         });
                                         // The callback returns as soon as the thread runs, and
                                         // the copied sink pointer keeps the sink alive until the
                                         // body is done.
                                         thread = std::thread([body, sink] { body(sink); });
                                     }};
        return reply;
    }
};

TEST_F(ListenerTest, StreamsAreChunkedAndHeadNeverStartsTheProducer) {
    Producer producer;
    setRoute([&](const PrivateAPIRequest& request) {
        if (request.path == "/again") return textReply(200, "again");
        return producer.streamReply([](std::shared_ptr<PrivateAPIChunkSink> sink) {
            sink->write("one,");
            // In chunked coding a chunk of size zero ends the body, so an empty write must send
            // nothing or the client would stop after the first part.
            sink->write("");
            sink->write("two");
            sink->finish();
            // Anything sent after the end of the stream would be read as the start of the next
            // reply and spoil the request for /again.
            sink->write("ignored after finish");
        });
    });
    RawHTTPClient client(port_);
    client.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    auto response = client.readResponse(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("transfer-encoding"), "chunked");
    // The reply was given a length of 123; a chunked message must not carry one, so it has to be
    // gone even for a HEAD.
    EXPECT_FALSE(response->header("content-length"));
    EXPECT_FALSE(producer.started);

    client.send(get("/stream"));
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->chunked);
    EXPECT_EQ(response->body, "one,two");
    client.send(get("/again")); // the connection carries on after a finished stream
    EXPECT_TRUE(client.readResponse());
    // Finishing normally is not a cancel.
    EXPECT_EQ(producer.cancels.load(), 0);
}

TEST_F(ListenerTest, AStalledReaderCancelsTheProducerAndClosesTheConnection) {
    Producer producer;
    setRoute([&](const PrivateAPIRequest&) {
        return producer.streamReply([&producer](std::shared_ptr<PrivateAPIChunkSink> sink) {
            const std::string chunk(256 * 1024, 'z');
            // The 200 chunks, 50 MiB in all, are just an upper bound. The loop ends once a cancel
            // has been counted, which lets the Producer's destructor join the thread.
            for (int i = 0; i < 200 && producer.cancels == 0; ++i)
                sink->write(chunk);
        });
    });
    RawHTTPClient client(port_, "127.0.0.1", 4096);
    client.send(get("/stream"));
    ASSERT_TRUE(client.readHead(2s));
    // The client reads nothing more: the socket buffers fill, 12 chunks wait, the next write stalls.
    EXPECT_TRUE(producer.waitForCancel(10s));
    EXPECT_TRUE(client.closedWithin(10s));
    // The stall and the close that follows it must add up to a single cancel.
    EXPECT_EQ(producer.cancels.load(), 1);
}

TEST_F(ListenerTest, AClientThatDisconnectsMidStreamCancelsTheProducerOnce) {
    Producer producer;
    std::atomic<bool> release{false};
    setRoute([&](const PrivateAPIRequest&) {
        return producer.streamReply([&release](std::shared_ptr<PrivateAPIChunkSink> sink) {
            sink->write("first");
            // The producer stays silent until released, so the cancel must come from noticing the
            // disconnect and not from a failed write. The wait is capped at about five seconds,
            // longer than the three the test allows for the cancel.
            for (int i = 0; i < 500 && !release; ++i)
                std::this_thread::sleep_for(10ms);
            sink->write("late");
            sink->finish();
        });
    });
    {
        // The inner block destroys the client after it has read just the head, which drops the
        // connection in the middle of the stream.
        RawHTTPClient client(port_);
        client.send(get("/stream"));
        ASSERT_TRUE(client.readHead(2s));
    }
    EXPECT_TRUE(producer.waitForCancel(3s));
    release = true;
    // Joining first makes sure the late write and the finish have both happened before the count
    // is read, so a second cancel from either would show.
    if (producer.thread.joinable()) producer.thread.join();
    EXPECT_EQ(producer.cancels.load(), 1);
}

// Requests the inline handler answers skip the workers but keep their place in the pipeline, their
// request ID and their log line; the rest, and any it fails on, still reach the routing function.
TEST(ListenerInline, InlineAnswersKeepOrderIDsAndLogLines) {
    testing::TemporaryDirectory logs;
    ServerLog::configure(logs.path());
    std::mutex mutex;
    std::vector<std::string> routed;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            // Holds the first place in the pipeline for 150 ms while /quick could be answered at
            // once; its reply must still come second.
            if (request.path == "/slow") std::this_thread::sleep_for(150ms);
            std::lock_guard lock(mutex);
            routed.push_back(request.path);
            return textReply(200, "routed " + request.path);
        },
        {});
    // Shows the handler's three outcomes: a reply is sent as it is, while nullopt and an exception
    // both hand the request on to the routing function.
    server.setInlineHandler([](const PrivateAPIRequest& request) -> std::optional<PrivateAPIResponse> {
        if (request.path == "/throws") throw std::runtime_error("not here");
        if (request.path != "/quick") return std::nullopt;
        return textReply(200, "inline");
    });
    server.start("127.0.0.1", 0);
    RawHTTPClient client(*server.boundPort());
    client.send(get("/slow") + get("/quick") + get("/throws") + get("/quick"));
    std::vector<std::string> bodies;
    std::set<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        bodies.push_back(response->body);
        // A missing header goes in as an empty string, so the checks below catch it as well as a
        // repeated ID.
        ids.insert(response->header("x-request-id").value_or(""));
    }
    // Stopped before the log is read and before routed is read without its lock.
    server.stop();
    ServerLog::configure(std::nullopt);

    EXPECT_EQ(bodies, (std::vector<std::string>{"routed /slow", "inline", "routed /throws", "inline"}));
    EXPECT_EQ(routed, (std::vector<std::string>{"/slow", "/throws"}));
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_FALSE(ids.contains(""));
    const auto apiLog = testing::readFile(logs / "api.log");
    const auto count = [&apiLog](const std::regex& line) {
        return std::distance(std::sregex_iterator(apiLog.begin(), apiLog.end(), line),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count(std::regex(R"(\[API\] GET /quick -> 200 \d+ms\n)")), 2) << apiLog;
    // This request went through both handlers but must leave a single log line.
    EXPECT_EQ(count(std::regex(R"(\[API\] GET /throws -> 200 \d+ms\n)")), 1) << apiLog;
}

// Replies the event loop answers itself may be sent by a worker that happens to be free, the others
// always are: across many connections at once, with pipelined GETs and HEADs and a closing request,
// every reply must belong to its own request, come whole and in order, and the close must follow
// the last one. A long pipeline of requests answered at once must not exhaust the loop's stack.
TEST(ListenerInline, ManyConnectionsGetEveryReplyWholeAndInOrder) {
    TolvarHTTPServer server(
        [](const PrivateAPIRequest& request) { return textReply(200, "routed " + request.path); }, {});
    server.setInlineHandler([](const PrivateAPIRequest& request) -> std::optional<PrivateAPIResponse> {
        if (!request.path.starts_with("/quick/")) return std::nullopt;
        return textReply(200, "inline " + request.path);
    });
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    constexpr int kConnections = 16;
    constexpr int kRequests = 60;
    // Each client thread writes to its own element, so no lock is needed, and the results are
    // checked on the main thread after the joins.
    std::vector<std::string> failures(kConnections);
    std::vector<std::set<std::string>> ids(kConnections);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
        clients.emplace_back([&, c] {
            RawHTTPClient client(port);
            std::string burst;
            for (int i = 0; i < kRequests; ++i) {
                // The index sets the kind of request: with remainder 0 a routed GET, with 1 an
                // inline GET, with 2 an inline HEAD. The last index, 59, has remainder 2, so the
                // closing request is a HEAD.
                const auto path =
                    (i % 3 == 0 ? "/routed/" : "/quick/") + std::to_string(c) + "/" + std::to_string(i);
                const bool last = i == kRequests - 1;
                burst += (i % 3 == 2 ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: t\r\n" +
                         (last ? "Connection: close\r\n" : "") + "\r\n";
            }
            client.send(burst);
            for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
                const auto path =
                    (i % 3 == 0 ? "/routed/" : "/quick/") + std::to_string(c) + "/" + std::to_string(i);
                const std::string expected = (i % 3 == 0 ? "routed " : "inline ") + path;
                const bool head = i % 3 == 2;
                const auto response = client.readResponse(head);
                if (!response) {
                    failures[c] = "no reply to " + path;
                } else if (response->status != 200 || response->body != (head ? "" : expected) ||
                           response->header("content-length") != std::to_string(expected.size())) {
                    failures[c] =
                        path + " got " + std::to_string(response->status) + " \"" + response->body + "\"";
                } else {
                    ids[c].insert(response->header("x-request-id").value_or(""));
                }
            }
            if (failures[c].empty() && !client.closedWithin(2s))
                failures[c] = "still open after the closing request";
        });
    for (auto& client : clients)
        client.join();
    // A long pipeline answered at once, in one send: every reply in order.
    RawHTTPClient pipeline(port);
    constexpr int kPipelined = 5000;
    std::string burst;
    for (int i = 0; i < kPipelined; ++i)
        burst += get("/quick/p/" + std::to_string(i));
    pipeline.send(burst);
    int inOrder = 0;
    for (int i = 0; i < kPipelined; ++i) {
        const auto response = pipeline.readResponse();
        // Counting stops at the first missing or wrong reply, so on failure the number tells how
        // far the order held.
        if (!response || response->body != "inline /quick/p/" + std::to_string(i)) break;
        ++inOrder;
    }
    EXPECT_EQ(inOrder, kPipelined);
    server.stop();

    std::set<std::string> every;
    for (int c = 0; c < kConnections; ++c) {
        EXPECT_EQ(failures[c], "") << "connection " << c;
        every.insert(ids[c].begin(), ids[c].end());
    }
    // 16 connections with 60 requests each make 960 IDs. A repeated one would shrink the set.
    EXPECT_EQ(every.size(), static_cast<std::size_t>(kConnections * kRequests));
}

TEST(ListenerLifecycle, StartBindsOnceAndStopEndsWait) {
    TolvarHTTPServer server([](const PrivateAPIRequest&) { return textReply(200, ""); }, {});
    server.wait(); // not bound: returns at once
    server.start("127.0.0.1", 0);
    const auto port = server.boundPort();
    ASSERT_TRUE(port);
    // A second start on a running server changes nothing, even though port 0 could have given it
    // another port.
    server.start("127.0.0.1", 0);
    EXPECT_EQ(server.boundPort(), port);

    TolvarHTTPServer second([](const PrivateAPIRequest&) { return textReply(200, ""); }, {});
    // The port is taken, so start throws and leaves the second server without a bound port.
    EXPECT_THROW(second.start("127.0.0.1", *port), std::system_error);
    EXPECT_FALSE(second.boundPort());

    // The delay gives the main thread time to be inside wait, so that stop has to wake it.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        server.stop();
    });
    server.wait();
    stopper.join();
    EXPECT_FALSE(server.boundPort());
    // A stopped server cannot be started again; a new object is needed.
    EXPECT_THROW(server.start("127.0.0.1", 0), std::system_error);
    EXPECT_FALSE(RawHTTPClient(*port).connected());
}

// Bound before it accepts (as a server binds before it makes its database): the port is held at
// once, a client that connects meanwhile is answered once the listener starts, and a listener that
// never starts lets its port go.
TEST(ListenerLifecycle, BindHoldsThePortAndStartAnswersWhoWaited) {
    std::atomic<int> routed{0};
    const auto handler = [&routed](const PrivateAPIRequest&) {
        ++routed;
        return textReply(200, "ok");
    };
    TolvarHTTPServer server(handler, {});
    EXPECT_THROW(server.start(), std::system_error); // nothing bound yet
    server.bind("127.0.0.1", 0);
    const auto port = server.boundPort();
    ASSERT_TRUE(port);
    {
        TolvarHTTPServer second(handler, {});
        EXPECT_THROW(second.bind("127.0.0.1", *port), std::system_error);
    }
    RawHTTPClient early(*port);
    // The connection succeeds before start, so bind must already have the socket listening. The
    // system completes the connection and holds the request until the server accepts.
    ASSERT_TRUE(early.connected());
    early.send(get("/early"));
    EXPECT_EQ(routed.load(), 0);
    server.start();
    const auto reply = early.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(routed.load(), 1);
    server.stop();

    TolvarHTTPServer neverStarted(handler, {});
    neverStarted.bind("127.0.0.1", 0);
    const auto heldPort = neverStarted.boundPort();
    ASSERT_TRUE(heldPort);
    neverStarted.stop();
    EXPECT_FALSE(neverStarted.boundPort());
    TolvarHTTPServer next(handler, {});
    // Binding the same port number again shows that stop released it, though start was never
    // called.
    EXPECT_NO_THROW(next.bind("127.0.0.1", *heldPort));
}

TEST(ListenerLifecycle, DualStackSocketsReportIPv4PeersAsDottedIPv4) {
    std::mutex mutex;
    std::string source;
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            std::lock_guard lock(mutex);
            source = request.sourceAddress;
            return textReply(200, "");
        },
        {});
    try {
        // Binding the IPv6 wildcard throws where the machine has no IPv6, and the test is then
        // skipped and not failed.
        server.start("::", 0);
    } catch (const std::system_error&) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    RawHTTPClient client(*server.boundPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/"));
    ASSERT_TRUE(client.readResponse());
    std::lock_guard lock(mutex);
    // A dual-stack socket sees an IPv4 peer as a mapped address such as ::ffff:127.0.0.1. The
    // record must hold the plain dotted form, the same as on an IPv4 socket.
    EXPECT_EQ(source, "127.0.0.1");
}

} // namespace
} // namespace tolvar
