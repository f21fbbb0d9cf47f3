#include "Store/WalCheckpointer.hpp"

#include <system_error>
#include <utility>

namespace tolvar {

namespace {

constexpr int kCheckpointerBusyTimeoutMilliseconds = 5000;

} // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path database, int thresholdFrames)
    : database_(std::move(database)), thresholdFrames_(thresholdFrames) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::attach(sqlite3* connection, const std::function<bool(sqlite3*)>& reachesTheFile) {
    attached_ = connection;
    // A connection checkpoints only once it has read the database and found the log: until then a
    // checkpoint returns success having copied nothing. The read waits out a moment's lock (another
    // process recovering the log) as the store does.
    if (sqlite3_open_v2(database_.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        !reachesTheFile(connection_) ||
        sqlite3_busy_timeout(connection_, kCheckpointerBusyTimeoutMilliseconds) != SQLITE_OK ||
        sqlite3_exec(connection_, "PRAGMA schema_version;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(connection_);
        connection_ = nullptr;
        // Without a connection of its own the log would only grow: the write connection checkpoints
        // itself, at the same threshold.
        sqlite3_wal_autocheckpoint(connection, thresholdFrames_);
        return;
    }
    sqlite3_wal_hook(connection, &WalCheckpointer::onCommit, this);
}

void WalCheckpointer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // The connection gets SQLite's own checkpoint back first: a commit of another thread may still be
    // calling the hook.
    if (attached_ && connection_) sqlite3_wal_autocheckpoint(attached_, thresholdFrames_);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    sqlite3_close(connection_);
    connection_ = nullptr;
}

int WalCheckpointer::completedCheckpoints() {
    std::lock_guard lock(mutex_);
    return completed_;
}

// Called by SQLite after each commit of the attached connection, with the log's frame count.
int WalCheckpointer::onCommit(void* self, sqlite3* connection, const char* schema, int frames) {
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (frames >= checkpointer->thresholdFrames_) checkpointer->request(connection, schema);
    return SQLITE_OK;
}

void WalCheckpointer::request(sqlite3* connection, const char* schema) {
    {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        requested_ = true;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to spare: the commit checkpoints itself, as SQLite would.
                requested_ = false;
                lock.unlock();
                sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                return;
            }
        }
    }
    wake_.notify_one();
}

void WalCheckpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_) break;
        requested_ = false;
        lock.unlock();
        // A checkpoint that finds the log busy (another process checkpointing) copies what it can;
        // the next commit past the threshold asks again.
        int logFrames = -1;
        const bool done = sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames,
                                                    nullptr) == SQLITE_OK &&
                          logFrames >= 0;
        lock.lock();
        if (done) ++completed_;
    }
}

} // namespace tolvar
