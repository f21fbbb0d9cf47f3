/*
 * Times opening, creating, snapshotting and paging the library store with 100,000 tracks. The
 * LibraryFixture constructor fills one database on first use, and four of the five benchmarks
 * share it; the one for new databases works in a folder of its own. Snapshot pages need a
 * generation from the store first, and change pages start from a cursor computed to fit the
 * fixture's numbering. Both paging benchmarks report an error on a short page, so time spent on
 * too few rows does not count.
 */
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

using namespace tolvar;

namespace {

// The last snapshot page, offset 99,000 plus 1,000 rows, ends exactly at this count, so a smaller
// library would make it short.
constexpr int kTracks = 100'000;
constexpr int kTracksPerAlbum = 10;

// A library of 100,000 tracks (one file each), 10,000 albums, 1,000 artists and a change log of
// 100,000 rows, made once per run in a temporary folder.
class LibraryFixture {
public:
    static LibraryFixture& shared() {
        static LibraryFixture fixture;
        return fixture;
    }
    ~LibraryFixture() {
        // The store must close before its files are deleted.
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::filesystem::path file;
    std::unique_ptr<SQLiteLibraryStore> store;

private:
    LibraryFixture() {
        folder =
            std::filesystem::temp_directory_path() / ("tolvar-store-bench-" + std::to_string(::getpid()));
        file = folder / "index.sqlite";
        store = std::make_unique<SQLiteLibraryStore>(file);
        const auto root = UUID::random();
        // One transaction holds all 311,000 inserts; otherwise SQLite would commit after each one.
        // The statements are prepared once and reused, and reset() follows each step because
        // SQLite refuses new bindings on a statement that has run and not been reset.
        store->transaction([&] {
            sqlite::Statement artist(store->database(),
                                     "INSERT INTO artists (id, name, canonical_name) VALUES (?, ?, ?);");
            std::vector<UUID> artists;
            for (int a = 0; a < 1000; ++a) {
                artists.push_back(UUID::random());
                artist.bindAll(artists.back(), "Artist " + std::to_string(a), "artist " + std::to_string(a));
                artist.stepDone();
                artist.reset();
            }
            sqlite::Statement album(store->database(),
                                    "INSERT INTO albums (id, title, artist_id, added_at, "
                                    "release_year, genre, disc_count) VALUES (?, ?, ?, ?, ?, ?, 1);");
            sqlite::Statement asset(
                store->database(),
                "INSERT INTO assets (id, root_id, relative_path, container, byte_count, "
                "modification_time, codec, duration_seconds, bitrate, sample_rate, channels, "
                "bits_per_sample) VALUES (?, ?, ?, 'flac', 31000000, 1700000000.5, 'flac', 241.3, "
                "1000, 44100, 2, 16);");
            sqlite::Statement track(
                store->database(),
                "INSERT INTO logical_tracks (id, asset_id, track_number, title, performer, "
                "album_title, album_artist, release_year, genre, segment_start, segment_end, "
                "is_virtual, disc_number) VALUES (?, ?, ?, ?, ?, ?, ?, 2001, 'Rock', 0, NULL, 0, "
                "1);");
            for (int a = 0; a < kTracks / kTracksPerAlbum; ++a) {
                const auto albumTitle = "Album " + std::to_string(a);
                // Album 2,345 belongs to artist 345, so each of the 1,000 artists has 10 albums.
                const auto artistName = "Artist " + std::to_string(a % 1000);
                album.bindAll(UUID::random(), albumTitle, artists[a % 1000], 1700000000.0 + a, 2001, "Rock");
                album.stepDone();
                album.reset();
                for (int t = 1; t <= kTracksPerAlbum; ++t) {
                    const auto assetID = UUID::random();
                    asset.bindAll(assetID, root, albumTitle + "/" + std::to_string(t) + ".flac");
                    asset.stepDone();
                    asset.reset();
                    track.bindAll(UUID::random(), assetID, t, "Track " + std::to_string(t), artistName,
                                  albumTitle, artistName);
                    track.stepDone();
                    track.reset();
                }
            }
            sqlite::Statement change(store->database(),
                                     "INSERT INTO library_changes (revision, entity_type, "
                                     "entity_id, operation, changed_at) VALUES (?, 'track', ?, "
                                     "'upsert', ?);");
            for (int c = 0; c < 100'000; ++c) {
                // Each revision covers 100 rows: c = 0 to 99 get revision 1, and c = 99,999 gets
                // 1,000. The entity ids are fresh ones, not those of the tracks above.
                change.bindAll(std::int64_t{c / 100 + 1}, UUID::random(), Date::now());
                change.stepDone();
                change.reset();
            }
        });
    }
};

void BM_OpenUpToDateDatabase(benchmark::State& state) {
    auto& fixture = LibraryFixture::shared();
    for (auto _ : state) {
        // Opens a second store on the file while the fixture's own is still open. Its destructor
        // runs inside the pass, so closing is timed too.
        SQLiteLibraryStore store(fixture.file);
        benchmark::DoNotOptimize(store.database());
    }
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A store on a new file: the whole schema set up from nothing, as a first scan's open does.
void BM_CreateNewDatabase(benchmark::State& state) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("tolvar-store-bench-create-" + std::to_string(::getpid()));
    // Gives each pass a fresh folder, so none finds an earlier database. It restarts at 0 in each
    // repetition, which works because the whole folder is removed at the end.
    int counter = 0;
    for (auto _ : state) {
        const auto file = folder / std::to_string(counter++) / "library.sqlite";
        {
            SQLiteLibraryStore store(file);
            benchmark::DoNotOptimize(store.database());
        }
        // The block above has already closed the store within the timed part; only the deletion is
        // left out.
        state.PauseTiming();
        std::filesystem::remove_all(file.parent_path());
        state.ResumeTiming();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_CreateNewDatabase)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_MaterialiseSnapshot100kTracks(benchmark::State& state) {
    auto& fixture = LibraryFixture::shared();
    // The change log ends at revision 1,000, so the three passes ask for 1,001, 1,002 and 1,003, a
    // new revision each time.
    std::int64_t revision = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture.store->materializeSnapshot(++revision));
}
BENCHMARK(BM_MaterialiseSnapshot100kTracks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotPage1000Tracks(benchmark::State& state) {
    auto& fixture = LibraryFixture::shared();
    // Obtained before the loop, so the pages are timed without the cost of making a snapshot.
    const auto generation = fixture.store->materializeSnapshotIfNeeded(1);
    const std::int64_t offset = state.range(0);
    for (auto _ : state) {
        const auto page = fixture.store->snapshotPage(generation, offset, 1000);
        if (page.tracks.size() != 1000 || page.assets.size() != 1000) state.SkipWithError("short page");
    }
}
BENCHMARK(BM_SnapshotPage1000Tracks)->Arg(0)->Arg(50'000)->Arg(99'000)->Unit(benchmark::kMillisecond);

void BM_ChangePage1000Rows(benchmark::State& state) {
    auto& fixture = LibraryFixture::shared();
    // Fits the fixture's numbering for multiples of 100: row 98,000, counted from 1, has c =
    // 97,999 and revision 97,999 / 100 + 1 = 980, equal to 98,000 / 100. After it 2,000 rows
    // remain, enough for a full page.
    const ChangeLogCursor cursor{state.range(0) / 100, state.range(0)};
    for (auto _ : state) {
        const auto page = fixture.store->changePage(cursor, 1000);
        if (page.changes.size() != 1000) state.SkipWithError("short page");
    }
}
BENCHMARK(BM_ChangePage1000Rows)->Arg(0)->Arg(98'000)->Unit(benchmark::kMillisecond);

} // namespace
