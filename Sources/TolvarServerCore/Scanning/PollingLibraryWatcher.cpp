/*
 * Detects changes by comparing a digest of each root's tree with the one remembered from the round
 * before. start() records the baselines and arms a repeating timer; poll() then recomputes each
 * digest and queues a reconcile where it differs. Status reads go through a process-wide gate and
 * worker queue, so a stalled file system costs the walk a bounded wait per entry. Timer and
 * baselines stay on `queue_`, while reconciles run on a queue of their own and do not delay
 * polling.
 */
#include "Scanning/PollingLibraryWatcher.hpp"

#include "Scanning/LibraryReconciler.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tolvar {

namespace {

constexpr std::uint64_t kPrime = 1099511628211ULL;
constexpr std::uint64_t kOffset = 1469598103934665603ULL;

// At most eight status reads in flight in the whole process, so a hanging file system cannot pile up
// threads.
struct StatGate {
    std::mutex mutex;
    int inFlight = 0;
};

StatGate& statGate() {
    // Left allocated on purpose: a worker stuck in lstat may still come back for the gate while
    // the process is shutting down.
    static auto* gate = new StatGate;
    return *gate;
}

ConcurrentQueue& statQueue() {
    static auto* queue = new ConcurrentQueue("app.tolvar.server.watcher.stat");
    return *queue;
}

// lstat on a worker with a time limit; nothing when it fails, takes too long or the gate is full.
std::optional<struct stat> statusWithTimeout(const std::string& path, double timeout) {
    auto& gate = statGate();
    {
        std::lock_guard lock(gate.mutex);
        if (gate.inFlight >= PollingLibraryWatcher::kStatusGateCapacity) return std::nullopt;
        ++gate.inFlight;
    }
    // Shared with the worker, which may finish long after the caller has given up; a result on the
    // caller's stack would be gone by then.
    struct Box {
        std::mutex mutex;
        std::optional<struct stat> status;
    };
    auto box = std::make_shared<Box>();
    auto group = std::make_shared<DispatchGroup>();
    group->enter();
    statQueue().async([box, group, path] {
        struct stat status {};
        // lstat reports a symbolic link as a link, so walk() takes it for neither folder nor file
        // and cannot be led round in a circle.
        const bool read = ::lstat(path.c_str(), &status) == 0;
        {
            std::lock_guard lock(box->mutex);
            if (read) box->status = status;
        }
        {
            // The worker gives the place back, not the waiting caller: a read that timed out still
            // occupies its thread. With eight of them stuck, further calls return nothing at once.
            // It is freed before leave(), so a caller that wakes finds it available for its next
            // entry.
            std::lock_guard lock(statGate().mutex);
            --statGate().inFlight;
        }
        group->leave();
    });
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeout));
    if (!group->waitUntil(deadline)) return std::nullopt;
    std::lock_guard lock(box->mutex);
    return box->status;
}

struct Digest {
    std::uint64_t h = kOffset;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;

    // Each step multiplies what came before, so the order of the values counts; the product wraps
    // modulo 2^64.
    void mix(std::uint64_t value) { h = (h ^ value) * kPrime; }
};

// Depth first in listing order, as a directory enumerator walks: an entry, then what lies below it.
void walk(const std::string& folder, Digest& digest) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.') continue; // hidden entries, "." and ".."
        names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    // The names are gathered and the stream closed first, so the recursion does not keep a
    // descriptor open for each level.
    for (const auto& name : names) {
        const auto path = folder == "/" ? "/" + name : folder + "/" + name;
        const auto status = statusWithTimeout(path, PollingLibraryWatcher::kStatusTimeout);
        if (!status) continue;
        if (S_ISDIR(status->st_mode)) {
            // Folders enter the digest by number only; their names count through the paths of the
            // files below them.
            ++digest.folders;
            walk(path, digest);
        } else if (S_ISREG(status->st_mode)) {
            ++digest.files;
            // Read as unsigned, a byte such as 0xC3 is mixed as 195 instead of a sign-extended
            // 64-bit value.
            for (const unsigned char byte : path)
                digest.mix(byte);
            digest.mix(static_cast<std::uint64_t>(status->st_size));
            const double seconds = static_cast<double>(status->st_mtim.tv_sec) +
                                   static_cast<double>(status->st_mtim.tv_nsec) / 1e9;
            // Mixes the bit pattern, so fractions count: 1 s and 500000000 ns become 1.5, where a
            // plain conversion to an integer would leave 1.
            digest.mix(std::bit_cast<std::uint64_t>(seconds));
        }
    }
}

std::string standardized(const std::filesystem::path& path) {
    // Purely textual, links are not resolved: "/music/a/../b/" becomes "/music/b", and "/" stays
    // as it is.
    auto text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

PollingLibraryWatcher::PollingLibraryWatcher(std::shared_ptr<LibraryReconciler> reconciler,
                                             std::vector<Root> roots, double interval)
    : reconciler_(std::move(reconciler)), roots_(std::move(roots)),
      interval_(interval < kMinimumInterval ? kMinimumInterval : interval) {}

PollingLibraryWatcher::~PollingLibraryWatcher() { stop(); }

std::uint64_t PollingLibraryWatcher::fingerprint(const std::filesystem::path& root) {
    const auto rootPath = standardized(root);
    // Tells a root that cannot be listed from an empty one. Both constants are odd, so an empty
    // root's digest is odd too and cannot be 0.
    if (DIR* stream = ::opendir(rootPath.c_str())) {
        ::closedir(stream);
    } else {
        return 0;
    }
    Digest digest;
    walk(rootPath, digest);
    return ((digest.h ^ digest.files) * kPrime ^ digest.folders) * kPrime;
}

void PollingLibraryWatcher::start() {
    queue_.sync([this] {
        if (timer_) return;
        std::unordered_map<UUID, std::uint64_t> fingerprints;
        for (const auto& root : roots_)
            fingerprints.emplace(root.id, fingerprint(root.url));
        // Baselines are taken anew at each start, before the timer is armed, so changes made while
        // stopped request nothing. The caller waits for the walk of all roots.
        fingerprints_ = std::move(fingerprints);
        timer_ = std::make_unique<DispatchTimer>(queue_, [this] { poll(); });
        const auto period = std::chrono::duration_cast<DispatchTimer::Clock::duration>(
            std::chrono::duration<double>(interval_));
        timer_->schedule(DispatchTimer::Clock::now() + period, period);
    });
}

void PollingLibraryWatcher::stop() {
    queue_.sync([this] { timer_.reset(); });
}

void PollingLibraryWatcher::poll() {
    for (const auto& root : roots_) {
        const auto value = fingerprint(root.url);
        const auto known = fingerprints_.find(root.id);
        if (known != fingerprints_.end() && known->second == value) continue;
        // Stored before the request, so one change is asked for once. A root that becomes
        // unlistable turns to 0 and counts as a change, as does its return.
        fingerprints_[root.id] = value;
        requestReconcile(root);
    }
}

void PollingLibraryWatcher::requestReconcile(const Root& root) {
    reconcileQueue_.async([reconciler = reconciler_, root] {
        try {
            reconciler->requestReconcile(root.url, root.id, std::nullopt, false);
        } catch (...) {
        }
    });
}

} // namespace tolvar
