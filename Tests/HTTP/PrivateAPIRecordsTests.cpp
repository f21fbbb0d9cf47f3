/*
 * Checks the plain records that HTTP handling passes around, without a server or a store:
 * splitting a request target into path and query, looking up headers and query values, reading
 * whole integers, classifying how a request came in, and cancelling a streamed reply. The parsing
 * tests are tables of input and exact result, so a changed rule shows up as the one row it
 * affects.
 */
#include "HTTP/PrivateAPIRecords.hpp"

#include <gtest/gtest.h>

using namespace tolvar;

TEST(RequestTargetTest, PathAndQueryRules) {
    struct Case {
        const char* target;
        const char* path;
        QueryMap query;
    };
    // The first rows fix the query rules: a repeated name keeps its first value, a name without an
    // equals sign is dropped, and a plus stays a plus. Splitting comes before decoding, so
    // n%3Dm=v%26w is one pair, n=m with value v&w. A fragment is cut off first, taking any
    // question mark in it along.
    const Case cases[] = {
        {"/a%20b?x=1&x=2&flag", "/a b", {{"x", "1"}}},
        {"/q?s=a+b", "/q", {{"s", "a+b"}}},
        {"/q?empty=&n%3Dm=v%26w", "/q", {{"empty", ""}, {"n=m", "v&w"}}},
        {"/q?&&a=1&", "/q", {{"a", "1"}}},
        {"/tolvar/v1/library/albums/A%2FB", "/tolvar/v1/library/albums/A/B", {}},
        {"/p#frag?x=1", "/p", {}},
        {"http://host:8080/p?x=1", "/p", {{"x", "1"}}},
        // Unparseable targets keep their raw text and have no query.
        {"/bad%zz?x=1", "/bad%zz?x=1", {}},
        {"/a b?x=1", "/a b?x=1", {}},
        {"/trunc%4", "/trunc%4", {}},
        {"/latin%E9", "/latin%E9", {}},
        // Raw UTF-8 bytes count as percent-encoded; raw bytes that are no UTF-8 keep the raw target.
        {"/tolvar/v1/library/search?q=s\xC3\xB8vn", "/tolvar/v1/library/search", {{"q", "s\xC3\xB8vn"}}},
        {"/caf\xC3\xA9%20bar?\xE5\xA4\x9C=%E6%9B%B2", "/caf\xC3\xA9 bar", {{"\xE5\xA4\x9C", "\xE6\x9B\xB2"}}},
        {"/p#\xC3\xA9", "/p", {}},
        {"/latin\xE9?q=1", "/latin\xE9?q=1", {}},
        {"/search?q=s\xF8vn", "/search?q=s\xF8vn", {}},
        {"/p#\xFF", "/p#\xFF", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto parsed = parseRequestTarget(c.target);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.query, c.query);
        // Every parseable target of this table changes in parsing; only the others come back raw.
        EXPECT_EQ(parsed.valid, std::string_view(c.path) != c.target);
    }
}

TEST(PrivateAPIRequestTest, MethodIsUpperCasedAndHeadersLookedUpIgnoringCase) {
    HeaderMap headers;
    headers.emplace("X-Thing", "1");
    headers.emplace("X-Thing", "2"); // a repeat of the exact name keeps the first value
    headers.emplace("x-thing", "3");
    const PrivateAPIRequest request("get", "/", {{"n", "+20"}, {"bad", " 20"}}, headers, "", "127.0.0.1",
                                    RequestIngressContext::directHTTP, UUID::random(), true);
    EXPECT_EQ(request.method, "GET");
    // The map itself tells X-Thing and x-thing apart, so both stay; only the lookup ignores case,
    // and it returns the value of the first.
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.header("X-THING"), "1");
    EXPECT_EQ(request.header("missing"), std::nullopt);
    EXPECT_EQ(request.queryInteger("n"), 20);
    EXPECT_EQ(request.queryInteger("bad"), std::nullopt);
    // Unlike header names, query names are matched with their case.
    EXPECT_EQ(request.queryItem("N"), std::nullopt);
}

TEST(PrivateAPIRequestTest, WholeIntegers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be one number that fits 64 bits. One sign is allowed and leading zeros
    // are ignored, but 9223372036854775808 is one above the maximum and gives no value instead of
    // wrapping.
    const Case cases[] = {
        {"20", 20},
        {"+20", 20},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {" 20", std::nullopt},
        {"20a", std::nullopt},
        {"+-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseWholeInteger(c.text), c.value) << c.text;
}

TEST(PrivateAPIRequestTest, IngressTrustsOnlyConfiguredProxiesOverHTTPS) {
    const std::vector<std::string> proxies = {"10.0.0.9"};
    const RequestIngressContext verified{RequestIngressContext::TransportSecurity::verifiedHTTPS,
                                         RequestIngressContext::Origin::trustedProxy};
    EXPECT_EQ(ingressContext("10.0.0.9", {{"x-forwarded-proto", "HTTPS"}}, proxies), verified);
    EXPECT_EQ(ingressContext("10.0.0.9", {{"X-Forwarded-Proto", "http"}}, proxies),
              RequestIngressContext::directHTTP);
    EXPECT_EQ(ingressContext("10.0.0.8", {{"X-Forwarded-Proto", "https"}}, proxies),
              RequestIngressContext::directHTTP);
}

TEST(PrivateAPIChunkSinkTest, CancelRunsOnlyTheLatestHandlerOnceThenAborts) {
    std::vector<PrivateAPIChunk::Kind> emitted;
    PrivateAPIChunkSink sink([&](PrivateAPIChunk chunk) { emitted.push_back(chunk.kind); });
    int first = 0, second = 0;
    sink.onCancel([&] { ++first; });
    sink.onCancel([&] { ++second; });
    sink.cancelFromTransport();
    sink.cancelFromTransport();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The handler is spent by the first cancel, but each of the two cancels still emits an abort.
    EXPECT_EQ(emitted, (std::vector{PrivateAPIChunk::Kind::abort, PrivateAPIChunk::Kind::abort}));
}
