#pragma once

#ifndef Q_MOC_RUN
#include "SoftwareUpdateFeed.hpp"
#endif

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace tolvar {

// What the updater tells the user interface at each step, in the order of the steps. Callbacks that
// take a reply or an acknowledgement may answer at once or later; answers after the first are ignored.
// Main thread.
class SoftwareUpdateUserDriver {
public:
    enum class UpdateChoice { install, skip, dismiss };
    struct UpdatePermission {
        bool automaticallyChecksForUpdates = false;
        bool sendsSystemProfile = false;
    };
    // The state of an offered update: whether a user started the check.
    struct UpdateState {
        bool userInitiated = false;
    };

    virtual ~SoftwareUpdateUserDriver() = default;

    virtual void showUpdatePermissionRequest(std::function<void(UpdatePermission)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const SoftwareUpdateItem& item, UpdateState state,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateReleaseNotes() = 0;
    virtual void showUpdateReleaseNotesFailedToDownload(const QString& error) = 0;
    virtual void showUpdateNotFound(const QString& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const QString& error, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t expectedLength) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated,
                                      std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void dismissUpdateInstallation() = 0;
};

// Checks the signed feed, downloads and verifies an offered archive, unpacks it beside the installed
// folder, swaps it in and starts the new program. Checks run one at a time; automatic ones at most
// once a day and silently unless they offer an update that was not skipped.
// Main thread; verification and unpacking run on a worker thread that posts back.
class SoftwareUpdater final : public QObject {
    Q_OBJECT
public:
    // Replaces this process with the new program; returns (with the reason) only when that failed.
    using Relauncher =
        std::function<std::optional<std::string>(const QString& program, const QStringList& arguments)>;

    static constexpr std::int64_t kAutomaticCheckIntervalSeconds = 24 * 60 * 60;
    // Application settings.
    static constexpr const char* kAutomaticChecksKey = "softwareUpdate.automaticChecks";
    static constexpr const char* kLastCheckTimeKey = "softwareUpdate.lastCheckTime";
    static constexpr const char* kSkippedVersionKey = "softwareUpdate.skippedVersion";
    static constexpr const char* kInstalledVersionKey = "softwareUpdate.installedVersion";

    SoftwareUpdater(SoftwareUpdateUserDriver& driver, QString runningVersion, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    // Reads the package settings and, when they are usable, starts the automatic checks. Throws
    // SoftwareUpdateError otherwise (nothing started; a later call tries again).
    void start();
    bool isStarted() const noexcept { return started_; }
    // Started, and no check, download or installation under way.
    bool canCheckForUpdates() const noexcept { return started_ && !session_; }
    // A check the user asked for: every outcome reaches the driver.
    void checkForUpdates();
    // An automatic check: only an offered update that was not skipped reaches the driver.
    void checkForUpdatesInBackground();

    // Seams for tests: the folder to replace (default: the one around the running program) and the
    // relaunch (default: exec of the new program with this process's arguments).
    void setInstalledFolder(std::filesystem::path folder) { installedFolder_ = std::move(folder); }
    void setRelauncher(Relauncher relauncher) { relauncher_ = std::move(relauncher); }

signals:
    // A check, download or installation began or ended (canCheckForUpdates may have changed).
    void activityChanged();

private:
    struct Session;

    void beginSession(bool userInitiated);
    void endSession();
    void fail(SoftwareUpdateError error);
    QNetworkReply* get(const QString& url);
    void onFeedFinished();
    void offer(const SoftwareUpdateItem& item);
    void choose(std::uint64_t sessionID, SoftwareUpdateUserDriver::UpdateChoice choice);
    void download();
    void onArchiveData();
    void onArchiveFinished();
    void verifyAndUnpack();
    void readyToInstall(std::uint64_t sessionID, SoftwareUpdateUserDriver::UpdateChoice choice);
    void install();
    void scheduleAutomaticCheck();
    bool isCurrent(std::uint64_t sessionID) const { return session_ && sessionIDs_ == sessionID; }

    SoftwareUpdateUserDriver& driver_;
    QString runningVersion_;
    SoftwareUpdateSettings settings_;
    bool started_ = false;
    std::unique_ptr<Session> session_;
    std::uint64_t sessionIDs_ = 0;
    QNetworkAccessManager* network_ = nullptr;
    QTimer* automaticTimer_ = nullptr;
    std::optional<std::filesystem::path> installedFolder_;
    Relauncher relauncher_;
};

} // namespace tolvar
