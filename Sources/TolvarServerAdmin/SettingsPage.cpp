/*
 * Builds the settings page in two stages. build() makes the parts that last as long as the page,
 * the path field and the login switch, plus an empty layout below them; render() empties that
 * layout and fills it with new groups drawn from the view's state. build() must run first, because
 * render() uses those widgets without a null check. Button handlers change the store, the login
 * registration or the view's fields and then have the view redraw or refresh. What has to survive
 * a redraw is therefore kept in the page or the view, never in the groups.
 */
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
    // The symbol's object name is derived from the label's: "folderDiagnostics" gives
    // "folderDiagnosticsSymbol", so both can be looked up separately.
    icon->setObjectName(QString::fromLatin1(objectName) + "Symbol");
    // Top alignment keeps the symbol beside the first line of text when the label is taller than
    // the symbol.
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* label = makeLabel(text, ServerTheme::body(), color);
    label->setObjectName(QString::fromLatin1(objectName));
    line->addWidget(label, 1);
    return line;
}

// A title that opens and closes the content below it; `expanded` keeps the user's choice across
// redraws (it belongs to the page, which outlives the widgets).
QWidget* disclosureGroup(const QString& title, QWidget* content, bool& expanded, const char* objectName) {
    // The group is made without a parent; the layout the caller adds it to gives it one, and with
    // it an owner.
    auto* group = new QWidget();
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QToolButton();
    header->setObjectName(QString::fromLatin1(objectName));
    // A button takes "&" for a shortcut's marker; the title's own is doubled to be drawn.
    header->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    header->setCheckable(true);
    // Set before toggled is connected, so restoring the stored state does not run the handler
    // below.
    header->setChecked(expanded);
    header->setAutoRaise(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    header->setFont(ServerTheme::system(13, QFont::DemiBold));
    layout->addWidget(header, 0, Qt::AlignLeft);
    // Hidden before it has a parent when closed; shown with its parent when open (showing it
    // before would make it a window of its own).
    if (!expanded) content->hide();
    // The layout already belongs to the group, so adding the content makes the group its parent
    // and owner.
    layout->addWidget(content);
    // The handler holds a reference to the caller's bool, which must outlive the header; the
    // header as context ends the connection when it is destroyed. Opening a closed group stores
    // true, turns the arrow down and shows the content, and the next redraw passes that true back
    // in, so the new group starts open.
    QObject::connect(header, &QToolButton::toggled, header, [header, content, &expanded](bool open) {
        expanded = open;
        header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return group;
}

// Whether every music folder can be read, with the path of each one that cannot.
void addFolderDiagnostics(QVBoxLayout* content, const std::vector<LibraryRoot>& roots) {
    // The unreadable folders are gathered first because the summary line above them needs their
    // number. The check runs for each root on every redraw, even while the diagnostics are
    // collapsed.
    std::vector<LibraryRoot> unreadable;
    for (const auto& root : roots)
        if (!isReadableFolder(root.url)) unreadable.push_back(root);
    // No roots also means no unreadable roots, so this case must come first; otherwise an empty
    // configuration would be reported as all folders being readable.
    if (roots.empty()) {
        auto* summary = makeLabel(localized("No music folder has been configured yet."),
                                  ServerTheme::system(11), ServerTheme::textSecondary());
        summary->setObjectName("folderDiagnostics");
        content->addWidget(summary);
    } else if (unreadable.empty()) {
        content->addLayout(symbolLine(localized("All configured music folders are readable."),
                                      "checkmark.circle", ServerTheme::textSecondary(), "folderDiagnostics"));
    } else {
        // With three roots of which one cannot be read, the count is 1 and a single path line
        // follows below.
        content->addLayout(symbolLine(
            fill(localized("%d music folder(s) cannot be read."), {num(std::int64_t(unreadable.size()))}),
            "exclamationmark.triangle.fill", ServerTheme::warning(), "folderDiagnostics"));
    }
    // Adds nothing in the first two cases, where the list is empty. The path labels share one
    // object name, so a lookup has to expect several matches.
    for (const auto& root : unreadable) {
        auto* path = selectable(
            makeLabel(qstring(root.url.string()), ServerTheme::system(11), ServerTheme::textPrimary()));
        path->setObjectName("unreadableFolder");
        content->addWidget(path);
    }
}

// What the firewall's state means for a device that cannot connect; nothing to say when it is off.
QString firewallAdvice(MacOSFirewallStatus firewall) {
    switch (firewall) {
    case MacOSFirewallStatus::checking: return localized("Checking firewall status\u2026");
    case MacOSFirewallStatus::enabled:
        return localized("The firewall is on. If another device cannot connect, allow incoming "
                         "TCP port 45331 for Tolvar Server.");
    // Leaves the switch for the empty string at the end; addFirewallDiagnostics() words this state
    // itself.
    case MacOSFirewallStatus::disabled: break;
    case MacOSFirewallStatus::unavailable:
        return localized("Firewall status is unavailable. A successful local check does not "
                         "prove another device can reach this computer.");
    }
    return QString();
}

// Uses the same object name in both branches, so the firewall line can be found whatever the state
// is. The early return also keeps the empty advice for the disabled state from becoming a blank
// label.
void addFirewallDiagnostics(QVBoxLayout* content, MacOSFirewallStatus firewall) {
    if (firewall == MacOSFirewallStatus::disabled) {
        content->addLayout(symbolLine(localized("The firewall is off."), "checkmark.circle",
                                      ServerTheme::textSecondary(), "firewallDiagnostics"));
        return;
    }
    auto* firewallText =
        makeLabel(firewallAdvice(firewall), ServerTheme::system(11), ServerTheme::textSecondary());
    firewallText->setObjectName("firewallDiagnostics");
    content->addWidget(firewallText);
}

// The firewall state is read once while the group is made; a later change appears only when the
// page is drawn again.
QWidget* diagnosticsGroup(const std::vector<LibraryRoot>& roots) {
    auto* diagnostics = new TolvarGroupBox(localized("Diagnostics"));
    diagnostics->setObjectName("diagnostics");
    diagnostics->content()->setSpacing(5);
    addFolderDiagnostics(diagnostics->content(), roots);
    addFirewallDiagnostics(diagnostics->content(), ServerHostRuntime::shared().firewallStatus());
    return diagnostics;
}

// The new credential's values, selectable for copying: the window shows them only until it closes.
QWidget* credentialGroup(const SQLiteLibraryStore::LocalAdministrationCredential& administrator) {
    auto* credential = new TolvarGroupBox(localized("New Administrator Credential"));
    credential->setObjectName("credential");
    const auto mono = ServerTheme::system(11, QFont::Normal, true);
    credential->content()->addWidget(
        makeLabel(localized("Store these values now. They will not be shown again after this window closes."),
                  mono, ServerTheme::textPrimary()));
    // Pairs each untranslated format with its value, in display order. The format is looked up in
    // the loop and only then is "%@" filled in, so the secret values never become part of a
    // translation key.
    const std::array<std::pair<const char*, QString>, 3> values{{
        {"Client ID: %@", qstring(administrator.clientID.uuidString())},
        {"Token: %@", qstring(administrator.token)},
        {"Signing key: %@", qstring(administrator.signingKey)},
    }};
    for (const auto& [format, value] : values) {
        auto* label =
            selectable(makeLabel(fill(localized(format), {value}), mono, ServerTheme::textPrimary()));
        credential->content()->addWidget(label);
    }
    return credential;
}

} // namespace

void SettingsPage::build(QVBoxLayout* body, QVBoxLayout* content) {
    AdminPage::build(body, content);
    auto* server = new TolvarGroupBox(keyText(Key::server));
    server->setObjectName("serverSettings");
    auto* pathRow = row(12);
    pathRow->addWidget(
        makeLabel(localized("Database path"), ServerTheme::body(), ServerTheme::textPrimary()));
    // Kept in a member because render() and showDatabasePath() write to this same field later.
    databasePathEdit_ = new QLineEdit(view_.databasePath_);
    databasePathEdit_->setObjectName("databasePath");
    // Applied when the edit is confirmed (Return, or leaving the field), never per keystroke: each
    // path applied is a database the next action opens, and creates when it is missing.
    QObject::connect(databasePathEdit_, &QLineEdit::editingFinished, &view_, [this] {
        // Confirming the field without a change leaves the view alone, so the same path is not set
        // again.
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
    // The groups that are redrawn get a layout of their own, so render() can clear them without
    // destroying the path field or the switch, and an edit in progress keeps its text and focus.
    settingsDynamic_ = new QVBoxLayout();
    settingsDynamic_->setSpacing(18);
    body->addLayout(settingsDynamic_);
}

// May be called before build(), when the field is still null. Equal text is skipped because
// setText() would move the cursor and drop the undo history. Unlike render(), this replaces the
// text even while the field has focus. setText() does not emit editingFinished, so the path is not
// sent back to the view.
void SettingsPage::showDatabasePath(const QString& path) {
    if (databasePathEdit_ && databasePathEdit_->text() != path) databasePathEdit_->setText(path);
}

void SettingsPage::resetPairings() {
    // Opening the store and resetting it can both throw. Either failure becomes a message here,
    // since an exception must not leave a handler called by Qt, and the shown credential and the
    // client list stay as they were.
    try {
        view_.openStore()->resetPairings();
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    // The shown credential was deleted with the rest; it must not stay on screen as if it worked.
    view_.administratorCredential_.reset();
    // Runs after the credential is dropped, because render() draws the credential group for as
    // long as that optional holds a value.
    view_.refresh(false);
}

// The result is kept in the view, where render() finds it. If the call throws, the assignment does
// not happen and a credential shown earlier stays; if it succeeds, the new one takes its place.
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

// The flag is stored first because toggleLoginItem() reads it to choose between registering and
// unregistering. The registration is touched only when it differs from the request: asking for
// true while the item is already registered just redraws.
void SettingsPage::setLoginItemEnabled(bool enabled) {
    view_.loginItemEnabled_ = enabled;
    if (enabled != LoginItem::isEnabled()) toggleLoginItem();
    view_.render();
}

// Flips nothing itself: it brings the registration in line with the view's flag, so the flag must
// already hold the wanted state. Registering uses the path of the running executable. A result
// that tests true carries the error text, and the success message is then skipped.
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
    // Without this, each redraw would add its groups below those of the previous one.
    clearLayout(layout);
    // The focus test protects a path being typed: a redraw in the middle of an edit would
    // otherwise put the old path back. The edit is compared and applied once it is confirmed.
    if (databasePathEdit_->text() != view_.databasePath_ && !databasePathEdit_->hasFocus())
        databasePathEdit_->setText(view_.databasePath_);
    loginItemSwitch_->setChecked(view_.loginItemEnabled_);
    layout->addWidget(makeLanguageGroup());
    layout->addWidget(administrationGroup());
    layout->addWidget(softwareUpdateGroup());
    layout->addWidget(advancedGroup());
    // The credential comes last and only while the view holds one.
    if (view_.administratorCredential_) layout->addWidget(credentialGroup(*view_.administratorCredential_));
}

QWidget* SettingsPage::administrationGroup() {
    auto* administration = new TolvarGroupBox(keyText(Key::administration));
    auto* reset = new TolvarButton(localized("Reset All Pairings"), TolvarButton::Style::secondary);
    reset->setObjectName("resetPairings");
    // Decided anew on every redraw: with no paired clients the button is disabled.
    reset->setEnabled(!view_.clients_.empty());
    QObject::connect(reset, &QPushButton::clicked, &view_, [this] { resetPairings(); });
    administration->content()->addWidget(reset, 0, Qt::AlignLeft);
    return administration;
}

// "Advanced": two disclosure groups, collapsed when the page is first shown; a redraw keeps them as
// the user left them.
QWidget* SettingsPage::advancedGroup() {
    auto* advanced = new TolvarGroupBox(localized("Advanced"));
    advanced->setObjectName("advanced");
    auto* developer = developerArea();
    // Passes the page's own flag by reference, so the header's handler writes to a bool that
    // outlives this group.
    advanced->content()->addWidget(disclosureGroup(localized("Developer & Web Administration"), developer,
                                                   developerExpanded_, "developerDisclosure"));
    auto* diagnostics = diagnosticsGroup(view_.roots_);
    // The box is wrapped in a plain widget so that closing the disclosure hides its 5-pixel
    // margins together with it.
    auto* diagnosticsArea = new QWidget();
    auto* diagnosticsLayout = new QVBoxLayout(diagnosticsArea);
    diagnosticsLayout->setContentsMargins(0, 5, 0, 5);
    diagnosticsLayout->addWidget(diagnostics);
    advanced->content()->addWidget(disclosureGroup(localized("Diagnostics"), diagnosticsArea,
                                                   diagnosticsExpanded_, "diagnosticsDisclosure"));
    return advanced;
}

// Returns a widget without a parent, which disclosureGroup() adopts. The button is not disabled
// after use; each successful click replaces the credential on screen.
QWidget* SettingsPage::developerArea() {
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
    return developer;
}

QWidget* SettingsPage::softwareUpdateGroup() {
    // A manager set on the view takes precedence over the shared one. The click handler below
    // keeps this reference, not a copy.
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
    // With the manager as context, the connection ends if the manager is destroyed before the
    // button, so the captured reference is not used afterwards.
    QObject::connect(check, &QPushButton::clicked, &manager, [&manager] { manager.checkForUpdates(); });
    group->content()->addWidget(check, 0, Qt::AlignLeft);
    // The reference keeps the result alive through the whole block, even if lastError() returns it
    // by value.
    if (const auto& error = manager.lastError()) {
        auto* text = makeLabel(*error, ServerTheme::system(11), ServerTheme::warning());
        text->setObjectName("updateError");
        // Error texts vary in length; wrapping keeps a long one from widening the page.
        text->setWordWrap(true);
        group->content()->addWidget(text);
    }
    return group;
}

} // namespace tolvar
