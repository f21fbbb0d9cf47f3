#include "AdminTestSupport.hpp"

#include "AdminSettings.hpp"
#include "ServerLocalization.hpp"
#include "ServerLocalizationCatalog.hpp"

#include "Model/ServerAccessContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTimeEdit>

#include <cstdlib>

namespace tolvar {

// Makes instances as a new run of the application would.
struct ServerLocalizationTestAccess {
    // The constructor is called here directly, because std::make_unique would not share this
    // struct's access to it. The new instance reads the stored preference and applies it, while
    // shared() keeps its own.
    static std::unique_ptr<ServerLocalization> startAgain() {
        return std::unique_ptr<ServerLocalization>(new ServerLocalization());
    }
};

} // namespace tolvar

namespace tolvar::testing {
namespace {

using Language = ServerLocalization::Language;
using Key = ServerLocalization::Key;

// Returns the placeholders in the order they occur: "%@ · %d / %@ items" gives "%@", "%d", "%@".
// Comparing two such lists catches one that was dropped, added or changed in type, and a "%d" that
// trades places with a "%@"; two "%@" that trade places look the same.
QStringList placeholders(const QString& text) {
    static const QRegularExpression pattern("%[@d]");
    QStringList found;
    for (auto match = pattern.globalMatch(text); match.hasNext();)
        found << match.next().captured();
    return found;
}

// Tells an unset variable from one that is set but empty. The value is copied at once, because the
// pointer from getenv may no longer hold after a later setenv or unsetenv.
std::optional<QString> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return QString::fromLocal8Bit(value);
}

// Every test leaves the language as the run found it: automatic, on an English system.
class Localization : public AdminFixture {
protected:
    // The recorder goes first, so the change of language below is not recorded. The base fixture
    // is taken down last, after the shared language has been put back.
    void TearDown() override {
        ServerLocalization::setRecorder({});
        ServerLocalization::shared().setPreference(Language::automatic);
        AdminFixture::TearDown();
    }
};

// Treats the catalogs as plain data: a list of English keys and one column of translations per
// language, checked from the keys to the columns and back again.
TEST(LocalizationCatalogs, EveryEntryHasATextWithItsPlaceholdersInEachTranslatedLanguage) {
    using Catalog = ServerLocalizationCatalog::Catalog;
    // The number beside each catalog is its expected count of keys. Adding or removing a text
    // means changing it here too; the Key table takes its count from kKeyCount instead.
    const std::array<std::tuple<const char*, const Catalog*, std::size_t>, 6> catalogs{{
        {"Key table", &ServerLocalizationCatalog::translations(), std::size_t(ServerLocalization::kKeyCount)},
        {"runtimeCatalog", &ServerLocalizationCatalog::runtimeCatalog(), 98},
        {"runtimeCatalogSupplement", &ServerLocalizationCatalog::runtimeCatalogSupplement(), 39},
        {"statusCatalog", &ServerLocalizationCatalog::statusCatalog(), 12},
        {"updateCatalog", &ServerLocalizationCatalog::updateCatalog(), 14},
        {"updateErrorCatalog", &ServerLocalizationCatalog::updateErrorCatalog(), 19},
    }};
    // Faults are collected and not asserted one by one, so a single run names each gap in each
    // language.
    QStringList faults;
    for (const auto& [name, catalog, count] : catalogs) {
        EXPECT_EQ(catalog->keys.size(), count) << name;
        // A set drops repeats: 98 keys with one listed twice would leave 97 here.
        const QSet<QString> keys(catalog->keys.begin(), catalog->keys.end());
        EXPECT_EQ(std::size_t(keys.size()), catalog->keys.size()) << name << " lists a key twice";
        for (const auto language : ServerLocalization::kAllLanguages) {
            // The language's enum value is the index of its column, so the order of the enum and
            // that of the columns have to agree.
            const auto& column = catalog->translations[std::size_t(language)];
            const auto languageName = ServerLocalization::id(language);
            // The keys are the English texts, so English needs no column, and automatic is
            // resolved to another language before a text is looked up.
            if (language == Language::automatic || language == Language::english) {
                EXPECT_TRUE(column.isEmpty()) << name << " has a column for " << languageName.toStdString();
                continue;
            }
            for (const auto& key : catalog->keys) {
                const auto found = column.find(key);
                // The conditions run from missing to empty to altered, so a key yields at most one
                // fault per language, and the text is read only once it is known to exist.
                if (found == column.end())
                    faults << QString("%1 / %2: no text for \"%3\"").arg(name, languageName, key);
                else if (found->isEmpty())
                    faults << QString("%1 / %2: empty text for \"%3\"").arg(name, languageName, key);
                else if (placeholders(*found) != placeholders(key))
                    faults << QString("%1 / %2: placeholders of \"%3\" changed in \"%4\"")
                                  .arg(name, languageName, key, *found);
            }
            // A row whose English text matches no key is never found.
            for (auto it = column.begin(); it != column.end(); ++it)
                if (!keys.contains(it.key()))
                    faults
                        << QString("%1 / %2: row for unknown key \"%3\"").arg(name, languageName, it.key());
        }
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " faults:\n" << faults.join('\n').toStdString();
}

TEST(LocalizationCatalogs, TheFirstPreferredLanguageDecides) {
    // The inputs of resolve: the stored preference, the system's ordered list of languages, and
    // the locale identifier that serves when that list is empty.
    struct Case {
        Language preference;
        QStringList preferred;
        const char* locale;
        Language expected;
    };
    // Where the list and the locale disagree, the row shows which one wins: "en-GB" with "de_DE"
    // must give English. Chinese is traditional for Hant, HK or TW and simplified otherwise, and a
    // language without a translation becomes English. The last two rows have an explicit
    // preference, which overrides both.
    const Case cases[] = {
        {Language::automatic, {"zh-Hant-TW"}, "en_US", Language::traditionalChinese},
        {Language::automatic, {"zh-HK"}, "en_US", Language::traditionalChinese},
        {Language::automatic, {"zh-TW", "en-US"}, "en_US", Language::traditionalChinese},
        {Language::automatic, {"zh-Hans-CN"}, "en_US", Language::simplifiedChinese},
        {Language::automatic, {"zh"}, "en_US", Language::simplifiedChinese},
        {Language::automatic, {"pt-BR"}, "en_US", Language::portuguese},
        {Language::automatic, {"en-GB"}, "de_DE", Language::english},
        {Language::automatic, {"nl-NL"}, "de_DE", Language::english},
        // Only the first counts, even when a later one is translated.
        {Language::automatic, {"nl", "de"}, "en_US", Language::english},
        // No list: the locale identifier, whose "zh_" form is not "zh-tw".
        {Language::automatic, {}, "zh_TW", Language::simplifiedChinese},
        {Language::automatic, {}, "pl_PL", Language::polish},
        {Language::german, {"ja-JP"}, "ja_JP", Language::german},
        {Language::english, {"ko-KR"}, "ko_KR", Language::english},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ServerLocalization::resolve(test.preference, test.preferred, test.locale), test.expected)
            << test.preferred.join(",").toStdString() << " / " << test.locale;
}

// Follows one choice through the places it has to reach: the stored settings, the environment, the
// resolved language and Qt's default locale. It then goes back to automatic, on to English, and
// ends with a stored word that names no language.
TEST_F(Localization, AChoiceIsStoredAndReachesThePlatformAndQtsOwnTexts) {
    auto& localization = ServerLocalization::shared();
    // Opens the settings anew for each check, so no object is held while the localization writes
    // to them.
    auto settings = [] { return AdminSettings::open(); };

    localization.setPreference(Language::german);
    EXPECT_EQ(settings()->value(AdminSettings::kLanguageKey).toString(), "german");
    EXPECT_EQ(settings()->value(AdminSettings::kAppleLanguagesKey).toStringList(), QStringList{"de"});
    EXPECT_EQ(environment("AppleLanguages"), QString("de"));
    EXPECT_EQ(localization.resolvedLanguage(), Language::german);
    // A default-constructed QLocale takes the application's default, so this shows that the
    // default itself was changed; dates and times formatted elsewhere follow it.
    EXPECT_EQ(QLocale().language(), QLocale::German);
    // Qt's standard dialogs follow through its own catalog.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
    {
        // The next run starts with the stored choice and applies it again.
        ::unsetenv("AppleLanguages");
        // The variable was unset just before, so its return below can only be the work of this new
        // instance.
        const auto again = ServerLocalizationTestAccess::startAgain();
        EXPECT_EQ(again->preference(), Language::german);
        EXPECT_EQ(environment("AppleLanguages"), QString("de"));
    }

    localization.setPreference(Language::automatic);
    EXPECT_EQ(settings()->value(AdminSettings::kLanguageKey).toString(), "automatic");
    // Automatic removes the entry altogether. A leftover list would keep naming the earlier
    // choice, German, instead of leaving the decision to the system.
    EXPECT_FALSE(settings()->contains(AdminSettings::kAppleLanguagesKey));
    EXPECT_FALSE(environment("AppleLanguages"));
    EXPECT_EQ(localization.resolvedLanguage(), Language::english);
    EXPECT_EQ(QLocale().language(), QLocale::English);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");

    // English is a concrete choice: it writes its code.
    localization.setPreference(Language::english);
    EXPECT_EQ(settings()->value(AdminSettings::kAppleLanguagesKey).toStringList(), QStringList{"en"});
    EXPECT_EQ(environment("AppleLanguages"), QString("en"));

    // A stored word that names no language starts as automatic and clears the platform setting.
    settings()->setValue(AdminSettings::kLanguageKey, "esperanto");
    // English wrote both the setting and the variable a moment ago, so finding them gone shows
    // that the new instance cleared them.
    const auto again = ServerLocalizationTestAccess::startAgain();
    EXPECT_EQ(again->preference(), Language::automatic);
    EXPECT_FALSE(settings()->contains(AdminSettings::kAppleLanguagesKey));
    EXPECT_FALSE(environment("AppleLanguages"));
}

// localized() looks up an English text, text() looks up a Key, and each has its own table. The
// test pins down both and the exactness of the match.
TEST_F(Localization, LookUpsMatchWholeTextsInTheLanguageInEffect) {
    auto& localization = ServerLocalization::shared();
    localization.setPreference(Language::german);
    EXPECT_EQ(localization.localized("Server ready"), "Server bereit");
    EXPECT_EQ(localization.localized("running"), "läuft");
    EXPECT_EQ(localization.text(Key::overview), "Übersicht");
    // The two tables need not agree.
    localization.setPreference(Language::polish);
    EXPECT_EQ(localization.text(Key::rescanLibrary), "Skanuj ponownie");
    EXPECT_EQ(localization.localized("Rescan Library"), "Skanuj bibliotekę ponownie");
    localization.setPreference(Language::german);
    // Each of these has to come back unchanged: a file path, a text with three dots where the key
    // has an ellipsis character, one in another case and one with a trailing space. A lookup that
    // trimmed or folded case would translate the latter two.
    for (const QString unchanged :
         {"/home/someone/Music/library.sqlite", "Checking %@...", "server ready", "Server ready ", ""})
        EXPECT_EQ(localization.localized(unchanged), unchanged);
    EXPECT_EQ(localization.localizedValue("completed"), "abgeschlossen");

    localization.setPreference(Language::english);
    // In English a key is its own text, so it comes back as it is, with the placeholder still
    // unfilled.
    for (const QString english : {"Server ready", "running", "OK", "Checking %@\u2026"})
        EXPECT_EQ(localization.localized(english), english);
    EXPECT_EQ(localization.text(Key::setupServer), "Set up Tolvar Server");
    EXPECT_EQ(localization.text(Key::addMusicFolder), "Add Music Folder\u2026");
}

// Pending events run first, so that a rebuild queued by a change of language is over before the
// search. Fetch the picker again after each change; an earlier pointer may belong to the window's
// old contents.
QComboBox* languagePicker(AdminView& view) {
    QCoreApplication::processEvents();
    return view.findChild<QComboBox*>("languagePicker");
}

// A choice has to show at once in the open window, including texts that were set only when its
// widgets were made, without a restart or a change of page.
TEST_F(Localization, ThePickerOffersThirteenLanguagesAndTheWindowFollowsAChoiceAtOnce) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    view->selectSection(AdminView::Section::settings);
    view->show();
    EXPECT_EQ(view->message(), "Loaded 0 paired device(s) and 1 music folder(s).");
    auto* picker = languagePicker(*view);
    ASSERT_TRUE(picker);
    QStringList labels;
    for (int i = 0; i < picker->count(); ++i)
        labels << picker->itemText(i);
    // Languages are listed under their own names, so a user can find theirs whatever the window is
    // showing. Only the first entry is translated; with the twelve languages it makes thirteen.
    EXPECT_EQ(labels, (QStringList{ServerLocalization::shared().text(Key::followSystem), "简体中文",
                                   "繁體中文", "English", "日本語", "Español", "Português", "Deutsch",
                                   "Français", "한국어", "Русский", "Italiano", "Polski"}));
    EXPECT_EQ(labels.first(), "Follow System");
    EXPECT_EQ(picker->currentIndex(), 0);

    // Entry 7 is Deutsch, counted from 0 for the system choice. Qt emits activated only when a
    // user picks an entry, so setCurrentIndex alone would not apply it and the signal is sent by
    // hand.
    picker->setCurrentIndex(7);
    emit picker->activated(7);
    EXPECT_EQ(ServerLocalization::shared().preference(), Language::german);
    // Texts made once with the window are made again in German, the picker among them.
    picker = languagePicker(*view);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->currentIndex(), 7);
    EXPECT_EQ(picker->itemText(0), ServerLocalization::shared().text(Key::followSystem));
    const auto* time = view->findChild<QTimeEdit*>("dailyScanTime");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->accessibleName(), "Uhrzeit des täglichen Scans");
    EXPECT_EQ(view->findChild<QCheckBox*>("loginItem")->text(), localized("Start Tolvar Server at login"));
    EXPECT_TRUE(labelTexts(view.get(), QString()).contains("Übersicht"));
    // The path is data and not a text: it has to survive the rebuild without being translated or
    // lost.
    EXPECT_EQ(view->findChild<QLineEdit*>("databasePath")->text(), view->databasePath());
    view->selectSection(AdminView::Section::overview);
    EXPECT_EQ(labelTexts(view.get(), "pageTitle"), QStringList{"Übersicht"});
    // The status line is looked up again in the new language.
    EXPECT_EQ(view->message(), "0 gekoppelte(s) Gerät(e) und 1 Musikordner geladen.");
    // The label on the page and message() have to change together.
    EXPECT_EQ(labelTexts(view.get(), "message"), QStringList{view->message()});
}

// The daily scan time reads in the short time format of the language in effect, in the time editor
// and in the confirmation, and both follow a change of language at once.
TEST_F(Localization, TheScanTimeReadsInTheShortTimeOfTheLanguageInEffect) {
    // An empty time marks a language that writes the hour with AM or PM; the test then checks the
    // two ends of the text instead of the whole.
    struct Case {
        Language language;
        QString time;
    };
    const Case cases[] = {
        {Language::german, "03:05"},
        {Language::japanese, "3:05"},
        {Language::english, ""},
        {Language::automatic, ""}, // an English system
    };
    view->setDailyScanTime(QTime(3, 5));
    view->selectSection(AdminView::Section::library);
    // Saved once before the loop, so that a confirmation already on show exists and has to follow
    // each change of language.
    view->saveDailyScanTime();
    for (const auto& [language, time] : cases) {
        SCOPED_TRACE(ServerLocalization::id(language).toStdString());
        ServerLocalization::shared().setPreference(language);
        QCoreApplication::processEvents();
        // Looked up on each pass, because a change of language may have replaced the editor.
        const auto* editor = view->findChild<QTimeEdit*>("dailyScanTime");
        ASSERT_TRUE(editor);
        const auto shown = editor->text();
        // Only the start and the end are compared, since the kind of space before AM differs
        // between versions of the locale data.
        if (time.isEmpty())
            EXPECT_TRUE(shown.startsWith("3:05") && shown.endsWith("AM")) << shown.toStdString();
        else
            EXPECT_EQ(shown, time);
        // The expected sentence is built from the editor's own text, so the confirmation must show
        // the time exactly as the editor does.
        const auto confirmation = localized("Automatic daily scan is set for %@.").replace("%@", shown);
        // Nothing has been saved since the language changed: the standing message was translated
        // and its time formatted again. Saving once more must give the same sentence.
        EXPECT_EQ(view->message(), confirmation);
        view->saveDailyScanTime();
        EXPECT_EQ(view->message(), confirmation);
    }
}

// Qt reads the system's locale once per process, so the plain C locale (no locale chosen, as under
// LANG=C.UTF-8) is tried in a second run of this program. Its own formats are a program's (03:05:00);
// following such a system shows the time as its language, English, writes it.
TEST_F(Localization, FollowingASystemWithoutALocaleShowsTheShortTimeOfItsLanguage) {
    // The first run starts this program again and judges it by its output; the second run carries
    // out the checks below. The condition has to be false in the child, or it would go on starting
    // itself.
    if (qEnvironmentVariable("LANG") != "C.UTF-8") {
        // /proc/self/exe links to the running program on Linux. The filter repeats this test's
        // full name, so the two have to be renamed together.
        const auto result = runProgram(
            std::filesystem::read_symlink("/proc/self/exe").string(),
            {"--gtest_filter=Localization.FollowingASystemWithoutALocaleShowsTheShortTimeOfItsLanguage"},
            {{"TOLVAR_ADMIN_TEST_LANG", "C.UTF-8"}});
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
        // GoogleTest also exits with 0 when a filter matches nothing. Asking for one passed test
        // keeps a mistyped filter from counting as success.
        EXPECT_NE(result.standardOutput.find("[  PASSED  ] 1 test."), std::string::npos)
            << result.standardOutput;
        return;
    }
    // These are the conditions the test is about: a system with the C locale, and a preference
    // that follows it. Under other ones the checks below would prove nothing.
    ASSERT_EQ(QLocale::system().language(), QLocale::C);
    ASSERT_EQ(ServerLocalization::shared().preference(), Language::automatic);
    view->setDailyScanTime(QTime(3, 5));
    view->selectSection(AdminView::Section::library);
    const auto* editor = view->findChild<QTimeEdit*>("dailyScanTime");
    ASSERT_TRUE(editor);
    const auto shown = editor->text();
    EXPECT_TRUE(shown.startsWith("3:05") && shown.endsWith("AM")) << shown.toStdString();
    view->saveDailyScanTime();
    EXPECT_EQ(view->message(), "Automatic daily scan is set for " + shown + ".");
}

// Product names stay as they are, the words around them are translated: no translation leaves the
// English "Tolvar client" in its text.
TEST(LocalizationCatalogs, TheTolvarClientIsNamedInTheLanguageOfTheText) {
    QStringList faults;
    // Searches the translated columns alone. The English keys may contain the phrase, since they
    // are what it is translated from.
    for (const auto* catalog : {&ServerLocalizationCatalog::runtimeCatalog(),
                                &ServerLocalizationCatalog::runtimeCatalogSupplement()})
        for (const auto& column : catalog->translations)
            for (const auto& text : column)
                if (text.contains("Tolvar client")) faults << text;
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

class LocalizedChild : public StandInServerFixture {
protected:
    void TearDown() override {
        ServerLocalization::shared().setPreference(Language::automatic);
        StandInServerFixture::TearDown();
    }
};

// A child process gets a copy of the environment when it starts, so the choice has to be in place
// before startServer and reaches only servers started later.
TEST_F(LocalizedChild, AServerStartedAfterAChoiceReceivesItsLanguage) {
    struct Case {
        Language language;
        std::optional<std::string> variable;
    };
    // Automatic comes after German on purpose: the variable has to be removed again, not left at
    // "de". The last case shows a code with a script part.
    for (const auto& test : {Case{Language::german, "de"}, Case{Language::automatic, std::nullopt},
                             Case{Language::simplifiedChinese, "zh-Hans"}}) {
        SCOPED_TRACE(ServerLocalization::id(test.language).toStdString());
        ServerLocalization::shared().setPreference(test.language);
        // Drops the record of the previous pass; otherwise the wait below would be satisfied by
        // the old language.
        std::filesystem::remove(folder / "stand-in" / "languages");
        view->startServer(false);
        ASSERT_TRUE(waitUntil([&] { return !recorded("languages").empty(); }));
        EXPECT_EQ(recorded("languages"), (test.variable ? "=" + *test.variable : std::string("-")) + "\n");
        // The next pass needs a new process, since a running one keeps the environment it was
        // given.
        stopServerAndWait();
    }
}

// Drives every page through its states and messages, recording what reaches localized().
class LocalizedTexts : public StandInServerFixture {
protected:
    // The recorder writes to a set that is local to the test. A failed ASSERT leaves the test
    // before it clears the recorder, so it is cleared here again before anything else is taken
    // down.
    void TearDown() override {
        ServerLocalization::setRecorder({});
        StandInServerFixture::TearDown();
    }
    // Events are processed after each change of section, so that texts set by queued updates are
    // recorded as well.
    void visitEveryPage(AdminView& window) {
        for (const auto section : AdminView::kSections) {
            window.selectSection(section);
            QCoreApplication::processEvents();
        }
    }
};

// A text built before it is translated, or one absent from the catalogs, stays English without any
// error. Recording what is passed to localized() brings such texts to light, but only for states
// the test reaches, so a new message needs a step here that triggers it.
TEST_F(LocalizedTexts, EveryFixedTextPassedToLocalizedIsACatalogKey) {
    QSet<QString> recorded;
    // Set before the first window is made, so that texts looked up while it is constructed are
    // recorded too.
    ServerLocalization::setRecorder([&](const QString& text) { recorded.insert(text); });
    auto& host = ServerHostRuntime::shared();

    // A new window on an empty library: the first-run page.
    const auto emptyDatabase = folder / "empty" / "library.sqlite";
    {
        AdminView first;
        first.setDatabasePath(QString::fromStdString(emptyDatabase.string()));
        first.viewDidAppear();
        visitEveryPage(first);
        // No file exists at this path, so adding a folder tries to start the server and brings up
        // the message about the unavailable executable.
        first.setServerExecutable(QString::fromStdString((folder / "nowhere").string()));
        first.addMusicFolders({QString::fromStdString(makeMusicFolder("First", 0).string())});
    }

    // The stand-in server from start to pairing, with every page at each state.
    view->viewDidAppear();
    visitEveryPage(*view);
    view->startServer(false);
    visitEveryPage(*view);
    gate("ready");
    ASSERT_TRUE(waitUntil([&] { return view->setupState() == "Checking"; }));
    visitEveryPage(*view);
    gate("answer");
    ASSERT_TRUE(waitUntil([&] { return view->setupState() == "Pairing" && host.pairingCode(); }));
    visitEveryPage(*view);
    view->copyLANEndpoint("http://192.0.2.1:45331");

    // Devices come and go; a scan of the server runs, progresses and fails.
    SQLiteLibraryStore store(database);

    // The external address: refused, saved, tested where nothing listens, shown verified, removed.
    view->selectSection(AdminView::Section::connections);
    view->setWANEndpointText("http://music.example.com");
    view->saveWANEndpoint();
    {
        QTcpServer closed;
        // Port 0 lets the system pick a free port. The server closes at the end of this block,
        // which leaves an address where a connection is refused at once.
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        view->setWANEndpointText(QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()));
    }
    // The address has to be saved first, since verification tests the stored one. The attempt then
    // ends in the failure text, well within the 20 seconds allowed.
    view->saveWANEndpoint();
    view->verifyWANEndpoint();
    ASSERT_TRUE(waitUntil([&] { return !view->wanVerificationInProgress(); }, 20000));
    // A new address would be stored as configured, whatever is passed.
    store.removeServerEndpoint(ServerEndpointKind::wan);
    // Stored as trusted directly, because no reachable HTTPS server is at hand to earn that state;
    // the page then shows the state and its verified time.
    store.upsertServerEndpoint(ServerEndpoint{ServerEndpointKind::wan, "https://music.example.com",
                                              ServerEndpointState::trusted, Date::now(), std::nullopt});
    view->refresh(true);
    view->removeWANEndpoint();
    store.storePairedClient(UUID::random(), "Phone", "token-one", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    // Using the token gives the device a time of last contact, which the "Last seen %@" text
    // needs.
    store.touchPairedClient("token-one");
    view->selectSection(AdminView::Section::devices);
    view->refresh(false);
    const auto root = view->roots().front();
    const auto run = store.beginScanRun(root.id);
    store.updateScanRunProgress(run, 3, 10);
    view->pollTick();
    visitEveryPage(*view);
    // Ends the run the poll has already seen, so the next tick announces a failure.
    store.finishScanRun(run, "failed", 0, 0, {});
    view->pollTick();
    store.resetPairings();
    view->selectSection(AdminView::Section::devices);
    // The pairings were reset in the store and not through the view, so this refresh discovers
    // that a device has gone. The one after it finds a new device.
    view->refreshPairedClientsIfVisible(true);
    store.storePairedClient(UUID::random(), "Laptop", "token-two", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    view->refreshPairedClientsIfVisible(true);
    view->revoke(view->clients().front());
    view->stopServer();
    stopServerAndWait();

    // Settings: the credential, a reset, the login item on, off and failing, unreadable folders.
    view->selectSection(AdminView::Section::settings);
    view->createAdministrator();
    view->resetPairings();
    view->setLoginItemEnabled(true);
    view->setLoginItemEnabled(false);
    {
        // Kept so it can be restored straight after the failing step; other code that reads the
        // variable must not see the altered value.
        const auto saved = environment("XDG_CONFIG_HOME");
        writeFile(folder / "plain-file", "");
        ::setenv("XDG_CONFIG_HOME", (folder / "plain-file").c_str(), 1);
        // The configuration folder is now a plain file, so no folder for the login entry can be
        // made below it and the update error appears.
        view->setLoginItemEnabled(true);
        ::setenv("XDG_CONFIG_HOME", saved->toLocal8Bit().constData(), 1);
    }
    const auto gone = makeMusicFolder("Gone", 0);
    store.rootID(gone);
    // Registered while it existed and then deleted, so the pages have an unreadable folder to
    // report.
    std::filesystem::remove_all(gone);
    view->refresh(false);
    visitEveryPage(*view);

    // Folders: the daily time, a replacement, the same folder again, a removal, a rescan.
    view->selectSection(AdminView::Section::library);
    view->saveDailyScanTime();
    const auto replacement = makeMusicFolder("Replacement", 1);
    view->setFolderPicker([&](bool, const QString&) {
        return std::optional<QStringList>(QStringList{QString::fromStdString(replacement.string())});
    });
    view->editMusicFolder(view->roots().front());
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    const auto replaced = std::find_if(view->roots().begin(), view->roots().end(),
                                       [&](const auto& r) { return r.url == replacement; });
    ASSERT_NE(replaced, view->roots().end());
    // The picker still returns Replacement, which is now this very root, so the edit ends in the
    // message that it is already configured.
    view->editMusicFolder(*replaced);
    view->requestRootRemoval(*replaced);
    auto* dialog = view->window()->findChild<QMessageBox*>("removalDialog");
    ASSERT_TRUE(dialog);
    // Confirms through the dialog's own destructive button, found by its role, so the path a user
    // takes is the one recorded.
    for (auto* button : dialog->buttons())
        if (dialog->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    QCoreApplication::processEvents();
    view->reconcileAll();
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    visitEveryPage(*view);

    // The server's own failures: a refusing health check, nothing listening, an early end.
    qputenv("STANDIN_STATUS", "403");
    view->startServer(false);
    ASSERT_TRUE(waitUntil([&] { return host.localHealthDiagnostic().value_or("").contains("403"); }));
    visitEveryPage(*view);
    stopServerAndWait();
    qputenv("STANDIN_PORT", "0");
    std::filesystem::remove(folder / "stand-in" / "answer");
    view->startServer(false);
    // The ": " shows that a detail was appended to the diagnostic, which tells this failure from a
    // plain HTTP status.
    ASSERT_TRUE(waitUntil([&] { return host.localHealthDiagnostic().value_or("").contains(": "); }));
    stopServerAndWait();
    qputenv("STANDIN_EARLY", "bind failed: Address already in use\\n");
    qputenv("STANDIN_EXIT", "1");
    view->startServer(false);
    ASSERT_TRUE(waitUntil([&] { return !host.process(); }));
    // Recording ends before the comparison, so nothing looked up from here on can alter the
    // result.
    ServerLocalization::setRecorder({});

    QSet<QString> keys;
    // Only the catalogs that localized() searches are joined. Texts looked up by Key come from
    // another table and are not recorded as strays.
    for (const auto* catalog :
         {&ServerLocalization::runtimeCatalogKeys(), &ServerLocalization::runtimeCatalogSupplementKeys(),
          &ServerLocalization::statusCatalogKeys(), &ServerLocalization::updateCatalogKeys(),
          &ServerLocalization::updateErrorCatalogKeys()})
        keys.unite(QSet<QString>(catalog->begin(), catalog->end()));
    QStringList strays;
    // A text with its values already filled in ends up here: "Removed Music from the Server
    // index." matches no key, while the form with "%@" does.
    for (const auto& text : recorded)
        if (!keys.contains(text)) strays << text;
    EXPECT_TRUE(strays.isEmpty()) << "passed to localized() but in no catalog:\n"
                                  << strays.join('\n').toStdString();
    // The drive reached the pages' texts, the messages and the server's diagnostics.
    for (const QString reached :
         {"TOLVAR / PRIVATE MUSIC SERVER",
          "Pair a device on this LAN",
          "Last seen %@",
          "%@ \u00b7 %d / %@ items",
          "Library indexing failed: %@",
          "Unable to update login item: %@",
          "%d music folder(s) cannot be read.",
          "That folder is already configured.",
          "Removed %@ from the Server index. Original files were not changed.",
          "The local health check returned HTTP %@.",
          "Server stopped before becoming ready: %@",
          "The bundled tolvar-server executable is unavailable. Build the app with Scripts/package-admin.",
          "LAN address copied.",
          "Automatic daily scan is set for %@.",
          "New Administrator Credential",
          "External access must be a plain HTTPS origin, such as https://music.example.com.",
          "HTTPS health check failed: %@",
          "Status: %@%@",
          " \u00b7 verified %@",
          "trusted",
          "External address removed. It will no longer be offered to devices."})
        EXPECT_TRUE(recorded.contains(reached)) << reached.toStdString();
}

} // namespace
} // namespace tolvar::testing
