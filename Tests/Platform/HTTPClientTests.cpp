#include "Platform/HTTPClient.hpp"
#include "Support/StandInHTTPServer.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::StandInHTTPServer;
using Reply = StandInHTTPServer::Reply;

namespace {

// "/hops/N" redirects N times before it answers; "/slow" answers after two seconds; "/big" is 1 MiB.
Reply answer(const StandInHTTPServer::Request& request) {
    // The number after the prefix counts down: "/hops/2" leads to "/hops/1", then to "/hops/0",
    // which answers "done".
    if (request.path.rfind("/hops/", 0) == 0) {
        const int left = std::stoi(request.path.substr(6));
        if (left == 0) return Reply{200, {{"X-Final", "yes"}}, "done", 0};
        return Reply{302, {{"Location", "/hops/" + std::to_string(left - 1)}}, "", 0};
    }
    if (request.path == "/slow") return Reply{200, {}, "late", 2};
    if (request.path == "/big") return Reply{200, {}, std::string(1 << 20, 'b'), 0};
    return Reply{404, {}, "", 0};
}

// Gives the body, or a word for the error thrown. Other exceptions pass through and fail the test.
template <class Call> std::string outcome(Call call) {
    try {
        return call().body;
    } catch (const HTTPClient::RefusedError&) {
        return "refused";
    } catch (const HTTPClient::TransportError&) {
        return "transport";
    }
}

} // namespace

TEST(HTTPClientTest, RedirectsSizesAndTimeLimitsAreBounded) {
    StandInHTTPServer server(answer);
    const auto& client = *HTTPClient::shared();
    auto get = [&](const std::string& path, HTTPClient::Request request) {
        return outcome([&] { return client.get(server.origin() + path, request); });
    };
    HTTPClient::Request following;
    following.maximumRedirects = 5;
    // The limit is inclusive: five redirects are followed, a sixth is refused.
    EXPECT_EQ(get("/hops/5", following), "done");
    EXPECT_EQ(get("/hops/6", following), "refused");
    EXPECT_EQ(client.get(server.origin() + "/hops/1", {}).status, 302); // not followed by default
    const auto reply = client.get(server.origin() + "/hops/2", following);
    // The reply carries the URL that finally answered, not the one asked for.
    EXPECT_EQ(reply.url, server.origin() + "/hops/0");
    // The server sends "X-Final", so the lookup must ignore case.
    EXPECT_EQ(*reply.header("x-final"), "yes");

    HTTPClient::Request small;
    // One byte below the body's 1048576 is refused; a limit of exactly that size lets it through
    // whole.
    small.maximumBodyBytes = (1 << 20) - 1;
    EXPECT_EQ(get("/big", small), "refused");
    small.maximumBodyBytes = 1 << 20;
    EXPECT_EQ(get("/big", small).size(), 1u << 20);

    HTTPClient::Request impatient;
    impatient.timeoutSeconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/slow", impatient), "transport");
    // The server answers after 2 s, so a shorter time shows that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HTTPClientTest, PlainHTTPOnlyForLoopback) {
    const struct {
        const char* url;
        bool permitted;
    } cases[] = {
        {"https://musicbrainz.org/ws/2/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/x", true},
        {"http://[::1]:9/x", true},
        {"http://localhost/x", true},
        {"http://musicbrainz.org/ws/2/", false},
        {"http://127.0.0.1.nip.io/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    // The host must be judged as a whole: "127.0.0.1.nip.io" starts like a loopback address but is
    // a name that DNS may resolve to anything. Loopback does not excuse another scheme such as
    // ftp.
    for (const auto& c : cases)
        EXPECT_EQ(HTTPClient::isPermittedURL(c.url), c.permitted) << c.url;
    EXPECT_THROW(HTTPClient::shared()->get("http://192.0.2.1/x", {}), HTTPClient::RefusedError);
    // Encoding goes byte by byte, so "ü" becomes its two UTF-8 bytes C3 and BC, while the
    // unreserved "~" stays.
    EXPECT_EQ(HTTPClient::percentEncoded("a b\"\\/ü~"), "a%20b%22%5C%2F%C3%BC~");
}
