#include "AdminTestSupport.hpp"

#include "ServerLocalization.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QTextLayout>

#include <cstdlib>
#include <functional>

namespace tolvar::testing {
namespace {

using Language = ServerLocalization::Language;

// Whether the text, drawn in the font with the system's fallbacks, needs a glyph no font has.
bool missesGlyphs(QString text, const QFont& font) {
    // A text layout does not break at a newline, so one left in could be shaped as a character and
    // counted as a missing glyph.
    text.replace('\n', ' ');
    if (text.trimmed().isEmpty()) return false;
    QTextLayout layout(text, font);
    layout.beginLayout();
    // Glyph runs exist only for text placed in lines, so lines are made until an invalid one marks
    // the end of the text. The huge width keeps ordinary text on one line.
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(100000);
    layout.endLayout();
    // Each run uses one font, fallbacks included. Index 0 is a font's slot for a character it does
    // not have.
    for (const auto& run : layout.glyphRuns())
        for (const auto index : run.glyphIndexes())
            if (index == 0) return true;
    return false;
}

// The visible texts under a widget that would show as empty boxes.
QStringList textsWithMissingGlyphs(QWidget* root) {
    QStringList found;
    const auto check = [&](const QString& text, const QFont& font) {
        if (missesGlyphs(text, font)) found << text;
    };
    // isVisibleTo asks whether the widget would show if the root did, which leaves out widgets
    // hidden on purpose inside it.
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) check(label->text(), label->font());
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(root)) check(button->text(), button->font());
    // Pickers skip the visibility test, and every item is checked, since only the current one is
    // drawn while the list is closed.
    for (auto* picker : root->findChildren<QComboBox*>())
        for (int i = 0; i < picker->count(); ++i)
            check(picker->itemText(i), picker->font());
    return found;
}

// The visible labels under a widget whose text needs more room than the label has: the text's
// bounding rectangle, laid out at the label's width, is taller or wider than the label. A fallback
// font (Chinese, Japanese, Korean) measures a pixel taller than the label's own font; a lost line
// or cut word is far more than the two pixels allowed.
QStringList clippedLabels(QWidget* root) {
    QStringList found;
    for (auto* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
        // A label keeps its margin inside its contents rectangle, so it comes off each side:
        // 200x40 with a margin of 4 leaves 192x32 for text.
        const int margin = label->margin();
        const auto room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        // The wrap flag must match the label's own setting. With it, long text shows up as too
        // tall; without it, as too wide.
        const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
        const auto needed =
            QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
        // With 18 pixels of height, text needing 20 passes and text needing 21 is reported.
        if (needed.height() > room.height() + 2 || needed.width() > room.width() + 2)
            found << QStringLiteral("\"%1\": %2x%3, needs %4x%5")
                         .arg(label->text())
                         .arg(room.width())
                         .arg(room.height())
                         .arg(needed.width())
                         .arg(needed.height());
    }
    return found;
}

class LocalizedScreenshots : public StandInServerFixture {
protected:
    void TearDown() override {
        // Without this reset the next test in the process would start in the last language
        // visited.
        ServerLocalization::shared().setPreference(Language::automatic);
        StandInServerFixture::TearDown();
    }
    // Takes the picture first and then looks for missing glyphs, so a failing page still leaves an
    // image to look at. Both checks are expectations, so one bad page does not stop the rest.
    void save(QWidget& window, const QString& name) {
        window.show();
        // The new pages settle their layouts in the event loop, as they would on screen.
        QTest::qWait(50);
        const auto target = QString::fromLocal8Bit(std::getenv("TOLVAR_ARTIFACT_DIR"));
        QDir().mkpath(target);
        EXPECT_TRUE(window.grab().save(target + "/" + name + ".png")) << name.toStdString();
        EXPECT_EQ(textsWithMissingGlyphs(&window), QStringList()) << name.toStdString();
    }
};

// Tests the checker in both directions, because one that found nothing would let the screenshots
// pass unnoticed. The second half needs installed fonts for Chinese, Japanese, Korean and
// Cyrillic.
TEST(GlyphCheck, ATextNoInstalledFontCoversIsFound) {
    const QFont font = QApplication::font();
    EXPECT_TRUE(missesGlyphs(QString::fromUtf8("\xf0\x90\x80\x80"), font)); // a Linear B syllable
    for (const char* text : {"Einstellungen", "设置 Tolvar Server", "設定", "ライブラリ", "보관함 다시 스캔",
                             "Сервер готов", "Skanuj bibliotekę ponownie"})
        EXPECT_FALSE(missesGlyphs(QString::fromUtf8(text), font)) << text;
}

TEST_F(LocalizedScreenshots, EveryPageInSixLanguagesShowsNoMissingGlyphs) {
    SQLiteLibraryStore store(database);
    store.storePairedClient(UUID::random(), "Kitchen phone", "token-one", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    store.touchPairedClient("token-one");
    // Takes the first root, so the fixture must have set up at least one. The run ends with one
    // error text, which gives the scan a problem to report.
    const auto run = store.beginScanRun(view->roots().front().id);
    store.finishScanRun(run, "completed", 0, 0, {"one unreadable file"});
    view->refresh(false);
    view->createAdministrator();
    view->startServer(false);
    gate("ready");
    gate("answer");
    // Waits for the pairing code as well as the state, and stops the test if either is lacking, as
    // the pictures would otherwise show a server still starting.
    ASSERT_TRUE(waitUntil(
        [&] { return view->setupState() == "Pairing" && ServerHostRuntime::shared().pairingCode(); }));
    // A second window on a database path that this test never fills, for the onboarding picture.
    AdminView firstRun;
    firstRun.setDatabasePath(QString::fromStdString((folder / "empty" / "library.sqlite").string()));
    firstRun.resize(1060, 720);

    const std::array<std::pair<Language, const char*>, 6> languages{{
        {Language::english, "en"},
        {Language::german, "de"},
        {Language::simplifiedChinese, "zh-Hans"},
        {Language::japanese, "ja"},
        {Language::korean, "ko"},
        {Language::russian, "ru"},
    }};
    for (const auto& [language, code] : languages) {
        // The language comes before the page is selected or the first-run window refreshed, so
        // both are pictured in it. The code ends the file name, as in "onboarding-de".
        ServerLocalization::shared().setPreference(language);
        for (const auto section : AdminView::kSections) {
            view->selectSection(section);
            save(*view, AdminView::rawValue(section) + "-" + code);
        }
        firstRun.refresh(false);
        save(firstRun, QString("onboarding-") + code);
    }
}

TEST_F(LocalizedScreenshots, NoLabelNeedsMoreRoomThanItHasInAnyLanguageAtTheSmallestWindow) {
    SQLiteLibraryStore store(database);
    store.storePairedClient(UUID::random(), "Kitchen phone", "token-one", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    store.touchPairedClient("token-one");
    const auto run = store.beginScanRun(view->roots().front().id);
    store.finishScanRun(run, "completed", 0, 0, {"one unreadable file"});
    view->refresh(false);
    view->createAdministrator();
    // The window at its smallest; the second one shows the empty states (no device, a server not
    // ready for connections) and the first-run page.
    view->resize(view->minimumSize());
    AdminView quiet;
    quiet.setDatabasePath(QString::fromStdString((folder / "quiet" / "library.sqlite").string()));
    quiet.resize(quiet.minimumSize());
    AdminView firstRun;
    firstRun.setDatabasePath(QString::fromStdString((folder / "empty" / "library.sqlite").string()));
    firstRun.resize(firstRun.minimumSize());
    // Gives the quiet window's database a music folder, while the first-run one gets none. The
    // temporary store is gone at the end of this statement, before either window is refreshed.
    SQLiteLibraryStore(folder / "quiet" / "library.sqlite").rootID(makeMusicFolder("Quiet", 0));

    // Measures while the window is shown and settled, since label sizes are not final before that,
    // then hides it so the windows are not on screen together. Only the picture depends on keep;
    // clipping is checked either way.
    const auto check = [&](QWidget& window, const QString& name, bool keep) {
        window.show();
        QTest::qWait(50);
        if (keep) {
            const auto target = QString::fromLocal8Bit(std::getenv("TOLVAR_ARTIFACT_DIR"));
            QDir().mkpath(target);
            EXPECT_TRUE(window.grab().save(target + "/" + name + ".png")) << name.toStdString();
        }
        EXPECT_EQ(clippedLabels(&window), QStringList()) << name.toStdString();
        window.hide();
    };
    const auto everyLanguage = [&](const std::function<void(const QString& code, bool keep)>& visit) {
        for (const auto language : ServerLocalization::kAllLanguages) {
            // Skipped before the language code below is dereferenced.
            if (language == Language::automatic) continue;
            ServerLocalization::shared().setPreference(language);
            const auto code = *ServerLocalization::appleLanguageCode(language);
            // Clipping is checked in each language, but pictures are kept for these three only.
            visit(code, code == "en" || code == "de" || code == "ja");
        }
    };

    // A server that is ready: every page with its rows.
    view->startServer(false);
    gate("ready");
    gate("answer");
    ASSERT_TRUE(waitUntil(
        [&] { return view->setupState() == "Pairing" && ServerHostRuntime::shared().pairingCode(); }));
    everyLanguage([&](const QString& code, bool keep) {
        for (const auto section : AdminView::kSections) {
            view->selectSection(section);
            check(*view, AdminView::rawValue(section) + "-" + code + "-small", keep);
        }
    });
    // The server runtime is shared by the process, so it must stop before the quiet window can
    // show a server that is not ready. That is why the ready pages come first.
    stopServerAndWait();
    everyLanguage([&](const QString& code, bool keep) {
        // Refreshed in each round, after the language has changed, and in the first round also
        // after the server has stopped.
        quiet.refresh(false);
        for (const auto section :
             {AdminView::Section::overview, AdminView::Section::connections, AdminView::Section::devices}) {
            quiet.selectSection(section);
            check(quiet, AdminView::rawValue(section) + "-empty-" + code + "-small", keep);
        }
        firstRun.refresh(false);
        check(firstRun, "onboarding-" + code + "-small", keep);
    });
}

} // namespace
} // namespace tolvar::testing
