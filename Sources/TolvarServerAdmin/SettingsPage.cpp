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
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

namespace {

// A label with its symbol in front, both in the label's colour.
QHBoxLayout* symbolLine(const QString& text, const char* symbol, const QColor& color,
                        const char* objectName) {
    auto* line = row(6);
    auto* icon = symbolLabel(QString::fromLatin1(symbol), color, 14);
    icon->setObjectName(QString::fromLatin1(objectName) + "Symbol");
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* label = makeLabel(text, ServerTheme::body(), color);
    label->setObjectName(QString::fromLatin1(objectName));
    line->addWidget(label, 1);
    return line;
}

// A title that opens and closes the content below it; `expanded` keeps the user's choice across
// redraws (it belongs to the page, which outlives the widgets).
QWidget* disclosureGroup(const QString& title, QWidget* content, bool& expanded, const char* objectName) {
    auto* group = new QWidget();
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QToolButton();
    header->setObjectName(QString::fromLatin1(objectName));
    header->setText(title);
    header->setCheckable(true);
    header->setChecked(expanded);
    header->setAutoRaise(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    header->setFont(ServerTheme::system(13, QFont::DemiBold));
    layout->addWidget(header, 0, Qt::AlignLeft);
    // Hidden before it has a parent when closed; shown with its parent when open (showing it
    // before would make it a window of its own).
    if (!expanded) content->hide();
    layout->addWidget(content);
    QObject::connect(header, &QToolButton::toggled, header, [header, content, &expanded](bool open) {
        expanded = open;
        header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return group;
}

} // namespace

void SettingsPage::build(QVBoxLayout* body, QVBoxLayout* content) {
    AdminPage::build(body, content);
    auto* server = new TolvarGroupBox(keyText(Key::server));
    server->setObjectName("serverSettings");
    auto* pathRow = row(12);
    pathRow->addWidget(
        makeLabel(localized("Database path"), ServerTheme::body(), ServerTheme::textPrimary()));
    databasePathEdit_ = new QLineEdit(view_.databasePath_);
    databasePathEdit_->setObjectName("databasePath");
    // Applied when the edit is confirmed (Return, or leaving the field), never per keystroke: each
    // path applied is a database the next action opens, and creates when it is missing.
    QObject::connect(databasePathEdit_, &QLineEdit::editingFinished, &view_, [this] {
        if (databasePathEdit_->text() != view_.databasePath_)
            view_.setDatabasePath(databasePathEdit_->text());
    });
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

    // "Advanced": two disclosure groups, collapsed when the page is first shown; a redraw keeps
    // them as the user left them.
    auto* advanced = new TolvarGroupBox(localized("Advanced"));
    advanced->setObjectName("advanced");
    auto* developer = new QWidget();
    auto* developerLayout = new QVBoxLayout(developer);
    developerLayout->setContentsMargins(0, 5, 0, 5);
    developerLayout->setSpacing(9);
    developerLayout->addWidget(makeLabel(
        localized(
            "Creates a high-privilege API credential for library administration and metadata writeback. "
            "Normal Tolvar clients and the Web Player do not need it."),
        ServerTheme::system(11), ServerTheme::textSecondary()));
    auto* create =
        new TolvarButton(localized("Create Administrator Credential\u2026"), TolvarButton::Style::secondary);
    create->setObjectName("createAdministrator");
    QObject::connect(create, &QPushButton::clicked, &view_, [this] { createAdministrator(); });
    developerLayout->addWidget(create, 0, Qt::AlignLeft);
    advanced->content()->addWidget(disclosureGroup(localized("Developer & Web Administration"), developer,
                                                   developerExpanded_, "developerDisclosure"));

    auto* diagnostics = new TolvarGroupBox(localized("Diagnostics"));
    diagnostics->setObjectName("diagnostics");
    diagnostics->content()->setSpacing(5);
    std::vector<LibraryRoot> unreadable;
    for (const auto& root : view_.roots_)
        if (!isReadableFolder(root.url)) unreadable.push_back(root);
    if (view_.roots_.empty()) {
        auto* summary = makeLabel(localized("No music folder has been configured yet."),
                                  ServerTheme::system(11), ServerTheme::textSecondary());
        summary->setObjectName("folderDiagnostics");
        diagnostics->content()->addWidget(summary);
    } else if (unreadable.empty()) {
        diagnostics->content()->addLayout(symbolLine(localized("All configured music folders are readable."),
                                                     "checkmark.circle", ServerTheme::textSecondary(),
                                                     "folderDiagnostics"));
    } else {
        diagnostics->content()->addLayout(symbolLine(
            fill(localized("%d music folder(s) cannot be read."), {num(std::int64_t(unreadable.size()))}),
            "exclamationmark.triangle.fill", ServerTheme::warning(), "folderDiagnostics"));
    }
    for (const auto& root : unreadable) {
        auto* path = selectable(
            makeLabel(qstring(root.url.string()), ServerTheme::system(11), ServerTheme::textPrimary()));
        path->setObjectName("unreadableFolder");
        diagnostics->content()->addWidget(path);
    }
    const auto firewall = ServerHostRuntime::shared().firewallStatus();
    if (firewall == MacOSFirewallStatus::disabled) {
        diagnostics->content()->addLayout(symbolLine(localized("The firewall is off."), "checkmark.circle",
                                                     ServerTheme::textSecondary(), "firewallDiagnostics"));
    } else {
        QString text;
        switch (firewall) {
        case MacOSFirewallStatus::checking: text = localized("Checking firewall status\u2026"); break;
        case MacOSFirewallStatus::enabled:
            text = localized("The firewall is on. If another device cannot connect, allow incoming "
                             "TCP port 45331 for Tolvar Server.");
            break;
        case MacOSFirewallStatus::disabled: break;
        case MacOSFirewallStatus::unavailable:
            text = localized("Firewall status is unavailable. A successful local check does not "
                             "prove another device can reach this computer.");
            break;
        }
        auto* firewallText = makeLabel(text, ServerTheme::system(11), ServerTheme::textSecondary());
        firewallText->setObjectName("firewallDiagnostics");
        diagnostics->content()->addWidget(firewallText);
    }
    auto* diagnosticsArea = new QWidget();
    auto* diagnosticsLayout = new QVBoxLayout(diagnosticsArea);
    diagnosticsLayout->setContentsMargins(0, 5, 0, 5);
    diagnosticsLayout->addWidget(diagnostics);
    advanced->content()->addWidget(disclosureGroup(localized("Diagnostics"), diagnosticsArea,
                                                   diagnosticsExpanded_, "diagnosticsDisclosure"));
    layout->addWidget(advanced);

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
