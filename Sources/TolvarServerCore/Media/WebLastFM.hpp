#pragma once

#include "HTTP/Clock.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/DispatchTimer.hpp"
#include "Platform/Json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar {

// The Last.fm application credentials and service addresses, read from the environment once.
// Any thread.
namespace LastFMApplication {

// TOLVAR_LASTFM_API_KEY and TOLVAR_LASTFM_SECRET; empty when unset. No value is built in.
const std::string& apiKey();
const std::string& secret();

// TOLVAR_LASTFM_API_URL (the "/2.0/" endpoint) and TOLVAR_LASTFM_AUTH_URL (the "/api/auth/" page),
// defaulting to the public service. Absent when the configured value is unusable: not https (plain
// http only for a loopback host), unparsable, or with another path; one system line says so.
const std::optional<std::string>& apiURL();
const std::optional<std::string>& authURL();

// The checks behind apiURL and authURL, for one value.
std::optional<std::string> usableServiceURL(const std::string& text, std::string_view requiredPath);

} // namespace LastFMApplication

// Linked Last.fm accounts per API token, their queues of listens, and the 30-second drain that submits
// them. The store lives in ".tolvar-lastfm/accounts.json" beside the database (folder 0700, file 0600).
// Any thread for the public members; everything they touch runs on the serial queue `work_`, except
// the status read, which copies its account under `accountsMutex_` (taken by `work_` to change one).
class WebLastFM final {
public:
    using Parameters = std::map<std::string, std::string>;
    // Replaces the HTTP exchange of a call: takes the method name and the caller's parameters.
    using Transport = std::function<json::Json(const std::string& method, const Parameters& parameters)>;

    // A failure reported by the service (its error number) or -1 for transport, status or format.
    class APIError : public std::runtime_error {
    public:
        explicit APIError(std::int64_t code);
        std::int64_t code() const noexcept { return code_; }

    private:
        std::int64_t code_;
    };

    struct Event {
        std::string id;
        std::string artist;
        std::string track;
        std::string album;
        std::optional<std::string> albumArtist;
        std::optional<std::int64_t> trackNumber;
        std::int64_t timestamp = 0;
        double duration = 0;

        json::Json toJSON() const;
        // Throws json::JsonError on a missing or mistyped member.
        static Event fromJSON(const json::Json& j);
        friend bool operator==(const Event&, const Event&) = default;
    };

    struct Account {
        std::string username;
        std::string session;
        bool enabled = false;
        std::string token;
        Date tokenDate = Date::distantPast();
        std::vector<Event> pending;
        std::vector<std::string> submitted;
        Date retryAt = Date::distantPast();
        std::int64_t failures = 0;
        std::string message;

        json::Json toJSON() const;
        static Account fromJSON(const json::Json& j);
        friend bool operator==(const Account&, const Account&) = default;
    };

    static constexpr std::size_t kBatchSize = 50;
    static constexpr std::size_t kMaximumQueued = 10000;
    static constexpr std::size_t kMaximumSubmitted = 10000;
    static constexpr std::chrono::seconds kDrainInterval{30};

    // Never fails: a store that cannot be prepared or read leaves storageAvailable() false. The
    // transport and clock are test seams; the server passes none and the wall clock.
    WebLastFM(const std::filesystem::path& directory, std::string apiKey, std::string secret, bool startTimer,
              Transport transport = nullptr, NowFunction now = systemClock());
    ~WebLastFM();
    WebLastFM(const WebLastFM&) = delete;
    WebLastFM& operator=(const WebLastFM&) = delete;

    // One web action, run on `work_` while the caller waits; the status read is answered at once,
    // without the queue. Never throws.
    PrivateAPIResponse handle(const PrivateAPIRequest& request, const std::string& token);
    // GET of the "status" action.
    static bool isStatusRead(const PrivateAPIRequest& request);

    bool storageAvailable() const noexcept { return storageAvailable_; }
    const std::filesystem::path& file() const noexcept { return file_; }

    // The account identifier of an API token: lower-case hexadecimal SHA-256 of its bytes.
    static std::string accountID(const std::string& token);
    // The Last.fm call signature: MD5 over the sorted name-value pairs (without "format", "callback"
    // and "api_sig") followed by the secret.
    static std::string signature(const Parameters& parameters, const std::string& secret);
    // The form body of a call: names sorted by code point, both sides percent-encoded.
    static std::string formBody(const Parameters& parameters);

    // Test seams: one drain pass on `work_` now, and a copy of an account.
    void drainNow();
    std::optional<Account> account(const std::string& accountID);

private:
    // The steps of one web action, in the order perform() takes them.
    PrivateAPIResponse perform(const PrivateAPIRequest& request, const std::string& token);
    Account storedAccount(const std::string& identifier) const;
    std::optional<PrivateAPIResponse> refuseRequest(const PrivateAPIRequest& request) const;
    PrivateAPIResponse statusReply(const std::string& identifier, const Account& account, Date current) const;
    std::optional<PrivateAPIResponse> refuseAction(const std::string& method, std::string_view action) const;
    PrivateAPIResponse runAction(std::string_view action, const std::string& identifier, Account& account,
                                 const json::Json& body, Date current);
    PrivateAPIResponse connect(const std::string& identifier, Account& account, Date current);
    PrivateAPIResponse complete(const std::string& identifier, Account& account, Date current);
    PrivateAPIResponse listen(bool nowPlaying, const std::string& identifier, Account& account,
                              const json::Json& body, Date current);
    PrivateAPIResponse reportNowPlaying(const std::string& identifier, Account& account, const Event& event);
    PrivateAPIResponse queueScrobble(const std::string& identifier, Account& account, Event event,
                                     Date current);
    PrivateAPIResponse failedActionReply(const std::exception& failure, const std::string& identifier,
                                         Account& account);
    void storeAndSave(const std::string& identifier, const Account& account);
    // The only way `work_` changes `accounts_` once the store is loaded.
    void putAccount(const std::string& identifier, Account account);
    json::Json call(const std::string& method, Parameters parameters);
    json::Json exchange(const std::string& url, const std::string& body);
    void save();
    void drain();
    void drainAccount(const std::string& identifier, Account account);
    Date now() const { return now_(); }
    // A key and a secret to call the service with (or a transport standing in for it).
    bool configured() const { return transport_ || (!apiKey_.empty() && !secret_.empty()); }

    SerialQueue work_;
    std::filesystem::path file_;
    // Changed on `work_` under `accountsMutex_`; read there without it, elsewhere with it.
    std::map<std::string, Account> accounts_;
    mutable std::mutex accountsMutex_;
    std::unique_ptr<DispatchTimer> timer_;
    std::string apiKey_;
    std::string secret_;
    Transport transport_;
    bool storageAvailable_ = true;
    NowFunction now_;
};

} // namespace tolvar
