#pragma once

#include "Platform/DispatchQueue.hpp"
#include "Platform/UUID.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvar {

class SQLiteLibraryStore;

// Writes one scan run's progress counts to the store from a thread of its own. The scanner reports
// progress from its read threads while it holds its lock, once per file; a store write there would
// keep every other read waiting for the store. Counts reported while a write is under way are taken
// together: the next write stores the latest ones. Store failures are ignored, as for any progress
// write. The destructor writes what is still pending.
// Any thread: `mutex_` guards the pending counts.
class ScanProgressWriter {
public:
    ScanProgressWriter(std::shared_ptr<SQLiteLibraryStore> store, UUID runID);

    void report(std::int64_t processed, std::int64_t total);
    // Returns once the latest reported counts are written. Not from a store write.
    void flush();

private:
    void writeLatest();

    std::shared_ptr<SQLiteLibraryStore> store_;
    const UUID runID_;
    std::mutex mutex_;
    std::optional<std::pair<std::int64_t, std::int64_t>> pending_;
    // Declared last: its destructor runs the queued write while the members above still live.
    SerialQueue queue_;
};

} // namespace tolvar
