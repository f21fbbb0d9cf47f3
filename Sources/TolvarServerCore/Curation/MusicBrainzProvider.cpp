/*
 * Looks up artists, release groups and front covers over HTTP and turns the replies into match and
 * offer values. A search builds a query text, sends it through one shared request path that waits
 * at the rate limiter and checks the status, then decodes the JSON body with the small helpers at
 * the top. A cover lookup waits at the same limiter but goes through the image download code.
 * Decoding is strict: a missing required key or a wrong type throws and ends the whole search,
 * while an absent optional value is tolerated.
 */
#include "Curation/MusicBrainzProvider.hpp"

#include "Curation/ImageDownload.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"

#include <algorithm>
#include <thread>

namespace tolvar {

namespace {

// "\" and the double quote would end or break the quoted phrase of the search syntax.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Request URLs are built by plain concatenation, so a root without its final "/" would run into
// the next path part.
std::string withTrailingSlash(std::string root) {
    if (root.empty() || root.back() != '/') root.push_back('/');
    return root;
}

std::string root(const std::map<std::string, std::string>& environment, const char* name,
                 const char* fallback, const char* path) {
    const auto found = environment.find(name);
    // The fallback is a complete URL and is returned as it stands; only a configured root gets the
    // path appended and is checked.
    if (found == environment.end() || found->second.empty()) return fallback;
    std::string value = found->second;
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    value += path;
    if (!HTTPClient::isPermittedURL(value))
        throw std::invalid_argument(std::string(name) +
                                    " must be an https URL (http only for a loopback host)");
    return value;
}

// Null counts as missing. The result refers into `object`, which must outlive it.
const json::Json& required(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) throw json::JsonError(std::string("missing key ") + key);
    return *found;
}

std::string requiredText(const json::Json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_string()) throw json::JsonError(std::string("expected text at ") + key);
    return value.get<std::string>();
}

// Absent or null: nothing. A value of another type fails the decoding.
const json::Json* optionalMember(const json::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::optional<std::int64_t> optionalInteger(const json::Json& object, const char* key) {
    const auto* value = optionalMember(object, key);
    if (value == nullptr) return std::nullopt;
    return json::Coding<std::int64_t>::read(*value);
}

// The array under `key`, or nothing when it is absent.
const json::Json* optionalArray(const json::Json& object, const char* key) {
    const auto* value = optionalMember(object, key);
    if (value != nullptr && !value->is_array())
        throw json::JsonError(std::string("expected an array at ") + key);
    return value;
}

json::Json parseObject(const std::string& body) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded value
    // and is reported as a JsonError like every other decoding failure here.
    auto top = json::Json::parse(body, nullptr, false);
    if (top.is_discarded()) throw json::JsonError("reply is not JSON");
    if (!top.is_object()) throw json::JsonError("reply is not a JSON object");
    return top;
}

void requireObject(const json::Json& element) {
    if (!element.is_object()) throw json::JsonError("expected an object");
}

} // namespace

void MusicBrainzRateLimiter::throttle() {
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minimumInterval_));
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    // Unused time is not saved up: after an idle spell the slot is simply now. With an interval of
    // 1.1 s, three callers arriving together at 0 get the slots 0, 1.1 and 2.2.
    const auto slot = lastSlot_ ? std::max(now, *lastSlot_ + interval) : now;
    lastSlot_ = slot;
    // Taken under the same lock as the slot, so ticket order and slot order agree.
    const auto ticket = nextTicket_++;
    // Callers leave in the order they came, and each waits a whole interval after the one before
    // actually left, so a caller that woke late cannot bring its successor closer to it.
    while (true) {
        // Only the caller whose turn it is waits against the clock; the others sleep until a
        // release. If the caller with slot 1.1 leaves late at 1.5, the next one waits until 2.6
        // instead of its slot 2.2.
        if (releasedTickets_ == ticket) {
            const auto earliest = lastRelease_ ? std::max(slot, *lastRelease_ + interval) : slot;
            // The clock is read again after every wake, since a condition variable may wake early.
            if (Clock::now() >= earliest) break;
            released_.wait_until(lock, earliest);
        } else {
            released_.wait(lock);
        }
    }
    // Read anew rather than reusing the slot, so the next caller's interval starts from the actual
    // departure.
    lastRelease_ = Clock::now();
    ++releasedTickets_;
    // All waiters share one condition variable and only one holds the next ticket; waking a single
    // one could pick the wrong thread and leave the right one asleep.
    released_.notify_all();
}

MusicBrainzConfiguration
MusicBrainzConfiguration::fromEnvironment(const std::map<std::string, std::string>& environment) {
    MusicBrainzConfiguration configuration;
    configuration.baseURL = root(environment, "TOLVAR_MUSICBRAINZ_URL", kDefaultBaseURL, "/ws/2/");
    configuration.coverArtURL =
        root(environment, "TOLVAR_COVER_ART_URL", kDefaultCoverArtURL, "/release-group/");
    if (const auto found = environment.find("TOLVAR_MUSICBRAINZ_CONTACT");
        found != environment.end() && !found->second.empty())
        configuration.contact = found->second;
    return configuration;
}

std::string MusicBrainzConfiguration::userAgent() const {
    return std::string(MusicBrainzProvider::kProductUserAgent) + " (" + contact + ")";
}

// Only the two roots are taken from the configuration; its contact has no effect here, because the
// user agent arrives as a separate argument.
MusicBrainzProvider::MusicBrainzProvider(std::shared_ptr<HTTPClient> session, std::string userAgent,
                                         std::shared_ptr<MusicBrainzRateLimiter> rateLimiter,
                                         MusicBrainzConfiguration configuration)
    : session_(std::move(session)), userAgent_(std::move(userAgent)), rateLimiter_(std::move(rateLimiter)),
      baseURL_(withTrailingSlash(std::move(configuration.baseURL))),
      coverArtURL_(withTrailingSlash(std::move(configuration.coverArtURL))) {}

// Every call creates a new limiter, so requests are spaced only among users of the same returned
// instance.
std::shared_ptr<MusicBrainzProvider> MusicBrainzProvider::fromEnvironment() {
    const auto configuration = MusicBrainzConfiguration::fromEnvironment(processEnvironment());
    return std::make_shared<MusicBrainzProvider>(
        HTTPClient::shared(), configuration.userAgent(),
        std::make_shared<MusicBrainzRateLimiter>(kServerRateInterval), configuration);
}

std::string MusicBrainzProvider::artistQuery(const std::string& name) { return "artist:" + quoted(name); }

std::string MusicBrainzProvider::releaseQuery(const std::string& title, const std::string& artistName,
                                              const std::optional<std::string>& artistMBID) {
    std::string query = "release:" + quoted(title) + " AND artist:" + quoted(artistName);
    // Anything but an identifier would change the meaning of the query.
    if (artistMBID && UUID::parse(*artistMBID)) query += " AND arid:" + *artistMBID;
    return query;
}

// "1997-05-21" gives 1997, while "97", "199?" and an empty text have fewer than four digits and
// give nothing. "0999" passes the digit test but falls below the range.
std::optional<std::int64_t> MusicBrainzProvider::releaseYear(const std::string& firstReleaseDate) {
    std::string digits;
    for (char c : firstReleaseDate.substr(0, 4))
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() != 4) return std::nullopt;
    const int year = std::stoi(digits);
    if (year < 1000 || year > 2100) return std::nullopt;
    return year;
}

std::string MusicBrainzProvider::searchBody(const std::string& entity, const std::string& query) {
    const std::string url =
        baseURL_ + entity + "?query=" + HTTPClient::percentEncoded(query) + "&fmt=json&inc=tags&limit=10";
    HTTPClient::Request request;
    request.headers = {{"User-Agent", userAgent_}, {"Accept", "application/json"}};
    request.timeoutSeconds = kRequestTimeout;
    request.maximumRedirects = ImageDownload::kMaximumRedirects; // the same bound as any other request
    // A search reply of ten hits is a few kilobytes; a larger one is refused, not held in memory.
    request.maximumBodyBytes = kMaximumSearchReplyBytes;
    // Waits only once the request is ready, so little time passes between release and sending. The
    // slot is used up even if the request then fails.
    rateLimiter_->throttle();
    HTTPReply reply;
    try {
        reply = session_->get(url, request);
    } catch (const HTTPClient::RefusedError&) {
        throw MusicBrainzProviderError(MusicBrainzProviderError::Code::httpFailure);
    }
    // Checked before any parsing, so the body of an error reply is never decoded as a result.
    if (reply.status < 200 || reply.status > 299)
        throw MusicBrainzProviderError(MusicBrainzProviderError::Code::httpFailure);
    return std::move(reply.body);
}

std::vector<MetadataArtistMatch> MusicBrainzProvider::searchArtist(const std::string& normalizedName) {
    const auto top = parseObject(searchBody("artist", artistQuery(normalizedName)));
    std::vector<MetadataArtistMatch> matches;
    if (const auto* artists = optionalArray(top, "artists")) {
        for (const auto& element : *artists) {
            requireObject(element);
            MetadataArtistMatch match;
            match.mbid = requiredText(element, "id");
            match.name = requiredText(element, "name");
            // A score of 87 becomes 0.87; an absent one becomes 0.
            match.score = static_cast<double>(optionalInteger(element, "score").value_or(0)) / 100.0;
            matches.push_back(std::move(match));
        }
    }
    return matches;
}

std::vector<MetadataReleaseMatch>
MusicBrainzProvider::searchRelease(const std::string& title, const std::string& artistName,
                                   const std::optional<std::string>& artistMBID,
                                   const std::optional<std::int64_t>& releaseYearFilter) {
    const auto top = parseObject(searchBody("release-group", releaseQuery(title, artistName, artistMBID)));
    std::vector<MetadataReleaseMatch> matches;
    const auto* groups = optionalArray(top, "release-groups");
    if (groups == nullptr) return matches;
    for (const auto& element : *groups) {
        requireObject(element);
        MetadataReleaseMatch match;
        match.releaseGroupID = requiredText(element, "id");
        // The search asks for release groups, so no single release is known and the group's
        // identifier fills both fields.
        match.releaseID = match.releaseGroupID;
        match.title = requiredText(element, "title");
        // This is the caller's own text, not a name from the reply, so it does not confirm who the
        // artist is.
        match.artistName = artistName;
        if (const auto* date = optionalMember(element, "first-release-date")) {
            if (!date->is_string()) throw json::JsonError("expected text at first-release-date");
            match.releaseYear = releaseYear(date->get<std::string>());
        }
        if (const auto* tags = optionalArray(element, "tags")) {
            std::optional<std::int64_t> bestCount;
            for (const auto& tag : *tags) {
                requireObject(tag);
                auto name = requiredText(tag, "name");
                const auto count = optionalInteger(tag, "count").value_or(0);
                // The first tag is taken whatever its count, and a later one must be strictly
                // higher. Counts of rock 5, pop 7 and jazz 7 give pop.
                if (!bestCount || count > *bestCount) {
                    bestCount = count;
                    match.genre = std::move(name);
                }
            }
        }
        match.score = static_cast<double>(optionalInteger(element, "score").value_or(0)) / 100.0;
        // Only a known, different year excludes a group: a filter of 1997 drops 1998 but keeps an
        // undated group. The filter runs on the at most ten hits requested, so it can leave few or
        // none.
        if (releaseYearFilter && match.releaseYear && *match.releaseYear != *releaseYearFilter) continue;
        matches.push_back(std::move(match));
    }
    return matches;
}

std::vector<MetadataArtworkOffer> MusicBrainzProvider::artwork(const std::string& releaseGroupID) {
    const std::string url =
        coverArtURL_ + HTTPClient::percentEncoded(releaseGroupID) + "/front?maxheight=1000";
    rateLimiter_->throttle();
    // The download shows that a cover can be fetched and supplies its content type; the offer
    // carries the requested URL, not the image bytes.
    const auto reply = ImageDownload::fetch(*session_, url, {}, kRequestTimeout);
    if (!reply) return {};
    MetadataArtworkOffer offer{url, std::nullopt};
    if (const auto* type = reply->header("content-type")) offer.mimeType = *type;
    return {offer};
}

} // namespace tolvar
