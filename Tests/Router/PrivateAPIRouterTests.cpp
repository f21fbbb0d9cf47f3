/*
 * Sends hand-built requests straight into the router, with no socket, and compares status and
 * exact JSON body with the expected reply. The fixture keeps a temporary SQLite store, one paired
 * music client, one administration credential and a fixed clock, which the router and the signing
 * helper both read. The table test pins the order in which refusals win: network, open endpoints,
 * token, administration scope, signature, then method and unknown path. The remaining tests follow
 * signing and replay, a whole pairing, and look-ups that fail part-way.
 */
#include "Router/PrivateAPIRouter.hpp"

#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::TemporaryDirectory;

namespace {

const RequestIngressContext kTrustedHTTPS{RequestIngressContext::TransportSecurity::verifiedHTTPS,
                                          RequestIngressContext::Origin::trustedProxy};
const RequestIngressContext kTrustedPlain{RequestIngressContext::TransportSecurity::plaintextHTTP,
                                          RequestIngressContext::Origin::trustedProxy};

// Member order matters here. The folder is declared before the store, whose file lies in it, so it
// is destroyed after the store and the router. The clock value and the activity tracker likewise
// exist before the router that is given them.
class RouterTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    // Signed timestamps come from this same value, so they agree exactly with the router's time
    // and a test does not depend on how fast it runs.
    double now = 1'700'000'000;
    // The last argument reads the fixture's clock at each call, so a test that assigns a new value
    // to it also moves the router's time.
    PrivateAPIRouter router{store,
                            "9.9.9",
                            nullptr,
                            std::nullopt,
                            activity,
                            8,
                            [](const std::set<UUID>&) {},
                            [] {},
                            [] {},
                            [this] { return Date{now}; }};
    std::string musicToken = PairingCredentials::token();
    std::string musicKey = PairingCredentials::signingKey();
    // Created by the member initializer, before SetUp runs, and therefore needs the store to be
    // declared above it.
    SQLiteLibraryStore::LocalAdministrationCredential admin =
        store->createLocalAdministrationCredential("owner");

    void SetUp() override {
        store->storePairedClient(UUID::random(), "phone", musicToken, musicKey,
                                 SQLiteLibraryStore::AccessScope::music);
    }

    // The defaults describe an unproxied request from a private address, which passes the network
    // gate. A case overrides only what it is about.
    static PrivateAPIRequest request(std::string method, std::string target, HeaderMap headers = {},
                                     std::string source = "192.168.1.5",
                                     RequestIngressContext ingress = RequestIngressContext::directHTTP,
                                     std::string body = "") {
        // The target is split here, so a test can write "/path?b=2&a=1" and the router receives
        // the path and the query separately.
        auto parsed = parseRequestTarget(target);
        return PrivateAPIRequest(std::move(method), parsed.path, parsed.query, std::move(headers),
                                 std::move(body), std::move(source), ingress, UUID::random(), true);
    }
    static HeaderMap bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    // Headers of a correctly signed request, computed the way a client does.
    HeaderMap signedBearer(const std::string& token, const std::string& key, const std::string& method,
                           const std::string& canonicalPathAndQuery, const std::string& nonce) {
        // The key arrives in the URL-safe base64 alphabet without padding, while the decoder is
        // given the standard form. One "=" suits a text length that leaves 3 when divided by 4,
        // such as the 43 characters of a 32-byte key.
        std::string standard = key;
        for (auto& c : standard)
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        standard += "=";
        const auto keyBytes = *base64::decode(standard);
        const auto timestamp = std::to_string(static_cast<std::int64_t>(now));
        // The signed text has five parts joined by line feeds, because the path argument already
        // holds a line feed between path and query. For the first signed request it is "GET",
        // "/tolvar/v1/nothing", "a=1&b=2", "1700000000" and "nonce-1".
        const auto digest = crypto::hmacSHA256(keyBytes, method + "\n" + canonicalPathAndQuery + "\n" +
                                                             timestamp + "\n" + nonce);
        auto headers = bearer(token);
        // The signature is the base64 of the raw digest bytes, not of a hexadecimal text, hence
        // the view over the digest's memory.
        headers["X-Tolvar-Signature"] =
            base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        headers["X-Tolvar-Timestamp"] = timestamp;
        headers["X-Tolvar-Nonce"] = nonce;
        return headers;
    }
};

// These bodies are compared as whole strings, so the order of keys and the spacing in the router's
// JSON are part of what is tested.
const std::string kLANOnly =
    R"({"code":"lanOnly","message":"Tolvar Server only accepts local network requests."})";
const std::string kTokenInvalid =
    R"({"code":"tokenInvalid","message":"A valid Bearer pairing token is required."})";
const std::string kAdministrationRequired =
    R"({"code":"administrationRequired","message":"This operation requires Server Administration authorization."})";
const std::string kInvalidSignature =
    R"({"code":"invalidSignature","message":"Request signature is invalid or expired."})";
const std::string kNotFound = R"({"code":"notFound","message":"Unknown Tolvar Server endpoint."})";
const std::string kOnlyGetHead =
    R"({"code":"methodNotAllowed","message":"Only GET and HEAD are available for this endpoint."})";
const std::string kHealth = R"({"apiVersion":1,"serverVersion":"9.9.9","status":"ok"})";

} // namespace

TEST_F(RouterTest, GateTable) {
    const auto music = bearer(musicToken);
    const auto administration = bearer(admin.token);
    HeaderMap wrongSignature = music;
    // Spelled in lower case on purpose: the last case expects 401, which holds only if header
    // names are matched without regard to case. The timestamp is current, so it gives no other
    // reason for the refusal.
    wrongSignature["x-tolvar-signature"] = "AAAA";
    wrongSignature["X-Tolvar-Timestamp"] = std::to_string(static_cast<std::int64_t>(now));
    wrongSignature["X-Tolvar-Nonce"] = "n";
    struct Case {
        const char* name;
        PrivateAPIRequest request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        // The local-network gate comes first, even before the open endpoints.
        {"public source", request("GET", "/healthz", {}, "8.8.8.8"), 403, kLANOnly},
        {"public source with a token", request("GET", "/tolvar/v1/x", music, "8.8.8.8"), 403, kLANOnly},
        {"trusted proxy over HTTPS", request("GET", "/healthz", {}, "8.8.8.8", kTrustedHTTPS), 200, kHealth},
        {"trusted proxy over plain HTTP", request("GET", "/healthz", {}, "8.8.8.8", kTrustedPlain), 403,
         kLANOnly},
        // Health and pairing need no token.
        {"health", request("GET", "/healthz"), 200, kHealth},
        {"health with HEAD keeps its body", request("HEAD", "/healthz"), 200, kHealth},
        {"health with POST", request("POST", "/healthz"), 405,
         R"({"code":"methodNotAllowed","message":"Only GET and HEAD are available."})"},
        {"pairing", request("GET", "/tolvar/v1/pair"), 405,
         R"({"code":"methodNotAllowed","message":"Only POST is available."})"},
        {"health spelled differently", request("GET", "/Healthz"), 401, kTokenInvalid},
        {"no token", request("GET", "/tolvar/v1/library/albums"), 401, kTokenInvalid},
        {"unknown token", request("GET", "/tolvar/v1/x", bearer("nope")), 401, kTokenInvalid},
        // Method gate and the end of the table.
        {"unknown path", request("GET", "/tolvar/v1/nothing", music), 404, kNotFound},
        {"unknown path with HEAD", request("HEAD", "/tolvar/v1/nothing", music), 404, kNotFound},
        {"unknown path with POST", request("POST", "/tolvar/v1/nothing", music), 405, kOnlyGetHead},
        {"method is compared after upper-casing", request("head", "/tolvar/v1/nothing", music), 404,
         kNotFound},
        // Administration prefixes, by path alone.
        {"admin path, music scope", request("GET", "/tolvar/v1/admin/nothing", music), 403,
         kAdministrationRequired},
        {"admin path, administration scope", request("GET", "/tolvar/v1/admin/nothing", administration), 404,
         kNotFound},
        {"v2 metadata without slash", request("GET", "/tolvar/v2/metadata", music), 403,
         kAdministrationRequired},
        {"v2 metadata-health", request("POST", "/tolvar/v2/metadata-health/scan", music), 403,
         kAdministrationRequired},
        {"v1 metadata without slash", request("GET", "/tolvar/v1/metadata", music), 404, kNotFound},
        {"v1 metadata under the prefix", request("DELETE", "/tolvar/v1/metadata/x", music), 403,
         kAdministrationRequired},
        // Refresh comes before the signature gate; library reads after it.
        {"refresh with a wrong signature", request("POST", "/tolvar/v1/auth/refresh", wrongSignature), 200,
         R"({"apiVersion":1,"serverVersion":"9.9.9"})"},
        {"refresh with GET", request("GET", "/tolvar/v1/auth/refresh", music), 405,
         R"({"code":"methodNotAllowed","message":"Only POST is available."})"},
        {"lower-case signature header", request("GET", "/tolvar/v1/nothing", wrongSignature), 401,
         kInvalidSignature},
    };
    // Counts replies from the shortcut, so that it cannot pass by answering nothing. The four are
    // the health request through the HTTPS proxy and the direct GET, HEAD and POST, the last one a
    // 405. A new health case that passes the network gate raises the number.
    int answeredWithoutBlocking = 0;
    // One router and store serve the whole table, so a case must not change state that a later one
    // relies on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = router.route(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // The listener's event-loop shortcut must give exactly the routed reply where it answers.
        if (const auto quick = router.routeWithoutBlocking(c.request)) {
            ++answeredWithoutBlocking;
            EXPECT_EQ(quick->status, response.status);
            EXPECT_EQ(quick->headers, response.headers);
            EXPECT_EQ(quick->body, response.body);
        }
    }
    // The health checks that pass the network gate, and nothing else.
    EXPECT_EQ(answeredWithoutBlocking, 4);
}

// An unknown path makes admission visible without any library content: 404 means that the request
// passed the gates, while a refusal gives 401.
TEST_F(RouterTest, SignedRequests) {
    const std::string path = "/tolvar/v1/nothing";
    // The query is signed in sorted order, a=1&b=2, but sent as b=2&a=1. The router therefore has
    // to sort the parameters before it checks the signature.
    const auto signedHeaders = signedBearer(musicToken, musicKey, "GET", path + "\na=1&b=2", "nonce-1");
    EXPECT_EQ(router.route(request("GET", path + "?b=2&a=1", signedHeaders)).status, 404);
    // The same nonce again is a replay.
    EXPECT_EQ(router.route(request("GET", path + "?b=2&a=1", signedHeaders)).body, kInvalidSignature);
    // A client without a signing key cannot sign.
    const auto keyless = PairingCredentials::token();
    // No key is stored for this client, so the signature made below with another client's key has
    // nothing to match.
    store->storePairedClient(UUID::random(), "keyless", keyless, std::nullopt,
                             SQLiteLibraryStore::AccessScope::music);
    // The line feed after the path stays even when the query is empty.
    auto keylessHeaders = signedBearer(keyless, musicKey, "GET", path + "\n", "nonce-2");
    EXPECT_EQ(router.route(request("GET", path, keylessHeaders)).body, kInvalidSignature);
    // The timestamp and nonce headers remain. Without the signature header they do not call for a
    // check, and this client is admitted on its token alone.
    keylessHeaders.erase("X-Tolvar-Signature");
    EXPECT_EQ(router.route(request("GET", path, keylessHeaders)).status, 404);
}

// Follows a device from the displayed code to the token and signing key in the reply, then uses
// them as a bearer token, as a session cookie and for a signed request.
TEST_F(RouterTest, PairedDeviceIsAdmittedWithItsToken) {
    // Read before pairing, because a successful pairing replaces the code, as the last expectation
    // checks.
    const auto code = router.currentPairingCode();
    const auto body =
        json::dump({{"code", code}, {"clientID", UUID::random().uuidString()}, {"clientLabel", "Tab"}});
    const auto paired = router.route(request("POST", "/tolvar/v1/pair", {}, "10.0.0.7", {}, body));
    // Stops here on a refusal, since the lines below need the token and key fields of a successful
    // reply.
    ASSERT_EQ(paired.status, 201) << paired.body;
    const auto reply = json::parse(paired.body);
    const auto token = reply.at("token").get<std::string>();
    const auto key = reply.at("signingKey").get<std::string>();
    EXPECT_EQ(router.route(request("GET", "/tolvar/v1/nothing", bearer(token))).status, 404);
    EXPECT_EQ(router.route(request("GET", "/tolvar/v1/nothing", {{"Cookie", "tolvar_web_session=" + token}}))
                  .status,
              404);
    // Passing the signature gate proves that the key in the reply is the one stored for this
    // token.
    EXPECT_EQ(router
                  .route(request("GET", "/tolvar/v1/nothing",
                                 signedBearer(token, key, "GET", "/tolvar/v1/nothing\n", "pair-nonce")))
                  .status,
              404);
    EXPECT_NE(router.currentPairingCode(), code);
}

TEST_F(RouterTest, RefreshForAClientRemovedAfterTheTokenGate) {
    // The token gate and the refresh are separate look-ups; between them the client may be revoked.
    // Refresh itself answers 401 when the token no longer names a client.
    const auto response =
        refreshResponse(request("POST", "/tolvar/v1/auth/refresh"), "gone", *store, "9.9.9");
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, R"({"code":"tokenInvalid","message":"The pairing token is no longer valid."})");
}

TEST_F(RouterTest, StoreFailuresInsideTheGatesAreRefusalsNotErrors) {
    // Without the clients table every token look-up fails inside SQLite.
    store->execute("DROP TABLE paired_clients;");
    // The token is a valid one, so the 401 comes from the failed look-up. A store failure closes
    // the gate instead of surfacing as a server error, and health still answers because it needs
    // no token.
    const auto response = router.route(request("GET", "/tolvar/v1/library/albums", bearer(musicToken)));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, kTokenInvalid);
    EXPECT_EQ(router.route(request("GET", "/healthz")).status, 200);
}
