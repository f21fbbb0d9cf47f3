#include "Commands.hpp"
#include "DatabaseServeLock.hpp"
#include "RepeatingAsyncLoop.hpp"
#include "SignalTraps.hpp"
#include "TolvarServer.hpp"

#include "Curation/MetadataEnrichmentService.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "HTTP/BonjourAdvertisement.hpp"
#include "HTTP/PrivateAPIRecords.hpp"
#include "HTTP/TolvarHTTPServer.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Model/ServerContract.hpp"
#include "Model/ServerLog.hpp"
#include "Model/ServerVersion.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/Text.hpp"
#include "Router/PrivateAPIRouter.hpp"
#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryReconciler.hpp"
#include "Scanning/LibraryScanner.hpp"
#include "Scanning/PeriodicLibraryReconciler.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvar::commands {

namespace {

using Category = ServerLog::Category;

constexpr double kPairingCheckInterval = 30;
constexpr double kEnrichmentInterval = 180;
constexpr double kPlaybackActiveWindow = 120;
constexpr double kArtworkVariantTimeout = 8;
constexpr int kBackupAttempts = 6;
constexpr int kBackupsKept = 5;
constexpr auto kBackupRetryDelay = std::chrono::seconds(300);
// How long a stop waits for a commit under way, or a reader of the log, before it ends all the same.
constexpr auto kStoreClosePatience = std::chrono::seconds(2);

// Written on the main thread once, then only by the pairing-code loop.
std::string lastAnnouncedPairingCode;

// The code is a secret: it goes to the console only, never to a log file.
void announcePairingCode(const std::string& code) {
    ServerLog::consoleOnly(Category::system, "Pairing code: " + code +
                                                 " (valid for 10 minutes; shown only on this local console)");
}

// Many connections and media files at once need more descriptors than the default soft limit.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The "--root" folders as far as they can be checked before anything is made: none may overlap an
// earlier one, and with no database yet (so no stored root that may be away) each must be a folder.
void checkRootsBeforeStart(const std::vector<std::string>& arguments, bool databaseExists) {
    std::vector<std::filesystem::path> earlier;
    for (const auto& root : TolvarServer::values("--root", arguments)) {
        std::filesystem::path url = storedRootPath(root);
        if (!databaseExists) requireFolder(url);
        if (const auto overlap = SQLiteLibraryStore::overlapAmong(url, earlier))
            throw std::runtime_error(*overlap);
        earlier.push_back(std::move(url));
    }
}

// The command-line roots followed by the stored ones, each once, in ascending path order. A new
// command-line root that is no folder, or that overlaps a stored one (or an earlier new one), ends the
// start-up before any is stored.
std::vector<std::filesystem::path> collectRoots(SQLiteLibraryStore& store,
                                                const std::vector<std::string>& arguments) {
    std::vector<std::filesystem::path> urls;
    for (const auto& root : TolvarServer::values("--root", arguments)) {
        std::filesystem::path url = storedRootPath(root);
        requireFolderOfNewRoot(store, url);
        if (const auto overlap = store.rootOverlap(url, urls)) throw std::runtime_error(*overlap);
        urls.push_back(std::move(url));
    }
    for (const auto& root : store.libraryRoots())
        urls.push_back(storedRootPath(root.url));
    std::vector<std::filesystem::path> unique;
    std::set<std::string> seen;
    for (auto& url : urls)
        if (seen.insert(url.string()).second) unique.push_back(std::move(url));
    std::stable_sort(unique.begin(), unique.end(),
                     [](const auto& a, const auto& b) { return a.string() < b.string(); });
    return unique;
}

// The command line was checked before the command ran: a "--port" value is a port.
int chosenPort(const std::vector<std::string>& arguments) {
    const auto values = TolvarServer::values("--port", arguments);
    if (values.empty()) return TolvarServerContract::defaultPort;
    const auto port = TolvarServer::portNumber(values.front());
    if (!port) throw CLIError(CLIError::Code::invalidPort);
    return *port;
}

void backUpDatabase(SQLiteLibraryStore& store) {
    for (int attempt = 1; attempt <= kBackupAttempts; ++attempt) {
        try {
            if (const auto file = store.createDailyBackupIfNeeded(kBackupsKept))
                ServerLog::log(Category::system, "created database backup: " + file->filename().string());
            return;
        } catch (const std::exception& failure) {
            ServerLog::log(Category::system, "database backup attempt " + std::to_string(attempt) +
                                                 " failed: " + failure.what());
            std::this_thread::sleep_for(kBackupRetryDelay);
        }
    }
}

// The service runs a pass on the calling thread; requests go to the utility queue so nobody waits.
void requestEnrichment(ConcurrentQueue& utility,
                       const std::shared_ptr<MetadataEnrichmentService>& enrichment) {
    utility.async([enrichment] { enrichment->requestEnrichment(); });
}

// Reconciles every root that never completed a scan, one after another, then backs up the database.
void catchUp(const std::vector<std::filesystem::path>& urls, const std::shared_ptr<SQLiteLibraryStore>& store,
             const std::shared_ptr<LibraryReconciler>& reconciler, ConcurrentQueue& utility,
             const std::shared_ptr<MetadataEnrichmentService>& enrichment) {
    for (const auto& url : urls) {
        try {
            const auto rootID = store->rootID(url);
            if (store->hasCompletedScan(rootID)) {
                ServerLog::log(Category::system,
                               "startup reconcile skipped for indexed root: " + url.string());
                continue;
            }
            reconciler->requestReconcile(url, rootID, std::nullopt, false);
            // The daily timer's own catch-up may hold this root, and then the request returns at once:
            // the enrichment pass must still see the indexed root, not an empty library that the
            // pass's cooldown would then leave alone for minutes.
            while (reconciler->isReconciling(rootID))
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ServerLog::log(Category::system, "reconciled root: " + url.string());
            requestEnrichment(utility, enrichment);
        } catch (const std::exception& failure) {
            ServerLog::log(Category::system,
                           "reconciled root failed: " + url.string() + ": " + failure.what());
        }
    }
    requestEnrichment(utility, enrichment);
    utility.async([store] { backUpDatabase(*store); });
}

// The daily timer, made once the listener is bound and the roots are stored; a schedule changed
// before has no timer to re-arm, and the timer reads the schedule as it starts.
// Guarded by `mutex`.
struct DailyTimerSlot {
    std::mutex mutex;
    std::shared_ptr<PeriodicLibraryReconciler> timer;
};

// Everything the serve command builds. Once the listener accepts, it is never destroyed: the process
// ends around it (a scan cut short is repaired at the next open of the store).
struct ServeState {
    std::shared_ptr<SQLiteLibraryStore> store;
    std::shared_ptr<LibraryReconciler> reconciler;
    std::shared_ptr<DailyTimerSlot> dailySlot = std::make_shared<DailyTimerSlot>();
    std::shared_ptr<ConcurrentQueue> utility;
    std::shared_ptr<PrivateAPIRouter> router;
    std::shared_ptr<MetadataEnrichmentService> enrichment;
    std::unique_ptr<TolvarHTTPServer> listener;
    std::unique_ptr<BonjourAdvertisement> advertisement;
    std::unique_ptr<SignalTraps> signalTraps;
    std::unique_ptr<RepeatingAsyncLoop> pairingLoop;
    std::unique_ptr<RepeatingAsyncLoop> enrichmentLoop;
    int boundPort = 0;
    // Set once the listener accepts: from then on requests and scans may use the state.
    bool listening = false;
};

[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void openStore(ServeState& s, const std::string& databasePath) {
    s.store = openLibraryStore(databasePath, MissingDatabase::create);
    LibraryScanner scanner(std::make_shared<FFprobeMetadataReader>("ffprobe"));
    s.reconciler = std::make_shared<LibraryReconciler>(s.store, std::move(scanner), [] {
        return PlaybackActivityTracker::shared().isActive(kPlaybackActiveWindow);
    });
}

std::vector<PollingLibraryWatcher::Root> storedRoots(SQLiteLibraryStore& store,
                                                     const std::vector<std::filesystem::path>& urls) {
    std::vector<PollingLibraryWatcher::Root> roots;
    for (const auto& url : urls) {
        // Checked and stored in one transaction: a root another process added meanwhile is seen.
        const auto added = store.addRoot(url);
        if (!added.id) throw std::runtime_error(added.overlap.value_or(""));
        roots.push_back({url, *added.id});
    }
    return roots;
}

void startDailyReconciler(ServeState& s, const std::vector<PollingLibraryWatcher::Root>& roots) {
    auto store = s.store;
    // A store that cannot answer keeps the default time and reports no missed scan.
    auto timer = std::make_shared<PeriodicLibraryReconciler>(
        s.reconciler, roots,
        [store] {
            try {
                return store->dailyScanTimeMinutes();
            } catch (...) {
                return 180;
            }
        },
        [store](Date moment) {
            try {
                return !store->hasCompletedScan(moment);
            } catch (...) {
                return false;
            }
        });
    timer->start();
    std::lock_guard lock(s.dailySlot->mutex);
    s.dailySlot->timer = std::move(timer);
}

// The log files are made once nothing can refuse the start any more: a refused start leaves none.
void startLog(ServeState& s) {
    ServerLog::configure(s.store->databaseURL().parent_path() / "logs");
    // Reads still work, but no scan, pairing or setting can be stored: the user is told at once.
    if (const auto reason = s.store->readOnlyReason()) ServerLog::log(Category::system, *reason);
}

// Rescans asked for through the API run on the utility queue, so the request is answered at once.
void makeRouter(ServeState& s) {
    auto store = s.store;
    auto reconciler = s.reconciler;
    auto utility = s.utility;
    auto daily = s.dailySlot;
    auto onMetadataWriteback = [store, reconciler, utility](const std::set<UUID>& rootIDs) {
        utility->async([store, reconciler, rootIDs] {
            for (const auto& rootID : rootIDs) {
                try {
                    if (const auto url = store->rootURL(rootID))
                        reconciler->requestReconcile(*url, rootID, std::nullopt, false);
                } catch (...) {
                }
            }
        });
    };
    auto onLibraryRescan = [store, reconciler, utility] {
        utility->async([store, reconciler] {
            std::vector<LibraryRoot> stored;
            try {
                stored = store->libraryRoots();
            } catch (...) {
            }
            for (const auto& root : stored) {
                try {
                    reconciler->requestReconcile(root.url, root.id, std::nullopt, false);
                } catch (...) {
                }
            }
        });
    };
    auto onDailyScanTimeChanged = [daily] {
        std::lock_guard lock(daily->mutex);
        if (daily->timer) daily->timer->reschedule();
    };
    s.router = std::make_shared<PrivateAPIRouter>(
        s.store, ServerVersion::current(), nullptr, std::nullopt, PlaybackActivityTracker::shared(),
        kArtworkVariantTimeout, onMetadataWriteback, onLibraryRescan, onDailyScanTimeChanged);
}

// Bound before the database file is made, so that a start that cannot listen makes nothing; the
// requests that come meanwhile wait in the backlog until the router is built and startAccepting runs.
void bindListener(ServeState& s, const std::vector<std::string>& arguments) {
    std::vector<std::string> trustedProxies;
    for (auto& proxy : TolvarServer::values("--trusted-proxy", arguments))
        if (std::find(trustedProxies.begin(), trustedProxies.end(), proxy) == trustedProxies.end())
            trustedProxies.push_back(std::move(proxy));
    // The state outlives the listener, which calls these only once it accepts, after the router is made.
    auto* state = &s;
    s.listener = std::make_unique<TolvarHTTPServer>(
        [state](const PrivateAPIRequest& request) { return state->router->route(request); }, trustedProxies);
    s.listener->setInlineHandler(
        [state](const PrivateAPIRequest& request) { return state->router->routeWithoutBlocking(request); });
    s.listener->setLanes(PrivateAPIRouter::listenerLanes());

    const auto hosts = TolvarServer::values("--bind", arguments);
    const std::string host = hosts.empty() ? "0.0.0.0" : hosts.front();
    const int port = chosenPort(arguments);
    s.listener->bind(host, port);
    s.boundPort = s.listener->boundPort().value_or(port);
}

void startAccepting(ServeState& s) {
    s.router->removeTranscodeTemporaries();
    s.listener->start();
}

void announceListening(ServeState& s, int boundPort) {
    s.advertisement = std::make_unique<BonjourAdvertisement>();
    s.advertisement->start(boundPort);

    s.signalTraps = std::make_unique<SignalTraps>(*s.listener);
    s.signalTraps->install();

    ServerLog::log(Category::system, "Tolvar Server listening on port " + std::to_string(boundPort));
    lastAnnouncedPairingCode = s.router->currentPairingCode();
    announcePairingCode(lastAnnouncedPairingCode);
}

void startTimers(ServeState& s) {
    auto router = s.router;
    s.pairingLoop = std::make_unique<RepeatingAsyncLoop>("app.tolvar.server.pairing-code",
                                                         kPairingCheckInterval, [router] {
                                                             const auto code = router->currentPairingCode();
                                                             if (code == lastAnnouncedPairingCode) return;
                                                             lastAnnouncedPairingCode = code;
                                                             announcePairingCode(code);
                                                         });
    s.pairingLoop->start();
    auto utility = s.utility;
    auto enrichment = s.enrichment;
    s.enrichmentLoop = std::make_unique<RepeatingAsyncLoop>(
        "app.tolvar.server.metadata-enrichment-timer", kEnrichmentInterval,
        [utility, enrichment] { requestEnrichment(*utility, enrichment); });
    s.enrichmentLoop->start();
}

void startCatchUp(ServeState& s, const std::vector<std::filesystem::path>& urls) {
    s.utility->async([urls, store = s.store, reconciler = s.reconciler, utility = s.utility,
                      enrichment = s.enrichment] { catchUp(urls, store, reconciler, *utility, enrichment); });
}

void stopServing(ServeState& s) {
    s.pairingLoop.reset();
    s.enrichmentLoop.reset();
    s.signalTraps.reset();
    std::shared_ptr<PeriodicLibraryReconciler> daily;
    {
        std::lock_guard lock(s.dailySlot->mutex);
        daily = s.dailySlot->timer;
    }
    if (daily) daily->stop();
    s.advertisement->stop();
    // No tool may outlive the server, and no half-written transcode may stay behind.
    s.router->endBackgroundWork();
}

// Runs once the listener is bound and the database is locked.
void serveWithState(ServeState& s, const std::string& databasePath, const std::vector<std::string>& arguments) {
    openStore(s, databasePath);
    // The last check that can refuse the start: the roots against those a database that was there
    // stores.
    const auto urls = collectRoots(*s.store, arguments);
    startLog(s);
    s.utility = std::make_shared<ConcurrentQueue>("app.tolvar.server.utility");
    makeRouter(s);
    // Separate from the service the router makes for its metadata endpoints; its own 1.1 s limiter.
    s.enrichment =
        std::make_shared<MetadataEnrichmentService>(s.store, MusicBrainzProvider::fromEnvironment());
    startAccepting(s);
    // From here requests and scans may be under way: a failure ends the process around the state.
    s.listening = true;
    const auto roots = storedRoots(*s.store, urls);
    startDailyReconciler(s, roots);
    announceListening(s, s.boundPort);
    startTimers(s);
    if (!roots.empty())
        ServerLog::log(Category::system,
                       "Daily library scan scheduled for " + std::to_string(roots.size()) + " root(s)");
    // Roots never scanned are caught up in the background while requests are already served.
    startCatchUp(s, urls);

    s.listener->wait();
    stopServing(s);
    // The newest commits go from the log into the database file, and the log goes: a copy of the file
    // alone (a user's backup) then holds them, and a backup restored over it meets no stale log.
    if (!s.store->closeForExit(kStoreClosePatience))
        ServerLog::log(Category::system, "stopped with the database log not emptied: the database was busy");
}

// A start that ends before it accepts: nothing runs for it yet, so the store closes at once (its log
// goes into the database file). Nothing is removed: whatever the start made may be in use by another
// command by now, and a refused start made nothing.
void abandonStart(ServeState* state) {
    if (state->store) state->store->closeForExit(kStoreClosePatience);
    delete state;
    ServerLog::configure(std::nullopt);
}

} // namespace

void serve(const std::string& databasePath, const std::vector<std::string>& arguments) {
    // A stop that comes while the start makes the database waits for the traps, which then stop the
    // server in order; a log file that is no file ends the start before anything is made.
    SignalTraps::holdStops();
    ServerLog::refuseIrregularFiles(std::filesystem::absolute(databasePath).parent_path() / "logs");
    // Every check that can refuse the start comes before anything is made: the roots as far as they
    // can be told without the store, then the address, bound before a new database file is made.
    const bool databaseExisted = databaseExists(databasePath);
    checkRootsBeforeStart(arguments, databaseExisted);
    raiseOpenFileLimit();
    // Never freed once the listener accepts: background work may still be using it when the process
    // ends.
    auto* state = new ServeState();
    // A second server of the same database must leave the running one's files alone. Declared before
    // the try: the lock is released after the store has closed.
    std::unique_ptr<DatabaseServeLock> databaseLock;
    try {
        // A database that is there is locked first (that makes nothing), so a second server is told
        // that it is served rather than that its port is taken.
        if (databaseExisted) databaseLock = DatabaseServeLock::acquire(databasePath);
        bindListener(*state, arguments);
        if (!databaseExisted) databaseLock = DatabaseServeLock::acquire(databasePath);
        serveWithState(*state, databasePath, arguments);
    } catch (const std::exception& failure) {
        if (!state->listening) {
            abandonStart(state);
            throw;
        }
        std::fflush(stdout);
        std::cerr << text::escapedControlCharacters(failure.what()) << std::endl;
        endProcess(1);
    }
    endProcess(0);
}

} // namespace tolvar::commands
