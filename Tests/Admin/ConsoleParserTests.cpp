/*
 * Checks how server console output becomes readiness, pairing codes and startup errors, how the
 * interface language is chosen and texts are looked up, and how section names convert to raw
 * values and back. Raw bytes go into a buffer that hands back whole lines, and the parser then
 * judges each line by itself. The catalog test changes the shared localization object and a
 * process environment variable, so it has to end by returning to the automatic language.
 */
#include "ServerConsoleParser.hpp"
#include "ServerLocalization.hpp"

#include "AdminView.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

// The trailing space belongs to the prefix: the cases append the bracketed tag directly.
const QString kTime = QStringLiteral("2026-12-16T10:00:00Z ");

TEST(ServerConsoleParserTest, OnlyWholeSystemLinesSetReadinessOrACode) {
    struct Case {
        const char* name;
        QString line;
        bool listener;
        std::optional<QString> code;
    };
    // A line counts only if it starts with a time stamp followed by the system tag. Request lines
    // can carry text chosen by whoever sends the request, so the same words after an HTTP tag or
    // further into a line must not match. A code has exactly six digits and stays a string, since
    // 004213 as a number would lose its zeros.
    const Case cases[] = {
        {"listener", kTime + "[SYSTEM] Tolvar Server listening on port 45331", true, {}},
        {"six digits, leading zeros kept",
         kTime + "[SYSTEM] Pairing code: 004213 (valid for 10 minutes; shown only on this local console)",
         false, QStringLiteral("004213")},
        {"five digits", kTime + "[SYSTEM] Pairing code: 12345 (valid for 10 minutes)", false, {}},
        {"seven digits", kTime + "[SYSTEM] Pairing code: 1234567", false, {}},
        {"code in a request line", kTime + "[HTTP] GET /x?Pairing code: 123456", false, {}},
        {"listener text inside a request path",
         kTime + "[HTTP] GET /Tolvar Server listening on port 1 [SYSTEM] Pairing code: 654321",
         false,
         {}},
        {"no time stamp", "[SYSTEM] Tolvar Server listening on port 45331", false, {}},
        {"forged stamp later in a line", "x " + kTime + "[SYSTEM] Pairing code: 123456", false, {}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ServerConsoleParser::isListenerLine(test.line), test.listener) << test.name;
        EXPECT_EQ(ServerConsoleParser::pairingCode(test.line), test.code) << test.name;
    }
}

TEST(ServerConsoleParserTest, TheBufferYieldsWholeLinesAcrossReadsAndDropsOverlongOnes) {
    PairingCodeOutputBuffer buffer;
    // Without a line break nothing is handed out; the bytes wait for the next read.
    EXPECT_TRUE(buffer.append("2026-12-16T10:00:00Z [SYSTEM] Tolvar Server lis").isEmpty());
    const auto lines =
        buffer.append("tening on port 45331\r\n\n2026-12-16T10:00:00Z [SYSTEM] Pairing code: 1");
    // The second read ends two lines, but the empty one is left out and the carriage return is
    // removed. The unfinished pairing line stays in the buffer. The assertion stops the test on
    // any other count, before lines[0] is read.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(ServerConsoleParser::isListenerLine(lines[0]));
    // The held digit 1 joins 23456 to make 123456. On an empty list value(0) gives an empty
    // string, so a missing line fails the comparison instead of crashing.
    EXPECT_EQ(ServerConsoleParser::pairingCode(buffer.append("23456 (valid)\n").value(0)),
              QStringLiteral("123456"));

    // A line longer than the buffer is dropped whole, so its tail cannot pass for a line.
    PairingCodeOutputBuffer overlong;
    const QByteArray padding(PairingCodeOutputBuffer::kMaximumPendingBytes + 10, 'x');
    EXPECT_TRUE(overlong.append(padding + " 2026-12-16T10:00:00Z [SYSTEM] Pairing code: 999999").isEmpty());
    // The first line break only ends the overlong line, whose remaining text is discarded with it.
    // The buffer must then work normally again, so the next line comes through.
    const auto after = overlong.append("\n2026-12-16T10:00:00Z [SYSTEM] ok\n");
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0], "2026-12-16T10:00:00Z [SYSTEM] ok");

    // A character split between reads is decoded whole.
    PairingCodeOutputBuffer split;
    // 0xC3 is the first of the two UTF-8 bytes of ö. Decoding each read separately would turn both
    // halves into replacement characters.
    EXPECT_TRUE(split.append("Bj\xc3").isEmpty());
    EXPECT_EQ(split.append("\xb6rk\n").value(0), QString::fromUtf8("Björk"));
}

TEST(ServerConsoleParserTest, StartupDiagnosticIsTheLastErrorLikeLine) {
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> line;
    };
    // The whole output is searched and the last matching line wins, without its surrounding
    // spaces. U+2028 and U+0085 also separate lines, so the third case yields only its middle
    // part.
    const Case cases[] = {
        {"address in use, any case, trimmed", "starting\n  bind: ADDRESS ALREADY IN USE  \n",
         QStringLiteral("bind: ADDRESS ALREADY IN USE")},
        {"later failed wins over earlier error", "an error here\nthen it Failed\nfine",
         QStringLiteral("then it Failed")},
        {"separators", QString("one error\u2028two failed\u0085three"), QStringLiteral("two failed")},
        {"CR LF", "x error\r\nok\r\n", QStringLiteral("x error")},
        {"database served by another process",
         "2026-12-16T10:00:00Z [SYSTEM] opening\nThis library database is already served by process 4242\n",
         QStringLiteral("This library database is already served by process 4242")},
        {"served, its holder unknown", "This library database is already served by another process",
         QStringLiteral("This library database is already served by another process")},
        {"nothing", "all good\nstill good", std::nullopt},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ServerConsoleParser::startupDiagnostic(test.text), test.line) << test.name;
}

TEST(ServerLocalizationTest, ResolvesTheFirstPreferredLanguage) {
    using L = ServerLocalization::Language;
    struct Case {
        QStringList preferred;
        QString locale;
        L expected;
    };
    // Only the first preferred language counts: with nl before de the result is English, although
    // German is available further down the list.
    const Case cases[] = {
        {{"zh-Hant-TW"}, "", L::traditionalChinese},
        {{"zh-HK"}, "", L::traditionalChinese},
        {{"zh-TW"}, "", L::traditionalChinese},
        {{"zh-Hans-CN"}, "", L::simplifiedChinese},
        {{"pt-BR"}, "", L::portuguese},
        {{"en-GB"}, "", L::english},
        {{"nl-NL"}, "", L::english},
        {{"nl", "de"}, "", L::english},
        {{}, "zh_TW", L::simplifiedChinese},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ServerLocalization::resolve(L::automatic, test.preferred, test.locale), test.expected)
            << test.preferred.join(",").toStdString() << test.locale.toStdString();
    // An explicit choice wins over both the preferred languages and the locale.
    EXPECT_EQ(ServerLocalization::resolve(L::german, {"ja"}, "ja_JP"), L::german);
}

TEST(ServerLocalizationTest, CatalogsKeepTheirKeysAndLookUpsFallBackToEnglish) {
    // The sizes are fixed on purpose, so adding or dropping a catalog key needs a matching change
    // here.
    EXPECT_EQ(ServerLocalization::runtimeCatalogKeys().size(), 98u);
    EXPECT_EQ(ServerLocalization::runtimeCatalogSupplementKeys().size(), 39u);
    EXPECT_EQ(ServerLocalization::statusCatalogKeys().size(), 12u);
    EXPECT_EQ(ServerLocalization::updateCatalogKeys().size(), 14u);
    EXPECT_EQ(ServerLocalization::rawText(ServerLocalization::Key::setupServer), "Set up Tolvar Server");
    EXPECT_EQ(ServerLocalization::rawText(ServerLocalization::Key::addMusicFolder),
              QString("Add Music Folder\u2026"));

    auto& localization = ServerLocalization::shared();
    localization.setPreference(ServerLocalization::Language::german);
    // The preference is also written to the process environment, and the automatic setting at the
    // end empties it again.
    EXPECT_EQ(qgetenv("AppleLanguages"), "de");
    EXPECT_EQ(localization.text(ServerLocalization::Key::overview), QString::fromUtf8("Übersicht"));
    EXPECT_EQ(localization.localized("Server ready"), "Server bereit");
    EXPECT_EQ(localization.localized("running"), QString::fromUtf8("läuft"));
    // A path is no catalog text and comes back exactly as given.
    EXPECT_EQ(localization.localized("/srv/music"), "/srv/music");
    EXPECT_EQ(localization.localized("Checking %@..."), "Checking %@...");
    localization.setPreference(ServerLocalization::Language::polish);
    EXPECT_EQ(localization.text(ServerLocalization::Key::rescanLibrary), "Skanuj ponownie");
    // The key and the English text have separate translations: the key gives the shorter Polish
    // wording, the text the longer one.
    EXPECT_EQ(localization.localized("Rescan Library"), QString::fromUtf8("Skanuj bibliotekę ponownie"));
    localization.setPreference(ServerLocalization::Language::english);
    EXPECT_EQ(localization.localized("Server ready"), "Server ready");
    localization.setPreference(ServerLocalization::Language::automatic);
    EXPECT_TRUE(qgetenv("AppleLanguages").isEmpty());
}

TEST(AdminViewSectionTest, RawValuesAreExact) {
    for (const auto section : AdminView::kSections)
        EXPECT_EQ(AdminView::sectionFromRawValue(AdminView::rawValue(section)), section);
    EXPECT_FALSE(AdminView::sectionFromRawValue("Overview"));
    // The values are strings and replace the placeholders from left to right, %d and %@ alike.
    EXPECT_EQ(fill("Revision %d \u00b7 %d files of %@", {"1", "2", "x"}),
              QString("Revision 1 \u00b7 2 files of x"));
}

} // namespace
} // namespace tolvar
