/*
 * Holds the state the admin pages share and keeps the window in step with the library database and
 * the server child process. Data flows one way: refresh and the poll read the database into
 * members, and render then draws the shell and the selected page from those members. The
 * constructor makes the pages first, then the shell that embeds them, then the signal connections
 * and the timer; the first full load waits for viewDidAppear. Status texts go through say or
 * setMessage, which differ in whether the text is translated again after a language change.
 */
#include "AdminView.hpp"

#include "AdminSettings.hpp"
#include "ConnectionsPage.hpp"
#include "DevicesPage.hpp"
#include "LibraryPage.hpp"
#include "LoginItem.hpp"
#include "OverviewPage.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"
#include "SettingsPage.hpp"
#include "SoftwareUpdateManager.hpp"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvar {

using namespace adminui;

namespace {

using Key = ServerLocalization::Key;

// Serves as the catalog key and also as a marker: the constructor's handler for host changes
// compares the current message's key with it to know when the line may be cleared.
const QString kWaitingForPairingCode = QStringLiteral("Server started. Waiting for the pairing code\u2026");

QString sectionTitle(AdminView::Section section) {
    // Indexed by the enum's value, so the order must match Section; a new section needs an entry
    // here, in sectionSymbol and in rawValue.
    constexpr std::array keys{Key::overview, Key::musicLibrary, Key::connections, Key::pairedDevices,
                              Key::settings};
    return keyText(keys[static_cast<std::size_t>(section)]);
}

QString sectionSymbol(AdminView::Section section) {
    constexpr std::array symbols{"rectangle.3.group.fill", "music.note.list", "network",
                                 "laptopcomputer.and.iphone", "gearshape.fill"};
    return QString::fromLatin1(symbols[static_cast<std::size_t>(section)]);
}

// A one-pixel line in the border colour between two parts of the shell.
QFrame* hairline(Qt::Orientation orientation) {
    auto* line = new QFrame();
    if (orientation == Qt::Vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(ServerTheme::border().name()));
    return line;
}

// The brand mark with the product's name at the head of the sidebar.
QHBoxLayout* sidebarBrand() {
    auto* brand = new QHBoxLayout();
    brand->setContentsMargins(18, 20, 18, 22);
    brand->setSpacing(11);
    brand->addWidget(new ServerBrandMark(34));
    auto* words = new QVBoxLayout();
    words->setSpacing(3);
    auto* name = makeLabel("TOLVAR", ServerTheme::system(13, QFont::DemiBold), ServerTheme::textPrimary());
    // The label's font is copied, changed and set again, because font() gives read-only access.
    // The name itself is not looked up in the catalog, unlike the word below it.
    QFont spaced = name->font();
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
    name->setFont(spaced);
    words->addWidget(name);
    words->addWidget(makeLabel(localized("SERVER"), ServerTheme::eyebrow(), ServerTheme::textTertiary()));
    brand->addLayout(words, 1);
    return brand;
}

} // namespace

// The inverse of rawValue, found by trying each section. The match is exact and case-sensitive, so
// "Library" or an empty text gives nullopt.
std::optional<AdminView::Section> AdminView::sectionFromRawValue(const QString& rawValue) {
    for (const auto section : kSections)
        if (AdminView::rawValue(section) == rawValue) return section;
    return std::nullopt;
}

// These names do not depend on the language. They also form the widgets' object names, such as
// "page-library" and "section-library", so changing one changes those as well.
QString AdminView::rawValue(Section section) {
    constexpr std::array raw{"overview", "library", "connections", "devices", "settings"};
    return QString::fromLatin1(raw[static_cast<std::size_t>(section)]);
}

bool AdminView::indexingInProgress() noexcept { return LibraryPage::indexingInProgress(); }

QString AdminView::bundledServerExecutable() {
    // On Linux this link points at the running binary, whatever the working directory or the way
    // it was started. For a binary at /opt/t/admin the result is /opt/t/tolvar-server.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return QFileInfo(self.symLinkTarget()).absolutePath() + "/tolvar-server";
}

AdminView::AdminView(QWidget* parent) : QWidget(parent) {
    auto settings = AdminSettings::open();
    databasePath_ =
        settings->value(AdminSettings::kDatabasePathKey, AdminSettings::defaultDatabasePath()).toString();
    serverExecutable_ = bundledServerExecutable();
    setMinimumSize(860, 620);
    // Without this the window colour set in the palette below would not be painted for a child
    // widget.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ServerTheme::background());
    setPalette(palette);
    // The pages must exist before buildShell, which asks each of them to build its widgets. They
    // receive a reference to this window, so they must not outlive it.
    overview_ = std::make_unique<OverviewPage>(*this);
    library_ = std::make_unique<LibraryPage>(*this);
    connections_ = std::make_unique<ConnectionsPage>(*this);
    devices_ = std::make_unique<DevicesPage>(*this);
    settings_ = std::make_unique<SettingsPage>(*this);
    buildShell();
    // Fixed texts are set when their widgets are made, so a new language makes the window afresh
    // before the redraw below; the picker whose signal runs now goes later.
    connect(&ServerLocalization::shared(), &ServerLocalization::preferenceChanged, this, [this] {
        auto* old = top_;
        layout()->removeWidget(old);
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
        // Assigns this class's shell pointers anew, so later redraws go to the new widgets and not
        // to the tree awaiting deletion. The new labels stay blank until the second handler for
        // this signal renders; Qt runs the handlers in the order they were connected.
        buildShell();
    });

    auto& host = ServerHostRuntime::shared();
    connect(&host, &ServerHostRuntime::changed, this, [this] {
        // The start's "waiting" line goes once the code it waits for is on the page.
        if (messageSource_ && messageSource_->english == kWaitingForPairingCode &&
            ServerHostRuntime::shared().pairingCode())
            setMessage(QString());
        render();
    });
    connect(&host, &ServerHostRuntime::childEnded, this,
            [this](const QString& english, const QStringList& values) { say(english, values); });
    connect(&ServerLocalization::shared(), &ServerLocalization::preferenceChanged, this, [this] {
        // The status line follows: a text of ours is looked up again; one from elsewhere stays.
        if (const auto source = messageSource_) say(source->english, source->values);
        render();
    });
    setUpdateManager(SoftwareUpdateManager::shared());

    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kPollIntervalMilliseconds);
    connect(pollTimer_, &QTimer::timeout, this, [this] { pollTick(); });
    pollTimer_->start();
    // Draws the initial empty state; with no folders loaded yet, this shows the onboarding page.
    render();
}

// Defined here because destroying the page pointers needs the complete page classes, which the
// header only declares.
AdminView::~AdminView() = default;

AdminPage& AdminView::page(Section section) const {
    switch (section) {
    case Section::overview: return *overview_;
    case Section::library: return *library_;
    case Section::connections: return *connections_;
    case Section::devices: return *devices_;
    case Section::settings: return *settings_;
    }
    // Covers a value outside the enumeration, since the switch has no default.
    return *overview_;
}

// Opens a new store on each call, and the caller closes it by letting the pointer go. Failures are
// thrown, so a caller needs a try block around the opening as well as around its queries.
std::unique_ptr<SQLiteLibraryStore> AdminView::openStore() const {
    const std::filesystem::path path(AdminSettings::expandTilde(databasePath_).toStdString());
    try {
        return std::make_unique<SQLiteLibraryStore>(path);
    } catch (const std::filesystem::filesystem_error&) {
        // The folders beside the database could not be made: the database cannot be opened there.
        throw StoreError::openFailed(path.string());
    }
}

// Keeps the path as given, tilde included, and expands it only on use. It does not itself reload
// the lists, which still describe the previous database until refresh runs.
void AdminView::setDatabasePath(const QString& path) {
    databasePath_ = path;
    // The temporary QSettings dies at the end of this statement, and its destructor writes out the
    // pending change.
    AdminSettings::open()->setValue(AdminSettings::kDatabasePathKey, path);
    settings_->showDatabasePath(path);
}

void AdminView::setDailyScanTime(QTime time) {
    // Changes only the value in memory and on the page. refresh relies on this to show the stored
    // time without writing it back.
    dailyScanTime_ = time;
    library_->showDailyScanTime(time);
}

void AdminView::say(const QString& english, const QStringList& values) {
    // Wraps the fixed values in a function that owns a copy, so both overloads can replay their
    // text after a language change.
    say(english, [values] { return values; });
}

// The function is kept and called again at each language change, so whatever it captures must stay
// valid as long as the message does.
void AdminView::say(const QString& english, std::function<QStringList()> values) {
    setMessage(fill(localized(english), values()));
    // Must follow setMessage, which clears the source. Set earlier, it would be lost, and the line
    // would keep its old language after a change.
    messageSource_ = MessageSource{english, std::move(values)};
}

void AdminView::setMessage(const QString& text) {
    // Marks the text as one that cannot be looked up again; say puts a source back afterwards.
    messageSource_.reset();
    message_ = text;
    // The label is null until the shell has been built.
    if (messageLabel_) messageLabel_->setText(text);
    overview_->showMessage(text);
    emit messageChanged(text);
}

void AdminView::selectSection(Section section) {
    const bool changed = section != selectedSection_;
    selectedSection_ = section;
    render();
    // The page is first drawn with the list already in memory, then drawn again only if the
    // database holds a different one. Selecting the section that is already open does not trigger
    // this read.
    if (changed && section == Section::devices) refreshPairedClientsIfVisible(true);
}

// Combines the flag for a run inside this process with the run records last loaded, which can also
// show a run recorded elsewhere. The answer is only as recent as scanRuns_.
bool AdminView::isScanning() const {
    if (manualScanInProgress_) return true;
    for (const auto& run : scanRuns_)
        if (run.status == "running") return true;
    return false;
}

QString AdminView::serverStatusLabel() const {
    const auto& host = ServerHostRuntime::shared();
    // A passed health check decides before the process is looked at. The results are English
    // catalog keys, which renderSidebar translates.
    if (host.localHealthCheckPassed()) return QStringLiteral("Server ready");
    if (!host.process()) return QStringLiteral("Server offline");
    return QStringLiteral("Server starting");
}

// Tests the stages in the order they are reached, and the first one not yet passed names the
// state. The last result does not depend on clients_, so it stays "Pairing" even when devices are
// already paired.
QString AdminView::setupState() const {
    const auto& host = ServerHostRuntime::shared();
    if (!host.process()) return QStringLiteral("Stopped");
    if (!host.isReady()) return QStringLiteral("Starting");
    if (!host.localHealthCheckPassed()) return QStringLiteral("Checking");
    return QStringLiteral("Pairing");
}

// --- Lifecycle and refresh ---

void AdminView::viewDidAppear() {
    // Only the first appearance counts: showing the window again neither reloads it nor restarts a
    // server that was stopped by hand.
    if (appeared_) return;
    appeared_ = true;
    loginItemEnabled_ = LoginItem::isEnabled();
    // Must come before the start below, since it fills roots_, and startServer does nothing
    // without a folder.
    refresh(false);
    ServerHostRuntime::shared().refreshFirewallStatus();
    if (loginItemEnabled_ && !roots_.empty()) startServer(false);
}

void AdminView::pollTick() {
    // The poll only reads: it never creates a database where none is (a path being typed, say).
    if (!QFileInfo::exists(AdminSettings::expandTilde(databasePath_))) return;
    // With no server child and no known scan, the tick leaves the database alone. Changes made by
    // others then show up at the next refresh.
    if (ServerHostRuntime::shared().process() || isScanning()) {
        refreshScanStatus();
        refreshPairedClientsIfVisible(false);
    }
}

void AdminView::refresh(bool preserveMessage) {
    // Members are assigned one by one as the queries succeed. If a later query throws, the earlier
    // members are new and the rest keep their old values; the error is shown even when
    // preserveMessage is true, and the window is drawn either way.
    try {
        const auto store = openStore();
        clients_ = store->musicPairedClients();
        roots_ = store->libraryRoots();
        endpoints_ = store->serverEndpoints();
        const auto external = externalEndpoint();
        // The stored address replaces the current text, and an absent record empties it.
        setWANEndpointText(external ? qstring(external->url) : QString());
        revision_ = store->currentRevision();
        scanRuns_ = store->latestScanRuns(8);
        const int minutes = store->dailyScanTimeMinutes();
        // Counts by COUNT queries: the window needs two numbers, not the library.
        const auto counts = store->libraryEntityCounts();
        // The store counts minutes from midnight: 210 gives 3 hours and 30 minutes. Values from 0
        // to 1439 give a valid time.
        setDailyScanTime(QTime(minutes / 60, minutes % 60));
        assetCount_ = counts.assets;
        trackCount_ = counts.tracks;
        // Comes last, so the success text appears only after every read has worked.
        if (!preserveMessage)
            say("Loaded %d paired device(s) and %d music folder(s).",
                {num(std::int64_t(clients_.size())), num(std::int64_t(roots_.size()))});
    } catch (const std::exception& error) {
        setMessage(qstring(error.what()));
    }
    render();
}

// Compares the latest runs with those in memory to notice when one ends. A failed read leaves the
// old list in place, so the next successful tick can still detect the change.
void AdminView::refreshScanStatus() {
    std::vector<ScanRunRecord> runs;
    try {
        // Uses the same limit as refresh. With a different one, the lists could differ in length
        // alone and cause a needless redraw.
        runs = openStore()->latestScanRuns(8);
    } catch (const std::exception& error) {
        setMessage(qstring(error.what()));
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
    // Catches a run that began and ended between two ticks: it was never seen running, but its id
    // is new. wasRunning covers the other case, where the same record goes from running to
    // finished.
    const bool newestChanged = oldNewest != newNewest;
    // Must be worked out before the move below, which replaces the list it compares with.
    const bool changed = runs != scanRuns_;
    scanRuns_ = std::move(runs);
    if (!runningNow && (newestChanged || wasRunning) && !scanRuns_.empty()) {
        // A finished run can change the counts and the revision, so everything is loaded again.
        // The message is preserved because the outcome is announced below.
        refresh(true);
        // An in-process run indexes its folders one after another and announces its own end once,
        // after the last; a tick between two of its folders must not announce it early.
        if (manualScanInProgress_) return;
        // Taken after refresh, which replaces the vector; a reference from before would dangle.
        // The first entry is treated as the newest.
        const auto& newest = scanRuns_.front();
        if (newest.status == "failed")
            say("Library indexing failed: %@",
                {newest.diagnostics.empty() ? localized("Unknown error")
                                            : qstring(newest.diagnostics.front())});
        else
            say("Library indexing completed.");
        return;
    }
    // Reached while a run is still going, or when none has newly ended; a changed record then
    // needs only a redraw.
    if (changed) render();
}

void AdminView::refreshPairedClientsIfVisible(bool force) {
    // The poll passes false, so the device list is read only while its page is selected.
    if (!force && selectedSection_ != Section::devices) return;
    std::vector<PairedClient> list;
    try {
        list = openStore()->musicPairedClients();
    } catch (const std::exception& error) {
        setMessage(qstring(error.what()));
        return;
    }
    // An unchanged list ends here. Otherwise each tick, 1.5 seconds apart, would overwrite the
    // status line with the same device count and redraw the window.
    if (list == clients_) return;
    clients_ = std::move(list);
    if (clients_.empty())
        say("No paired devices.");
    else
        say("Loaded %d paired device(s).", {num(std::int64_t(clients_.size()))});
    render();
}

// --- Server child ---

void AdminView::startServer(bool initializingLibrary) {
    auto& host = ServerHostRuntime::shared();
    // Allows one child at a time and needs at least one folder. It returns without a message;
    // renderHeader disables the button in the case without folders.
    if (host.process() || roots_.empty()) return;
    // The directory test is needed because a folder with search permission also counts as
    // executable.
    if (!QFileInfo(serverExecutable_).isExecutable() || QFileInfo(serverExecutable_).isDir()) {
        say("The bundled tolvar-server executable is unavailable. Build the app with "
            "Scripts/package-admin.");
        return;
    }
    // Each argument is its own list element, so spaces in paths need no quoting. Two folders give:
    // --serve, the database path, --root, /m/a, --root, /m/b. The tilde is expanded here because
    // no shell does it for the child.
    QStringList arguments{"--serve", AdminSettings::expandTilde(databasePath_)};
    for (const auto& root : roots_)
        arguments << "--root" << qstring(root.url.string());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TOLVAR_SERVER_VERSION", QStringLiteral(TOLVAR_PROJECT_VERSION));
    // A returned value is the error text, shown untranslated; an empty result means the launch
    // went ahead.
    if (const auto error = host.launch(serverExecutable_, arguments, environment)) {
        setMessage(*error);
        return;
    }
    // The parameter affects only this message, not how the server is started.
    say(initializingLibrary ? QStringLiteral("Server started. Your new music folder is being indexed\u2026")
                            : kWaitingForPairingCode);
}

void AdminView::stopServer() {
    // When there was nothing to terminate, the current message stays.
    if (!ServerHostRuntime::shared().terminateCurrent()) return;
    say("Server stopped.");
}

// --- Music folders ---

// --- Page operations ---

void AdminView::addMusicFolder() { library_->addMusicFolder(); }
// These operations add no checks of their own. The pages are friends of this class and can set
// members that it only reads, such as manualScanInProgress_ and pendingRootRemoval_.
void AdminView::addMusicFolders(const QStringList& folders) { library_->addMusicFolders(folders); }
void AdminView::editMusicFolder(const LibraryRoot& root) { library_->editMusicFolder(root); }
void AdminView::requestRootRemoval(const LibraryRoot& root) { library_->requestRootRemoval(root); }
void AdminView::confirmRootRemoval() { library_->confirmRootRemoval(); }
void AdminView::cancelRootRemoval() { library_->cancelRootRemoval(); }
void AdminView::removeMusicFolder(const LibraryRoot& root) { library_->removeMusicFolder(root); }
void AdminView::reconcileAll() { library_->reconcileAll(); }
void AdminView::reconcile(const QStringList& folders) { library_->reconcile(folders); }
void AdminView::saveDailyScanTime() { library_->saveDailyScanTime(); }
void AdminView::revoke(const PairedClient& client) { devices_->revoke(client); }
void AdminView::resetPairings() { settings_->resetPairings(); }
void AdminView::createAdministrator() { settings_->createAdministrator(); }
void AdminView::setLoginItemEnabled(bool enabled) { settings_->setLoginItemEnabled(enabled); }
void AdminView::toggleLoginItem() { settings_->toggleLoginItem(); }
void AdminView::copyLANEndpoint(const QString& url) { connections_->copyLANEndpoint(url); }
void AdminView::saveWANEndpoint() { connections_->saveWANEndpoint(); }
void AdminView::verifyWANEndpoint() { connections_->verifyWANEndpoint(); }
void AdminView::removeWANEndpoint() { connections_->removeWANEndpoint(); }

std::optional<ServerEndpoint> AdminView::externalEndpoint() const {
    for (const auto& endpoint : endpoints_)
        if (endpoint.kind == ServerEndpointKind::wan) return endpoint;
    return std::nullopt;
}

void AdminView::setWANEndpointText(const QString& text) {
    // Changes the field's text only; nothing is stored and endpoints_ stays as it is.
    wanEndpointText_ = text;
    connections_->showWANEndpointText(text);
}

// --- Shell ---

void AdminView::buildShell() {
    // A widget can have only one layout, so a rebuild reuses the first one. The cast holds because
    // that layout was created here as a QVBoxLayout.
    auto* outer = layout() ? static_cast<QVBoxLayout*>(layout()) : new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    top_ = new QStackedWidget(this);
    outer->addWidget(top_);

    // Added first and so index 0; the workspace below becomes index 1. render chooses between the
    // two by these numbers.
    top_->addWidget(overview_->buildOnboarding());

    // Workspace: sidebar, line, detail column.
    auto* workspace = new QWidget();
    workspace->setObjectName("workspace");
    auto* columns = new QHBoxLayout(workspace);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    columns->addWidget(buildSidebar());
    columns->addWidget(hairline(Qt::Vertical));
    columns->addWidget(buildDetailColumn(), 1);
    top_->addWidget(workspace);
}

QWidget* AdminView::buildSidebar() {
    auto* sidebar = new QWidget();
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(218);
    sidebar->setAutoFillBackground(true);
    QPalette palette = sidebar->palette();
    palette.setColor(QPalette::Window, ServerTheme::sidebar());
    sidebar->setPalette(palette);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(sidebarBrand());
    auto* heading = makeLabel(localized("CONTROL"), ServerTheme::eyebrow(), ServerTheme::textTertiary());
    heading->setContentsMargins(20, 0, 20, 8);
    layout->addWidget(heading);
    // The section rows are filled in by renderSidebarRows.
    sidebarRows_ = new QWidget();
    // The new rows widget is empty. Clearing the remembered state makes the next renderSidebar
    // fill it even if the selection and titles are the same as before.
    sidebarRowsState_.clear();
    auto* rows = new QVBoxLayout(sidebarRows_);
    rows->setContentsMargins(8, 0, 8, 0);
    rows->setSpacing(3);
    layout->addWidget(sidebarRows_);
    // Takes up the spare height, which keeps the status panel at the bottom.
    layout->addStretch();
    layout->addLayout(buildStatusPanel());
    return sidebar;
}

// The server's state at the foot of the sidebar: a dot, a line and a detail, set by renderSidebar.
QVBoxLayout* AdminView::buildStatusPanel() {
    auto* panel = new TolvarCard(12);
    panel->setObjectName("statusPanel");
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(14, 14, 14, 14);
    panelLayout->setSpacing(9);
    auto* statusRow = row(7);
    statusDot_ = new QLabel();
    statusDot_->setFixedSize(6, 6);
    statusRow->addWidget(statusDot_);
    statusLabel_ = makeLabel(QString(), ServerTheme::system(11, QFont::Medium), ServerTheme::textSecondary());
    statusLabel_->setObjectName("serverStatusLabel");
    statusRow->addWidget(statusLabel_, 1);
    panelLayout->addLayout(statusRow);
    statusDetail_ =
        makeLabel(QString(), ServerTheme::system(10, QFont::Normal, true), ServerTheme::textTertiary());
    panelLayout->addWidget(statusDetail_);
    // The card is wrapped in a layout to keep 12 pixels between it and the sidebar's edges; the
    // caller's addLayout gives the widgets their parent.
    auto* panelMargin = new QVBoxLayout();
    panelMargin->setContentsMargins(12, 12, 12, 12);
    panelMargin->addWidget(panel);
    return panelMargin;
}

QWidget* AdminView::buildDetailColumn() {
    auto* detail = new QWidget();
    auto* detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    detailLayout->addWidget(buildHeader());
    detailLayout->addWidget(hairline(Qt::Horizontal));
    // The stretch factor gives the pages all the spare height, so the header keeps its own.
    detailLayout->addWidget(buildPages(), 1);
    return detail;
}

// The page's title and the status message, with the window's three buttons beside them.
QWidget* AdminView::buildHeader() {
    auto* header = new QWidget();
    header->setObjectName("header");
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
    // The three buttons start without text; renderHeader sets it, along with the title and the
    // message.
    refreshButton_ = new TolvarButton(QString(), TolvarButton::Style::secondary);
    refreshButton_->setObjectName("refreshButton");
    connect(refreshButton_, &QPushButton::clicked, this, [this] { refresh(false); });
    addButton_ = new TolvarButton(QString(), TolvarButton::Style::secondary);
    addButton_->setObjectName("addMusicFolderButton");
    connect(addButton_, &QPushButton::clicked, this, [this] { addMusicFolder(); });
    startStopButton_ = new TolvarButton(QString(), TolvarButton::Style::primary);
    startStopButton_->setObjectName("startStopButton");
    connect(startStopButton_, &QPushButton::clicked, this, [this] {
        // Decided at the moment of the click from the actual process, not from the button's
        // caption, which may date from an earlier redraw.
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
    return header;
}

// One scrolling page per section, in section order, so that a section's index is its page's.
QStackedWidget* AdminView::buildPages() {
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
        // Added before build runs, so whatever a page appends to outerLayout lands below its
        // dynamic part.
        outerLayout->addLayout(dynamic);
        page(section).build(outerLayout, dynamic);
        // Comes after the page's own content and keeps a short page at the top of the scroll area.
        outerLayout->addStretch();
        scroll->setWidget(body);
        pages_->addWidget(scroll);
    }
    return pages_;
}

// Needs the pages and the shell to exist. Only the selected page is drawn; the others may be out
// of date until selectSection makes one current and calls this again.
void AdminView::render() {
    top_->setCurrentIndex(roots_.empty() ? 0 : 1);
    overview_->renderOnboardingServer();
    renderSidebar();
    renderHeader();
    pages_->setCurrentIndex(static_cast<int>(selectedSection_));
    page(selectedSection_).render();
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
    // The passed check wins over the process test, in the same order as in serverStatusLabel, so
    // that dot and text agree.
    const auto color = host.localHealthCheckPassed() ? ServerTheme::success()
                       : host.process()              ? ServerTheme::warning()
                                                     : ServerTheme::textTertiary();
    const auto dotStyle = QStringLiteral("background: %1; border-radius: 3px;").arg(color.name());
    // Setting a style sheet makes Qt restyle the widget even when the text is the same, so equal
    // styles are skipped.
    if (statusDot_->styleSheet() != dotStyle) statusDot_->setStyleSheet(dotStyle);
    statusLabel_->setText(localized(serverStatusLabel()));
    statusDetail_->setText(host.process() ? localized("Local network service")
                                          : localized("Service stopped"));
}

void AdminView::renderSidebarRows() {
    // A click on a row leads back here through selectSection and render, so the button being
    // cleared may be the one whose signal is still running.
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
        // The icon and title lie on top of the button. Letting mouse events through means a click
        // on them still reaches it.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(icon);
        auto* title = makeLabel(sectionTitle(section),
                                ServerTheme::system(13, selected ? QFont::DemiBold : QFont::Normal), color);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(title, 1);
        // The section is captured by value, since the loop variable is gone by the time of the
        // click.
        connect(button, &QPushButton::clicked, this, [this, section] { selectSection(section); });
        sidebarRows_->layout()->addWidget(button);
    }
}

void AdminView::renderHeader() {
    pageTitle_->setText(sectionTitle(selectedSection_));
    // Set again on each redraw because a language change creates a new, empty label while message_
    // lives on.
    messageLabel_->setText(message_);
    overview_->showMessage(message_);
    refreshButton_->setText(keyText(Key::refresh));
    addButton_->setText(keyText(Key::addMusicFolder));
    const bool running = ServerHostRuntime::shared().process() != nullptr;
    startStopButton_->setText(keyText(running ? Key::stopServer : Key::startServer));
    // Stopping is possible whenever a process exists, even with no folders left; starting requires
    // a folder, as startServer does.
    startStopButton_->setEnabled(running || !roots_.empty());
    startStopButton_->update();
}

void AdminView::setUpdateManager(SoftwareUpdateManager& manager) {
    // Removes all connections from the previous manager to this window, so that it no longer
    // causes redraws. The manager is not owned, and the QPointer becomes null if it is destroyed
    // first.
    if (updateManager_) disconnect(updateManager_, nullptr, this, nullptr);
    updateManager_ = &manager;
    // Queued: drawing the page asks canCheckForUpdates, which may report a change itself.
    connect(
        &manager, &SoftwareUpdateManager::changed, this,
        [this] {
            // The other pages are left alone. The section is tested on delivery, so a change
            // queued before the user moved away causes no redraw.
            if (selectedSection_ == Section::settings) render();
        },
        Qt::QueuedConnection);
    if (selectedSection_ == Section::settings) render();
}

} // namespace tolvar
