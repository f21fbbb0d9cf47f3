// Scanner benchmarks.
//  - FirstScan/*: a first scan of real files through the probe tool, against the floor of this design:
//    the same probe command run on the same files six at a time by bare posix_spawn and waitpid.
//  - UnchangedWholeRootScan: a whole-root rescan of 100,000 files whose states and tags are known,
//    which must end after the inventory.
#include "Platform/ChildProcess.hpp"
#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryScanner.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvar;

// With three formats in turn and ten files to an album, this makes 40 files of each format in 12
// albums.
constexpr int kRealFiles = 120;
// Must stay a multiple of 100, because tinyLibrary makes one folder for each full hundred.
constexpr int kTinyFiles = 100000;

// The name is fixed, with no process ID, so that a later run finds the files again.
fs::path benchmarkFolder(const std::string& name) {
    return fs::temp_directory_path() / ("tolvar-scanning-benchmark-" + name);
}

// The first element is the program, so the list must not be empty. A failure throws with the
// tool's error text; realFiles calls this on worker threads, where nothing catches it, so the
// process ends before the folder can be marked as complete.
void run(const std::vector<std::string>& arguments) {
    auto child = ChildProcess::launch(arguments.front(), {arguments.begin() + 1, arguments.end()});
    child->waitUntilExit();
    if (child->exitStatus() != 0)
        throw std::runtime_error("failed: " + arguments.front() + child->standardError());
}

// Real FLAC, MP3 and M4A files, made once and kept between runs.
const std::vector<fs::path>& realFiles() {
    // The path list is worked out from the index alone and comes first, so it is the same whether
    // the files are made now or were left by an earlier run.
    static const std::vector<fs::path> files = [] {
        const auto root = benchmarkFolder("real");
        std::vector<fs::path> made;
        for (int i = 0; i < kRealFiles; ++i) {
            // File 25 has remainder 1, so it becomes "Album 2/track 25.mp3".
            const char* extension = i % 3 == 0 ? "flac" : i % 3 == 1 ? "mp3" : "m4a";
            made.push_back(root / ("Album " + std::to_string(i / 10)) /
                           ("track " + std::to_string(i) + "." + extension));
        }
        // The marker is the proof that an earlier run finished. Without it the folder may hold
        // half-written files, so it is cleared and made again.
        if (fs::exists(root / ".complete")) return made;
        fs::remove_all(root);
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                for (int i; (i = next++) < kRealFiles;) {
                    // Several workers may ask for the same album folder; one that already exists
                    // is not an error.
                    fs::create_directories(made[i].parent_path());
                    const auto extension = made[i].extension().string();
                    const std::string codec = extension == ".flac"  ? "flac"
                                              : extension == ".mp3" ? "libmp3lame"
                                                                    : "alac";
                    // Each file gets a tone of its own, 225 Hz for file 25, and tags that match
                    // its place in the tree. -nostdin keeps ffmpeg from reading the terminal while
                    // several copies run.
                    run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=" + std::to_string(200 + i) + ":duration=3", "-metadata",
                         "title=Track " + std::to_string(i), "-metadata", "artist=Sigur Rós", "-metadata",
                         "album=Album " + std::to_string(i / 10), "-c:a", codec, made[i].string()});
                }
            });
        for (auto& worker : workers)
            worker.join();
        // Written only after all workers have been joined, so it cannot stand beside unfinished
        // files.
        std::FILE* marker = std::fopen((root / ".complete").c_str(), "w");
        if (marker) std::fclose(marker);
        return made;
    }();
    return files;
}

const char* kShowEntries =
    "format=duration,bit_rate:format_tags=title,artist,performer,track,disc,album,album_artist,date,genre:"
    "stream=codec_type,codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample";

// The floor: the probe on every file, six at a time, output thrown away, nothing parsed.
void FirstScan_ProbeSixAtATime(benchmark::State& state) {
    const auto& files = realFiles();
    for (auto _ : state) {
        // Made anew in each iteration, so each one probes the full list. Starting and joining the
        // threads is part of the measured time.
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&] {
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
                for (int i; (i = next++) < static_cast<int>(files.size());) {
                    // argv only points at the characters, so the string has to live until the
                    // spawn is done.
                    const std::string path = files[i].string();
                    const char* argv[] = {
                        "/usr/bin/ffprobe", "-v",   "error", "-show_entries", kShowEntries, "-of", "json",
                        path.c_str(),       nullptr};
                    pid_t pid;
                    // pid has no value unless the spawn succeeded, so the wait depends on it. The
                    // exit status is not looked at here.
                    if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) ==
                        0)
                        ::waitpid(pid, nullptr, 0);
                }
                posix_spawn_file_actions_destroy(&actions);
            });
        for (auto& worker : workers)
            worker.join();
    }
    state.counters["files"] = static_cast<double>(files.size());
}

// Scans the same files that the floor probes, so the gap between the two times is what the scanner
// adds. No known state is given to it, so each iteration is a first scan.
void FirstScan_LibraryScanner(benchmark::State& state) {
    const auto& files = realFiles();
    const auto root = benchmarkFolder("real");
    const LibraryScanner scanner(std::make_shared<FFprobeMetadataReader>("ffprobe"));
    std::size_t assets = 0;
    for (auto _ : state) {
        // Text already buffered must reach the real output before descriptor 1 is pointed at
        // /dev/null.
        std::fflush(stdout);
        // Keeps a copy of the real standard output, the only way back to it after the redirection.
        const int saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1); // the scan log
        const auto result = scanner.scan(root, UUID::random());
        // Flushed while descriptor 1 still leads to /dev/null; after the restore, buffered log
        // lines would land among the benchmark results.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        ::close(null);
        assets = result.assets.size();
        std::size_t withTechnical = 0;
        for (const auto& asset : result.assets)
            withTechnical += asset.technical ? 1 : 0;
        // A scan that lost files or came back without technical data would look fast, so it is
        // reported as an error instead.
        if (assets != files.size() || withTechnical != assets) state.SkipWithError("not every file was read");
    }
    state.counters["files"] = static_cast<double>(assets);
}

// Both maps use the path relative to root as key, and each file has an entry in both.
struct TinyLibrary {
    fs::path root;
    LibraryScanner::KnownAssets known;
    LibraryScanner::MetadataCache cache;
};

// 100,000 empty audio files in 1,000 folders with their states and cached tags.
const TinyLibrary& tinyLibrary() {
    static const TinyLibrary library = [] {
        TinyLibrary made;
        made.root = benchmarkFolder("tiny");
        // When the files are already there, only the creation is skipped. The loops still run in
        // full, as both maps live in memory and have to be filled for each process.
        const bool complete = fs::exists(made.root / ".complete");
        if (!complete) fs::remove_all(made.root);
        // One set of tags is shared by all files, whatever their extension; the files are empty,
        // so the cache is the only source of these values.
        ParsedAudioMetadata tags;
        tags.title = "Title";
        tags.performer = "Blue Lake";
        tags.technical = AudioTechnicalMetadata{"flac", 180.0, 900000, 44100, 2, 16};
        const char* extensions[] = {"flac", "mp3", "m4a", "wav"};
        // Folder 45 is "Artist 2/Album 45", since 20 albums go to each artist, and its file 7 has
        // remainder 3 and so is "7 track.wav".
        for (int folder = 0; folder < kTinyFiles / 100; ++folder) {
            const auto directory =
                made.root / ("Artist " + std::to_string(folder / 20)) / ("Album " + std::to_string(folder));
            if (!complete) fs::create_directories(directory);
            for (int i = 0; i < 100; ++i) {
                const auto relative = ("Artist " + std::to_string(folder / 20)) + "/Album " +
                                      std::to_string(folder) + "/" + std::to_string(i) + " track." +
                                      extensions[i % 4];
                const auto path = made.root / relative;
                if (!complete) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ::close(fd);
                }
                // The state is read back from the disk and not assumed, so it also fits files kept
                // from an earlier run. Seconds and nanoseconds are joined into one fractional
                // number.
                struct stat status {};
                ::stat(path.c_str(), &status);
                made.known[relative] = {static_cast<std::int64_t>(status.st_size),
                                        Date{status.st_mtim.tv_sec + status.st_mtim.tv_nsec / 1e9}};
                made.cache[relative] = tags;
            }
            // An image in each folder gives the inventory a file that is not audio. It is left out
            // of both maps, so the file count stays at 100,000.
            if (!complete) {
                const int fd = ::open((directory / "cover.jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::close(fd);
            }
        }
        std::FILE* marker = std::fopen((made.root / ".complete").c_str(), "w");
        if (marker) std::fclose(marker);
        return made;
    }();
    return library;
}

void UnchangedWholeRootScan(benchmark::State& state) {
    const auto& library = tinyLibrary();
    // The scanner gets its known states and tags once, before timing, so building them is not part
    // of the result.
    const auto scanner = LibraryScanner(std::make_shared<FFprobeMetadataReader>("ffprobe"))
                             .withIncrementalState(library.known, library.cache, {});
    for (auto _ : state) {
        const auto result = scanner.scanIncremental(library.root, UUID::random(), std::nullopt, 2000, 6);
        // Any other outcome means that the scan saw a change and did more than the inventory, so
        // its time would answer a different question.
        if (!result.isUnchanged) state.SkipWithError("the fast path did not hold");
    }
    state.counters["files"] = static_cast<double>(library.known.size());
}

} // namespace

// Wall time for all three, because much of the work runs in child processes or on other threads
// while the benchmark thread waits, and its own CPU time would show little of it. The two
// first-scan runs have equal settings so that they can be compared.
BENCHMARK(FirstScan_ProbeSixAtATime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(FirstScan_LibraryScanner)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(UnchangedWholeRootScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
