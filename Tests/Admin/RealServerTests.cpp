#include "AdminTestSupport.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <QTcpServer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tolvar::testing {
namespace {

constexpr char kPortInUse[] = "port 45331 is in use by another process; these tests need it free";

// Whether some other process listens on the server's fixed port, on any address of either family: the
// server would then stop at its bind, and each test would fail in a way that does not name the cause.
bool serverPortInUse() {
    bool taken = false;
    for (const int family : {AF_INET, AF_INET6}) {
        const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) continue;
        const int on = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int bound = 0;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(ServerHostRuntime::kServerPort);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(ServerHostRuntime::kServerPort);
            address.sin6_addr = in6addr_any;
            bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        taken = taken || (bound != 0 && errno == EADDRINUSE);
        ::close(probe);
    }
    return taken;
}

// The real tolvar-server on its default port 45331 (the tests hold that port's CTest lock).
class RealServer : public AdminFixture {
protected:
    void SetUp() override {
        if (serverPortInUse()) GTEST_FAIL() << kPortInUse;
        AdminFixture::SetUp();
    }
    // Starts the server for a stored folder and waits for the Pairing state; false when it ended.
    bool startAndWaitForPairing() {
        view->startServer(false);
        waitUntil([&] { return view->setupState() == "Pairing" || !ServerHostRuntime::shared().process(); },
                  30000);
        return view->setupState() == "Pairing";
    }
    // curl's status code for a request to the server.
    std::string status(const std::string& method, const std::string& path, const std::string& token = {},
                       const std::string& body = {}) {
        std::vector<std::string> arguments{"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method};
        if (!token.empty()) arguments.insert(arguments.end(), {"-H", "Authorization: Bearer " + token});
        if (!body.empty())
            arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data", body});
        arguments.push_back("http://127.0.0.1:45331" + path);
        return runProgram("/usr/bin/curl", arguments).standardOutput;
    }
};

TEST_F(RealServer, ItBecomesHealthyIndexesPairsAndHonoursRevocation) {
    const auto music = makeMusicFolder("Music", 1);
    view->viewDidAppear();
    view->addMusicFolders({QString::fromStdString(music.string())});
    EXPECT_EQ(view->message(), QString("Server started. Your new music folder is being indexed\u2026"));
    ASSERT_TRUE(waitUntil(
        [&] { return view->setupState() == "Pairing" || !ServerHostRuntime::shared().process(); }, 30000))
        << view->message().toStdString();
    ASSERT_EQ(view->setupState(), "Pairing") << view->message().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ServerHostRuntime::shared().pairingCode().has_value(); }));
    // The server indexes the new folder itself; the poll notices the end of its run.
    ASSERT_TRUE(waitUntil([&] { return view->trackCount() == 1; }, 60000)) << view->message().toStdString();

    // Every LAN row carries its QR image once the server is healthy.
    ASSERT_TRUE(waitUntil([&] { return ServerHostRuntime::shared().localHealthCheckPassed(); }));
    view->selectSection(AdminView::Section::connections);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->findChildren<QLabel*>("lanQRCode").size(), view->findChildren<QWidget*>("lanRow").size());

    view->selectSection(AdminView::Section::devices);
    const auto code = ServerHostRuntime::shared().pairingCode()->toStdString();
    const auto client = UUID::random().uuidString();
    const auto paired =
        runProgram("/usr/bin/curl",
                   {"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                    R"({"code":")" + code + R"(","clientID":")" + client + R"(","clientLabel":"Test phone"})",
                    "http://127.0.0.1:45331/tolvar/v1/pair"});
    const auto tokenAt = paired.standardOutput.find("\"token\":\"");
    ASSERT_NE(tokenAt, std::string::npos) << paired.standardOutput;
    const auto token =
        paired.standardOutput.substr(tokenAt + 9, paired.standardOutput.find('"', tokenAt + 9) - tokenAt - 9);
    // Listed within two ticks of the poll (ticks driven here, so the count does not hang on timing).
    for (int tick = 0; tick < 2 && view->clients().empty(); ++tick)
        view->pollTick();
    ASSERT_EQ(view->clients().size(), 1u);
    EXPECT_EQ(view->message(), "Loaded 1 paired device(s).");
    // The token gate lets the paired token through (the endpoint's own answer does not matter here).
    EXPECT_NE(status("GET", "/tolvar/v1/library/status", token), "401");
    // A music token does not pass the administration gate; the credential's token does.
    EXPECT_EQ(status("GET", "/tolvar/v1/admin/diagnostics", token), "403");
    view->createAdministrator();
    ASSERT_TRUE(view->administratorCredential());
    const auto admin = status("GET", "/tolvar/v1/admin/diagnostics", view->administratorCredential()->token);
    EXPECT_NE(admin, "403");
    EXPECT_NE(admin, "401");

    view->revoke(view->clients().front());
    EXPECT_TRUE(view->clients().empty());
    EXPECT_EQ(status("GET", "/tolvar/v1/library/status", token), "401");
}

TEST_F(RealServer, APortHeldElsewhereStopsItWithTheBindError) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, ServerHostRuntime::kServerPort));
    view->startServer(false);
    ASSERT_TRUE(waitUntil([&] { return !ServerHostRuntime::shared().process(); }, 30000));
    EXPECT_TRUE(view->message().startsWith("Server stopped before becoming ready: "))
        << view->message().toStdString();
    EXPECT_TRUE(view->message().contains("address already in use", Qt::CaseInsensitive))
        << view->message().toStdString();
}

// A server started in a terminal holds the database (its lock on the file): the window says why its
// own stopped, not just that it did.
TEST_F(RealServer, ADatabaseServedElsewhereStopsItWithTheReason) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    const int held = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    view->startServer(false);
    const bool ended = waitUntil([&] { return !ServerHostRuntime::shared().process(); }, 30000);
    ::close(held);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(view->message().startsWith("Server stopped before becoming ready: "))
        << view->message().toStdString();
    EXPECT_TRUE(view->message().contains("already served by")) << view->message().toStdString();
}

// GETs of one path, one after another on a keep-alive connection to the server's port, until told to
// stop; an answer that does not come whole within 3 s ends the run as failed.
// Its own thread.
class RequestLoad {
public:
    explicit RequestLoad(std::string path) : thread_([this, path = std::move(path)] { run(path); }) {}
    ~RequestLoad() {
        stop_ = true;
        thread_.join();
    }
    int answered() const { return answered_; }
    bool failed() const { return failed_; }
    int slowestMilliseconds() const { return slowest_; }

private:
    void run(const std::string& path) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval limit{3, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ServerHostRuntime::kServerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) failed_ = true;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string received;
        while (!stop_ && !failed_) {
            const auto begun = std::chrono::steady_clock::now();
            if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                failed_ = true;
                break;
            }
            // One whole answer: the head, then as many body bytes as it announces.
            for (;;) {
                const auto headEnd = received.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    auto head = received.substr(0, headEnd);
                    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                    const auto at = head.find("content-length: ");
                    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
                    if (received.size() >= headEnd + 4 + length) {
                        received.erase(0, headEnd + 4 + length);
                        break;
                    }
                }
                char chunk[4096];
                const auto count = ::recv(socket, chunk, sizeof chunk, 0);
                if (count <= 0) {
                    failed_ = true;
                    break;
                }
                received.append(chunk, std::size_t(count));
            }
            if (failed_) break;
            ++answered_;
            const auto took = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - begun)
                                      .count());
            if (took > slowest_) slowest_ = took;
        }
        ::close(socket);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> slowest_{0};
    std::thread thread_;
};

TEST_F(RealServer, ItKeepsAnsweringWhileTheWindowIsBusy) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    ASSERT_TRUE(startAndWaitForPairing()) << view->message().toStdString();
    // Every request writes a console line. The main thread now takes no events for several seconds
    // while thousands of them are answered: far more lines than a pipe holds.
    RequestLoad load("/tolvar/v1/capabilities");
    const auto begun = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - begun; };
    while (!load.failed() && elapsed() < std::chrono::seconds(30) &&
           (load.answered() < 3000 || elapsed() < std::chrono::seconds(3)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(load.failed()) << "stalled after " << load.answered() << " answers";
    EXPECT_GE(load.answered(), 3000);
    EXPECT_LT(load.slowestMilliseconds(), 2000);
    // What the child printed meanwhile still reaches the window once it takes events again.
    EXPECT_TRUE(ServerHostRuntime::shared().pairingCode());
    EXPECT_EQ(view->setupState(), "Pairing");
}

// The real app under a virtual X display, run by a script: it starts the real server on its own
// because a login entry is present, passes the right command line and environment, draws its five
// sections, and its child ends when it is killed.
TEST(AdminEndToEnd, TheRealAppStartsAndEndsTheRealServer) {
    const char* admin = std::getenv("TOLVAR_ADMIN_BINARY");
    const char* source = std::getenv("TOLVAR_SOURCE_DIR");
    const char* artifacts = std::getenv("TOLVAR_ARTIFACT_DIR");
    if (!admin || !source || !artifacts) GTEST_SKIP() << "run through ctest";
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    if (serverPortInUse()) GTEST_FAIL() << kPortInUse;
    const auto result = runProgram(
        "/usr/bin/xvfb-run",
        {"-a", "-s", "-screen 0 1280x800x24", "python3",
         std::string(source) + "/Tests/Admin/Fixtures/admin-end-to-end.py", admin, serverBinary(), artifacts},
        {{"QT_QPA_PLATFORM", std::nullopt}, {"TOLVAR_SERVER_VERSION", std::nullopt}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
}

} // namespace
} // namespace tolvar::testing
