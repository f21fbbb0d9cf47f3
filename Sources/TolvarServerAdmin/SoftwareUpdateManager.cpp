/*
 * Stands between the updater and the user: it creates and starts the updater on demand, shows its
 * questions and results as alerts, and hands the pressed button back as a choice. The updater
 * calls the driver, the driver forwards to the manager, and the manager calls the reply once the
 * alert is closed. Error texts are kept in English and translated only when read or shown. The
 * changed() signal tells pages to ask again, and since asking can itself start the updater, a
 * repeated error must stay silent.
 */
#include "SoftwareUpdateManager.hpp"

#include "ServerLocalization.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace tolvar {

namespace {

using Choice = SoftwareUpdateUserDriver::UpdateChoice;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// An English text of the update layer in the language in effect: one of its catalog texts, or one
// followed by a detail, which is looked up too and otherwise kept (a system's own error text).
QString localizedUpdateText(const QString& english) {
    // The first key that fits wins. For a key "K." the text "K. Disk full" matches with the space,
    // and mid(key.size() + 1) leaves "Disk full" as the detail.
    for (const auto* keys :
         {&ServerLocalization::updateCatalogKeys(), &ServerLocalization::updateErrorCatalogKeys()})
        for (const auto& key : *keys) {
            if (english == key) return localized(key);
            if (english.startsWith(key + ' '))
                return localized(key) + ' ' + localizedValue(english.mid(key.size() + 1));
        }
    return english;
}

// Alerts come from a modal box in front of the application's windows.
int presentMessageBox(const SoftwareUpdateManager::Alert& alert) {
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !window->isMinimized()) {
            window->raise();
            window->activateWindow();
        }
    QMessageBox box;
    box.setIcon(alert.style == SoftwareUpdateManager::Alert::Style::warning ? QMessageBox::Warning
                                                                            : QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Tolvar Server"));
    box.setText(alert.title);
    box.setInformativeText(alert.message);
    std::vector<QAbstractButton*> buttons;
    // One role for all keeps the buttons in the order they were added.
    for (const auto& text : alert.buttons)
        buttons.push_back(box.addButton(text, QMessageBox::ActionRole));
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return int(i);
    return -1;
}

} // namespace

LocalizedUpdateUserDriver::LocalizedUpdateUserDriver(SoftwareUpdateManager& manager) : manager_(&manager) {}

// Answers at once without asking the user, so the updater's reply runs while its start() is still
// on the stack.
void LocalizedUpdateUserDriver::showUpdatePermissionRequest(std::function<void(UpdatePermission)> reply) {
    reply(UpdatePermission{true, false});
}

void LocalizedUpdateUserDriver::showUpdateFound(const SoftwareUpdateItem& item, UpdateState,
                                                std::function<void(UpdateChoice)> reply) {
    // The QPointer turns null when the manager is destroyed; a call after that shows nothing.
    if (manager_) manager_->showUpdate(item, std::move(reply));
}

// The updater's text is dropped, because the manager builds its own message with the running
// version.
void LocalizedUpdateUserDriver::showUpdateNotFound(const QString&, std::function<void()> acknowledgement) {
    if (manager_) manager_->showUpToDate(std::move(acknowledgement));
}

void LocalizedUpdateUserDriver::showUpdaterError(const QString& error,
                                                 std::function<void()> acknowledgement) {
    if (manager_) manager_->showError(error, std::move(acknowledgement));
}

void LocalizedUpdateUserDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    if (manager_) manager_->showReadyToInstall(std::move(reply));
}

void LocalizedUpdateUserDriver::showUpdateInstalledAndRelaunched(bool,
                                                                 std::function<void()> acknowledgement) {
    acknowledgement();
}

SoftwareUpdateManager& SoftwareUpdateManager::shared() {
    // Never released: it lives as long as the process.
    static auto* instance = new SoftwareUpdateManager();
    return *instance;
}

std::unique_ptr<SoftwareUpdateManager> SoftwareUpdateManager::create() {
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<SoftwareUpdateManager>(new SoftwareUpdateManager());
}

SoftwareUpdateManager::SoftwareUpdateManager() : presenter_(presentMessageBox) {}

SoftwareUpdateManager::~SoftwareUpdateManager() {
    // The updater reaches the driver until it is gone.
    delete updater_;
}

// Gives the same form as SoftwareUpdateItem::displayVersion(), so that both versions in the update
// alert read alike, as in "2.0.0 (7)".
QString SoftwareUpdateManager::currentVersion(const std::optional<QString>& shortVersion,
                                              const std::optional<QString>& build) {
    return shortVersion.value_or(QStringLiteral("1.0.0")) + " (" + build.value_or(QStringLiteral("1")) + ")";
}

QString SoftwareUpdateManager::currentVersion() {
    return currentVersion(QStringLiteral(TOLVAR_PROJECT_VERSION), QStringLiteral(TOLVAR_BUILD_NUMBER));
}

LocalizedUpdateUserDriver& SoftwareUpdateManager::userDriver() {
    if (!userDriver_) userDriver_ = std::make_unique<LocalizedUpdateUserDriver>(*this);
    return *userDriver_;
}

// Creating the updater does not start it; only startUpdaterIfNeeded() does. It gets no parent, so
// the destructor's delete is what releases it.
SoftwareUpdater& SoftwareUpdateManager::updater() {
    if (!updater_) {
        updater_ = new SoftwareUpdater(userDriver(), QStringLiteral(TOLVAR_PROJECT_VERSION));
        connect(updater_, &SoftwareUpdater::activityChanged, this, &SoftwareUpdateManager::changed);
    }
    return *updater_;
}

// A failed start leaves didStartUpdater_ false, so the next call tries again and loads the
// settings anew. After a success the updater is not started a second time.
bool SoftwareUpdateManager::startUpdaterIfNeeded() {
    if (didStartUpdater_) return true;
    try {
        updater().start();
    } catch (const SoftwareUpdateError& error) {
        setLastError(QString::fromUtf8(error.what()));
        return false;
    }
    didStartUpdater_ = true;
    emit changed();
    return true;
}

bool SoftwareUpdateManager::canCheckForUpdates() {
    return startUpdaterIfNeeded() && updater().canCheckForUpdates();
}

void SoftwareUpdateManager::checkForUpdates() {
    // Clears the error of an earlier check first, so that it does not stay on the page beside a
    // new result.
    setLastError(std::nullopt);
    if (startUpdaterIfNeeded())
        updater().checkForUpdates();
    else
        setLastError(QStringLiteral("The update service is not ready. Check the appcast and try again."));
}

void SoftwareUpdateManager::setLastError(std::optional<QString> error) {
    // Pages ask canCheckForUpdates while they draw: an unchanged error must not redraw them again.
    if (error == lastError_) return;
    lastError_ = std::move(error);
    emit changed();
}

std::optional<QString> SoftwareUpdateManager::lastError() const {
    if (!lastError_) return std::nullopt;
    return localizedUpdateText(*lastError_);
}

// With an empty presenter the answer is -1, as for a box closed without a button, and the callers
// below treat that as "later".
int SoftwareUpdateManager::present(const Alert& alert) { return presenter_ ? presenter_(alert) : -1; }

void SoftwareUpdateManager::showUpdate(const SoftwareUpdateItem& item, std::function<void(Choice)> reply) {
    const auto message =
        fill(localized("Tolvar Server %@ is available. You are running %@.\n\nThe signed update "
                       "is verified before installation."),
             {qs(item.displayVersion()), currentVersion()});
    const int pressed = present(
        {Alert::Style::informational,
         localized("Software Update Available"),
         message,
         {localized("Install Update"), localized("Remind Me Later"), localized("Skip This Version")}});
    // The numbers follow the button list above: 0 installs, 2 skips, and 1 or -1 puts the update
    // off. Reordering the buttons means changing this line too.
    reply(pressed == 0 ? Choice::install : pressed == 2 ? Choice::skip : Choice::dismiss);
}

void SoftwareUpdateManager::showReadyToInstall(std::function<void(Choice)> reply) {
    const int pressed =
        present({Alert::Style::informational,
                 localized("Update Ready to Install"),
                 localized("The update has been verified and downloaded. Tolvar Server will relaunch after "
                           "installation."),
                 {localized("Install and Relaunch"), localized("Later")}});
    // Anything but the first button counts as "later", so closing the alert does not install.
    reply(pressed == 0 ? Choice::install : Choice::dismiss);
}

void SoftwareUpdateManager::showUpToDate(std::function<void()> acknowledgement) {
    present({Alert::Style::informational,
             localized("You're Up to Date"),
             fill(localized("Tolvar Server %@ is the latest version."), {currentVersion()}),
             {localized("OK")}});
    if (acknowledgement) acknowledgement();
}

void SoftwareUpdateManager::showError(const QString& error, std::function<void()> acknowledgement) {
    // Stored before the alert opens, so the page can show the error while the box is still up. The
    // English text is stored, and only the alert's copy is translated.
    setLastError(error);
    present({Alert::Style::warning,
             localized("Unable to Check for Updates"),
             localizedUpdateText(error),
             {localized("OK")}});
    if (acknowledgement) acknowledgement();
}

} // namespace tolvar
