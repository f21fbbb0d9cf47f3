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

// Nonces of signed requests seen within the signature window, server-wide.
// Any thread: guarded by `mutex_`.
class NonceReplayStore {
public:
    // True when the nonce is new and now recorded with `timestamp`; false for a replay. Entries at or
    // before `timestamp` - 300 are dropped first.
    bool insert(const std::string& nonce, std::int64_t timestamp);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> nonces_;
    // The same entries by timestamp, so pruning touches only the entries it removes.
    std::multimap<std::int64_t, std::string> byTimestamp_;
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
