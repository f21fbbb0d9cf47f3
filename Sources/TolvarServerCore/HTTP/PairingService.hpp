#pragma once

#include "HTTP/Clock.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "Platform/Date.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

class SQLiteLibraryStore;

// The rotating six-digit pairing code and its rate limits. One code pairs one device: an accepted
// code is claimed under the lock, so a second attempt with it at the same moment is refused.
// Any thread: `mutex_` guards everything but the store, which is written outside it.
class PairingService {
public:
    static constexpr double kCodeLifetime = 600;
    static constexpr double kAttemptWindow = 60;
    static constexpr std::size_t kAttemptsPerSource = 5;
    static constexpr std::size_t kFailuresBeforeCooldown = 20;
    static constexpr double kCooldown = 60;

    struct PairingResult {
        enum class Kind { paired, invalidCode, rateLimited };
        Kind kind = Kind::invalidCode;
        std::string token{};
        std::string signingKey{};
        // When rate-limited: seconds until this source's next attempt is let through.
        double retryAfter = 0;
    };

    explicit PairingService(std::shared_ptr<SQLiteLibraryStore> store, NowFunction now = systemClock());
    PairingService(const PairingService&) = delete;
    PairingService& operator=(const PairingService&) = delete;

    // The current code; an expired one is replaced first.
    std::string currentCode();

    // Throws StoreError when the client row cannot be written; the code then stays valid.
    PairingResult pair(std::string_view code, const UUID& clientID, const std::string& label,
                       const std::string& sourceAddress);

private:
    void renewCodeLocked(Date now);
    // A refusal for the rate limits, with the wait until the cooldown and the source's own window
    // both let `source` through again.
    PairingResult rateLimitedLocked(const std::string& source, Date now);

    std::shared_ptr<SQLiteLibraryStore> store_;
    NowFunction now_;
    std::mutex mutex_;
    std::string code_;
    Date expiresAt_;
    bool codeClaimed_ = false;
    std::map<std::string, std::vector<Date>> attemptsBySource_;
    std::vector<Date> failedAttempts_;
    std::optional<Date> cooldownUntil_;
};

// The JSON reply of a successful pairing.
struct PairResponse {
    UUID clientID;
    std::string token;
    std::string signingKey;
    std::int64_t apiVersion = 1;
    std::string serverVersion;
    std::string serverInstanceID;

    json::Json toJSON() const;
};

inline constexpr std::string_view kWebSessionCookieAttributes =
    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";

// POST {"code", "clientID", "clientLabel"}: 201 with the credentials and the web-session cookie; 429
// with "Retry-After" while rate-limited; 503 "databaseReadOnly" when the client cannot be stored
// because the database is read-only.
PrivateAPIResponse pairResponse(const PrivateAPIRequest& request, PairingService& pairing,
                                SQLiteLibraryStore& store, const std::string& serverVersion);

// GET or HEAD: {"status": "ok", "apiVersion": 1, "serverVersion": ...}.
PrivateAPIResponse healthResponse(const PrivateAPIRequest& request, const std::string& serverVersion);

} // namespace tolvar
