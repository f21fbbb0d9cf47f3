#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar {

// One finished HTTP exchange (after any redirects that were followed).
// Any thread (plain value).
struct HTTPReply {
    int status = 0;
    std::string url;                            // the URL that gave this reply
    std::map<std::string, std::string> headers; // names in lower case; the last of repeated ones
    std::string body;

    // The header's value, or nothing.
    const std::string* header(std::string_view lowerCaseName) const;
};

// GET and POST requests over libcurl with TLS verification always on and a time limit on every request.
// Plain http is accepted only for a loopback host; redirects are followed by hand, so that every hop
// passes the same check.
// Any thread: every request uses a handle of its own; the client has no mutable state.
class HTTPClient {
public:
    // The request could not be carried out: no connection, a time-out, a broken reply.
    class TransportError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // The client refused to go on: a URL it may not fetch, too many redirects, a body over the limit.
    class RefusedError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Request {
        std::vector<std::pair<std::string, std::string>> headers;
        double timeoutSeconds = 60; // for the whole exchange, redirects included
        int maximumRedirects = 0;   // 0: a redirect status is the reply
        std::size_t maximumBodyBytes = std::numeric_limits<std::size_t>::max();
    };

    // The process-wide client.
    static std::shared_ptr<HTTPClient> shared();

    // Throws TransportError, RefusedError.
    HTTPReply get(const std::string& url, const Request& request) const;
    // Sends `body` as it is; the content type goes into `request.headers`. A followed redirect repeats
    // the POST. Throws TransportError,
    // RefusedError.
    HTTPReply post(const std::string& url, const std::string& body, const Request& request) const;

    // https, or http to a loopback host (127.0.0.0/8, ::1, localhost).
    static bool isPermittedURL(std::string_view url);
    static bool isLoopbackURL(std::string_view url);
    // Percent-encodes everything but the unreserved characters, as UTF-8 bytes.
    static std::string percentEncoded(std::string_view text);

private:
    HTTPReply perform(const std::string& url, const std::string* postBody, const Request& request) const;
};

} // namespace tolvar
