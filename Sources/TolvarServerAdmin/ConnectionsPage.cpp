/*
 * Draws the page that tells devices how to reach the server, and runs the actions behind its
 * buttons. Each render reduces the host state, the external endpoint and the LAN addresses to a
 * list of strings; a list equal to the last one only swaps in new QR images, a different one
 * rebuilds the widgets. Saving, testing and removing the external address go through the store
 * that the view opens, and the view is then refreshed or redrawn. The test is asynchronous:
 * verifyWANEndpoint sends the request, finishWANVerification records the outcome, and a flag in
 * the view blocks a second test in between. The typed address is kept in the view, so it outlasts
 * the field that a rebuild replaces.
 */
#include "ConnectionsPage.hpp"

#include "AdminView.hpp"
#include "ConnectionQRCode.hpp"
#include "LocalLANAddresses.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include "Model/ServerAccessContracts.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

namespace {

// The symbol scaled to fit 104 by 104 without smoothing, so the modules stay sharp, with 7 of white
// margin on a white plate of corner radius 10 (painted here: a style sheet per row costs more than
// the rest of the row).
QPixmap qrPlate(const QImage& symbol) {
    // The side is the 104 of the symbol plus 7 on both sides: 7 + 104 + 7 = 118. lanRow fixes its
    // label to the same size, so the two must change together.
    QPixmap plate(118, 118);
    // Transparent first, so that the corners outside the rounded path show the card behind the
    // plate.
    plate.fill(Qt::transparent);
    QPainter painter(&plate);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 118, 118), 10, 10);
    painter.fillPath(path, Qt::white);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // A symbol 25 modules wide arrives as 250 pixels and leaves as 104, about 4.16 pixels a
    // module, so modules come out 4 or 5 pixels wide but keep hard edges. ConnectionQRCode makes
    // square images, for which the centring below adds 0 to the margin of 7.
    const auto scaled = symbol.scaled(104, 104, Qt::KeepAspectRatio, Qt::FastTransformation);
    painter.drawImage(QPoint(7 + (104 - scaled.width()) / 2, 7 + (104 - scaled.height()) / 2), scaled);
    return plate;
}

// An https origin: no user, password, query or fragment, and no path beyond "/"; a port is fine.
bool isPlainHTTPSOrigin(const QString& text) {
    // Strict mode makes malformed text invalid, where the tolerant default would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
        return false;
    // A URL can be valid and carry the https scheme without naming a host, so this needs its own
    // check.
    if (url.host().isEmpty()) return false;
    // hasQuery and hasFragment are true even for a bare "?" or "#" with nothing after it, so those
    // endings are refused too.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    return url.path().isEmpty() || url.path() == QStringLiteral("/");
}

// The LAN addresses of the server's port with their QR plates, in the same order; a plate is
// absent where the address cannot be encoded.
struct LANAddresses {
    QStringList urls;
    std::vector<std::optional<QPixmap>> codes;
};

// A source set in the view replaces the machine's own addresses; an empty one falls back to
// LocalLANAddresses.
LANAddresses lanAddresses(const AdminView::LANAddressSource& source) {
    LANAddresses lan;
    lan.urls = source ? source(ServerHostRuntime::kServerPort)
                      : LocalLANAddresses::endpoints(ServerHostRuntime::kServerPort);
    // One entry is pushed for every address, even when there is no image. Both lists so keep the
    // same length, which shownState and render rely on when they index urls by a position in
    // codes.
    for (const auto& url : lan.urls) {
        const auto code = ConnectionQRCode::image(url);
        lan.codes.push_back(code ? std::optional(qrPlate(*code)) : std::nullopt);
    }
    return lan;
}

// Everything the page's widgets show, as text: equal lists draw equal pages.
QStringList shownState(const ServerHostRuntime& host, const std::optional<ServerEndpoint>& external,
                       bool wanVerificationInProgress, const LANAddresses& lan) {
    // The language comes first because the labels are localized: switching it has to rebuild the
    // page even when no address changed. Anything new that the widgets show and that can change
    // must be added here, or render will take the old widgets for current ones.
    QStringList shown{ServerLocalization::id(ServerLocalization::shared().resolvedLanguage()),
                      host.localHealthCheckPassed() ? "ready" : "not ready", host.pairingCode().value_or("-"),
                      external ? qstring(json::dump(external->toJSON())) : "-",
                      wanVerificationInProgress ? "testing" : "idle"};
    // Only the presence of an image is listed, since a row with a QR label is built differently
    // from one without. Two addresses give 5 + 2 * 2 = 9 entries; a server that is not ready gives
    // just the first 5.
    for (std::size_t i = 0; i < lan.codes.size(); ++i)
        shown << lan.urls[int(i)] << (lan.codes[i] ? "image" : "none");
    return shown;
}

// The text is fixed apart from its language, so it needs no entry of its own in shownState.
void addConnectSteps(QVBoxLayout* layout) {
    layout->addWidget(oneLine(
        makeLabel(localized("Connect a Device"), ServerTheme::groupTitle(), ServerTheme::textPrimary())));
    auto* steps = new TolvarCard(14);
    steps->setObjectName("connectSteps");
    auto* stepsLayout = new QVBoxLayout(steps);
    stepsLayout->setContentsMargins(14, 14, 14, 14);
    stepsLayout->setSpacing(8);
    for (const auto* step : {"1. Open Tolvar on macOS, Windows, or iPhone.",
                             "2. Add a Tolvar Server and scan the QR code or enter a local address.",
                             "3. Confirm the pairing code shown above.",
                             "4. Browse and play your library after pairing completes."})
        stepsLayout->addWidget(makeLabel(localized(step), ServerTheme::body(), ServerTheme::textPrimary()));
    layout->addWidget(steps);
}

} // namespace

ConnectionsPage::ConnectionsPage(AdminView& view) : AdminPage(view) {}

// The replies belong to a manager whose parent is the view, while their finished handler captures
// this page. Without the disconnect, an answer that came after the page was gone would call into a
// destroyed object.
ConnectionsPage::~ConnectionsPage() {
    // A test still under way ends with the window, without writing its outcome.
    if (network_)
        for (auto* reply : network_->findChildren<QNetworkReply*>())
            reply->disconnect(&view_);
}

// Setting equal text would still move the cursor to the end, so it is skipped. The field is null
// before the first form is built and while the server is not ready; the call then does nothing.
void ConnectionsPage::showWANEndpointText(const QString& text) {
    if (wanField_ && wanField_->text() != text) wanField_->setText(text);
}

void ConnectionsPage::copyLANEndpoint(const QString& url) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(url);
    view_.say("LAN address copied.");
}

// Takes the text from the view, which the field's textEdited handler keeps up to date, and trims
// blanks around it. Text that is not a plain origin is answered with a message and leaves the
// store untouched.
void ConnectionsPage::saveWANEndpoint() {
    const auto text = view_.wanEndpointText_.trimmed();
    if (!isPlainHTTPSOrigin(text)) {
        view_.say(QStringLiteral("External access must be a plain HTTPS origin, such as ") +
                  AdminView::kExampleHTTPSOrigin + QStringLiteral("."));
        return;
    }
    // The record is written as configured with both optional fields empty, so saving carries over
    // no outcome of an earlier test, even when the address is the same.
    try {
        // Stored as typed: the scheme keeps its letter case, a trailing "/" stays.
        view_.openStore()->upsertServerEndpoint(ServerEndpoint{ServerEndpointKind::wan, text.toStdString(),
                                                               ServerEndpointState::configured, std::nullopt,
                                                               std::nullopt});
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.refresh(true);
    view_.say("External HTTPS address saved. Test it after your proxy and certificate are ready.");
}

// Tests the stored address, not the text in the field: an edit has to be saved before it can be
// tested. With no stored address, or with a test already running, the call does nothing.
void ConnectionsPage::verifyWANEndpoint() {
    const auto tested = view_.externalEndpoint();
    if (!tested || view_.wanVerificationInProgress_) return;
    // Set before the redraw below, which reads it to disable the test button and show the progress
    // bar.
    view_.wanVerificationInProgress_ = true;
    view_.say("Testing the external HTTPS address\u2026");
    view_.render();
    QUrl url(qstring(tested->url));
    // Origins with and without the trailing "/" ask the same path.
    auto path = url.path();
    // An empty path becomes "/" and then "/healthz"; a path of "/" goes straight to "/healthz".
    if (!path.endsWith('/')) path += '/';
    url.setPath(path + QStringLiteral("healthz"));
    QNetworkRequest request(url);
    // With the time-out, a host that stays silent still ends in finished, which is what clears the
    // in-progress flag.
    request.setTransferTimeout(view_.wanTestTimeoutMilliseconds_);
    // Created at the first test and reused by later ones; the view owns it as its parent.
    if (!network_) network_ = new QNetworkAccessManager(&view_);
    auto* reply = network_->get(request);
    // The endpoint is captured by value because the local is gone when the answer arrives, and the
    // outcome must be matched to the address that was really asked.
    QObject::connect(reply, &QNetworkReply::finished, &view_, [this, reply, endpoint = *tested] {
        // A reply must not be deleted directly inside its own signal handler; deleteLater keeps it
        // valid for the reads below.
        reply->deleteLater();
        std::optional<QString> failure;
        // The attribute is invalid when no HTTP answer arrived, for instance after a failed name
        // lookup or a refused connection.
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Checked before the status: a transfer can time out after the headers came in, and its
        // 200 would otherwise count as a success.
        if (reply->error() == QNetworkReply::OperationCanceledError) {
            // Only the transfer time-out cancels; Qt would call it "Operation canceled".
            failure = QCoreApplication::translate("QAbstractSocket", "Socket operation timed out");
        } else if (!status.isValid()) {
            failure = reply->errorString();
        } else if (status.toInt() != 200) {
            // Qt describes 4xx and 5xx answers itself; other statuses are not errors to it.
            failure = reply->error() != QNetworkReply::NoError
                          ? reply->errorString()
                          : QStringLiteral("HTTP %1 %2")
                                .arg(status.toInt())
                                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        }
        finishWANVerification(endpoint, failure);
    });
}

// Runs once a test has ended; an empty failure means success. It stores the outcome only if the
// tested address is still the stored one, and each way out redraws or refreshes the view so that
// the progress bar goes away.
void ConnectionsPage::finishWANVerification(const ServerEndpoint& tested,
                                            const std::optional<QString>& failure) {
    // Cleared before anything can return or throw, so that no path leaves the test button disabled
    // for good.
    view_.wanVerificationInProgress_ = false;
    const QString format = failure
                               ? QStringLiteral("HTTPS health check failed: %@")
                               : QStringLiteral("HTTPS health check succeeded. This address is reachable; "
                                                "it becomes trusted only after a paired client verifies "
                                                "this Server instance.");
    // The format and its values are kept apart because say takes them separately, while the store
    // gets the finished text.
    const QStringList values = failure ? QStringList{*failure} : QStringList{};
    // The stored diagnostic keeps the language of the test.
    const auto text = fill(localized(format), values);
    try {
        const auto store = view_.openStore();
        // A late outcome: the address was removed or replaced while the request ran, and writing
        // would bring the old address back.
        bool current = false;
        // The comparison is of exact strings, and without a stored external address the result
        // stays false. If the address was saved again with a trailing "/" during the test, it
        // counts as another address and the outcome is dropped.
        for (const auto& endpoint : store->serverEndpoints())
            if (endpoint.kind == ServerEndpointKind::wan) current = endpoint.url == tested.url;
        if (!current) {
            view_.render();
            return;
        }
        // A failure leaves the state at configured and a success raises it to reachable; the text
        // goes along as the diagnostic in both cases.
        store->upsertServerEndpoint(
            ServerEndpoint{ServerEndpointKind::wan, tested.url,
                           failure ? ServerEndpointState::configured : ServerEndpointState::reachable,
                           std::nullopt, text.toStdString()});
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        view_.render();
        return;
    }
    view_.say(format, values);
    view_.refresh(true);
}

// Does not stop a running test. Its outcome is dropped later, when finishWANVerification no longer
// finds the address in the store.
void ConnectionsPage::removeWANEndpoint() {
    try {
        view_.openStore()->removeServerEndpoint(ServerEndpointKind::wan);
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.refresh(true);
    view_.say("External address removed. It will no longer be offered to devices.");
}

void ConnectionsPage::render() {
    auto* layout = content_;
    const auto& host = ServerHostRuntime::shared();
    // Listed and drawn again at every redraw; the widgets are rebuilt only when what they show
    // changed, since building them costs far more than the addresses and images.
    const auto lan = host.localHealthCheckPassed() ? lanAddresses(view_.lanAddressSource_) : LANAddresses{};
    // The addresses are left empty while the health check has not passed, so no address is listed
    // and no image is drawn for a page that would not show them.
    const auto shown = shownState(host, view_.externalEndpoint(), view_.wanVerificationInProgress_, lan);
    // The layout is checked as well, because an equal list says nothing about whether the widgets
    // are still there.
    if (shown == connectionsShown_ && !layout->isEmpty()) {
        refreshQRCodes(lan.codes);
        return;
    }
    connectionsShown_ = shown;
    // The old labels go with the layout; lanRow fills the list again as it builds the rows.
    lanQRCodes_.clear();

    // A redraw replaces the field; typing in it goes on where it was.
    const bool typing = wanField_ && wanField_->hasFocus();
    // Focus and cursor have to be read before clearLayout removes the field. The text needs no
    // saving, since the new field is filled from the view.
    const int cursor = wanField_ ? wanField_->cursorPosition() : 0;
    wanField_ = nullptr;
    clearLayout(layout);
    layout->addWidget(makeLabel(localized("Use a local address to add this Server in Tolvar. Pairing remains "
                                          "required; the QR code contains no credential."),
                                ServerTheme::body(), ServerTheme::textSecondary()));
    // The page ends here while the server is not ready: no rows, no external section and no field,
    // so wanField_ stays null.
    if (!host.localHealthCheckPassed()) {
        layout->addWidget(
            emptyState(localized("Server is not ready for connections"), "network.slash",
                       localized("Start the Server and wait for its local health check to pass.")));
        return;
    }
    layout->addWidget(oneLine(
        makeLabel(localized("Local Network"), ServerTheme::groupTitle(), ServerTheme::textPrimary())));
    for (std::size_t i = 0; i < lan.codes.size(); ++i)
        layout->addWidget(lanRow(lan.urls[int(i)], lan.codes[i], host.pairingCode()));

    renderExternalAccess(layout);
    // externalEndpointForm has set wanField_ to the new field by now. Without this step a redraw
    // in the middle of typing, such as the one after a test ends, would take the focus away.
    if (typing && wanField_) {
        wanField_->setFocus();
        wanField_->setCursorPosition(cursor);
    }
    addConnectSteps(layout);
}

// Only the images change when the page shows the same addresses again.
void ConnectionsPage::refreshQRCodes(const std::vector<std::optional<QPixmap>>& codes) {
    // The label index moves on only at rows with an image, because rows without one added no
    // label. With image, none, image, the first row uses label 0 and the third uses label 1.
    for (std::size_t i = 0, label = 0; i < codes.size(); ++i)
        if (codes[i] && label < lanQRCodes_.size() && lanQRCodes_[label])
            lanQRCodes_[label++]->setPixmap(*codes[i]);
}

// One LAN address: its QR code when it has one, the address, a copy button and the pairing code.
QWidget* ConnectionsPage::lanRow(const QString& url, const std::optional<QPixmap>& code,
                                 const std::optional<QString>& pairingCode) {
    auto* card = new TolvarCard(14);
    card->setObjectName("lanRow");
    card->setProperty("url", url);
    auto* rowLayout = new QHBoxLayout(card);
    rowLayout->setContentsMargins(14, 14, 14, 14);
    rowLayout->setSpacing(18);
    if (code) {
        auto* qr = new QLabel();
        qr->setObjectName("lanQRCode");
        qr->setPixmap(*code);
        qr->setFixedSize(118, 118);
        rowLayout->addWidget(qr, 0, Qt::AlignVCenter);
        // Added in row order, which refreshQRCodes depends on to give each label the image of its
        // own address.
        lanQRCodes_.push_back(qr);
    }
    auto* cardLayout = new QVBoxLayout();
    cardLayout->setSpacing(8);
    rowLayout->addLayout(cardLayout, 1);
    cardLayout->addWidget(oneLine(selectable(
        makeLabel(url, ServerTheme::system(20, QFont::Normal, true), ServerTheme::textPrimary()))));
    auto* line = row(8);
    auto* copy = new TolvarButton(localized("Copy Address"), TolvarButton::Style::secondary);
    copy->setObjectName("copyLANAddress");
    // The address is captured by value: the parameter is a reference into a list that is local to
    // render, and the click comes long after.
    QObject::connect(copy, &QPushButton::clicked, &view_, [this, url] { copyLANEndpoint(url); });
    line->addWidget(copy);
    if (pairingCode)
        line->addWidget(
            oneLine(makeLabel(fill(localized("Pairing code: %@"), {*pairingCode}),
                              ServerTheme::system(13, QFont::Medium, true), ServerTheme::textPrimary())));
    line->addStretch();
    cardLayout->addLayout(line);
    return card;
}

// The remove button exists only with a stored address, while the form is shown either way, so that
// an address can be entered or replaced.
void ConnectionsPage::renderExternalAccess(QVBoxLayout* layout) {
    layout->addWidget(oneLine(
        makeLabel(localized("External Access"), ServerTheme::groupTitle(), ServerTheme::textPrimary())));
    if (const auto endpoint = view_.externalEndpoint()) {
        layout->addWidget(externalEndpointCard(*endpoint));
        auto* remove = new QPushButton(localized("Remove External Address"));
        remove->setObjectName("removeWANEndpoint");
        ServerTheme::styleDestructive(remove);
        QObject::connect(remove, &QPushButton::clicked, &view_, [this] { removeWANEndpoint(); });
        layout->addWidget(remove, 0, Qt::AlignLeft);
    } else {
        auto* card = new TolvarCard(14);
        card->setObjectName("externalNotConfigured");
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(14, 14, 14, 14);
        cardLayout->addWidget(
            makeLabel(localized("Not configured. Remote access requires a separately verified "
                                "HTTPS endpoint; it is not enabled automatically."),
                      ServerTheme::body(), ServerTheme::textSecondary()));
        layout->addWidget(card);
    }
    auto* box = new TolvarGroupBox(localized("Configure External Address"));
    box->setObjectName("configureExternalAddress");
    box->content()->addWidget(externalEndpointForm());
    layout->addWidget(box);
}

QWidget* ConnectionsPage::externalEndpointCard(const ServerEndpoint& endpoint) {
    auto* card = new TolvarCard(14);
    card->setObjectName("externalEndpointCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    layout->addWidget(oneLine(selectable(makeLabel(
        qstring(endpoint.url), ServerTheme::system(13, QFont::Normal, true), ServerTheme::textPrimary()))));
    // Empty without a time of verification, so that the second placeholder of the status line
    // vanishes and only the state remains.
    const auto suffix = endpoint.lastVerifiedAt
                            ? fill(localized(" \u00b7 verified %@"), {formatDate(*endpoint.lastVerifiedAt)})
                            : QString();
    auto* status =
        makeLabel(fill(localized("Status: %@%@"),
                       {localized(qstring(std::string(tolvar::rawValue(endpoint.state)))), suffix}),
                  ServerTheme::system(11), ServerTheme::textSecondary());
    status->setObjectName("externalEndpointStatus");
    layout->addWidget(status);
    // Shown as stored, without another translation: after a change of language the status above
    // follows it, but this text stays in the language of the test.
    if (endpoint.diagnostic) {
        auto* diagnostic =
            makeLabel(qstring(*endpoint.diagnostic), ServerTheme::system(11), ServerTheme::textTertiary());
        diagnostic->setObjectName("externalEndpointDiagnostic");
        layout->addWidget(diagnostic);
    }
    return card;
}

QWidget* ConnectionsPage::externalEndpointForm() {
    auto* form = new QWidget();
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    auto* field = new QLineEdit(view_.wanEndpointText_);
    field->setObjectName("wanEndpointField");
    field->setPlaceholderText(QString::fromLatin1(AdminView::kExampleHTTPSOrigin));
    // textEdited reports only what the user types. Text set by showWANEndpointText does not come
    // back through here to overwrite the view's copy.
    QObject::connect(field, &QLineEdit::textEdited, &view_,
                     [this](const QString& text) { view_.wanEndpointText_ = text; });
    // From here on showWANEndpointText and the focus handling in render reach this field; the
    // pointer becomes null by itself when the field is deleted.
    wanField_ = field;
    layout->addWidget(field);
    auto* buttons = row(8);
    auto* save = new TolvarButton(localized("Save HTTPS Address"), TolvarButton::Style::secondary);
    save->setObjectName("saveWANEndpoint");
    QObject::connect(save, &QPushButton::clicked, &view_, [this] { saveWANEndpoint(); });
    buttons->addWidget(save);
    auto* test = new TolvarButton(localized("Test HTTPS Connection"), TolvarButton::Style::secondary);
    test->setObjectName("verifyWANEndpoint");
    // Follows the same two conditions as the early return in verifyWANEndpoint, so the button is
    // enabled only when a click would start a test.
    test->setEnabled(!view_.wanVerificationInProgress_ && view_.externalEndpoint().has_value());
    QObject::connect(test, &QPushButton::clicked, &view_, [this] { verifyWANEndpoint(); });
    buttons->addWidget(test);
    if (view_.wanVerificationInProgress_) {
        auto* progress = new QProgressBar();
        progress->setObjectName("wanVerificationProgress");
        // A range of 0 to 0 makes Qt show a busy indicator, as the length of the request is
        // unknown.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(60, 6);
        buttons->addWidget(progress, 0, Qt::AlignVCenter);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    for (const auto& [text, color] :
         {std::pair{
              localized("This only records and tests an HTTPS address. You must configure a reverse proxy, "
                        "DNS, router port forwarding, and certificate separately. A successful test marks "
                        "the address reachable, not trusted; paired clients verify the Server identity "
                        "before automatic use."),
              ServerTheme::textSecondary()},
          std::pair{
              localized("After the test passes, enter the same HTTPS URL as the Public URL in the Tolvar "
                        "client. The client prefers the LAN address and uses this public address only "
                        "when needed."),
              ServerTheme::textTertiary()}}) {
        auto* caption = makeLabel(text, ServerTheme::system(11), color);
        layout->addWidget(caption);
    }
    return form;
}

} // namespace tolvar
