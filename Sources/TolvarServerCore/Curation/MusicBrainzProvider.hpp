#pragma once

#include "Curation/MetadataProvider.hpp"
#include "Platform/HTTPClient.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvar {

// Paces the requests of one client. Each caller reserves the next free slot on a monotonic clock,
// max(now, previous slot + interval), and waits for it and for a whole interval after the previous
// caller left; so no two requests through one limiter leave closer together than the interval,
// however many threads wait at once.
// Any thread: the state is guarded by `mutex_`, which waiting callers release.
class MusicBrainzRateLimiter {
public:
    explicit MusicBrainzRateLimiter(double minimumInterval) : minimumInterval_(minimumInterval) {}

    double minimumInterval() const noexcept { return minimumInterval_; }
    // Returns when the caller may send its request. Never throws.
    void throttle();

private:
    using Clock = std::chrono::steady_clock;
    const double minimumInterval_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::optional<Clock::time_point> lastSlot_;
    std::optional<Clock::time_point> lastRelease_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t releasedTickets_ = 0;
};

// Where the client sends its requests and how it names itself.
// Any thread (plain value).
struct MusicBrainzConfiguration {
    static constexpr const char* kDefaultBaseURL = "https://musicbrainz.org/ws/2/";
    static constexpr const char* kDefaultCoverArtURL = "https://coverartarchive.org/release-group/";
    static constexpr const char* kDefaultContact = "https://tolvar.invalid/contact";

    std::string baseURL = kDefaultBaseURL;         // ends in "/ws/2/"
    std::string coverArtURL = kDefaultCoverArtURL; // ends in "/release-group/"
    std::string contact = kDefaultContact;

    // TOLVAR_MUSICBRAINZ_URL and TOLVAR_COVER_ART_URL (roots; the paths are appended) and
    // TOLVAR_MUSICBRAINZ_CONTACT. Throws std::invalid_argument for a root that is neither https nor
    // http to a loopback host.
    static MusicBrainzConfiguration fromEnvironment(const std::map<std::string, std::string>& environment);

    // "TolvarServer/0.1.0 (<contact>)".
    std::string userAgent() const;
};

// Any thread (plain value).
class MusicBrainzProviderError : public std::runtime_error {
public:
    enum class Code { httpFailure };
    explicit MusicBrainzProviderError(Code code)
        : std::runtime_error("MusicBrainz request failed."), code_(code) {}
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// The client of the MusicBrainz web service and the Cover Art Archive.
// Any thread: the configuration is fixed; the client and the limiter are shared and thread-safe.
class MusicBrainzProvider final : public MetadataProvider {
public:
    static constexpr const char* kProductUserAgent = "TolvarServer/0.1.0";
    static constexpr double kRequestTimeout = 60;
    static constexpr std::size_t kMaximumSearchReplyBytes = 4 * 1024 * 1024;

    MusicBrainzProvider(std::shared_ptr<HTTPClient> session, std::string userAgent,
                        std::shared_ptr<MusicBrainzRateLimiter> rateLimiter,
                        MusicBrainzConfiguration configuration = {});

    static constexpr double kServerRateInterval = 1.1;

    // The client every part of the server uses: the shared HTTP client, the roots and contact of this
    // process's environment and a limiter of its own of 1.1 s. Throws std::invalid_argument for a
    // root that is neither https nor http to a loopback host.
    static std::shared_ptr<MusicBrainzProvider> fromEnvironment();

    std::string providerName() const override { return "musicbrainz"; }
    const std::string& userAgent() const noexcept { return userAgent_; }
    const std::string& baseURL() const noexcept { return baseURL_; }
    const std::string& coverArtURL() const noexcept { return coverArtURL_; }
    const std::shared_ptr<MusicBrainzRateLimiter>& rateLimiter() const noexcept { return rateLimiter_; }

    // Throw HTTPClient::TransportError, MusicBrainzProviderError, json::JsonError.
    std::vector<MetadataArtistMatch> searchArtist(const std::string& normalizedName) override;
    std::vector<MetadataReleaseMatch> searchRelease(const std::string& title, const std::string& artistName,
                                                    const std::optional<std::string>& artistMBID,
                                                    const std::optional<std::int64_t>& releaseYear) override;
    // No offer or one. Throws HTTPClient::TransportError.
    std::vector<MetadataArtworkOffer> artwork(const std::string& releaseGroupID) override;

    // The search texts, with "\" and the double quote escaped inside the quoted phrases.
    static std::string artistQuery(const std::string& name);
    static std::string releaseQuery(const std::string& title, const std::string& artistName,
                                    const std::optional<std::string>& artistMBID);
    // The year of a "first-release-date": its first four characters, digits only, 1000...2100.
    static std::optional<std::int64_t> releaseYear(const std::string& firstReleaseDate);

private:
    std::string searchBody(const std::string& entity, const std::string& query);

    std::shared_ptr<HTTPClient> session_;
    std::string userAgent_;
    std::shared_ptr<MusicBrainzRateLimiter> rateLimiter_;
    std::string baseURL_;
    std::string coverArtURL_;
};

} // namespace tolvar
