#include "Curation/ContainerMetadata.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "Support/StandInHTTPServer.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// Many threads searching through one client: the rate limiter must space the requests as they
// arrive at the web service (a stand-in on 127.0.0.1) by its whole interval, and lose no time.
//   CurationBenchmarks --benchmark_filter=RateLimiter
using namespace tolvar;
using tolvar::testing::StandInHTTPServer;

namespace {

void RateLimiterPacesConcurrentSearches(benchmark::State& state) {
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 10;
    constexpr double kInterval = 1.1;
    for (auto _ : state) {
        StandInHTTPServer server([](const StandInHTTPServer::Request&) {
            return StandInHTTPServer::Reply{
                200, {{"Content-Type", "application/json"}}, R"({"count":0,"offset":0,"artists":[]})", 0};
        });
        const auto configuration = MusicBrainzConfiguration::fromEnvironment(
            {{"TOLVAR_MUSICBRAINZ_URL", server.origin()}, {"TOLVAR_COVER_ART_URL", server.origin()}});
        MusicBrainzProvider provider(HTTPClient::shared(), configuration.userAgent(),
                                     std::make_shared<MusicBrainzRateLimiter>(kInterval), configuration);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&provider, t] {
                for (int i = 0; i < kRequestsPerThread; ++i)
                    provider.searchArtist("Artist " + std::to_string(t) + "-" + std::to_string(i));
            });
        for (auto& thread : threads)
            thread.join();

        std::vector<std::chrono::steady_clock::time_point> arrivals;
        for (const auto& request : server.requests())
            arrivals.push_back(request.arrivedAt);
        std::sort(arrivals.begin(), arrivals.end());
        std::vector<double> gaps;
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            gaps.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
        std::sort(gaps.begin(), gaps.end());
        const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
        state.counters["requests"] = static_cast<double>(arrivals.size());
        state.counters["minGapSeconds"] = gaps.front();
        state.counters["medianGapSeconds"] = gaps[gaps.size() / 2];
        state.counters["maxGapSeconds"] = gaps.back();
        state.counters["spanSeconds"] = span;
        state.counters["allowedSpanSeconds"] = (kThreads * kRequestsPerThread - 1) * kInterval + 0.3;
        state.counters["gapsBelow1.095"] =
            static_cast<double>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 1.095; }));
    }
}
BENCHMARK(RateLimiterPacesConcurrentSearches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

// The write-back's container check on files built to be slow: a FLAC stream led by 16 MiB of empty
// padding blocks (4-byte headers, nothing else), and two listings of 4,090 distinct comments.
//   CurationBenchmarks --benchmark_filter=Container
// Measured on the shared 8-core build machine: the padding file took 7.6 s to read (and was read
// whole) before reads were bounded, 17-21 ms since (refused as damaged once past the bound); the
// comparison took 0.92 s before it grouped entries by name, 16-37 ms since.
namespace {

void ContainerReadOfEmptyPaddingBlocks(benchmark::State& state) {
    const auto path =
        std::filesystem::temp_directory_path() / ("tolvar-padding-" + std::to_string(::getpid()) + ".flac");
    {
        std::string bytes = "fLaC";
        bytes += std::string("\x00\x00\x00\x22", 4) + std::string(34, '\x01'); // stream information
        const std::string padding("\x01\x00\x00\x00", 4);
        while (bytes.size() < (16u << 20))
            bytes += padding;
        bytes += std::string("\x81\x00\x00\x00", 4);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    bool readable = false;
    for (auto _ : state)
        readable = containerMetadata::read(path, AudioContainer::flac).has_value();
    state.counters["readable"] = readable ? 1 : 0;
    std::filesystem::remove(path);
}
BENCHMARK(ContainerReadOfEmptyPaddingBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ContainerCompareOfDistinctComments(benchmark::State& state) {
    std::vector<containerMetadata::Entry> before;
    for (int i = 0; i < 4090; ++i)
        before.push_back({"Vorbis comment", "FIELD" + std::to_string(i), "value " + std::to_string(i)});
    before.push_back({"Vorbis comment", "ALBUM", "Old"});
    auto after = before;
    after.back().value = "New";
    std::size_t differing = 0;
    for (auto _ : state)
        differing =
            containerMetadata::differences(before, after, {{"album", "New"}}, AudioContainer::flac).size();
    state.counters["differing"] = static_cast<double>(differing);
}
BENCHMARK(ContainerCompareOfDistinctComments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
