#include "SettingsPage.hpp"

#include "AdminView.hpp"
#include "LanguagePicker.hpp"
#include "LoginItem.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"
#include "SoftwareUpdateManager.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <array>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

void SettingsPage::build(QVBoxLayout* body, QVBoxLayout* content) {
    AdminPage::build(body, content);
    auto* server = new TolvarGroupBox(keyText(Key::server));
    server->setObjectName("serverSettings");
    auto* pathRow = row(12);
    pathRow->addWidget(
        makeLabel(localized("Database path"), ServerTheme::body(), ServerTheme::textPrimary()));
    databasePathEdit_ = new QLineEdit(view_.databasePath_);
    databasePathEdit_->setObjectName("databasePath");
    QObject::connect(databasePathEdit_, &QLineEdit::textEdited, &view_,
                     [this](const QString& text) { view_.setDatabasePath(text); });
    pathRow->addWidget(databasePathEdit_, 1);
    server->content()->addLayout(pathRow);
    loginItemSwitch_ = new QCheckBox(localized("Start Tolvar Server at login"));
    loginItemSwitch_->setObjectName("loginItem");
    loginItemSwitch_->setChecked(view_.loginItemEnabled_);
    // clicked, not toggled: setting the switch from the registration must not act.
    QObject::connect(loginItemSwitch_, &QCheckBox::clicked, &view_,
                     [this](bool checked) { setLoginItemEnabled(checked); });
    server->content()->addWidget(loginItemSwitch_);
    body->addWidget(server);
    settingsDynamic_ = new QVBoxLayout();
    settingsDynamic_->setSpacing(18);
    body->addLayout(settingsDynamic_);
}

void SettingsPage::showDatabasePath(const QString& path) {
    if (databasePathEdit_ && databasePathEdit_->text() != path) databasePathEdit_->setText(path);
}

void SettingsPage::resetPairings() {
    try {
        view_.openStore()->resetPairings();
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    // The shown credential was deleted with the rest; it must not stay on screen as if it worked.
    view_.administratorCredential_.reset();
    view_.refresh(false);
}

void SettingsPage::createAdministrator() {
    try {
        view_.administratorCredential_ =
            view_.openStore()->createLocalAdministrationCredential(AdminView::kCredentialLabel);
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.say("Administrator credential created locally. Store it before closing this window.");
    view_.refresh(true);
}

void SettingsPage::setLoginItemEnabled(bool enabled) {
    view_.loginItemEnabled_ = enabled;
    if (enabled != LoginItem::isEnabled()) toggleLoginItem();
    view_.render();
}

void SettingsPage::toggleLoginItem() {
    const auto error = view_.loginItemEnabled_
                           ? LoginItem::registerItem(QCoreApplication::applicationFilePath())
                           : LoginItem::unregisterItem();
    if (error) {
        view_.say("Unable to update login item: %@", {*error});
        return;
    }
    view_.say(view_.loginItemEnabled_ ? "Tolvar Server will open at login." : "Login item removed.");
}

void SettingsPage::render() {
    clearLayout(content_);
    auto* layout = settingsDynamic_;
    clearLayout(layout);
    if (databasePathEdit_->text() != view_.databasePath_ && !databasePathEdit_->hasFocus())
        databasePathEdit_->setText(view_.databasePath_);
    loginItemSwitch_->setChecked(view_.loginItemEnabled_);
    layout->addWidget(makeLanguageGroup());

    auto* administration = new TolvarGroupBox(keyText(Key::administration));
    auto* reset = new TolvarButton(localized("Reset All Pairings"), TolvarButton::Style::secondary);
    reset->setObjectName("resetPairings");
    reset->setEnabled(!view_.clients_.empty());
    QObject::connect(reset, &QPushButton::clicked, &view_, [this] { resetPairings(); });
    administration->content()->addWidget(reset, 0, Qt::AlignLeft);
    layout->addWidget(administration);
    layout->addWidget(softwareUpdateGroup());

    auto* advanced = new TolvarGroupBox(localized("Advanced"));
    auto* developer = makeLabel(localized("Developer & Web Administration"),
                                ServerTheme::system(13, QFont::DemiBold), ServerTheme::textPrimary());
    advanced->content()->addWidget(developer);
    advanced->content()->addWidget(makeLabel(
        localized(
            "Creates a high-privilege API credential for library administration and metadata writeback. "
            "Normal Tolvar clients and the Web Player do not need it."),
        ServerTheme::system(11), ServerTheme::textSecondary()));
    auto* create =
        new TolvarButton(localized("Create Administrator Credential\u2026"), TolvarButton::Style::secondary);
    create->setObjectName("createAdministrator");
    QObject::connect(create, &QPushButton::clicked, &view_, [this] { createAdministrator(); });
    advanced->content()->addWidget(create, 0, Qt::AlignLeft);

    auto* diagnostics = new TolvarGroupBox(localized("Diagnostics"));
    diagnostics->setObjectName("diagnostics");
    std::vector<LibraryRoot> unreadable;
    for (const auto& root : view_.roots_)
        if (!isReadableFolder(root.url)) unreadable.push_back(root);
    QLabel* summary = nullptr;
    if (view_.roots_.empty()) {
        summary = makeLabel(localized("No music folder has been configured yet."), ServerTheme::system(11),
                            ServerTheme::textSecondary());
    } else if (unreadable.empty()) {
        summary = makeLabel(localized("All configured music folders are readable."), ServerTheme::body(),
                            ServerTheme::textSecondary());
    } else {
        summary = makeLabel(
            fill(localized("%d music folder(s) cannot be read."), {num(std::int64_t(unreadable.size()))}),
            ServerTheme::body(), ServerTheme::warning());
    }
    summary->setObjectName("folderDiagnostics");
    diagnostics->content()->addWidget(summary);
    for (const auto& root : unreadable) {
        auto* path =
            selectable(makeLabel(qstring(root.url.string()), ServerTheme::system(11), ServerTheme::textPrimary()));
        path->setObjectName("unreadableFolder");
        diagnostics->content()->addWidget(path);
    }
    const auto firewall = ServerHostRuntime::shared().firewallStatus();
    QLabel* firewallText = nullptr;
    switch (firewall) {
    case MacOSFirewallStatus::checking:
        firewallText = makeLabel(localized("Checking firewall status\u2026"), ServerTheme::system(11),
                                 ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::enabled:
        firewallText =
            makeLabel(localized("The firewall is on. If another device cannot connect, allow incoming "
                                "TCP port 45331 for Tolvar Server."),
                      ServerTheme::system(11), ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::disabled:
        firewallText =
            makeLabel(localized("The firewall is off."), ServerTheme::body(), ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::unavailable:
        firewallText =
            makeLabel(localized("Firewall status is unavailable. A successful local check does not "
                                "prove another device can reach this computer."),
                      ServerTheme::system(11), ServerTheme::textSecondary());
        break;
    }
    firewallText->setObjectName("firewallDiagnostics");
    firewallText->setWordWrap(true);
    diagnostics->content()->addWidget(firewallText);
    layout->addWidget(advanced);
    layout->addWidget(diagnostics);

    if (view_.administratorCredential_) {
        auto* credential = new TolvarGroupBox(localized("New Administrator Credential"));
        credential->setObjectName("credential");
        const auto mono = ServerTheme::system(11, QFont::Normal, true);
        credential->content()->addWidget(makeLabel(
            localized("Store these values now. They will not be shown again after this window closes."), mono,
            ServerTheme::textPrimary()));
        const std::array<std::pair<const char*, QString>, 3> values{{
            {"Client ID: %@", qstring(view_.administratorCredential_->clientID.uuidString())},
            {"Token: %@", qstring(view_.administratorCredential_->token)},
            {"Signing key: %@", qstring(view_.administratorCredential_->signingKey)},
        }};
        for (const auto& [format, value] : values) {
            auto* label =
                selectable(makeLabel(fill(localized(format), {value}), mono, ServerTheme::textPrimary()));
            credential->content()->addWidget(label);
        }
        layout->addWidget(credential);
    }
}

QWidget* SettingsPage::softwareUpdateGroup() {
    auto& manager = view_.updateManager_ ? *view_.updateManager_ : SoftwareUpdateManager::shared();
    auto* group = new TolvarGroupBox(keyText(Key::softwareUpdate));
    group->setObjectName("softwareUpdate");
    auto* version = row(8);
    version->addWidget(makeLabel(keyText(Key::version), ServerTheme::body(), ServerTheme::textSecondary()));
    auto* value = selectable(
        makeLabel(SoftwareUpdateManager::currentVersion(), ServerTheme::body(), ServerTheme::textPrimary()));
    value->setObjectName("currentVersion");
    version->addWidget(value);
    version->addStretch(1);
    group->content()->addLayout(version);
    group->content()->addWidget(makeLabel(
        localized("Updates are verified against the Tolvar Server signing key before installation."),
        ServerTheme::system(11), ServerTheme::textSecondary()));
    auto* check = new TolvarButton(keyText(Key::checkForUpdates), TolvarButton::Style::secondary);
    check->setObjectName("checkForUpdates");
    check->setEnabled(manager.canCheckForUpdates());
    QObject::connect(check, &QPushButton::clicked, &manager, [&manager] { manager.checkForUpdates(); });
    group->content()->addWidget(check, 0, Qt::AlignLeft);
    if (const auto& error = manager.lastError()) {
        auto* text = makeLabel(*error, ServerTheme::system(11), ServerTheme::warning());
        text->setObjectName("updateError");
        text->setWordWrap(true);
        group->content()->addWidget(text);
    }
    return group;
}

} // namespace tolvar
