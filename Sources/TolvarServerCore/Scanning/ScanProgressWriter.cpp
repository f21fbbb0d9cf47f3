#include "Scanning/ScanProgressWriter.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <pthread.h>

namespace tolvar {

ScanProgressWriter::ScanProgressWriter(std::shared_ptr<SQLiteLibraryStore> store, UUID runID)
    : store_(std::move(store)), runID_(runID), thread_([this] { run(); }) {}

ScanProgressWriter::~ScanProgressWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
}

void ScanProgressWriter::report(std::int64_t processed, std::int64_t total) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        pending_ = {processed, total};
        ++reported_;
        // A writer that waits out its interval takes these counts anyway: no wake-up per report.
        wake = idle_;
    }
    if (wake) condition_.notify_all();
}

void ScanProgressWriter::flush() {
    std::unique_lock lock(mutex_);
    ++flushWaiters_;
    condition_.notify_all();
    const auto wanted = reported_;
    condition_.wait(lock, [&] { return written_ >= wanted; });
    --flushWaiters_;
}

// The thread's entry: nothing escapes it (store failures are dropped where they occur).
void ScanProgressWriter::run() {
    ::pthread_setname_np(::pthread_self(), "scan.progress");
    std::unique_lock lock(mutex_);
    auto nextWrite = std::chrono::steady_clock::now();
    for (;;) {
        idle_ = true;
        condition_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
        idle_ = false;
        if (!pending_) return;
        // The interval is waited out unless the counts are wanted now.
        condition_.wait_until(lock, nextWrite, [&] { return stopping_ || flushWaiters_ > 0; });
        const auto counts = *pending_;
        const auto upTo = reported_;
        pending_.reset();
        lock.unlock();
        try {
            store_->updateScanRunProgress(runID_, counts.first, counts.second);
        } catch (...) {
        }
        lock.lock();
        written_ = upTo;
        nextWrite = std::chrono::steady_clock::now() + kWriteInterval;
        condition_.notify_all();
    }
}

} // namespace tolvar
