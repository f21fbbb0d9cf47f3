/*
 * Carries an update from the feed to the relaunched program. A check opens a Session, reads the
 * feed and offers a newer version; if the user accepts, the archive is downloaded, verified and
 * unpacked on a worker thread, swapped in and started. Each step begins from the callback of the
 * step before, and the Session holds what they share. Callbacks carry the session's number and do
 * nothing when isCurrent() refuses it, since the session may have ended meanwhile. Ending a
 * session stops its transfer and removes its work folder, and start() has to succeed before any of
 * this.
 */
#include "SoftwareUpdater.hpp"

#include "AdminSettings.hpp"
#include "ServerHostRuntime.hpp"
#include "SoftwareUpdateInstaller.hpp"

#include "Platform/Base64.hpp"
#include "Platform/ChildProcess.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tolvar {

namespace {

using Code = SoftwareUpdateError::Code;
using Choice = SoftwareUpdateUserDriver::UpdateChoice;

constexpr int kTransferTimeoutMilliseconds = 60'000;
constexpr qint64 kArchiveReadBuffer = 4 * 1024 * 1024;
constexpr int kChildStopMilliseconds = 5000;

// A reply or acknowledgement that counts once, and not at all once the updater is gone.
template <class... Arguments, class Function>
std::function<void(Arguments...)> once(QObject* owner, Function function) {
    // Copies of the returned function share this flag, so answering through one copy uses up the
    // others. It is set before the call, so an answer given again from inside `function` is
    // ignored.
    auto answered = std::make_shared<bool>(false);
    return [guard = QPointer<QObject>(owner), answered, function](Arguments... arguments) {
        if (*answered || !guard) return;
        *answered = true;
        function(arguments...);
    };
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Returns only on failure, with the system's reason; on success execv replaces the program within
// the same process.
std::optional<std::string> execRelauncher(const QString& program, const QStringList& arguments) {
    std::vector<std::string> storage{program.toStdString()};
    for (const auto& argument : arguments)
        storage.push_back(argument.toStdString());
    // argv points into the strings of `storage`, so it is filled only after `storage` has stopped
    // growing. execv needs the null pointer at the end.
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // execv discards whatever stdio still holds in its buffers, so they are written out first.
    std::fflush(nullptr);
    ::execv(argv.front(), argv.data());
    return std::string(std::strerror(errno));
}

} // namespace

// All that belongs to one check, from the feed request to the swap. Members are destroyed in
// reverse order, so `archive` closes its file before `work` deletes the folder around it.
struct SoftwareUpdater::Session {
    // Whether the user sees failures and outcomes: a check the user started, or an offered update the
    // user chose to install.
    bool visible = false;
    std::optional<SoftwareUpdateItem> item;
    QPointer<QNetworkReply> reply;
    QByteArray feed;
    // A reason of ours for aborting the reply; it wins over the network error that the abort gives.
    std::optional<SoftwareUpdateError> failure;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<QFile> archive;
    std::uint64_t received = 0;
    std::filesystem::path installed;
    std::filesystem::path staged;

    // abort() emits finished(), so the signals are disconnected first; otherwise the handlers
    // would run on a session that is being destroyed. deleteLater() is needed because the session
    // can end inside one of the reply's own signals.
    ~Session() {
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

SoftwareUpdater::SoftwareUpdater(SoftwareUpdateUserDriver& driver, QString runningVersion, QObject* parent)
    : QObject(parent), driver_(driver), runningVersion_(std::move(runningVersion)),
      network_(new QNetworkAccessManager(this)), automaticTimer_(new QTimer(this)),
      relauncher_(execRelauncher) {
    automaticTimer_->setSingleShot(true);
    // When a check cannot start now, the timer is set again instead, so automatic checks do not
    // stop for good.
    connect(automaticTimer_, &QTimer::timeout, this, [this] {
        if (canCheckForUpdates())
            checkForUpdatesInBackground();
        else
            scheduleAutomaticCheck();
    });
}

SoftwareUpdater::~SoftwareUpdater() = default;

void SoftwareUpdater::start() {
    if (started_) return;
    // Loaded into a local and validated first: a throw here leaves settings_ and started_ as they
    // were, and start() can be called again.
    auto settings = SoftwareUpdateSettings::load(processEnvironment());
    settings.validate();
    settings_ = std::move(settings);
    started_ = true;

    auto stored = AdminSettings::open();
    // The first start of a version that this updater installed.
    if (stored->contains(kInstalledVersionKey)) {
        const bool relaunched = stored->value(kInstalledVersionKey).toString() == runningVersion_;
        // Removed whether or not the version matches, so the news of an installation is given at
        // most once.
        stored->remove(kInstalledVersionKey);
        if (relaunched) driver_.showUpdateInstalledAndRelaunched(true, [] {});
    }
    if (stored->contains(kAutomaticChecksKey)) {
        scheduleAutomaticCheck();
        return;
    }
    // Released before the request, because the reply opens the settings itself and may come during
    // the call.
    stored.reset();
    driver_.showUpdatePermissionRequest(once<SoftwareUpdateUserDriver::UpdatePermission>(
        this, [this](SoftwareUpdateUserDriver::UpdatePermission answer) {
            AdminSettings::open()->setValue(kAutomaticChecksKey, answer.automaticallyChecksForUpdates);
            scheduleAutomaticCheck();
        }));
}

void SoftwareUpdater::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    beginSession(true);
    const auto id = sessionIDs_;
    // The function handed over is the driver's way to cancel; the number keeps a late cancel from
    // ending a newer check.
    driver_.showUserInitiatedUpdateCheck(once<>(this, [this, id] {
        if (isCurrent(id)) endSession();
    }));
}

// The session is not visible, so failures and "no update" stay silent, but a newer version that
// was not skipped is still offered.
void SoftwareUpdater::checkForUpdatesInBackground() {
    if (!canCheckForUpdates()) return;
    beginSession(false);
}

// Also stops the timer when automatic checks are switched off, so it can be called after any
// change of that setting.
void SoftwareUpdater::scheduleAutomaticCheck() {
    auto stored = AdminSettings::open();
    if (!started_ || !stored->value(kAutomaticChecksKey, false).toBool()) {
        automaticTimer_->stop();
        return;
    }
    const auto last = stored->value(kLastCheckTimeKey, 0).toLongLong();
    // A check overdue by 100 seconds gives -100 and is raised to 0, so it runs at once, as does
    // the first one, where the last time is 0. A last time in the future, after the clock was set
    // back, waits one interval at most.
    const auto wait =
        std::clamp<std::int64_t>(last + kAutomaticCheckIntervalSeconds - QDateTime::currentSecsSinceEpoch(),
                                 0, kAutomaticCheckIntervalSeconds);
    // The timer takes milliseconds as an int, so the interval must stay below about 2,147,483
    // seconds.
    automaticTimer_->start(int(wait * 1000));
}

void SoftwareUpdater::beginSession(bool userInitiated) {
    session_ = std::make_unique<Session>();
    session_->visible = userInitiated;
    // Raised before get() is called, because get() ties its redirect handler to the current
    // number.
    const auto id = ++sessionIDs_;
    // Written at the start of the check, so one that fails also waits a full interval. The line
    // below reads this value back, so the order matters.
    AdminSettings::open()->setValue(kLastCheckTimeKey, QDateTime::currentSecsSinceEpoch());
    scheduleAutomaticCheck();
    emit activityChanged();

    auto* reply = get(qs(settings_.feedURL));
    session_->reply = reply;
    // The reason is set before abort(), whose finished() signal leads to onFeedFinished(), which
    // looks for it. The session may be gone when this returns, so callers do nothing with it
    // afterwards.
    const auto tooLarge = [this, reply] {
        session_->failure = SoftwareUpdateError(Code::feedTooLarge);
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, reply, tooLarge] {
        if (!isCurrent(id)) return;
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > SoftwareUpdateItem::kFeedLimit) tooLarge();
    });
    // The stated length may be absent, so the bytes received are counted too: 65536 pass, 65537
    // stop the transfer.
    connect(reply, &QNetworkReply::readyRead, this, [this, id, reply, tooLarge] {
        if (!isCurrent(id)) return;
        session_->feed += reply->readAll();
        if (std::size_t(session_->feed.size()) > SoftwareUpdateItem::kFeedLimit) tooLarge();
    });
    connect(reply, &QNetworkReply::finished, this, [this, id] {
        if (isCurrent(id)) onFeedFinished();
    });
}

// Looks at the work folder before the reset, since it exists only once a download has begun. The
// session is gone before the driver and the listeners are told.
void SoftwareUpdater::endSession() {
    const bool downloaded = session_ && session_->work;
    session_.reset();
    if (downloaded) driver_.dismissUpdateInstallation();
    emit activityChanged();
}

// By value: the error may live in the session that ends here.
void SoftwareUpdater::fail(SoftwareUpdateError error) {
    // Read before the session ends. The error comes last because the driver may hold the call
    // until the user closes an alert, and by then the session is already over.
    const bool visible = session_ && session_->visible;
    endSession();
    if (visible) driver_.showUpdaterError(QString::fromUtf8(error.what()), [] {});
}

QNetworkReply* SoftwareUpdater::get(const QString& url) {
    QNetworkRequest request{QUrl(url)};
    // Every hop is looked at: a redirect may only lead to another https address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    request.setTransferTimeout(kTransferTimeoutMilliseconds);
    auto ssl = QSslConfiguration::defaultConfiguration();
    // Added to the system's authorities, not put in their place. FixedString takes the path
    // literally, so a "*" in it is no wildcard.
    if (!settings_.caFile.empty())
        ssl.addCaCertificates(QSslCertificate::fromPath(qs(settings_.caFile), QSsl::Pem,
                                                        QSslCertificate::PatternSyntax::FixedString));
    request.setSslConfiguration(ssl);
    auto* reply = network_->get(request);
    const auto id = sessionIDs_;
    connect(reply, &QNetworkReply::redirected, this, [this, id, reply](const QUrl& target) {
        if (!isCurrent(id)) return;
        // A relative target such as "/new.json" is resolved against the current address and so
        // keeps its scheme. The reply goes on only after redirectAllowed().
        if (reply->url().resolved(target).scheme().compare("https", Qt::CaseInsensitive) == 0) {
            emit reply->redirectAllowed();
            return;
        }
        session_->failure = SoftwareUpdateError(Code::redirectNotHTTPS);
        reply->abort();
    });
    return reply;
}

void SoftwareUpdater::onFeedFinished() {
    QNetworkReply* reply = session_->reply;
    // Comes before the network error, because our own abort would otherwise be reported as a
    // cancelled transfer.
    if (session_->failure) return fail(*session_->failure);
    if (reply->error() != QNetworkReply::NoError)
        return fail(SoftwareUpdateError(Code::feedUnavailable, reply->errorString().toStdString()));
    session_->feed += reply->readAll();
    try {
        offer(SoftwareUpdateItem::parse(std::string_view(session_->feed.constData(), session_->feed.size())));
    } catch (const SoftwareUpdateError& error) {
        fail(error);
    }
}

void SoftwareUpdater::offer(const SoftwareUpdateItem& item) {
    // Only the version counts, not the build: "2.0.0 (8)" is not offered to "2.0.0 (7)". Versions
    // that cannot be compared count as equal, so nothing is offered.
    const bool newer = compareVersions(item.version, runningVersion_.toStdString()).value_or(0) > 0;
    // A skipped version is held back from automatic checks only; a check the user started offers
    // it again.
    const bool skipped =
        !session_->visible && AdminSettings::open()->value(kSkippedVersionKey).toString() == qs(item.version);
    if (!newer || skipped) {
        const bool visible = session_->visible;
        endSession();
        if (visible) driver_.showUpdateNotFound(QStringLiteral("No update is available."), [] {});
        return;
    }
    session_->item = item;
    const auto id = sessionIDs_;
    // Passes the caller's `item`, not the session's copy, because the driver may answer during the
    // call and a "skip" or "dismiss" destroys that copy.
    driver_.showUpdateFound(item, {session_->visible},
                            once<Choice>(this, [this, id](Choice choice) { choose(id, choice); }));
}

void SoftwareUpdater::choose(std::uint64_t sessionID, Choice choice) {
    if (!isCurrent(sessionID)) return;
    switch (choice) {
    case Choice::install:
        // From here on failures are shown even if an automatic check found the update, because the
        // user now waits for a result.
        session_->visible = true;
        download();
        return;
    case Choice::skip:
        // Stored before endSession(), which destroys the item the version is read from.
        AdminSettings::open()->setValue(kSkippedVersionKey, qs(session_->item->version));
        endSession();
        return;
    case Choice::dismiss: endSession(); return;
    }
}

void SoftwareUpdater::download() {
    try {
        session_->installed =
            installedFolder_ ? *installedFolder_ : SoftwareUpdateInstaller::installedFolder();
    } catch (const SoftwareUpdateError& error) {
        return fail(error);
    }
    // Only a folder that Scripts/package-admin made is replaced, never a build tree.
    if (!SoftwareUpdateInstaller::isPackage(session_->installed))
        return fail(SoftwareUpdateError(Code::installFailed, "This copy was not installed from a package."));
    // Unpacked beside the installed folder, so that the swap is a rename on one file system.
    const auto installed = qs(session_->installed.string());
    // For /opt/tolvar this makes a folder such as /opt/tolvar.update-a1B2c3. It fails when the
    // user may not write to the parent folder, so that shows before anything is downloaded.
    session_->work = std::make_unique<QTemporaryDir>(installed + ".update-XXXXXX");
    if (!session_->work->isValid())
        return fail(SoftwareUpdateError(Code::installFailed, session_->work->errorString().toStdString()));
    session_->archive = std::make_unique<QFile>(session_->work->filePath("update.tar.gz"));
    if (!session_->archive->open(QIODevice::WriteOnly))
        return fail(SoftwareUpdateError(Code::installFailed, session_->archive->errorString().toStdString()));

    const auto id = sessionIDs_;
    driver_.showDownloadInitiated(once<>(this, [this, id] {
        if (isCurrent(id)) endSession();
    }));
    driver_.showDownloadDidReceiveExpectedContentLength(session_->item->length);
    if (!isCurrent(id)) return;

    auto* reply = get(qs(session_->item->url));
    // Limits how much unread data the reply keeps in memory, whatever the size of the archive.
    reply->setReadBufferSize(kArchiveReadBuffer);
    session_->reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, reply] {
        if (!isCurrent(id)) return;
        // A redirect's own headers say nothing about the archive.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299) return;
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A wrong stated length ends the download early. If the header is absent, the count in
        // onArchiveData() and the final comparison decide.
        if (length.isValid() && length.toULongLong() != session_->item->length) {
            session_->failure = SoftwareUpdateError(Code::archiveLength);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, id] {
        if (isCurrent(id)) onArchiveData();
    });
    connect(reply, &QNetworkReply::finished, this, [this, id] {
        if (isCurrent(id)) onArchiveFinished();
    });
}

void SoftwareUpdater::onArchiveData() {
    QNetworkReply* reply = session_->reply;
    const auto bytes = reply->readAll();
    // Nothing beyond the stated length is read.
    if (session_->received + std::uint64_t(bytes.size()) > session_->item->length) {
        session_->failure = SoftwareUpdateError(Code::archiveLength);
        reply->abort();
        return;
    }
    if (session_->archive->write(bytes) != bytes.size()) {
        session_->failure =
            SoftwareUpdateError(Code::installFailed, session_->archive->errorString().toStdString());
        // abort() can lead to onArchiveFinished() and end the session before it returns, so
        // nothing may touch session_ after it.
        reply->abort();
        return;
    }
    session_->received += std::uint64_t(bytes.size());
    // Reports the size of this block, not the total. The driver may cancel during the call, so
    // callers must check session_ again.
    driver_.showDownloadDidReceiveData(std::uint64_t(bytes.size()));
}

void SoftwareUpdater::onArchiveFinished() {
    QNetworkReply* reply = session_->reply;
    // Data can still be buffered when the reply finishes. After a failure it is left unread.
    if (!session_->failure && reply->bytesAvailable() > 0) onArchiveData();
    if (!session_) return;
    if (session_->failure) return fail(*session_->failure);
    if (reply->error() != QNetworkReply::NoError)
        return fail(SoftwareUpdateError(Code::archiveUnavailable, reply->errorString().toStdString()));
    // Too many bytes were already refused, so this catches an archive that ended too early.
    if (session_->received != session_->item->length) return fail(SoftwareUpdateError(Code::archiveLength));
    // Buffered bytes may fail to reach the disk only now. The file has to be complete and closed
    // before the worker opens it by its path.
    if (!session_->archive->flush()) return fail(SoftwareUpdateError(Code::installFailed));
    session_->archive->close();
    verifyAndUnpack();
}

void SoftwareUpdater::verifyAndUnpack() {
    driver_.showDownloadDidStartExtractingUpdate();
    struct Outcome {
        std::optional<SoftwareUpdateError> error;
        std::filesystem::path staged;
    };
    // Shared by the worker, which writes it, and the handler below, which reads it after the
    // thread has finished. The worker uses copies and never touches the session, which may end
    // before it does.
    auto outcome = std::make_shared<Outcome>();
    // A key that cannot be decoded becomes an empty one, which verification rejects as malformed.
    const auto key = base64::decode(settings_.publicKey).value_or(std::string());
    const auto signature = session_->item->signature;
    const auto version = session_->item->version;
    const std::filesystem::path archive = session_->archive->fileName().toStdString();
    // A folder of its own, because unpack() expects exactly one entry in it and the work folder
    // already holds the archive.
    const std::filesystem::path into = session_->work->filePath("unpacked").toStdString();
    auto* worker = QThread::create([outcome, key, signature, version, archive, into] {
        // The thread's entry: nothing may escape it.
        try {
            // Nothing of the archive is unpacked before its signature holds.
            if (!verifyEd25519File(key, signature, archive))
                throw SoftwareUpdateError(Code::signatureInvalid);
            std::filesystem::create_directory(into);
            outcome->staged = SoftwareUpdateInstaller::unpack(archive, into, version);
        } catch (const SoftwareUpdateError& error) {
            outcome->error = error;
        } catch (const std::exception& error) {
            outcome->error = SoftwareUpdateError(Code::archiveLayout, error.what());
        }
    });
    const auto id = sessionIDs_;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // With `this` as context the handler runs on the updater's own thread, where the session and
    // the driver may be used.
    connect(worker, &QThread::finished, this, [this, id, outcome] {
        if (!isCurrent(id)) return;
        if (outcome->error) return fail(*outcome->error);
        session_->staged = outcome->staged;
        driver_.showExtractionReceivedProgress(1.0);
        driver_.showReadyToInstallAndRelaunch(
            once<Choice>(this, [this, id](Choice choice) { readyToInstall(id, choice); }));
    });
    worker->start();
}

// Any answer but "install" drops the unpacked files with the session, so a later check has to
// download them again.
void SoftwareUpdater::readyToInstall(std::uint64_t sessionID, Choice choice) {
    if (!isCurrent(sessionID)) return;
    if (choice == Choice::install)
        install();
    else
        endSession();
}

void SoftwareUpdater::install() {
    driver_.showInstallingUpdate(false, [] {});
    // Copied because the path is still needed for the relaunch, after the session has ended.
    const auto installed = session_->installed;
    try {
        // The old version is moved into the work folder, which lies beside the installed one and
        // thus on the same file system.
        SoftwareUpdateInstaller::swap(installed, session_->staged,
                                      session_->work->filePath("previous").toStdString());
    } catch (const SoftwareUpdateError& error) {
        return fail(error);
    }
    // Written only after the swap succeeded. The next start() compares it with its own version to
    // tell whether the update took effect.
    AdminSettings::open()->setValue(kInstalledVersionKey, qs(session_->item->version));
    auto& host = ServerHostRuntime::shared();
    // Child processes outlive an execv, so the running host is ended first, with up to 5000
    // milliseconds to stop.
    host.terminateCurrent();
    host.waitForTerminatedChildren(kChildStopMilliseconds);
    // The previous version goes with the work folder.
    session_->work->remove();
    // Must come before the relaunch: a successful execv never returns, so no destructor would run
    // after it.
    endSession();
    // The path now leads to the new program. mid(1) drops the old program name, because the
    // relauncher puts its own in first place.
    const auto failure = relauncher_(qs(SoftwareUpdateInstaller::programIn(installed).string()),
                                     QCoreApplication::arguments().mid(1));
    if (failure)
        driver_.showUpdaterError(QString::fromUtf8(SoftwareUpdateError(Code::installFailed, *failure).what()),
                                 [] {});
}

} // namespace tolvar
