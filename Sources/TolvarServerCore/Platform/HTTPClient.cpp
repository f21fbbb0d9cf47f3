/*
 * Runs blocking GET and POST exchanges over libcurl, one fresh handle per hop. Both verbs enter
 * perform, which checks the URL, lets the two callbacks collect headers and body into a Transfer,
 * and then either returns the reply or checks the redirect target and loops. URL checks go through
 * curl's own parser, and curl's global set-up runs before its first use. Failures leave as
 * exceptions, while an HTTP error status is an ordinary reply.
 */
#include "Platform/HTTPClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

namespace tolvar {

namespace {

void initialiseOnce() {
    // curl_global_init is not guaranteed to be thread-safe, so call_once makes concurrent first
    // callers wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

struct URLParts {
    std::string scheme;
    std::string host;
};

// Gives nothing for text curl cannot parse; with flags 0 that includes a URL without a scheme.
// Scheme and host come back in lower case, which the comparisons in the callers rely on.
std::optional<URLParts> parseURL(std::string_view url) {
    initialiseOnce();
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    std::optional<URLParts> parts;
    const std::string text(url);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            parts = URLParts{lowercased(scheme), lowercased(host)};
        // Either pointer may still be null here if its lookup failed; curl_free accepts that.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return parts;
}

// Judges the text alone and resolves no names. Expects lower case; IPv6 is matched with and
// without brackets.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    // Both tests are needed: 127.x.y.z has three dots but fails at the x, and 127.1 is all digits
    // but has only one dot.
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

struct Transfer {
    std::size_t limit = 0;
    bool overLimit = false;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Checks before appending, so the body never grows past the limit. With a limit of 10 and 8 bytes
// held, 2 more are kept, but 3 more end the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->limit) {
        transfer->overLimit = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Called by curl once per header line. Splitting at the first colon keeps later ones in the value:
// "X-Time: 10:30" is stored as "x-time" with "10:30". The blank line that ends the headers has no
// colon and is skipped.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->headers.clear(); // a new status line (after an interim reply) starts afresh
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->headers[lowercased(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }
    return size * count;
}

// Owns one hop's handle and header list, and frees both on every way out of the loop body,
// exceptions and continue included.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

} // namespace

// The match is exact, so a name with capitals finds nothing. The pointer refers into this reply
// and must not outlive it.
const std::string* HTTPReply::header(std::string_view lowerCaseName) const {
    const auto found = headers.find(std::string(lowerCaseName));
    return found == headers.end() ? nullptr : &found->second;
}

std::shared_ptr<HTTPClient> HTTPClient::shared() {
    static const auto client = std::make_shared<HTTPClient>();
    return client;
}

bool HTTPClient::isPermittedURL(std::string_view url) {
    const auto parts = parseURL(url);
    if (!parts || parts->host.empty()) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && isLoopbackHost(parts->host));
}

// Looks at the host only; the scheme is not tested.
bool HTTPClient::isLoopbackURL(std::string_view url) {
    const auto parts = parseURL(url);
    return parts && isLoopbackHost(parts->host);
}

std::string HTTPClient::percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // Other bytes are encoded one at a time, high four bits first: a space (0x20) becomes %20,
        // and a two-byte UTF-8 character becomes two such groups.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

HTTPReply HTTPClient::get(const std::string& url, const Request& request) const {
    return perform(url, nullptr, request);
}

HTTPReply HTTPClient::post(const std::string& url, const std::string& body, const Request& request) const {
    return perform(url, &body, request);
}

// A null postBody means GET; an empty one is still a POST.
HTTPReply HTTPClient::perform(const std::string& url, const std::string* postBody,
                              const Request& request) const {
    initialiseOnce();
    if (!isPermittedURL(url)) throw RefusedError("URL not permitted: " + url);
    // Fixed once before the loop, so each hop gets only the time the earlier ones left over.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(request.timeoutSeconds);

    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must come before the handle is set up: curl reads a time-out of 0 as no limit. Less than
        // one millisecond left truncates to 0 and ends here.
        if (remaining.count() <= 0) throw TransportError("Operation timed out");

        EasyHandle easy;
        if (easy.handle == nullptr) throw TransportError("cannot create an HTTP handle");
        Transfer transfer;
        transfer.limit = request.maximumBodyBytes;
        for (const auto& [name, value] : request.headers)
            easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());

        CURL* h = easy.handle;
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        if (postBody != nullptr) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // curl keeps this pointer without copying, so the body must live until the transfer
            // ends. The explicit size lets it contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // If curl followed redirects itself, the target check below would be bypassed.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps curl from using signals for time-outs, which would disturb other threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        // Without a User-Agent header curl sends none of its own.

        const CURLcode result = curl_easy_perform(h);
        // Tested before the result code, because curl reports the stopped write as a plain error
        // and the caller would get TransportError instead of RefusedError.
        if (transfer.overLimit) throw RefusedError("reply body exceeds the limit");
        if (result != CURLE_OK) throw TransportError(curl_easy_strerror(result));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // curl gives the target as an absolute URL, already resolved against the current one. The
        // string belongs to the handle, hence the copy into next before continue destroys it.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool isRedirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (isRedirect && location != nullptr && request.maximumRedirects > 0) {
            // With a maximum of 2, the redirects seen at counts 0 and 1 are followed and the third
            // throws.
            if (redirects >= request.maximumRedirects) throw RefusedError("too many redirects");
            const std::string next = location;
            const auto parts = parseURL(next);
            // Plain http only from one loopback host to another.
            const bool permitted =
                parts && (parts->scheme == "https" ||
                          (parts->scheme == "http" && isLoopbackHost(parts->host) && isLoopbackURL(current)));
            if (!permitted) throw RefusedError("redirect not permitted: " + next);
            current = next;
            continue;
        }
        // A redirect status without a target also ends here, as a normal reply.
        return HTTPReply{static_cast<int>(status), current, std::move(transfer.headers),
                         std::move(transfer.body)};
    }
}

} // namespace tolvar
