#include "Media/WebLastFM.hpp"

#include "Platform/Crypto.hpp"
#include "Support/LastFMStandIn.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::json::Json;
using tolvar::testing::readFile;
using tolvar::testing::TemporaryDirectory;
using tolvar::testing::writeFile;

namespace {

constexpr const char* kAPIKey = "key-1";
constexpr const char* kSecret = "secret-1";
// Start of the test clock, in Unix seconds. Expiry and back-off are checked by adding to a copy of
// it, so those tests need no sleeping.
constexpr double kNow = 1'700'000'000;

// One stand-in service per test process, since the service addresses are read once per process.
tolvar::testing::LastFMStandIn& standIn() {
    // Built before the initialiser below runs, because that one asks it for its addresses. Being
    // static, it keeps its port for all tests of the process.
    static tolvar::testing::LastFMStandIn service(kAPIKey, kSecret);
    // A static initialiser runs once, on the first call of standIn(). The fixture makes that call
    // while it is constructed, so the variables are set before a test body can open a WebLastFM
    // that would read them.
    static const bool configured = [] {
        ::setenv("TOLVAR_LASTFM_API_URL", service.apiURL().c_str(), 1);
        ::setenv("TOLVAR_LASTFM_AUTH_URL", service.authURL().c_str(), 1);
        return true;
    }();
    (void)configured;
    return service;
}

// The defaults pass the queue's checks: the timestamp is 1000 seconds before kNow and a duration
// of 200 is above the limit of 30. The two empty optionals are the album artist and the track
// number, which the drain tests fill in where needed.
WebLastFM::Event event(std::string id, std::int64_t timestamp = 1'699'999'000, double duration = 200) {
    return WebLastFM::Event{std::move(id), "Artist",     "Track",   "Album",
                            std::nullopt,  std::nullopt, timestamp, duration};
}

// Linked and switched on, with empty lists and no failures. The session text is what
// NowPlayingParameters later expects to find in the "sk" parameter.
WebLastFM::Account linkedAccount() {
    WebLastFM::Account account;
    account.username = "Listener";
    account.session = "standin-session-key";
    account.enabled = true;
    return account;
}

// Gives each test its own data folder, clock and account id. Members are destroyed in reverse
// order, so lastFM goes before the clock its callback reads and before the folder it stores into;
// keep it declared after both.
class WebLastFMTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    double now = kNow;
    tolvar::testing::LastFMStandIn& service = standIn();
    std::unique_ptr<WebLastFM> lastFM;
    const std::string token = "token-of-a-browser";
    // Computed from token, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::string id = WebLastFM::accountID(token);

    // The service outlives each test, so recorded requests and scripted replies of an earlier one
    // have to go before requests are counted.
    void SetUp() override { service.reset(); }

    // Passes false for the timer, so queued listens are sent only when a test calls drainNow().
    // The clock callback reads now through this, so a later change of now takes effect at once.
    // Assigning lastFM builds the new object before destroying the old one; tests that reopen the
    // store call lastFM.reset() first, so that the file is read after the old object is gone.
    void open() {
        lastFM = std::make_unique<WebLastFM>(folder.path(), kAPIKey, kSecret, false, nullptr,
                                             [this] { return Date{now}; });
    }
    // Writes the account file before open().
    void seed(const std::map<std::string, WebLastFM::Account>& accounts) {
        std::filesystem::create_directories(folder / ".tolvar-lastfm");
        Json document = Json::object();
        for (const auto& [identifier, account] : accounts)
            document[identifier] = account.toJSON();
        writeFile(folder / ".tolvar-lastfm/accounts.json", document.dump());
    }
    // Replaces the whole account file with this one account, stored under the id that send() will
    // resolve to, and then loads it.
    void openLinked(WebLastFM::Account account = linkedAccount()) {
        seed({{id, std::move(account)}});
        open();
    }
    // A linked account with long lists, written as text: building ten thousand entries as JSON values
    // costs as much as one of the server's own saves (seconds under the sanitizers), and the tests of
    // full lists need those saves, not this one.
    void openLinkedWithLists(const std::vector<std::string>& pendingIDs,
                             const std::vector<std::string>& submitted) {
        // The lists of linkedAccount() are empty, so the compact dump holds "pending":[] and
        // "submitted":[] exactly once each. Those two pieces are the places where the long lists
        // are spliced in.
        std::string text = Json{{id, linkedAccount().toJSON()}}.dump();
        const auto splice = [&](const std::string& key, const std::string& items) {
            const std::string empty = "\"" + key + "\":[]";
            const auto at = text.find(empty);
            // A failing ASSERT leaves just the lambda, not the test. That is why callers wrap this
            // helper in ASSERT_NO_FATAL_FAILURE, which stops the test itself.
            ASSERT_NE(at, std::string::npos) << key;
            text.replace(at, empty.size(), "\"" + key + "\":[" + items + "]");
        };
        // Ids are pasted in without JSON escaping, so they must hold no quotes, backslashes or
        // control characters. The ids from numbered() are letters and digits.
        std::string events;
        for (const auto& eventID : pendingIDs)
            events += (events.empty() ? "" : ",") +
                      std::string("{\"album\":\"Album\",\"artist\":\"Artist\",\"duration\":200.0,\"id\":\"") +
                      eventID + "\",\"timestamp\":1699999000,\"track\":\"Track\"}";
        std::string names;
        for (const auto& name : submitted)
            names += (names.empty() ? "\"" : ",\"") + name + "\"";
        splice("pending", events);
        splice("submitted", names);
        writeFile(folder / ".tolvar-lastfm/accounts.json", text);
        open();
        // The text is the store's own format: every entry reads back.
        ASSERT_EQ(stored().pending.size(), pendingIDs.size());
        ASSERT_EQ(stored().submitted.size(), submitted.size());
    }
    // numbered("q", 3) gives q0, q1, q2. The order matters to tests that check which end of a list
    // is trimmed.
    static std::vector<std::string> numbered(const std::string& prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back(prefix + std::to_string(i));
        return names;
    }

    // Builds the request by hand and passes the browser token beside it, as handle() takes it. The
    // default header is the one that actions demand; tests pass {} to leave it out, which a GET of
    // status allows.
    PrivateAPIResponse send(std::string method, std::string action, std::string body = "",
                            HeaderMap headers = {{"x-tolvar-web", "1"}}) {
        PrivateAPIRequest request(std::move(method), "/tolvar/v1/web/lastfm/" + action, {},
                                  std::move(headers), std::move(body), "127.0.0.1",
                                  RequestIngressContext::directHTTP, UUID::random(), true);
        return lastFM->handle(request, token);
    }
    PrivateAPIResponse post(std::string action, const Json& body = Json::object()) {
        return send("POST", std::move(action), body.dump());
    }
    Json status() { return Json::parse(send("GET", "status", "", {}).body); }
    // An id without an account gives a default Account, so comparing with Account{} after a
    // disconnect holds whether the entry was emptied or removed.
    WebLastFM::Account stored() { return lastFM->account(id).value_or(WebLastFM::Account{}); }

    // A listen that passes every check, for the user name of linkedAccount(). Members in changes
    // replace the defaults or are added to them; leaving a member out takes an erase() on the
    // result, as the "album missing" case does.
    static Json listen(std::string eventID, Json changes = Json::object()) {
        Json body = {{"id", eventID},         {"artist", "Artist"},         {"track", "Track"},
                     {"album", "Album"},      {"timestamp", 1'699'999'000}, {"duration", 200},
                     {"username", "Listener"}};
        body.update(changes);
        return body;
    }
};

std::string messageOf(const PrivateAPIResponse& response) {
    return Json::parse(response.body).value("message", std::string("<none>"));
}

// The mask drops the file type bits and keeps the permissions. The struct starts zeroed, so a path
// that cannot be read gives 0 and fails the comparison with 0700 or 0600.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

} // namespace

TEST(WebLastFMCallTest, SignatureAndFormBody) {
    const WebLastFM::Parameters getToken{{"method", "auth.getToken"}, {"api_key", "k"}, {"format", "json"}};
    // Names and values are joined in name order without separators, the secret comes last, and
    // "format" is left out: api_key k, method auth.getToken, then s.
    EXPECT_EQ(WebLastFM::signature(getToken, "s"), crypto::md5Hex("api_keykmethodauth.getTokens"));

    // "A" sorts before "[", so the album artist comes before the album in both forms.
    const WebLastFM::Parameters batch{{"album[0]", "Blue"}, {"albumArtist[0]", "Väinö & Co"}, {"sk", "x~y"}};
    EXPECT_EQ(WebLastFM::signature(batch, "s"), crypto::md5Hex("albumArtist[0]Väinö & Coalbum[0]Blueskx~ys"));
    // The body escapes the UTF-8 bytes one by one, so "ä" becomes %C3%A4, and a space becomes %20
    // rather than a plus sign. The signature above is taken over the unescaped text, so signing
    // has to work from the parameters and not from this body.
    EXPECT_EQ(WebLastFM::formBody(batch),
              "albumArtist%5B0%5D=V%C3%A4in%C3%B6%20%26%20Co&album%5B0%5D=Blue&sk=x~y");
}

TEST(WebLastFMCallTest, ServiceAddresses) {
    struct Case {
        const char* text;
        const char* path;
        std::optional<std::string> usable;
    };
    // An address is usable when its path is the expected one and it is https, or http on a
    // loopback host. The host is compared whole: 127.0.0.1.example.org merely begins like a
    // loopback address and is refused.
    const Case cases[] = {
        {"https://ws.example.org/2.0/", "/2.0/", "https://ws.example.org/2.0/"},
        {"http://127.0.0.1:8080/2.0/", "/2.0/", "http://127.0.0.1:8080/2.0/"},
        {"http://[::1]:81/api/auth/", "/api/auth/", "http://[::1]:81/api/auth/"},
        {"http://ws.example.org/2.0/", "/2.0/", std::nullopt}, // plain http off the loopback host
        {"http://127.0.0.1.example.org/2.0/", "/2.0/", std::nullopt},
        {"https://ws.example.org/3.0/", "/2.0/", std::nullopt},
        {"ftp://127.0.0.1/2.0/", "/2.0/", std::nullopt},
        {"not a url", "/2.0/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LastFMApplication::usableServiceURL(c.text, c.path), c.usable) << c.text;
}

// Opening makes the private folder, but the account file waits for the first change. Reading the
// status must not create an entry for a browser that has done nothing else.
TEST_F(WebLastFMTest, FreshStatusWritesNothing) {
    open();
    EXPECT_TRUE(lastFM->storageAvailable());
    EXPECT_EQ(modeOf(folder / ".tolvar-lastfm"), 0700u);
    const auto response = send("GET", "status", "", {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("Cache-Control"), "no-store");
    // The page is given the SHA-256 of its token as the account id, 64 hex digits, and not the
    // token itself.
    EXPECT_EQ(Json::parse(response.body), (Json{{"accountID", crypto::sha256Hex(token)},
                                                {"connected", false},
                                                {"username", ""},
                                                {"enabled", false},
                                                {"pending", 0},
                                                {"authorizing", false},
                                                {"message", ""}}));
    EXPECT_EQ(crypto::sha256Hex(token).size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(lastFM->file()));
}

TEST_F(WebLastFMTest, RequestChecksInOrder) {
    open();
    struct Case {
        const char* name;
        std::string method;
        std::string action;
        HeaderMap headers;
        int status;
        std::string message;
    };
    const HeaderMap web{{"x-tolvar-web", "1"}};
    // For methods other than GET the header is checked first (403), then that the method is POST
    // (405), then the action word (404), which must match exactly. GET skips the header check, so
    // GET of connect gives 405. The last row passes all of them and really starts a link, which
    // shows that the header name is matched without regard to case.
    const Case cases[] = {
        {"POST of status", "POST", "status", web, 404, "Unknown Last.fm action."},
        {"GET of connect", "GET", "connect", {}, 405, "POST required."},
        {"unknown word", "POST", "Status", web, 404, "Unknown Last.fm action."},
        {"word with a slash", "POST", "status/", web, 404, "Unknown Last.fm action."},
        {"no header", "POST", "connect", {}, 403, "Missing Web request header."},
        {"header value true",
         "POST",
         "connect",
         {{"x-tolvar-web", "true"}},
         403,
         "Missing Web request header."},
        {"PUT without header", "PUT", "status", {}, 403, "Missing Web request header."},
        {"PUT with header", "PUT", "retry", web, 405, "POST required."},
        {"header name in capitals", "POST", "connect", {{"X-TOLVAR-WEB", "1"}}, 200, "<none>"},
    };
    for (const auto& c : cases) {
        const auto response = send(c.method, c.action, "", c.headers);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(messageOf(response), c.message) << c.name;
    }
}

TEST_F(WebLastFMTest, UnreadableStoreIsLeftAloneAndRefused) {
    const std::string broken[] = {
        "{not json",
        // One member missing ("message").
        R"({"a":{"username":"","session":"","enabled":false,"token":"","tokenDate":0,"pending":[],)"
        R"("submitted":[],"retryAt":0,"failures":0}})",
    };
    // A store that cannot be parsed may still hold someone's sessions and queue, so it must not be
    // overwritten with an empty one. An entry with a missing member counts as unreadable too,
    // rather than being filled with a default.
    for (const auto& contents : broken) {
        std::filesystem::create_directories(folder / ".tolvar-lastfm");
        writeFile(folder / ".tolvar-lastfm/accounts.json", contents);
        open();
        EXPECT_FALSE(lastFM->storageAvailable());
        EXPECT_EQ(send("GET", "status", "", {}).status, 503);
        const auto response = post("disconnect");
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(messageOf(response),
                  "Last.fm account storage is unavailable. Check NAS data directory permissions.");
        EXPECT_EQ(send("POST", "disconnect", "", {}).status, 403) << "the header check comes first";
        lastFM->drainNow();
        // Destroyed before the comparison, so that a write by the request, by the drain or on
        // destruction would show in the file.
        lastFM.reset();
        EXPECT_EQ(readFile(folder / ".tolvar-lastfm/accounts.json"), contents);
    }
}

// With a plain file where the folder belongs, construction still succeeds; the failure appears as
// unavailable storage and a 503 for each request.
TEST_F(WebLastFMTest, AStoreFolderThatCannotBeMadeIsRefused) {
    writeFile(folder / ".tolvar-lastfm", "a file in the folder's place");
    open();
    EXPECT_FALSE(lastFM->storageAvailable());
    EXPECT_EQ(send("GET", "status", "", {}).status, 503);
    EXPECT_EQ(readFile(folder / ".tolvar-lastfm"), "a file in the folder's place");
}

// Follows a link from start to end: connect stores a request token and returns the page to approve
// it on, complete exchanges it for a session, and disconnect empties the account.
TEST_F(WebLastFMTest, LinkingThroughTheService) {
    open();
    auto response = post("connect");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Json::parse(response.body)["url"], "http://127.0.0.1:" + std::to_string(service.port()) +
                                                     "/api/auth/?api_key=key-1&token=standin-request-token");
    EXPECT_EQ(status()["authorizing"], true);
    EXPECT_EQ(modeOf(lastFM->file()), 0600u);

    // Not approved yet: the request token stays usable.
    service.script(
        Json::array({{{"status", 403}, {"body", {{"error", 14}, {"message", "Unauthorized Token"}}}}}));
    response = post("complete");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(messageOf(response), "Authorization is not approved yet. Approve in Last.fm, then try again.");
    EXPECT_EQ(stored().token, "standin-request-token");

    // The token was stored at kNow and lasts less than 3600 seconds, so this is the last whole
    // second at which it works. The refused attempt before it did not use it up.
    now += 3599;
    response = post("complete");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Json::parse(response.body), (Json{{"ok", true}}));
    const auto s = status();
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["username"], "Listener");
    EXPECT_EQ(s["authorizing"], false);

    // The token request, the refused completion and the accepted one. The last carries the token
    // of the first, so no new token was fetched in between.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request["problems"], Json::array()) << request.dump();
    EXPECT_EQ(requests[0]["params"]["method"], "auth.getToken");
    EXPECT_EQ(requests[2]["params"]["token"], "standin-request-token");

    // The file holds the session; nothing that was in memory is lost on reopening.
    const auto before = stored();
    // The old object has to be gone before open(), so that what is compared came from the file.
    lastFM.reset();
    open();
    EXPECT_EQ(stored(), before);

    EXPECT_EQ(post("disconnect").status, 200);
    EXPECT_EQ(stored(), WebLastFM::Account{});
    EXPECT_EQ(service.requests().size(), 3u) << "disconnect does not tell the service";
}

// Actions wait on the service one at a time; the status read waits for none of them, and sees the
// account as the last finished action left it.
TEST_F(WebLastFMTest, TheStatusReadDoesNotWaitForAnActionOnTheService) {
    open();
    service.script(Json::array({{{"delay", 3}}}));
    // The future waits for its thread when destroyed, so if an ASSERT below ends the test early,
    // the thread still finishes before the fixture it uses goes away.
    auto linking = std::async(std::launch::async, [this] { return post("connect"); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The status may be timed only once connect is truly waiting, which a recorded request proves.
    // The deadline keeps a link that sends nothing from hanging the test.
    while (service.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.requests().size(), 1u) << "the link waits on the service";

    const auto begin = std::chrono::steady_clock::now();
    const auto reply = send("GET", "status", "", {});
    // The bound has to stay well below the scripted delay, or a status read that queued behind
    // connect could still pass.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms) << "the status waited behind the link";
    ASSERT_EQ(reply.status, 200);
    // The request token has not arrived yet, so the account still reads as it was before connect.
    // After get() below the token is stored and the answer turns true.
    EXPECT_EQ(Json::parse(reply.body)["authorizing"], false);

    EXPECT_EQ(linking.get().status, 200);
    EXPECT_EQ(status()["authorizing"], true);
}

TEST_F(WebLastFMTest, AnExpiredRequestTokenIsRefusedWithoutACall) {
    open();
    ASSERT_EQ(post("connect").status, 200);
    // Exactly 3600 seconds is already too late, where 3599 is accepted in
    // LinkingThroughTheService. The code 15 in the message is produced without asking the service,
    // as the count of one request, from connect, shows.
    now += 3600;
    EXPECT_EQ(status()["authorizing"], false);
    const auto response = post("complete");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(messageOf(response), "Last.fm request failed (15). Please retry.");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(post("complete").status, 502) << "an account that never connected";
}

TEST_F(WebLastFMTest, LinkingAnotherUserEmptiesTheQueue) {
    struct Case {
        const char* previousName;
        bool keepsQueue;
    };
    // The service links "Listener". The stored name is compared without regard to case, so
    // "listener" is the same user and keeps both lists, while "Someone Else" loses them, so that
    // one user's listens are not sent to another's account. The stored name then takes the
    // service's spelling.
    for (const Case c : {Case{"listener", true}, Case{"Someone Else", false}}) {
        auto account = linkedAccount();
        account.username = c.previousName;
        account.pending = {event("a")};
        account.submitted = {"b"};
        account.failures = 3;
        openLinked(account);
        ASSERT_EQ(post("connect").status, 200);
        ASSERT_EQ(post("complete").status, 200);
        const auto after = stored();
        EXPECT_EQ(after.username, "Listener");
        EXPECT_EQ(after.pending.size(), c.keepsQueue ? 1u : 0u) << c.previousName;
        EXPECT_EQ(after.submitted.size(), c.keepsQueue ? 1u : 0u) << c.previousName;
        EXPECT_EQ(after.failures, 3) << "failures are kept";
        lastFM.reset();
    }
}

TEST_F(WebLastFMTest, SwitchingOnNeedsALink) {
    open();
    EXPECT_EQ(post("enabled", {{"enabled", true}}).status, 200);
    EXPECT_EQ(status()["enabled"], false);
    lastFM.reset();

    openLinked();
    // A body that is not JSON counts as switching off, and so does the text "true" below: the
    // account was on beforehand, and only a JSON true switches it on. All of these answer 200, as
    // does switching on without a link, which has no effect.
    EXPECT_EQ(send("POST", "enabled", "not json").status, 200);
    EXPECT_EQ(status()["enabled"], false);
    EXPECT_EQ(post("enabled", {{"enabled", true}}).status, 200);
    EXPECT_EQ(status()["enabled"], true);
    EXPECT_EQ(post("enabled", {{"enabled", "true"}}).status, 200);
    EXPECT_EQ(status()["enabled"], false);
}

TEST_F(WebLastFMTest, ListeningEventChecks) {
    openLinked();
    struct Case {
        const char* name;
        std::string action;
        std::string body;
        int status;
        std::string message;
    };
    // Repeats piece count times as the given member. When that member is "id" it replaces the
    // "long-" id, so the length tested is exactly count.
    const auto over = [](const char* member, std::size_t count, const char* piece) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return listen(std::string("long-") + member, {{member, text}}).dump();
    };
    const std::string notLinked = "Connect and enable this Last.fm account first.";
    const std::string invalid = "Invalid listening event.";
    const std::string invalidOrFull = "Invalid event or queue full.";
    const auto ts = static_cast<std::int64_t>(kNow);
    // Rows follow the order of the checks: the link and exact user name (409), then types and
    // lengths (400, "Invalid listening event."), then the queue's own limits (400, "Invalid event
    // or queue full."). Those limits are a duration above 30, a timestamp above 0 and at most 60
    // seconds ahead of the clock. Refused events leave no trace, so the ids d30 and t60 can be
    // used again by the row that succeeds.
    const Case cases[] = {
        {"body not an object", "scrobble", "[1]", 409, notLinked},
        {"body not JSON", "now-playing", "", 409, notLinked},
        {"user name in other case", "scrobble", listen("e", {{"username", "listener"}}).dump(), 409,
         notLinked},
        {"user name not text", "now-playing", listen("e", {{"username", 1}}).dump(), 409, notLinked},
        {"track number -1", "now-playing", listen("e", {{"trackNumber", -1}}).dump(), 400, invalid},
        {"artist of spaces", "now-playing", listen("e", {{"artist", " \n\t "}}).dump(), 400, invalid},
        {"timestamp with a fraction", "now-playing", listen("e", {{"timestamp", 1.5}}).dump(), 400, invalid},
        {"timestamp as text", "scrobble", listen("e", {{"timestamp", "1"}}).dump(), 400, invalid},
        {"album missing", "scrobble",
         [] {
             auto b = listen("e");
             b.erase("album");
             return b.dump();
         }(),
         400, invalid},
        {"album artist a number", "scrobble", listen("e", {{"albumArtist", 3}}).dump(), 400, invalid},
        {"1001 characters", "scrobble", over("track", 1001, "a"), 400, invalid},
        // Characters are user-perceived: 1000 flags of two scalars each are 1000 characters.
        {"1000 flags", "scrobble", over("artist", 1000, "\U0001F1EB\U0001F1EE"), 200, "<none>"},
        {"id of 101", "scrobble", over("id", 101, "x"), 400, invalid},
        {"duration 30", "scrobble", listen("d30", {{"duration", 30}}).dump(), 400, invalidOrFull},
        {"duration 30.5", "scrobble", listen("d30", {{"duration", 30.5}}).dump(), 200, "<none>"},
        {"timestamp now + 61", "scrobble", listen("t60", {{"timestamp", ts + 61}}).dump(), 400,
         invalidOrFull},
        {"timestamp now + 60", "scrobble", listen("t60", {{"timestamp", ts + 60}}).dump(), 200, "<none>"},
        {"timestamp 0", "scrobble", listen("t0", {{"timestamp", 0}}).dump(), 400, invalidOrFull},
        {"null album artist", "scrobble", listen("n", {{"albumArtist", nullptr}}).dump(), 200, "<none>"},
    };
    for (const auto& c : cases) {
        const auto response = send("POST", c.action, c.body);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_EQ(messageOf(response), c.message) << c.name;
    }
    // The flags, d30, t60 and n. Scrobbles are just queued and the now-playing rows all fail their
    // checks, so nothing has reached the service.
    EXPECT_EQ(stored().pending.size(), 4u);
    EXPECT_TRUE(service.requests().empty());

    // Not switched on: refused before any check of the event.
    EXPECT_EQ(post("enabled", {{"enabled", false}}).status, 200);
    EXPECT_EQ(post("scrobble", listen("z", {{"duration", 1}})).status, 409);
}

TEST_F(WebLastFMTest, DuplicatesAreAcceptedEvenWhenTheQueueIsFull) {
    // The queue is at its limit of 10000. A known id is looked up before the limit is applied, in
    // the queue (q9999) and among those already submitted ("old"), so a page that repeats a listen
    // after a lost reply gets success rather than an error.
    ASSERT_NO_FATAL_FAILURE(openLinkedWithLists(numbered("q", 10000), {"old"}));
    for (const char* known : {"q9999", "old"}) {
        const auto response = post("scrobble", listen(known));
        EXPECT_EQ(response.status, 200) << known;
        EXPECT_EQ(Json::parse(response.body), (Json{{"ok", true}}));
    }
    const auto response = post("scrobble", listen("new"));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(messageOf(response), "Invalid event or queue full.");
    EXPECT_EQ(stored().pending.size(), 10000u);
}

TEST_F(WebLastFMTest, NowPlayingParameters) {
    openLinked();
    ASSERT_EQ(
        post("now-playing", listen("e", {{"trackNumber", 0}, {"album", ""}, {"duration", 212.9}})).status,
        200);
    ASSERT_EQ(
        post("now-playing", listen("e", {{"trackNumber", 7}, {"albumArtist", "Various"}, {"duration", -3}}))
            .status,
        200);
    // A finite duration past the 64-bit range is sent clamped instead of stopping anything.
    ASSERT_EQ(post("now-playing", listen("e", {{"duration", 1e300}, {"albumArtist", ""}})).status, 200);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request["problems"], Json::array());
    const auto& first = requests[0]["params"];
    EXPECT_EQ(first["method"], "track.updateNowPlaying");
    EXPECT_EQ(first["sk"], "standin-session-key");
    // An empty album is still sent, but a track number of 0 and a missing or empty album artist
    // are left out. The duration loses its fraction, 212.9 becoming 212, and a negative one
    // becomes 0.
    EXPECT_EQ(first["album"], "");
    EXPECT_EQ(first["duration"], "212");
    EXPECT_FALSE(first.contains("trackNumber"));
    EXPECT_FALSE(first.contains("albumArtist"));
    EXPECT_EQ(requests[1]["params"]["trackNumber"], "7");
    EXPECT_EQ(requests[1]["params"]["albumArtist"], "Various");
    EXPECT_EQ(requests[1]["params"]["duration"], "0");
    EXPECT_EQ(requests[2]["params"]["duration"], "9223372036854775807");
    EXPECT_FALSE(requests[2]["params"].contains("albumArtist"));
}

TEST_F(WebLastFMTest, AnExpiredSessionUnlinksButKeepsTheQueue) {
    auto account = linkedAccount();
    account.pending = {event("a"), event("b")};
    openLinked(account);
    service.script(
        Json::array({{{"status", 403}, {"body", {{"error", 9}, {"message", "Invalid session key"}}}}}));
    const auto response = post("now-playing", listen("e"));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(messageOf(response), "Last.fm request failed (9). Please retry.");
    const auto s = status();
    // Error 9 clears the session and switches scrobbling off. The user name stays beside the
    // queue, so linking the same user again can keep those listens.
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["pending"], 2);
    EXPECT_EQ(s["username"], "Listener");
}

TEST_F(WebLastFMTest, FailedCallsReportTheirCode) {
    openLinked();
    struct Case {
        Json reply;
        std::string message;
    };
    // An error code in the body counts even with status 200, and is the one reported. Replies
    // without a code that still cannot be used give -1: a failing status, text that is not JSON,
    // JSON that is not an object, or an empty body.
    const Case cases[] = {
        {{{"status", 200}, {"body", {{"error", 11}, {"message", "Service Offline"}}}},
         "Last.fm request failed (11). Please retry."},
        {{{"status", 500}, {"body", {{"nowplaying", Json::object()}}}},
         "Last.fm request failed (-1). Please retry."},
        {{{"status", 200}, {"raw", "<html>"}}, "Last.fm request failed (-1). Please retry."},
        {{{"status", 200}, {"raw", "[1]"}}, "Last.fm request failed (-1). Please retry."},
        {{{"status", 200}, {"raw", ""}}, "Last.fm request failed (-1). Please retry."},
    };
    for (const auto& c : cases) {
        service.script(Json::array({c.reply}));
        const auto response = post("now-playing", listen("e"));
        EXPECT_EQ(response.status, 502) << c.reply.dump();
        EXPECT_EQ(messageOf(response), c.message) << c.reply.dump();
    }
    // None of these failures unlinks the account, unlike error 9.
    EXPECT_EQ(status()["connected"], true);
}

// Without the application's key and secret nothing reaches the service, and every page says why.
TEST_F(WebLastFMTest, WithoutKeyAndSecretNothingIsAskedOfTheService) {
    auto account = linkedAccount();
    account.pending = {event("queued")};
    // Seeded once for all three rounds, so a listen lost in one round would be missed in the next.
    // Each round needs its own constructor call, since open() passes the full key and secret.
    seed({{id, account}});
    for (const auto& [key, secret] : {std::pair{"", ""}, std::pair{kAPIKey, ""}, std::pair{"", kSecret}}) {
        SCOPED_TRACE(std::string(key) + "/" + secret);
        lastFM = std::make_unique<WebLastFM>(folder.path(), key, secret, false, nullptr,
                                             [this] { return Date{now}; });
        for (const char* action : {"connect", "complete", "now-playing", "scrobble"}) {
            // The account is linked and the listen is valid, so the 503 can come only from the
            // missing configuration.
            const auto response = post(action, listen("new"));
            EXPECT_EQ(response.status, 503) << action;
            EXPECT_EQ(messageOf(response), "Last.fm is not configured on this server.") << action;
        }
        EXPECT_EQ(status()["message"], "Last.fm is not configured on this server.");
        lastFM->drainNow();
        EXPECT_EQ(stored().pending.size(), 1u);
        EXPECT_TRUE(service.requests().empty());
    }
    // Still the object of the last round. Neither action needs the service, so a user can unlink
    // even on a server that has no key.
    EXPECT_EQ(post("retry").status, 200);
    EXPECT_EQ(post("disconnect").status, 200);
    EXPECT_EQ(status()["connected"], false);
}

// MARK: - Drain

TEST_F(WebLastFMTest, DrainSubmitsInBatchesOfFifty) {
    auto account = linkedAccount();
    // 120 listens leave as 50, 50 and 20, which gives the remainders 70, 20 and 0 below.
    // Timestamps rise by one so that the order within a batch can be checked.
    for (int i = 0; i < 120; ++i)
        account.pending.push_back(event("e" + std::to_string(i), 1'699'000'000 + i));
    account.pending[0].albumArtist = "Various";
    account.pending[0].trackNumber = 4;
    // A positive duration is sent even when it is cut to "0", while the exact 0 of the next event
    // leaves the parameter out.
    account.pending[0].duration = 0.5;
    account.pending[1].trackNumber = 0;
    account.pending[1].duration = 0;
    openLinked(account);
    for (const std::size_t left : {70u, 20u, 0u}) {
        lastFM->drainNow();
        EXPECT_EQ(stored().pending.size(), left);
        EXPECT_EQ(stored().message, "Listening history synced.");
    }
    lastFM->drainNow();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u) << "an empty queue is not submitted";
    for (const auto& request : requests)
        EXPECT_EQ(request["problems"], Json::array());
    const auto& first = requests[0]["params"];
    EXPECT_EQ(first["method"], "track.scrobble");
    EXPECT_EQ(first["artist[49]"], "Artist");
    EXPECT_FALSE(first.contains("artist[50]"));
    EXPECT_EQ(first["albumArtist[0]"], "Various");
    EXPECT_EQ(first["trackNumber[0]"], "4");
    EXPECT_EQ(first["duration[0]"], "0");
    EXPECT_EQ(first["timestamp[1]"], "1699000001");
    EXPECT_FALSE(first.contains("trackNumber[1]"));
    EXPECT_FALSE(first.contains("duration[1]"));
    EXPECT_EQ(first["duration[2]"], "200");
    // Indices start again at 0 in each batch, so the last 20 listens are numbered 0 to 19.
    EXPECT_EQ(requests[2]["params"]["artist[19]"], "Artist");
    EXPECT_FALSE(requests[2]["params"].contains("artist[20]"));
    const auto after = stored();
    EXPECT_EQ(after.submitted.size(), 120u);
    EXPECT_EQ(after.submitted.front(), "e0");
    EXPECT_EQ(after.submitted.back(), "e119");
}

TEST_F(WebLastFMTest, DrainDefersAndIgnores) {
    auto account = linkedAccount();
    for (int i = 0; i < 50; ++i)
        account.pending.push_back(event("e" + std::to_string(i)));
    account.failures = 2;
    openLinked(account);
    Json results = Json::array();
    for (int i = 0; i < 50; ++i) {
        // A result of code 1 is final, so e10 leaves the queue as submitted; code 4 keeps e20 for
        // another try. The totals must agree with the list: 48 accepted and 2 ignored make 50.
        const int code = i == 10 ? 1 : i == 20 ? 4 : 0;
        results.push_back({{"ignoredMessage", {{"code", std::to_string(code)}, {"#text", ""}}}});
    }
    // Counts as numbers this time.
    service.script(Json::array(
        {{{"body",
           {{"scrobbles", {{"scrobble", results}, {"@attr", {{"accepted", 48}, {"ignored", 2}}}}}}}}}));
    lastFM->drainNow();
    const auto after = stored();
    ASSERT_EQ(after.pending.size(), 1u);
    EXPECT_EQ(after.pending[0].id, "e20");
    EXPECT_EQ(after.submitted.size(), 49u);
    // The service did answer, so the two earlier failures are cleared, and the wait is a fixed
    // hour instead of the growing back-off.
    EXPECT_EQ(after.failures, 0);
    EXPECT_EQ(after.retryAt, Date{kNow + 3600});
    EXPECT_EQ(after.message, "Last.fm deferred some listens; queued for retry.");

    lastFM->drainNow();
    EXPECT_EQ(service.requests().size(), 1u) << "held back for an hour";
    // The clock has not moved, so it is the retry action that lifts the hold and lets the next
    // drain send e20.
    EXPECT_EQ(post("retry").status, 200);
    lastFM->drainNow();
    EXPECT_EQ(stored().pending.size(), 0u);
    EXPECT_EQ(stored().message, "Listening history synced.");
}

TEST_F(WebLastFMTest, DrainReplyShapes) {
    const auto scrobbles = [](Json scrobble, Json accepted, Json ignored) {
        return Json{
            {"body",
             {{"scrobbles",
               {{"scrobble", scrobble}, {"@attr", {{"accepted", accepted}, {"ignored", ignored}}}}}}}};
    };
    const Json item = {{"ignoredMessage", {{"code", "0"}, {"#text", ""}}}};
    const Json ignoredItem = {{"ignoredMessage", {{"code", 1}, {"#text", "Artist name failed filter"}}}};
    struct Case {
        const char* name;
        Json reply;
        bool sent;
        std::string message;
    };
    // A lone result may be an object instead of a list, and counts may be text or numbers. The
    // batch is settled only if every result has a code and the totals fit the results: one ignored
    // listen with counts 0 and 0 does not add up. Otherwise the whole batch stays queued and one
    // failure is counted, since it is unclear what the service took.
    const Case cases[] = {
        {"single object", scrobbles(item, "1", "0"), true, "Listening history synced."},
        {"ignored one", scrobbles(ignoredItem, 0, "0") /* counts do not add up */, false,
         "Sync failed (-1); queued for retry."},
        {"ignored as counted", scrobbles(Json::array({ignoredItem}), 0, 1), true,
         "Last.fm accepted 0, ignored 1 tracks."},
        {"missing ignored count",
         Json{{"body", {{"scrobbles", {{"scrobble", item}, {"@attr", {{"accepted", "1"}}}}}}}}, false,
         "Sync failed (-1); queued for retry."},
        {"result without code", scrobbles(Json::object(), "1", "0"), false,
         "Sync failed (-1); queued for retry."},
        {"no results", scrobbles(nullptr, "1", "0"), false, "Sync failed (-1); queued for retry."},
        {"results holding a non-object", scrobbles(Json::array({item, 7}), "1", "0"), false,
         "Sync failed (-1); queued for retry."},
        {"service error", Json{{"status", 200}, {"body", {{"error", 11}}}}, false,
         "Sync failed (11); queued for retry."},
        {"status 500", Json{{"status", 500}, {"body", Json::object()}}, false,
         "Sync failed (-1); queued for retry."},
    };
    for (const auto& c : cases) {
        auto account = linkedAccount();
        account.pending = {event("only")};
        openLinked(account);
        service.script(Json::array({c.reply}));
        lastFM->drainNow();
        const auto after = stored();
        // "Sent" means the listen left the queue, which an ignored one does as well: the service
        // has decided on it, and repeating it would change nothing here.
        EXPECT_EQ(after.pending.empty(), c.sent) << c.name;
        EXPECT_EQ(after.message, c.message) << c.name;
        EXPECT_EQ(after.failures, c.sent ? 0 : 1) << c.name;
        lastFM.reset();
    }
}

TEST_F(WebLastFMTest, DrainBacksOffAndAnExpiredSessionUnlinks) {
    auto account = linkedAccount();
    account.pending = {event("a")};
    openLinked(account);
    // The wait is 60 seconds doubled once per failure in a row, up to four hours: 120 after the
    // first, 7680 after the seventh, and 14400 after the eighth, where doubling would give 15360.
    const double expected[] = {120, 240, 480, 960, 1920, 3840, 7680, 14400, 14400};
    for (const double delay : expected) {
        service.script(Json::array({{{"status", 500}, {"body", Json::object()}}}));
        lastFM->drainNow();
        EXPECT_EQ(stored().retryAt, Date{now + delay});
        lastFM->drainNow(); // still backing off: nothing is sent
        // Lands exactly on retryAt, which is already late enough to send again. Each round
        // therefore adds one request, nine in all from eighteen drains.
        now += delay;
    }
    EXPECT_EQ(service.requests().size(), 9u);
    EXPECT_EQ(stored().failures, 9);

    service.script(
        Json::array({{{"status", 403}, {"body", {{"error", 9}, {"message", "Invalid session key"}}}}}));
    lastFM->drainNow();
    const auto after = stored();
    // The tenth call brings error 9, which ends the retries by unlinking. The listen stays queued
    // for a later link.
    EXPECT_TRUE(after.session.empty());
    EXPECT_FALSE(after.enabled);
    EXPECT_EQ(after.pending.size(), 1u);
    EXPECT_EQ(after.username, "Listener");
    EXPECT_EQ(after.message, "Last.fm authorization expired. Reconnect to sync.");
}

TEST_F(WebLastFMTest, SubmittedKeepsTheNewestTenThousand) {
    ASSERT_NO_FATAL_FAILURE(openLinkedWithLists(numbered("p", 30), numbered("s", 9990)));
    lastFM->drainNow();
    const auto after = stored();
    ASSERT_EQ(after.submitted.size(), 10000u);
    // 9990 old ids and 30 new ones make 10020, so the oldest 20, s0 to s19, are dropped. Thirty
    // fit in one batch, so a single drain is enough.
    EXPECT_EQ(after.submitted.front(), "s20");
    EXPECT_EQ(after.submitted.back(), "p29");
    // What the drain wrote reads back whole.
    lastFM.reset();
    open();
    EXPECT_EQ(stored(), after);
}

TEST_F(WebLastFMTest, TheTimerDrainsEveryThirtySeconds) {
    auto account = linkedAccount();
    account.pending = {event("a")};
    seed({{id, account}});
    // The one test that passes true and so starts the timer. It passes no clock either, so the
    // object uses its default one and the wait is in real time.
    lastFM = std::make_unique<WebLastFM>(folder.path(), kAPIKey, kSecret, true);
    // Leaves 15 seconds beyond the first tick for a slow machine. The loop ends as soon as the
    // queue is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!lastFM->account(id)->pending.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(lastFM->account(id)->pending.empty());
    EXPECT_EQ(service.requests().size(), 1u);
}
