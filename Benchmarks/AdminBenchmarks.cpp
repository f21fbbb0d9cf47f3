/*
 * Measures the store reads behind an admin window on a library of 100,000 tracks. The first
 * benchmark to run builds that library in a temporary folder, and all three share it until the
 * process ends. Two run the same reads and differ only in how they count tracks, by a count query
 * or by loading the snapshot. The third reads while a forked child holds SQLite's write lock. Each
 * iteration opens its own store object on the file, so opening is part of the measured time.
 */
#include "Model/ServerAccessContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

using namespace tolvar;

namespace {

constexpr int kTracks = 100'000;

// A library of 100,000 tracks, one file each, and a root with a finished scan run, made once.
class AdminLibrary {
public:
    // Built on the first call, which the benchmarks make before their loops, so filling the
    // library is not timed.
    static AdminLibrary& shared() {
        static AdminLibrary library;
        return library;
    }
    ~AdminLibrary() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::filesystem::path file;

private:
    AdminLibrary() {
        folder =
            std::filesystem::temp_directory_path() / ("tolvar-admin-bench-" + std::to_string(::getpid()));
        file = folder / "library.sqlite";
        SQLiteLibraryStore store(file);
        const auto root = store.rootID(folder / "Music");
        // Leaves exactly one run in the store, which the benchmark with the writer process checks
        // for.
        store.finishScanRun(store.beginScanRun(root), "completed", kTracks, kTracks, {});
        // One transaction for all 200,000 rows; otherwise SQLite would commit every INSERT on its
        // own.
        store.transaction([&] {
            sqlite::Statement asset(store.database(),
                                    "INSERT INTO assets (id, root_id, relative_path, container, byte_count, "
                                    "modification_time) VALUES (?, ?, ?, 'flac', 31000000, 1700000000.5);");
            sqlite::Statement track(
                store.database(), "INSERT INTO logical_tracks (id, asset_id, track_number, title, performer, "
                                  "album_title, album_artist, segment_start, is_virtual) VALUES (?, ?, 1, ?, "
                                  "'Blue Lake', ?, 'Blue Lake', 0, 0);");
            // Ten tracks share an album: t = 25 gives "Album 2/25.flac" and "Track 25". The asset
            // goes in first, as the track row names its id.
            for (int t = 0; t < kTracks; ++t) {
                const auto assetID = UUID::random();
                asset.bindAll(assetID, root,
                              "Album " + std::to_string(t / 10) + "/" + std::to_string(t) + ".flac");
                asset.stepDone();
                // SQLite refuses to bind new values to a stepped statement until it is reset.
                asset.reset();
                track.bindAll(UUID::random(), assetID, "Track " + std::to_string(t),
                              "Album " + std::to_string(t / 10));
                track.stepDone();
                track.reset();
            }
        });
    }
};

// The window's refresh: every read it makes, with the two counts by COUNT queries.
void BM_RefreshReadsWithCounts(benchmark::State& state) {
    const auto& library = AdminLibrary::shared();
    for (auto _ : state) {
        SQLiteLibraryStore store(library.file);
        benchmark::DoNotOptimize(store.musicPairedClients());
        benchmark::DoNotOptimize(store.libraryRoots());
        benchmark::DoNotOptimize(store.serverEndpoints());
        benchmark::DoNotOptimize(store.currentRevision());
        benchmark::DoNotOptimize(store.latestScanRuns(8));
        benchmark::DoNotOptimize(store.dailyScanTimeMinutes());
        const auto counts = store.libraryEntityCounts();
        if (counts.tracks != kTracks) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_RefreshReadsWithCounts)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same reads counting through the whole library, as a reference.
void BM_RefreshReadsWithLoadSnapshot(benchmark::State& state) {
    const auto& library = AdminLibrary::shared();
    for (auto _ : state) {
        SQLiteLibraryStore store(library.file);
        benchmark::DoNotOptimize(store.musicPairedClients());
        benchmark::DoNotOptimize(store.libraryRoots());
        benchmark::DoNotOptimize(store.serverEndpoints());
        benchmark::DoNotOptimize(store.currentRevision());
        benchmark::DoNotOptimize(store.latestScanRuns(8));
        benchmark::DoNotOptimize(store.dailyScanTimeMinutes());
        const auto snapshot = store.loadSnapshot();
        if (snapshot.logicalTracks.size() != std::size_t(kTracks)) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_RefreshReadsWithLoadSnapshot)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The window's poll while another process (here a forked child) holds a write transaction.
void BM_OpenAndLatestScanRunsWhileAnotherProcessWrites(benchmark::State& state) {
    const auto& library = AdminLibrary::shared();
    int ready[2];
    if (::pipe(ready) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t writer = ::fork();
    // The child stays in this branch until SIGKILL, so its copy of AdminLibrary is never destroyed
    // and the folder the parent still uses is not removed.
    if (writer == 0) {
        sqlite3* connection = nullptr;
        // The child opens its own connection, because an SQLite connection must not be carried
        // across a fork.
        sqlite3_open(library.file.c_str(), &connection);
        // BEGIN IMMEDIATE takes the write lock at once. Nothing commits, so the lock lasts until
        // the child is killed and the new value is never kept.
        sqlite3_exec(connection, "BEGIN IMMEDIATE; UPDATE library_scan_schedule SET time_minutes = 200;",
                     nullptr, nullptr, nullptr);
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // Waits for the child's byte, sent after its statements ran, so that the loop does not start
    // before them.
    [[maybe_unused]] const auto count = ::read(ready[0], &byte, 1);
    for (auto _ : state) {
        SQLiteLibraryStore store(library.file);
        if (store.latestScanRuns(8).size() != 1) state.SkipWithError("no run");
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}
BENCHMARK(BM_OpenAndLatestScanRunsWhileAnotherProcessWrites)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
