#include "ServerHostRuntime.hpp"

#include "ServerLocalization.hpp"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tolvar {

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
    ++healthProbeGeneration_;
    localHealthCheckPassed_ = false;
    localHealthDiagnostic_.reset();
    emit changed();
}

void ServerHostRuntime::listenerDidBecomeReady() {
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
    const auto generation = ++healthProbeGeneration_;
    localHealthCheckPassed_ = false;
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
        reply->deleteLater();
        if (!self || self->healthProbeGeneration_ != generation || !self->process_ || !self->isReady_) return;
        std::optional<QString> failure;
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    if (process_) return std::nullopt;
    auto* child = new QProcess(this);
    auto buffer = std::make_shared<PairingCodeOutputBuffer>();
    clearReadiness();
    child->setProgram(executable);
    child->setArguments(arguments);
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::MergedChannels);
    // The child must never outlive the application, however it ends.
    const pid_t parent = ::getpid();
    child->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The application may have died before the request took effect.
        if (::getppid() != parent) ::_exit(1);
    });
    connect(child, &QProcess::readyReadStandardOutput, this, [this, child, buffer] {
        const auto lines = buffer->append(child->readAllStandardOutput());
        if (child == process_ && !lines.isEmpty()) handleOutputLines(lines);
    });
    connect(child, &QProcess::finished, this, [this, child] { onFinished(child); });
    child->start();
    if (!child->waitForStarted(10000)) {
        const auto error = child->errorString();
        child->disconnect(this);
        child->deleteLater();
        return error;
    }
    process_ = child;
    emit changed();
    return std::nullopt;
}

void ServerHostRuntime::handleOutputLines(const QStringList& lines) {
    bool sawListener = false;
    for (const auto& line : lines)
        if (ServerConsoleParser::isListenerLine(line)) sawListener = true;
    if (sawListener) {
        listenerDidBecomeReady();
    } else if (!isReady_) {
        if (auto diagnostic = ServerConsoleParser::startupDiagnostic(lines.join('\n'))) {
            startupDiagnostic_ = std::move(diagnostic);
            emit changed();
        }
    }
    for (const auto& line : lines) {
        if (auto code = ServerConsoleParser::pairingCode(line)) {
            pairingCode_ = std::move(code);
            emit changed();
            break;
        }
    }
}

void ServerHostRuntime::onFinished(QProcess* child) {
    child->deleteLater();
    if (child != process_) return;
    const auto diagnostic = startupDiagnostic_;
    process_ = nullptr;
    clearReadiness();
    emit childEnded(diagnostic ? fill(localized(QStringLiteral("Server stopped before becoming ready: %@")),
                                      {*diagnostic})
                               : localized(QStringLiteral("Server stopped.")));
}

bool ServerHostRuntime::terminateCurrent() {
    if (!process_) return false;
    process_->terminate();
    process_ = nullptr;
    clearReadiness();
    return true;
}

void ServerHostRuntime::waitForTerminatedChildren(int milliseconds) {
    for (auto* child : findChildren<QProcess*>()) {
        if (child->state() == QProcess::NotRunning) continue;
        if (child == process_) continue;
        child->waitForFinished(milliseconds);
    }
}

} // namespace tolvar
