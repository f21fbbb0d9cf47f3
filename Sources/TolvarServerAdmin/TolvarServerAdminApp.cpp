/*
 * Gives the process one way in and one way out. The constructor connects the termination signals,
 * then builds the tray menu if the desktop has a tray, and open() creates the window on demand.
 * The tray's quit item, the keyboard shortcut and the signals all end in quit(), which stops the
 * server child and then leaves the event loop. A signal travels through a socket pair, so its work
 * runs in the event loop and not in the handler.
 */
#include "TolvarServerAdminApp.hpp"

#include "AdminView.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QShortcut>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvar {

namespace {

// End 0 is written by the signal handler and end 1 is watched by the event loop. They are global
// because a signal handler is given no object to work on.
int gSignalSockets[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, which rules out Qt and memory allocation. One
// byte is enough to wake the notifier.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(gSignalSockets[0], &byte, 1);
}

// The top-level window; it runs the view's appearance hook once it is first shown.
class AdminWindow final : public QWidget {
public:
    AdminWindow() {
        setWindowTitle(QStringLiteral("Tolvar Server"));
        // Closing destroys the window, which clears the guarded pointers window_ and view_. open()
        // and quit() rely on that to see that no window exists.
        setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new AdminView(this);
        layout->addWidget(view_);
        resize(1060, 720);
    }
    AdminView* view() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        view_->viewDidAppear();
    }

private:
    AdminView* view_;
};

} // namespace

TolvarServerAdminApp::TolvarServerAdminApp() {
    installSignalHandlers();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(QIcon(ServerTheme::symbol("music.note", ServerTheme::textPrimary(), 22)),
                                    this);
        tray_->setToolTip(QStringLiteral("Tolvar Server"));
        // The menu has no parent, because a QMenu accepts only a widget as one, and the tray icon
        // does not take ownership of it. The destructor therefore deletes it.
        trayMenu_ = new QMenu();
        auto* openAction = trayMenu_->addAction(localized("Open Tolvar Server"));
        connect(openAction, &QAction::triggered, this, [this] { open(); });
        trayMenu_->addSeparator();
        auto* quitAction = trayMenu_->addAction(localized("Quit Tolvar Server"));
        connect(quitAction, &QAction::triggered, this, [this] { quit(); });
        // The menu is the context object, so the connection ends with it and the captured actions
        // are not used after they are gone.
        connect(&ServerLocalization::shared(), &ServerLocalization::preferenceChanged, trayMenu_,
                [openAction, quitAction] {
                    openAction->setText(localized("Open Tolvar Server"));
                    quitAction->setText(localized("Quit Tolvar Server"));
                });
        tray_->setContextMenu(trayMenu_);
        tray_->show();
    }
    // Without a tray the window is the only way back in, so closing it quits.
    qApp->setQuitOnLastWindowClosed(tray_ == nullptr);
    // This also covers exits that bypass quit(), such as closing the last window when there is no
    // tray.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] {
        auto& host = ServerHostRuntime::shared();
        host.terminateCurrent();
        host.waitForTerminatedChildren(5000);
    });
}

TolvarServerAdminApp::~TolvarServerAdminApp() { delete trayMenu_; }

QWidget* TolvarServerAdminApp::window() const { return window_; }

void TolvarServerAdminApp::open() {
    if (!window_) {
        auto* window = new AdminWindow();
        window_ = window;
        view_ = window->view();
        // The keyboard's Quit runs the quit procedure; without a tray there is no other quit item.
        auto* quitShortcut = new QShortcut(QKeySequence::Quit, window);
        // Some platforms define no standard quit key, which leaves the shortcut empty; Ctrl+Q then
        // takes its place.
        if (quitShortcut->key().isEmpty()) quitShortcut->setKey(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(quitShortcut, &QShortcut::activated, this, [this] { quit(); });
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void TolvarServerAdminApp::quit() {
    // The child is asked to end here; the stop at termination then finds none.
    auto& host = ServerHostRuntime::shared();
    // Without a window there is no view to go through, so the host is told directly.
    if (view_)
        view_->stopServer();
    else
        host.terminateCurrent();
    QCoreApplication::quit();
}

void TolvarServerAdminApp::installSignalHandlers() {
    // On failure the default signal actions stay in force, so the signals still end the process,
    // but without the quit procedure.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalSockets) != 0) return;
    signalNotifier_ = new QSocketNotifier(gSignalSockets[1], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        [[maybe_unused]] const auto count = ::read(gSignalSockets[1], &byte, 1);
        quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The handlers go in last, when the sockets and the notifier already exist, so no handler
    // writes to descriptor -1.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace tolvar
