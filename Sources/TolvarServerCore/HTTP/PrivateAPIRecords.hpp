#pragma once

#include "Model/ServerAccessContracts.hpp"
#include "Platform/UUID.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// Header and query tables keep names exactly as sent; the first occurrence of a name wins.
using HeaderMap = std::map<std::string, std::string>;
using QueryMap = std::map<std::string, std::string>;

// The value of the first header whose name equals `name` ignoring ASCII letter case.
std::optional<std::string> headerValue(const HeaderMap& headers, std::string_view name);
// The same value in place, without a copy; null when there is none.
const std::string* findHeader(const HeaderMap& headers, std::string_view name);
bool hasHeader(const HeaderMap& headers, std::string_view name);

// The path and query of a request target. A target that is not a valid path-and-query keeps its raw
// text as the path, has no query and is not `valid`.
struct RequestTarget {
    std::string path;
    QueryMap query;
    bool valid = true;
};
RequestTarget parseRequestTarget(std::string_view target);

// Set by the listener when the client of a request that is still being routed goes away.
// Any thread.
struct RequestCancellation {
    std::atomic<bool> cancelled{false};
};

// One complete HTTP request as the listener hands it to the router.
// Any thread (plain value, never changed after construction).
struct PrivateAPIRequest {
    std::string method;        // upper case
    std::string path;          // percent-decoded, without the query
    QueryMap query;            // items with a value; names and values percent-decoded, "+" kept
    HeaderMap headers;         // names as the client spelled them
    std::string body;          // at most 16384 bytes
    std::string sourceAddress; // the TCP peer's address text, or "unknown"
    RequestIngressContext ingress = RequestIngressContext::directHTTP;
    UUID requestID;
    bool preferFileStream = true;
    // False when the target was not a valid path and query: `path` then holds it raw.
    bool targetIsValid = true;
    // Present when the listener watches the client while the request is routed.
    std::shared_ptr<RequestCancellation> cancellation{};

    PrivateAPIRequest() = default;
    // Upper-cases `method`.
    PrivateAPIRequest(std::string method, std::string path, QueryMap query, HeaderMap headers,
                      std::string body, std::string sourceAddress, RequestIngressContext ingress,
                      UUID requestID, bool preferFileStream);

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
    // Exact, case-sensitive lookup.
    std::optional<std::string> queryItem(std::string_view name) const;
    // The query item read as a whole decimal 64-bit integer; absent when missing or malformed.
    std::optional<std::int64_t> queryInteger(std::string_view name) const;
    // True once the client has gone away.
    bool isCancelled() const { return cancellation && cancellation->cancelled.load(); }
};

// Verified HTTPS through a trusted proxy only when the peer is one of `trustedProxies` and its
// "X-Forwarded-Proto" header, lower-cased, is "https"; everything else is plain and direct.
RequestIngressContext ingressContext(std::string_view sourceAddress, const HeaderMap& headers,
                                     const std::vector<std::string>& trustedProxies);

// A whole decimal number with an optional leading "+" or "-" and nothing else, fitting 64 bits
// signed; anything else is absent.
std::optional<std::int64_t> parseWholeInteger(std::string_view text);

// A slice of a file that the listener sends without copying it through memory.
struct PrivateAPIFileStream {
    std::filesystem::path url;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // Whatever keeps the file in place until the listener has opened it (a cache's hold); may be empty.
    std::shared_ptr<const void> hold{};
};

// What a producer hands to a chunk sink.
struct PrivateAPIChunk {
    enum class Kind { data, finish, abort };
    Kind kind = Kind::data;
    std::string bytes{};
};

// Shared by a stream's producer and the listener.
// Any thread: `mutex_` guards the cancel handler, which always runs outside it.
class PrivateAPIChunkSink {
public:
    using Emit = std::function<void(PrivateAPIChunk)>;

    explicit PrivateAPIChunkSink(Emit emit) : emit_(std::move(emit)) {}
    PrivateAPIChunkSink(const PrivateAPIChunkSink&) = delete;
    PrivateAPIChunkSink& operator=(const PrivateAPIChunkSink&) = delete;

    // May block while the connection is behind (see the listener).
    void write(std::string_view bytes);
    void finish();
    void abort();
    // Replaces an earlier handler without running it.
    void onCancel(std::function<void()> handler);
    // Listener only: runs the handler (at most once) and aborts the body.
    void cancelFromTransport();

private:
    Emit emit_;
    std::mutex mutex_;
    std::function<void()> cancelHandler_;
};

// A body produced incrementally and sent with chunked transfer encoding.
struct PrivateAPIStreamResponse {
    std::string contentType;
    std::function<void(std::shared_ptr<PrivateAPIChunkSink>)> produce;
};

// What the router returns. At most one of body, sharedBody, fileStream and stream carries the
// payload; the listener prefers the stream, then the file slice, then the shared body, then the body.
// Any thread (plain value).
struct PrivateAPIResponse {
    int status = 200;
    HeaderMap headers{};
    std::string body{};
    // Bytes that many replies send unchanged (the web player's files): held once, however many
    // clients are slow to take them.
    std::shared_ptr<const std::string> sharedBody{};
    std::optional<std::int64_t> contentLength{};
    std::optional<PrivateAPIFileStream> fileStream{};
    std::optional<PrivateAPIStreamResponse> stream{};

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

} // namespace tolvar
