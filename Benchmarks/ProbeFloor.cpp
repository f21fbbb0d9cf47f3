// The floor of a first scan, for Benchmarks/first-scan-with-database: the probe tool run over the
// given files with the scanner's argument list, six at a time by bare posix_spawn and waitpid, output
// thrown away and nothing parsed. Prints the wall time in microseconds.
//
// Usage: ProbeFloor <ffprobe> <file of NUL-separated paths>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the probes
// inherit the environment.
extern char** environ;

namespace {

// The scanner's entries (FFprobeMetadataReader).
constexpr const char* kShowEntries =
    "format=duration,bit_rate:format_tags=title,artist,performer,track,disc,album,album_artist,date,genre:"
    "stream=codec_type,codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample";
constexpr int kConcurrency = 6;

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ProbeFloor <ffprobe> <file of NUL-separated paths>\n");
        return 1;
    }
    const std::string tool = argv[1];
    std::ifstream list(argv[2], std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    std::vector<std::string> files;
    // For "a", NUL, "b", the first pass takes "a" and moves start to 2; the second finds no NUL,
    // so end becomes 3 and "b" is taken. The last path thus needs no closing NUL, and empty
    // entries are skipped.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) files.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    // Started after the list is read, so the time covers the threads and the probes alone.
    const auto started = std::chrono::steady_clock::now();
    // Each next++ hands out an index once, so no file is probed twice and a free worker takes the
    // next file at once.
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kConcurrency; ++w)
        workers.emplace_back([&] {
            // Set up once per worker and reused for each spawn. Only descriptor 1 is redirected,
            // so error messages from the probe still appear.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            for (std::size_t i; (i = next++) < files.size();) {
                const char* arguments[] = {tool.c_str(), "-v",  "error", "-show_entries",
                                           kShowEntries, "-of", "json",  files[i].c_str(),
                                           nullptr};
                pid_t pid = 0;
                int status = 0;
                // The order of the tests matters: waitpid needs the pid of a successful spawn, and
                // WEXITSTATUS has a meaning only once WIFEXITED holds. A probe ended by a signal
                // also counts as failed.
                if (::posix_spawn(&pid, arguments[0], &actions, nullptr, const_cast<char**>(arguments),
                                  environ) != 0 ||
                    ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    ++failures;
            }
            posix_spawn_file_actions_destroy(&actions);
        });
    for (auto& worker : workers)
        worker.join();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // With even one failed probe no time is printed, so a figure on standard output stands for a
    // full run.
    if (failures.load() != 0) {
        std::fprintf(stderr, "ProbeFloor: %d probes failed\n", failures.load());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    return 0;
}
