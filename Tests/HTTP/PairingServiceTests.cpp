/*
 * Drives device pairing end to end: a built request goes through the reply function into the
 * pairing service and a SQLite file, and the tests check the reply, the stored row and the code
 * that is current afterwards. Time comes from a clock the tests move by hand, so rate windows, the
 * cooldown and code expiry are reached at exact seconds without sleeping. Attempts are limited per
 * source address, so tests vary the address to have an attempt judged on other grounds. The health
 * reply is checked last and needs neither store nor service.
 */
#include "HTTP/PairingService.hpp"

#include "HTTP/RequestAccess.hpp"
#include "Model/PairingCredentials.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Members are built in declaration order, which matters here: the folder must exist before the
// database opens in it, and the store and the clock before the service that uses them. GoogleTest
// builds a new fixture for each test, so codes and counted attempts do not carry over.
class PairingTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    // Atomic because the simultaneous test posts from sixteen threads, and the clock callback may
    // then run on several of them at once.
    std::atomic<double> now = 1000;
    PairingService pairing{store, [this] { return Date{now.load()}; }};
    const std::string clientID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

    static std::string body(const std::string& code, const std::string& clientID, const std::string& label) {
        return json::dump({{"code", code}, {"clientID", clientID}, {"clientLabel", label}});
    }
    PrivateAPIResponse post(const std::string& text, const std::string& source = "10.0.0.2",
                            const std::string& method = "POST") {
        const PrivateAPIRequest request(method, "/tolvar/v1/pair", {}, {}, text, source,
                                        RequestIngressContext::directHTTP, UUID::random(), true);
        return pairResponse(request, pairing, *store, "1.2.3");
    }
    PrivateAPIResponse pairWith(const std::string& code, const std::string& source = "10.0.0.2") {
        return post(body(code, clientID, "Phone"), source);
    }
    // A fixed wrong code could happen to equal the current one, so the current code is compared
    // first: 000000 gives 000001, anything else gives 000000.
    std::string wrongCode() { return pairing.currentCode() == "000000" ? "000001" : "000000"; }
};

} // namespace

TEST_F(PairingTest, SuccessfulPairing) {
    const auto code = pairing.currentCode();
    // The lower-case clientID must come back and be stored in upper case, while the spaces around
    // the label must survive into the row; only a label that is blank throughout is refused.
    const auto response = post(body(code, "6f9619ff-8b86-4011-b42d-00c04fc964ff", "  Kitchen  "));
    ASSERT_EQ(response.status, 201) << response.body;
    // The match covers the whole body, so key order and the absence of further fields are checked
    // too. 32 bytes in unpadded URL-safe Base64 take 43 characters, hence the two {43} counts.
    const std::regex form(R"re(\{"apiVersion":1,"clientID":"6F9619FF-8B86-4011-B42D-00C04FC964FF",)re"
                          R"re("serverInstanceID":"[^"]+","serverVersion":"1.2.3",)re"
                          R"re("signingKey":"[A-Za-z0-9_-]{43}","token":"([A-Za-z0-9_-]{43})"\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(response.body, match, form)) << response.body;
    const std::string token = match[1];
    // The cookie carries the same token as the body and lasts 30 days: 30 * 86400 = 2592000
    // seconds.
    EXPECT_EQ(response.headers.at("Set-Cookie"),
              "tolvar_web_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
    EXPECT_TRUE(store->isValidPairingToken(token));

    RawDatabase raw(folder / "library.sqlite");
    EXPECT_EQ(raw.query("SELECT id, label, access_scope, last_seen_at FROM paired_clients;"),
              "6F9619FF-8B86-4011-B42D-00C04FC964FF|  Kitchen  |music|NULL");
    // One code pairs one device.
    EXPECT_EQ(post(body(code, clientID, "Other")).status, 401);
    EXPECT_NE(pairing.currentCode(), code);
}

TEST_F(PairingTest, RepairingReplacesTheRow) {
    ASSERT_EQ(pairWith(pairing.currentCode()).status, 201);
    RawDatabase raw(folder / "library.sqlite");
    const auto firstHash = raw.query("SELECT token_hash FROM paired_clients;");
    // Gives the row a value that pairing again has to clear; without it the NULL expected below
    // would also hold if the column were left alone.
    raw.exec("UPDATE paired_clients SET last_seen_at = 5;");
    ASSERT_EQ(post(body(pairing.currentCode(), clientID, "Renamed"), "10.0.0.3").status, 201);
    EXPECT_EQ(raw.query("SELECT count(*), label, access_scope, last_seen_at FROM paired_clients;"),
              "1|Renamed|music|NULL");
    EXPECT_NE(raw.query("SELECT token_hash FROM paired_clients;"), firstHash);
}

TEST_F(PairingTest, RefusedRequests) {
    const auto code = pairing.currentCode();
    const std::string badFields =
        R"({"code":"invalidRequest","message":"Expected code, clientID, and clientLabel JSON fields."})";
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"GET", "GET", body(code, clientID, "x"), 405,
         R"({"code":"methodNotAllowed","message":"Only POST is available."})"},
        {"not JSON", "POST", "code=1", 400, badFields},
        {"missing label", "POST", json::dump({{"code", code}, {"clientID", clientID}}), 400, badFields},
        {"number code", "POST", json::dump({{"code", 123456}, {"clientID", clientID}, {"clientLabel", "x"}}),
         400, badFields},
        {"clientID not a UUID", "POST", body(code, "phone-1", "x"), 400, badFields},
        {"blank label", "POST", body(code, clientID, " \t\n"), 400,
         R"({"code":"invalidRequest","message":"clientLabel must not be empty."})"},
        {"code with spaces", "POST", body(" " + code + " ", clientID, "x"), 401,
         R"({"code":"pairingCodeInvalid","message":"The pairing code is invalid or expired."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index in the table becomes the last part of the address, so the seven cases come
        // from seven sources and the limit of five attempts cannot turn a later reply into 429.
        const auto response = post(c.body, "10.0.0." + std::to_string(&c - cases), c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.reply);
    }
    EXPECT_TRUE(store->pairedClients().empty());
}

TEST_F(PairingTest, SourceLimitFiveAttemptsAMinute) {
    // The attempts fall at 1000, 1010, 1020, 1030 and 1040, and the clock ends at 1050, before the
    // extra half second.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pairWith(wrongCode()).status, 401);
        now = now + 10;
    }
    now = now + 0.5;
    const auto limited = pairWith(pairing.currentCode());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body,
              R"({"code":"pairingRateLimited","message":"Too many pairing attempts; try again later."})");
    // The oldest attempt (at 1000) leaves the window at 1060: 9.5 s, rounded up.
    EXPECT_EQ(limited.header("Retry-After"), "10");
    EXPECT_EQ(pairWith(pairing.currentCode(), "10.0.0.9").status, 201); // another source is not held back
    now = 1060;                                                         // the oldest attempt is 60 s old
    // Also shows that the limited attempt at 1050.5 was not counted: with 1010 to 1040 still in
    // the window it would have been the fifth and this one would be refused.
    EXPECT_EQ(pairWith(pairing.currentCode()).status, 201);
}

TEST_F(PairingTest, TwentyFailuresStartAServerWideCooldown) {
    // One attempt per source keeps the per-source limit out of play, so only the failures counted
    // across all sources add up.
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(pairWith(wrongCode(), "10.1.0." + std::to_string(i)).status, 401);
    // The twentieth failure is itself answered with 429 instead of 401, and the full 60 seconds
    // start with it.
    const auto started = pairWith(wrongCode(), "10.2.0.1");
    EXPECT_EQ(started.status, 429);
    EXPECT_EQ(started.header("Retry-After"), "60");
    now = now + 59;
    // During the cooldown even the right code from a new source is refused, and the code must
    // still work once the last second has passed.
    const auto cooling = pairWith(pairing.currentCode(), "10.2.0.2");
    EXPECT_EQ(cooling.status, 429);
    EXPECT_EQ(cooling.header("Retry-After"), "1");
    now = now + 1;
    EXPECT_EQ(pairWith(pairing.currentCode(), "10.2.0.3").status, 201);
}

TEST_F(PairingTest, CodeExpiresAfterTenMinutes) {
    const auto code = pairing.currentCode();
    // The code dates from 1000 and lives 600 seconds, so 1599.9 is just inside its life and 1600
    // is already outside.
    now = 1599.9;
    EXPECT_EQ(pairing.currentCode(), code);
    now = 1600;
    EXPECT_EQ(pairWith(code).status, 401); // never renewed by an attempt
    const auto renewed = pairing.currentCode();
    EXPECT_EQ(pairWith(renewed, "10.0.0.3").status, 201);
}

TEST_F(PairingTest, SixteenSimultaneousAttemptsWithTheCodePairOneDevice) {
    const auto code = pairing.currentCode();
    std::atomic<int> paired = 0, refused = 0;
    std::vector<std::thread> threads;
    // Every thread has its own source and its own clientID. The per-source limit therefore stays
    // out of the way, and a second success would add a row instead of replacing the first. The 15
    // losers also stay below the 20 failures that start the cooldown, so each gets 401.
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            const auto status =
                post(body(code, UUID::random().uuidString(), "device"), "10.3.0." + std::to_string(i)).status;
            if (status == 201) ++paired;
            if (status == 401) ++refused;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(paired.load(), 1);
    EXPECT_EQ(refused.load(), 15);
    EXPECT_EQ(store->pairedClients().size(), 1u);
}

TEST_F(PairingTest, AdministrationClientIsNeverReplacedAndTheCodeStaysValid) {
    const auto admin = store->createLocalAdministrationCredential("owner");
    const auto code = pairing.currentCode();
    ::testing::internal::CaptureStderr();
    // The code is right but the clientID belongs to the administration client. The captured log
    // line shows that the failure is reported on the server, while the client sees only a general
    // message.
    const auto response = post(body(code, admin.clientID.uuidString(), "takeover"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[API][ERROR] "), std::string::npos);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, R"({"code":"internalError","message":"Internal server error."})");
    EXPECT_EQ(store->accessScope(admin.token), SQLiteLibraryStore::AccessScope::administration);
    // The failed store must not use up the code: the next line pairs an ordinary client with it.
    EXPECT_EQ(pairing.currentCode(), code);
    EXPECT_EQ(pairWith(code, "10.0.0.4").status, 201);
}

TEST(HealthTest, GetAndHeadOnly) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
        const PrivateAPIRequest request(method, "/healthz", {}, {}, "", "127.0.0.1",
                                        RequestIngressContext::directHTTP, UUID::random(), true);
        const auto response = healthResponse(request, "1.2.3");
        if (std::string(method) == "POST") {
            EXPECT_EQ(response.status, 405);
            EXPECT_EQ(response.body,
                      R"({"code":"methodNotAllowed","message":"Only GET and HEAD are available."})");
        } else {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, R"({"apiVersion":1,"serverVersion":"1.2.3","status":"ok"})");
        }
    }
}
