#pragma once

#include "Platform/DispatchQueue.hpp"
#include "Platform/DispatchTimer.hpp"
#include "Platform/UUID.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tolvar {

class LibraryReconciler;

// Turns changes under the library roots into whole-root reconciles by fingerprinting every root's
// tree at a fixed interval.
// Any thread for start() and stop(); the timer and the fingerprints live on `queue_`.
class PollingLibraryWatcher final {
public:
    // A library root as the watchers and the daily schedule take it.
    // Any thread (plain value).
    struct Root {
        std::filesystem::path url;
        UUID id;
        friend bool operator==(const Root& a, const Root& b) {
            return a.id == b.id && a.url.native() == b.url.native();
        }
    };

    static constexpr double kMinimumInterval = 1.0;
    static constexpr double kStatusTimeout = 1.0;
    static constexpr int kStatusGateCapacity = 8;

    // `interval` is raised to at least one second.
    PollingLibraryWatcher(std::shared_ptr<LibraryReconciler> reconciler, std::vector<Root> roots,
                          double interval);
    ~PollingLibraryWatcher();
    PollingLibraryWatcher(const PollingLibraryWatcher&) = delete;
    PollingLibraryWatcher& operator=(const PollingLibraryWatcher&) = delete;

    // Fingerprints every root and starts polling; nothing when already started.
    void start();
    // Stops polling; the fingerprints are kept.
    void stop();

    double interval() const noexcept { return interval_; }

    // A 64-bit digest of the paths, sizes and modification times of every regular file below `root`
    // and the number of files and folders, hidden entries left out; 0 when the folder cannot be
    // listed. Entries whose status cannot be read within a second are left out.
    static std::uint64_t fingerprint(const std::filesystem::path& root);

private:
    void poll();
    void requestReconcile(const Root& root);

    std::shared_ptr<LibraryReconciler> reconciler_;
    std::vector<Root> roots_;
    double interval_;
    std::unordered_map<UUID, std::uint64_t> fingerprints_;
    ConcurrentQueue reconcileQueue_{"app.tolvar.server.polling-reconcile"};
    SerialQueue queue_{"app.tolvar.server.polling-watcher"};
    std::unique_ptr<DispatchTimer> timer_;
};

} // namespace tolvar
