/*
 * Exchanges a time-limited pairing code for a token and signing key stored under the client's ID,
 * and answers the pairing and health requests. An attempt passes the cooldown, its source's limit
 * and the code check under the mutex, claims the code, stores the client with the mutex released,
 * and then renews the code. Attempts are counted per source and failures across all sources, both
 * over a sliding window.
 */
#include "HTTP/PairingService.hpp"

#include "HTTP/JSONReplies.hpp"
#include "HTTP/RequestAccess.hpp"
#include "Model/PairingCredentials.hpp"
#include "Model/ServerContract.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <cmath>

namespace tolvar {

namespace {

void logPairing(const std::string& message) { ServerLog::log(ServerLog::Category::system, message); }

// Keeps the times less than `window` seconds before now.
void prune(std::vector<Date>& times, Date now, double window) {
    // A time exactly `window` seconds old is dropped, which agrees with rateLimitedLocked: a
    // source that waits until its attempt's time plus the window is let through.
    std::erase_if(times, [&](Date time) { return !(time.secondsSince1970 > now.secondsSince1970 - window); });
}

// Called while another exception is being handled: a second failure here must not replace the
// error reply.
std::optional<std::string> readOnlyReasonQuietly(SQLiteLibraryStore& store) {
    try {
        return store.readOnlyReason();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

PairingService::PairingService(std::shared_ptr<SQLiteLibraryStore> store, NowFunction now)
    : store_(std::move(store)), now_(std::move(now)) {
    // No lock is needed, as no other thread can reach the object yet.
    renewCodeLocked(now_());
}

// The caller holds mutex_. Clearing the claim together with the code keeps codeClaimed_ a
// statement about the current code only.
void PairingService::renewCodeLocked(Date now) {
    code_ = PairingCredentials::pairingCode();
    expiresAt_ = Date{now.secondsSince1970 + kCodeLifetime};
    codeClaimed_ = false;
}

// The caller holds mutex_. The wait runs to the later of the cooldown's end and the moment the
// source falls below its own limit. It works on a copy of the attempts, so asking changes no
// counts.
PairingService::PairingResult PairingService::rateLimitedLocked(const std::string& source, Date now) {
    double allowedAt = cooldownUntil_ ? cooldownUntil_->secondsSince1970 : now.secondsSince1970;
    const auto found = attemptsBySource_.find(source);
    auto attempts = found == attemptsBySource_.end() ? std::vector<Date>{} : found->second;
    prune(attempts, now, kAttemptWindow);
    if (attempts.size() >= kAttemptsPerSource) {
        // The source may try again once enough of its attempts have left the window.
        std::sort(attempts.begin(), attempts.end());
        // With a limit of 3 and a window of 60 s, say, attempts at 10, 20, 30 and 40 pick index 1:
        // at 20 + 60 = 80 only those at 30 and 40 remain.
        allowedAt = std::max(allowedAt, attempts[attempts.size() - kAttemptsPerSource].secondsSince1970 +
                                            kAttemptWindow);
    }
    PairingResult result{PairingResult::Kind::rateLimited};
    result.retryAfter = allowedAt - now.secondsSince1970;
    return result;
}

std::string PairingService::currentCode() {
    const Date now = now_();
    std::lock_guard lock(mutex_);
    // An expired code is replaced when it is next asked for. The test is the exact opposite of the
    // one in pair, so a code returned here has not expired at `now`.
    if (now >= expiresAt_) renewCodeLocked(now);
    return code_;
}

PairingService::PairingResult PairingService::pair(std::string_view code, const UUID& clientID,
                                                   const std::string& label,
                                                   const std::string& sourceAddress) {
    const Date now = now_();
    std::string claimedCode;
    {
        std::lock_guard lock(mutex_);
        // Attempts turned away by the cooldown or the source's limit return before they are
        // recorded, so retrying early does not lengthen the wait.
        if (cooldownUntil_ && now < *cooldownUntil_) {
            logPairing("[SECURITY][PAIRING] event=attempt result=cooldown source=" + sourceAddress);
            return rateLimitedLocked(sourceAddress, now);
        }
        auto& attempts = attemptsBySource_[sourceAddress];
        prune(attempts, now, kAttemptWindow);
        if (attempts.size() >= kAttemptsPerSource) {
            logPairing("[SECURITY][PAIRING] event=attempt result=sourceRateLimited source=" + sourceAddress);
            return rateLimitedLocked(sourceAddress, now);
        }
        // Recorded before the code is checked, so successful pairings count towards the source's
        // limit too.
        attempts.push_back(now);

        // A claimed code is in use by a concurrent attempt and answers as a used one.
        const bool accepted = now < expiresAt_ && code == code_ && !codeClaimed_;
        if (!accepted) {
            // Failures are counted over all sources, so guesses spread over many addresses still
            // lead to the cooldown. The list is not cleared when a cooldown starts: failures still
            // inside the window afterwards count towards the next one.
            prune(failedAttempts_, now, kAttemptWindow);
            failedAttempts_.push_back(now);
            // If the limit were 10, the ninth failure would be answered as an invalid code and the
            // tenth would start the cooldown.
            if (failedAttempts_.size() < kFailuresBeforeCooldown) {
                logPairing("[SECURITY][PAIRING] event=attempt result=invalid source=" + sourceAddress);
                return {PairingResult::Kind::invalidCode};
            }
            cooldownUntil_ = Date{now.secondsSince1970 + kCooldown};
            logPairing("[SECURITY][PAIRING] event=attempt result=instanceCooldown failures=" +
                       std::to_string(failedAttempts_.size()));
            return rateLimitedLocked(sourceAddress, now);
        }
        // The claim keeps the code single-use while the mutex is released for the database write.
        // The copy lets the failure path tell whether the code has changed since.
        codeClaimed_ = true;
        claimedCode = code_;
    }

    PairingResult result{PairingResult::Kind::paired, PairingCredentials::token(),
                         PairingCredentials::signingKey()};
    try {
        store_->storePairedClient(clientID, label, result.token, result.signingKey,
                                  SQLiteLibraryStore::AccessScope::music);
    } catch (...) {
        // The code stays valid for the next attempt.
        std::lock_guard lock(mutex_);
        // currentCode may have renewed an expired code in the meantime; a claim on the new code
        // belongs to another attempt and must stay.
        if (code_ == claimedCode) codeClaimed_ = false;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Retires the used code and its claim together. The new lifetime counts from the start of
        // this call, not from the end of the database write.
        renewCodeLocked(now);
    }
    logPairing("[SECURITY][PAIRING] event=pair result=success source=" + sourceAddress);
    return result;
}

json::Json PairResponse::toJSON() const {
    return json::Json{{"clientID", clientID.uuidString()}, {"token", token},
                      {"signingKey", signingKey},          {"apiVersion", apiVersion},
                      {"serverVersion", serverVersion},    {"serverInstanceID", serverInstanceID}};
}

PrivateAPIResponse pairResponse(const PrivateAPIRequest& request, PairingService& pairing,
                                SQLiteLibraryStore& store, const std::string& serverVersion) {
    if (request.method != "POST") return replies::error(405, "methodNotAllowed", "Only POST is available.");
    std::string code;
    UUID clientID;
    std::string label;
    try {
        // The body is checked before pair is called, so a malformed request uses up none of the
        // source's attempts.
        const auto body = json::parse(request.body);
        code = json::required<std::string>(body, "code");
        clientID = json::required<UUID>(body, "clientID");
        label = json::required<std::string>(body, "clientLabel");
    } catch (const json::JsonError&) {
        return replies::error(400, "invalidRequest", "Expected code, clientID, and clientLabel JSON fields.");
    }
    if (text::trimmed(label).empty())
        return replies::error(400, "invalidRequest", "clientLabel must not be empty.");

    try {
        const auto result = pairing.pair(code, clientID, label, request.sourceAddress);
        switch (result.kind) {
        case PairingService::PairingResult::Kind::invalidCode:
            return replies::error(401, "pairingCodeInvalid", "The pairing code is invalid or expired.");
        case PairingService::PairingResult::Kind::rateLimited: {
            // A wait of 12.2 seconds is sent as 13, and anything under one second as 1, never 0.
            auto response =
                replies::error(429, "pairingRateLimited", "Too many pairing attempts; try again later.");
            // Whole seconds, rounded up so that a client waiting that long is let through.
            response.headers["Retry-After"] = std::to_string(
                std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(result.retryAfter))));
            return response;
        }
        case PairingService::PairingResult::Kind::paired: break;
        }
        // The client is already stored and the code used up by now, so a failure from here on does
        // not undo the pairing.
        const PairResponse reply{clientID,          result.token,
                                 result.signingKey, TolvarServerContract::apiVersion,
                                 serverVersion,     store.serverInstanceID()};
        auto response = replies::encoded(201, reply);
        // A reply that could not be encoded goes out as it is, without the session cookie.
        if (response.status != 201) return response;
        // The cookie carries the same token as the JSON body.
        response.headers["Set-Cookie"] = std::string(kWebSessionCookieName) + "=" + result.token +
                                         std::string(kWebSessionCookieAttributes) +
                                         std::string(secureCookieAttribute(request));
        return response;
    } catch (const std::exception& failure) {
        // A database nobody can write is the owner's to fix, not a fault of the server.
        if (const auto reason = readOnlyReasonQuietly(store))
            return replies::error(503, "databaseReadOnly", *reason);
        return replies::internalError(failure);
    }
}

PrivateAPIResponse healthResponse(const PrivateAPIRequest& request, const std::string& serverVersion) {
    // HEAD gets the same body as GET: the connection takes Content-Length from it and sends only
    // the head.
    if (request.method != "GET" && request.method != "HEAD")
        return replies::error(405, "methodNotAllowed", "Only GET and HEAD are available.");
    // Written directly: the administration application polls it.
    PrivateAPIResponse response;
    response.headers.emplace("Content-Type", replies::kJSONContentType);
    try {
        auto& body = response.body;
        // The fixed text takes 46 bytes, which leaves 18 for the API version and the quotes around
        // the server version; a longer result merely reallocates.
        body.reserve(64 + serverVersion.size());
        body += "{\"apiVersion\":";
        body += std::to_string(TolvarServerContract::apiVersion);
        body += ",\"serverVersion\":";
        replies::appendWireString(body, serverVersion);
        body += ",\"status\":\"ok\"}";
    } catch (const std::exception&) {
        // A failure part way would leave half an object, so the whole body is replaced with valid
        // JSON.
        response.body = "{}";
    }
    return response;
}

} // namespace tolvar
