/*
 * Decides whether a request may proceed, from its source address, its pairing token and its
 * signature. Tokens come from the bearer header or the session cookie and are checked in the
 * store, and the web check applies to state changes that rest on the cookie. Signature checking
 * goes from the headers to the time window, then the nonce table and last the HMAC; the window and
 * the table share one clock value, so a nonce is forgotten only when its timestamp is already too
 * old to pass. The nonce table is the one piece of state kept here, and its lock covers a whole
 * insertion.
 */
#include "HTTP/RequestAccess.hpp"

#include "HTTP/APIPaths.hpp"
#include "HTTP/JSONReplies.hpp"
#include "Model/ServerContract.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tolvar {

bool isLANSource(std::string_view sourceAddress) {
    if (sourceAddress == "in-process" || sourceAddress == "unknown" || sourceAddress == "localhost" ||
        sourceAddress == "::1")
        return true;
    // Folds only the address, so the prefix passed in must already be lower case.
    const auto startsWithIgnoringCase = [sourceAddress](std::string_view lowerPrefix) {
        if (sourceAddress.size() < lowerPrefix.size()) return false;
        for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
            const char c = sourceAddress[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerPrefix[i]) return false;
        }
        return true;
    };
    // "fc" and "fd" together cover the unique-local block fc00::/7.
    if (startsWithIgnoringCase("fe80:") || startsWithIgnoringCase("fc") || startsWithIgnoringCase("fd"))
        return true;

    // Dotted pieces that read as whole numbers; the others are skipped.
    std::int64_t numbers[4] = {};
    std::size_t count = 0;
    std::string_view rest = sourceAddress;
    for (;;) {
        const auto dot = rest.find('.');
        const auto piece = rest.substr(0, dot);
        if (!piece.empty())
            if (const auto number = parseWholeInteger(piece)) {
                // A fifth number refuses the address and also keeps the write below inside the
                // array.
                if (count == 4) return false;
                numbers[count++] = *number;
            }
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (count != 4) return false;
    for (auto number : numbers)
        if (number < 0 || number > 255) return false;
    return numbers[0] == 10 || numbers[0] == 127 ||
           (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
           (numbers[0] == 192 && numbers[1] == 168);
}

std::optional<std::string> cookieValue(std::string_view name, const HeaderMap& headers) {
    const auto header = headerValue(headers, "Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    for (;;) {
        const auto semicolon = rest.find(';');
        std::string_view piece = rest.substr(0, semicolon);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        // Leading "=" signs are dropped, so "=a=1" reads as a = "1".
        while (!piece.empty() && piece.front() == '=')
            piece.remove_prefix(1);
        // The size test comes first so that the index is in range, and it also demands a value.
        // For the name "sid", "sid=7" matches, "sid=" is passed over in favour of a later pair,
        // and "sidx=1" fails at the "=".
        if (piece.size() > name.size() + 1 && piece.starts_with(name) && piece[name.size()] == '=')
            return std::string(piece.substr(name.size() + 1));
        if (semicolon == std::string_view::npos) break;
        rest = rest.substr(semicolon + 1);
    }
    return std::nullopt;
}

bool requiresAdministration(std::string_view path) {
    return std::any_of(APIPaths::kAdministrationPrefixes.begin(), APIPaths::kAdministrationPrefixes.end(),
                       [path](std::string_view prefix) { return path.starts_with(prefix); });
}

std::optional<std::string> authorizedToken(const PrivateAPIRequest& request, SQLiteLibraryStore& store,
                                           WriteThrottle& lastSeenThrottle) {
    std::optional<std::string> token;
    const auto authorization = request.header("Authorization");
    // A bearer header settles the source of the token: if its token is empty or unknown, the
    // cookie is not tried. `restsOnWebSessionCookie` repeats this test and must stay in step, or a
    // request authorized by its cookie could skip the web check.
    if (authorization && authorization->starts_with("Bearer "))
        token = authorization->substr(7);
    else
        token = cookieValue(kWebSessionCookieName, request.headers);
    if (!token || token->empty()) return std::nullopt;

    try {
        if (!store.isValidPairingToken(*token)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The slot is spent before the write, so a failing write is not retried within the minute.
    if (lastSeenThrottle.shouldUpdate(*token, kLastSeenInterval)) {
        try {
            store.touchPairedClient(*token);
        } catch (const std::exception&) {
        }
    }
    return token;
}

bool restsOnWebSessionCookie(const PrivateAPIRequest& request) {
    const auto authorization = request.header("Authorization");
    return !(authorization && authorization->starts_with("Bearer "));
}

bool passesWebRequestCheck(const PrivateAPIRequest& request) {
    // The method is compared in upper case, the form the request's full constructor produces.
    if (request.method == "GET" || request.method == "HEAD" || !restsOnWebSessionCookie(request)) return true;
    return request.header("x-tolvar-web") == "1";
}

// The text begins with "; " so that it can be appended to other cookie attributes.
std::string_view secureCookieAttribute(const PrivateAPIRequest& request) {
    const bool overHTTPS =
        request.ingress.origin == RequestIngressContext::Origin::trustedProxy &&
        request.ingress.transportSecurity == RequestIngressContext::TransportSecurity::verifiedHTTPS;
    return overHTTPS ? "; Secure" : "";
}

bool NonceReplayStore::insert(const std::string& nonce, std::int64_t timestamp, std::string_view owner,
                              Date now) {
    std::lock_guard lock(mutex_);
    // The clock decides, never the request: a timestamp may lie up to the window ahead of now, and
    // pruning by it would drop nonces whose own requests could still be replayed. A request stamped
    // t passes the window check while now - t < 300, so its entry may go once t <= now - 300.
    const double cutoffSeconds = std::floor(now.secondsSince1970 - kSignatureWindow);
    // Converting a double outside the 64-bit range is undefined, so the value is clamped first.
    // The negated comparison also sends NaN to the minimum, where next to nothing is pruned.
    const std::int64_t cutoff =
        !(cutoffSeconds > static_cast<double>(std::numeric_limits<std::int64_t>::min()))
            ? std::numeric_limits<std::int64_t>::min()
        : cutoffSeconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(cutoffSeconds);
    const auto end = byTimestamp_.upper_bound(cutoff);
    for (auto entry = byTimestamp_.begin(); entry != end; ++entry) {
        // The entry is always found, because both tables gain and lose their entries together
        // under the lock. The owner pointer is taken out before the erase destroys the entry
        // holding it.
        const auto found = nonces_.find(entry->second);
        auto* counted = found->second.owner;
        nonces_.erase(found);
        // Owners with no nonces left are removed, so the count table does not grow with old keys.
        // The key is copied so that the argument does not live in the element being erased.
        if (--counted->second == 0) countByOwner_.erase(std::string(counted->first));
    }
    byTimestamp_.erase(byTimestamp_.begin(), end);
    // The table is shared by all keys, so a nonce used under one key is refused under another too.
    if (nonces_.contains(nonce)) return false;

    auto counted = countByOwner_.try_emplace(std::string(owner), 0).first;
    if (counted->second >= maximumPerOwner_) return false;
    ++counted->second;
    // The stored pointer survives later growth, since rehashing an `unordered_map` does not move
    // its elements.
    nonces_.emplace(nonce, Entry{timestamp, &*counted});
    byTimestamp_.emplace(timestamp, nonce);
    return true;
}

std::size_t NonceReplayStore::size() const {
    std::lock_guard lock(mutex_);
    // May count entries past the window, because pruning happens only in `insert`.
    return nonces_.size();
}

// Builds for example "GET\n/a\nx=1&y=2\n1000\nabc", with "\n" for a line break and none at the
// end. Without query items the third line is still there, but empty. Names and values go in as the
// request holds them, so a signer must use the decoded forms.
std::string canonicalSigningText(const PrivateAPIRequest& request, std::int64_t timestamp,
                                 std::string_view nonce) {
    std::string text;
    text.reserve(request.method.size() + request.path.size() + nonce.size() + 64);
    text += request.method;
    text += '\n';
    text += request.path;
    text += '\n';
    // The query table is ordered by name in byte order already.
    bool first = true;
    for (const auto& [name, value] : request.query) {
        if (!first) text += '&';
        first = false;
        text += name;
        text += '=';
        text += value;
    }
    text += '\n';
    text += std::to_string(timestamp);
    text += '\n';
    text += nonce;
    return text;
}

bool validateRequestSignature(const PrivateAPIRequest& request, std::string_view signingKey,
                              NonceReplayStore& nonces, Date now) {
    const auto signature = request.header("X-Tolvar-Signature");
    if (!signature) return false;
    const auto timestampText = request.header("X-Tolvar-Timestamp");
    if (!timestampText) return false;
    const auto nonce = request.header("X-Tolvar-Nonce");
    if (!nonce || nonce->empty() || nonce->size() > kMaximumNonceLength) return false;
    const auto timestamp = parseWholeInteger(*timestampText);
    if (!timestamp) return false;

    // The key arrives in the URL-safe alphabet without padding, so both are converted before
    // decoding: 43 characters gain one "=" to make 44.
    std::string standardKey(signingKey);
    for (auto& c : standardKey) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standardKey.size() % 4 != 0)
        standardKey.push_back('=');
    const auto key = base64::decode(standardKey);
    if (!key) return false;

    // Exactly 300 seconds off is already refused, in either direction. This must come before
    // `insert`, which relies on pruned timestamps failing here.
    if (!(std::fabs(static_cast<double>(*timestamp) - now.secondsSince1970) < kSignatureWindow)) return false;
    if (!nonces.insert(*nonce, *timestamp, signingKey, now)) return false;

    // The timestamp is signed as the parsed number, so a header of "+1000" is signed as "1000".
    const auto digest = crypto::hmacSHA256(*key, canonicalSigningText(request, *timestamp, *nonce));
    const auto expected =
        base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // The signature is compared as Base64 text, so it must match the encoder's spelling exactly.
    // The constant-time comparison does not reveal through its duration how much of it matched.
    return crypto::constantTimeEqual(expected, *signature);
}

PrivateAPIResponse refreshResponse(const PrivateAPIRequest& request, const std::string& token,
                                   SQLiteLibraryStore& store, const std::string& serverVersion) {
    if (request.method != "POST") return replies::error(405, "methodNotAllowed", "Only POST is available.");
    bool updated = false;
    try {
        // This write goes straight to the store, without the once-a-minute throttle. A false
        // result becomes 401, while an exception gets an internal error instead, so a client does
        // not mistake a store failure for a lost pairing.
        updated = store.touchPairedClient(token);
    } catch (const std::exception& failure) {
        return replies::internalError(failure);
    }
    if (!updated) return replies::error(401, "tokenInvalid", "The pairing token is no longer valid.");
    return replies::json(
        200, {{"apiVersion", TolvarServerContract::apiVersion}, {"serverVersion", serverVersion}});
}

} // namespace tolvar
