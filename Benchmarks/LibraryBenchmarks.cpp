#include "Library/LastScanState.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// Scan commits at library scale, with generated scan results (no probe tool involved).
// Run the first-commit benchmark on its own to read its peak memory:
//   LibraryBenchmarks --benchmark_filter=FirstCommit
using namespace tolvar;

namespace {

constexpr int kTracks = 100'000;
constexpr int kTracksPerAlbum = 10;
constexpr int kArtists = 5'000;

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One file and one track per song: 100,000 tracks, 10,000 albums of 10 tracks, 5,000 album artists
// (every 50th album credited "X feat. Y"), with the fresh random identifiers a scan hands over.
LibraryScanResult generatedScan(const UUID& root, int tracks = kTracks) {
    LibraryScanResult result;
    result.assets.reserve(tracks);
    result.logicalTracks.reserve(tracks);
    const char* genres[] = {"Rock", "Jazz", "Pop", "Classical", "Electronic"};
    for (int i = 0; i < tracks; ++i) {
        const int album = i / kTracksPerAlbum;
        const int artist = album % kArtists;
        std::string artistName = "Artist " + std::to_string(artist);
        if (album % 50 == 0) artistName += " feat. Artist " + std::to_string((artist + 1) % kArtists);
        const std::string albumTitle = "Album " + std::to_string(album);

        PhysicalAsset asset;
        asset.id = UUID::random();
        asset.rootID = root;
        asset.relativePath =
            artistName + "/" + albumTitle + "/" + std::to_string(i % kTracksPerAlbum + 1) + ".flac";
        asset.container = AudioContainer::flac;
        asset.byteCount = 30'000'000 + i;
        asset.modificationDate = Date{1'700'000'000.0 + i};
        asset.technical = AudioTechnicalMetadata{"flac", 241.3, 1000, 44100, 2, 16};

        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = asset.id;
        track.discNumber = 1;
        track.trackNumber = i % kTracksPerAlbum + 1;
        track.title = "Song " + std::to_string(i);
        track.performer = artistName;
        track.albumTitle = albumTitle;
        track.albumArtist = artistName;
        track.releaseYear = 1960 + album % 60;
        track.genre = genres[album % 5];
        result.assets.push_back(std::move(asset));
        result.logicalTracks.push_back(std::move(track));
    }
    return result;
}

class TemporaryLibrary {
public:
    TemporaryLibrary() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("tolvar-library-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(folder_);
        store = std::make_unique<SQLiteLibraryStore>(folder_ / "library.sqlite");
        root = store->rootID(folder_ / "music");
    }
    ~TemporaryLibrary() {
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A new store object on the same file: nothing of the last one's memory.
    void reopen() {
        store.reset();
        store = std::make_unique<SQLiteLibraryStore>(folder_ / "library.sqlite");
    }

    std::unique_ptr<SQLiteLibraryStore> store;
    UUID root;

private:
    static inline int counter_ = 0;
    std::filesystem::path folder_;
};

// The console lines of a commit are not what is measured.
class QuietStandardOutput {
public:
    QuietStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            ::dup2(::fileno(null), STDOUT_FILENO);
            std::fclose(null);
        }
    }
    ~QuietStandardOutput() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The first commit of a generated library of `tracks` files into a new store, as a first scan makes it.
void firstCommits(benchmark::State& state, int tracks) {
    for (auto _ : state) {
        state.PauseTiming();
        auto library = std::make_unique<TemporaryLibrary>();
        const auto scan = generatedScan(library->root, tracks);
        state.ResumeTiming();
        {
            QuietStandardOutput quiet;
            const auto summary = library->store->commitScanSummary(scan, library->root, false, std::nullopt);
            benchmark::DoNotOptimize(summary);
        }
        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
}

void BM_FirstCommit100k(benchmark::State& state) {
    firstCommits(state, 100'000);
    state.counters["peakRSS_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_FirstCommit100k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FirstCommit3k(benchmark::State& state) { firstCommits(state, 3'000); }
BENCHMARK(BM_FirstCommit3k)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();

// The 100,000-track library, committed once per run.
struct CommittedLibrary {
    static CommittedLibrary& shared() {
        static CommittedLibrary library;
        return library;
    }
    TemporaryLibrary library;
    LibraryScanResult scan;
    double nextTime = 1'800'000'000.0;

private:
    CommittedLibrary() {
        scan = generatedScan(library.root);
        QuietStandardOutput quiet;
        library.store->commitScanSummary(scan, library.root, false, std::nullopt);
    }
};

// The scan of one file of the library, as a watcher-driven rescan delivers it.
LibraryScanResult oneFile(const CommittedLibrary& shared, int index) {
    LibraryScanResult result;
    result.assets.push_back(shared.scan.assets[index]);
    result.assets.back().id = UUID::random();
    result.logicalTracks.push_back(shared.scan.logicalTracks[index]);
    result.logicalTracks.back().id = UUID::random();
    result.logicalTracks.back().assetID = result.assets.back().id;
    return result;
}

// 0: the file was touched (new modification date); 1: a tag changed (genre, so the album changes);
// 2: the same tag change delivered as a whole-root scan, to a store whose last commit kept its library
// (what a server's reconciles send); 3: the same to a store opened just before (a one-shot command),
// which reads the whole library first; 4: the tag change of 1 as a one-shot command's whole-root
// rescan that found this one file changed commits it, to a store opened just before; 5: the same with
// the file only touched.
void BM_OneFileChangeIn100k(benchmark::State& state) {
    auto& shared = CommittedLibrary::shared();
    const int variant = static_cast<int>(state.range(0));
    const int index = 12'340; // the first track of its album, which gives the album its genre
    const std::string path = shared.scan.assets[index].relativePath;
    std::int64_t flips = 0;
    const bool wholeRoot = variant == 2 || variant == 3;
    const bool reopened = variant >= 3;
    const bool tagChange = variant != 0 && variant != 5;
    const auto change = [&] {
        auto result = wholeRoot ? shared.scan : oneFile(shared, index);
        auto& asset = wholeRoot ? result.assets[index] : result.assets.front();
        auto& track = wholeRoot ? result.logicalTracks[index] : result.logicalTracks.front();
        asset.modificationDate = Date{shared.nextTime += 10};
        if (tagChange) track.genre = (++flips % 2) ? "Ambient" : "Rock";
        if (reopened && !wholeRoot) result.soleChangedPath = path;
        return result;
    };
    std::optional<std::vector<LibraryAffectedScope>> scopes;
    if (!wholeRoot) scopes = std::vector{LibraryAffectedScope::file(path)};
    if (variant == 2) {
        // The first whole-root commit after the first scan reads the library and keeps it.
        QuietStandardOutput quiet;
        shared.library.store->commitScanSummary(change(), shared.library.root, false, scopes);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto result = change();
        if (reopened) shared.library.reopen();
        state.ResumeTiming();
        QuietStandardOutput quiet;
        const auto core =
            shared.library.store->commitScanSummary(result, shared.library.root, !wholeRoot, scopes);
        benchmark::DoNotOptimize(core);
        if (core.changes.empty()) state.SkipWithError("the change was not committed");
    }
}
BENCHMARK(BM_OneFileChangeIn100k)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a one-shot command pays on the 100,000-track store before its first commit: opening the
// store and reading the last scan's file states of the root.
void BM_OpenStoreAndFileStates100k(benchmark::State& state) {
    auto& shared = CommittedLibrary::shared();
    for (auto _ : state) {
        shared.library.reopen();
        const auto states = shared.library.store->lastScanFileStates(shared.library.root);
        benchmark::DoNotOptimize(states);
    }
}
BENCHMARK(BM_OpenStoreAndFileStates100k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

namespace {

// A small library for the per-request reads: one root folder and 100 artworks.
class SmallLibraryFixture {
public:
    static SmallLibraryFixture& shared() {
        static SmallLibraryFixture fixture;
        return fixture;
    }
    ~SmallLibraryFixture() {
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<SQLiteLibraryStore> store;
    std::vector<UUID> artworks;

private:
    SmallLibraryFixture() {
        folder = std::filesystem::temp_directory_path() /
                 ("tolvar-store-small-bench-" + std::to_string(::getpid()));
        store = std::make_unique<SQLiteLibraryStore>(folder / "index.sqlite");
        const auto root = UUID::random();
        store->execute("INSERT INTO library_roots (id, path) VALUES ('" + root.uuidString() +
                       "', '/music');");
        for (int i = 0; i < 100; ++i) {
            artworks.push_back(UUID::random());
            store->storeArtwork(ArtworkRecord{artworks.back(), root,
                                              "Album " + std::to_string(i) + "/cover.jpg", "image/jpeg",
                                              120'000, false});
        }
    }
};

// The two store reads of an artwork request: the artwork row by id and the root folders. With more
// than one thread most reads run on pooled read connections.
void BM_ArtworkRowAndRoots(benchmark::State& state) {
    auto& fixture = SmallLibraryFixture::shared();
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const auto artwork = fixture.store->artwork(fixture.artworks[next++ % fixture.artworks.size()]);
        const auto roots = fixture.store->rootURLs();
        if (!artwork || roots.size() != 1) state.SkipWithError("missing rows");
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_ArtworkRowAndRoots)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
