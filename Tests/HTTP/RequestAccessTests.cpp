/*
 * Checks who may call the API: which source addresses count as local, which paths need
 * administration rights, how a session token is found in the headers, and how a signed request is
 * verified. Verification rebuilds the signing text from method, path, query, timestamp and nonce,
 * checks the time window and enters the nonce in a table that refuses repeats. The clock is passed
 * in as a value or a callback, so the 300-second edges are tested exactly. The table is the state
 * that successive calls share, so the order of calls within a test matters. Token tests use a
 * SQLite store with two paired clients.
 */
#include "HTTP/RequestAccess.hpp"

#include "Model/PairingCredentials.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Takes the target as it would stand in the request line and parses it first, so tests work with
// the decoded path and query that the signing text is built from.
PrivateAPIRequest makeRequest(std::string method, std::string_view target, HeaderMap headers) {
    auto parsed = parseRequestTarget(target);
    return PrivateAPIRequest(std::move(method), parsed.path, parsed.query, std::move(headers), "", "10.0.0.2",
                             RequestIngressContext::directHTTP, UUID::random(), true);
}

// Bytes 0...31 as the client holds them.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

HeaderMap signedHeaders(std::string signature, std::string timestamp, std::string nonce) {
    return {{"X-Tolvar-Signature", std::move(signature)},
            {"X-Tolvar-Timestamp", std::move(timestamp)},
            {"X-Tolvar-Nonce", std::move(nonce)}};
}

// A GET of `path` signed with kKey as a client would sign it.
PrivateAPIRequest signedRequest(std::string_view path, std::int64_t timestamp, const std::string& nonce) {
    // Built without headers at first: the signature covers method, path, query, timestamp and
    // nonce but no header, so the headers can be filled in once it is known.
    auto request = makeRequest("GET", path, {});
    const auto key = base64::decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    const auto digest = crypto::hmacSHA256(*key, canonicalSigningText(request, timestamp, nonce));
    // Encoded in standard Base64 with padding; the refusal table below shows that the URL-safe and
    // unpadded forms are turned down.
    const auto signature =
        base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    request.headers = signedHeaders(signature, std::to_string(timestamp), nonce);
    return request;
}

} // namespace

TEST(RequestAccessTest, LocalNetworkSources) {
    for (const char* local :
         {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.5", "fe80::1", "FD00::1",
          "fd00::1", "fc00::1", "::1", "unknown", "localhost", "in-process"})
        EXPECT_TRUE(isLANSource(local)) << local;
    // The ranges end exactly: 172.16 to 172.31 is local, 172.15 and 172.32 are not. An IPv4
    // address mapped into IPv6 is not unwrapped, and an incomplete or out-of-range address is
    // never local.
    for (const char* remote : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "::ffff:192.168.1.5", "8.8.8.8",
                               "10.1.2", "10.256.0.1", "fe81::1", "2001:db8::1", ""})
        EXPECT_FALSE(isLANSource(remote)) << remote;
}

TEST(RequestAccessTest, CookieLookup) {
    struct Case {
        const char* header;
        std::optional<std::string> value;
    };
    // Pairs are split at semicolons and the value runs from the first equals sign after the name,
    // so tok=x stays whole. Blanks around a pair are dropped, but quotes belong to the value and a
    // blank before the equals sign spoils the name. An empty value counts as no cookie.
    const Case cases[] = {
        {"a=1; tolvar_web_session=tok; b=2", "tok"},
        {"a=1;\t tolvar_web_session=tok=x \t;b=2", "tok=x"},
        {";;==tolvar_web_session=tok", "tok"},
        {"tolvar_web_session=\"tok\"", "\"tok\""},
        {"tolvar_web_session=; other=1", std::nullopt},
        {"tolvar_web_session =tok", std::nullopt},
        {"Tolvar_Web_Session=tok", std::nullopt},
        {"tolvar_web_session=first; tolvar_web_session=second", "first"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cookieValue(kWebSessionCookieName, {{"cookie", c.header}}), c.value) << c.header;
    EXPECT_EQ(cookieValue(kWebSessionCookieName, {}), std::nullopt);
}

TEST(RequestAccessTest, AdministrationPrefixes) {
    // These are plain text prefixes, and the last slash matters: v1 needs one after admin or
    // metadata, while v2/metadata has none and therefore also covers metadata-health and
    // metadataX.
    for (const char* path : {"/tolvar/v1/admin/x", "/tolvar/v1/admin/", "/tolvar/v1/metadata/overview",
                             "/tolvar/v2/metadata", "/tolvar/v2/metadata-health/run", "/tolvar/v2/metadataX"})
        EXPECT_TRUE(requiresAdministration(path)) << path;
    for (const char* path :
         {"/tolvar/v1/metadata", "/tolvar/v1/admin", "/tolvar/V1/admin/x", "/tolvar/v1/library"})
        EXPECT_FALSE(requiresAdministration(path)) << path;
}

TEST(RequestAccessTest, GoldenSignature) {
    // Python: base64.b64encode(hmac.new(bytes(range(32)),
    //   b"GET\n/tolvar/v1/library/albums\nb=x/y&cursor=abc&limit=20\n7\nnonce-1", hashlib.sha256).digest())
    const auto request =
        makeRequest("get", "/tolvar/v1/library/albums?limit=20&cursor=abc&b=x%2Fy",
                    signedHeaders("N5v61Et1e2Hr3QQ44QEO4S68dRwogV9G6LFZNZufaWQ=", "+007", "nonce-1"));
    // Query pairs are sorted by name and written decoded, so limit, cursor, b becomes b, cursor,
    // limit and x%2Fy becomes x/y. The method is in upper case, and the header's +007 is signed as
    // the number 7.
    EXPECT_EQ(canonicalSigningText(request, 7, "nonce-1"),
              "GET\n/tolvar/v1/library/albums\nb=x/y&cursor=abc&limit=20\n7\nnonce-1");
    NonceReplayStore nonces;
    EXPECT_TRUE(validateRequestSignature(request, kKey, nonces, Date{10.5}));
    // The same nonce again: a replay.
    EXPECT_FALSE(validateRequestSignature(request, kKey, nonces, Date{10.5}));
}

TEST(RequestAccessTest, SignatureRefusals) {
    // Python: the same key over b"POST\n/tolvar/v1/x\n\n7\nnonce-2" (no query: an empty third line).
    const std::string good = "VD5Abm/0Pyf9KMVCqz2V7A77FOeVuaxsGpNH5kzuI8o=";
    struct Case {
        const char* name;
        HeaderMap headers;
        std::string key;
        double now;
        bool valid;
    };
    // The timestamp is 7, so clocks of 306 and -292 are both 299 seconds away and pass, while 307
    // is 300 away and fails: the limit itself is outside. Leading zeros pass because the number is
    // signed and not its text.
    const Case cases[] = {
        {"valid", signedHeaders(good, "7", "nonce-2"), kKey, 7, true},
        {"leading zeros", signedHeaders(good, "0007", "nonce-2"), kKey, 7, true},
        {"299 s old", signedHeaders(good, "7", "nonce-2"), kKey, 306, true},
        {"299 s ahead", signedHeaders(good, "7", "nonce-2"), kKey, -292, true},
        {"300 s old", signedHeaders(good, "7", "nonce-2"), kKey, 307, false},
        {"URL-safe", signedHeaders("VD5Abm_0Pyf9KMVCqz2V7A77FOeVuaxsGpNH5kzuI8o=", "7", "nonce-2"), kKey, 7,
         false},
        {"unpadded", signedHeaders(good.substr(0, 43), "7", "nonce-2"), kKey, 7, false},
        {"empty nonce", signedHeaders(good, "7", ""), kKey, 7, false},
        {"timestamp with space", signedHeaders(good, " 7", "nonce-2"), kKey, 7, false},
        {"no timestamp", {{"X-Tolvar-Signature", good}, {"X-Tolvar-Nonce", "nonce-2"}}, kKey, 7, false},
        {"malformed key", signedHeaders(good, "7", "nonce-2"), "A", 7, false},
        {"other key", signedHeaders(good, "7", "nonce-2"), PairingCredentials::signingKey(), 7, false},
        {"lower-case header names",
         {{"x-tolvar-signature", good}, {"x-tolvar-timestamp", "7"}, {"x-tolvar-nonce", "nonce-2"}},
         kKey,
         7,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case: most cases use the same nonce, and with a shared one the
        // later cases would fail as replays whatever their own fault.
        NonceReplayStore nonces;
        EXPECT_EQ(validateRequestSignature(makeRequest("POST", "/tolvar/v1/x", c.headers), c.key, nonces,
                                           Date{c.now}),
                  c.valid);
    }
}

TEST(RequestAccessTest, NonceIsSpentByAFailedSignatureAndFreedAfterTheWindow) {
    NonceReplayStore nonces;
    const auto wrong = makeRequest("GET", "/x", signedHeaders("bm90IGl0", "100", "n"));
    // The nonce is entered even though the signature does not match. The clock equals the
    // timestamp here, so the time window cannot be the cause of the refusal.
    EXPECT_FALSE(validateRequestSignature(wrong, kKey, nonces, Date{100}));
    EXPECT_FALSE(nonces.insert("n", 100, "other key", Date{100})); // even from another client
    // At 399 the entry is 299 seconds old and still blocks the nonce.
    EXPECT_FALSE(nonces.insert("n", 399, kKey, Date{399}));
    EXPECT_TRUE(nonces.insert("n", 400, kKey, Date{400})); // t + 300: the old entry is pruned first
    EXPECT_EQ(nonces.size(), 1u);
}

TEST(RequestAccessTest, AFutureTimestampDoesNotFreeANonceThatIsStillInsideTheWindow) {
    // Timestamps may lie up to 300 s on either side of the server's clock, in any order.
    const double now = 10000;
    NonceReplayStore nonces;
    const auto old = signedRequest("/tolvar/v1/library/albums", 9900, "old");
    ASSERT_TRUE(validateRequestSignature(old, kKey, nonces, Date{now}));
    ASSERT_TRUE(validateRequestSignature(signedRequest("/x", 10250, "ahead"), kKey, nonces, Date{now}));
    // The entry for 9900 must be aged by the clock, not by the newest timestamp: measured from
    // 10250 it would be 350 seconds old and already gone, and this replay would pass.
    EXPECT_FALSE(validateRequestSignature(old, kKey, nonces, Date{now + 1})) << "replayed inside its window";
    // Once the clock has left a nonce's window the window check refuses its replay, and the table
    // lets the entry go.
    EXPECT_FALSE(validateRequestSignature(old, kKey, nonces, Date{10200}));
    // Inserting at 10201 prunes the entry for 9900, now 301 seconds old. The ones for 10250 and
    // 10201 remain, which makes the two counted below.
    ASSERT_TRUE(validateRequestSignature(signedRequest("/x", 10201, "later"), kKey, nonces, Date{10201}));
    EXPECT_EQ(nonces.size(), 2u);
}

TEST(RequestAccessTest, LongNoncesAreRefusedBeforeAnythingIsStored) {
    const std::string good = "kgI/CvtCVfi3UgbhNfcRbNfBfD9D7zQitn2d+N/w7V8=";
    // Python: the key of kKey over b"GET\n/x\n\n100\n" + b"n" * 128.
    const auto atLimit = makeRequest("GET", "/x", signedHeaders(good, "100", std::string(128, 'n')));
    NonceReplayStore nonces;
    // 129 is one above the limit of 128, and 8192 is far above it.
    for (const std::size_t length : {std::size_t{129}, std::size_t{8192}}) {
        SCOPED_TRACE(length);
        const auto tooLong = makeRequest("GET", "/x", signedHeaders(good, "100", std::string(length, 'n')));
        EXPECT_FALSE(validateRequestSignature(tooLong, kKey, nonces, Date{100}));
    }
    EXPECT_EQ(nonces.size(), 0u);
    // The accepted request at exactly 128 characters shows that the limit is inclusive and that
    // the earlier refusals were not due to the key or the clock.
    EXPECT_TRUE(validateRequestSignature(atLimit, kKey, nonces, Date{100}));
}

TEST(RequestAccessTest, OneKeyHoldsABoundedShareOfTheNonceTableAndNoReplayGetsIn) {
    // The 3 is the number of live nonces one key may hold, not the size of the whole table, which
    // reaches four below.
    NonceReplayStore nonces(3);
    for (const char* nonce : {"a1", "a2", "a3"})
        EXPECT_TRUE(nonces.insert(nonce, 100, "A", Date{100})) << nonce;
    EXPECT_FALSE(nonces.insert("a4", 100, "A", Date{100})) << "the key is full";
    EXPECT_TRUE(nonces.insert("b1", 100, "B", Date{100})) << "other keys are not held up";
    EXPECT_EQ(nonces.size(), 4u);
    // Nothing is dropped early: every recorded nonce is still refused, from any key.
    for (const char* nonce : {"a1", "a2", "a3"}) {
        EXPECT_FALSE(nonces.insert(nonce, 399, "A", Date{399})) << nonce;
        // B holds only b1 and has room left, so this refusal can only come from the nonce being
        // known, whichever key brought it in.
        EXPECT_FALSE(nonces.insert(nonce, 399, "B", Date{399})) << nonce;
    }
    // Once its entries leave the window the key may sign again; the refused nonce was never spent.
    EXPECT_TRUE(nonces.insert("a4", 400, "A", Date{400}));
    // At 400 all four entries from 100 are 300 seconds old, so the insert clears b1 of the other
    // key as well and leaves just a4.
    EXPECT_EQ(nonces.size(), 1u);
}

class TokenTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    // The throttle reads this through its callback, so adding to it moves the throttle's time. It
    // is declared before the throttle, which captures the fixture.
    double now = 1000;
    WriteThrottle throttle{[this] { return Date{now}; }};
    std::string token = PairingCredentials::token();
    std::string otherToken = PairingCredentials::token();

    // The two tokens let a test tell from the result whether the bearer header or the cookie was
    // used. The label a is also what the last-seen query selects by.
    void SetUp() override {
        store->storePairedClient(UUID::random(), "a", token, "k", SQLiteLibraryStore::AccessScope::music);
        store->storePairedClient(UUID::random(), "b", otherToken, "k",
                                 SQLiteLibraryStore::AccessScope::music);
    }
    std::optional<std::string> tokenFor(HeaderMap headers) {
        return authorizedToken(makeRequest("GET", "/", std::move(headers)), *store, throttle);
    }
};

TEST_F(TokenTest, BearerAndCookieRules) {
    const std::string cookie = "tolvar_web_session=" + otherToken;
    struct Case {
        const char* name;
        HeaderMap headers;
        std::optional<std::string> expected;
    };
    // The scheme must be exactly Bearer and one space. Any other scheme leaves the cookie in play,
    // but once a bearer token is given it decides alone: an unknown one gives no token even beside
    // a valid cookie.
    const Case cases[] = {
        {"bearer", {{"Authorization", "Bearer " + token}}, token},
        {"header name in lower case", {{"authorization", "Bearer " + token}}, token},
        {"scheme in lower case", {{"Authorization", "bearer " + token}}, std::nullopt},
        {"two spaces", {{"Authorization", "Bearer  " + token}}, std::nullopt},
        {"other scheme falls back to cookie",
         {{"Authorization", "Basic " + token}, {"Cookie", cookie}},
         otherToken},
        {"valid bearer wins over invalid cookie",
         {{"Authorization", "Bearer " + token}, {"Cookie", "tolvar_web_session=nope"}},
         token},
        {"invalid bearer never falls back",
         {{"Authorization", "Bearer nope"}, {"Cookie", cookie}},
         std::nullopt},
        {"empty bearer", {{"Authorization", "Bearer "}}, std::nullopt},
        {"quoted cookie", {{"Cookie", "tolvar_web_session=\"" + token + "\""}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenFor(c.headers), c.expected) << c.name;
}

TEST_F(TokenTest, LastSeenWrittenOnceAMinutePerToken) {
    RawDatabase raw(folder / "library.sqlite");
    const std::string lastSeen = "SELECT last_seen_at IS NOT NULL FROM paired_clients WHERE label = 'a';";
    const HeaderMap bearer = {{"Authorization", "Bearer " + token}};
    ASSERT_TRUE(tokenFor(bearer));
    EXPECT_EQ(raw.query(lastSeen), "1");
    // Clearing the column behind the store's back makes the next write visible: it stays NULL
    // while the throttle holds writes back and is filled again once 60 seconds have passed. The
    // token is accepted in both cases.
    raw.exec("UPDATE paired_clients SET last_seen_at = NULL;");
    now += 59.9;
    ASSERT_TRUE(tokenFor(bearer));
    EXPECT_EQ(raw.query(lastSeen), "0");
    now += 0.1;
    ASSERT_TRUE(tokenFor(bearer));
    EXPECT_EQ(raw.query(lastSeen), "1");
}

TEST(RequestAccessTest, NonceStoreRefusesEveryReplayInsideTheWindowWhateverTheOrder) {
    // The plain form: a nonce is a replay while the clock is less than 300 s past the timestamp it
    // was first accepted with; the table holds exactly those nonces.
    std::map<std::string, std::int64_t> accepted;
    NonceReplayStore nonces;
    std::uint64_t state = 42;
    // A fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced. The shift discards the low bits, which repeat with short periods in this kind of
    // generator.
    auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL, state >> 33; };
    // Each step starts 0.25 s after the last and adds at most 99/400 = 0.2475 s, so the clock
    // never runs backwards. 5000 steps cover about 1250 seconds, several windows, and with just 40
    // nonces repeats are frequent.
    for (int i = 0; i < 5000; ++i) {
        const auto nonce = "n" + std::to_string(next() % 40);
        // The clock runs forward in fractions of a second; timestamps arrive in any order, anywhere
        // the window check lets them through.
        const double now = 1000 + i / 4.0 + static_cast<double>(next() % 100) / 400;
        // The offset runs from -299 to 299 around the whole second. With the largest fraction,
        // 0.9975, the oldest timestamp is 299.9975 seconds old, still inside the window.
        const auto timestamp =
            static_cast<std::int64_t>(std::floor(now)) + static_cast<std::int64_t>(next() % 599) - 299;
        // Must come before the lookup: a nonce that reaches 300 seconds at this step is fresh
        // again, as it is in the table.
        std::erase_if(accepted,
                      [&](const auto& entry) { return now - static_cast<double>(entry.second) >= 300; });
        const bool fresh = !accepted.contains(nonce);
        // The keys alternate while the nonces are drawn from one pool, so many repeats arrive
        // under the other key and must be refused all the same.
        ASSERT_EQ(nonces.insert(nonce, timestamp, i % 2 ? "A" : "B", Date{now}), fresh) << i;
        if (fresh) accepted.emplace(nonce, timestamp);
        // Equal sizes after each step show that the table neither keeps expired nonces nor records
        // refused ones.
        ASSERT_EQ(nonces.size(), accepted.size()) << i;
    }
}
