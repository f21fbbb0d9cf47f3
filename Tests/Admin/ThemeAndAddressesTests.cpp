/*
 * Checks how the theme's widgets turn size and state into measures and colours, and which of the
 * computer's addresses are offered to other devices. The addresses are tested in two ways. On the
 * machine's real interfaces just the form, order and uniqueness of the result can be stated. On an
 * InterfaceList, a hand-built chain like the one from getifaddrs, the exact result is known.
 */
#include "AdminTestSupport.hpp"

#include "LocalLANAddresses.hpp"
#include "ServerTheme.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>

namespace tolvar::testing {
namespace {

TEST(ServerThemeTest, BrandMarkAndButtonsFollowTheirState) {
    const ServerBrandMark mark(64);
    // The measures grow with the size: 64 × 0.23 = 14.72, 64 × 0.06 = 3.84 and 64 × 0.38 = 24.32.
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
    // A disabled button keeps the tertiary text even while it is down. The press then shows in
    // another way for each style: opacity 0.78 on the primary, the hover background on the
    // secondary.
    const Case cases[] = {
        {&primary, true, false, ServerTheme::buttonText(), ServerTheme::accent(), 1.0},
        {&primary, false, false, ServerTheme::textTertiary(), ServerTheme::raised(), 1.0},
        {&primary, false, true, ServerTheme::textTertiary(), ServerTheme::raised(), 0.78},
        {&secondary, true, false, ServerTheme::textPrimary(), ServerTheme::raised(), 1.0},
        {&secondary, false, false, ServerTheme::textTertiary(), ServerTheme::raised(), 1.0},
        {&secondary, false, true, ServerTheme::textTertiary(), ServerTheme::hover(), 1.0},
    };
    for (const auto& test : cases) {
        // The rows reuse two buttons, so both flags are set each time. Enabled comes first,
        // because Qt releases a held button when it is disabled, which would undo an earlier
        // setDown.
        test.button->setEnabled(test.enabled);
        test.button->setDown(test.pressed);
        EXPECT_EQ(test.button->currentTextColor(), test.text) << test.button->text().toStdString();
        EXPECT_EQ(test.button->currentBackground(), test.background) << test.button->text().toStdString();
        EXPECT_DOUBLE_EQ(test.button->currentOpacity(), test.opacity) << test.button->text().toStdString();
    }
}

using Addresses = AdminFixture;

TEST_F(Addresses, LANAddressesAreSortedIPv4URLsAndCopyingReportsIt) {
    // The list depends on the machine and may be empty, in which case the loop checks nothing.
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
    // removeDuplicates returns how many entries it took out, so 0 means that no address was listed
    // twice.
    EXPECT_EQ(sorted.removeDuplicates(), 0);

    // The text is copied as given; it need not be one of this machine's addresses.
    view->copyLANEndpoint("http://192.168.1.20:45331");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.20:45331");
    EXPECT_EQ(view->message(), "LAN address copied.");
}

// An interface list as getifaddrs gives it, built from (flags, family, address text) entries.
class InterfaceList {
public:
    // For family 0 the address is not read and may be null.
    struct Entry {
        unsigned flags;
        int family; // AF_INET, AF_INET6, or 0 for an entry without an address
        const char* address;
    };
    explicit InterfaceList(std::initializer_list<Entry> entries) {
        for (const auto& entry : entries) {
            // The new item is zeroed, so ifa_addr stays null for an entry without an address, and
            // the last item's ifa_next stays null as the end of the chain.
            auto& item = items_.emplace_back();
            // ifa_name is not const in the system's struct, so the literal needs a cast; nothing
            // may write through it.
            item.ifa_name = const_cast<char*>("if");
            item.ifa_flags = entry.flags;
            if (entry.family == AF_INET) {
                auto& address = v4_.emplace_back();
                address.sin_family = AF_INET;
                ::inet_pton(AF_INET, entry.address, &address.sin_addr);
                item.ifa_addr = reinterpret_cast<sockaddr*>(&address);
            } else if (entry.family == AF_INET6) {
                auto& address = v6_.emplace_back();
                address.sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, entry.address, &address.sin6_addr);
                item.ifa_addr = reinterpret_cast<sockaddr*>(&address);
            }
        }
        // Written as i + 1 < size, because size() - 1 would wrap round to a huge number for an
        // empty list.
        for (std::size_t i = 0; i + 1 < items_.size(); ++i)
            items_[i].ifa_next = &items_[i + 1];
    }
    // A copy's entries would still point into the source. No move exists either, so the Case rows
    // below construct their lists in place.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
    const ifaddrs* head() const { return items_.empty() ? nullptr : &items_.front(); }

private:
    // Deques: the entries point at each other and at their addresses.
    std::deque<ifaddrs> items_;
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
};

TEST(LocalLANAddresses, TheFilterKeepsUpNonLoopbackIPv4AddressesOnceInTextOrder) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    struct Case {
        const char* name;
        InterfaceList list;
        QStringList urls;
    };
    const Case cases[] = {
        {"loopback and link-local only",
         InterfaceList{{up | IFF_LOOPBACK, AF_INET, "127.0.0.1"}, {up, AF_INET, "169.254.10.20"}},
         {}},
        {"an interface that is down",
         InterfaceList{{0, AF_INET, "192.168.1.20"}, {up, AF_INET, "10.0.0.5"}},
         {"http://10.0.0.5:45331"}},
        {"IPv6 only and no address",
         InterfaceList{{up, AF_INET6, "fd00::1"}, {up, AF_INET6, "fe80::1"}, {up, 0, nullptr}},
         {}},
        {"one address on two interfaces",
         InterfaceList{{up, AF_INET, "192.168.1.20"}, {up, AF_INET, "192.168.1.20"}},
         {"http://192.168.1.20:45331"}},
        {"text order, not numeric",
         InterfaceList{
             {up, AF_INET, "192.168.1.20"}, {up, AF_INET, "192.168.1.100"}, {up, AF_INET, "10.0.0.5"}},
         {"http://10.0.0.5:45331", "http://192.168.1.100:45331", "http://192.168.1.20:45331"}},
        {"169.254 only as a prefix",
         InterfaceList{{up, AF_INET, "10.169.254.1"}},
         {"http://10.169.254.1:45331"}},
        {"an empty list", InterfaceList{}, {}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(LocalLANAddresses::endpoints(test.list.head(), 45331), test.urls) << test.name;
}

} // namespace
} // namespace tolvar::testing
