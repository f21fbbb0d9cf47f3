// The per-request cost of original-audio replies: players send many range requests, and at 8 MiB
// per range the handler's own time is a visible share of the transfer.
#include "HTTP/WriteThrottle.hpp"
#include "Media/MediaDeliveryService.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tolvar;
namespace fs = std::filesystem;

// Setup and teardown stay outside the timed loop, since the benchmark makes its Library before it.
// The folder holds one small album and a database that describes it.
struct Library {
    fs::path folder;
    std::shared_ptr<SQLiteLibraryStore> store;
    UUID asset{};

    Library() {
        // mkdtemp rewrites the trailing X's in place, so the pattern must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/tolvar-media-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        fs::create_directories(folder / "music" / "Artist" / "Album");
        const auto file = folder / "music" / "Artist" / "Album" / "01 Track.flac";
        // 1 << 20 is 1,048,576 bytes, the same size that byteCount records below; the two must
        // change together.
        std::ofstream(file) << std::string(1 << 20, 'x');
        store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
        const UUID root = store->rootID(folder / "music");
        LibraryScanResult result;
        PhysicalAsset physical;
        physical.id = UUID::random();
        physical.rootID = root;
        physical.relativePath = "Artist/Album/01 Track.flac";
        physical.container = AudioContainer::flac;
        physical.byteCount = 1 << 20;
        result.assets.push_back(physical);
        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = physical.id;
        track.title = "Track";
        result.logicalTracks.push_back(track);
        store->commitScanSummary(result, root, false, std::nullopt);
        // The ID is read back from the store, so asset stays at its default value if the commit
        // stored no such row.
        for (const auto& each : store->assets(std::vector<UUID>{physical.id}))
            asset = each.id;
    }
    ~Library() {
        // Gives up this reference to the store before its database file is deleted. The error_code
        // overload reports failures without throwing, which matters in a destructor.
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void BM_RangedOriginalAudioReply(benchmark::State& state) {
    Library library;
    PlaybackActivityTracker activity;
    WriteThrottle throttle;
    MediaDeliveryService media(library.store, activity, throttle, false);
    // Range ends are inclusive, so 0-8388607 asks for 8,388,608 bytes (8 MiB), eight times the
    // length of the file.
    const PrivateAPIRequest request("GET", "/x", {}, {{"Range", "bytes=0-8388607"}}, "", "127.0.0.1",
                                    RequestIngressContext::directHTTP, UUID::random(), true);
    const std::string id = library.asset.uuidString();
    for (auto _ : state)
        benchmark::DoNotOptimize(media.audioResponse(id, request));
}
BENCHMARK(BM_RangedOriginalAudioReply)->Unit(benchmark::kMicrosecond);

} // namespace
