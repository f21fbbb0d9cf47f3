// The library endpoints in-process, without the network: where the time of Benchmarks/api-load goes.
// Runs against the database named by TOLVAR_API_BENCH_DATABASE (made with
// `APIBenchmarkLibrary generate <database>`); every benchmark is skipped without it.
#include "API/LibraryAPI.hpp"
#include "HTTP/PrivateAPIRecords.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace tolvar;

namespace {

// Opens the store on the first call and keeps it for all benchmarks of the process, so they share
// whatever it holds in memory. An unset or empty variable gives null, which is also kept; callers
// must test for it.
SQLiteLibraryStore* sharedStore() {
    static std::unique_ptr<SQLiteLibraryStore> store = [] {
        const char* path = std::getenv("TOLVAR_API_BENCH_DATABASE");
        return path && *path ? std::make_unique<SQLiteLibraryStore>(path) : nullptr;
    }();
    return store.get();
}

// Builds the request a handler gets from a target such as "/s?limit=1000". The benchmarks call
// their handler methods directly, so the short paths route nothing here.
PrivateAPIRequest request(const std::string& target) {
    const auto parsed = parseRequestTarget(target);
    return PrivateAPIRequest("GET", parsed.path, parsed.query, {}, "", "127.0.0.1", RequestIngressContext::directHTTP,
                             UUID::random(), true);
}

// Times body on one LibraryAPI made before the loop, or skips when there is no store. The lambdas
// build their request inside body, so parsing the target is part of the measured time. The body
// sizes add up over all iterations to give the reported bytes per second.
template <class Body> void run(benchmark::State& state, Body&& body) {
    auto* store = sharedStore();
    if (!store) {
        state.SkipWithError("TOLVAR_API_BENCH_DATABASE is not set");
        return;
    }
    LibraryAPI api(*store, "bench", false);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto response = body(api);
        bytes += response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SnapshotFirstPage(benchmark::State& state) {
    run(state, [](LibraryAPI& api) { return api.snapshotResponse(request("/s?limit=1000")); });
}

void BM_SnapshotLaterPage(benchmark::State& state) {
    std::string cursor;
    // Makes the snapshot generation before the timed loop, since the cursor must name it. Without
    // a store the cursor stays empty and run does the skipping. Position 50000 is halfway through
    // the default 100,000 tracks.
    if (auto* store = sharedStore()) {
        const auto generation = store->materializeSnapshotIfNeeded(store->currentRevision());
        cursor = SnapshotCursor{generation, 50000}.encoded();
    }
    run(state, [&](LibraryAPI& api) { return api.snapshotResponse(request("/s?limit=1000&pageCursor=" + cursor)); });
}

void BM_Search(benchmark::State& state) {
    // The first search builds the in-memory index; the server pays that once per revision.
    if (auto* store = sharedStore()) store->search("warm", 1);
    run(state, [](LibraryAPI& api) { return api.searchResponse(request("/q?q=golden%20river")); });
}

void BM_AlbumsNewest500(benchmark::State& state) {
    // With the default library this page covers positions 4000 to 4499 of 10,000 albums.
    run(state, [](LibraryAPI& api) { return api.albumsResponse(request("/a?sort=newest&limit=500&offset=4000")); });
}

void BM_AllAlbums(benchmark::State& state) {
    run(state, [](LibraryAPI& api) { return api.albumsResponse(request("/a?limit=10000")); });
}

void BM_Artists(benchmark::State& state) {
    run(state, [](LibraryAPI& api) { return api.artistsResponse(); });
}

} // namespace

BENCHMARK(BM_SnapshotFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotLaterPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlbumsNewest500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllAlbums)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Artists)->Unit(benchmark::kMillisecond);

namespace {

// The two store reads that take most of a later snapshot page.
void BM_StoreSnapshotPage(benchmark::State& state) {
    auto* store = sharedStore();
    if (!store) return state.SkipWithError("TOLVAR_API_BENCH_DATABASE is not set");
    const auto generation = store->materializeSnapshotIfNeeded(store->currentRevision());
    for (auto _ : state) benchmark::DoNotOptimize(store->snapshotPage(generation, state.range(0), 1000));
}

void BM_StoreTrackArtworkReferences(benchmark::State& state) {
    auto* store = sharedStore();
    if (!store) return state.SkipWithError("TOLVAR_API_BENCH_DATABASE is not set");
    const auto generation = store->materializeSnapshotIfNeeded(store->currentRevision());
    // Read once outside the loop, so that only the artwork lookup for these tracks is timed.
    const auto page = store->snapshotPage(generation, 50000, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(store->trackArtworkReferences(page.tracks));
}

} // namespace

// With 100,000 tracks and pages of 1000 these are the first page, one halfway and the last.
BENCHMARK(BM_StoreSnapshotPage)->Arg(0)->Arg(50000)->Arg(99000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTrackArtworkReferences)->Unit(benchmark::kMillisecond);
