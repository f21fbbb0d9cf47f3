#pragma once

#include <QObject>
#include <QPointer>

class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QWidget;

namespace tolvar {

class AdminView;

// The application: the main window, the tray item when a tray exists, and the quit procedure that
// SIGTERM, SIGINT and SIGHUP run as well.
// Main thread.
class TolvarServerAdminApp final : public QObject {
    Q_OBJECT
public:
    TolvarServerAdminApp();
    ~TolvarServerAdminApp() override;

    // Shows the window, making a new one when the last was closed (its state went with it).
    void open();
    // Ends the child (at most once) and quits the application.
    void quit();
    AdminView* view() const { return view_; }
    QWidget* window() const;
    bool hasTray() const noexcept { return tray_ != nullptr; }
    QMenu* trayMenu() const noexcept { return trayMenu_; }

private:
    void installSignalHandlers();

    QPointer<QWidget> window_;
    QPointer<AdminView> view_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QSocketNotifier* signalNotifier_ = nullptr;
};

} // namespace tolvar
