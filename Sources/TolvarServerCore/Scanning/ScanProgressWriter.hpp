#pragma once

#include "Platform/UUID.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tolvar {

class SQLiteLibraryStore;

// Writes one scan run's progress counts to the store from a thread of its own. The scanner reports
// progress from its read threads while it holds its lock, once per file; a store write there (a commit,
// now and then a checkpoint) would keep every other read waiting. Counts are written at most once per
// `kWriteInterval`, each time the latest ones; `flush()` writes the latest at once. Store failures are
// ignored, as for any progress write. The destructor writes what is still pending.
// Any thread: `mutex_` guards the counts and the flags.
class ScanProgressWriter {
public:
    static constexpr auto kWriteInterval = std::chrono::milliseconds(50);

    // Throws std::system_error when its thread cannot be started.
    ScanProgressWriter(std::shared_ptr<SQLiteLibraryStore> store, UUID runID);
    ~ScanProgressWriter();
    ScanProgressWriter(const ScanProgressWriter&) = delete;
    ScanProgressWriter& operator=(const ScanProgressWriter&) = delete;

    void report(std::int64_t processed, std::int64_t total);
    // Returns once the counts reported before the call are written.
    void flush();

private:
    void run();

    std::shared_ptr<SQLiteLibraryStore> store_;
    const UUID runID_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::optional<std::pair<std::int64_t, std::int64_t>> pending_;
    std::uint64_t reported_ = 0; // reports so far
    std::uint64_t written_ = 0;  // reports whose counts (or later ones) are written
    int flushWaiters_ = 0;
    bool idle_ = false; // the writer waits for counts, not for its interval
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tolvar
