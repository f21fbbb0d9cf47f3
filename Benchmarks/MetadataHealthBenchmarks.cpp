/*
 * Times three kinds of metadata-health work on one generated library, which is built on first use
 * and then shared, so what one benchmark leaves in the store is there for the next. The library is
 * written straight into the SQLite tables, without a scan or real audio files. Two benchmarks call
 * the store directly, for the selection of albums and for the fingerprint checkpoint. The third
 * sends a whole scan through the scan service, the enrichment service and the provider to a local
 * server with canned replies. It then reads the stored status of the run to show whether the scan
 * finished.
 */
#include "Curation/MetadataHealthScanService.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "Support/StandInHTTPServer.hpp"
#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <memory>

// Metadata-health work on a generated library of 100,000 tracks (10,000 albums of 10 tracks by 2,000
// artists, none identified, every other album with a year in its tags):
//   MetadataHealthBenchmarks --benchmark_filter=Incremental|Checkpoint|FullScan
// The full scan asks a stand-in web service on 127.0.0.1 that answers at once, through a limiter of
// 0 s, and reports its number of online requests.
using namespace tolvar;
using tolvar::testing::StandInHTTPServer;
using tolvar::testing::TemporaryDirectory;

namespace {

// 2,000 artists × 5 albums × 10 tracks gives 100,000 tracks. The loops below take their bounds
// from these three values.
constexpr int kArtists = 2000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;

// Members are destroyed in reverse order, so the store reference goes before the temporary folder
// that holds its database.
struct Library {
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store;

    Library() {
        store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
        // Held until the constructor returns. The statements are declared later, so they are
        // destroyed while the lock is still held.
        auto lock = store->lockWriter();
        sqlite3* db = store->database();
        // One transaction around all the inserts; without it SQLite would commit each row by
        // itself, which is far slower for this many rows.
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite::Statement artist(db, "INSERT INTO artists (id, name) VALUES (?, ?);");
        sqlite::Statement album(
            db, "INSERT INTO albums (id, title, artist_id, release_year) VALUES (?, ?, ?, ?);");
        sqlite::Statement asset(db, "INSERT INTO assets (id, root_id, relative_path, container, byte_count, "
                                    "modification_time) VALUES (?, 'R', ?, 'flac', ?, ?);");
        sqlite::Statement track(
            db, "INSERT INTO logical_tracks (id, asset_id, track_number, title, album_title, "
                "album_artist, segment_start, is_virtual) VALUES (?, ?, ?, 't', ?, ?, 0, 0);");
        // Runs on across artists, so album titles, and the asset paths built from them, are
        // unique. Artist 3 with b = 2 gives album 17.
        int albumIndex = 0;
        for (int a = 0; a < kArtists; ++a) {
            const auto artistID = UUID::random();
            const auto name = "Artist " + std::to_string(a);
            artist.bindAll(artistID, name).stepDone();
            // SQLite wants a stepped statement reset before new values are bound, so each insert
            // in these loops ends with a reset.
            artist.reset();
            for (int b = 0; b < kAlbumsPerArtist; ++b, ++albumIndex) {
                const auto title = "Album " + std::to_string(albumIndex);
                // Fills the first three parameters only; the fourth, the year, is bound below, to
                // NULL for odd albums.
                album.bindAll(UUID::random(), title, artistID);
                // Album 22 gets 1990 + 2 = 1992. As only even indexes come here, the years are the
                // even ones from 1990 to 2008.
                if (albumIndex % 2 == 0)
                    album.bind(4, 1990 + albumIndex % 20);
                else
                    album.bind(4, nullptr);
                album.stepDone();
                album.reset();
                for (int t = 0; t < kTracksPerAlbum; ++t) {
                    const auto assetID = UUID::random();
                    // Track 3 of album 17 becomes "Album 17/3.flac" with 1,000,003 bytes and a
                    // time that ends in 3.5, so size and time differ within an album.
                    asset.bindAll(assetID, title + "/" + std::to_string(t) + ".flac",
                                  static_cast<std::int64_t>(1'000'000 + t), 1'700'000'000.5 + t);
                    asset.stepDone();
                    asset.reset();
                    track.bindAll(UUID::random(), assetID, t + 1, title, name).stepDone();
                    track.reset();
                }
            }
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
};

// A function-local static is built once, on the first call. Callers fetch it before their timed
// loop, so the cost of filling the tables is not measured.
Library& library() {
    static Library shared;
    return shared;
}

void IncrementalSelection(benchmark::State& state) {
    auto& store = *library().store;
    // Done once before timing starts, so the selection is measured on a library that has just been
    // checkpointed.
    store.checkpointMetadataHealthAssetFingerprints();
    std::size_t selected = 0;
    for (auto _ : state)
        selected = store.incrementalMetadataHealthAlbumIDs().size();
    // The size from the last iteration, not a sum over all of them.
    state.counters["albums"] = static_cast<double>(selected);
}

void FingerprintCheckpoint(benchmark::State& state) {
    auto& store = *library().store;
    for (auto _ : state)
        store.checkpointMetadataHealthAssetFingerprints();
}

void FullScan(benchmark::State& state) {
    auto& shared = library();
    // Atomic, so that the count is right whichever thread runs the handler.
    std::atomic<int> requests{0};
    StandInHTTPServer server([&](const StandInHTTPServer::Request& request) {
        ++requests;
        // The two kinds of reply differ only in the name of the array. Each path other than the
        // artist search gets "release-groups", and the single item carries both "title" and "name"
        // so that it can serve in either.
        const bool artists = request.path == "/ws/2/artist";
        return StandInHTTPServer::Reply{200,
                                        {{"Content-Type", "application/json"}},
                                        std::string(R"({"count":1,"offset":0,")") +
                                            (artists ? "artists" : "release-groups") +
                                            R"(":[{"id":"x","score":90,"title":"x","name":"x",)"
                                            R"("first-release-date":"1999"}]})",
                                        0};
    });
    // Both services are pointed at the same local server, so cover-art requests would also be
    // counted.
    const auto configuration = MusicBrainzConfiguration::fromEnvironment(
        {{"TOLVAR_MUSICBRAINZ_URL", server.origin()}, {"TOLVAR_COVER_ART_URL", server.origin()}});
    auto provider =
        std::make_shared<MusicBrainzProvider>(HTTPClient::shared(), configuration.userAgent(),
                                              std::make_shared<MusicBrainzRateLimiter>(0), configuration);
    MetadataHealthScanService service(
        shared.store, std::make_shared<MetadataEnrichmentService>(shared.store, provider), nullptr);
    std::string status;
    for (auto _ : state) {
        // Cleared for each scan, so the counter reports the last scan alone.
        requests = 0;
        // The run has to exist before the scan, because its ID ties together the scan and the
        // status look-up that follows.
        const auto run = shared.store->beginMetadataHealthRun("full");
        service.scan(run, "full");
        status = (*shared.store->metadataHealthRun(run))["status"].get<std::string>();
    }
    state.counters["requests"] = requests.load();
    // 1 when the last run ended as "complete", otherwise 0; a low time together with 0 does not
    // stand for a full scan.
    state.counters["complete"] = status == "complete";
}

} // namespace

BENCHMARK(IncrementalSelection)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FingerprintCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(5);
// A single iteration, because a second would start from a store that the first scan has already
// worked on. Wall time is used since waiting for replies does not show in the CPU time of the
// benchmark thread.
BENCHMARK(FullScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
