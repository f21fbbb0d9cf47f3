/*
 * Tests the devices and settings pages against a real database, and what showing, closing and
 * reopening the window does. The tests write through their own store object on the window's
 * database file, so the window learns of a change only when it refreshes or polls. They then click
 * buttons found by object name and compare the rows and messages with the store. The last part
 * covers the login entry, which decides whether the server starts, and the lifetime of the window.
 */
#include "AdminTestSupport.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include "ServerTheme.hpp"

#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

namespace tolvar::testing {
namespace {

using DevicesAndSettings = AdminFixture;

// A missing button is recorded as a failure, and the caller gets a detached spare one. A chained
// click or isEnabled call therefore never goes through a null pointer, and the test runs on.
QPushButton* button(QWidget* root, const QString& name) {
    QCoreApplication::processEvents();
    if (auto* found = root->findChild<QPushButton*>(name)) return found;
    ADD_FAILURE() << "no button " << name.toStdString();
    static QPushButton none;
    return &none;
}

TEST_F(DevicesAndSettings, DevicesAreListedByThePollAndRevoked) {
    SQLiteLibraryStore store(database);
    store.rootID(makeMusicFolder("Music", 0));
    const auto phone = UUID::random();
    store.storePairedClient(phone, "Kitchen phone", "token-one", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    // The administrator credential lives in the same store but is no device, so the message below
    // still counts one.
    store.createLocalAdministrationCredential("Linux Server Administrator");
    view->refresh(false);
    EXPECT_EQ(view->message(), "Loaded 1 paired device(s) and 1 music folder(s).");
    view->selectSection(AdminView::Section::devices);
    view->show();
    ASSERT_EQ(view->findChildren<QWidget*>("deviceRow").size(), 1);
    // A device that has never used its token has no last seen label. Touching token-two further
    // down gives the laptop, and only the laptop, such a label.
    EXPECT_TRUE(labelTexts(view.get(), "lastSeen").isEmpty());

    // A device that pairs while the page is open appears at the next look; the poll's message says so.
    const auto laptop = UUID::random();
    store.storePairedClient(laptop, "Laptop", "token-two", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    store.touchPairedClient("token-two");
    view->refreshPairedClientsIfVisible(false);
    EXPECT_EQ(view->message(), "Loaded 2 paired device(s).");
    ASSERT_EQ(labelTexts(view.get(), "lastSeen").size(), 1);
    // The abbreviated date style ("Dec 11, 2026"), then the short time.
    EXPECT_TRUE(QRegularExpression("^Last seen [A-Z][a-z]{2} \\d{1,2}, \\d{4} \\d{1,2}:\\d{2}")
                    .match(labelTexts(view.get(), "lastSeen").front())
                    .hasMatch())
        << labelTexts(view.get(), "lastSeen").front().toStdString();
    screenshot("devices");
    const auto unchanged = view->message();
    view->refreshPairedClientsIfVisible(true);
    EXPECT_EQ(view->message(), unchanged);

    // Revoking one already gone elsewhere succeeds; the rows follow the store.
    store.revokePairedClient(phone);
    // The page has not refreshed since the phone left the store, so its row is still there and its
    // button is the first one found. Had the click reached the laptop, no client would remain
    // instead of one.
    button(view.get(), "revoke")->click();
    EXPECT_EQ(view->clients().size(), 1u);
    // Revoking ends in a full refresh, whose message counts the folders too; the poll's message
    // names only the devices.
    EXPECT_EQ(view->message(), "Loaded 1 paired device(s) and 1 music folder(s).");
    button(view.get(), "revoke")->click();
    EXPECT_TRUE(view->clients().empty());
    EXPECT_EQ(view->findChildren<QWidget*>("emptyState").size(), 1);
    // Revoking has to end the token's validity in the store, not just remove the row.
    EXPECT_FALSE(store.isValidPairingToken("token-two"));
}

TEST_F(DevicesAndSettings, AdvancedHoldsCollapsedGroupsWithTheDiagnosticsAndTheirSymbols) {
    const auto music = makeMusicFolder("Music", 0);
    SQLiteLibraryStore(database).rootID(music);
    view->refresh(false);
    view->selectSection(AdminView::Section::settings);
    view->show();
    QCoreApplication::processEvents();
    const auto visible = [&](const char* name) {
        // New widgets show themselves through the event loop.
        QCoreApplication::processEvents();
        auto* widget = view->findChild<QWidget*>(name);
        // isVisibleTo asks whether the widget would show along with the window, so a collapsed
        // parent makes it false, as does a missing widget.
        return widget && widget->isVisibleTo(view.get());
    };
    auto* advanced = view->findChild<QWidget*>("advanced");
    ASSERT_TRUE(advanced);
    // findChild also finds hidden widgets, so the place of the collapsed groups can be checked
    // before they are opened.
    EXPECT_TRUE(advanced->isAncestorOf(view->findChild<QWidget*>("diagnostics")));
    EXPECT_TRUE(advanced->isAncestorOf(button(view.get(), "createAdministrator")));
    EXPECT_FALSE(visible("diagnostics"));
    EXPECT_FALSE(visible("createAdministrator"));

    view->findChild<QToolButton*>("diagnosticsDisclosure")->click();
    EXPECT_TRUE(visible("diagnostics"));
    EXPECT_FALSE(visible("createAdministrator"));
    const auto symbolShows = [&](const char* symbol, const QColor& color) {
        auto* label = view->findChild<QLabel*>("folderDiagnosticsSymbol");
        // The symbol is compared pixel by pixel with a fresh drawing of the same name, color and
        // size, so a wrong color fails as well as a wrong shape.
        return label && label->pixmap().toImage() == ServerTheme::symbol(symbol, color, 14).toImage();
    };
    EXPECT_TRUE(symbolShows("checkmark.circle", ServerTheme::textSecondary()));

    // A redraw keeps the group open and follows the folders.
    std::filesystem::remove_all(music);
    // The folder is gone from the disk but still registered in the store, so it counts as one that
    // cannot be read.
    view->refresh(false);
    EXPECT_TRUE(visible("diagnostics"));
    EXPECT_EQ(labelTexts(view.get(), "folderDiagnostics"), QStringList{"1 music folder(s) cannot be read."});
    EXPECT_TRUE(symbolShows("exclamationmark.triangle.fill", ServerTheme::warning()));
    view->findChild<QToolButton*>("developerDisclosure")->click();
    EXPECT_TRUE(visible("createAdministrator"));
}

TEST_F(DevicesAndSettings, CredentialIsShownOnceAndResetClearsIt) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    view->selectSection(AdminView::Section::settings);
    view->show();
    // With no device paired there is nothing to reset, and the button stays disabled.
    EXPECT_FALSE(button(view.get(), "resetPairings")->isEnabled());
    button(view.get(), "createAdministrator")->click();
    ASSERT_TRUE(view->administratorCredential());
    // This is a copy: the reset below empties the view's credential, and the token is needed
    // afterwards to ask the store about it.
    const auto first = *view->administratorCredential();
    EXPECT_EQ(first.token.size(), 43u);
    EXPECT_EQ(first.signingKey.size(), 43u);
    EXPECT_EQ(view->message(),
              "Administrator credential created locally. Store it before closing this window.");
    EXPECT_EQ(view->findChildren<QWidget*>("credential").size(), 1);
    SQLiteLibraryStore store(database);
    EXPECT_EQ(store.accessScope(first.token), SQLiteLibraryStore::AccessScope::administration);
    EXPECT_TRUE(view->clients().empty()); // never listed as a device
    screenshot("settings-credential");

    store.storePairedClient(UUID::random(), "Phone", "token-three", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    // The phone was stored behind the window's back, so the button is enabled only after this
    // refresh.
    view->refresh(false);
    ASSERT_TRUE(button(view.get(), "resetPairings")->isEnabled());
    button(view.get(), "resetPairings")->click();
    EXPECT_EQ(view->message(), "Loaded 0 paired device(s) and 1 music folder(s).");
    // The reset removes administrator credentials along with the device pairings.
    EXPECT_FALSE(store.isValidPairingToken(first.token));
    // The deleted credential is no longer shown as if it worked.
    EXPECT_FALSE(view->administratorCredential());
    EXPECT_TRUE(view->findChildren<QWidget*>("credential").isEmpty());
}

} // namespace
} // namespace tolvar::testing

#include "AdminSettings.hpp"
#include "TolvarServerAdminApp.hpp"

namespace tolvar::testing {
namespace {

TEST_F(DevicesAndSettings, TheLoginEntryDecidesWhetherShowingTheWindowStartsTheServer) {
    const auto entry = std::filesystem::path(AdminSettings::loginItemFile().toStdString());
    std::filesystem::create_directories(entry.parent_path());
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        bool enabled;
    };
    // The file's presence alone is not enough: an entry marked Hidden=true counts as switched off.
    const Case cases[] = {
        {"no entry", std::nullopt, false},
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", false},
        {"present", "[Desktop Entry]\nType=Application\nExec=TolvarServerAdmin\n", true},
    };
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts without an entry; removing a file that does not exist is no error.
        std::filesystem::remove(entry);
        if (test.contents) writeFile(entry, *test.contents);
        AdminView window;
        window.setDatabasePath(view->databasePath());
        const auto standIn = makeStandIn("", std::string("stand-in-") + std::to_string(&test - cases));
        window.setServerExecutable(standIn);
        window.viewDidAppear();
        EXPECT_EQ(window.loginItemEnabled(), test.enabled);
        EXPECT_EQ(ServerHostRuntime::shared().process() != nullptr, test.enabled);
        // The runtime is shared by the process, so a child left running would make the next check
        // see a server that its own window did not start.
        stopServerAndWait();
    }
    std::filesystem::remove(entry);
}

TEST_F(DevicesAndSettings, OpenMakesAFreshWindowAfterTheLastOneClosed) {
    TolvarServerAdminApp app;
    app.open();
    // QPointer turns null when the window's view is destroyed, which is how the deletion is
    // observed below.
    QPointer<AdminView> first = app.view();
    ASSERT_TRUE(first);
    first->selectSection(AdminView::Section::settings);
    app.window()->close();
    // Closing only schedules the deletion. Outside a running event loop the deferred delete events
    // have to be sent explicitly, here for all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    app.open();
    ASSERT_TRUE(app.view());
    // The first window was left on the settings page, so finding the overview shows that nothing
    // was carried over.
    EXPECT_EQ(app.view()->selectedSection(), AdminView::Section::overview);
    app.window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
} // namespace tolvar::testing
