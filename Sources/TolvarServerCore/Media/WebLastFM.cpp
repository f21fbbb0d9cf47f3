/*
 * Links web player users to Last.fm accounts, queues their finished listens and sends them on in
 * batches. A request enters through handle(), which answers a status read on the caller's thread
 * and runs the other actions on the work_ queue, where the timer's drain() runs too. An action or
 * a drain changes its own copy of an account, puts it back with putAccount() and writes the whole
 * map with save(). Those writes to accounts_ happen on work_, so code there reads the map without
 * accountsMutex_, while a status read on another thread takes the mutex. Linking takes two steps
 * in order: connect() stores a request token, and complete() trades it for a session.
 */
#include "Media/WebLastFM.hpp"

#include "HTTP/APIPaths.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/HTTPClient.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

namespace tolvar {

namespace {

using json::Json;

// Dates in the account file count from 2001-01-01T00:00:00Z.
constexpr double kReferenceDateOffset = 978'307'200;
// Seconds. The same hour limits the life of a request token and, in drainAccount(), holds back an
// account with deferred listens.
constexpr double kAuthorisationLifetime = 3600;

// The path of each default has to equal the path that apiURL() and authURL() require, since the
// defaults go through the same check as a configured address.
constexpr std::string_view kDefaultAPIURL = "https://ws.audioscrobbler.com/2.0/";
constexpr std::string_view kDefaultAuthURL = "https://www.last.fm/api/auth/";

constexpr std::string_view kMissingHeader = "Missing Web request header.";
constexpr std::string_view kStorageUnavailable =
    "Last.fm account storage is unavailable. Check NAS data directory permissions.";
constexpr std::string_view kPOSTRequired = "POST required.";
constexpr std::string_view kUnknownAction = "Unknown Last.fm action.";
constexpr std::string_view kNotLinked = "Connect and enable this Last.fm account first.";
constexpr std::string_view kInvalidEvent = "Invalid listening event.";
constexpr std::string_view kInvalidOrFull = "Invalid event or queue full.";
constexpr std::string_view kNotConfigured = "Last.fm is not configured on this server.";
constexpr std::string_view kNotApproved =
    "Authorization is not approved yet. Approve in Last.fm, then try again.";

// An unset variable and an empty one both come back as an empty string. The value is copied
// because getenv's storage may change later.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Account state must not be cached, hence no-store. The replace handler turns invalid UTF-8 into
// the replacement character, where the default handler would throw in the middle of answering.
PrivateAPIResponse reply(int status, const Json& object) {
    PrivateAPIResponse response;
    response.status = status;
    response.headers.emplace("Content-Type", "application/json");
    response.headers.emplace("Cache-Control", "no-store");
    response.body = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

PrivateAPIResponse message(int status, std::string_view text) {
    return reply(status, Json{{"message", std::string(text)}});
}

PrivateAPIResponse ok() { return reply(200, Json{{"ok", true}}); }

// A number of whole seconds for the service: the fraction dropped, negative as 0, and values past the
// 64-bit range clamped (a bare conversion of those would be undefined).
std::int64_t wholeSeconds(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(seconds > 0)) return 0;
    // As a double this literal is exactly 2^63, the first value that no longer fits, so the test
    // has to be >= and not >. An ordinary 245.9 passes both tests and becomes 245.
    if (seconds >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds);
}

// Rounds down instead of toward zero, so -0.5 gives -1. There is no clamping here: the argument is
// expected to be a clock reading.
std::int64_t wholeSecondsNow(Date now) { return static_cast<std::int64_t>(std::floor(now.secondsSince1970)); }

// This and the next function are inverses and must share the offset. Unix time 978307260 is stored
// as 60 and read back as 978307260.
double referenceSeconds(Date date) { return date.secondsSince1970 - kReferenceDateOffset; }
Date fromReferenceSeconds(double seconds) { return Date{seconds + kReferenceDateOffset}; }

// JSON integers only; a number with a fraction or a string does not qualify.
std::int64_t readInteger(const Json& j) { return json::Coding<std::int64_t>::read(j); }

// A member read as text and then as a decimal integer, so that a JSON number and a string of digits
// both serve; anything else (a missing member included) is absent.
std::optional<std::int64_t> countMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_integer()) return found->get<std::int64_t>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // The counts and codes in a reply may arrive as strings, so "5" serves as 5 here.
    if (found->is_string()) return parseWholeInteger(found->get<std::string>());
    return std::nullopt;
}

// Limits count what a reader sees as one character, not bytes: an "e" followed by a combining
// accent counts once.
std::size_t characterCount(std::string_view text) { return text::graphemeClusters(text).size(); }

// The checks that now-playing and scrobble share. An empty album is allowed, and a track number of
// 0 passes but is left out of the calls. The rules on length of play and timestamp apply to
// scrobbles alone and sit in queueScrobble().
bool isValidEvent(const WebLastFM::Event& event) {
    if (text::trimmed(event.artist).empty() || text::trimmed(event.track).empty()) return false;
    if (characterCount(event.artist) > 1000 || characterCount(event.track) > 1000 ||
        characterCount(event.album) > 1000)
        return false;
    if (event.albumArtist && characterCount(*event.albumArtist) > 1000) return false;
    if (characterCount(event.id) > 100) return false;
    // JSON cannot express infinity or NaN. The writer would put null in the account file, and the
    // next load would find no number there.
    if (!std::isfinite(event.duration)) return false;
    if (event.trackNumber && *event.trackNumber < 0) return false;
    return true;
}

// Gives the address from the environment or the default, or nothing after logging when it fails
// the check. The callers keep the result in a static, so the warning is logged once for each
// address.
std::optional<std::string> configuredURL(const char* variable, std::string_view fallback,
                                         std::string_view requiredPath) {
    // Only an unset variable selects the default. One that is set but empty is taken as the
    // address and found unusable.
    const char* value = std::getenv(variable);
    const std::string text = value ? std::string(value) : std::string(fallback);
    auto usable = LastFMApplication::usableServiceURL(text, requiredPath);
    if (!usable)
        ServerLog::log(ServerLog::Category::system,
                       std::string("Last.fm address ") + variable + " is unusable; Last.fm calls will fail.");
    return usable;
}

// MARK: - Drain steps

// The first `count` queued listens as one call's members, each name indexed by its place in the batch.
WebLastFM::Parameters scrobbleParameters(const WebLastFM::Account& account, std::size_t count) {
    // The caller must keep count within pending.size(), as the queue is indexed without a check.
    // The queue's order becomes the batch order, which readScrobbleReply() later relies on to
    // match results to listens.
    WebLastFM::Parameters parameters{{"sk", account.session}};
    for (std::size_t index = 0; index < count; ++index) {
        const auto& event = account.pending[index];
        // For index 3 this is "3]", which makes names such as "artist[3]" and "track[3]".
        const auto suffix = std::to_string(index) + "]";
        parameters["artist[" + suffix] = event.artist;
        parameters["track[" + suffix] = event.track;
        parameters["album[" + suffix] = event.album;
        parameters["timestamp[" + suffix] = std::to_string(event.timestamp);
        // Optional values are left out when they say nothing, so a batch may have "albumArtist[0]"
        // and "albumArtist[2]" without a "[1]" between them.
        if (event.albumArtist && !event.albumArtist->empty())
            parameters["albumArtist[" + suffix] = *event.albumArtist;
        if (event.trackNumber && *event.trackNumber > 0)
            parameters["trackNumber[" + suffix] = std::to_string(*event.trackNumber);
        if (event.duration > 0)
            parameters["duration[" + suffix] = std::to_string(wholeSeconds(event.duration));
    }
    return parameters;
}

// What a scrobble reply says of one batch.
struct ScrobbleOutcome {
    // Both counts are the service's own totals and serve only the account's message. What leaves
    // the queue is decided by the collected identifiers.
    std::int64_t accepted = 0;
    std::int64_t ignored = 0;
    // The identifiers of the listens the service dealt with, in queue order.
    std::vector<std::string> collected;
};

// The reply's results: one object stands for a list of one. Throws APIError(-1) on a list holding
// anything but objects.
std::vector<Json> scrobbleResults(const Json& scrobbles) {
    // A missing member, or one that is neither a list nor an object, gives an empty list. The
    // caller's size check then refuses it, because a batch is not empty.
    std::vector<Json> results;
    if (const auto scrobble = scrobbles.find("scrobble"); scrobble != scrobbles.end()) {
        if (scrobble->is_array()) {
            // Only an array of objects is a list of results; anything in it that is no object
            // makes the reply unreadable, and the batch stays queued.
            for (const auto& item : *scrobble) {
                if (!item.is_object()) throw WebLastFM::APIError(-1);
                results.push_back(item);
            }
        } else if (scrobble->is_object()) {
            results.push_back(*scrobble);
        }
    }
    return results;
}

// Results are matched to the batch by position. Throws APIError(-1) on a reply that does not account
// for every listen sent, so that the whole batch stays queued.
ScrobbleOutcome readScrobbleReply(const Json& reply, const std::vector<WebLastFM::Event>& pending,
                                  std::size_t count) {
    const auto scrobbles = reply.find("scrobbles");
    if (scrobbles == reply.end() || !scrobbles->is_object()) throw WebLastFM::APIError(-1);
    const auto attributes = scrobbles->find("@attr");
    if (attributes == scrobbles->end() || !attributes->is_object()) throw WebLastFM::APIError(-1);
    const auto accepted = countMember(*attributes, "accepted");
    const auto ignored = countMember(*attributes, "ignored");
    // For a batch of 3, accepted 2 and ignored 1 pass, while accepted 2 and ignored 0 do not.
    if (!accepted || !ignored || *accepted + *ignored != static_cast<std::int64_t>(count))
        throw WebLastFM::APIError(-1);
    const auto results = scrobbleResults(*scrobbles);
    // The totals can add up while the list is short, and the loop below indexes results by batch
    // position, so the length needs its own check.
    if (results.size() != count) throw WebLastFM::APIError(-1);

    ScrobbleOutcome outcome{*accepted, *ignored, {}};
    for (std::size_t index = 0; index < count; ++index) {
        const auto ignoredMessage = results[index].find("ignoredMessage");
        // A result without an ignoredMessage object is treated as an empty one. It then has no
        // code, and the whole reply is refused below.
        const Json detail = ignoredMessage != results[index].end() && ignoredMessage->is_object()
                                ? *ignoredMessage
                                : Json::object();
        const auto code = countMember(detail, "code");
        // Nothing has been changed in the account yet, so throwing at the last result is as
        // harmless to the queue as throwing at the first.
        if (!code) throw WebLastFM::APIError(-1);
        // Codes 4 and 5 defer a listen; every other code means the service is done with it.
        if (*code == 4 || *code == 5) continue;
        // Listens a, b, c with codes 0, 5, 1 leave a and c here, and b stays queued. An ignored
        // listen counts as dealt with, since sending it again would not help.
        outcome.collected.push_back(pending[index].id);
    }
    return outcome;
}

// Moves the dealt-with listens from the queue to the list of sent identifiers. They are removed by
// identifier and not by count from the front, because a deferred listen may stand between two
// collected ones.
void recordScrobbled(WebLastFM::Account& account, const ScrobbleOutcome& outcome) {
    const std::set<std::string> collected(outcome.collected.begin(), outcome.collected.end());
    std::erase_if(account.pending,
                  [&](const WebLastFM::Event& event) { return collected.contains(event.id); });
    // queueScrobble() searches this list to recognise a listen that is sent again. New identifiers
    // go to the end, so the oldest are at the front.
    account.submitted.insert(account.submitted.end(), outcome.collected.begin(), outcome.collected.end());
    // Drops the oldest identifiers beyond the limit. A repeat of a listen that has fallen off the
    // list is no longer recognised.
    if (account.submitted.size() > WebLastFM::kMaximumSubmitted)
        account.submitted.erase(account.submitted.begin(),
                                account.submitted.end() -
                                    static_cast<std::ptrdiff_t>(WebLastFM::kMaximumSubmitted));
    // Clearing the count makes the next failure start again from the shortest wait.
    account.failures = 0;
    account.retryAt = Date::distantPast();
    account.message = outcome.ignored == 0 ? std::string("Listening history synced.")
                                           : "Last.fm accepted " + std::to_string(outcome.accepted) +
                                                 ", ignored " + std::to_string(outcome.ignored) + " tracks.";
}

// Each failure in a row doubles the wait, from two minutes up to four hours; an expired session
// (code 9) cannot succeed again, so the account is switched off until the user reconnects.
void recordDrainFailure(WebLastFM::Account& account, std::int64_t failureCode, Date current) {
    account.failures += 1;
    // The first failure gives 60 * 2 = 120 seconds and the seventh 60 * 128 = 7680. The eighth
    // would give 15360 and is cut to 14400. Capping the exponent also stops a long run of failures
    // from shifting past the width of the integer.
    const auto exponent = std::min<std::int64_t>(account.failures, 8);
    const double delay = std::min(60.0 * static_cast<double>(std::int64_t{1} << exponent), 14400.0);
    account.retryAt = Date{current.secondsSince1970 + delay};
    account.message = "Sync failed (" + std::to_string(failureCode) + "); queued for retry.";
    if (failureCode == 9) {
        // The queue is kept. If the same user links again, complete() leaves it in place and the
        // listens go out then.
        account.session.clear();
        account.enabled = false;
        account.message = "Last.fm authorization expired. Reconnect to sync.";
    }
}

} // namespace

// MARK: - Settings

namespace LastFMApplication {

// Read from the environment at the first call and kept, so a later change of the variable has no
// effect until a restart.
const std::string& apiKey() {
    static const std::string value = environmentValue("TOLVAR_LASTFM_API_KEY");
    return value;
}

const std::string& secret() {
    static const std::string value = environmentValue("TOLVAR_LASTFM_SECRET");
    return value;
}

// An unusable address is kept as nothing for the life of the process, and call() then fails
// without trying the network.
const std::optional<std::string>& apiURL() {
    static const auto value = configuredURL("TOLVAR_LASTFM_API_URL", kDefaultAPIURL, "/2.0/");
    return value;
}

// connect() appends the query straight to this address, which works because the check lets no
// query or fragment through.
const std::optional<std::string>& authURL() {
    static const auto value = configuredURL("TOLVAR_LASTFM_AUTH_URL", kDefaultAuthURL, "/api/auth/");
    return value;
}

// Accepts a permitted address whose whole remainder after the host equals requiredPath. With
// "/2.0/", an address ending in "/2.0" or "/2.0/?x=1" is refused.
std::optional<std::string> usableServiceURL(const std::string& text, std::string_view requiredPath) {
    if (!HTTPClient::isPermittedURL(text)) return std::nullopt;
    const auto authority = text.find("://");
    if (authority == std::string::npos) return std::nullopt;
    // The search starts after the three characters of "://"; otherwise it would find the slashes
    // of the scheme and not the start of the path.
    const auto path = text.find('/', authority + 3);
    if (path == std::string::npos || std::string_view(text).substr(path) != requiredPath) return std::nullopt;
    return text;
}

} // namespace LastFMApplication

// MARK: - Records

WebLastFM::APIError::APIError(std::int64_t code)
    : std::runtime_error("Last.fm error " + std::to_string(code)), code_(code) {}

// Absent optional members are left out instead of being written as null. fromJSON() reads both
// forms as absent.
Json WebLastFM::Event::toJSON() const {
    Json j = {{"id", id},       {"artist", artist},       {"track", track},
              {"album", album}, {"timestamp", timestamp}, {"duration", duration}};
    if (albumArtist) j["albumArtist"] = *albumArtist;
    if (trackNumber) j["trackNumber"] = *trackNumber;
    return j;
}

// Reads both a stored listen and the body of a listening request, and ignores members it does not
// know, such as the body's username. A missing member throws: listen() turns that into a 400,
// while the constructor treats the account file as unreadable.
WebLastFM::Event WebLastFM::Event::fromJSON(const Json& j) {
    json::requireObject(j);
    // Returns a reference into j, so the value is read without a copy. The const object has no
    // inserting lookup, hence find and an explicit error.
    const auto member = [&](const char* name) -> const Json& {
        const auto found = j.find(name);
        if (found == j.end()) throw json::JsonError(std::string("missing ") + name);
        return *found;
    };
    Event event;
    event.id = json::Coding<std::string>::read(member("id"));
    event.artist = json::Coding<std::string>::read(member("artist"));
    event.track = json::Coding<std::string>::read(member("track"));
    event.album = json::Coding<std::string>::read(member("album"));
    event.timestamp = readInteger(member("timestamp"));
    event.duration = json::Coding<double>::read(member("duration"));
    if (const auto found = j.find("albumArtist"); found != j.end() && !found->is_null())
        event.albumArtist = json::Coding<std::string>::read(*found);
    if (const auto found = j.find("trackNumber"); found != j.end() && !found->is_null())
        event.trackNumber = readInteger(*found);
    return event;
}

Json WebLastFM::Account::toJSON() const {
    Json events = Json::array();
    for (const auto& event : pending)
        events.push_back(event.toJSON());
    // Dates are written in reference seconds and must be read back with fromReferenceSeconds().
    return Json{{"username", username},
                {"session", session},
                {"enabled", enabled},
                {"token", token},
                {"tokenDate", referenceSeconds(tokenDate)},
                {"pending", std::move(events)},
                {"submitted", submitted},
                {"retryAt", referenceSeconds(retryAt)},
                {"failures", failures},
                {"message", message}};
}

// All members are required. A new field read through member() would make existing account files
// fail to load, so an added field needs a fallback for when it is absent.
WebLastFM::Account WebLastFM::Account::fromJSON(const Json& j) {
    json::requireObject(j);
    const auto member = [&](const char* name) -> const Json& {
        const auto found = j.find(name);
        if (found == j.end()) throw json::JsonError(std::string("missing ") + name);
        return *found;
    };
    Account account;
    account.username = json::Coding<std::string>::read(member("username"));
    account.session = json::Coding<std::string>::read(member("session"));
    account.enabled = json::Coding<bool>::read(member("enabled"));
    account.token = json::Coding<std::string>::read(member("token"));
    account.tokenDate = fromReferenceSeconds(json::Coding<double>::read(member("tokenDate")));
    account.pending = json::Coding<std::vector<Event>>::read(member("pending"));
    account.submitted = json::Coding<std::vector<std::string>>::read(member("submitted"));
    account.retryAt = fromReferenceSeconds(json::Coding<double>::read(member("retryAt")));
    account.failures = readInteger(member("failures"));
    account.message = json::Coding<std::string>::read(member("message"));
    return account;
}

// MARK: - Life cycle

WebLastFM::WebLastFM(const std::filesystem::path& directory, std::string apiKey, std::string secret,
                     bool startTimer, Transport transport, NowFunction now)
    : work_("app.tolvar.lastfm"), apiKey_(std::move(apiKey)), secret_(std::move(secret)),
      transport_(std::move(transport)), now_(std::move(now)) {
    // Loads the accounts, or marks the store unavailable when any step fails, without letting the
    // failure stop the server.
    const auto folder = directory / ".tolvar-lastfm";
    file_ = folder / "accounts.json";
    try {
        files::createPrivateDirectories(folder);
        // The folder may exist already with a wider mode, so the mode is set explicitly as well.
        if (::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("chmod");
        std::ifstream input(file_, std::ios::binary);
        if (input) {
            std::stringstream contents;
            contents << input.rdbuf();
            if (input.bad()) throw std::runtime_error("read");
            // An empty or cut-off file makes the parser throw and is handled like an unreadable
            // one, not as a store without accounts.
            const auto document = Json::parse(contents.str());
            json::requireObject(document);
            for (const auto& [identifier, value] : document.items())
                accounts_[identifier] = Account::fromJSON(value);
        } else if (std::filesystem::exists(file_)) {
            // A file that does not open is normal on a first run, when it does not exist. One that
            // exists but cannot be opened must not pass for an empty store, because the next save
            // would replace it.
            throw std::runtime_error("unreadable");
        }
    } catch (const std::exception&) {
        // With this flag down, requests get 503 and drain() returns at once, so save() is not
        // reached and the file on disk stays as it is. Clearing the map drops accounts that loaded
        // before the failure.
        storageAvailable_ = false;
        accounts_.clear();
    }
    if (startTimer) {
        // The callback runs on work_, so a drain does not overlap a web action. It catches
        // exceptions itself so that one bad drain is logged and the timer goes on.
        timer_ = std::make_unique<DispatchTimer>(work_, [this] {
            try {
                drain();
            } catch (const std::exception& failure) {
                ServerLog::log(ServerLog::Category::system,
                               std::string("Last.fm drain failed: ") + failure.what());
            }
        });
        // The first drain comes one full interval after the start. Without the timer, drainNow()
        // is the way to send the queue.
        timer_->schedule(DispatchTimer::Clock::now() + kDrainInterval, kDrainInterval);
    }
}

WebLastFM::~WebLastFM() {
    // Cancelled on the queue, so a firing already queued does not run after this object is gone.
    if (timer_) {
        work_.sync([this] { timer_->cancel(); });
        timer_.reset();
    }
}

// Accounts are keyed by a hash of the access token, so neither the file nor the status reply
// contains the token. A different token therefore means a different, unlinked account.
std::string WebLastFM::accountID(const std::string& token) { return crypto::sha256Hex(token); }

void WebLastFM::drainNow() {
    work_.sync([this] { drain(); });
}

std::optional<WebLastFM::Account> WebLastFM::account(const std::string& accountID) {
    std::optional<Account> result;
    // Copied on the queue, so the caller sees no half-finished action, but may have to wait for a
    // call to the service.
    work_.sync([&] {
        if (const auto found = accounts_.find(accountID); found != accounts_.end()) result = found->second;
    });
    return result;
}

// MARK: - Store

void WebLastFM::save() {
    // Replaces the file as a whole: the bytes go to a temporary file that is then renamed over the
    // old one, so a crash midway leaves the previous contents in place. Runs on work_, or the map
    // could change while it is being read.
    Json document = Json::object();
    for (const auto& [identifier, account] : accounts_)
        document[identifier] = account.toJSON();
    // Unlike in reply(), text that is not valid UTF-8 throws here. That happens before any file is
    // opened, so the stored file is not touched.
    const std::string bytes = document.dump();
    // The temporary file is in the same folder because rename replaces a file atomically only
    // within one file system.
    const auto temporary = file_.parent_path() / ("." + file_.filename().string() + ".tmp");
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("Cannot write the Last.fm account file.");
    std::size_t written = 0;
    // The mode given to open applies only when the file is created. A temporary file left from an
    // interrupted save would keep its old mode.
    bool failed = ::fchmod(descriptor, 0600) != 0;
    while (!failed && written < bytes.size()) {
        const auto count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        // A signal may interrupt a write before any byte is taken; that is not a failure and the
        // same bytes are tried again. A short write goes round the loop with the rest.
        if (count < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure too, as the loop would otherwise never end.
        if (count <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // The data has to reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (!failed && ::fsync(descriptor) != 0) failed = true;
    if (::close(descriptor) != 0) failed = true;
    // The conditions are tried in order, so after a failed write the rename does not happen and
    // the old file survives.
    if (failed || ::rename(temporary.c_str(), file_.c_str()) != 0 || ::chmod(file_.c_str(), 0600) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Cannot write the Last.fm account file.");
    }
}

// MARK: - Calls

std::string WebLastFM::signature(const Parameters& parameters, const std::string& secret) {
    // Joins each name and value without separators, adds the secret and hashes the result:
    // api_key=K and method=M with secret S give "api_keyKmethodMS". The service expects the names
    // in alphabetical order, so this depends on Parameters iterating in that order.
    std::string text;
    for (const auto& [name, value] : parameters) {
        // The service leaves format and callback out of its own calculation, and a signature
        // cannot cover itself.
        if (name == "format" || name == "callback" || name == "api_sig") continue;
        text += name;
        text += value;
    }
    text += secret;
    return crypto::md5Hex(text);
}

std::string WebLastFM::formBody(const Parameters& parameters) {
    std::string body;
    for (const auto& [name, value] : parameters) {
        if (!body.empty()) body.push_back('&');
        // Names are encoded as well, since batch names contain brackets. The signature is made
        // from the plain values, so encoding belongs here and not earlier.
        body += HTTPClient::percentEncoded(name);
        body.push_back('=');
        body += HTTPClient::percentEncoded(value);
    }
    return body;
}

Json WebLastFM::call(const std::string& method, Parameters parameters) {
    // A supplied transport replaces the whole exchange. It sees the parameters without key,
    // signature or method member, and its answer skips the checks in exchange().
    if (transport_) return transport_(method, parameters);
    const auto& url = LastFMApplication::apiURL();
    if (!url) throw APIError(-1);
    parameters["method"] = method;
    parameters["api_key"] = apiKey_;
    // The method and the key must already be in the parameters here, because the service includes
    // both when it checks the signature.
    parameters["api_sig"] = signature(parameters, secret_);
    parameters["format"] = "json";
    return exchange(*url, formBody(parameters));
}

Json WebLastFM::exchange(const std::string& url, const std::string& body) {
    HTTPClient::Request request;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The call blocks work_, so other actions and drains wait behind a slow service until this
    // limit ends it.
    request.timeoutSeconds = 20;
    const auto reply = HTTPClient::shared()->post(url, body, request); // transport failures raise as they are
    if (reply.body.empty()) throw APIError(-1);
    const Json document = Json::parse(reply.body); // a body that is not JSON raises the reader's error
    if (!document.is_object()) throw APIError(-1);
    // The error member is examined before the HTTP status, because the service can send its code
    // with a failing status. Testing the status first would turn codes 9 and 14 into -1 and lose
    // their special handling.
    if (const auto error = document.find("error"); error != document.end()) {
        if (error->is_number_integer() || error->is_number_unsigned())
            throw APIError(error->get<std::int64_t>());
    }
    // Reached when the body names no numeric error. A failing status is then still a failure, with
    // no code to report.
    if (reply.status < 200 || reply.status > 299) throw APIError(-1);
    return document;
}

// MARK: - Drain

void WebLastFM::drain() {
    if (!storageAvailable_ || !configured()) return;
    // The keys are copied first because drainAccount() writes to the map during the loop, and each
    // account is looked up again when its turn comes.
    std::vector<std::string> identifiers;
    identifiers.reserve(accounts_.size());
    for (const auto& entry : accounts_)
        identifiers.push_back(entry.first);
    // Taken once, so time spent on one account's call does not change which of the others are due
    // in this round.
    const Date current = now();
    for (const auto& identifier : identifiers) {
        const auto found = accounts_.find(identifier);
        if (found == accounts_.end()) continue;
        const Account& account = found->second;
        // An account whose retryAt equals the current time is due.
        if (!account.enabled || account.session.empty() || account.pending.empty() ||
            account.retryAt > current)
            continue;
        // Passed by value on purpose: drainAccount() changes its own copy, and this reference
        // points into the map entry that it replaces.
        drainAccount(identifier, account);
    }
}

void WebLastFM::drainAccount(const std::string& identifier, Account account) {
    // One batch for each account in a drain. A longer queue sends its oldest listens now and the
    // rest in later rounds.
    const std::size_t count = std::min(account.pending.size(), kBatchSize);
    auto parameters = scrobbleParameters(account, count);
    std::int64_t failureCode = 0;
    try {
        const Json reply = call("track.scrobble", std::move(parameters));
        const auto outcome = readScrobbleReply(reply, account.pending, count);
        // Comes after everything that can refuse the reply, so after a bad reply the queue is
        // still complete when the failure is recorded.
        recordScrobbled(account, outcome);
        // Deferred listens hold the account's queue for an hour instead of coming back at the next drain.
        if (outcome.collected.size() < count) {
            // Must follow recordScrobbled(), which clears both the hold and the message. The clock
            // is read again because the call may have taken a while.
            account.retryAt = Date{now().secondsSince1970 + kAuthorisationLifetime};
            account.message = "Last.fm deferred some listens; queued for retry.";
        }
    } catch (const APIError& error) {
        failureCode = error.code();
    } catch (const std::exception&) {
        // Network and parsing failures have no service code and are recorded as -1, with the same
        // growing wait.
        failureCode = -1;
    }
    if (failureCode != 0) recordDrainFailure(account, failureCode, now());
    // Stored in memory before saving, so even when the file cannot be written this process does
    // not send the collected listens again.
    putAccount(identifier, std::move(account));
    try {
        save();
    } catch (const std::exception&) {
        // The next successful save writes the change.
    }
}

// MARK: - Web actions

bool WebLastFM::isStatusRead(const PrivateAPIRequest& request) {
    return request.method == "GET" &&
           APIPaths::remainder(request.path, APIPaths::kWebLastFMPrefix).value_or("") == "status";
}

PrivateAPIResponse WebLastFM::handle(const PrivateAPIRequest& request, const std::string& token) {
    // The status read changes nothing, so it never waits behind actions that wait on the service.
    if (isStatusRead(request)) {
        try {
            const std::string identifier = accountID(token);
            Account account;
            {
                // The lock covers only the copy. Building the reply outside it keeps a status read
                // from delaying a writer.
                std::lock_guard lock(accountsMutex_);
                account = storedAccount(identifier);
            }
            if (auto refused = refuseRequest(request)) return *refused;
            return statusReply(identifier, account, now());
        } catch (const std::exception&) {
            return message(502, "Last.fm request failed (-1). Please retry.");
        }
    }
    PrivateAPIResponse response;
    // The caller blocks until the action has run. Exceptions are turned into a reply inside the
    // job, so none leaves the queue.
    work_.sync([&] {
        try {
            response = perform(request, token);
        } catch (const std::exception&) {
            response = message(502, "Last.fm request failed (-1). Please retry.");
        }
    });
    return response;
}

// One web action, in the order of its checks: the order decides which error a faulty request sees.
PrivateAPIResponse WebLastFM::perform(const PrivateAPIRequest& request, const std::string& token) {
    const std::string identifier = accountID(token);
    // A copy: a check or call that fails before storeAndSave() leaves the stored account
    // unchanged.
    Account account = storedAccount(identifier);
    const auto action = APIPaths::remainder(request.path, APIPaths::kWebLastFMPrefix).value_or("");

    // The header comes first, then the store, the method and the configuration, and the action's
    // name last. A GET of an unknown action therefore gets 405, not 404.
    if (auto refused = refuseRequest(request)) return *refused;
    const Date current = now();
    if (action == "status" && request.method == "GET") return statusReply(identifier, account, current);
    if (auto refused = refuseAction(request.method, action)) return *refused;
    // A body that is no JSON object reads as an empty one, so that each action judges what it lacks.
    Json body = Json::parse(request.body, nullptr, false);
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object either.
    if (!body.is_object()) body = Json::object();

    try {
        return runAction(action, identifier, account, body, current);
    } catch (const std::exception& failure) {
        return failedActionReply(failure, identifier, account);
    }
}

// An unknown identifier gives a blank account and adds no entry to the map. Call it on work_ or
// with accountsMutex_ held.
WebLastFM::Account WebLastFM::storedAccount(const std::string& identifier) const {
    const auto stored = accounts_.find(identifier);
    return stored != accounts_.end() ? stored->second : Account{};
}

// The browser's page marks its changes with a header a cross-site form cannot send; and no action
// may answer while the store could not be read.
std::optional<PrivateAPIResponse> WebLastFM::refuseRequest(const PrivateAPIRequest& request) const {
    if (request.method != "GET") {
        // GET requests are exempt because refuseAction() lets none of them reach an action that
        // changes something.
        const auto header = request.header("x-tolvar-web");
        if (!header || *header != "1") return message(403, kMissingHeader);
    }
    if (!storageAvailable_) return message(503, kStorageUnavailable);
    return std::nullopt;
}

PrivateAPIResponse WebLastFM::statusReply(const std::string& identifier, const Account& account,
                                          Date current) const {
    // The session key and the request token stay out of the reply; the page learns only whether
    // they exist. "authorizing" uses the same limit as complete(): true 3599 seconds after
    // connect, false at 3600.
    return reply(200, Json{{"accountID", identifier},
                           {"connected", !account.session.empty()},
                           {"username", account.username},
                           {"enabled", account.enabled},
                           {"pending", account.pending.size()},
                           {"authorizing", !account.token.empty() &&
                                               current.secondsSince1970 - account.tokenDate.secondsSince1970 <
                                                   kAuthorisationLifetime},
                           {"message", configured() ? account.message : std::string(kNotConfigured)}});
}

std::optional<PrivateAPIResponse> WebLastFM::refuseAction(const std::string& method,
                                                          std::string_view action) const {
    if (method != "POST") return message(405, kPOSTRequired);
    // Without the application's key and secret every call would fail at the service: the actions that
    // call it or queue for it say so at once, without asking it. The ones that only change the
    // account here (switching, retry, unlinking) stay possible.
    static const std::set<std::string, std::less<>> kServiceActions = {"connect", "complete", "now-playing",
                                                                       "scrobble"};
    // The set's std::less<> comparison lets a string_view be looked up without building a string.
    if (!configured() && kServiceActions.contains(action)) return message(503, kNotConfigured);
    return std::nullopt;
}

PrivateAPIResponse WebLastFM::runAction(std::string_view action, const std::string& identifier,
                                        Account& account, const Json& body, Date current) {
    if (action == "connect") return connect(identifier, account, current);
    if (action == "complete") return complete(identifier, account, current);
    if (action == "disconnect") {
        // A blank account replaces the old one, so the queue, the sent identifiers and any open
        // request token go with the session. The service is not called.
        account = Account{};
        storeAndSave(identifier, account);
        return ok();
    }
    if (action == "enabled") {
        const auto enabled = body.find("enabled");
        // Only a JSON true together with a session switches sending on. Anything else, including a
        // missing member or the string "true", switches it off and still answers ok.
        account.enabled = enabled != body.end() && enabled->is_boolean() && enabled->get<bool>() &&
                          !account.session.empty();
        storeAndSave(identifier, account);
        return ok();
    }
    if (action == "retry") {
        // Lifts the hold, so the listens go out at the next drain and not within this request. The
        // failure count stays: after three failures, a fourth still waits 60 * 16 = 960 seconds.
        account.retryAt = Date::distantPast();
        storeAndSave(identifier, account);
        return ok();
    }
    if (action == "now-playing" || action == "scrobble")
        return listen(action == "now-playing", identifier, account, body, current);
    return message(404, kUnknownAction);
}

// The order matters, because save() writes what is in the map and would miss a change not yet put
// there.
void WebLastFM::storeAndSave(const std::string& identifier, const Account& account) {
    putAccount(identifier, account);
    save();
}

void WebLastFM::putAccount(const std::string& identifier, Account account) {
    // Guards against status reads on other threads. Callers run on work_, so no two writers meet
    // here.
    std::lock_guard lock(accountsMutex_);
    accounts_[identifier] = std::move(account);
}

PrivateAPIResponse WebLastFM::connect(const std::string& identifier, Account& account, Date current) {
    const auto& authorisationPage = LastFMApplication::authURL();
    // Checked before the call, so no token is requested when there is no page to send the user to.
    if (!authorisationPage) throw APIError(-1);
    const Json answer = call("auth.getToken", {});
    const auto requestToken = answer.find("token");
    if (requestToken == answer.end() || !requestToken->is_string() ||
        requestToken->get<std::string>().empty())
        throw APIError(-1);
    // A second connect replaces the token, and complete() then works only for the latest page. An
    // existing session stays in use until that point.
    account.token = requestToken->get<std::string>();
    account.tokenDate = current;
    storeAndSave(identifier, account);
    const std::string url = *authorisationPage + "?api_key=" + HTTPClient::percentEncoded(apiKey_) +
                            "&token=" + HTTPClient::percentEncoded(account.token);
    return reply(200, Json{{"url", url}});
}

PrivateAPIResponse WebLastFM::complete(const std::string& identifier, Account& account, Date current) {
    // An expired token is refused here without a call, with the code the service itself uses for
    // that case.
    if (account.token.empty() ||
        current.secondsSince1970 - account.tokenDate.secondsSince1970 >= kAuthorisationLifetime)
        throw APIError(15);
    // If the user has not approved yet, the service answers with code 14. The token is still
    // stored then, so the same complete can be tried again.
    const Json answer = call("auth.getSession", {{"token", account.token}});
    const auto session = answer.find("session");
    if (session == answer.end() || !session->is_object()) throw APIError(-1);
    const auto key = session->find("key");
    const auto name = session->find("name");
    // The answer is checked in full before the account is touched, so a bad one cannot leave it
    // half linked.
    if (key == session->end() || !key->is_string() || key->get<std::string>().empty() ||
        name == session->end() || !name->is_string())
        throw APIError(-1);
    const auto username = name->get<std::string>();
    // Another person's account: the listens queued and sent so far are not theirs.
    if (text::lowercased(account.username) != text::lowercased(username)) {
        account.pending.clear();
        account.submitted.clear();
    }
    account.username = username;
    account.session = key->get<std::string>();
    account.enabled = true;
    account.token.clear();
    account.message.clear();
    // Lifts any hold left from earlier failures, so listens kept from before go out at the next
    // drain.
    account.retryAt = Date::distantPast();
    storeAndSave(identifier, account);
    return ok();
}

// now-playing and scrobble share their checks: the link (409) comes before the event (400).
PrivateAPIResponse WebLastFM::listen(bool nowPlaying, const std::string& identifier, Account& account,
                                     const Json& body, Date current) {
    const auto username = body.find("username");
    // The page names the user it believes is linked. The exact comparison stops a tab opened under
    // a previous link from adding listens to the present user's history.
    if (!account.enabled || account.session.empty() || username == body.end() || !username->is_string() ||
        username->get<std::string>() != account.username)
        return message(409, kNotLinked);
    Event event;
    try {
        // A now-playing report needs the full set of event members too, including the identifier
        // and timestamp it does not send.
        event = Event::fromJSON(body);
    } catch (const std::exception&) {
        return message(400, kInvalidEvent);
    }
    if (!isValidEvent(event)) return message(400, kInvalidEvent);
    return nowPlaying ? reportNowPlaying(identifier, account, event)
                      : queueScrobble(identifier, account, std::move(event), current);
}

PrivateAPIResponse WebLastFM::reportNowPlaying(const std::string& identifier, Account& account,
                                               const Event& event) {
    // Sent at once and not queued: if the call fails, the report is dropped and the request
    // answers 502. Here the duration is always sent, as "0" when unknown.
    Parameters parameters{{"sk", account.session},
                          {"artist", event.artist},
                          {"track", event.track},
                          {"album", event.album},
                          {"duration", std::to_string(wholeSeconds(event.duration))}};
    if (event.albumArtist && !event.albumArtist->empty()) parameters["albumArtist"] = *event.albumArtist;
    if (event.trackNumber && *event.trackNumber > 0)
        parameters["trackNumber"] = std::to_string(*event.trackNumber);
    call("track.updateNowPlaying", std::move(parameters));
    storeAndSave(identifier, account);
    return ok();
}

PrivateAPIResponse WebLastFM::queueScrobble(const std::string& identifier, Account& account, Event event,
                                            Date current) {
    // A listen sent again (a retried request, a second tab) is accepted once, even with a full queue.
    const bool known =
        std::find(account.submitted.begin(), account.submitted.end(), event.id) != account.submitted.end() ||
        std::any_of(account.pending.begin(), account.pending.end(),
                    [&](const Event& queued) { return queued.id == event.id; });
    if (known) {
        // Saving again matters when the first attempt queued the listen in memory but could not
        // write the file: the repeat gets it to disk.
        storeAndSave(identifier, account);
        return ok();
    }
    // A full queue refuses the new listen and keeps the older ones.
    if (account.pending.size() >= kMaximumQueued) return message(400, kInvalidOrFull);
    const std::int64_t nowSeconds = wholeSecondsNow(current);
    // A play of exactly 30 seconds is refused and one of 30.5 passes. The minute of leeway allows
    // for a browser clock that runs ahead: at second 1000 on the server, 1060 is accepted and 1061
    // is not.
    if (!(event.duration > 30) || event.timestamp <= 0 || event.timestamp > nowSeconds + 60)
        return message(400, kInvalidOrFull);
    account.pending.push_back(std::move(event));
    storeAndSave(identifier, account);
    return ok();
}

// A failed action leaves the account as it was, except that an expired session (9) unlinks it.
PrivateAPIResponse WebLastFM::failedActionReply(const std::exception& failure, const std::string& identifier,
                                                Account& account) {
    // Failures that do not come from the service, such as a lost connection, an unreadable reply
    // or a failed save, are reported as -1.
    const auto* apiError = dynamic_cast<const APIError*>(&failure);
    const std::int64_t code = apiError ? apiError->code() : -1;
    if (code == 9) {
        account.session.clear();
        account.enabled = false;
        // Queued listens stay, as in recordDrainFailure(), and wait for the user to link again.
        putAccount(identifier, account);
        try {
            // A failed save is passed over because the reply is about the original failure; the
            // change is already in memory and goes out with the next save.
            save();
        } catch (const std::exception&) {
        }
    }
    if (code == 14) return message(502, kNotApproved);
    return message(502, "Last.fm request failed (" + std::to_string(code) + "). Please retry.");
}

} // namespace tolvar
