/*
 * Turns the text of an HTTP request into checked values and carries streamed reply bytes from a
 * producer to the listener. A request target is checked for syntax, cut at its delimiters and then
 * percent-decoded piece by piece; a failure on the way makes `parseRequestTarget` keep the raw
 * text and mark it invalid. Header lookups ignore ASCII letter case while query lookups do not.
 * The chunk sink passes chunks straight to its emit function and takes its lock just for the
 * cancel handler.
 */
#include "HTTP/PrivateAPIRecords.hpp"

#include "Platform/Text.hpp"

#include <cctype>
#include <charconv>
#include <cstring>

namespace tolvar {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Gives -1 for a character that is not a hex digit, which both callers test for before using the
// value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters RFC 3986 allows in a path, query or fragment, "%" aside.
bool isURICharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // `strchr` also matches the terminating zero of its list, so a NUL character has to be ruled
    // out separately.
    return std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr && c != '\0';
}

// Nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and is refused, while "%41" has
        // size 3 and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, because one character may span several escapes, as in "%C3%A9".
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Checks spelling only; whether the decoded bytes form UTF-8 is left to `percentDecoded`.
bool isWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            i += 2;
        } else if (!isURICharacter(c) && static_cast<unsigned char>(c) < 0x80) {
            // Bytes from 0x80 up are read as if they were percent-encoded (clients send UTF-8
            // unencoded); the decoded text must still be UTF-8.
            return false;
        }
    }
    return true;
}

std::optional<RequestTarget> parsedTarget(std::string_view target) {
    if (target.empty() || !text::isValidUTF8(target)) return std::nullopt;
    // The fragment is never part of the path or the query.
    const auto hash = target.find('#');
    std::string_view reference = target.substr(0, hash);
    if (hash != std::string_view::npos && !isWellFormed(target.substr(hash + 1))) return std::nullopt;
    if (!isWellFormed(reference)) return std::nullopt;

    // Absolute form: drop the scheme and the authority.
    if (reference.front() != '/') {
        const auto scheme = reference.find("://");
        if (scheme != std::string_view::npos && scheme > 0 && reference.find_first_of("/?") > scheme) {
            for (char c : reference.substr(0, scheme))
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
                    return std::nullopt;
            const auto afterAuthority = reference.find_first_of("/?", scheme + 3);
            reference = afterAuthority == std::string_view::npos ? std::string_view{}
                                                                 : reference.substr(afterAuthority);
        }
    }

    const auto question = reference.find('?');
    // The cut at "?" comes before decoding, so an escaped "%3F" stays a character of the path.
    auto path = percentDecoded(reference.substr(0, question));
    if (!path) return std::nullopt;
    RequestTarget result{std::move(*path), {}, true};
    if (question == std::string_view::npos) return result;

    std::string_view query = reference.substr(question + 1);
    // Items are also cut before decoding, so "%26" and "%3D" are data, not delimiters. "a=1&b&a=2"
    // yields just a = "1": "b" has no "=" and is dropped, and `emplace` keeps the earlier "a".
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const auto equals = item.find('=');
        if (equals != std::string_view::npos) {
            auto name = percentDecoded(item.substr(0, equals));
            auto value = percentDecoded(item.substr(equals + 1));
            if (!name || !value) return std::nullopt;
            result.query.emplace(std::move(*name), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return result;
}

} // namespace

// The map is ordered by exact bytes, so a lookup ignoring case has to scan. If names differ only
// in case, the first in byte order wins, "Cookie" before "cookie". The pointer is good only while
// that map entry exists.
const std::string* findHeader(const HeaderMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringASCIICase(key, name)) return &value;
    return nullptr;
}

std::optional<std::string> headerValue(const HeaderMap& headers, std::string_view name) {
    if (const auto* value = findHeader(headers, name)) return *value;
    return std::nullopt;
}

bool hasHeader(const HeaderMap& headers, std::string_view name) {
    for (const auto& entry : headers)
        if (equalsIgnoringASCIICase(entry.first, name)) return true;
    return false;
}

RequestTarget parseRequestTarget(std::string_view target) {
    if (auto parsed = parsedTarget(target)) return std::move(*parsed);
    return RequestTarget{std::string(target), {}, false};
}

// `targetIsValid` and `cancellation` are not parameters; they keep their defaults, true and null,
// unless set afterwards.
PrivateAPIRequest::PrivateAPIRequest(std::string method_, std::string path_, QueryMap query_,
                                     HeaderMap headers_, std::string body_, std::string sourceAddress_,
                                     RequestIngressContext ingress_, UUID requestID_, bool preferFileStream_)
    : method(std::move(method_)), path(std::move(path_)), query(std::move(query_)),
      headers(std::move(headers_)), body(std::move(body_)), sourceAddress(std::move(sourceAddress_)),
      ingress(ingress_), requestID(requestID_), preferFileStream(preferFileStream_) {
    for (auto& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

std::optional<std::string> PrivateAPIRequest::queryItem(std::string_view name) const {
    const auto found = query.find(std::string(name));
    if (found == query.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> PrivateAPIRequest::queryInteger(std::string_view name) const {
    const auto found = query.find(std::string(name));
    if (found == query.end()) return std::nullopt;
    // An item with an empty value, as in "n=", is absent here although `queryItem` returns it as
    // an empty string.
    return parseWholeInteger(found->second);
}

RequestIngressContext ingressContext(std::string_view sourceAddress, const HeaderMap& headers,
                                     const std::vector<std::string>& trustedProxies) {
    bool trusted = false;
    // Addresses are compared as text, so another spelling of the same address does not match.
    for (const auto& proxy : trustedProxies)
        if (proxy == sourceAddress) trusted = true;
    if (!trusted) return RequestIngressContext::directHTTP;
    // Read only once the peer is known to be a listed proxy, since any client can send this
    // header. The whole value must be "https"; a list such as "https, http" counts as direct HTTP.
    const auto proto = headerValue(headers, "X-Forwarded-Proto");
    if (!proto || !equalsIgnoringASCIICase(*proto, "https")) return RequestIngressContext::directHTTP;
    return RequestIngressContext{RequestIngressContext::TransportSecurity::verifiedHTTPS,
                                 RequestIngressContext::Origin::trustedProxy};
}

std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        // `from_chars` does not take a leading "+", so it is removed first. The check for "-" then
        // keeps "+-5" from being read as -5.
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Both tests are needed: "12a" parses without an error but stops early, and
    // 9223372036854775808 is consumed whole but reports overflow.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void PrivateAPIChunkSink::write(std::string_view bytes) {
    // The chunk owns a copy of the bytes, so the caller may reuse its buffer after the call.
    emit_(PrivateAPIChunk{PrivateAPIChunk::Kind::data, std::string(bytes)});
}

void PrivateAPIChunkSink::finish() { emit_(PrivateAPIChunk{PrivateAPIChunk::Kind::finish, {}}); }

void PrivateAPIChunkSink::abort() { emit_(PrivateAPIChunk{PrivateAPIChunk::Kind::abort, {}}); }

void PrivateAPIChunkSink::onCancel(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

void PrivateAPIChunkSink::cancelFromTransport() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Swapping leaves the stored handler empty, so a second cancel finds nothing to run.
        // Calling it after the lock is released lets the handler call `onCancel` without
        // deadlocking.
        handler.swap(cancelHandler_);
    }
    if (handler) handler();
    // Sent even when no handler was set, and after the handler has returned.
    abort();
}

} // namespace tolvar
