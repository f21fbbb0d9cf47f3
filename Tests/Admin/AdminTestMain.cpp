/*
 * Gives the admin window's tests their fixtures, helper programs and main function. AdminFixture
 * builds a fresh AdminView over a test database, and StandInServerFixture adds a scripted server
 * on a free local port. The server runtime and the environment variables belong to the whole
 * process and outlive a test, so the fixtures stop child processes, reset the port and clear
 * variables between tests. main prepares the environment before it creates the QApplication, and
 * only then do the tests run.
 */
#include "AdminTestSupport.hpp"

#include "ServerTheme.hpp"

#include "Scanning/ExternalToolResolver.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QTcpServer>

#include <cstdlib>

namespace tolvar::testing {

void AdminFixture::SetUp() {
    view = std::make_unique<AdminView>();
    view->setDatabasePath(QString::fromStdString(database.string()));
    view->setServerExecutable(QString::fromStdString(serverBinary()));
    // A fixed size keeps layouts, and so the screenshots, comparable between runs.
    view->resize(1060, 720);
}

// The order matters. The server is stopped first, then a manual scan may run to its end while the
// view still exists, since the wait asks the view itself. The last processEvents delivers what was
// still queued when the view went away.
void AdminFixture::TearDown() {
    stopServerAndWait();
    if (view && view->manualScanInProgress()) waitUntil([&] { return !view->manualScanInProgress(); }, 60000);
    view.reset();
    QCoreApplication::processEvents();
}

// Blocks until the terminated children are gone or the limit runs out, then lets the event loop
// handle what their end has queued.
void AdminFixture::stopServerAndWait() {
    auto& host = ServerHostRuntime::shared();
    host.terminateCurrent();
    host.waitForTerminatedChildren(10000);
    QCoreApplication::processEvents();
}

// Fills a folder with count short tagged FLAC files whose album tag is the folder's name. A count
// of 0 leaves the folder empty and never looks for ffmpeg, because the lookup sits inside the loop
// and runs once, on its first pass.
std::filesystem::path AdminFixture::makeMusicFolder(const std::string& name, int count) {
    const auto path = folder / name;
    std::filesystem::create_directories(path);
    for (int i = 1; i <= count; ++i) {
        const auto file = path / ("track" + std::to_string(i) + ".flac");
        // The full ffmpeg (the lean build has no signal generator) makes the fixtures.
        static const auto ffmpeg = [] {
            // Works on a copy, so dropping the variable affects this lookup and not the programs
            // under test.
            auto environment = processEnvironment();
            environment.erase("TOLVAR_MEDIA_TOOLS_PATH");
            return ExternalToolResolver::executableURL("ffmpeg", environment);
        }();
        // The pitch rises with the number, 340 Hz for track 1 and 380 Hz for track 2, so the files
        // differ in sound as well as in tags. The -y option lets a test fill the same folder
        // again.
        const auto result = runProgram(ffmpeg.value_or("ffmpeg").string(),
                                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "sine=frequency=" + std::to_string(300 + 40 * i) + ":duration=0.3",
                                        "-metadata", "title=Song " + std::to_string(i), "-metadata",
                                        "album=" + name, "-metadata", "artist=Blue Lake", file.string()});
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    }
    return path;
}

// Writes a bash script that acts as a long-running program: it records its arguments and
// environment, prints the given output and then idles until TERM arrives. The output goes through
// printf '%b' inside single quotes, so backslash escapes are expanded and the text must not
// contain a single quote.
QString AdminFixture::makeStandIn(const std::string& output, const std::string& name) {
    const auto script = folder / name;
    const auto log = folder / (name + ".log");
    // The logs are written and the trap is set before the output appears, so a test that has seen
    // the output can read the logs and send TERM. Bash runs a trap only after the current command
    // ends, hence the short sleeps: the script reacts within about 0.05 s.
    writeFile(script, "#!/bin/bash\n"
                      "printf '%s\\n' \"$@\" > '" +
                          log.string() +
                          ".args'\n"
                          "env > '" +
                          log.string() +
                          ".env'\n"
                          "trap 'echo TERM >> \"" +
                          log.string() +
                          ".term\"; exit 0' TERM\n"
                          "printf '%b' '" +
                          output +
                          "'\n"
                          "while true; do sleep 0.05; done\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return QString::fromStdString(script.string());
}

// One argument per line, from the latest start, as each start overwrites the file. A start without
// arguments still records a blank line, so empty text means nothing has been recorded yet.
std::string AdminFixture::argumentsOf(const QString& standIn) const {
    const auto path = standIn.toStdString() + ".log.args";
    return std::filesystem::exists(path) ? readFile(path) : std::string();
}

// The script appends one line per TERM, so the count adds up over restarts: two runs ended this
// way give 2.
int AdminFixture::terminationsOf(const QString& standIn) const {
    const auto path = standIn.toStdString() + ".log.term";
    if (!std::filesystem::exists(path)) return 0;
    const auto text = readFile(path);
    return int(std::count(text.begin(), text.end(), '\n'));
}

// Lists visible buttons and group boxes that the layout has made lower than their minimum hint,
// for example 20 high where 26 is needed. Width is not looked at.
QStringList squeezedWidgets(QWidget* root) {
    QStringList found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        // Asks whether the widget would show if root did, so pages hidden inside root are skipped
        // even when root itself is not on screen.
        if (!widget->isVisibleTo(root)) continue;
        if (!qobject_cast<QAbstractButton*>(widget) && !dynamic_cast<TolvarGroupBox*>(widget)) continue;
        const auto hint = widget->minimumSizeHint();
        if (widget->height() < hint.height())
            found << QStringLiteral("%1 \"%2\" \"%3\": %4 high, needs %5")
                         .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                              widget->property("text").toString())
                         .arg(widget->height())
                         .arg(hint.height());
    }
    return found;
}

void AdminFixture::screenshot(const QString& name) {
    const char* folderName = std::getenv("TOLVAR_ARTIFACT_DIR");
    const QString target =
        folderName ? QString::fromLocal8Bit(folderName) : QDir::tempPath() + "/tolvar-admin";
    QDir().mkpath(target);
    view->show();
    // A page drawn afresh settles in a few rounds of the event loop: its new cards show themselves
    // first, and the scrolled body grows to their height after.
    QTest::qWait(50);
    // A non-fatal check, so the picture is still saved when the layout is wrong and can be looked
    // at.
    EXPECT_EQ(squeezedWidgets(view.get()), QStringList()) << name.toStdString();
    EXPECT_TRUE(view->grab().save(target + "/" + name + ".png"));
}

void StandInServerFixture::SetUp() {
    // Comes first because it creates the view that the steps below configure.
    AdminFixture::SetUp();
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe notes the number and closes, so that
    // the scripted server can bind it.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
    probe.close();
    ServerHostRuntime::shared().setProbePort(port);
    std::filesystem::create_directories(folder / "stand-in");
    view->setServerExecutable(standInPath());
    // Child processes inherit these, which is how the script learns its folder and port. The three
    // variables cleared below could otherwise carry over from an earlier test.
    qputenv("STANDIN_DIR", QByteArray::fromStdString((folder / "stand-in").string()));
    qputenv("STANDIN_PORT", QByteArray::number(port));
    qunsetenv("STANDIN_STATUS");
    qunsetenv("STANDIN_EARLY");
    qunsetenv("STANDIN_EXIT");
    // A stored folder: the server starts only with one.
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    // Must follow the store write above, so that the view reads a database that already has the
    // folder.
    view->refresh(false);
}

// The base class stops the server while the runtime still points at the test's port; only then
// does the usual port come back for later tests.
void StandInServerFixture::TearDown() {
    AdminFixture::TearDown();
    ServerHostRuntime::shared().setProbePort(ServerHostRuntime::kServerPort);
}

// The file is empty: its existence is the signal, in the folder handed over as STANDIN_DIR.
void StandInServerFixture::gate(const char* name) { writeFile(folder / "stand-in" / name, ""); }

std::string StandInServerFixture::recorded(const char* name) {
    const auto path = folder / "stand-in" / name;
    return std::filesystem::exists(path) ? readFile(path) : std::string();
}

QString StandInServerFixture::standInPath() const {
    return QString::fromLocal8Bit(std::getenv("TOLVAR_SOURCE_DIR")) +
           "/Tests/Admin/Fixtures/stand-in-server.py";
}

} // namespace tolvar::testing

// LeakSanitizer: allocations that fontconfig and Qt's platform plugins keep for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:/qt6/plugins/\n"; }

// The last argument of setenv decides who wins: 0 keeps a value the caller has already set, 1
// replaces it. Paths can thus be overridden from outside, while the home, feed and language
// settings cannot leak in.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("TOLVAR_ADMIN_BINARY", TOLVAR_ADMIN_BINARY_PATH, 0);
    ::setenv("TOLVAR_SOURCE_DIR", TOLVAR_SOURCE_DIR_PATH, 0);
    ::setenv("TOLVAR_ARTIFACT_DIR", TOLVAR_ARTIFACT_DIR_PATH, 0);
    // Settings and data of the tests live in a private home, never the user's.
    static tolvar::testing::TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // No update feed a build may be configured with is ever asked; update tests bring their own.
    ::setenv("TOLVAR_UPDATE_FEED_URL", "", 1);
    // An English system, unless a test runs this program again on another (TOLVAR_ADMIN_TEST_LANG).
    const char* systemLanguage = std::getenv("TOLVAR_ADMIN_TEST_LANG");
    ::setenv("LANG", systemLanguage != nullptr ? systemLanguage : "en_US.UTF-8", 1);
    ::setenv("LC_ALL", systemLanguage != nullptr ? systemLanguage : "en_US.UTF-8", 1);
    // Without a chosen platform Qt draws off screen, so the tests need no display.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads the platform and locale variables as it starts, so this has to come after all the
    // setenv calls. It is destroyed before the static home directory, which lasts until the
    // program exits.
    QApplication application(argc, argv);
    tolvar::ServerTheme::apply(application);
    return RUN_ALL_TESTS();
}
