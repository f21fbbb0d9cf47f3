#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvar {

// Copies a database's write-ahead log back into the database on a thread of its own. SQLite's own
// automatic checkpoint runs inside the COMMIT that grows the log past its threshold, so that commit
// (and the writer lock held around it) waits for the copy and for both files to reach the disk.
// Attached to the write connection, this takes over: the commit returns once its frames are in the
// log, and the copy runs beside whatever the writer does next. Checkpoints are passive, as SQLite's
// automatic ones are; closing the last connection still checkpoints and removes the log.
class WalCheckpointer {
public:
    // SQLite's default threshold for its automatic checkpoint.
    static constexpr int kDefaultThresholdFrames = 1000;

    explicit WalCheckpointer(std::filesystem::path database, int thresholdFrames = kDefaultThresholdFrames);
    // Waits for a checkpoint under way and closes the thread's connection.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Replaces the automatic checkpoint of `connection`, which must stay open until `stop`. The
    // checkpoints' own connection is opened here, by path, and used only when `reachesTheFile` says,
    // before its first statement, that it has the file that `connection` has open. Without it (the
    // file cannot be opened, or the path names another file now) `connection` keeps SQLite's own
    // checkpoint.
    void attach(sqlite3* connection, const std::function<bool(sqlite3*)>& reachesTheFile);
    // Waits for a checkpoint under way and closes the checkpoints' connection; later commits are no
    // longer looked at. Idempotent.
    void stop();

    // Checkpoints run on the thread so far (for tests).
    int completedCheckpoints();

private:
    static int onCommit(void* self, sqlite3* connection, const char* schema, int frames);
    void request(sqlite3* connection, const char* schema);
    void run();

    std::filesystem::path database_;
    int thresholdFrames_;
    sqlite3* attached_ = nullptr;
    // Used only by the thread once it runs.
    sqlite3* connection_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    int completed_ = 0;
    // Started at the first commit that needs a checkpoint.
    std::thread thread_;
};

} // namespace tolvar
