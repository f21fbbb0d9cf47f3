#include "AdminView.hpp"

#include "AdminSettings.hpp"
#include "ConnectionQRCode.hpp"
#include "LanguagePicker.hpp"
#include "LocalLANAddresses.hpp"
#include "LoginItem.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"
#include "SoftwareUpdateManager.hpp"

#include "Model/ServerAccessContracts.hpp"
#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryReconciler.hpp"
#include "Scanning/LibraryScanner.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <unistd.h>

#include <thread>

namespace tolvar {

namespace {

using Key = ServerLocalization::Key;

std::atomic<int> gIndexingRuns{0};

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString num(std::int64_t value) { return QString::number(value); }

bool isReadableFolder(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK | X_OK) == 0; }

QString displayName(const LibraryRoot& root) {
    auto name = root.url.filename().string();
    if (name.empty()) name = root.url.parent_path().filename().string();
    return qs(name);
}

// Standardised: absolute, "." and ".." resolved, no trailing separator.
QString standardized(const QString& path) {
    auto cleaned = QDir::cleanPath(QDir(path).absolutePath());
    return cleaned;
}

void clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Later: the widget may be the one whose signal is running now.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (auto* inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setPixmap(ServerTheme::symbol(name, color, size));
    label->setFixedSize(size, size);
    return label;
}

// Short texts that never wrap: a wrapping label is laid out again for every width the layout tries.
QLabel* oneLine(QLabel* label) {
    label->setWordWrap(false);
    return label;
}

// The symbol scaled to fit 104 by 104 without smoothing, so the modules stay sharp, with 7 of white
// margin on a white plate of corner radius 10 (painted here: a style sheet per row costs more than
// the rest of the row).
QPixmap qrPlate(const QImage& symbol) {
    QPixmap plate(118, 118);
    plate.fill(Qt::transparent);
    QPainter painter(&plate);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 118, 118), 10, 10);
    painter.fillPath(path, Qt::white);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const auto scaled = symbol.scaled(104, 104, Qt::KeepAspectRatio, Qt::FastTransformation);
    painter.drawImage(QPoint(7 + (104 - scaled.width()) / 2, 7 + (104 - scaled.height()) / 2), scaled);
    return plate;
}

QLabel* selectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The platform's empty-state view: a symbol, a title and a description, centred.
QWidget* emptyState(const QString& title, const QString& symbol, const QString& description) {
    auto* box = new QWidget();
    box->setObjectName("emptyState");
    auto* layout = new QVBoxLayout(box);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(8);
    auto* icon = symbolLabel(symbol, ServerTheme::textTertiary(), 40);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* titleLabel = makeLabel(title, ServerTheme::system(17, QFont::DemiBold), ServerTheme::textPrimary());
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    auto* detail = makeLabel(description, ServerTheme::body(), ServerTheme::textSecondary());
    detail->setAlignment(Qt::AlignCenter);
    layout->addWidget(detail);
    layout->setContentsMargins(0, 40, 0, 40);
    return box;
}

QString sectionTitle(AdminView::Section section) {
    constexpr std::array keys{Key::overview, Key::musicLibrary, Key::connections, Key::pairedDevices,
                              Key::settings};
    return keyText(keys[static_cast<std::size_t>(section)]);
}

QString sectionSymbol(AdminView::Section section) {
    constexpr std::array symbols{"rectangle.3.group.fill", "music.note.list", "network",
                                 "laptopcomputer.and.iphone", "gearshape.fill"};
    return QString::fromLatin1(symbols[static_cast<std::size_t>(section)]);
}

QString formatDate(Date date) {
    const auto when = QDateTime::fromMSecsSinceEpoch(qint64(date.secondsSince1970 * 1000.0));
    const QLocale locale;
    return locale.toString(when.date(), QLocale::ShortFormat) + " " +
           locale.toString(when.time(), QLocale::ShortFormat);
}

// An https origin: no user, password, query or fragment, and no path beyond "/"; a port is fine.
bool isPlainHTTPSOrigin(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
        return false;
    if (url.host().isEmpty()) return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    return url.path().isEmpty() || url.path() == QStringLiteral("/");
}

} // namespace

std::optional<AdminView::Section> AdminView::sectionFromRawValue(const QString& rawValue) {
    for (const auto section : kSections)
        if (AdminView::rawValue(section) == rawValue) return section;
    return std::nullopt;
}

QString AdminView::rawValue(Section section) {
    constexpr std::array raw{"overview", "library", "connections", "devices", "settings"};
    return QString::fromLatin1(raw[static_cast<std::size_t>(section)]);
}

bool AdminView::indexingInProgress() noexcept { return gIndexingRuns.load() > 0; }

QString AdminView::bundledServerExecutable() {
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return QFileInfo(self.symLinkTarget()).absolutePath() + "/tolvar-server";
}

AdminView::AdminView(QWidget* parent) : QWidget(parent) {
    auto settings = AdminSettings::open();
    databasePath_ =
        settings->value(AdminSettings::kDatabasePathKey, AdminSettings::defaultDatabasePath()).toString();
    serverExecutable_ = bundledServerExecutable();
    setMinimumSize(860, 620);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ServerTheme::background());
    setPalette(palette);
    buildShell();
    // Fixed texts are set when their widgets are made, so a new language makes the window afresh
    // before the redraw below; the picker whose signal runs now goes later.
    connect(&ServerLocalization::shared(), &ServerLocalization::preferenceChanged, this, [this] {
        auto* old = top_;
        layout()->removeWidget(old);
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
        buildShell();
    });

    auto& host = ServerHostRuntime::shared();
    connect(&host, &ServerHostRuntime::changed, this, [this] { render(); });
    connect(&host, &ServerHostRuntime::childEnded, this, [this](const QString& text) { setMessage(text); });
    connect(&ServerLocalization::shared(), &ServerLocalization::preferenceChanged, this,
            [this] { render(); });
    setUpdateManager(SoftwareUpdateManager::shared());

    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kPollIntervalMilliseconds);
    connect(pollTimer_, &QTimer::timeout, this, [this] { pollTick(); });
    pollTimer_->start();
    render();
}

AdminView::~AdminView() {
    // A test still under way ends with the window, without writing its outcome.
    if (network_)
        for (auto* reply : network_->findChildren<QNetworkReply*>())
            reply->disconnect(this);
}

std::unique_ptr<SQLiteLibraryStore> AdminView::openStore() const {
    return std::make_unique<SQLiteLibraryStore>(
        std::filesystem::path(AdminSettings::expandTilde(databasePath_).toStdString()));
}

void AdminView::setDatabasePath(const QString& path) {
    databasePath_ = path;
    AdminSettings::open()->setValue(AdminSettings::kDatabasePathKey, path);
    if (databasePathEdit_ && databasePathEdit_->text() != path) databasePathEdit_->setText(path);
}

void AdminView::setDailyScanTime(QTime time) {
    dailyScanTime_ = time;
    if (timeEdit_ && timeEdit_->time() != time) timeEdit_->setTime(time);
}

void AdminView::setMessage(const QString& text) {
    message_ = text;
    if (messageLabel_) messageLabel_->setText(text);
    if (onboardingMessage_) onboardingMessage_->setText(text);
    emit messageChanged(text);
}

void AdminView::selectSection(Section section) {
    const bool changed = section != selectedSection_;
    selectedSection_ = section;
    render();
    if (changed && section == Section::devices) refreshPairedClientsIfVisible(true);
}

bool AdminView::isScanning() const {
    if (manualScanInProgress_) return true;
    for (const auto& run : scanRuns_)
        if (run.status == "running") return true;
    return false;
}

QString AdminView::serverStatusLabel() const {
    const auto& host = ServerHostRuntime::shared();
    if (host.localHealthCheckPassed()) return QStringLiteral("Server ready");
    if (!host.process()) return QStringLiteral("Server offline");
    return QStringLiteral("Server starting");
}

QString AdminView::setupState() const {
    const auto& host = ServerHostRuntime::shared();
    if (!host.process()) return QStringLiteral("Stopped");
    if (!host.isReady()) return QStringLiteral("Starting");
    if (!host.localHealthCheckPassed()) return QStringLiteral("Checking");
    return QStringLiteral("Pairing");
}

// --- Lifecycle and refresh ---

void AdminView::viewDidAppear() {
    if (appeared_) return;
    appeared_ = true;
    loginItemEnabled_ = LoginItem::isEnabled();
    refresh(false);
    ServerHostRuntime::shared().refreshFirewallStatus();
    if (loginItemEnabled_ && !roots_.empty()) startServer(false);
}

void AdminView::pollTick() {
    if (ServerHostRuntime::shared().process() || isScanning()) {
        refreshScanStatus();
        refreshPairedClientsIfVisible(false);
    }
}

void AdminView::refresh(bool preserveMessage) {
    try {
        const auto store = openStore();
        clients_ = store->musicPairedClients();
        roots_ = store->libraryRoots();
        endpoints_ = store->serverEndpoints();
        const auto external = externalEndpoint();
        setWANEndpointText(external ? qs(external->url) : QString());
        revision_ = store->currentRevision();
        scanRuns_ = store->latestScanRuns(8);
        const int minutes = store->dailyScanTimeMinutes();
        // Counts by COUNT queries: the window needs two numbers, not the library.
        const auto counts = store->libraryEntityCounts();
        setDailyScanTime(QTime(minutes / 60, minutes % 60));
        assetCount_ = counts.assets;
        trackCount_ = counts.tracks;
        if (!preserveMessage)
            setMessage(fill(localized("Loaded %d paired device(s) and %d music folder(s)."),
                            {num(std::int64_t(clients_.size())), num(std::int64_t(roots_.size()))}));
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
    }
    render();
}

void AdminView::refreshScanStatus() {
    std::vector<ScanRunRecord> runs;
    try {
        runs = openStore()->latestScanRuns(8);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    const auto running = [](const std::vector<ScanRunRecord>& list) {
        for (const auto& run : list)
            if (run.status == "running") return true;
        return false;
    };
    const bool wasRunning = running(scanRuns_);
    const bool runningNow = running(runs);
    const std::optional<UUID> oldNewest =
        scanRuns_.empty() ? std::nullopt : std::optional(scanRuns_.front().id);
    const std::optional<UUID> newNewest = runs.empty() ? std::nullopt : std::optional(runs.front().id);
    const bool newestChanged = oldNewest != newNewest;
    const bool changed = runs != scanRuns_;
    scanRuns_ = std::move(runs);
    if (!runningNow && (newestChanged || wasRunning) && !scanRuns_.empty()) {
        refresh(true);
        // An in-process run indexes its folders one after another and announces its own end once,
        // after the last; a tick between two of its folders must not announce it early.
        if (manualScanInProgress_) return;
        const auto& newest = scanRuns_.front();
        if (newest.status == "failed")
            setMessage(fill(
                localized("Library indexing failed: %@"),
                {newest.diagnostics.empty() ? localized("Unknown error") : qs(newest.diagnostics.front())}));
        else
            setMessage(localized("Library indexing completed."));
        return;
    }
    if (changed) render();
}

void AdminView::refreshPairedClientsIfVisible(bool force) {
    if (!force && selectedSection_ != Section::devices) return;
    std::vector<PairedClient> list;
    try {
        list = openStore()->musicPairedClients();
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    if (list == clients_) return;
    clients_ = std::move(list);
    setMessage(clients_.empty()
                   ? localized("No paired devices.")
                   : fill(localized("Loaded %d paired device(s)."), {num(std::int64_t(clients_.size()))}));
    render();
}

// --- Server child ---

void AdminView::startServer(bool initializingLibrary) {
    auto& host = ServerHostRuntime::shared();
    if (host.process() || roots_.empty()) return;
    if (!QFileInfo(serverExecutable_).isExecutable() || QFileInfo(serverExecutable_).isDir()) {
        setMessage(localized("The bundled tolvar-server executable is unavailable. Build the app with "
                             "Scripts/package-admin."));
        return;
    }
    QStringList arguments{"--serve", AdminSettings::expandTilde(databasePath_)};
    for (const auto& root : roots_)
        arguments << "--root" << qs(root.url.string());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TOLVAR_SERVER_VERSION", QStringLiteral(TOLVAR_PROJECT_VERSION));
    if (const auto error = host.launch(serverExecutable_, arguments, environment)) {
        setMessage(*error);
        return;
    }
    setMessage(initializingLibrary ? localized("Server started. Your new music folder is being indexed\u2026")
                                   : localized("Server started. Waiting for the pairing code\u2026"));
}

void AdminView::stopServer() {
    if (!ServerHostRuntime::shared().terminateCurrent()) return;
    setMessage(localized("Server stopped."));
}

// --- Music folders ---

std::optional<QStringList> AdminView::pickFolders(bool multiple, const QString& startIn) {
    if (folderPicker_) return folderPicker_(multiple, startIn);
    QFileDialog dialog(window());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    if (!startIn.isEmpty()) dialog.setDirectory(startIn);
    if (multiple) {
        // Qt's own panel selects one folder unless its views allow more.
        for (auto* view : dialog.findChildren<QAbstractItemView*>())
            if (qobject_cast<QListView*>(view) || qobject_cast<QTreeView*>(view))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    } else {
        dialog.setLabelText(QFileDialog::Accept, localized("Use Folder"));
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedFiles();
}

void AdminView::addMusicFolder() {
    const auto chosen = pickFolders(true, QString());
    if (!chosen) return;
    addMusicFolders(*chosen);
}

void AdminView::addMusicFolders(const QStringList& folders) {
    std::unique_ptr<SQLiteLibraryStore> store;
    try {
        store = openStore();
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    QStringList urls;
    for (const auto& folder : folders)
        urls << standardized(folder);
    // No folder is added when one overlaps a root: its files would be indexed twice.
    try {
        std::vector<std::filesystem::path> coming;
        for (const auto& url : urls) {
            coming.emplace_back(url.toStdString());
            if (const auto overlap = store->rootOverlap(coming.back(), {coming.begin(), coming.end() - 1})) {
                setMessage(qs(*overlap));
                return;
            }
        }
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    for (const auto& url : urls) {
        try {
            store->rootID(std::filesystem::path(url.toStdString()));
        } catch (const std::exception& error) {
            setMessage(qs(error.what()));
            return;
        }
    }
    store.reset();
    refresh(false);
    if (ServerHostRuntime::shared().process())
        reconcile(urls);
    else
        startServer(true);
}

void AdminView::editMusicFolder(const LibraryRoot& root) {
    const auto chosen = pickFolders(false, qs(root.url.parent_path().string()));
    if (!chosen || chosen->isEmpty()) return;
    const auto url = standardized(chosen->front());
    if (url == standardized(qs(root.url.string()))) {
        setMessage(localized("That folder is already configured."));
        return;
    }
    try {
        const auto store = openStore();
        store->rootID(std::filesystem::path(url.toStdString()));
        store->removeLibraryRoot(root.id);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    refresh(true);
    setMessage(localized("Folder updated. Indexing the replacement folder\u2026"));
    reconcile({url});
}

void AdminView::requestRootRemoval(const LibraryRoot& root) {
    pendingRootRemoval_ = root;
    if (removalDialog_) removalDialog_->deleteLater();
    auto* dialog = new QMessageBox(window());
    dialog->setObjectName("removalDialog");
    dialog->setWindowTitle(localized("Remove this music folder from Tolvar Server?"));
    dialog->setText(localized("Remove this music folder from Tolvar Server?"));
    dialog->setInformativeText(fill(
        localized("%@ will be removed from the Server index. The original files in %@ will not be changed."),
        {displayName(root), qs(root.url.string())}));
    auto* remove = dialog->addButton(localized("Remove Folder"), QMessageBox::DestructiveRole);
    dialog->addButton(localized("Cancel"), QMessageBox::RejectRole);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, remove](int) {
        if (dialog->clickedButton() == remove)
            confirmRootRemoval();
        else
            cancelRootRemoval();
        dialog->deleteLater();
    });
    removalDialog_ = dialog;
    dialog->open();
}

void AdminView::confirmRootRemoval() {
    if (pendingRootRemoval_) {
        const auto root = *pendingRootRemoval_;
        removeMusicFolder(root);
    }
    pendingRootRemoval_.reset();
}

void AdminView::cancelRootRemoval() { pendingRootRemoval_.reset(); }

void AdminView::removeMusicFolder(const LibraryRoot& root) {
    try {
        openStore()->removeLibraryRoot(root.id);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    refresh(true);
    setMessage(fill(localized("Removed %@ from the Server index. Original files were not changed."),
                    {displayName(root)}));
}

void AdminView::reconcileAll() {
    QStringList urls;
    for (const auto& root : roots_)
        urls << qs(root.url.string());
    reconcile(urls);
}

void AdminView::reconcile(const QStringList& folders) {
    if (manualScanInProgress_ || folders.isEmpty()) return;
    manualScanInProgress_ = true;
    setMessage(localized("Library indexing started\u2026"));
    render();
    const auto databaseFile = AdminSettings::expandTilde(databasePath_).toStdString();
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.toStdString());
    ++gIndexingRuns;
    QPointer<AdminView> self(this);
    std::thread([self, databaseFile, paths] {
        std::optional<QString> error;
        try {
            auto store = std::make_shared<SQLiteLibraryStore>(std::filesystem::path(databaseFile));
            auto reader = std::make_shared<FFprobeMetadataReader>("ffprobe");
            LibraryReconciler reconciler(store, LibraryScanner(reader));
            for (const auto& path : paths) {
                const std::filesystem::path folder(path);
                if (!isReadableFolder(folder)) continue;
                const auto id = store->rootID(folder);
                reconciler.requestReconcile(folder, id, std::nullopt, false);
            }
        } catch (const std::exception& failure) {
            error = qs(failure.what());
        } catch (...) {
            error = QStringLiteral("Unknown error");
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, error] {
                --gIndexingRuns;
                if (self) self->finishIndexing(error);
            },
            Qt::QueuedConnection);
    }).detach();
}

void AdminView::finishIndexing(const std::optional<QString>& error) {
    manualScanInProgress_ = false;
    refresh(true);
    setMessage(error ? *error : localized("Library indexing completed."));
    emit indexingFinished();
}

void AdminView::saveDailyScanTime() {
    const auto time = dailyScanTime_;
    if (!time.isValid()) return;
    try {
        openStore()->setDailyScanTime(time.hour(), time.minute());
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    setMessage(fill(localized("Automatic daily scan is set for %@."),
                    {QLocale().toString(time, QLocale::ShortFormat)}));
}

// --- Devices and settings ---

void AdminView::revoke(const PairedClient& client) {
    try {
        openStore()->revokePairedClient(client.id);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    refresh(false);
}

void AdminView::resetPairings() {
    try {
        openStore()->resetPairings();
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    // The shown credential was deleted with the rest; it must not stay on screen as if it worked.
    administratorCredential_.reset();
    refresh(false);
}

void AdminView::createAdministrator() {
    try {
        administratorCredential_ = openStore()->createLocalAdministrationCredential(kCredentialLabel);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    setMessage(localized("Administrator credential created locally. Store it before closing this window."));
    refresh(true);
}

void AdminView::setLoginItemEnabled(bool enabled) {
    loginItemEnabled_ = enabled;
    if (enabled != LoginItem::isEnabled()) toggleLoginItem();
    render();
}

void AdminView::toggleLoginItem() {
    const auto error = loginItemEnabled_ ? LoginItem::registerItem(QCoreApplication::applicationFilePath())
                                         : LoginItem::unregisterItem();
    if (error) {
        setMessage(fill(localized("Unable to update login item: %@"), {*error}));
        return;
    }
    setMessage(loginItemEnabled_ ? localized("Tolvar Server will open at login.")
                                 : localized("Login item removed."));
}

void AdminView::copyLANEndpoint(const QString& url) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(url);
    setMessage(localized("LAN address copied."));
}

// --- External address ---

std::optional<ServerEndpoint> AdminView::externalEndpoint() const {
    for (const auto& endpoint : endpoints_)
        if (endpoint.kind == ServerEndpointKind::wan) return endpoint;
    return std::nullopt;
}

void AdminView::setWANEndpointText(const QString& text) {
    wanEndpointText_ = text;
    if (wanField_ && wanField_->text() != text) wanField_->setText(text);
}

void AdminView::saveWANEndpoint() {
    const auto text = wanEndpointText_.trimmed();
    if (!isPlainHTTPSOrigin(text)) {
        setMessage(localized(QStringLiteral("External access must be a plain HTTPS origin, such as ") +
                             kExampleHTTPSOrigin + QStringLiteral(".")));
        return;
    }
    try {
        // Stored as typed: the scheme keeps its letter case, a trailing "/" stays.
        openStore()->upsertServerEndpoint(ServerEndpoint{ServerEndpointKind::wan, text.toStdString(),
                                                         ServerEndpointState::configured, std::nullopt,
                                                         std::nullopt});
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    refresh(true);
    setMessage(
        localized("External HTTPS address saved. Test it after your proxy and certificate are ready."));
}

void AdminView::verifyWANEndpoint() {
    const auto tested = externalEndpoint();
    if (!tested || wanVerificationInProgress_) return;
    wanVerificationInProgress_ = true;
    setMessage(localized("Testing the external HTTPS address\u2026"));
    render();
    QUrl url(qs(tested->url));
    // Origins with and without the trailing "/" ask the same path.
    auto path = url.path();
    if (!path.endsWith('/')) path += '/';
    url.setPath(path + QStringLiteral("healthz"));
    QNetworkRequest request(url);
    request.setTransferTimeout(wanTestTimeoutMilliseconds_);
    if (!network_) network_ = new QNetworkAccessManager(this);
    auto* reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, endpoint = *tested] {
        reply->deleteLater();
        std::optional<QString> failure;
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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

void AdminView::finishWANVerification(const ServerEndpoint& tested, const std::optional<QString>& failure) {
    wanVerificationInProgress_ = false;
    const auto text =
        failure
            ? fill(localized("HTTPS health check failed: %@"), {*failure})
            : localized("HTTPS health check succeeded. This address is reachable; it becomes trusted only "
                        "after a paired client verifies this Server instance.");
    try {
        const auto store = openStore();
        // A late outcome: the address was removed or replaced while the request ran, and writing
        // would bring the old address back.
        bool current = false;
        for (const auto& endpoint : store->serverEndpoints())
            if (endpoint.kind == ServerEndpointKind::wan) current = endpoint.url == tested.url;
        if (!current) {
            render();
            return;
        }
        store->upsertServerEndpoint(
            ServerEndpoint{ServerEndpointKind::wan, tested.url,
                           failure ? ServerEndpointState::configured : ServerEndpointState::reachable,
                           std::nullopt, text.toStdString()});
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        render();
        return;
    }
    setMessage(text);
    refresh(true);
}

void AdminView::removeWANEndpoint() {
    try {
        openStore()->removeServerEndpoint(ServerEndpointKind::wan);
    } catch (const std::exception& error) {
        setMessage(qs(error.what()));
        return;
    }
    refresh(true);
    setMessage(localized("External address removed. It will no longer be offered to devices."));
}

// --- Layout ---

void AdminView::buildShell() {
    auto* outer = layout() ? static_cast<QVBoxLayout*>(layout()) : new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    top_ = new QStackedWidget(this);
    outer->addWidget(top_);

    // First-run page.
    onboarding_ = new QWidget();
    onboarding_->setObjectName("onboarding");
    {
        auto* layout = new QVBoxLayout(onboarding_);
        layout->setContentsMargins(42, 42, 42, 42);
        layout->setSpacing(24);
        layout->addStretch();
        auto* brand = new QVBoxLayout();
        brand->setSpacing(14);
        brand->addWidget(new ServerBrandMark(88), 0, Qt::AlignHCenter);
        auto* eyebrow = makeLabel(localized("TOLVAR / PRIVATE MUSIC SERVER"), ServerTheme::eyebrow(),
                                  ServerTheme::textTertiary());
        eyebrow->setAlignment(Qt::AlignCenter);
        brand->addWidget(eyebrow);
        layout->addLayout(brand);
        auto* heading = new QVBoxLayout();
        heading->setSpacing(9);
        auto* title =
            makeLabel(keyText(Key::setupServer), ServerTheme::display(), ServerTheme::textPrimary());
        title->setAlignment(Qt::AlignCenter);
        heading->addWidget(title);
        auto* intro =
            makeLabel(localized("Turn this computer into your private music library. Your music files "
                                "stay on this computer; Tolvar Server only indexes and streams them to "
                                "paired devices."),
                      ServerTheme::body(), ServerTheme::textSecondary());
        intro->setAlignment(Qt::AlignCenter);
        intro->setFixedWidth(540);
        heading->addWidget(intro, 0, Qt::AlignHCenter);
        layout->addLayout(heading);
        auto* steps = new TolvarCard(16);
        steps->setFixedWidth(520);
        auto* stepsLayout = new QVBoxLayout(steps);
        stepsLayout->setContentsMargins(0, 0, 0, 0);
        stepsLayout->setSpacing(0);
        const std::array<std::array<const char*, 3>, 3> texts{{
            {"01", "Choose your music folder", "The original files stay exactly where they are."},
            {"02", "Build a read-only index", "Tolvar reads metadata, cover art and technical details."},
            {"03", "Pair a Tolvar device", "Use a local address and the one-time pairing code."},
        }};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) {
                auto* divider = new QFrame();
                divider->setFixedHeight(1);
                divider->setStyleSheet(
                    QStringLiteral("background: %1; margin-left: 49px;").arg(ServerTheme::border().name()));
                stepsLayout->addWidget(divider);
            }
            auto* step = new QWidget();
            auto* stepLayout = new QHBoxLayout(step);
            stepLayout->setContentsMargins(16, 13, 16, 13);
            stepLayout->setSpacing(13);
            auto* number = makeLabel(texts[i][0], ServerTheme::system(10, QFont::Medium, true),
                                     ServerTheme::textTertiary());
            number->setFixedSize(22, 18);
            number->setAlignment(Qt::AlignCenter);
            stepLayout->addWidget(number, 0, Qt::AlignTop);
            auto* words = new QVBoxLayout();
            words->setSpacing(3);
            for (const auto& [text, font, color] :
                 {std::tuple{texts[i][1], ServerTheme::system(13, QFont::DemiBold),
                             ServerTheme::textPrimary()},
                  std::tuple{texts[i][2], ServerTheme::system(11), ServerTheme::textSecondary()}}) {
                auto* label = makeLabel(localized(text), font, color);
                label->setWordWrap(false);
                words->addWidget(label);
            }
            stepLayout->addLayout(words, 1);
            stepsLayout->addWidget(step);
        }
        layout->addWidget(steps, 0, Qt::AlignHCenter);
        auto* choose = new TolvarButton(keyText(Key::chooseMusicFolder), TolvarButton::Style::primary);
        choose->setObjectName("chooseMusicFolder");
        connect(choose, &QPushButton::clicked, this, [this] { addMusicFolder(); });
        layout->addWidget(choose, 0, Qt::AlignHCenter);
        onboardingMessage_ = selectable(
            makeLabel(QString(), ServerTheme::system(11, QFont::Normal, true), ServerTheme::textTertiary()));
        onboardingMessage_->setObjectName("onboardingMessage");
        onboardingMessage_->setAlignment(Qt::AlignCenter);
        layout->addWidget(onboardingMessage_);
        layout->addStretch();
    }
    top_->addWidget(onboarding_);

    // Workspace: sidebar, line, detail column.
    auto* workspace = new QWidget();
    workspace->setObjectName("workspace");
    auto* columns = new QHBoxLayout(workspace);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    auto* sidebar = new QWidget();
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(218);
    sidebar->setAutoFillBackground(true);
    {
        QPalette palette = sidebar->palette();
        palette.setColor(QPalette::Window, ServerTheme::sidebar());
        sidebar->setPalette(palette);
        auto* layout = new QVBoxLayout(sidebar);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* brand = new QHBoxLayout();
        brand->setContentsMargins(18, 20, 18, 22);
        brand->setSpacing(11);
        brand->addWidget(new ServerBrandMark(34));
        auto* words = new QVBoxLayout();
        words->setSpacing(3);
        auto* name =
            makeLabel("TOLVAR", ServerTheme::system(13, QFont::DemiBold), ServerTheme::textPrimary());
        QFont spaced = name->font();
        spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        name->setFont(spaced);
        words->addWidget(name);
        words->addWidget(makeLabel(localized("SERVER"), ServerTheme::eyebrow(), ServerTheme::textTertiary()));
        brand->addLayout(words, 1);
        layout->addLayout(brand);
        auto* heading = makeLabel(localized("CONTROL"), ServerTheme::eyebrow(), ServerTheme::textTertiary());
        heading->setContentsMargins(20, 0, 20, 8);
        layout->addWidget(heading);
        sidebarRows_ = new QWidget();
        sidebarRowsState_.clear();
        auto* rows = new QVBoxLayout(sidebarRows_);
        rows->setContentsMargins(8, 0, 8, 0);
        rows->setSpacing(3);
        layout->addWidget(sidebarRows_);
        layout->addStretch();
        auto* panel = new TolvarCard(12);
        panel->setObjectName("statusPanel");
        auto* panelLayout = new QVBoxLayout(panel);
        panelLayout->setContentsMargins(14, 14, 14, 14);
        panelLayout->setSpacing(9);
        auto* statusRow = row(7);
        statusDot_ = new QLabel();
        statusDot_->setFixedSize(6, 6);
        statusRow->addWidget(statusDot_);
        statusLabel_ =
            makeLabel(QString(), ServerTheme::system(11, QFont::Medium), ServerTheme::textSecondary());
        statusLabel_->setObjectName("serverStatusLabel");
        statusRow->addWidget(statusLabel_, 1);
        panelLayout->addLayout(statusRow);
        statusDetail_ =
            makeLabel(QString(), ServerTheme::system(10, QFont::Normal, true), ServerTheme::textTertiary());
        panelLayout->addWidget(statusDetail_);
        auto* panelMargin = new QVBoxLayout();
        panelMargin->setContentsMargins(12, 12, 12, 12);
        panelMargin->addWidget(panel);
        layout->addLayout(panelMargin);
    }
    columns->addWidget(sidebar);
    auto* line = new QFrame();
    line->setFixedWidth(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(ServerTheme::border().name()));
    columns->addWidget(line);

    auto* detail = new QWidget();
    auto* detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    auto* header = new QWidget();
    header->setObjectName("header");
    {
        auto* layout = new QHBoxLayout(header);
        layout->setContentsMargins(26, 18, 26, 18);
        layout->setSpacing(16);
        auto* titles = new QVBoxLayout();
        titles->setSpacing(5);
        pageTitle_ = makeLabel(QString(), ServerTheme::pageTitle(), ServerTheme::textPrimary());
        pageTitle_->setObjectName("pageTitle");
        titles->addWidget(pageTitle_);
        messageLabel_ = selectable(makeLabel(QString(), ServerTheme::body(), ServerTheme::textSecondary()));
        messageLabel_->setObjectName("message");
        titles->addWidget(messageLabel_);
        layout->addLayout(titles, 1);
        layout->addSpacing(10);
        refreshButton_ = new TolvarButton(QString(), TolvarButton::Style::secondary);
        refreshButton_->setObjectName("refreshButton");
        connect(refreshButton_, &QPushButton::clicked, this, [this] { refresh(false); });
        addButton_ = new TolvarButton(QString(), TolvarButton::Style::secondary);
        addButton_->setObjectName("addMusicFolderButton");
        connect(addButton_, &QPushButton::clicked, this, [this] { addMusicFolder(); });
        startStopButton_ = new TolvarButton(QString(), TolvarButton::Style::primary);
        startStopButton_->setObjectName("startStopButton");
        connect(startStopButton_, &QPushButton::clicked, this, [this] {
            if (ServerHostRuntime::shared().process())
                stopServer();
            else
                startServer(false);
        });
        auto* buttons = row(8);
        buttons->addWidget(refreshButton_);
        buttons->addWidget(addButton_);
        buttons->addWidget(startStopButton_);
        layout->addLayout(buttons);
    }
    detailLayout->addWidget(header);
    auto* headerLine = new QFrame();
    headerLine->setFixedHeight(1);
    headerLine->setStyleSheet(QStringLiteral("background: %1;").arg(ServerTheme::border().name()));
    detailLayout->addWidget(headerLine);

    pages_ = new QStackedWidget();
    for (const auto section : kSections) {
        auto* scroll = new QScrollArea();
        scroll->setObjectName("page-" + rawValue(section));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* body = new QWidget();
        body->setObjectName("pageBody");
        auto* outerLayout = new QVBoxLayout(body);
        outerLayout->setContentsMargins(28, 28, 28, 28);
        outerLayout->setSpacing(18);
        auto* dynamic = new QVBoxLayout();
        dynamic->setSpacing(section == Section::devices ? 14 : 18);
        outerLayout->addLayout(dynamic);
        pageLayouts_[static_cast<std::size_t>(section)] = dynamic;
        if (section == Section::library) {
            auto* automatic = new TolvarGroupBox(localized("Automatic Scan"));
            automatic->setObjectName("automaticScan");
            auto* line1 = row(12);
            line1->addWidget(
                makeLabel(localized("Every day at"), ServerTheme::body(), ServerTheme::textPrimary()));
            timeEdit_ = new QTimeEdit(dailyScanTime_);
            timeEdit_->setObjectName("dailyScanTime");
            timeEdit_->setAccessibleName(localized("Daily scan time"));
            timeEdit_->setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat));
            connect(timeEdit_, &QTimeEdit::timeChanged, this, [this](QTime time) { dailyScanTime_ = time; });
            line1->addWidget(timeEdit_);
            auto* save = new TolvarButton(keyText(Key::save), TolvarButton::Style::secondary);
            save->setObjectName("saveDailyScanTime");
            connect(save, &QPushButton::clicked, this, [this] { saveDailyScanTime(); });
            line1->addWidget(save);
            line1->addStretch();
            automatic->content()->addLayout(line1);
            automatic->content()->addWidget(makeLabel(
                localized("The Server performs a read-only incremental scan at this local time. You can "
                          "still rescan manually at any time."),
                ServerTheme::system(11), ServerTheme::textSecondary()));
            outerLayout->addWidget(automatic);
            libraryBottom_ = new QVBoxLayout();
            libraryBottom_->setSpacing(4);
            outerLayout->addLayout(libraryBottom_);
        }
        if (section == Section::settings) {
            auto* server = new TolvarGroupBox(keyText(Key::server));
            server->setObjectName("serverSettings");
            auto* pathRow = row(12);
            pathRow->addWidget(
                makeLabel(localized("Database path"), ServerTheme::body(), ServerTheme::textPrimary()));
            databasePathEdit_ = new QLineEdit(databasePath_);
            databasePathEdit_->setObjectName("databasePath");
            connect(databasePathEdit_, &QLineEdit::textEdited, this,
                    [this](const QString& text) { setDatabasePath(text); });
            pathRow->addWidget(databasePathEdit_, 1);
            server->content()->addLayout(pathRow);
            loginItemSwitch_ = new QCheckBox(localized("Start Tolvar Server at login"));
            loginItemSwitch_->setObjectName("loginItem");
            loginItemSwitch_->setChecked(loginItemEnabled_);
            // clicked, not toggled: setting the switch from the registration must not act.
            connect(loginItemSwitch_, &QCheckBox::clicked, this,
                    [this](bool checked) { setLoginItemEnabled(checked); });
            server->content()->addWidget(loginItemSwitch_);
            outerLayout->addWidget(server);
            settingsDynamic_ = new QVBoxLayout();
            settingsDynamic_->setSpacing(18);
            outerLayout->addLayout(settingsDynamic_);
        }
        outerLayout->addStretch();
        scroll->setWidget(body);
        pages_->addWidget(scroll);
    }
    detailLayout->addWidget(pages_, 1);
    columns->addWidget(detail, 1);
    top_->addWidget(workspace);
}

void AdminView::render() {
    top_->setCurrentIndex(roots_.empty() ? 0 : 1);
    renderSidebar();
    renderHeader();
    pages_->setCurrentIndex(static_cast<int>(selectedSection_));
    switch (selectedSection_) {
    case Section::overview: renderOverview(); break;
    case Section::library: renderLibrary(); break;
    case Section::connections: renderConnections(); break;
    case Section::devices: renderDevices(); break;
    case Section::settings: renderSettings(); break;
    }
}

void AdminView::renderSidebar() {
    // The rows change only with the selection, the language or a new window; rebuilding them on
    // every redraw cost most of a redraw's time.
    QString rowsState = rawValue(selectedSection_);
    for (const auto section : kSections)
        rowsState += '\n' + sectionTitle(section);
    if (rowsState != sidebarRowsState_) {
        sidebarRowsState_ = rowsState;
        renderSidebarRows();
    }
    const auto& host = ServerHostRuntime::shared();
    const auto color = host.localHealthCheckPassed() ? ServerTheme::success()
                       : host.process()              ? ServerTheme::warning()
                                                     : ServerTheme::textTertiary();
    const auto dotStyle = QStringLiteral("background: %1; border-radius: 3px;").arg(color.name());
    if (statusDot_->styleSheet() != dotStyle) statusDot_->setStyleSheet(dotStyle);
    statusLabel_->setText(localized(serverStatusLabel()));
    statusDetail_->setText(host.process() ? localized("Local network service")
                                          : localized("Service stopped"));
}

void AdminView::renderSidebarRows() {
    clearLayout(sidebarRows_->layout());
    for (const auto section : kSections) {
        const bool selected = section == selectedSection_;
        auto* button = new QPushButton();
        button->setObjectName("section-" + rawValue(section));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(38);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; border: none; border-radius: 9px; "
                           "border-left: %2; text-align: left; padding-left: 14px; }")
                .arg(selected ? ServerTheme::surface().name() : QStringLiteral("transparent"),
                     selected ? "2px solid " + ServerTheme::accent().name() : "none"));
        auto* layout = new QHBoxLayout(button);
        layout->setContentsMargins(14, 0, 14, 0);
        layout->setSpacing(11);
        const auto color = selected ? ServerTheme::textPrimary() : ServerTheme::textSecondary();
        auto* icon = symbolLabel(sectionSymbol(section), color, 16);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(icon);
        auto* title = makeLabel(sectionTitle(section),
                                ServerTheme::system(13, selected ? QFont::DemiBold : QFont::Normal), color);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(title, 1);
        connect(button, &QPushButton::clicked, this, [this, section] { selectSection(section); });
        sidebarRows_->layout()->addWidget(button);
    }
}

void AdminView::renderHeader() {
    pageTitle_->setText(sectionTitle(selectedSection_));
    messageLabel_->setText(message_);
    onboardingMessage_->setText(message_);
    refreshButton_->setText(keyText(Key::refresh));
    addButton_->setText(keyText(Key::addMusicFolder));
    const bool running = ServerHostRuntime::shared().process() != nullptr;
    startStopButton_->setText(keyText(running ? Key::stopServer : Key::startServer));
    startStopButton_->setEnabled(running || !roots_.empty());
    startStopButton_->update();
}

QWidget* AdminView::scanStatus(const ScanRunRecord& run) {
    auto* box = new QWidget();
    box->setObjectName("scanStatus");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto text = fill(localized("Latest scan: %@ \u00b7 %d assets \u00b7 %d tracks"),
                     {localizedValue(qs(run.status)), num(run.assetCount), num(run.trackCount)});
    if (!run.diagnostics.empty())
        text += fill(localized(" \u00b7 %d diagnostic(s)"), {num(std::int64_t(run.diagnostics.size()))});
    auto* line = makeLabel(text, ServerTheme::system(10, QFont::Normal, true), ServerTheme::textTertiary());
    line->setObjectName("scanStatusLine");
    layout->addWidget(line);
    if (run.status == "running") {
        auto* bar = new QProgressBar();
        bar->setObjectName("scanProgress");
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        if (run.totalCount >= 1) {
            bar->setRange(0, 1000);
            bar->setValue(int(1000.0 * double(run.processedCount) / double(run.totalCount)));
        } else {
            bar->setRange(0, 0);
        }
        layout->addWidget(bar);
        auto* progress =
            makeLabel(fill(localized("%@ \u00b7 %d / %@ items"),
                           {localizedValue(qs(run.phase)), num(run.processedCount),
                            run.totalCount == 0 ? QStringLiteral("\u2026") : num(run.totalCount)}),
                      ServerTheme::system(11), ServerTheme::textTertiary());
        progress->setObjectName("scanProgressText");
        layout->addWidget(progress);
    }
    return box;
}

QWidget* AdminView::setupStatus() {
    const auto& host = ServerHostRuntime::shared();
    const auto state = setupState();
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
        if (host.startupDiagnostic()) {
            auto* line = caption(*host.startupDiagnostic(), ServerTheme::warning());
            line->setObjectName("startupDiagnostic");
            content->addWidget(line);
        }
    } else if (state == "Checking") {
        content->setSpacing(5);
        auto* line =
            host.localHealthDiagnostic()
                ? caption(localizedValue(*host.localHealthDiagnostic()), ServerTheme::warning())
                : caption(localized("Checking the local Server\u2026"), ServerTheme::textSecondary());
        line->setObjectName("localHealthDiagnostic");
        content->addWidget(line);
        auto* retry = new TolvarButton(localized("Retry local check"), TolvarButton::Style::secondary);
        retry->setObjectName("retryLocalCheck");
        connect(retry, &QPushButton::clicked, this, [] { ServerHostRuntime::shared().verifyLocalHealth(); });
        content->addWidget(retry, 0, Qt::AlignLeft);
    } else {
        content->setSpacing(7);
        content->addWidget(caption(localized("In Tolvar, add this Server using one of these local addresses, "
                                             "then enter the pairing code."),
                                   ServerTheme::textSecondary()));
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
            address->setWordWrap(false);
            line->addWidget(address);
            auto* copy = new TolvarButton(localized("Copy Address"), TolvarButton::Style::secondary);
            connect(copy, &QPushButton::clicked, this, [this, url] { copyLANEndpoint(url); });
            line->addWidget(copy);
            line->addStretch();
            content->addLayout(line);
        }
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

void AdminView::renderOverview() {
    auto* layout = pageLayouts_[0];
    clearLayout(layout);
    const auto& host = ServerHostRuntime::shared();
    auto* cards = row(14);
    const QString server = host.localHealthCheckPassed() ? "Ready" : host.process() ? "Starting" : "Stopped";
    const auto serverTint = server == "Ready"      ? ServerTheme::success()
                            : server == "Starting" ? ServerTheme::warning()
                                                   : ServerTheme::textTertiary();
    const std::array<std::tuple<QString, QString, QString, QColor>, 3> values{{
        {localized("Server"), localized(server), "server.rack", serverTint},
        {localized("Music"), fill(localized("%d tracks"), {num(trackCount_)}), "music.note",
         ServerTheme::accent()},
        {localized("Devices"), fill(localized("%d paired"), {num(std::int64_t(clients_.size()))}),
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
        tile->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,26); border-radius: 9px;")
                                .arg(faint.red())
                                .arg(faint.green())
                                .arg(faint.blue()));
        cardLayout->addWidget(tile);
        auto* valueLabel = makeLabel(value, ServerTheme::metric(), ServerTheme::textPrimary());
        valueLabel->setObjectName("summaryValue");
        cardLayout->addWidget(valueLabel);
        cardLayout->addWidget(
            makeLabel(title.toUpper(), ServerTheme::eyebrow(), ServerTheme::textTertiary()));
        cards->addWidget(card, 1);
    }
    layout->addLayout(cards);
    layout->addWidget(setupStatus());
    if (!scanRuns_.empty()) layout->addWidget(scanStatus(scanRuns_.front()));
}

void AdminView::renderLibrary() {
    auto* layout = pageLayouts_[1];
    clearLayout(layout);
    auto* revisionLine = makeLabel(fill(localized("Revision %d \u00b7 %d files \u00b7 %d logical tracks"),
                                        {num(revision_), num(assetCount_), num(trackCount_)}),
                                   ServerTheme::system(11, QFont::Normal, true), ServerTheme::textTertiary());
    revisionLine->setObjectName("revisionLine");
    layout->addWidget(revisionLine);
    for (const auto& root : roots_) {
        const bool readable = isReadableFolder(root.url);
        auto* card = new TolvarCard(12);
        card->setObjectName("rootRow");
        card->setProperty("rootPath", qs(root.url.string()));
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(14, 14, 14, 14);
        line->setSpacing(12);
        line->addWidget(readable ? symbolLabel("folder.fill", ServerTheme::accent(), 22)
                                 : symbolLabel("exclamationmark.triangle.fill", ServerTheme::warning(), 22));
        auto* words = new QVBoxLayout();
        words->setSpacing(3);
        words->addWidget(makeLabel(displayName(root), ServerTheme::system(13, QFont::DemiBold),
                                   ServerTheme::textPrimary()));
        words->addWidget(
            selectable(makeLabel(qs(root.url.string()), ServerTheme::system(10, QFont::Normal, true),
                                 ServerTheme::textTertiary())));
        line->addLayout(words, 1);
        auto* state = makeLabel(keyText(readable ? Key::available : Key::unavailable),
                                ServerTheme::system(10, QFont::Medium, true),
                                readable ? ServerTheme::textSecondary() : ServerTheme::warning());
        state->setObjectName("readability");
        line->addWidget(state);
        auto* menuButton = new QToolButton();
        menuButton->setObjectName("rootMenu");
        menuButton->setAutoRaise(true);
        menuButton->setIcon(QIcon(ServerTheme::symbol("ellipsis.circle", ServerTheme::textSecondary(), 18)));
        menuButton->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menuButton);
        connect(menu->addAction(localized("Choose Replacement Folder\u2026")), &QAction::triggered, this,
                [this, root] { editMusicFolder(root); });
        menu->addSeparator();
        connect(menu->addAction(localized("Remove from Server\u2026")), &QAction::triggered, this,
                [this, root] { requestRootRemoval(root); });
        menuButton->setMenu(menu);
        line->addWidget(menuButton);
        layout->addWidget(card);
    }
    auto* buttons = row(8);
    auto* add = new TolvarButton(keyText(Key::addMusicFolder), TolvarButton::Style::secondary);
    connect(add, &QPushButton::clicked, this, [this] { addMusicFolder(); });
    buttons->addWidget(add);
    auto* rescan = new TolvarButton(keyText(Key::rescanLibrary), TolvarButton::Style::primary);
    rescan->setObjectName("rescanLibrary");
    rescan->setEnabled(!isScanning());
    connect(rescan, &QPushButton::clicked, this, [this] { reconcileAll(); });
    buttons->addWidget(rescan);
    buttons->addStretch();
    layout->addLayout(buttons);
    clearLayout(libraryBottom_);
    if (!scanRuns_.empty()) libraryBottom_->addWidget(scanStatus(scanRuns_.front()));
}

void AdminView::renderConnections() {
    auto* layout = pageLayouts_[2];
    const auto& host = ServerHostRuntime::shared();
    // Listed and drawn again at every redraw; the widgets are rebuilt only when what they show
    // changed, since building them costs far more than the addresses and images.
    QStringList urls;
    std::vector<std::optional<QPixmap>> codes;
    if (host.localHealthCheckPassed()) {
        urls = lanAddressSource_ ? lanAddressSource_(ServerHostRuntime::kServerPort)
                                 : LocalLANAddresses::endpoints(ServerHostRuntime::kServerPort);
        for (const auto& url : urls) {
            const auto code = ConnectionQRCode::image(url);
            codes.push_back(code ? std::optional(qrPlate(*code)) : std::nullopt);
        }
    }
    const auto external = externalEndpoint();
    QStringList shown{ServerLocalization::id(ServerLocalization::shared().resolvedLanguage()),
                      host.localHealthCheckPassed() ? "ready" : "not ready", host.pairingCode().value_or("-"),
                      external ? qs(json::dump(external->toJSON())) : "-",
                      wanVerificationInProgress_ ? "testing" : "idle"};
    for (std::size_t i = 0; i < codes.size(); ++i)
        shown << urls[int(i)] << (codes[i] ? "image" : "none");
    if (shown == connectionsShown_ && !layout->isEmpty()) {
        for (std::size_t i = 0, label = 0; i < codes.size(); ++i)
            if (codes[i] && label < lanQRCodes_.size() && lanQRCodes_[label])
                lanQRCodes_[label++]->setPixmap(*codes[i]);
        return;
    }
    connectionsShown_ = shown;
    lanQRCodes_.clear();

    // A redraw replaces the field; typing in it goes on where it was.
    const bool typing = wanField_ && wanField_->hasFocus();
    const int cursor = wanField_ ? wanField_->cursorPosition() : 0;
    wanField_ = nullptr;
    clearLayout(layout);
    layout->addWidget(makeLabel(localized("Use a local address to add this Server in Tolvar. Pairing remains "
                                          "required; the QR code contains no credential."),
                                ServerTheme::body(), ServerTheme::textSecondary()));
    if (!host.localHealthCheckPassed()) {
        layout->addWidget(
            emptyState(localized("Server is not ready for connections"), "network.slash",
                       localized("Start the Server and wait for its local health check to pass.")));
        return;
    }
    layout->addWidget(oneLine(
        makeLabel(localized("Local Network"), ServerTheme::groupTitle(), ServerTheme::textPrimary())));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto url = urls[int(i)];
        auto* card = new TolvarCard(14);
        card->setObjectName("lanRow");
        card->setProperty("url", url);
        auto* rowLayout = new QHBoxLayout(card);
        rowLayout->setContentsMargins(14, 14, 14, 14);
        rowLayout->setSpacing(18);
        if (codes[i]) {
            auto* qr = new QLabel();
            qr->setObjectName("lanQRCode");
            qr->setPixmap(*codes[i]);
            qr->setFixedSize(118, 118);
            rowLayout->addWidget(qr, 0, Qt::AlignVCenter);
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
        connect(copy, &QPushButton::clicked, this, [this, url] { copyLANEndpoint(url); });
        line->addWidget(copy);
        if (host.pairingCode())
            line->addWidget(
                oneLine(makeLabel(fill(localized("Pairing code: %@"), {*host.pairingCode()}),
                                  ServerTheme::system(13, QFont::Medium, true), ServerTheme::textPrimary())));
        line->addStretch();
        cardLayout->addLayout(line);
        layout->addWidget(card);
    }

    renderExternalAccess(layout);
    if (typing && wanField_) {
        wanField_->setFocus();
        wanField_->setCursorPosition(cursor);
    }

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

void AdminView::renderExternalAccess(QVBoxLayout* layout) {
    layout->addWidget(oneLine(
        makeLabel(localized("External Access"), ServerTheme::groupTitle(), ServerTheme::textPrimary())));
    if (const auto endpoint = externalEndpoint()) {
        layout->addWidget(externalEndpointCard(*endpoint));
        auto* remove = new QPushButton(localized("Remove External Address"));
        remove->setObjectName("removeWANEndpoint");
        // The platform's destructive role: red text on the default button.
        QPalette palette = remove->palette();
        palette.setColor(QPalette::Active, QPalette::ButtonText, QColor(0xff, 0x45, 0x3a));
        palette.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(0xff, 0x45, 0x3a));
        remove->setPalette(palette);
        connect(remove, &QPushButton::clicked, this, [this] { removeWANEndpoint(); });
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

QWidget* AdminView::externalEndpointCard(const ServerEndpoint& endpoint) {
    auto* card = new TolvarCard(14);
    card->setObjectName("externalEndpointCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    layout->addWidget(oneLine(selectable(makeLabel(
        qs(endpoint.url), ServerTheme::system(13, QFont::Normal, true), ServerTheme::textPrimary()))));
    const auto suffix = endpoint.lastVerifiedAt
                            ? fill(localized(" \u00b7 verified %@"), {formatDate(*endpoint.lastVerifiedAt)})
                            : QString();
    auto* status = makeLabel(fill(localized("Status: %@%@"),
                                  {localized(qs(std::string(tolvar::rawValue(endpoint.state)))), suffix}),
                             ServerTheme::system(11), ServerTheme::textSecondary());
    status->setObjectName("externalEndpointStatus");
    layout->addWidget(status);
    if (endpoint.diagnostic) {
        auto* diagnostic =
            makeLabel(qs(*endpoint.diagnostic), ServerTheme::system(11), ServerTheme::textTertiary());
        diagnostic->setObjectName("externalEndpointDiagnostic");
        layout->addWidget(diagnostic);
    }
    return card;
}

QWidget* AdminView::externalEndpointForm() {
    auto* form = new QWidget();
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    auto* field = new QLineEdit(wanEndpointText_);
    field->setObjectName("wanEndpointField");
    field->setPlaceholderText(QString::fromLatin1(kExampleHTTPSOrigin));
    connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { wanEndpointText_ = text; });
    wanField_ = field;
    layout->addWidget(field);
    auto* buttons = row(8);
    auto* save = new TolvarButton(localized("Save HTTPS Address"), TolvarButton::Style::secondary);
    save->setObjectName("saveWANEndpoint");
    connect(save, &QPushButton::clicked, this, [this] { saveWANEndpoint(); });
    buttons->addWidget(save);
    auto* test = new TolvarButton(localized("Test HTTPS Connection"), TolvarButton::Style::secondary);
    test->setObjectName("verifyWANEndpoint");
    test->setEnabled(!wanVerificationInProgress_ && externalEndpoint().has_value());
    connect(test, &QPushButton::clicked, this, [this] { verifyWANEndpoint(); });
    buttons->addWidget(test);
    if (wanVerificationInProgress_) {
        auto* progress = new QProgressBar();
        progress->setObjectName("wanVerificationProgress");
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

void AdminView::renderDevices() {
    auto* layout = pageLayouts_[3];
    clearLayout(layout);
    auto* heading =
        makeLabel(keyText(Key::pairedDevices).toUpper(), ServerTheme::eyebrow(), ServerTheme::textTertiary());
    layout->addWidget(heading);
    if (clients_.empty()) {
        layout->addWidget(
            emptyState(localized("No paired devices"), "laptopcomputer.and.iphone",
                       localized("Start the Server, then use the address and pairing code on Overview.")));
        return;
    }
    for (const auto& client : clients_) {
        auto* card = new TolvarCard(12);
        card->setObjectName("deviceRow");
        card->setProperty("clientID", qs(client.id.uuidString()));
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(14, 14, 14, 14);
        line->setSpacing(12);
        line->addWidget(symbolLabel("laptopcomputer.and.iphone", ServerTheme::textSecondary(), 20));
        auto* words = new QVBoxLayout();
        words->setSpacing(3);
        words->addWidget(makeLabel(qs(client.label), ServerTheme::body(), ServerTheme::textPrimary()));
        words->addWidget(makeLabel(qs(client.id.uuidString()), ServerTheme::system(10, QFont::Normal, true),
                                   ServerTheme::textTertiary()));
        if (client.lastSeenAt) {
            auto* seen = makeLabel(fill(localized("Last seen %@"), {formatDate(*client.lastSeenAt)}),
                                   ServerTheme::system(10), ServerTheme::textTertiary());
            seen->setObjectName("lastSeen");
            words->addWidget(seen);
        }
        line->addLayout(words, 1);
        auto* revokeButton = new TolvarButton(localized("Revoke"), TolvarButton::Style::secondary);
        revokeButton->setObjectName("revoke");
        connect(revokeButton, &QPushButton::clicked, this, [this, client] { revoke(client); });
        line->addWidget(revokeButton);
        layout->addWidget(card);
    }
}

void AdminView::renderSettings() {
    clearLayout(pageLayouts_[4]);
    auto* layout = settingsDynamic_;
    clearLayout(layout);
    if (databasePathEdit_->text() != databasePath_ && !databasePathEdit_->hasFocus())
        databasePathEdit_->setText(databasePath_);
    loginItemSwitch_->setChecked(loginItemEnabled_);
    layout->addWidget(makeLanguageGroup());

    auto* administration = new TolvarGroupBox(keyText(Key::administration));
    auto* reset = new TolvarButton(localized("Reset All Pairings"), TolvarButton::Style::secondary);
    reset->setObjectName("resetPairings");
    reset->setEnabled(!clients_.empty());
    connect(reset, &QPushButton::clicked, this, [this] { resetPairings(); });
    administration->content()->addWidget(reset, 0, Qt::AlignLeft);
    layout->addWidget(administration);
    layout->addWidget(softwareUpdateGroup());

    auto* advanced = new TolvarGroupBox(localized("Advanced"));
    auto* developer = makeLabel(localized("Developer & Web Administration"),
                                ServerTheme::system(13, QFont::DemiBold), ServerTheme::textPrimary());
    advanced->content()->addWidget(developer);
    advanced->content()->addWidget(makeLabel(
        localized(
            "Creates a high-privilege API credential for library administration and metadata writeback. "
            "Normal Tolvar clients and the Web Player do not need it."),
        ServerTheme::system(11), ServerTheme::textSecondary()));
    auto* create =
        new TolvarButton(localized("Create Administrator Credential\u2026"), TolvarButton::Style::secondary);
    create->setObjectName("createAdministrator");
    connect(create, &QPushButton::clicked, this, [this] { createAdministrator(); });
    advanced->content()->addWidget(create, 0, Qt::AlignLeft);

    auto* diagnostics = new TolvarGroupBox(localized("Diagnostics"));
    diagnostics->setObjectName("diagnostics");
    std::vector<LibraryRoot> unreadable;
    for (const auto& root : roots_)
        if (!isReadableFolder(root.url)) unreadable.push_back(root);
    QLabel* summary = nullptr;
    if (roots_.empty()) {
        summary = makeLabel(localized("No music folder has been configured yet."), ServerTheme::system(11),
                            ServerTheme::textSecondary());
    } else if (unreadable.empty()) {
        summary = makeLabel(localized("All configured music folders are readable."), ServerTheme::body(),
                            ServerTheme::textSecondary());
    } else {
        summary = makeLabel(
            fill(localized("%d music folder(s) cannot be read."), {num(std::int64_t(unreadable.size()))}),
            ServerTheme::body(), ServerTheme::warning());
    }
    summary->setObjectName("folderDiagnostics");
    diagnostics->content()->addWidget(summary);
    for (const auto& root : unreadable) {
        auto* path =
            selectable(makeLabel(qs(root.url.string()), ServerTheme::system(11), ServerTheme::textPrimary()));
        path->setObjectName("unreadableFolder");
        diagnostics->content()->addWidget(path);
    }
    const auto firewall = ServerHostRuntime::shared().firewallStatus();
    QLabel* firewallText = nullptr;
    switch (firewall) {
    case MacOSFirewallStatus::checking:
        firewallText = makeLabel(localized("Checking firewall status\u2026"), ServerTheme::system(11),
                                 ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::enabled:
        firewallText =
            makeLabel(localized("The firewall is on. If another device cannot connect, allow incoming "
                                "TCP port 45331 for Tolvar Server."),
                      ServerTheme::system(11), ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::disabled:
        firewallText =
            makeLabel(localized("The firewall is off."), ServerTheme::body(), ServerTheme::textSecondary());
        break;
    case MacOSFirewallStatus::unavailable:
        firewallText =
            makeLabel(localized("Firewall status is unavailable. A successful local check does not "
                                "prove another device can reach this computer."),
                      ServerTheme::system(11), ServerTheme::textSecondary());
        break;
    }
    firewallText->setObjectName("firewallDiagnostics");
    firewallText->setWordWrap(true);
    diagnostics->content()->addWidget(firewallText);
    layout->addWidget(advanced);
    layout->addWidget(diagnostics);

    if (administratorCredential_) {
        auto* credential = new TolvarGroupBox(localized("New Administrator Credential"));
        credential->setObjectName("credential");
        const auto mono = ServerTheme::system(11, QFont::Normal, true);
        credential->content()->addWidget(makeLabel(
            localized("Store these values now. They will not be shown again after this window closes."), mono,
            ServerTheme::textPrimary()));
        const std::array<std::pair<const char*, QString>, 3> values{{
            {"Client ID: %@", qs(administratorCredential_->clientID.uuidString())},
            {"Token: %@", qs(administratorCredential_->token)},
            {"Signing key: %@", qs(administratorCredential_->signingKey)},
        }};
        for (const auto& [format, value] : values) {
            auto* label =
                selectable(makeLabel(fill(localized(format), {value}), mono, ServerTheme::textPrimary()));
            credential->content()->addWidget(label);
        }
        layout->addWidget(credential);
    }
}

void AdminView::setUpdateManager(SoftwareUpdateManager& manager) {
    if (updateManager_) disconnect(updateManager_, nullptr, this, nullptr);
    updateManager_ = &manager;
    // Queued: drawing the page asks canCheckForUpdates, which may report a change itself.
    connect(
        &manager, &SoftwareUpdateManager::changed, this,
        [this] {
            if (selectedSection_ == Section::settings) render();
        },
        Qt::QueuedConnection);
    if (selectedSection_ == Section::settings) render();
}

QWidget* AdminView::softwareUpdateGroup() {
    auto& manager = updateManager_ ? *updateManager_ : SoftwareUpdateManager::shared();
    auto* group = new TolvarGroupBox(keyText(Key::softwareUpdate));
    group->setObjectName("softwareUpdate");
    auto* version = row(8);
    version->addWidget(makeLabel(keyText(Key::version), ServerTheme::body(), ServerTheme::textSecondary()));
    auto* value = selectable(
        makeLabel(SoftwareUpdateManager::currentVersion(), ServerTheme::body(), ServerTheme::textPrimary()));
    value->setObjectName("currentVersion");
    version->addWidget(value);
    version->addStretch(1);
    group->content()->addLayout(version);
    group->content()->addWidget(
        makeLabel(localized("Updates are verified against the Tolvar Server signing key before installation."),
                  ServerTheme::system(11), ServerTheme::textSecondary()));
    auto* check = new TolvarButton(keyText(Key::checkForUpdates), TolvarButton::Style::secondary);
    check->setObjectName("checkForUpdates");
    check->setEnabled(manager.canCheckForUpdates());
    connect(check, &QPushButton::clicked, &manager, [&manager] { manager.checkForUpdates(); });
    group->content()->addWidget(check, 0, Qt::AlignLeft);
    if (const auto& error = manager.lastError()) {
        auto* text = makeLabel(*error, ServerTheme::system(11), ServerTheme::warning());
        text->setObjectName("updateError");
        text->setWordWrap(true);
        group->content()->addWidget(text);
    }
    return group;
}

} // namespace tolvar
