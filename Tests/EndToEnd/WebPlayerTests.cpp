/*
 * Starts the built server binary on a library in a temporary folder and talks to it over HTTP,
 * through curl or raw sockets, as browsers would. Whatever the server should find in its database
 * or environment is put there before ServerProcess is constructed. A test then gets a browser
 * token, either from pairBrowser over the pairing route or by writing the credential straight into
 * the store, and sends it as a cookie or bearer token. In the Last.fm tests the environment points
 * the server at a local LastFMStandIn, whose recorded requests are checked too.
 */
#include "Model/PairingCredentials.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/CurlRequest.hpp"
#include "Support/LastFMStandIn.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using tolvar::json::Json;
using tolvar::testing::curl;
using tolvar::testing::LastFMStandIn;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::ServerProcess;
using tolvar::testing::TemporaryDirectory;

namespace {

// Pairs like the web player and returns the token from the cookie the server set.
std::string pairBrowser(const ServerProcess& server) {
    // Without a pairing code the result is an empty string, the same as for a reply without a
    // usable cookie, so callers assert the token's length before they use it.
    const auto code = server.pairingCode();
    if (!code) return "";
    const auto reply =
        curl(server.baseURL() + "/tolvar/v1/pair",
             {"-X", "POST", "-H", "Content-Type: application/json", "--data",
              R"({"code":")" + *code +
                  R"(","clientID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","clientLabel":"Web Player"})"});
    // Exactly 43 characters must stand between the equals sign and the semicolon, so an emptied
    // cookie such as "tolvar_web_session=;" does not match.
    const std::regex cookie("tolvar_web_session=([A-Za-z0-9_-]{43});");
    std::smatch match;
    // The header is kept in a named string because the match holds iterators into it; a missing
    // header becomes "" and simply fails to match.
    const auto header = reply.header("Set-Cookie").value_or("");
    return std::regex_search(header, match, cookie) ? match[1].str() : "";
}

} // namespace

TEST(WebPlayer, PageFilesAndSignOut) {
    // Declared before the server, so it is destroyed after it and the folder outlives the process
    // that uses it.
    TemporaryDirectory folder;
    // Another device's credential, which the browser's sign-out must leave alone.
    const auto admin = runProgram(serverBinary(), {"--create-admin", (folder / "library.sqlite").string()});
    // The match keeps iterators into admin.standardOutput, not a copy, so admin has to stay alive
    // and unchanged until the last bearer request below.
    std::smatch otherToken;
    ASSERT_TRUE(std::regex_search(admin.standardOutput, otherToken, std::regex("token=(\\S+)")));
    ServerProcess server(folder / "library.sqlite");
    const auto base = server.baseURL();

    const auto page = curl(base + "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("/web/app.js"), std::string::npos);
    // With -I curl sends HEAD: the reply has no body but must announce the length that GET
    // delivered.
    const auto head = curl(base + "/", {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(curl(base + "/favicon.png").body, curl(base + "/web/tolvar-logo.png").body);

    const auto token = pairBrowser(server);
    // Stops here if pairing failed, since every later check would otherwise run with an empty
    // cookie and get its refusals for the wrong reason.
    ASSERT_EQ(token.size(), 43u);
    const std::string cookie = "Cookie: tolvar_web_session=" + token;

    // Without -X or data curl sends GET. The cookie is valid at this point, so the 405 is about
    // the method alone. Both refused requests have to come before the real sign-out, while there
    // is still a session they could have ended.
    const auto wrongMethod = curl(base + "/tolvar/v1/web/logout", {"-H", cookie});
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_NE(wrongMethod.body.find("Use POST to sign out of the Web Player."), std::string::npos);
    // A refused sign-out must not touch the browser's cookie; otherwise a mere GET could drop the
    // session on the client side.
    EXPECT_EQ(wrongMethod.header("Set-Cookie"), std::nullopt);

    // Another site's page can make the browser send the cookie, but not the web player's header.
    const auto crossSite =
        curl(base + "/tolvar/v1/web/logout", {"-X", "POST", "-H", cookie, "-H", "Origin: http://evil.example",
                                              "-H", "Content-Type: text/plain", "--data", "x"});
    EXPECT_EQ(crossSite.status, 403);
    EXPECT_NE(crossSite.body.find("Missing Web request header."), std::string::npos);
    EXPECT_EQ(crossSite.header("Set-Cookie"), std::nullopt);

    // The header is sent in lower case, as HTTP header names are case-insensitive.
    const auto signedOut =
        curl(base + "/tolvar/v1/web/logout", {"-X", "POST", "-H", cookie, "-H", "x-tolvar-web: 1"});
    EXPECT_EQ(signedOut.status, 200);
    EXPECT_NE(signedOut.body.find(R"("status":"signedOut")"), std::string::npos);
    // Max-Age=0 makes the browser delete the cookie at once. A browser replaces a stored cookie
    // only when name, domain and path agree, so the path matters here as much as the empty value.
    EXPECT_EQ(signedOut.header("Set-Cookie"),
              "tolvar_web_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");

    // A browser that dropped the cookie is asked to pair again; a copy of the old cookie, or its token
    // sent as a bearer token, opens nothing: the browser's pairing was revoked before the answer.
    EXPECT_EQ(curl(base + "/tolvar/v1/web/lastfm/status").status, 401);
    EXPECT_EQ(curl(base + "/tolvar/v1/library/albums", {"-H", cookie}).status, 401);
    EXPECT_EQ(curl(base + "/tolvar/v1/library/albums", {"-H", "Authorization: Bearer " + token}).status, 401);
    // The same route answers 200 for the other device, which shows that the 401s above come from
    // the revoked token and not from the route.
    EXPECT_EQ(curl(base + "/tolvar/v1/library/albums", {"-H", "Authorization: Bearer " + otherToken[1].str()})
                  .status,
              200);
    // A second process reads the same database while the server still runs, so the revocation must
    // have reached the file and not just the server's memory.
    const auto clients = runProgram(serverBinary(), {"--clients", (folder / "library.sqlite").string()});
    EXPECT_EQ(clients.standardOutput.find("Web Player"), std::string::npos) << clients.standardOutput;
    EXPECT_NE(clients.standardOutput.find("Local Server Administrator"), std::string::npos)
        << clients.standardOutput;
}

// Runs a private copy of the program and its resource bundle, so one page file can be deleted
// without harming the build that the other tests use. A missing file must cost only its own URL:
// the script answers 500 in plain text while the page itself still answers 200.
TEST(WebPlayer, AMissingPageFileAnswers500) {
    TemporaryDirectory folder;
    const auto program = folder / "bin/tolvar-server";
    // copy_file does not create missing parent directories, so "bin" has to exist first.
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(serverBinary(), program);
    const auto original =
        std::filesystem::path(serverBinary()).parent_path() / "TolvarServer_TolvarServerCore.bundle";
    const auto bundle = program.parent_path() / "TolvarServer_TolvarServerCore.bundle";
    // Without the recursive option this copies the files directly inside the bundle but does not
    // descend into subdirectories.
    std::filesystem::copy(original, bundle);
    std::filesystem::remove(bundle / "lastfm.js");

    // Copied before the variable changes, so the old path can be put back afterwards. The variable
    // then stays set to that path even if it was unset before.
    const std::string previous = serverBinary();
    ::setenv("TOLVAR_SERVER_BINARY", program.c_str(), 1);
    {
        // The inner scope ends this server before the variable is restored.
        ServerProcess server(folder / "library.sqlite");
        const auto missing = curl(server.baseURL() + "/web/lastfm.js");
        EXPECT_EQ(missing.status, 500);
        EXPECT_EQ(missing.body, "Web interface is unavailable.");
        EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(curl(server.baseURL() + "/").status, 200);
    }
    ::setenv("TOLVAR_SERVER_BINARY", previous.c_str(), 1);
}

TEST(WebPlayer, LinksLastFMThroughTheConfiguredService) {
    LastFMStandIn service("end-to-end-key", "end-to-end-secret");
    TemporaryDirectory folder;
    ServerProcess server(folder / "library.sqlite", {},
                         {{"TOLVAR_LASTFM_API_URL", service.apiURL()},
                          {"TOLVAR_LASTFM_AUTH_URL", service.authURL()},
                          {"TOLVAR_LASTFM_API_KEY", "end-to-end-key"},
                          {"TOLVAR_LASTFM_SECRET", "end-to-end-secret"}});
    const auto token = pairBrowser(server);
    ASSERT_EQ(token.size(), 43u);
    // One argument list serves both actions: a POST without a body, carrying the session cookie
    // and the web player's header.
    const std::vector<std::string> post{"-X", "POST",           "-H", "Cookie: tolvar_web_session=" + token,
                                        "-H", "x-tolvar-web: 1"};
    const auto base = server.baseURL() + "/tolvar/v1/web/lastfm/";

    const auto connect = curl(base + "connect", post);
    ASSERT_EQ(connect.status, 200) << connect.body;
    EXPECT_EQ(Json::parse(connect.body)["url"],
              service.authURL() + "?api_key=end-to-end-key&token=standin-request-token");
    // This request carries no Last.fm token, so the server has to remember the one it obtained
    // during "connect"; the two calls cannot change places.
    ASSERT_EQ(curl(base + "complete", post).status, 200);
    // The token from the cookie is sent as a bearer token here, so both ways of presenting it must
    // lead to the same linked account.
    const auto status = Json::parse(curl(base + "status", {"-H", "Authorization: Bearer " + token}).body);
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["username"], "Listener");

    const auto requests = service.requests();
    // Connect, complete and status together cost two service requests. The count is asserted first
    // because the loop below would pass on an empty list.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request["problems"], Json::array()) << request.dump();
    EXPECT_TRUE(std::filesystem::exists(folder / ".tolvar-lastfm/accounts.json"));
}

// One browser sending eight links against a Last.fm that answers slowly: it is held to half of the
// Last.fm share, and another browser still reads its status at once and gets its own action in.
TEST(WebPlayer, SlowLastFMActionsOfOneBrowserLeaveOthersTheirShare) {
    LastFMStandIn service("end-to-end-key", "end-to-end-secret");
    // Four scripted replies, one for each link that is expected to get through.
    service.script(Json::array({{{"delay", 2}}, {{"delay", 2}}, {{"delay", 2}}, {{"delay", 2}}}));
    TemporaryDirectory folder;
    const std::string flooding = tolvar::PairingCredentials::token(),
                      other = tolvar::PairingCredentials::token();
    {
        // The scope destroys the store before the server starts on the same file. Writing both
        // clients here replaces the pairing requests, so the two tokens are valid from the
        // server's first request.
        tolvar::SQLiteLibraryStore store(folder / "library.sqlite");
        for (const auto& token : {flooding, other})
            store.storePairedClient(tolvar::UUID::random(), "browser", token,
                                    tolvar::PairingCredentials::signingKey(),
                                    tolvar::SQLiteLibraryStore::AccessScope::music);
    }
    ServerProcess server(folder / "library.sqlite", {},
                         {{"TOLVAR_LASTFM_API_URL", service.apiURL()},
                          {"TOLVAR_LASTFM_AUTH_URL", service.authURL()},
                          {"TOLVAR_LASTFM_API_KEY", "end-to-end-key"},
                          {"TOLVAR_LASTFM_SECRET", "end-to-end-secret"}});
    // The blank line ends the head and Content-Length: 0 says that no body follows, so the server
    // can act on the request at once.
    const auto request = [](const std::string& method, const std::string& action, const std::string& token) {
        return method + " /tolvar/v1/web/lastfm/" + action +
               " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
               "\r\nx-tolvar-web: 1\r\nContent-Length: 0\r\n\r\n";
    };

    std::vector<std::unique_ptr<tolvar::testing::RawHTTPClient>> links;
    // Each link has its own connection and no reply is read yet, so all eight requests are
    // outstanding together.
    for (int i = 0; i < 8; ++i) {
        links.push_back(std::make_unique<tolvar::testing::RawHTTPClient>(server.port()));
        links.back()->send(request("POST", "connect", flooding));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(service.requests().empty()) << "the first link waits on the service";

    // The status read waits for none of the links; the other browser's action waits its turn.
    tolvar::testing::RawHTTPClient reader(server.port()), switcher(server.port());
    // Taken after both connections are set up, so only the request and its reply are measured.
    const auto begin = std::chrono::steady_clock::now();
    reader.send(request("GET", "status", other));
    const auto status = reader.readResponse(false, 30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms) << "answered behind the links";
    // Sent while the links' replies are still unread, so it competes with them; its own reply is
    // collected last.
    switcher.send(request("POST", "enabled", other));

    // The replies are only counted, since which links are refused is not fixed: of 8, 4 must
    // succeed and 4 must get 503 "serverBusy".
    int busy = 0, linked = 0;
    for (auto& link : links) {
        const auto response = link->readResponse(false, 30s);
        ASSERT_TRUE(response);
        if (response->status == 503) {
            ++busy;
            EXPECT_NE(response->body.find("\"serverBusy\""), std::string::npos) << response->body;
        } else {
            EXPECT_EQ(response->status, 200) << response->body;
            ++linked;
        }
    }
    EXPECT_EQ(linked, 4) << "half of the Last.fm share";
    EXPECT_EQ(busy, 4);
    const auto switched = switcher.readResponse(false, 30s);
    ASSERT_TRUE(switched);
    // A 200 instead of a 503 shows that the flooding browser could not use up the other one's
    // share.
    EXPECT_EQ(switched->status, 200) << switched->body;
}
