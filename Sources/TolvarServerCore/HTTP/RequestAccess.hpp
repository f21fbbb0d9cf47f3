#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/WriteThrottle.hpp"
#include "Platform/Date.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Who may reach the server and with which credentials: the local-network test, the bearer token and
// web-session cookie, the administration prefixes, token refresh and request signatures.
namespace tolvar {

class SQLiteLibraryStore;

inline constexpr std::string_view kWebSessionCookieName = "tolvar_web_session";
inline constexpr double kLastSeenInterval = 60;
inline constexpr double kSignatureWindow = 300;
// Longer nonces are refused before anything is stored: the replay table must not hold what a
// client chooses to send.
inline constexpr std::size_t kMaximumNonceLength = 128;
// How many nonces one signing key may have in the replay table at once: room for a client signing
// 200 requests a second, some 40 MB at most per key. A client past it is refused until its oldest
// entries leave the window; entries are never dropped early, so no replay gets in.
inline constexpr std::size_t kMaximumNoncesPerKey = 65536;

// Loopback, the private IPv4 blocks, IPv6 link-local and unique-local addresses, and the peers that
// have no address ("unknown", "in-process").
bool isLANSource(std::string_view sourceAddress);

// The value of the first pair named `name` (letter case counting) in the "Cookie" header.
std::optional<std::string> cookieValue(std::string_view name, const HeaderMap& headers);

// Paths under "/tolvar/v1/admin/", "/tolvar/v1/metadata/" and "/tolvar/v2/metadata".
bool requiresAdministration(std::string_view path);

// The token of a paired client, from "Authorization: Bearer " or else the web-session cookie, or
// nothing. A store failure counts as no client. Refreshes the client's last-seen time at most once a
// minute per token, ignoring failures of that write.
std::optional<std::string> authorizedToken(const PrivateAPIRequest& request, SQLiteLibraryStore& store,
                                           WriteThrottle& lastSeenThrottle);

// True when a token found in the request would come from the web-session cookie: the request has no
// "Authorization" value that begins with "Bearer ".
bool restsOnWebSessionCookie(const PrivateAPIRequest& request);

// A browser sends the cookie from any page, so a state change resting on it must show that the
// page itself sent it: methods other than GET and HEAD need "x-tolvar-web: 1", a header that a page
// of another site cannot add without a preflight.
bool passesWebRequestCheck(const PrivateAPIRequest& request);

// "; Secure" when a trusted proxy forwarded the request over verified HTTPS, else nothing, for the
// web-session cookie's attributes.
std::string_view secureCookieAttribute(const PrivateAPIRequest& request);

// Nonces of signed requests seen within the signature window, server-wide, each counted against
// the signing key (`owner`) that used it.
// Any thread: guarded by `mutex_`.
class NonceReplayStore {
public:
    explicit NonceReplayStore(std::size_t maximumPerOwner = kMaximumNoncesPerKey)
        : maximumPerOwner_(maximumPerOwner) {}

    // True when the nonce is new and now recorded with `timestamp`; false for a replay, and false
    // without recording when `owner` already holds its maximum. First drops the entries whose
    // timestamps the server's clock (`now`) has left behind by the window or more: a request
    // carrying one of them is refused by the window check, so no replay can get in once it is gone.
    bool insert(const std::string& nonce, std::int64_t timestamp, std::string_view owner, Date now);
    std::size_t size() const;

private:
    using OwnerCounts = std::unordered_map<std::string, std::size_t>;
    struct Entry {
        std::int64_t timestamp;
        OwnerCounts::value_type* owner; // element pointers stay valid while the element exists
    };

    std::size_t maximumPerOwner_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> nonces_;
    // The same entries by timestamp, so pruning touches only the entries it removes.
    std::multimap<std::int64_t, std::string> byTimestamp_;
    OwnerCounts countByOwner_;
};

// The five signed lines: method, path, query items sorted by name, timestamp, nonce.
std::string canonicalSigningText(const PrivateAPIRequest& request, std::int64_t timestamp,
                                 std::string_view nonce);

// Checks the signature headers against `signingKey` (unpadded URL-safe Base64). Every failure is
// false; a fresh nonce in the window is used up even when the signature then fails.
bool validateRequestSignature(const PrivateAPIRequest& request, std::string_view signingKey,
                              NonceReplayStore& nonces, Date now);

// The token-refresh endpoint: confirms the pairing and reports the API and server versions.
PrivateAPIResponse refreshResponse(const PrivateAPIRequest& request, const std::string& token,
                                   SQLiteLibraryStore& store, const std::string& serverVersion);

} // namespace tolvar
