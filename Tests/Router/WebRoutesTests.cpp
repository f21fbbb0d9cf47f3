/*
 * Checks the browser-facing side of the router: page files served without a token, sign-out,
 * Last.fm actions, and the session cookie. The same pairing token can arrive as a bearer header or
 * as a cookie, and much of what is tested is how the two differ. A state change authenticated by
 * the cookie also needs the X-Tolvar-Web header, while a bearer token does not. Each test gets a
 * fresh store with one paired client named "browser", so revoking it in one test does not reach
 * another.
 */
#include "Router/PrivateAPIRouter.hpp"

#include "Media/WebAssets.hpp"
#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::json::Json;
using tolvar::testing::TemporaryDirectory;

namespace {

// The folder comes first so that it outlives the store and router using files inside it. No clock
// is passed to this router, since no test here depends on a chosen time.
class WebRoutesTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [] {}, [] {}};
    std::string token = PairingCredentials::token();

    void SetUp() override {
        store->storePairedClient(UUID::random(), "browser", token, PairingCredentials::signingKey(),
                                 SQLiteLibraryStore::AccessScope::music);
    }

    // The path is passed on as it stands with an empty query, so a "?" in it would not be split
    // off. The source is a fixed private address, which passes the network gate.
    PrivateAPIResponse route(std::string method, std::string path, HeaderMap headers = {},
                             std::string body = "",
                             RequestIngressContext ingress = RequestIngressContext::directHTTP) {
        return router.route(PrivateAPIRequest(std::move(method), std::move(path), {}, std::move(headers),
                                              std::move(body), "192.168.1.20", ingress, UUID::random(),
                                              true));
    }
    // Carries the same token as the bearer helper below, so a different outcome between the two
    // comes from the way the token was sent.
    HeaderMap cookie() const { return {{"Cookie", "tolvar_web_session=" + token}}; }
    HeaderMap bearer() const { return {{"Authorization", "Bearer " + token}}; }
};

const std::string kTokenInvalid =
    R"({"code":"tokenInvalid","message":"A valid Bearer pairing token is required."})";

} // namespace

TEST_F(WebRoutesTest, PageFilesNeedNoToken) {
    // Without the copied files the page requests below would fail for a reason that has nothing to
    // do with routing, so the test stops here first.
    ASSERT_TRUE(WebAssets::resourceFolder()) << "the build copies the page files beside the programs";
    const auto page = route("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // Page bytes come in the shared body, not in the ordinary one. The assertion guards the
    // dereference on the next line.
    ASSERT_TRUE(page.sharedBody);
    EXPECT_NE(page.sharedBody->find("/web/app.js"), std::string::npos);
    const auto head = route("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    // A HEAD reply carries neither kind of body but still announces the size that GET would send.
    EXPECT_TRUE(head.body.empty() && !head.sharedBody);
    EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(page.sharedBody->size()));
    // Both addresses serve the same picture. The temporary responses live until the end of the
    // full expression, so dereferencing their bodies here is valid.
    EXPECT_EQ(*route("GET", "/favicon.png").sharedBody, *route("GET", "/web/tolvar-logo.png").sharedBody);
    EXPECT_EQ(route("GET", "/web/app.css").header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(route("GET", "/web/app.js").status, 200);
    EXPECT_EQ(route("GET", "/web/lastfm.js").status, 200);

    // Not page files: they meet the token gate.
    for (const auto& [method, path] : {std::pair{"POST", "/"},
                                       {"GET", "/INDEX.HTML"},
                                       {"GET", "/web/"},
                                       {"GET", "/web/app.js/"},
                                       {"OPTIONS", "/web/app.js"}}) {
        const auto response = route(method, path);
        EXPECT_EQ(response.status, 401) << method << " " << path;
        EXPECT_EQ(response.body, kTokenInvalid) << method << " " << path;
    }
    // Still only for the local network.
    EXPECT_EQ(router
                  .route(PrivateAPIRequest("GET", "/", {}, {}, "", "8.8.8.8",
                                           RequestIngressContext::directHTTP, UUID::random(), true))
                  .status,
              403);
}

TEST_F(WebRoutesTest, SignOut) {
    // A bearer token without any cookie may sign out too.
    const auto signedOut = route("POST", "/tolvar/v1/web/logout", bearer());
    EXPECT_EQ(signedOut.status, 200);
    EXPECT_EQ(signedOut.body, R"({"status":"signedOut"})");
    // An empty value with Max-Age=0 makes a browser drop the cookie. It does so only when name and
    // path match those of the stored cookie, so the path belongs in the reply.
    EXPECT_EQ(signedOut.header("Set-Cookie"),
              "tolvar_web_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_EQ(signedOut.header("Content-Type"), "application/json; charset=utf-8");

    // A GET changes nothing, so the missing web header is not what refuses it. The method does,
    // and the reply leaves the cookie alone.
    const auto wrongMethod = route("GET", "/tolvar/v1/web/logout", cookie());
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.body,
              R"({"code":"methodNotAllowed","message":"Use POST to sign out of the Web Player."})");
    EXPECT_FALSE(wrongMethod.header("Set-Cookie"));

    EXPECT_EQ(route("POST", "/tolvar/v1/web/logout").status, 401);
    auto fromThePage = cookie();
    // Added so that the next request gets past the web-header check. Without it the answer would
    // be 403, and the trailing slash would go untested.
    fromThePage.emplace("x-tolvar-web", "1");
    EXPECT_EQ(route("POST", "/tolvar/v1/web/logout/", fromThePage).status, 405) << "exact path only";

    // Without a cookie nothing is revoked: the bearer token is still good.
    EXPECT_EQ(route("GET", "/tolvar/v1/web/lastfm/status", bearer()).status, 200);
}

TEST_F(WebRoutesTest, SignOutRevokesTheBrowsersPairingOnly) {
    const std::string phone = PairingCredentials::token();
    store->storePairedClient(UUID::random(), "phone", phone, PairingCredentials::signingKey(),
                             SQLiteLibraryStore::AccessScope::music);
    auto fromThePage = cookie();
    fromThePage.emplace("x-tolvar-web", "1");
    // Shows that the cookie opens the library beforehand, so the 401 replies further down are the
    // effect of signing out.
    ASSERT_EQ(route("GET", "/tolvar/v1/library/albums", cookie()).status, 200);

    const auto signedOut = route("POST", "/tolvar/v1/web/logout", fromThePage);
    ASSERT_EQ(signedOut.status, 200) << signedOut.body;
    EXPECT_EQ(signedOut.header("Set-Cookie"),
              "tolvar_web_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // A copy of the cookie, or its token sent any other way, opens nothing any more.
    EXPECT_EQ(route("GET", "/tolvar/v1/library/albums", cookie()).body, kTokenInvalid);
    EXPECT_EQ(route("GET", "/tolvar/v1/library/albums", bearer()).status, 401);
    // A second sign-out is refused at the token gate, because its pairing no longer exists.
    EXPECT_EQ(route("POST", "/tolvar/v1/web/logout", fromThePage).status, 401);
    // The other device is untouched, and the browser is gone from the device list.
    EXPECT_EQ(route("GET", "/tolvar/v1/library/albums", {{"Authorization", "Bearer " + phone}}).status, 200);
    const auto clients = store->pairedClients();
    // SetUp and this test paired two clients and one was revoked. The size has to be asserted
    // before front(), which is undefined on an empty list.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.front().label, "phone");
}

// Sign-out ends only the pairing that authenticated the request. A bearer token sent beside another
// client's cookie (a page of the administration browser opened with a phone's token) ends neither.
TEST_F(WebRoutesTest, SignOutEndsOnlyThePairingThatAuthenticatedIt) {
    // Stores a client and returns its token, so that each token below can be tied to a scope and
    // checked in the store afterwards.
    const auto pair = [&](const char* label, SQLiteLibraryStore::AccessScope scope) {
        std::string paired = PairingCredentials::token();
        store->storePairedClient(UUID::random(), label, paired, PairingCredentials::signingKey(), scope);
        return paired;
    };
    const std::string phone = pair("phone", SQLiteLibraryStore::AccessScope::music);
    const std::string admin = pair("admin", SQLiteLibraryStore::AccessScope::administration);
    // Sends both credentials at once and no web header. That is enough, since the bearer token is
    // the one that authenticates.
    const auto signOut = [&](const std::string& bearerToken, const std::string& cookieToken) {
        return route(
            "POST", "/tolvar/v1/web/logout",
            {{"Authorization", "Bearer " + bearerToken}, {"Cookie", "tolvar_web_session=" + cookieToken}});
    };

    // The phone authenticates while the cookie names the administrator. Revoking by cookie here
    // would let a music client end an administration pairing.
    const auto refused = signOut(phone, admin);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"code":"invalidRequest","message":"The bearer token and the web-session )"
                            R"(cookie belong to different clients."})");
    EXPECT_FALSE(refused.header("Set-Cookie")) << "a refused sign-out leaves the cookie alone";
    EXPECT_TRUE(store->isValidPairingToken(admin)) << "the administration credential must survive";
    EXPECT_TRUE(store->isValidPairingToken(phone));
    // The rule does not depend on scope: with the roles swapped, an administrator's bearer token
    // cannot end the phone's pairing either.
    EXPECT_EQ(signOut(admin, phone).status, 400);
    EXPECT_TRUE(store->isValidPairingToken(phone));

    // A cookie that names no client is nobody else's: the bearer's sign-out clears it and, as
    // without a cookie, revokes nothing.
    const auto staleCookie = signOut(phone, PairingCredentials::token());
    // The cookie holds a freshly made token that was not stored for any client, so there is no
    // second client to conflict with.
    EXPECT_EQ(staleCookie.status, 200) << staleCookie.body;
    EXPECT_TRUE(staleCookie.header("Set-Cookie"));
    EXPECT_TRUE(store->isValidPairingToken(phone));

    // The cookie and the bearer of one client: that client signs out.
    EXPECT_EQ(signOut(token, token).status, 200);
    EXPECT_FALSE(store->isValidPairingToken(token));
    EXPECT_TRUE(store->isValidPairingToken(phone) && store->isValidPairingToken(admin));
}

TEST_F(WebRoutesTest, LastFMActionsNeedATokenButNoSignature) {
    EXPECT_EQ(route("GET", "/tolvar/v1/web/lastfm/status").status, 401);

    auto headers = cookie();
    // An unusable signature that would give 401 on a signature-checked path. The 200 below shows
    // that this path does not look at it.
    headers["X-Tolvar-Signature"] = "not a signature";
    const auto status = route("GET", "/tolvar/v1/web/lastfm/status", headers);
    ASSERT_EQ(status.status, 200) << status.body;
    // The account is identified by the hash of the pairing token, so the reply does not repeat the
    // token itself.
    EXPECT_EQ(Json::parse(status.body)["accountID"], PairingCredentials::hash(token));
    EXPECT_EQ(status.header("Cache-Control"), "no-store");

    // The cookie authenticates but the web header is missing. This refusal has only a message,
    // unlike the one for other paths, which also has a code.
    const auto refused = route("POST", "/tolvar/v1/web/lastfm/retry", headers);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"message":"Missing Web request header."})");
    headers["X-Tolvar-Web"] = "1";
    EXPECT_EQ(route("POST", "/tolvar/v1/web/lastfm/retry", headers).status, 200);
    // The retry leaves its account file in a hidden folder beside the library database.
    EXPECT_TRUE(std::filesystem::exists(folder / ".tolvar-lastfm/accounts.json"));
}

// A browser attaches cookies by itself, but a page of another site cannot add a custom header
// without the server's consent. Requiring the header for state changes therefore tells the
// player's own requests from foreign ones.
TEST_F(WebRoutesTest, StateChangesOnTheCookieNeedTheWebRequestHeader) {
    const std::string admin = PairingCredentials::token();
    store->storePairedClient(UUID::random(), "admin browser", admin, PairingCredentials::signingKey(),
                             SQLiteLibraryStore::AccessScope::administration);
    const HeaderMap adminCookie = {{"Cookie", "tolvar_web_session=" + admin}};
    // Takes the headers by value, so the caller's map stays unchanged and the administrator's
    // cookie can be used both with and without the header.
    const auto with = [](HeaderMap headers, const char* value) {
        headers.emplace("X-Tolvar-Web", value);
        return headers;
    };
    const std::string refused = R"({"code":"webHeaderRequired","message":"Missing Web request header."})";
    struct Case {
        const char* name;
        std::string method, path;
        HeaderMap headers;
        int status;
    };
    // What a page of another site could send: the cookie and a text body, nothing else.
    const Case cases[] = {
        {"session on the cookie", "POST", "/tolvar/v1/playback/sessions", cookie(), 403},
        {"refresh on the cookie", "POST", "/tolvar/v1/auth/refresh", cookie(), 403},
        {"sign-out on the cookie", "POST", "/tolvar/v1/web/logout", cookie(), 403},
        {"rescan on an admin's cookie", "POST", "/tolvar/v1/admin/library/rescan", adminCookie, 403},
        {"PUT on the cookie", "PUT", "/tolvar/v1/admin/library/scan-schedule", adminCookie, 403},
        {"a value other than 1", "POST", "/tolvar/v1/auth/refresh", with(cookie(), "true"), 403},
        {"the page's own request", "POST", "/tolvar/v1/auth/refresh", with(cookie(), "1"), 200},
        {"rescan from the page", "POST", "/tolvar/v1/admin/library/rescan", with(adminCookie, "1"), 202},
        {"bearer without the header", "POST", "/tolvar/v1/auth/refresh", bearer(), 200},
        {"GET on the cookie", "GET", "/tolvar/v1/capabilities", cookie(), 200},
        {"HEAD on the cookie", "HEAD", "/tolvar/v1/capabilities", cookie(), 200},
        {"no token at all", "POST", "/tolvar/v1/auth/refresh", {}, 401},
    };
    // The cases share one store, and later ones use the token again after a successful refresh, so
    // a refresh must leave the token valid. The final case gives 401 and not 403, which shows that
    // the token is checked before the web header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = route(c.method, c.path, c.headers, "{}");
        EXPECT_EQ(response.status, c.status) << response.body;
        // Only these refusals share one body. The other replies are checked by status alone.
        if (c.status == 403) {
            EXPECT_EQ(response.body, refused);
        }
    }
}

TEST_F(WebRoutesTest, SessionCookieIsSecureBehindATrustedHTTPSProxy) {
    const RequestIngressContext viaProxy{RequestIngressContext::TransportSecurity::verifiedHTTPS,
                                         RequestIngressContext::Origin::trustedProxy};
    // Reads the code anew for each call, because the first pairing uses up the code it was given.
    const auto pair = [&](RequestIngressContext ingress) {
        const auto body = json::dump({{"code", router.currentPairingCode()},
                                      {"clientID", UUID::random().uuidString()},
                                      {"clientLabel", "Browser"}});
        return route("POST", "/tolvar/v1/pair", {}, body, ingress);
    };
    const auto secure = pair(viaProxy);
    ASSERT_EQ(secure.status, 201) << secure.body;
    // The proxy's verified HTTPS adds Secure at the end of the cookie. Max-Age is in seconds, so
    // 2592000 is 30 days.
    EXPECT_TRUE(
        secure.header("Set-Cookie")->ends_with("; HttpOnly; SameSite=Strict; Max-Age=2592000; Secure"))
        << *secure.header("Set-Cookie");
    const auto plain = pair(RequestIngressContext::directHTTP);
    ASSERT_EQ(plain.status, 201) << plain.body;
    // Over plain HTTP the cookie must end at Max-Age, because browsers do not accept a Secure
    // cookie from such a connection.
    EXPECT_TRUE(plain.header("Set-Cookie")->ends_with("; Max-Age=2592000")) << *plain.header("Set-Cookie");

    // The clearing cookie follows the same rule as the one that set it, so Secure appears here
    // too.
    const auto signedOut = route("POST", "/tolvar/v1/web/logout", bearer(), "", viaProxy);
    EXPECT_EQ(signedOut.header("Set-Cookie"),
              "tolvar_web_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}
