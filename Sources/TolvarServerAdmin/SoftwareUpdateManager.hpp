#pragma once

#include "SoftwareUpdater.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tolvar {

class SoftwareUpdateManager;

// The updater's user interface: four steps show an alert through the manager, the rest show nothing.
// Main thread.
class LocalizedUpdateUserDriver final : public SoftwareUpdateUserDriver {
public:
    explicit LocalizedUpdateUserDriver(SoftwareUpdateManager& manager);

    void showUpdatePermissionRequest(std::function<void(UpdatePermission)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()>) override {}
    void showUpdateFound(const SoftwareUpdateItem& item, UpdateState state,
                         std::function<void(UpdateChoice)> reply) override;
    void showUpdateReleaseNotes() override {}
    void showUpdateReleaseNotesFailedToDownload(const QString&) override {}
    void showUpdateNotFound(const QString& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const QString& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()>) override {}
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t) override {}
    void showDownloadDidReceiveData(std::uint64_t) override {}
    void showDownloadDidStartExtractingUpdate() override {}
    void showExtractionReceivedProgress(double) override {}
    void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
    void showInstallingUpdate(bool, std::function<void()>) override {}
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override {}

private:
    QPointer<SoftwareUpdateManager> manager_;
};

// The update controller the settings page shows: starts the updater once, runs checks on demand,
// keeps the last error and answers the driver's four alerts.
// Main thread.
class SoftwareUpdateManager final : public QObject {
    Q_OBJECT
public:
    struct Alert {
        enum class Style { informational, warning };
        Style style = Style::informational;
        QString title;
        QString message;
        QStringList buttons;
    };
    // Shows an alert modally and returns the index of the button pressed, or -1 when it was closed
    // without one.
    using AlertPresenter = std::function<int(const Alert&)>;

    static SoftwareUpdateManager& shared();
    // A manager of its own, for tests; the application uses shared().
    static std::unique_ptr<SoftwareUpdateManager> create();
    ~SoftwareUpdateManager() override;

    // "<short version> (<build>)", "1.0.0" and "1" standing in for absent parts.
    static QString currentVersion(const std::optional<QString>& shortVersion,
                                  const std::optional<QString>& build);
    static QString currentVersion();

    // In the language in effect when asked, so a page drawn after a language change shows it anew.
    std::optional<QString> lastError() const;
    bool canCheckForUpdates();
    void checkForUpdates();
    bool startUpdaterIfNeeded();

    void showUpdate(const SoftwareUpdateItem& item,
                    std::function<void(SoftwareUpdateUserDriver::UpdateChoice)> reply);
    void showReadyToInstall(std::function<void(SoftwareUpdateUserDriver::UpdateChoice)> reply);
    void showUpToDate(std::function<void()> acknowledgement);
    void showError(const QString& error, std::function<void()> acknowledgement);

    LocalizedUpdateUserDriver& userDriver();
    SoftwareUpdater& updater();
    void setAlertPresenter(AlertPresenter presenter) { presenter_ = std::move(presenter); }

signals:
    // lastError or canCheckForUpdates may have changed.
    void changed();

private:
    SoftwareUpdateManager();
    void setLastError(std::optional<QString> error);
    int present(const Alert& alert);

    // As the updater gave it, in English.
    std::optional<QString> lastError_;
    std::unique_ptr<LocalizedUpdateUserDriver> userDriver_;
    SoftwareUpdater* updater_ = nullptr;
    bool didStartUpdater_ = false;
    AlertPresenter presenter_;
};

} // namespace tolvar
