/*
 * Draws the start page in two forms: an onboarding screen whose changing parts are kept in members
 * and updated in place, and a dashboard that render() clears and builds anew. Both take their
 * content from view_ and the shared ServerHostRuntime. The dashboard shows three summary cards,
 * then a setup panel chosen by the server's state, then the scan status. Buttons pass their action
 * to the view or the runtime and leave the redrawing to a later call.
 */
#include "OverviewPage.hpp"

#include "AdminView.hpp"
#include "LocalLANAddresses.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <array>
#include <tuple>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

namespace {

QVBoxLayout* onboardingBrand() {
    auto* brand = new QVBoxLayout();
    brand->setSpacing(14);
    // The mark keeps its own size and is centred by its alignment; the text below fills the width
    // and centres its letters instead.
    brand->addWidget(new ServerBrandMark(88), 0, Qt::AlignHCenter);
    auto* eyebrow = makeLabel(localized("TOLVAR / PRIVATE MUSIC SERVER"), ServerTheme::eyebrow(),
                              ServerTheme::textTertiary());
    eyebrow->setAlignment(Qt::AlignCenter);
    brand->addWidget(eyebrow);
    return brand;
}

QVBoxLayout* onboardingHeading() {
    auto* heading = new QVBoxLayout();
    heading->setSpacing(9);
    auto* title = makeLabel(keyText(Key::setupServer), ServerTheme::display(), ServerTheme::textPrimary());
    title->setAlignment(Qt::AlignCenter);
    heading->addWidget(title);
    auto* intro = makeLabel(localized("Turn this computer into your private music library. Your music files "
                                      "stay on this computer; Tolvar Server only indexes and streams them to "
                                      "paired devices."),
                            ServerTheme::body(), ServerTheme::textSecondary());
    intro->setAlignment(Qt::AlignCenter);
    // At most 540 wide and as tall as its wrapped lines need in the language in effect.
    auto* introRow = row(0);
    introRow->addStretch();
    intro->setMaximumWidth(540);
    intro->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The factor of 1 against the stretches' 0 gives the text all the width until it reaches 540;
    // only what is left beyond that goes to the two sides. In a row of 700 that leaves 80 on each.
    introRow->addWidget(intro, 1);
    introRow->addStretch();
    heading->addLayout(introRow);
    return heading;
}

// One numbered step: its number, its title and a line under the title.
QWidget* onboardingStep(const std::array<const char*, 3>& texts) {
    auto* step = new QWidget();
    auto* stepLayout = new QHBoxLayout(step);
    stepLayout->setContentsMargins(16, 13, 16, 13);
    stepLayout->setSpacing(13);
    // The step number is shown as given, while the two texts below go through localized(), so they
    // must match the translation keys exactly.
    auto* number =
        makeLabel(texts[0], ServerTheme::system(10, QFont::Medium, true), ServerTheme::textTertiary());
    number->setFixedSize(22, 18);
    number->setAlignment(Qt::AlignCenter);
    // Aligned to the top so that the number stays beside the title and does not sink to the middle
    // of both lines.
    stepLayout->addWidget(number, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout();
    words->setSpacing(3);
    // Pairs each text with its look: the title bold and in the primary colour, the explanation
    // smaller and dimmer.
    for (const auto& [text, font, color] :
         {std::tuple{texts[1], ServerTheme::system(13, QFont::DemiBold), ServerTheme::textPrimary()},
          std::tuple{texts[2], ServerTheme::system(11), ServerTheme::textSecondary()}}) {
        auto* label = makeLabel(localized(text), font, color);
        label->setWordWrap(false);
        words->addWidget(label);
    }
    stepLayout->addLayout(words, 1);
    return step;
}

QWidget* onboardingSteps() {
    auto* steps = new TolvarCard(16);
    steps->setFixedWidth(520);
    auto* stepsLayout = new QVBoxLayout(steps);
    stepsLayout->setContentsMargins(0, 0, 0, 0);
    stepsLayout->setSpacing(0);
    // The texts are keys for onboardingStep(), which translates them; changing the wording here
    // also changes what is looked up.
    const std::array<std::array<const char*, 3>, 3> texts{{
        {"01", "Choose your music folder", "The original files stay exactly where they are."},
        {"02", "Build a read-only index", "Tolvar reads metadata, cover art and technical details."},
        {"03", "Pair a Tolvar device", "Use a local address and the one-time pairing code."},
    }};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Dividers go between steps only, so three steps get two.
        if (i > 0) {
            // The divider starts under the step's title, past its number.
            auto* divider = new QFrame();
            divider->setFixedHeight(1);
            divider->setStyleSheet(
                QStringLiteral("background: %1; margin-left: 49px;").arg(ServerTheme::border().name()));
            stepsLayout->addWidget(divider);
        }
        stepsLayout->addWidget(onboardingStep(texts[i]));
    }
    return steps;
}

} // namespace

// Labels that change later are kept in members: showMessage() and renderOnboardingServer() write
// to them. The rest of the screen is fixed once built, including its language.
QWidget* OverviewPage::buildOnboarding() {
    auto* onboarding = new QWidget();
    onboarding->setObjectName("onboarding");
    auto* layout = new QVBoxLayout(onboarding);
    layout->setContentsMargins(42, 42, 42, 42);
    layout->setSpacing(24);
    // This stretch and the one at the end share the spare height and so keep the content in the
    // vertical middle.
    layout->addStretch();
    layout->addLayout(onboardingBrand());
    layout->addLayout(onboardingHeading());
    layout->addWidget(onboardingSteps(), 0, Qt::AlignHCenter);
    auto* choose = new TolvarButton(keyText(Key::chooseMusicFolder), TolvarButton::Style::primary);
    choose->setObjectName("chooseMusicFolder");
    QObject::connect(choose, &QPushButton::clicked, &view_, [this] { view_.addMusicFolder(); });
    layout->addWidget(choose, 0, Qt::AlignHCenter);
    // Starts empty and takes its text from showMessage(); it is selectable so that an error can be
    // copied.
    onboardingMessage_ = selectable(
        makeLabel(QString(), ServerTheme::system(11, QFont::Normal, true), ServerTheme::textTertiary()));
    onboardingMessage_->setObjectName("onboardingMessage");
    onboardingMessage_->setAlignment(Qt::AlignCenter);
    layout->addWidget(onboardingMessage_);
    // A server still runs when the last folder was removed: its state and its Stop stay in reach.
    onboardingServer_ = new QWidget();
    onboardingServer_->setObjectName("onboardingServer");
    auto* server = row(10);
    server->setContentsMargins(0, 0, 0, 0);
    onboardingServerStatus_ =
        makeLabel(QString(), ServerTheme::system(11, QFont::Medium), ServerTheme::textSecondary());
    onboardingServerStatus_->setObjectName("onboardingServerStatus");
    server->addWidget(onboardingServerStatus_);
    auto* stop = new TolvarButton(keyText(Key::stopServer), TolvarButton::Style::secondary);
    stop->setObjectName("onboardingStopServer");
    QObject::connect(stop, &QPushButton::clicked, &view_, [this] { view_.stopServer(); });
    server->addWidget(stop);
    onboardingServer_->setLayout(server);
    // Hidden until renderOnboardingServer() finds a server process.
    onboardingServer_->hide();
    layout->addWidget(onboardingServer_, 0, Qt::AlignHCenter);
    layout->addStretch();
    return onboarding;
}

void OverviewPage::showMessage(const QString& text) {
    // The label is null until the onboarding screen is built; a message before that is not kept
    // for later.
    if (onboardingMessage_) onboardingMessage_->setText(text);
}

// Shows the server line exactly while a process exists. The status text is left alone when there
// is none, since the line is hidden then and gets fresh text before it is shown again.
void OverviewPage::renderOnboardingServer() {
    if (!onboardingServer_) return;
    const bool running = ServerHostRuntime::shared().process() != nullptr;
    if (running) onboardingServerStatus_->setText(localized(view_.serverStatusLabel()));
    onboardingServer_->setVisible(running);
}

// Builds the panel for one state. The state is compared as an untranslated word, and only the
// title and texts are localized. The last branch takes whatever the first three do not, so a new
// state needs a title and a branch of its own.
QWidget* OverviewPage::setupStatus() {
    const auto& host = ServerHostRuntime::shared();
    const auto state = view_.setupState();
    QString title;
    if (state == "Stopped") title = localized("Server is stopped");
    if (state == "Starting") title = localized("Starting Server");
    if (state == "Checking") title = localized("Checking local connection");
    if (state == "Pairing") title = localized("Pair a device on this LAN");
    auto* box = new TolvarGroupBox(title);
    box->setObjectName("setupStatus");
    auto* content = box->content();
    const auto caption = [](const QString& text, const QColor& color) {
        return selectable(makeLabel(text, ServerTheme::system(11), color));
    };
    if (state == "Stopped") {
        content->addWidget(makeLabel(
            localized("Start the Server to make this library available to Tolvar on your local network."),
            ServerTheme::body(), ServerTheme::textPrimary()));
    } else if (state == "Starting") {
        content->setSpacing(5);
        content->addWidget(makeLabel(localized("Waiting for the local listener to become ready\u2026"),
                                     ServerTheme::body(), ServerTheme::textPrimary()));
        // Present only when the runtime has something to report about the start; otherwise the
        // waiting text stands alone.
        if (host.startupDiagnostic()) {
            auto* line = caption(*host.startupDiagnostic(), ServerTheme::warning());
            line->setObjectName("startupDiagnostic");
            content->addWidget(line);
        }
    } else if (state == "Checking") {
        content->setSpacing(5);
        // A reported problem appears in the warning colour, while a check without one gets a
        // neutral progress line. Both carry the same object name, so a lookup finds the line in
        // either case.
        auto* line =
            host.localHealthDiagnostic()
                ? caption(localizedValue(*host.localHealthDiagnostic()), ServerTheme::warning())
                : caption(localized("Checking the local Server\u2026"), ServerTheme::textSecondary());
        line->setObjectName("localHealthDiagnostic");
        content->addWidget(line);
        auto* retry = new TolvarButton(localized("Retry local check"), TolvarButton::Style::secondary);
        retry->setObjectName("retryLocalCheck");
        // Needs no capture, as the runtime is reached through shared(). The view is only the
        // context that ends the connection when it goes.
        QObject::connect(retry, &QPushButton::clicked, &view_,
                         [] { ServerHostRuntime::shared().verifyLocalHealth(); });
        content->addWidget(retry, 0, Qt::AlignLeft);
    } else {
        content->setSpacing(7);
        content->addWidget(caption(localized("In Tolvar, add this Server using one of these local addresses, "
                                             "then enter the pairing code."),
                                   ServerTheme::textSecondary()));
        // Read at each redraw, so the list shows the network as it was then. An empty list gives
        // the warning, and the loop below adds nothing.
        const auto urls = LocalLANAddresses::endpoints(ServerHostRuntime::kServerPort);
        if (urls.isEmpty())
            content->addWidget(
                caption(localized("No active IPv4 LAN address was found. Connect to Wi-Fi or Ethernet, "
                                  "then reopen this window."),
                        ServerTheme::warning()));
        for (const auto& url : urls) {
            auto* line = row(8);
            auto* address = selectable(
                makeLabel(url, ServerTheme::system(13, QFont::Normal, true), ServerTheme::textPrimary()));
            // Kept on one line, so a long URL is not broken in the middle.
            address->setWordWrap(false);
            line->addWidget(address);
            auto* copy = new TolvarButton(localized("Copy Address"), TolvarButton::Style::secondary);
            // The URL is captured by value: the list it comes from is gone by the time the button
            // is clicked.
            QObject::connect(copy, &QPushButton::clicked, &view_,
                             [this, url] { view_.copyLANEndpoint(url); });
            line->addWidget(copy);
            line->addStretch();
            content->addLayout(line);
        }
        // Either a large code or, until the runtime has one, a small waiting line. Both end up as
        // "pairingCode", so the name alone does not prove that a code exists.
        QLabel* code = nullptr;
        if (host.pairingCode())
            code = selectable(makeLabel(fill(localized("Pairing code: %@"), {*host.pairingCode()}),
                                        ServerTheme::system(20, QFont::DemiBold, true),
                                        ServerTheme::textPrimary()));
        else
            code = caption(localized("Preparing a pairing code\u2026"), ServerTheme::textSecondary());
        code->setObjectName("pairingCode");
        content->addWidget(code);
    }
    return box;
}

// Empties the layout and builds everything again, so no pointer to a dashboard widget may be kept
// between calls.
void OverviewPage::render() {
    auto* layout = content_;
    clearLayout(layout);
    const auto& host = ServerHostRuntime::shared();
    auto* cards = row(14);
    // A passed health check wins over the mere existence of a process: passed is "Ready", a
    // process without a passed check is "Starting", neither is "Stopped". The word stays
    // untranslated here because the tint is chosen by it; translation happens when the card is
    // filled.
    const QString server = host.localHealthCheckPassed() ? "Ready" : host.process() ? "Starting" : "Stopped";
    const auto serverTint = server == "Ready"      ? ServerTheme::success()
                            : server == "Starting" ? ServerTheme::warning()
                                                   : ServerTheme::textTertiary();
    const std::array<std::tuple<QString, QString, QString, QColor>, 3> values{{
        {localized("Server"), localized(server), "server.rack", serverTint},
        {localized("Music"), fill(localized("%d tracks"), {num(view_.trackCount_)}), "music.note",
         ServerTheme::accent()},
        {localized("Devices"), fill(localized("%d paired"), {num(std::int64_t(view_.clients_.size()))}),
         "laptopcomputer.and.iphone", ServerTheme::accent()},
    }};
    for (const auto& [title, value, symbol, tint] : values) {
        auto* card = new TolvarCard(14);
        card->setObjectName("summaryCard");
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(16, 16, 16, 16);
        cardLayout->setSpacing(11);
        auto* tile = new QLabel();
        tile->setFixedSize(32, 32);
        tile->setAlignment(Qt::AlignCenter);
        tile->setPixmap(ServerTheme::symbol(symbol, tint, 18));
        QColor faint = tint;
        faint.setAlphaF(0.1f);
        // An alpha of 26 out of 255 is about a tenth, which makes the tile a pale ground for the
        // symbol drawn in the full tint.
        tile->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,26); border-radius: 9px;")
                                .arg(faint.red())
                                .arg(faint.green())
                                .arg(faint.blue()));
        cardLayout->addWidget(tile);
        auto* valueLabel = makeLabel(value, ServerTheme::metric(), ServerTheme::textPrimary());
        valueLabel->setObjectName("summaryValue");
        cardLayout->addWidget(valueLabel);
        // Upper-cased after translation, so the lookup still uses the key as written.
        cardLayout->addWidget(
            makeLabel(title.toUpper(), ServerTheme::eyebrow(), ServerTheme::textTertiary()));
        // Equal factors give the three cards the same share of the width, whatever the length of
        // their values.
        cards->addWidget(card, 1);
    }
    layout->addLayout(cards);
    layout->addWidget(setupStatus());
    // Without a recorded scan the page ends with the setup panel.
    if (!view_.scanRuns_.empty()) layout->addWidget(scanStatusView(view_.scanRuns_.front()));
}

} // namespace tolvar
