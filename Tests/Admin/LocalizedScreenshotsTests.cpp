#include "AdminTestSupport.hpp"

#include "ServerLocalization.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGlyphRun>
#include <QTextLayout>

#include <cstdlib>

namespace tolvar::testing {
namespace {

using Language = ServerLocalization::Language;

// Whether the text, drawn in the font with the system's fallbacks, needs a glyph no font has.
bool missesGlyphs(QString text, const QFont& font) {
    text.replace('\n', ' ');
    if (text.trimmed().isEmpty()) return false;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(100000);
    layout.endLayout();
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
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) check(label->text(), label->font());
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(root)) check(button->text(), button->font());
    for (auto* picker : root->findChildren<QComboBox*>())
        for (int i = 0; i < picker->count(); ++i)
            check(picker->itemText(i), picker->font());
    return found;
}

class LocalizedScreenshots : public StandInServerFixture {
protected:
    void TearDown() override {
        ServerLocalization::shared().setPreference(Language::automatic);
        StandInServerFixture::TearDown();
    }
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

TEST(GlyphCheck, ATextNoInstalledFontCoversIsFound) {
    const QFont font = QApplication::font();
    EXPECT_TRUE(missesGlyphs(QString::fromUtf8("\xf0\x90\x80\x80"), font)); // a Linear B syllable
    for (const char* text : {"Einstellungen", "设置 Tolvar Server", "設定", "ライブラリ", "보관함 다시 스캔",
                             "Сервер готов", "Skanuj bibliotekę ponownie"})
        EXPECT_FALSE(missesGlyphs(QString::fromUtf8(text), font)) << text;
}

TEST_F(LocalizedScreenshots, EveryPageInFiveLanguagesShowsNoMissingGlyphs) {
    SQLiteLibraryStore store(database);
    store.storePairedClient(UUID::random(), "Kitchen phone", "token-one", std::nullopt,
                            SQLiteLibraryStore::AccessScope::music);
    store.touchPairedClient("token-one");
    const auto run = store.beginScanRun(view->roots().front().id);
    store.finishScanRun(run, "completed", 0, 0, {"one unreadable file"});
    view->refresh(false);
    view->createAdministrator();
    view->startServer(false);
    gate("ready");
    gate("answer");
    ASSERT_TRUE(waitUntil(
        [&] { return view->setupState() == "Pairing" && ServerHostRuntime::shared().pairingCode(); }));
    AdminView firstRun;
    firstRun.setDatabasePath(QString::fromStdString((folder / "empty" / "library.sqlite").string()));
    firstRun.resize(1060, 720);

    const std::array<std::pair<Language, const char*>, 5> languages{{
        {Language::german, "de"},
        {Language::simplifiedChinese, "zh-Hans"},
        {Language::japanese, "ja"},
        {Language::korean, "ko"},
        {Language::russian, "ru"},
    }};
    for (const auto& [language, code] : languages) {
        ServerLocalization::shared().setPreference(language);
        for (const auto section : AdminView::kSections) {
            view->selectSection(section);
            save(*view, AdminView::rawValue(section) + "-" + code);
        }
        firstRun.refresh(false);
        save(firstRun, QString("onboarding-") + code);
    }
}

} // namespace
} // namespace tolvar::testing
