#pragma once

// moc cannot parse the C++20 library headers the store pulls in, and needs none of them.
#ifndef Q_MOC_RUN
#include "Model/ServerAccessContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreRecords.hpp"
#endif

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace tolvar {

class AdminPage;
class ConnectionsPage;
class DevicesPage;
class LibraryPage;
class OverviewPage;
class SettingsPage;
class SoftwareUpdateManager;
class TolvarButton;

// The main window's content: the state every page shares, the shell with its sidebar and header,
// and the refresh cycle. Each page (its own class) draws itself and runs its actions on the library
// database, each of which opens a store of its own; the operations below hand them on.
// Main thread; in-process indexing runs on a detached thread that only posts its result back.
class AdminView final : public QWidget {
    Q_OBJECT
public:
    enum class Section { overview, library, connections, devices, settings };
    static constexpr std::array kSections{Section::overview, Section::library, Section::connections,
                                          Section::devices, Section::settings};
    static std::optional<Section> sectionFromRawValue(const QString& rawValue);
    static QString rawValue(Section section);

    static constexpr int kPollIntervalMilliseconds = 1500;
    static constexpr const char* kCredentialLabel = "Linux Server Administrator";
    // The example external address: the field's placeholder and the end of the refusal text.
    static constexpr const char* kExampleHTTPSOrigin = "https://music.example.com";
    static constexpr int kWANTestTimeoutMilliseconds = 8000;

    // The folder panel: several folders or one, starting in a folder; nothing when cancelled.
    using FolderPicker = std::function<std::optional<QStringList>(bool multiple, const QString& startIn)>;
    // The LAN URLs for a port, asked at every redraw of the connections page.
    using LANAddressSource = std::function<QStringList(int port)>;

    explicit AdminView(QWidget* parent = nullptr);
    ~AdminView() override;

    // Whether an in-process indexing run of any window is under way (quitting then exits at once).
    static bool indexingInProgress() noexcept;

    // --- State ---
    const QString& databasePath() const noexcept { return databasePath_; }
    void setDatabasePath(const QString& path);
    const std::vector<PairedClient>& clients() const noexcept { return clients_; }
    const std::vector<LibraryRoot>& roots() const noexcept { return roots_; }
    std::int64_t revision() const noexcept { return revision_; }
    std::int64_t assetCount() const noexcept { return assetCount_; }
    std::int64_t trackCount() const noexcept { return trackCount_; }
    bool manualScanInProgress() const noexcept { return manualScanInProgress_; }
    const std::vector<ScanRunRecord>& scanRuns() const noexcept { return scanRuns_; }
    QTime dailyScanTime() const noexcept { return dailyScanTime_; }
    void setDailyScanTime(QTime time);
    const std::optional<LibraryRoot>& pendingRootRemoval() const noexcept { return pendingRootRemoval_; }
    const std::optional<SQLiteLibraryStore::LocalAdministrationCredential>& administratorCredential() const {
        return administratorCredential_;
    }
    bool loginItemEnabled() const noexcept { return loginItemEnabled_; }
    const QString& message() const noexcept { return message_; }
    const std::vector<ServerEndpoint>& endpoints() const noexcept { return endpoints_; }
    // The first stored record of kind wan, as last loaded.
    std::optional<ServerEndpoint> externalEndpoint() const;
    const QString& wanEndpointText() const noexcept { return wanEndpointText_; }
    void setWANEndpointText(const QString& text);
    bool wanVerificationInProgress() const noexcept { return wanVerificationInProgress_; }
    Section selectedSection() const noexcept { return selectedSection_; }
    void selectSection(Section section);

    bool isScanning() const;
    QString serverStatusLabel() const;
    // "Stopped", "Starting", "Checking" or "Pairing".
    QString setupState() const;

    // --- Operations ---
    void viewDidAppear();
    void refresh(bool preserveMessage);
    void refreshScanStatus();
    void refreshPairedClientsIfVisible(bool force);
    void pollTick();
    void startServer(bool initializingLibrary);
    void stopServer();
    void addMusicFolder();
    void addMusicFolders(const QStringList& folders);
    void editMusicFolder(const LibraryRoot& root);
    void requestRootRemoval(const LibraryRoot& root);
    void confirmRootRemoval();
    void cancelRootRemoval();
    void removeMusicFolder(const LibraryRoot& root);
    void reconcileAll();
    void reconcile(const QStringList& folders);
    void saveDailyScanTime();
    void revoke(const PairedClient& client);
    void resetPairings();
    void createAdministrator();
    // Brings the login item in line with `enabled`; the switch calls it when its value differs from
    // the registration on disk.
    void setLoginItemEnabled(bool enabled);
    void toggleLoginItem();
    void copyLANEndpoint(const QString& url);
    void saveWANEndpoint();
    // Tests the stored external address (not the field's text) with a GET of its health path.
    void verifyWANEndpoint();
    void removeWANEndpoint();

    // --- Seams for tests and packaging ---
    void setFolderPicker(FolderPicker picker) { folderPicker_ = std::move(picker); }
    void setServerExecutable(const QString& path) { serverExecutable_ = path; }
    void setLANAddressSource(LANAddressSource source) { lanAddressSource_ = std::move(source); }
    void setWANTestTimeout(int milliseconds) { wanTestTimeoutMilliseconds_ = milliseconds; }
    // The update controller the settings page shows (default: the shared one).
    void setUpdateManager(SoftwareUpdateManager& manager);
    // "tolvar-server" beside the running executable.
    static QString bundledServerExecutable();

signals:
    // An in-process indexing run has ended and the window shows its outcome.
    void indexingFinished();
    void messageChanged(const QString& message);

private:
    friend class OverviewPage;
    friend class LibraryPage;
    friend class ConnectionsPage;
    friend class DevicesPage;
    friend class SettingsPage;

    std::unique_ptr<SQLiteLibraryStore> openStore() const;
    // A text of the application's own (an English catalog key, filled in after the look-up).
    void say(const QString& english, const QStringList& values = {});
    // The same with values formatted for the language in effect (times, dates), again at each change.
    void say(const QString& english, std::function<QStringList()> values);
    // A text shown as it is (an error from elsewhere).
    void setMessage(const QString& text);
    void render();
    // The shell's parts, made once with the window.
    void buildShell();
    QWidget* buildSidebar();
    QVBoxLayout* buildStatusPanel();
    QWidget* buildDetailColumn();
    QWidget* buildHeader();
    QStackedWidget* buildPages();
    void renderSidebar();
    void renderSidebarRows();
    void renderHeader();
    AdminPage& page(Section section) const;

    // State (lives as long as the window; only databasePath survives restarts).
    QString databasePath_;
    std::vector<PairedClient> clients_;
    std::vector<LibraryRoot> roots_;
    std::vector<ServerEndpoint> endpoints_;
    std::int64_t revision_ = 0;
    std::int64_t assetCount_ = 0;
    std::int64_t trackCount_ = 0;
    bool manualScanInProgress_ = false;
    std::vector<ScanRunRecord> scanRuns_;
    QTime dailyScanTime_{3, 0};
    std::optional<LibraryRoot> pendingRootRemoval_;
    std::optional<SQLiteLibraryStore::LocalAdministrationCredential> administratorCredential_;
    bool loginItemEnabled_ = false;
    QString message_;
    // What the status line was made of when it is a text of ours, to look it up again.
    struct MessageSource {
        QString english;
        std::function<QStringList()> values;
    };
    std::optional<MessageSource> messageSource_;
    Section selectedSection_ = Section::overview;
    QString wanEndpointText_;
    bool wanVerificationInProgress_ = false;

    FolderPicker folderPicker_;
    QPointer<SoftwareUpdateManager> updateManager_;
    QString serverExecutable_;
    LANAddressSource lanAddressSource_;
    int wanTestTimeoutMilliseconds_ = kWANTestTimeoutMilliseconds;
    bool appeared_ = false;

    // The pages, in section order.
    std::unique_ptr<OverviewPage> overview_;
    std::unique_ptr<LibraryPage> library_;
    std::unique_ptr<ConnectionsPage> connections_;
    std::unique_ptr<DevicesPage> devices_;
    std::unique_ptr<SettingsPage> settings_;

    // The shell's widgets.
    QStackedWidget* top_ = nullptr;
    QWidget* sidebarRows_ = nullptr;
    QString sidebarRowsState_;
    QLabel* statusDot_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* statusDetail_ = nullptr;
    QLabel* pageTitle_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    TolvarButton* refreshButton_ = nullptr;
    TolvarButton* addButton_ = nullptr;
    TolvarButton* startStopButton_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QTimer* pollTimer_ = nullptr;
};

} // namespace tolvar
