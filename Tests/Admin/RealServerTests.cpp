#include "AdminTestSupport.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <QTcpServer>

#include <cstdlib>

namespace tolvar::testing {
namespace {

// The real tolvar-server on its default port 45331 (the tests hold that port's CTest lock).
class RealServer : public AdminFixture {
protected:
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

// The real app under a virtual X display, run by a script: it starts the real server on its own
// because a login entry is present, passes the right command line and environment, draws its five
// sections, and its child ends when it is killed.
TEST(AdminEndToEnd, TheRealAppStartsAndEndsTheRealServer) {
    const char* admin = std::getenv("TOLVAR_ADMIN_BINARY");
    const char* source = std::getenv("TOLVAR_SOURCE_DIR");
    const char* artifacts = std::getenv("TOLVAR_ARTIFACT_DIR");
    if (!admin || !source || !artifacts) GTEST_SKIP() << "run through ctest";
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    const auto result = runProgram(
        "/usr/bin/xvfb-run",
        {"-a", "-s", "-screen 0 1280x800x24", "python3",
         std::string(source) + "/Tests/Admin/Fixtures/admin-end-to-end.py", admin, serverBinary(), artifacts},
        {{"QT_QPA_PLATFORM", std::nullopt}, {"TOLVAR_SERVER_VERSION", std::nullopt}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
}

} // namespace
} // namespace tolvar::testing
