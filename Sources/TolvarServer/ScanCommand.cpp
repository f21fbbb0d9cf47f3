#include "Commands.hpp"
#include "SignalTraps.hpp"

#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryReconciler.hpp"
#include "Scanning/LibraryScanner.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tolvar::commands {

namespace {

// As long as a stopping server waits for a commit under way.
constexpr auto kInterruptedScanClosePatience = std::chrono::seconds(2);

// Who tells how the scan ended: the command with its summary line, or a stop signal. Whichever comes
// first holds `mutex` until it has told it, so the two never tell different stories.
struct ScanEnding {
    std::mutex mutex;
    bool summaryPrinted = false;
};

// The run ends as interrupted, not as a run some process left behind, and the store closes as a
// stopped server closes it: the log goes into the database file and no -wal or -shm stays beside it.
// A run the database already records as completed is not called interrupted: the command ends as a
// completed scan ends, status 0.
[[noreturn]] void endStoppedScan(SQLiteLibraryStore& store, ScanEnding& ending, int signal) {
    const std::string name = SignalTraps::signalName(signal);
    std::lock_guard told(ending.mutex);
    if (ending.summaryPrinted) {
        store.closeForExit(kInterruptedScanClosePatience);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    SQLiteLibraryStore::OwnScanRuns runs;
    store.closeForExit(kInterruptedScanClosePatience, "interrupted by " + name, &runs);
    std::fflush(stdout);
    const bool completed = runs.interrupted == 0 && runs.completed > 0;
    if (completed)
        std::fprintf(stderr, "Scan completed; stopped by %s before its summary was printed\n", name.c_str());
    else
        std::fprintf(stderr, "Scan interrupted by %s\n", name.c_str());
    std::fflush(stderr);
    std::_Exit(completed ? 0 : 128 + signal);
}

} // namespace

std::string storedRootPath(const std::filesystem::path& folder) {
    auto path = std::filesystem::absolute(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool databaseExists(const std::string& databasePath) {
    std::error_code error;
    return std::filesystem::exists(databasePath, error) || error;
}

void requireFolder(const std::filesystem::path& folder) {
    const auto path = storedRootPath(folder);
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::not_found) throw std::runtime_error("No such folder: " + path);
    if (!error && type != std::filesystem::file_type::directory)
        throw std::runtime_error("Not a folder: " + path);
}

void requireFolderOfNewRoot(SQLiteLibraryStore& store, const std::filesystem::path& folder) {
    const auto path = storedRootPath(folder);
    for (const auto& root : store.libraryRoots())
        if (root.url.string() == path) return;
    requireFolder(path);
}

void scan(const std::string& folder, const std::optional<std::string>& databasePath) {
    const auto root = std::filesystem::absolute(folder);
    // Refused before anything is made: a folder that is none, unless a database is there whose stored
    // root it may be.
    if (!databasePath || !databaseExists(*databasePath)) requireFolder(root);
    LibraryScanner scanner(std::make_shared<FFprobeMetadataReader>("ffprobe"));

    if (!databasePath) {
        // Without a database nothing is stored: the folder is scanned as a new root and the counts printed.
        const auto result = scanner.scanIncremental(root, UUID::random(), std::nullopt,
                                                    std::numeric_limits<std::int64_t>::max(), 6);
        printLine("assets=" + std::to_string(result.assets.size()) +
                  " cueLogicalTracks=" + std::to_string(result.logicalTracks.size()) +
                  " diagnostics=" + std::to_string(result.diagnostics.size()));
        return;
    }

    // With a database the folder becomes a stored root and is reconciled into it; the counts are
    // those of the whole library after the commit. A database that was there is opened to look at its
    // roots; refused then, the command has made nothing, and closing the store takes its log away.
    // A stop that comes while the database is being made waits for the traps below.
    SignalTraps::holdStops();
    const auto store = openLibraryStore(*databasePath, MissingDatabase::create);
    requireFolderOfNewRoot(*store, root);
    const auto added = store->addRoot(root);
    if (!added.id) throw std::runtime_error(added.overlap.value_or(""));
    const UUID rootID = *added.id;
    ScanEnding ending;
    SignalTraps stopTraps([store, &ending](int signal) { endStoppedScan(*store, ending, signal); });
    stopTraps.install();
    LibraryReconciler reconciler(store, std::move(scanner));
    // The counts come from the commit's own count queries, not from reading the library back; the
    // diagnostics are those the run recorded (none for an unchanged root, which reads no file).
    std::optional<ScanCommitSummary> commit;
    std::vector<std::string> diagnostics;
    try {
        reconciler.requestReconcile(root, rootID, std::nullopt, false, &commit, &diagnostics);
    } catch (const std::exception&) {
        // A file moved to the path midway is the reason to tell, not what it broke.
        requireItsFile(*store);
        throw;
    }
    std::lock_guard told(ending.mutex);
    requireItsFile(*store);
    const auto diagnosticsText = " diagnostics=" + std::to_string(diagnostics.size());
    if (commit) {
        printLine("indexed assets=" + std::to_string(commit->totalAssetCount) + " cueLogicalTracks=" +
                  std::to_string(commit->totalTrackCount) + " revision=" + std::to_string(commit->revision) +
                  " changes=" + std::to_string(commit->changes.size()) + diagnosticsText);
    } else {
        // Nothing committed (the root was unchanged): the same line from the stored library, no changes.
        const auto counts = store->libraryEntityCounts();
        printLine("indexed assets=" + std::to_string(counts.assets) +
                  " cueLogicalTracks=" + std::to_string(counts.tracks) +
                  " revision=" + std::to_string(store->currentRevision()) + " changes=0" + diagnosticsText);
    }
    ending.summaryPrinted = true;
}

} // namespace tolvar::commands
