/*
 * Shows one card for each paired device held in the view and lets the user revoke it. Rendering
 * reads only the list already loaded in the view and rebuilds all cards, while revoking writes to
 * the store and then has the view refresh.
 */
#include "DevicesPage.hpp"

#include "AdminView.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

// A failed write leaves a message and skips the refresh. The client is a reference to the copy
// held by the button's handler, and the refresh may replace that button, so it should not be read
// after that call.
void DevicesPage::revoke(const PairedClient& client) {
    try {
        view_.openStore()->revokePairedClient(client.id);
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.refresh(false);
}

void DevicesPage::render() {
    auto* layout = content_;
    // Everything is rebuilt at each call; the cards hold no input that would have to be carried
    // over.
    clearLayout(layout);
    auto* heading =
        makeLabel(keyText(Key::pairedDevices).toUpper(), ServerTheme::eyebrow(), ServerTheme::textTertiary());
    layout->addWidget(heading);
    if (view_.clients_.empty()) {
        layout->addWidget(
            emptyState(localized("No paired devices"), "laptopcomputer.and.iphone",
                       localized("Start the Server, then use the address and pairing code on Overview.")));
        return;
    }
    for (const auto& client : view_.clients_) {
        auto* card = new TolvarCard(12);
        card->setObjectName("deviceRow");
        card->setProperty("clientID", qstring(client.id.uuidString()));
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(14, 14, 14, 14);
        line->setSpacing(12);
        line->addWidget(symbolLabel("laptopcomputer.and.iphone", ServerTheme::textSecondary(), 20));
        auto* words = new QVBoxLayout();
        words->setSpacing(3);
        words->addWidget(makeLabel(qstring(client.label), ServerTheme::body(), ServerTheme::textPrimary()));
        words->addWidget(makeLabel(qstring(client.id.uuidString()),
                                   ServerTheme::system(10, QFont::Normal, true),
                                   ServerTheme::textTertiary()));
        // A client without a recorded time gets no line at all, not an empty one.
        if (client.lastSeenAt) {
            auto* seen = makeLabel(fill(localized("Last seen %@"), {formatDate(*client.lastSeenAt)}),
                                   ServerTheme::system(10), ServerTheme::textTertiary());
            seen->setObjectName("lastSeen");
            words->addWidget(seen);
        }
        line->addLayout(words, 1);
        auto* revokeButton = new TolvarButton(localized("Revoke"), TolvarButton::Style::secondary);
        revokeButton->setObjectName("revoke");
        // The client is captured by value, so the handler does not depend on the view's list,
        // which may have changed by the time of the click.
        QObject::connect(revokeButton, &QPushButton::clicked, &view_, [this, client] { revoke(client); });
        line->addWidget(revokeButton);
        layout->addWidget(card);
    }
}

} // namespace tolvar
