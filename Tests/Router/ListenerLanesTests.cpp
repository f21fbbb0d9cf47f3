#include "Router/PrivateAPIRouter.hpp"

#include "HTTP/TolvarHTTPServer.hpp"
#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::collectReplies;
using tolvar::testing::RawHTTPClient;
using tolvar::testing::TemporaryDirectory;

// A lane's slots are taken by the router once a request has passed its gates. The Last.fm actions run
// one at a time, and the first one's write of the account file stalls (a FIFO stands at its temporary
// path until the test reads it), so the client's next actions hold the lane. While they do, its
// actions over its half of the lane are answered 503 at once, actions that fail the token gate get
// their 401 (never a 503), and every other request, the Last.fm status read included, is answered.
TEST(ListenerLanes, ALaneCountsOnlyRequestsPastTheGatesWhileOtherRequestsAreServed) {
    TemporaryDirectory folder;
    auto store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    const std::string token = PairingCredentials::token();
    store->storePairedClient(UUID::random(), "phone", token, PairingCredentials::signingKey(),
                             SQLiteLibraryStore::AccessScope::music);
    PlaybackActivityTracker activity;
    auto router = std::make_shared<PrivateAPIRouter>(
        store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {}, [] {}, [] {});
    const auto stall = folder / ".tolvar-lastfm" / ".accounts.json.tmp";
    std::filesystem::create_directories(stall.parent_path());
    ASSERT_EQ(::mkfifo(stall.c_str(), 0600), 0);
    // Kept open until the listener has stopped: the stalled write must never meet a closed FIFO.
    int reader = -1;
    struct CloseReader {
        int& fd;
        ~CloseReader() {
            if (fd >= 0) ::close(fd);
        }
    } closeReader{reader};
    const auto unstall = [&] {
        if (reader < 0) reader = ::open(stall.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };

    TolvarHTTPServer server([router](const PrivateAPIRequest& request) { return router->route(request); },
                            {});
    server.setLanes(PrivateAPIRouter::listenerLanes());
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    struct Unstall {
        std::function<void()> unstall;
        ~Unstall() { unstall(); }
    } unstallBeforeStopping{unstall};

    const auto request = [](const std::string& method, const std::string& path, const std::string& bearer) {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: t\r\nx-tolvar-web: 1\r\n";
        if (!bearer.empty()) text += "Authorization: Bearer " + bearer + "\r\n";
        return text + "Content-Length: 0\r\n\r\n";
    };
    const std::size_t share = PrivateAPIRouter::kLastFMShare / 2;
    constexpr std::size_t kRequests = 40;
    std::vector<std::unique_ptr<RawHTTPClient>> clients;
    for (std::size_t i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<RawHTTPClient>(port));
        clients.back()->send(request("POST", "/tolvar/v1/web/lastfm/retry", token));
    }
    // Those over the share are refused at once; the others stay held.
    std::vector<bool> answered;
    const auto busy = collectReplies(clients, answered, kRequests - share, 20s, [](const auto& response) {
        EXPECT_EQ(response.status, 503) << response.body;
        EXPECT_NE(response.body.find(R"("code":"serverBusy")"), std::string::npos) << response.body;
        EXPECT_EQ(response.header("retry-after"), "2");
    });
    ASSERT_EQ(busy, kRequests - share);

    struct Case {
        const char* method;
        const char* path;
        std::string bearer;
        int status;
    };
    const Case others[] = {
        {"POST", "/tolvar/v1/web/lastfm/retry", "", 401},
        {"POST", "/tolvar/v1/web/lastfm/retry", PairingCredentials::token(), 401},
        {"GET", "/tolvar/v1/web/lastfm/status", token, 200},
        {"GET", "/tolvar/v1/library/albums", token, 200},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& other : others) {
            RawHTTPClient client(port);
            client.send(request(other.method, other.path, other.bearer));
            const auto response = client.readResponse(false, 5s);
            ASSERT_TRUE(response) << other.path << ": no thread while the lane is held";
            EXPECT_EQ(response->status, other.status) << other.path << " " << response->body;
        }

    unstall();
    for (std::size_t i = 0; i < kRequests; ++i) {
        if (answered[i]) continue;
        const auto response = clients[i]->readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_NE(response->status, 503) << response->body;
    }
    // The slots are free again.
    RawHTTPClient again(port);
    again.send(request("POST", "/tolvar/v1/web/lastfm/retry", token));
    const auto response = again.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
}
