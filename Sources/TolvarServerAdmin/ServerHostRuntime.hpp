#pragma once

#include "ServerConsoleParser.hpp"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tolvar {

enum class MacOSFirewallStatus { checking, enabled, disabled, unavailable };

// The firewall's state from `firewall-cmd --state`, else `ufw status`, each found on PATH; `unavailable`
// when neither is there or neither answers plainly. Blocks while the tool runs: call it off the main
// thread.
MacOSFirewallStatus readFirewallStatus();

// The server child and what the application knows of it; every page observes it through `changed`.
// Main thread only. The child's output is read and parsed by a thread of its own, which keeps the
// pipe drained whatever the main thread does and hands only the state changes over.
class ServerHostRuntime final : public QObject {
    Q_OBJECT
public:
    static constexpr int kServerPort = 45331;
    static constexpr int kProbeTimeoutMilliseconds = 4000;

    static ServerHostRuntime& shared();

    QProcess* process() const noexcept { return process_; }
    const std::optional<QString>& pairingCode() const noexcept { return pairingCode_; }
    bool isReady() const noexcept { return isReady_; }
    const std::optional<QString>& startupDiagnostic() const noexcept { return startupDiagnostic_; }
    bool localHealthCheckPassed() const noexcept { return localHealthCheckPassed_; }
    const std::optional<QString>& localHealthDiagnostic() const noexcept { return localHealthDiagnostic_; }
    MacOSFirewallStatus firewallStatus() const noexcept { return firewallStatus_; }
    std::int64_t healthProbeGeneration() const noexcept { return healthProbeGeneration_; }

    void clearReadiness();
    void listenerDidBecomeReady();
    void verifyLocalHealth();
    // The probe URL: http://127.0.0.1:<port>/healthz.
    QString probeURL() const;

    // Reads the firewall state on a worker thread and publishes it here (emitting `changed`).
    void refreshFirewallStatus();

    // Starts the child with merged output; it gets SIGTERM should this process die. Nothing when a
    // child runs. Returns the platform's error text when it cannot be started.
    std::optional<QString> launch(const QString& executable, const QStringList& arguments,
                                  const QProcessEnvironment& environment);
    // Asks the current child to terminate and forgets it; returns whether there was one.
    bool terminateCurrent();
    // Waits (bounded) for children asked to terminate, so that none outlives the application.
    void waitForTerminatedChildren(int milliseconds);

    // The parsing of one read of the child's output (lines already whole). Exposed for tests.
    void handleOutputLines(const QStringList& lines);
    // What the reader thread of a child found in its output; dropped unless that child is current.
    void applyConsoleChange(std::uint64_t child, const ConsoleStateChange& change);

    // For tests: another port for the loopback probe.
    void setProbePort(int port) { probePort_ = port; }

signals:
    void changed();
    // The current child ended on its own; the status line for it, as an English text of the
    // application's catalogs with the values to fill in after its look-up.
    void childEnded(const QString& english, const QStringList& values);

private:
    ServerHostRuntime();
    void onFinished(QProcess* child);

    QPointer<QProcess> process_;
    // Which launch the current child came from; its reader's findings carry the same number.
    std::uint64_t childNumber_ = 0;
    std::optional<QString> pairingCode_;
    bool isReady_ = false;
    std::optional<QString> startupDiagnostic_;
    bool localHealthCheckPassed_ = false;
    std::optional<QString> localHealthDiagnostic_;
    MacOSFirewallStatus firewallStatus_ = MacOSFirewallStatus::checking;
    std::int64_t healthProbeGeneration_ = 0;
    int probePort_ = kServerPort;
    QNetworkAccessManager* network_ = nullptr;
};

} // namespace tolvar
