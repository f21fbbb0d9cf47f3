#include "AdminTestSupport.hpp"

#include "LocalLANAddresses.hpp"
#include "ServerTheme.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

namespace tolvar::testing {
namespace {

TEST(ServerThemeTest, BrandMarkAndButtonsFollowTheirState) {
    const ServerBrandMark mark(64);
    EXPECT_DOUBLE_EQ(mark.cornerRadius(), 14.72);
    EXPECT_DOUBLE_EQ(mark.iconInset(), 3.84);
    EXPECT_DOUBLE_EQ(mark.symbolPointSize(), 24.32);

    TolvarButton primary("Start", TolvarButton::Style::primary);
    TolvarButton secondary("Save", TolvarButton::Style::secondary);
    struct Case {
        TolvarButton* button;
        bool enabled;
        bool pressed;
        QColor text;
        QColor background;
        double opacity;
    };
    const Case cases[] = {
        {&primary, true, false, ServerTheme::buttonText(), ServerTheme::accent(), 1.0},
        {&primary, false, false, ServerTheme::textTertiary(), ServerTheme::raised(), 1.0},
        {&primary, false, true, ServerTheme::textTertiary(), ServerTheme::raised(), 0.78},
        {&secondary, true, false, ServerTheme::textPrimary(), ServerTheme::raised(), 1.0},
        {&secondary, false, false, ServerTheme::textTertiary(), ServerTheme::raised(), 1.0},
        {&secondary, false, true, ServerTheme::textTertiary(), ServerTheme::hover(), 1.0},
    };
    for (const auto& test : cases) {
        test.button->setEnabled(test.enabled);
        test.button->setDown(test.pressed);
        EXPECT_EQ(test.button->currentTextColor(), test.text) << test.button->text().toStdString();
        EXPECT_EQ(test.button->currentBackground(), test.background) << test.button->text().toStdString();
        EXPECT_DOUBLE_EQ(test.button->currentOpacity(), test.opacity) << test.button->text().toStdString();
    }
}

using Addresses = AdminFixture;

TEST_F(Addresses, LANAddressesAreSortedIPv4URLsAndCopyingReportsIt) {
    const auto urls = LocalLANAddresses::endpoints(45331);
    const QRegularExpression form(QStringLiteral("^http://\\d+\\.\\d+\\.\\d+\\.\\d+:45331$"));
    for (const auto& url : urls) {
        EXPECT_TRUE(form.match(url).hasMatch()) << url.toStdString();
        EXPECT_FALSE(url.startsWith("http://127.")) << url.toStdString();
        EXPECT_FALSE(url.startsWith("http://169.254.")) << url.toStdString();
    }
    auto sorted = urls;
    sorted.sort();
    EXPECT_EQ(urls, sorted);
    EXPECT_EQ(sorted.removeDuplicates(), 0);

    view->copyLANEndpoint("http://192.168.1.20:45331");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.20:45331");
    EXPECT_EQ(view->message(), "LAN address copied.");
}

} // namespace
} // namespace tolvar::testing
