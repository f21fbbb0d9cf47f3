/*
 * Asks firewall-cmd, or ufw where firewall-cmd is not installed, for the state of the host
 * firewall and reads the answer from the tool's text. A run can block for up to ten seconds, so
 * refreshFirewallStatus() does it on a detached thread and posts the result to the runtime's
 * thread, where it is stored before changed() is emitted. Whatever cannot be determined becomes
 * "unavailable", not "disabled".
 */
#include "ServerHostRuntime.hpp"

#include "Platform/ChildProcess.hpp"

#include <QStandardPaths>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {

namespace {

// A tool that hangs must not keep the diagnostics at "checking" for ever.
constexpr std::chrono::seconds kToolTimeout{10};
constexpr std::size_t kOutputLimit = 64 * 1024;

struct ToolAnswer {
    int exitStatus;
    QString text; // standard output and standard error, lower-cased
};

// Empty when the tool cannot be launched, times out or has no exit status. A non-zero exit status
// is still an answer, which the caller judges.
std::optional<ToolAnswer> run(const QString& executable, const std::string& argument) {
    try {
        ChildProcess::Options options;
        options.standardOutputLimit = kOutputLimit;
        options.standardErrorLimit = kOutputLimit;
        auto child = ChildProcess::launch(executable.toStdString(), {argument}, options);
        if (!child->waitForExit(kToolTimeout)) {
            child->kill();
            return std::nullopt;
        }
        child->waitUntilExit();
        const auto status = child->exitStatus();
        if (!status) return std::nullopt;
        // Both streams are joined, so a match does not depend on which one the tool wrote to.
        const auto bytes = child->standardOutput() + child->standardError();
        return ToolAnswer{*status, QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toLower()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

MacOSFirewallStatus readFirewallStatus() {
    // An installed firewall-cmd settles the result even when it fails; ufw is not asked then.
    if (const auto firewalld = QStandardPaths::findExecutable("firewall-cmd"); !firewalld.isEmpty()) {
        const auto answer = run(firewalld, "--state");
        if (!answer) return MacOSFirewallStatus::unavailable;
        // firewall-cmd reports "not running" with a non-zero exit status of its own.
        if (answer->text.contains("not running")) return MacOSFirewallStatus::disabled;
        // This test must follow the one above, because "not running" also contains "running".
        if (answer->exitStatus == 0 && answer->text.contains("running")) return MacOSFirewallStatus::enabled;
        return MacOSFirewallStatus::unavailable;
    }
    if (const auto ufw = QStandardPaths::findExecutable("ufw"); !ufw.isEmpty()) {
        const auto answer = run(ufw, "status");
        // Unlike with firewall-cmd, a non-zero exit status here makes the text worthless.
        if (!answer || answer->exitStatus != 0) return MacOSFirewallStatus::unavailable;
        if (answer->text.contains("status: inactive")) return MacOSFirewallStatus::disabled;
        if (answer->text.contains("status: active")) return MacOSFirewallStatus::enabled;
        return MacOSFirewallStatus::unavailable;
    }
    return MacOSFirewallStatus::unavailable;
}

void ServerHostRuntime::refreshFirewallStatus() {
    QPointer<ServerHostRuntime> self(this);
    std::thread([self] {
        // The thread's entry: nothing may escape it.
        auto status = MacOSFirewallStatus::unavailable;
        try {
            status = readFirewallStatus();
        } catch (...) {
        }
        // Posted to the runtime's own thread; dropped when it is gone.
        auto* target = self.data();
        if (!target) return;
        QMetaObject::invokeMethod(
            target,
            [self, status] {
                if (!self) return;
                self->firewallStatus_ = status;
                emit self->changed();
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace tolvar
