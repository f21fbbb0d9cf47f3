/*
 * Times searching, rebuilding and replacing the search index of a generated music library, with a
 * row-by-row scan for comparison. Words supplies repeatable text to generatedLibrary, and the
 * SearchFixture constructor turns the result into search documents and stores them once. The
 * benchmarks share that fixture and obtain it before their timed loops, so building it is not
 * counted. One of them raises the library revision and another rewrites the index from the same
 * library, which leaves the indexed content as it was.
 */
#include "Model/DerivedEntities.hpp"
#include "Model/SearchNormalizer.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

using namespace tolvar;

namespace {

// Both divisions come out even: 100,000 tracks over 10,000 albums give 10 tracks each, and 10,000
// albums over 5,000 artists give 2 albums each.
constexpr int kTracks = 100'000;
constexpr int kAlbums = 10'000;
constexpr int kArtists = 5'000;

// Words made of syllables, with some accented, full-width and Chinese ones, so that both the ASCII
// and the ICU paths of the normaliser take part.
class Words {
public:
    // The fixed seed and the plain % reduction give the same words on each run, since the standard
    // fixes the output of mt19937. The list holds 3,000 made words, 14 special ones and 2 that
    // match queries.
    Words() : random_(42) {
        static const char* syllables[] = {"ka", "lo", "mi", "ra", "ne", "so", "tu", "vy", "an", "el",
                                          "or", "in", "ba", "de", "fi", "gu", "ho", "ja", "ze", "qu"};
        static const char* special[] = {"Café", "Noël",     "Ölan",       "Señor", "Björk", "戀愛", "恋爱",
                                        "夜曲", "ｌｏｖｅ", "Ｎｉｇｈｔ", "AB/12", "d'Arc", "Über", "Été"};
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            for (int s = 2 + static_cast<int>(random_() % 3); s > 0; --s)
                word += syllables[random_() % 20];
            if (i % 3 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            words_.push_back(word);
        }
        for (const char* word : special)
            words_.emplace_back(word);
        words_.emplace_back("love");
        words_.emplace_back("Love Songs");
    }
    // Joins 1 to maximumWords entries with single spaces; maximumWords must be above 0, as it is
    // the divisor. An entry may itself hold a space ("Love Songs"), so phrase(1) can return two
    // words.
    std::string phrase(int maximumWords) {
        std::string text;
        for (int n = 1 + static_cast<int>(random_() % maximumWords); n > 0; --n) {
            if (!text.empty()) text += ' ';
            text += words_[random_() % words_.size()];
        }
        return text;
    }

private:
    std::mt19937 random_;
    std::vector<std::string> words_;
};

LibraryScanResult generatedLibrary() {
    Words words;
    std::vector<std::string> artists;
    for (int a = 0; a < kArtists; ++a)
        artists.push_back(words.phrase(3) + " " + std::to_string(a));
    LibraryScanResult state;
    for (int t = 0; t < kTracks; ++t) {
        // Tracks are dealt round the albums: t = 25,042 goes to album 5,042 as track 25,042 /
        // 10,000 + 1 = 3, by artist 5,042 % 5,000 = 42.
        const int album = t % kAlbums;
        PhysicalAsset asset;
        asset.id = UUID::random();
        asset.relativePath = std::to_string(t) + ".flac";
        asset.modificationDate = Date{1'700'000'000.0 + t};
        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = asset.id;
        track.trackNumber = t / kAlbums + 1;
        track.title = words.phrase(4);
        track.albumTitle = "Album " + std::to_string(album) + " " + words.phrase(1);
        track.albumArtist = artists[album % kArtists];
        track.performer = t % 7 == 0 ? artists[(album + 1) % kArtists] : artists[album % kArtists];
        state.assets.push_back(asset);
        state.logicalTracks.push_back(track);
    }
    // The album titles of one album must agree: take the first track's.
    for (int t = kAlbums; t < kTracks; ++t)
        state.logicalTracks[t].albumTitle = state.logicalTracks[t % kAlbums].albumTitle;
    return state;
}

// The generated library indexed in a database in a temporary folder, made once per run.
class SearchFixture {
public:
    static SearchFixture& shared() {
        static SearchFixture fixture;
        return fixture;
    }
    ~SearchFixture() {
        // Members outlive the destructor body, so without this the database would still be open
        // while its folder is deleted. The error_code overload keeps a failed removal from
        // throwing.
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<SQLiteLibraryStore> store;
    LibraryScanResult library;
    std::size_t documentCount = 0;

private:
    SearchFixture() {
        folder =
            std::filesystem::temp_directory_path() / ("tolvar-search-bench-" + std::to_string(::getpid()));
        store = std::make_unique<SQLiteLibraryStore>(folder / "index.sqlite");
        library = generatedLibrary();
        const auto documents = SQLiteLibraryStore::searchDocuments(library);
        documentCount = documents.size();
        store->replaceSearchDocuments(documents);
    }
};

// BM_Search picks a query by its index, so its DenseRange(0, 15) must match these 16 entries.
// "zzzzzz" cannot occur in the made words, where a z is always followed by an e.
const std::vector<std::string>& queries() {
    static const std::vector<std::string> table = {
        "love",  "lo",         "kalo",   "mira ne", "album 42", "cafe",       "恋爱", "ab12",
        "ab 12", "love songs", "zzzzzz", "e",       "noel",     "ｎｉｇｈｔ", "42",   "soka tu 17"};
    return table;
}

// Changes the revision number alone and leaves the index rows as they are; BM_SearchAfterCommit
// uses it in place of a real commit.
void raiseRevision(SQLiteLibraryStore& store) {
    store.execute("UPDATE library_state SET revision = revision + 1 WHERE id = 1;");
}

// One query against the cached form of the index (the first call of a run builds it).
void BM_Search(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    const std::string& query = queries()[static_cast<std::size_t>(state.range(0))];
    // This untimed call gets the cached form built, so the loop measures the query alone.
    fixture.store->search(query, 50);
    std::size_t hits = 0;
    for (auto _ : state)
        hits = fixture.store->search(query, 50).size();
    state.SetLabel("'" + query + "' " + std::to_string(hits) + " hits of " +
                   std::to_string(fixture.documentCount));
}
BENCHMARK(BM_Search)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

// A query with no limit to speak of: every hit is sorted and returned.
void BM_SearchAllHits(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    std::size_t hits = 0;
    for (auto _ : state)
        hits = fixture.store->search("e", 1'000'000).size();
    state.SetLabel(std::to_string(hits) + " hits");
}
BENCHMARK(BM_SearchAllHits)->Unit(benchmark::kMillisecond);

// The first search after a commit: the in-memory form is built again from the index rows.
void BM_SearchAfterCommit(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    for (auto _ : state) {
        // The update runs with the clock stopped, so the time is that of the rebuild plus one
        // search.
        state.PauseTiming();
        raiseRevision(*fixture.store);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture.store->search("love", 50));
    }
}
BENCHMARK(BM_SearchAfterCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

// The contains scan as plainly described: every row read and folded for each query.
void BM_PlainContainsScan(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    namespace N = SearchNormalizer;
    for (auto _ : state) {
        const std::string q = N::normalized("love"), qc = N::compact(q);
        std::size_t hits = 0;
        sqlite::Statement rows(
            fixture.store->database(),
            "SELECT entity_id, entity_type, title, artists, album, terms FROM search_fts;");
        while (rows.step()) {
            // Columns count from 0, so these are title, artists and album. The break after a match
            // counts a row once, however many of its columns match.
            for (int column : {2, 3, 4}) {
                const auto value = rows.text(column);
                if (!value) continue;
                const std::string v = N::normalized(*value), vc = N::compact(*value);
                if (v.find(q) != std::string::npos || vc.find(qc) != std::string::npos) {
                    ++hits;
                    break;
                }
            }
            benchmark::DoNotOptimize(N::normalized(*rows.text(2)));
        }
        state.SetLabel(std::to_string(hits) + " hits");
    }
}
BENCHMARK(BM_PlainContainsScan)->Unit(benchmark::kMillisecond)->Iterations(1);

// What a full index replacement of the scan commit costs: documents derived and rows written.
void BM_ReplaceSearchIndex(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    for (auto _ : state)
        fixture.store->replaceSearchDocuments(SQLiteLibraryStore::searchDocuments(fixture.library));
}
BENCHMARK(BM_ReplaceSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

// Works on the library in memory and does not query the store, but shared() still builds the whole
// fixture, index included, when this benchmark runs first.
void BM_DerivedEntities(benchmark::State& state) {
    auto& fixture = SearchFixture::shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(derivedEntities(fixture.library));
}
BENCHMARK(BM_DerivedEntities)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
