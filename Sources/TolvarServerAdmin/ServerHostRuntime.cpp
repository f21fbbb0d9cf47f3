/*
 * Runs the server as a child process and keeps what the application knows of it: readiness,
 * pairing code, start-up diagnostic and the result of a loopback health probe. `launch` gives the
 * child one pipe for its output and a detached thread to read it; that thread queues parsed
 * changes to `applyConsoleChange`, and the first listener line starts the probe. Results can
 * arrive after their child or probe has been replaced, so the first are matched by child number
 * and the second by probe generation. A child leaves either through `onFinished` or through
 * `terminateCurrent`, and both reset the state.
 */
#include "ServerHostRuntime.hpp"

#include "ServerLocalization.hpp"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tolvar {

namespace {

// Reads a child's combined output until every writer has closed it, and posts what changes to the
// main thread. The server writes each line with a blocking write, so this read must never wait for
// the main thread: a full pipe would stall the server's requests.
void readChildOutput(int descriptor, std::uint64_t child, ServerHostRuntime* runtime) {
    PairingCodeOutputBuffer buffer;
    bool ready = false;
    std::optional<QString> postedCode;
    // Wrapped below without a copy, which works because the line buffer copies what it keeps
    // before the next read overwrites these bytes.
    std::array<char, 65536> chunk{};
    for (;;) {
        const auto count = ::read(descriptor, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        // Once the listener is up only system lines matter (the pairing code): request lines, most
        // of the output, are not even decoded.
        const auto lines = buffer.append(QByteArray::fromRawData(chunk.data(), qsizetype(count)),
                                         ready ? QByteArrayView(" [SYSTEM] ") : QByteArrayView());
        if (lines.isEmpty()) continue;
        auto change = ServerConsoleParser::stateChange(lines, ready);
        // Readiness is tracked in a local, so this thread never reads the runtime's members; the
        // needle takes effect from the next read on.
        ready = ready || change.listenerReady;
        // A code printed again is not posted again, but a different one is.
        if (change.pairingCode && change.pairingCode == postedCode) change.pairingCode.reset();
        if (change.pairingCode) postedCode = change.pairingCode;
        if (change.isEmpty()) continue;
        QMetaObject::invokeMethod(
            runtime, [runtime, child, change] { runtime->applyConsoleChange(child, change); },
            Qt::QueuedConnection);
    }
    ::close(descriptor);
}

} // namespace

ServerHostRuntime& ServerHostRuntime::shared() {
    // Never released, like the children it may still be waiting for.
    static auto* instance = new ServerHostRuntime();
    return *instance;
}

ServerHostRuntime::ServerHostRuntime() : network_(new QNetworkAccessManager(this)) {}

void ServerHostRuntime::clearReadiness() {
    pairingCode_.reset();
    isReady_ = false;
    startupDiagnostic_.reset();
    // Outdates any probe still in flight, so its reply cannot mark the next child as healthy.
    ++healthProbeGeneration_;
    localHealthCheckPassed_ = false;
    localHealthDiagnostic_.reset();
    emit changed();
}

void ServerHostRuntime::listenerDidBecomeReady() {
    // A repeated listener line ends here and does not start a second probe.
    if (isReady_) return;
    isReady_ = true;
    startupDiagnostic_.reset();
    emit changed();
    verifyLocalHealth();
}

QString ServerHostRuntime::probeURL() const {
    return QStringLiteral("http://127.0.0.1:%1/healthz").arg(probePort_);
}

void ServerHostRuntime::verifyLocalHealth() {
    if (!process_ || !isReady_) return;
    // Each call supersedes the one before: if probe 5 is pending when probe 6 starts, the reply to
    // 5 finds 6 in the member and is ignored.
    const auto generation = ++healthProbeGeneration_;
    localHealthCheckPassed_ = false;
    // The diagnostic also carries the progress text, so a value here does not by itself mean that
    // the probe failed.
    localHealthDiagnostic_ = fill(localized(QStringLiteral("Checking %@\u2026")), {probeURL()});
    emit changed();

    const QUrl url(probeURL());
    if (!url.isValid()) {
        localHealthDiagnostic_ = localized(QStringLiteral("The local health-check URL is invalid."));
        emit changed();
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kProbeTimeoutMilliseconds);
    auto* reply = network_->get(request);
    QPointer<ServerHostRuntime> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply, generation] {
        // Comes before the staleness test so that outdated replies are released too.
        reply->deleteLater();
        if (!self || self->healthProbeGeneration_ != generation || !self->process_ || !self->isReady_) return;
        std::optional<QString> failure;
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The status is tested before the network error because Qt also reports an error for HTTP
        // failures: a 503 should read as "HTTP 503", not as a server that cannot be reached.
        if (!status.isValid()) {
            if (reply->error() != QNetworkReply::NoError)
                failure = fill(localized(QStringLiteral("This computer cannot reach the Server locally: %@")),
                               {reply->errorString()});
            else
                failure =
                    localized(QStringLiteral("The local health check did not return an HTTP response."));
        } else if (status.toInt() != 200) {
            failure = fill(localized(QStringLiteral("The local health check returned HTTP %@.")),
                           {QString::number(status.toInt())});
        }
        self->localHealthCheckPassed_ = !failure;
        self->localHealthDiagnostic_ = failure;
        emit self->changed();
    });
}

std::optional<QString> ServerHostRuntime::launch(const QString& executable, const QStringList& arguments,
                                                 const QProcessEnvironment& environment) {
    // A running child gives the same empty result as a successful start; the new arguments are
    // then ignored.
    if (process_) return std::nullopt;
    // One pipe for standard output and error, read by a thread of its own (QProcess would read it
    // on the main thread only).
    int pipe[2];
    // With O_CLOEXEC both pipe ends close when a child executes its program; the copies dup2 makes
    // on standard output and error do not inherit the flag and stay open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    auto* child = new QProcess(this);
    clearReadiness();
    child->setProgram(executable);
    child->setArguments(arguments);
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    // The child must never outlive the application, however it ends.
    const pid_t parent = ::getpid();
    const int writeEnd = pipe[1];
    // Runs in the child between fork and exec, after QProcess has set up the channels, so these
    // dup2 calls have the last word. Only async-signal-safe calls belong here, which is why the
    // values are prepared beforehand and captured by copy.
    child->setChildProcessModifier([parent, writeEnd] {
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The application may have died before the request took effect.
        if (::getppid() != parent) ::_exit(1);
    });
    connect(child, &QProcess::finished, this, [this, child] { onFinished(child); });
    child->start();
    // Blocks the caller for up to ten seconds. Our own write end is closed right after, whatever
    // the outcome, since the reader would never see the end of the output while it stayed open.
    const bool started = child->waitForStarted(10000);
    ::close(pipe[1]);
    // No reader exists yet on this path, so the read end is closed here; otherwise the reader
    // thread closes it.
    if (!started) {
        ::close(pipe[0]);
        const auto error = child->errorString();
        child->disconnect(this);
        child->deleteLater();
        return error;
    }
    process_ = child;
    // The number is raised before the thread starts, so that the first finding already matches the
    // current child.
    const auto number = ++childNumber_;
    std::thread(readChildOutput, pipe[0], number, this).detach();
    emit changed();
    return std::nullopt;
}

void ServerHostRuntime::handleOutputLines(const QStringList& lines) {
    applyConsoleChange(childNumber_, ServerConsoleParser::stateChange(lines, isReady_));
}

void ServerHostRuntime::applyConsoleChange(std::uint64_t child, const ConsoleStateChange& change) {
    // The number drops findings of an earlier launch; the null test covers a terminated child,
    // whose number stays current until the next launch.
    if (child != childNumber_ || !process_) return;
    if (change.listenerReady) {
        listenerDidBecomeReady();
    } else if (!isReady_ && change.startupDiagnostic) {
        startupDiagnostic_ = change.startupDiagnostic;
        emit changed();
    }
    if (change.pairingCode) {
        pairingCode_ = change.pairingCode;
        emit changed();
    }
}

void ServerHostRuntime::onFinished(QProcess* child) {
    child->deleteLater();
    // A child given up by `terminateCurrent` is no longer `process_`, so its end is not announced
    // and a successor's state stays untouched.
    if (child != process_) return;
    // Copied before `clearReadiness` erases it. Becoming ready also clears it, so a value here
    // means the child never got that far.
    const auto diagnostic = startupDiagnostic_;
    process_ = nullptr;
    clearReadiness();
    if (diagnostic)
        emit childEnded(QStringLiteral("Server stopped before becoming ready: %@"), {*diagnostic});
    else
        emit childEnded(QStringLiteral("Server stopped."), {});
}

bool ServerHostRuntime::terminateCurrent() {
    if (!process_) return false;
    // Only asks, without waiting. The object stays a child of this one until it finishes, which is
    // how `waitForTerminatedChildren` finds it.
    process_->terminate();
    process_ = nullptr;
    clearReadiness();
    return true;
}

// The limit applies to each child in turn: two stubborn ones with 3000 can take 6000 milliseconds.
// The current child is skipped. Finishing during the wait only schedules deletion, so the pointers
// in the list stay valid through the loop.
void ServerHostRuntime::waitForTerminatedChildren(int milliseconds) {
    for (auto* child : findChildren<QProcess*>()) {
        if (child->state() == QProcess::NotRunning) continue;
        if (child == process_) continue;
        child->waitForFinished(milliseconds);
    }
}

} // namespace tolvar
