#include "AdminTestSupport.hpp"

#include "AdminSettings.hpp"
#include "TolvarServerAdminApp.hpp"

#include <QLineEdit>

#include <QTcpServer>

#include <csignal>
#include <cstdlib>

namespace tolvar::testing {
namespace {

// Adds a start through a whole app, for the tests in which quitting the app has to end the child.
// Those tests then have two views, the fixture's and the app's, over the same runtime and
// database.
struct SupervisionTest : StandInServerFixture {
    // Opens the app's window on the fixture's database with the stand-in as its server, and starts it.
    void startStandInFrom(TolvarServerAdminApp& app) {
        app.open();
        auto* appView = app.view();
        appView->setDatabasePath(view->databasePath());
        appView->setServerExecutable(standInPath());
        appView->refresh(false);
        appView->startServer(false);
    }
};

TEST_F(SupervisionTest, TheSetupStatesFollowTheChildFromStartToStop) {
    auto& host = ServerHostRuntime::shared();
    EXPECT_EQ(view->setupState(), "Stopped");
    EXPECT_EQ(view->serverStatusLabel(), "Server offline");
    screenshot("setup-stopped");
    view->startServer(false);
    // Checked without a wait: message, state and label must have changed by the time startServer
    // returns.
    EXPECT_EQ(view->message(), QString("Server started. Waiting for the pairing code\u2026"));
    EXPECT_EQ(view->setupState(), "Starting");
    EXPECT_EQ(view->serverStatusLabel(), "Server starting");
    // The stand-in writes its arguments first and its environment's version just after.
    ASSERT_TRUE(waitUntil([&] { return !recorded("args").empty() && !recorded("version").empty(); }));
    // The record separates the arguments with the character 0x1f, so a path with spaces still
    // reads as one argument. The hyphen after \x1f also ends the escape, which would otherwise go
    // on through further hex digits.
    EXPECT_EQ(recorded("args"),
              "--serve\x1f" + database.string() + "\x1f--root\x1f" + (folder / "Music").string() + "\n");
    EXPECT_EQ(recorded("version"), "0.1.0\n");
    screenshot("setup-starting");

    // Opening "ready" alone moves the state to Checking. The health answer stays held back until
    // "answer" opens, which keeps Checking in place long enough to look at it.
    gate("ready");
    ASSERT_TRUE(waitUntil([&] { return view->setupState() == "Checking"; }));
    EXPECT_EQ(host.localHealthDiagnostic(), QString("Checking http://127.0.0.1:%1/healthz\u2026").arg(port));
    // The code is compared as text, so its leading zero has to survive.
    EXPECT_TRUE(waitUntil([&] { return host.pairingCode() == QString("012345"); }));
    // With the code on the page, the header no longer says it is waiting for one.
    EXPECT_EQ(view->message(), QString());
    EXPECT_EQ(labelTexts(view.get(), "message"), QStringList{QString()});
    screenshot("setup-checking");
    gate("answer");
    ASSERT_TRUE(waitUntil([&] { return view->setupState() == "Pairing"; }));
    EXPECT_EQ(view->serverStatusLabel(), "Server ready");
    EXPECT_FALSE(host.localHealthDiagnostic());
    view->selectSection(AdminView::Section::overview);
    EXPECT_EQ(labelTexts(view.get(), "pairingCode"), QStringList{"Pairing code: 012345"});
    screenshot("setup-pairing");

    view->stopServer();
    EXPECT_EQ(view->message(), "Server stopped.");
    EXPECT_EQ(view->setupState(), "Stopped");
    EXPECT_FALSE(host.pairingCode());
    // One line means one signal; a second one would make the record "TERM\nTERM\n".
    ASSERT_TRUE(waitUntil([&] { return recorded("term") == "TERM\n"; }));
    // The old child's end changes nothing any more.
    QTest::qWait(100);
    // The wait ran the event loop, so news of the child's end could arrive; it must not replace
    // the text that stopServer set.
    EXPECT_EQ(view->message(), "Server stopped.");
}

TEST_F(SupervisionTest, TheDatabasePathAppliesWhenConfirmedAndThePollCreatesNoDatabase) {
    const auto original = view->databasePath();
    view->startServer(false);
    view->selectSection(AdminView::Section::settings);
    view->show();
    auto* field = view->findChild<QLineEdit*>("databasePath");
    ASSERT_TRUE(field);
    // Tells whether a file exists at the path. Both beginnings of the typed text are tried below,
    // because a file at either would show that an unconfirmed path had been opened.
    const auto typed = [&](const QString& path) { return std::filesystem::exists(path.toStdString()); };
    field->setFocus();
    // Moves the cursor to the end without selecting, so the keys append: the field then holds
    // original + "23" while the view keeps the original path.
    field->end(false);
    QTest::keyClicks(field, "23");
    view->pollTick();
    EXPECT_EQ(view->databasePath(), original);
    EXPECT_FALSE(typed(original + "2"));
    EXPECT_FALSE(typed(original + "23"));

    // Return applies it; the poll still creates nothing there.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(view->databasePath(), original + "23");
    EXPECT_EQ(AdminSettings::open()->value(AdminSettings::kDatabasePathKey).toString(), original + "23");
    view->pollTick();
    EXPECT_FALSE(typed(original + "23"));
    EXPECT_TRUE(typed(original));

    // So does leaving the field.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(view->databasePath(), original + "23");
    // The event goes straight to the field, so the outcome does not depend on the window being
    // active. Until it arrives the view keeps "23", although the field already shows "2".
    QFocusEvent leaving(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &leaving);
    EXPECT_EQ(view->databasePath(), original + "2");
}

// The three parts share one child slot and one set of gates, so their order matters: each begins
// by undoing what the one before left behind.
TEST_F(SupervisionTest, ProbeFailuresAndStaleProbes) {
    auto& host = ServerHostRuntime::shared();
    {
        SCOPED_TRACE("a refusing health check");
        // Has to be set before the start, as the child receives the environment of that moment.
        // Both gates are opened ahead too, so this child runs through without a pause.
        qputenv("STANDIN_STATUS", "403");
        gate("answer");
        gate("ready");
        view->startServer(false);
        ASSERT_TRUE(waitUntil(
            [&] { return host.localHealthDiagnostic() == "The local health check returned HTTP 403."; }));
        // A refused check does not move the state on or back; the diagnostic carries the reason.
        EXPECT_EQ(view->setupState(), "Checking");
        view->selectSection(AdminView::Section::overview);
        screenshot("setup-checking-failed");
        stopServerAndWait();
    }
    {
        SCOPED_TRACE("a result that arrives after stop is dropped");
        // The "answer" gate is still open from the first part. Closing it keeps the next probe
        // waiting, while "ready" stays open and lets the child reach Checking by itself.
        std::filesystem::remove(folder / "stand-in" / "answer");
        qunsetenv("STANDIN_STATUS");
        view->startServer(false);
        ASSERT_TRUE(waitUntil([&] { return view->setupState() == "Checking"; }));
        // Read while the probe is still out, so that the comparison at the end shows the stop has
        // moved the generation on.
        const auto generation = host.healthProbeGeneration();
        view->stopServer();
        // The answer is released after the stop, and half a second of events gives it time to
        // arrive. Neither a pass nor a diagnostic may come of it.
        gate("answer");
        QTest::qWait(500);
        EXPECT_FALSE(host.localHealthCheckPassed());
        EXPECT_FALSE(host.localHealthDiagnostic());
        EXPECT_GT(host.healthProbeGeneration(), generation);
    }
    {
        SCOPED_TRACE("nothing listens");
        stopServerAndWait();
        qputenv("STANDIN_PORT", "0");
        std::filesystem::remove(folder / "stand-in" / "answer");
        view->startServer(false);
        // An absent diagnostic counts as empty text and keeps the wait going. The part after the
        // colon is left open.
        ASSERT_TRUE(waitUntil([&] {
            return host.localHealthDiagnostic().value_or("").startsWith(
                "This computer cannot reach the Server locally: ");
        }));
    }
}

TEST_F(SupervisionTest, AnEarlyEndReportsTheLastErrorLine) {
    // The variable holds a backslash and an n, not real line breaks. It describes two lines, a log
    // line and "bind failed: Address already in use", and the second is the one expected in the
    // message.
    qputenv("STANDIN_EARLY",
            "2026-12-16T10:00:00Z [SYSTEM] opening\\nbind failed: Address already in use\\n");
    qputenv("STANDIN_EXIT", "1");
    view->startServer(false);
    // Once process() is empty, the end has been handled and the message must be the final one.
    ASSERT_TRUE(waitUntil([&] { return !ServerHostRuntime::shared().process(); }));
    EXPECT_EQ(view->message(), "Server stopped before becoming ready: bind failed: Address already in use");
    EXPECT_EQ(view->setupState(), "Stopped");
}

TEST_F(SupervisionTest, MissingServerAndQuitEndTheChildOnce) {
    view->setServerExecutable(QString::fromStdString((folder / "nowhere" / "tolvar-server").string()));
    view->startServer(false);
    EXPECT_EQ(
        view->message(),
        "The bundled tolvar-server executable is unavailable. Build the app with Scripts/package-admin.");
    EXPECT_FALSE(ServerHostRuntime::shared().process());

    // The tray's quit ends the child; the stop at termination then finds none.
    TolvarServerAdminApp app;
    startStandInFrom(app);
    ASSERT_TRUE(ServerHostRuntime::shared().process());
    ASSERT_TRUE(waitUntil([&] { return !recorded("args").empty(); }));
    app.quit();
    // Raises the application's signal by hand, so that the stop at termination runs after the quit
    // while the test itself goes on.
    QMetaObject::invokeMethod(qApp, "aboutToQuit");
    ASSERT_TRUE(waitUntil([&] { return !recorded("term").empty(); }));
    QTest::qWait(200);
    // The wait before this leaves time for a second signal, which would add a second line.
    EXPECT_EQ(recorded("term"), "TERM\n");
    EXPECT_FALSE(ServerHostRuntime::shared().process());
    if (app.window()) app.window()->close();
}

// Without a tray there is no quit item: the keyboard's Quit runs the same procedure.
TEST_F(SupervisionTest, CtrlQRunsTheQuitProcedure) {
    TolvarServerAdminApp app;
    startStandInFrom(app);
    ASSERT_TRUE(waitUntil([&] { return !recorded("args").empty(); }));
    QTest::keyClick(app.window(), Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !recorded("term").empty(); }));
    EXPECT_FALSE(ServerHostRuntime::shared().process());
    // The window may be gone after the quit, hence the test for null.
    if (app.window()) app.window()->close();
}

// SIGHUP would by default end the test process itself, so the app must already handle it once
// startStandInFrom returns.
TEST_F(SupervisionTest, AHangUpSignalRunsTheQuitProcedure) {
    TolvarServerAdminApp app;
    startStandInFrom(app);
    ASSERT_TRUE(waitUntil([&] { return !recorded("args").empty(); }));
    ::raise(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return !recorded("term").empty(); }));
    EXPECT_FALSE(ServerHostRuntime::shared().process());
    if (app.window()) app.window()->close();
}

} // namespace
} // namespace tolvar::testing
