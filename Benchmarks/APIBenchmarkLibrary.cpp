// The store side of Benchmarks/api-load.
//
//   APIBenchmarkLibrary generate <database> [artists]
//       Commits a generated library of `artists` artists (default 5,000), each with two albums of ten
//       tracks (10,000 albums and 100,000 tracks by default; every twentieth album is one cue-split
//       file), into a new database under one root, and records a completed scan run for it.
//   APIBenchmarkLibrary search <database> <queries file> [limit]
//       Runs every query (one a line) through the store's search in-process, as the search endpoint
//       does before its artist expansion, and prints {"p50Ms", "p99Ms", "queries"} as JSON.
#include "Model/SearchContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace tolvar;

namespace {

// Thirty words, some with accented letters so that generated names also hold multi-byte UTF-8. The
// names depend on the order and number of entries, and the first seven also serve as genres.
const std::vector<std::string> kWords = {
    "Blue",   "Lake",   "Night",  "Étoile", "River",  "Stone",   "Golden", "Winter", "Café",  "Morning",
    "Silver", "Garden", "Ocean",  "Fire",   "Shadow", "Crystal", "Velvet", "Echo",   "North", "Süden",
    "Paper",  "Glass",  "Thunder", "Rain",  "Harbor", "Meadow",  "Copper", "Ember",  "Lumen", "Ørsted"};

// Gives the same text for the same seed, so a library can be generated again with equal names.
// Words of one text lie 13 entries apart, which shares no factor with 30, so up to thirty of them
// differ. Seed 0 with two words picks entries 0 and 13, "Blue Fire"; seed 31 starts at (217 + 1) %
// 30 = 8, "Café".
std::string words(std::size_t seed, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += kWords[(seed * 7 + static_cast<std::size_t>(i) * 13 + seed / 31) % kWords.size()];
    }
    return text;
}

int generate(const std::string& database, int artists) {
    SQLiteLibraryStore store(database);
    const UUID root = store.rootID(std::filesystem::path(database).parent_path() / "music");
    LibraryScanResult result;
    std::size_t serial = 0;
    for (int a = 0; a < artists; ++a) {
        // The number keeps artists apart where the words repeat: artists 0 and 30 both get "Blue
        // Fire".
        const std::string artist = words(static_cast<std::size_t>(a), 2) + " " + std::to_string(a);
        for (int b = 0; b < 2; ++b) {
            const std::size_t albumIndex = static_cast<std::size_t>(a) * 2 + static_cast<std::size_t>(b);
            const std::string album = words(albumIndex + 97, 3) + " " + std::to_string(albumIndex);
            // Multiples of 20 are even, so a cue album is the first album of every tenth artist:
            // artist 10 has albums 20 and 21, and 20 is the cue one.
            const bool cue = albumIndex % 20 == 0;
            // Carries the asset from the track that made it to the tracks that use it: a cue album
            // makes one at track 1 and all ten tracks take its id, while other albums replace it
            // for each track.
            PhysicalAsset shared;
            for (int t = 1; t <= 10; ++t) {
                if (!cue || t == 1) {
                    PhysicalAsset asset;
                    asset.id = UUID::random();
                    asset.rootID = root;
                    asset.relativePath = artist + "/" + album + "/" + (cue ? "album" : std::to_string(t)) + ".flac";
                    asset.container = AudioContainer::flac;
                    asset.byteCount = 20'000'000 + static_cast<std::int64_t>(serial);
                    asset.modificationDate = Date{1.6e9 + static_cast<double>(albumIndex) * 60};
                    asset.technical = AudioTechnicalMetadata{"flac", cue ? 2400.0 : 240.0, 900000, 44100, 2, 16};
                    asset.cueBacked = cue;
                    result.assets.push_back(asset);
                    shared = asset;
                }
                LogicalTrack track;
                track.id = UUID::random();
                track.assetID = shared.id;
                track.discNumber = 1;
                track.trackNumber = t;
                // serial counts tracks across the whole library and moves on only here, after the
                // asset above has used it for its byte count.
                track.title = words(serial++ + 11, 2) + " " + std::to_string(t);
                track.performer = artist;
                track.albumTitle = album;
                track.albumArtist = artist;
                track.releaseYear = 1960 + static_cast<std::int64_t>(albumIndex % 60);
                track.genre = kWords[albumIndex % 7];
                // Cue tracks split the 2400-second file evenly: track 3 runs from 480 to 720, and
                // track 10 ends at 2400. An ordinary track starts at 0 and its end stays unset.
                track.segmentStartSeconds = cue ? (t - 1) * 240.0 : 0;
                if (cue) track.segmentEndSeconds = t * 240.0;
                track.isVirtual = cue;
                result.logicalTracks.push_back(std::move(track));
            }
        }
    }
    // Started after the records are built, so the printed seconds cover only the scan run and the
    // commit.
    const auto started = std::chrono::steady_clock::now();
    const UUID run = store.beginScanRun(root);
    const auto summary = store.commitScanSummary(result, root, false, std::nullopt);
    store.finishScanRun(run, "completed", summary.totalAssetCount, summary.totalTrackCount, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "generated " << summary.totalTrackCount << " tracks, " << summary.totalAssetCount << " assets, "
              << summary.totalAlbumCount << " albums, " << summary.totalArtistCount << " artists in " << seconds
              << " s\n";
    return 0;
}

int timeSearches(const std::string& database, const std::string& queriesFile, std::int64_t limit) {
    SQLiteLibraryStore store(database);
    std::vector<std::string> queries;
    std::ifstream in(queriesFile);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) queries.push_back(line);
    // A queries file that cannot be opened yields no lines and ends here too. Past this point
    // front() and size() - 1 below are valid.
    if (queries.empty()) return 1;
    (void)store.search(queries.front(), limit); // builds the in-memory index once, as the server's first search does
    std::vector<double> millis;
    for (const auto& query : queries) {
        const auto start = std::chrono::steady_clock::now();
        const auto results = store.search(query, limit);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(millis.begin(), millis.end());
    // Takes the sample at the rank rounded down, without interpolation, and needs the sorted
    // order: for 200 samples p50 is index 99 and p99 index 197.
    auto at = [&](double q) { return millis[static_cast<std::size_t>(q * static_cast<double>(millis.size() - 1))]; };
    std::printf("{\"p50Ms\": %.3f, \"p99Ms\": %.3f, \"queries\": %zu}\n", at(0.5), at(0.99), millis.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        // A count that is not a number makes std::stoi throw, which ends in the catch below with
        // status 1; wrong usage returns 2.
        if (args.size() >= 2 && args[0] == "generate") return generate(args[1], args.size() > 2 ? std::stoi(args[2]) : 5000);
        if (args.size() >= 3 && args[0] == "search")
            return timeSearches(args[1], args[2], args.size() > 3 ? std::stoll(args[3]) : 50);
        std::cerr << "usage: APIBenchmarkLibrary generate <database> [artists] | search <database> <queries> [limit]\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
