#pragma once

#include "Platform/DispatchQueue.hpp"
#include "Scanning/PollingLibraryWatcher.hpp"

#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvar {

class LibraryReconciler;

// Turns file-system events under the library roots into whole-root reconciles. Every folder below
// the roots is watched (inotify does not watch a tree by itself; new folders are added as they
// appear). Events are gathered for half a second; each batch, whatever it concerns, requests a
// reconcile of every root, in list order.
// Any thread for start() and stop(); the event reader runs on a thread of its own and hands each
// batch to `queue_`.
class InotifyLibraryWatcher final {
public:
    static constexpr double kLatency = 0.5;

    InotifyLibraryWatcher(std::shared_ptr<LibraryReconciler> reconciler,
                          std::vector<PollingLibraryWatcher::Root> roots);
    ~InotifyLibraryWatcher();
    InotifyLibraryWatcher(const InotifyLibraryWatcher&) = delete;
    InotifyLibraryWatcher& operator=(const InotifyLibraryWatcher&) = delete;

    // Nothing when already started, without roots, or when the event source cannot be created (the
    // watcher then stays stopped).
    void start();
    void stop();
    bool isRunning() const;

private:
    struct Stream;
    void deliverBatch();

    std::shared_ptr<LibraryReconciler> reconciler_;
    std::vector<PollingLibraryWatcher::Root> roots_;
    std::unique_ptr<Stream> stream_; // only on `queue_`
    ConcurrentQueue reconcileQueue_{"app.tolvar.server.inotify-reconcile"};
    // Declared last: destroyed first, while the members its stale items look at still exist.
    mutable SerialQueue queue_{"app.tolvar.server.inotify"};
};

} // namespace tolvar
