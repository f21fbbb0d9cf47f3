/*
 * Each root's tree gets one inotify watch per folder, and a reader thread turns bursts of events
 * into reconcile requests. Starting sets up the descriptors and watches on `queue_`, then launches
 * the reader, which polls, follows new folders and posts a finished batch back to `queue_`. From
 * there one request per root goes to `reconcileQueue_`, so a long scan does not hold up starting
 * or stopping. `stream_` is touched only on `queue_`, and its presence is what "running" means.
 */
#include "Scanning/InotifyLibraryWatcher.hpp"

#include "Scanning/LibraryReconciler.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tolvar {

namespace {

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

// The inotify descriptor, its watches and the reader thread.
struct InotifyLibraryWatcher::Stream {
    int notifyDescriptor = -1;
    int wakeDescriptor = -1;
    std::mutex mutex; // guards `folders`
    // Watch descriptor to folder path: an event carries only the descriptor and a name. Watching a
    // moved folder again yields the same descriptor, so its new path replaces the old one.
    std::unordered_map<int, std::string> folders;
    std::thread reader;

    // The order matters: the reader is woken and joined before the descriptors it polls are
    // closed. This also cleans up a stream whose start failed halfway, with no thread or a
    // descriptor still at -1.
    ~Stream() {
        if (wakeDescriptor >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeDescriptor, &one, sizeof one);
        }
        if (reader.joinable()) reader.join();
        if (notifyDescriptor >= 0) ::close(notifyDescriptor);
        if (wakeDescriptor >= 0) ::close(wakeDescriptor);
    }

    // Watches `folder` and every folder below it; links are not followed.
    void watchTree(const std::string& folder) {
        const int watch = ::inotify_add_watch(notifyDescriptor, folder.c_str(),
                                              kWatchedEvents | IN_DONT_FOLLOW | IN_ONLYDIR);
        if (watch < 0) return;
        {
            std::lock_guard lock(mutex);
            folders[watch] = folder;
        }
        // Listed only after the watch exists: a subfolder created in between shows up in the
        // listing, as an event, or both. Seeing it twice merely sets the same entry again.
        DIR* stream = ::opendir(folder.c_str());
        if (stream == nullptr) return;
        // Collected first, so that the folder is closed before descending and only one is open at
        // a time, however deep the tree.
        std::vector<std::string> children;
        while (const dirent* entry = ::readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            const auto path = folder + "/" + entry->d_name;
            struct stat status {};
            if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) children.push_back(path);
        }
        ::closedir(stream);
        for (const auto& child : children)
            watchTree(child);
    }

    // Reads events until woken; calls `onBatch` once per burst of events, `kLatency` after its first.
    void run(const std::function<void()>& onBatch) {
        using Clock = std::chrono::steady_clock;
        bool batchOpen = false;
        Clock::time_point batchDeadline{};
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        const auto latency =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLatency));
        for (;;) {
            // Without an open batch the poll sleeps until something happens. With one it sleeps
            // for the rest of the latency: an event 200 ms into a 500 ms batch leaves a timeout of
            // about 300.
            int timeout = -1;
            if (batchOpen) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(batchDeadline - Clock::now())
                        .count();
                timeout = left > 0 ? static_cast<int>(left) : 0;
            }
            std::array<pollfd, 2> descriptors{{{notifyDescriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}}};
            const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
            if (ready < 0 && errno != EINTR) return;
            // Checked before any reading, so a stop drops an open batch. After an interrupted poll
            // both `revents` are still the zeros set above, and the loop simply goes round.
            if (descriptors[1].revents != 0) return;
            // Nothing thrown here (no memory while watching a new folder or queueing a batch) may end
            // the reader thread, nor the process: the burst is reported again after the latency, so a
            // rescan covers what was missed.
            try {
                if (descriptors[0].revents & POLLIN) {
                    const auto count = ::read(notifyDescriptor, buffer.data(), buffer.size());
                    // `readEvents` stands before the `batchOpen` test because new folders must be
                    // followed during an open batch too. Later events do not move the deadline, so
                    // steady writing cannot postpone a batch for ever.
                    if (count > 0 && readEvents(buffer.data(), count) && !batchOpen) {
                        batchOpen = true;
                        batchDeadline = Clock::now() + latency;
                    }
                }
                if (batchOpen && Clock::now() >= batchDeadline) {
                    batchOpen = false;
                    onBatch();
                }
            } catch (...) {
                batchOpen = true;
                batchDeadline = Clock::now() + latency;
            }
        }
    }

    // Follows new folders; true when the events open a burst.
    bool readEvents(const char* bytes, ssize_t count) {
        bool any = false;
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(bytes + offset);
            // Records vary in length: a 16-byte header with a 16-byte padded name moves the offset
            // from 0 to 32. Advancing here keeps the `continue` below from looping on one record.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The kernel has dropped this watch, for instance because the folder was deleted. The
            // notice alone opens no burst.
            if (event->mask & IN_IGNORED) {
                std::lock_guard lock(mutex);
                folders.erase(event->wd);
                continue;
            }
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                // The path is copied out and the lock released first, since `watchTree` takes the
                // same non-recursive mutex.
                std::string parent;
                {
                    std::lock_guard lock(mutex);
                    const auto found = folders.find(event->wd);
                    if (found != folders.end()) parent = found->second;
                }
                if (!parent.empty()) watchTree(parent + "/" + event->name);
            }
            // A queue overflow also arrives here, without a folder or name, and leads to a rescan
            // like other events.
            any = true;
        }
        return any;
    }
};

InotifyLibraryWatcher::InotifyLibraryWatcher(std::shared_ptr<LibraryReconciler> reconciler,
                                             std::vector<PollingLibraryWatcher::Root> roots)
    : reconciler_(std::move(reconciler)), roots_(std::move(roots)) {}

InotifyLibraryWatcher::~InotifyLibraryWatcher() { stop(); }

bool InotifyLibraryWatcher::isRunning() const {
    bool running = false;
    queue_.sync([&] { running = stream_ != nullptr; });
    return running;
}

void InotifyLibraryWatcher::start() {
    queue_.sync([this] {
        if (stream_ || roots_.empty()) return;
        auto stream = std::make_unique<Stream>();
        stream->notifyDescriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stream->wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Dropping the local stream closes whichever descriptor did open.
        if (stream->notifyDescriptor < 0 || stream->wakeDescriptor < 0) return;
        for (const auto& root : roots_) {
            auto path = std::filesystem::absolute(root.url).lexically_normal().string();
            // "/music/" becomes "/music", so that children read "/music/Album" without a doubled
            // separator; "/" itself stays.
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            stream->watchTree(path);
        }
        try {
            Stream* raw = stream.get();
            // The reader posts with `async`: waiting for `queue_` would deadlock with a stop,
            // which joins the reader on that queue. A batch posted before `stream_` is set below
            // waits for this item to end.
            stream->reader =
                std::thread([this, raw] { raw->run([this] { queue_.async([this] { deliverBatch(); }); }); });
        } catch (const std::exception&) {
            return;
        }
        stream_ = std::move(stream);
    });
}

void InotifyLibraryWatcher::stop() {
    // The reader is joined on this queue; a batch it queued afterwards finds no stream and is dropped.
    queue_.sync([this] { stream_.reset(); });
}

void InotifyLibraryWatcher::deliverBatch() {
    if (!stream_) return;
    for (const auto& root : roots_) {
        // The reconciler and root are captured by value, so the request does not depend on this
        // watcher's members.
        reconcileQueue_.async([reconciler = reconciler_, root] {
            try {
                reconciler->requestReconcile(root.url, root.id, std::nullopt, false);
            } catch (...) {
            }
        });
    }
}

} // namespace tolvar
