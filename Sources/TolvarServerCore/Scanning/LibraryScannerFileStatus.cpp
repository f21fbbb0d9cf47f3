#include "Model/ServerLog.hpp"
#include "Scanning/LibraryScannerInternals.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvar {

namespace scanner_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Reads in a run handed to one worker: enough to make the hand-off rare next to the reads, few
// enough that a stuck read holds back little behind it until the caller moves the rest elsewhere.
constexpr std::size_t kRunLength = 256;
// Runs one caller keeps in flight at once: most of the gate stays free for other callers.
constexpr std::size_t kRunsInFlight = 2;

StatusRead platformStatus(const std::string& path) {
    StatusRead result;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        result.outcome = StatusOutcome::read;
        result.status.isRegularFile = S_ISREG(status.st_mode);
        result.status.byteCount = static_cast<std::int64_t>(status.st_size);
        result.status.modificationDate =
            Date{static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9};
    }
    return result;
}

std::atomic<StatusReader> statusReader{&platformStatus};

std::int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Consecutive reads handed to one worker, which reads them in order and publishes each as it
// finishes. The caller may give up on the run (a read took too long); the worker then stops after
// the read it is in.
struct StatusRun {
    std::shared_ptr<const std::vector<std::string>> paths;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<StatusRead> results;
    // Reads finished, and when the last one finished (or the run was handed over).
    std::atomic<std::size_t> done{0};
    std::atomic<std::int64_t> lastProgress{0};
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false; // guarded by `mutex`
};

// The process-wide gate of status reads: at most 16 runs in flight, each on a worker thread of its
// own, so one read stuck on an unresponsive volume never delays the reads of another run, and the
// rest of its own run is moved to another worker once it is given up. Workers stay alive between
// runs and wait for work without spinning.
// Any thread: `mutex_` guards the counters and the idle list; each worker's slot has its own lock.
class StatGate {
public:
    static StatGate& shared() {
        static StatGate* gate = new StatGate(); // never destroyed: workers may outlive static teardown
        return *gate;
    }

    // Reads `paths` (by index) in runs, with `timeout` for each read.
    std::vector<StatusRead> read(std::shared_ptr<const std::vector<std::string>> paths, double timeout) {
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(timeout > 0 ? timeout : 0))
                               .count();
        const auto& all = *paths;
        std::vector<StatusRead> results(all.size());
        std::deque<std::pair<std::size_t, std::size_t>> todo;
        for (std::size_t begin = 0; begin < all.size(); begin += kRunLength)
            todo.emplace_back(begin, std::min(all.size(), begin + kRunLength));
        std::deque<std::shared_ptr<StatusRun>> inFlight;
        while (!todo.empty() || !inFlight.empty()) {
            while (inFlight.size() < kRunsInFlight && !todo.empty()) {
                auto [begin, end] = todo.front();
                const char* refusal = nullptr;
                Worker* worker = takeWorker(refusal);
                if (worker == nullptr) {
                    if (!inFlight.empty()) break; // wait for one of ours to come back
                    // Nothing of ours to wait for: this read goes unanswered, as a single read would.
                    ServerLog::log(ServerLog::Category::scan, refusal + all[begin]);
                    results[begin] = {StatusOutcome::unseen, {}};
                    if (++todo.front().first == end) todo.pop_front();
                    continue;
                }
                todo.pop_front();
                auto run = std::make_shared<StatusRun>();
                run->paths = paths;
                run->begin = begin;
                run->end = end;
                run->results.resize(end - begin);
                run->lastProgress.store(nanosecondsNow(), std::memory_order_relaxed);
                {
                    std::lock_guard lock(worker->mutex);
                    worker->run = run;
                }
                worker->condition.notify_one();
                inFlight.push_back(std::move(run));
            }
            if (inFlight.empty()) continue;
            const auto run = std::move(inFlight.front());
            inFlight.pop_front();
            const std::size_t done = wait(*run, limit);
            for (std::size_t i = 0; i < done; ++i)
                results[run->begin + i] = run->results[i];
            if (run->begin + done == run->end) continue;
            // The read at `done` took too long: it goes unanswered, the rest of the run moves on.
            const auto stuck = run->begin + done;
            ServerLog::log(ServerLog::Category::scan, "resourceValues timed out: " + all[stuck]);
            results[stuck] = {StatusOutcome::unseen, {}};
            if (stuck + 1 < run->end) todo.emplace_front(stuck + 1, run->end);
        }
        return results;
    }

private:
    struct Worker {
        std::mutex mutex;
        std::condition_variable condition;
        std::shared_ptr<StatusRun> run;
    };

    // An idle worker (a new one when none is idle and the gate has room), or nothing and the start
    // of the log line that says why: the gate is full or no worker can be started.
    Worker* takeWorker(const char*& refusal) {
        try {
            std::lock_guard lock(mutex_);
            if (inFlight_ <= LibraryScanner::kStatusGateCapacity - 1) {
                if (idle_.empty()) {
                    auto created = std::make_unique<Worker>();
                    std::thread([this, raw = created.get()] { work(*raw); }).detach();
                    workers_.push_back(std::move(created));
                    idle_.push_back(workers_.back().get());
                }
                ++inFlight_;
                auto* worker = idle_.back();
                idle_.pop_back();
                return worker;
            }
        } catch (...) {
            // No memory or no thread for a new worker: the read goes unanswered, like a full gate.
            refusal = "stat gate cannot start a worker, skipping: ";
            return nullptr;
        }
        refusal = "stat gate full, skipping: ";
        return nullptr;
    }

    // Waits until the run is finished or its current read has taken longer than `limit`
    // nanoseconds; returns the number of reads finished (the run is abandoned when not all).
    static std::size_t wait(StatusRun& run, std::int64_t limit) {
        std::unique_lock lock(run.mutex);
        for (;;) {
            if (run.finished) return run.end - run.begin;
            const auto deadline = run.lastProgress.load(std::memory_order_acquire) + limit;
            const auto now = nanosecondsNow();
            if (now >= deadline) break;
            run.condition.wait_for(lock, std::chrono::nanoseconds(deadline - now));
        }
        run.abandoned.store(true, std::memory_order_release);
        return run.done.load(std::memory_order_acquire);
    }

    // A worker thread's entry; it never throws (`idle_` has room for every worker, so putting the
    // worker back cannot allocate).
    void work(Worker& worker) noexcept {
        for (;;) {
            std::shared_ptr<StatusRun> run;
            {
                std::unique_lock lock(worker.mutex);
                worker.condition.wait(lock, [&] { return worker.run != nullptr; });
                run = std::move(worker.run);
                worker.run = nullptr;
            }
            const auto reader = statusReader.load();
            const auto& paths = *run->paths;
            for (std::size_t i = 0; i < run->results.size(); ++i) {
                if (run->abandoned.load(std::memory_order_acquire)) break;
                run->results[i] = reader(paths[run->begin + i]);
                run->lastProgress.store(nanosecondsNow(), std::memory_order_release);
                run->done.store(i + 1, std::memory_order_release);
            }
            {
                std::lock_guard lock(run->mutex);
                run->finished = run->done.load(std::memory_order_relaxed) == run->results.size();
            }
            run->condition.notify_one();
            run.reset();

            std::lock_guard lock(mutex_);
            --inFlight_;
            idle_.push_back(&worker);
        }
    }

    StatGate() {
        workers_.reserve(LibraryScanner::kStatusGateCapacity);
        idle_.reserve(LibraryScanner::kStatusGateCapacity);
    }

    std::mutex mutex_;
    int inFlight_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;
};

} // namespace

StatusRead readStatus(const std::string& path, double timeout) {
    return StatGate::shared()
        .read(std::make_shared<const std::vector<std::string>>(1, path), timeout)
        .front();
}

std::vector<StatusRead> readStatuses(std::vector<std::string> paths, double timeout) {
    if (paths.empty()) return {};
    return StatGate::shared().read(std::make_shared<const std::vector<std::string>>(std::move(paths)),
                                   timeout);
}

StatusReader replaceStatusReaderForTesting(StatusReader reader) { return statusReader.exchange(reader); }

std::string standardizedPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto segment = path.substr(start, slash - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string result;
    for (const auto segment : segments) {
        result.push_back('/');
        result.append(segment);
    }
    return result.empty() ? "/" : result;
}

bool goneFromPresentFolder(const std::string& path) {
    struct stat status {};
    // Links are followed: a link whose file went is as gone as the file.
    if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return false;
    const auto slash = path.rfind('/');
    const auto folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool vanishedWithItsFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && errno == ENOENT && !goneFromPresentFolder(path);
}

void enumerate(const std::string& directory, const std::function<void(const std::string&, EntryKind)>& visit,
               const std::function<void(const std::string&)>& unreadable) {
    std::vector<std::string> pending{directory};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // The visitor may throw to end a walk early; the stream is closed either way.
        const std::unique_ptr<DIR, int (*)(DIR*)> guard(::opendir(folder.c_str()), &::closedir);
        DIR* stream = guard.get();
        if (stream == nullptr) {
            if (errno != ENOENT && errno != ENOTDIR && unreadable) unreadable(folder);
            continue;
        }
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        std::vector<std::string> subfolders;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                if (errno != 0 && unreadable) unreadable(folder);
                break;
            }
            if (entry->d_name[0] == '.') continue; // hidden, and "." and ".."
            std::string path = prefix + entry->d_name;
            auto kind = entry->d_type == DT_DIR   ? EntryKind::folder
                        : entry->d_type == DT_LNK ? EntryKind::link
                                                  : EntryKind::other;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status {};
                if (::lstat(path.c_str(), &status) == 0)
                    kind = S_ISDIR(status.st_mode)   ? EntryKind::folder
                           : S_ISLNK(status.st_mode) ? EntryKind::link
                                                     : EntryKind::other;
            }
            visit(path, kind);
            if (kind == EntryKind::folder) subfolders.push_back(std::move(path));
        }
        // Depth first, in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(std::move(*it));
    }
}

} // namespace scanner_detail

std::optional<LibraryScanner::FileStatus>
LibraryScanner::resourceValuesWithTimeout(const std::filesystem::path& url, double timeout) {
    auto read = scanner_detail::readStatus(url.string(), timeout);
    if (read.outcome != scanner_detail::StatusOutcome::read) return std::nullopt;
    return read.status;
}

std::optional<LibraryScanner::FolderIdentity>
LibraryScanner::listableFolderIdentity(const std::filesystem::path& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), &::closedir);
    struct stat status {};
    if (!stream || ::fstat(::dirfd(stream.get()), &status) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino)};
}

std::string LibraryScanner::relativePath(const std::filesystem::path& file,
                                         const std::filesystem::path& root) {
    const auto absoluteFile = file.is_absolute() ? file.string() : std::filesystem::absolute(file).string();
    const auto absoluteRoot = root.is_absolute() ? root.string() : std::filesystem::absolute(root).string();
    const auto filePath = scanner_detail::standardizedPath(absoluteFile);
    const auto rootPath = scanner_detail::standardizedPath(absoluteRoot);
    if (filePath.size() > rootPath.size() + 1 && filePath.compare(0, rootPath.size(), rootPath) == 0 &&
        filePath[rootPath.size()] == '/')
        return filePath.substr(rootPath.size() + 1);
    return filePath;
}

} // namespace tolvar
