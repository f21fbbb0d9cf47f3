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
#include <stdexcept>

namespace tolvar::commands {

namespace {

// As long as a stopping server waits for a commit under way.
constexpr auto kInterruptedScanClosePatience = std::chrono::seconds(2);

// The run ends as interrupted, not as a run some process left behind, and the store closes as a
// stopped server closes it: the log goes into the database file and no -wal or -shm stays beside it.
[[noreturn]] void endInterruptedScan(SQLiteLibraryStore& store, int signal) {
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    store.closeForExit(kInterruptedScanClosePatience, "interrupted by " + name);
    std::fflush(stdout);
    std::fprintf(stderr, "Scan interrupted by %s\n", name.c_str());
    std::fflush(stderr);
    std::_Exit(128 + signal);
}

// Absolute, "." and ".." resolved lexically, no trailing separator: the path a stored root has.
std::string storedRootPath(const std::filesystem::path& folder) {
    auto path = std::filesystem::absolute(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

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
    const auto store = openLibraryStore(*databasePath, MissingDatabase::create);
    requireFolderOfNewRoot(*store, root);
    const auto added = store->addRoot(root);
    if (!added.id) throw std::runtime_error(added.overlap.value_or(""));
    const UUID rootID = *added.id;
    SignalTraps stopTraps([store](int signal) { endInterruptedScan(*store, signal); });
    stopTraps.install();
    LibraryReconciler reconciler(store, std::move(scanner));
    // The counts come from the commit's own count queries, not from reading the library back; the
    // diagnostics are those the run recorded (none for an unchanged root, which reads no file).
    std::optional<ScanCommitSummary> commit;
    std::vector<std::string> diagnostics;
    reconciler.requestReconcile(root, rootID, std::nullopt, false, &commit, &diagnostics);
    const auto diagnosticsText = " diagnostics=" + std::to_string(diagnostics.size());
    if (commit) {
        printLine("indexed assets=" + std::to_string(commit->totalAssetCount) + " cueLogicalTracks=" +
                  std::to_string(commit->totalTrackCount) + " revision=" + std::to_string(commit->revision) +
                  " changes=" + std::to_string(commit->changes.size()) + diagnosticsText);
        return;
    }
    // Nothing committed (the root was unchanged): the same line from the stored library, no changes.
    const auto counts = store->libraryEntityCounts();
    printLine("indexed assets=" + std::to_string(counts.assets) +
              " cueLogicalTracks=" + std::to_string(counts.tracks) +
              " revision=" + std::to_string(store->currentRevision()) + " changes=0" + diagnosticsText);
}

} // namespace tolvar::commands
