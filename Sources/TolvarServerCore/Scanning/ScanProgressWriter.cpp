#include "Scanning/ScanProgressWriter.hpp"

#include "Store/SQLiteLibraryStore.hpp"

namespace tolvar {

ScanProgressWriter::ScanProgressWriter(std::shared_ptr<SQLiteLibraryStore> store, UUID runID)
    : store_(std::move(store)), runID_(runID), queue_("app.tolvar.server.scan.progress") {}

void ScanProgressWriter::report(std::int64_t processed, std::int64_t total) {
    bool queued;
    {
        std::lock_guard lock(mutex_);
        // A write already queued has not taken its counts yet: it takes these.
        queued = pending_.has_value();
        pending_ = {processed, total};
    }
    if (!queued) queue_.async([this] { writeLatest(); });
}

void ScanProgressWriter::flush() {
    queue_.sync([this] { writeLatest(); });
}

void ScanProgressWriter::writeLatest() {
    std::pair<std::int64_t, std::int64_t> counts;
    {
        std::lock_guard lock(mutex_);
        if (!pending_) return;
        counts = *pending_;
        pending_.reset();
    }
    try {
        store_->updateScanRunProgress(runID_, counts.first, counts.second);
    } catch (...) {
    }
}

} // namespace tolvar
