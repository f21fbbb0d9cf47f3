#include "Model/ServerLog.hpp"
#include "Scanning/LibraryScannerInternals.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvar {

namespace scanner_detail {

namespace {

using Clock = std::chrono::steady_clock;

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spinning between reads saves a thread wake-up per read where cores are to spare; with two or fewer
// cores the spinning thread takes the core the other one needs (an unchanged rescan of 100,000 files
// on two cores took half as long again), so reads are then handed over with blocking waits alone.
int spinRounds(int rounds) {
    static const bool spareCores = [] {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        return ::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 2;
    }();
    return spareCores ? rounds : 0;
}

// One status read handed to a worker. The caller may give up waiting; the worker still finishes it.
struct StatusJob {
    std::string path;
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::condition_variable condition;
    StatusRead result;
};

// The process-wide gate of status reads: at most 16 in flight, each on a worker thread of its own, so
// one read stuck on an unresponsive volume never delays another. Workers stay alive and, with cores to
// spare, spin briefly between reads, which keeps a scan's stream of reads from paying a thread wake-up
// each.
// Any thread: `mutex_` guards the counters and the idle list; each worker's slot has its own lock.
class StatGate {
public:
    static StatGate& shared() {
        static StatGate* gate = new StatGate(); // never destroyed: workers may outlive static teardown
        return *gate;
    }

    StatusRead read(const std::string& path, double timeout) {
        Worker* worker = nullptr;
        try {
            std::lock_guard lock(mutex_);
            if (inFlight_ <= LibraryScanner::kStatusGateCapacity - 1) {
                if (idle_.empty()) {
                    auto created = std::make_unique<Worker>();
                    std::thread([this, raw = created.get()] { run(*raw); }).detach();
                    workers_.push_back(std::move(created));
                    idle_.push_back(workers_.back().get());
                }
                ++inFlight_;
                worker = idle_.back();
                idle_.pop_back();
            }
        } catch (...) {
            // No memory or no thread for a new worker: this read goes unanswered, like a full gate.
            ServerLog::log(ServerLog::Category::scan, "stat gate cannot start a worker, skipping: " + path);
            return {StatusOutcome::unseen, {}};
        }
        if (worker == nullptr) {
            ServerLog::log(ServerLog::Category::scan, "stat gate full, skipping: " + path);
            return {StatusOutcome::unseen, {}};
        }

        auto job = std::make_shared<StatusJob>();
        job->path = path;
        {
            std::lock_guard lock(worker->mutex);
            worker->job = job;
            worker->hasJob.store(true, std::memory_order_release);
        }
        worker->condition.notify_one();

        for (int spin = 0, rounds = spinRounds(4000); spin < rounds; ++spin) {
            if (job->ready.load(std::memory_order_acquire)) return job->result;
            pause();
        }
        std::unique_lock lock(job->mutex);
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeout > 0 ? timeout : 0));
        if (!job->condition.wait_until(lock, deadline, [&] { return job->ready.load(); })) {
            lock.unlock();
            ServerLog::log(ServerLog::Category::scan, "resourceValues timed out: " + path);
            return {StatusOutcome::unseen, {}};
        }
        return job->result;
    }

private:
    struct Worker {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<bool> hasJob{false};
        std::shared_ptr<StatusJob> job;
    };

    // A worker thread's entry; it never throws (`idle_` has room for every worker, so putting the
    // worker back cannot allocate).
    void run(Worker& worker) noexcept {
        for (;;) {
            std::shared_ptr<StatusJob> job;
            for (int spin = 0, rounds = spinRounds(20000);
                 spin < rounds && !worker.hasJob.load(std::memory_order_acquire); ++spin)
                pause();
            {
                std::unique_lock lock(worker.mutex);
                worker.condition.wait(lock, [&] { return worker.hasJob.load(std::memory_order_acquire); });
                job = std::move(worker.job);
                worker.hasJob.store(false, std::memory_order_relaxed);
            }

            StatusRead result;
            struct stat status {};
            if (::stat(job->path.c_str(), &status) == 0) {
                result.outcome = StatusOutcome::read;
                result.status.isRegularFile = S_ISREG(status.st_mode);
                result.status.byteCount = static_cast<std::int64_t>(status.st_size);
                result.status.modificationDate =
                    Date{static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9};
            }
            {
                std::lock_guard lock(job->mutex);
                job->result = result;
                job->ready.store(true, std::memory_order_release);
            }
            job->condition.notify_one();
            job.reset();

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
    return StatGate::shared().read(path, timeout);
}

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
