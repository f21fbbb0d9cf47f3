#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvar {

// Makes one server process the only one serving a library database: an exclusive flock(2) on the
// file "<database>.lock" beside it, taken before anything touches the database's folder and held
// until the process ends. A second server would otherwise open the store, clear the transcode
// temporaries and trim the caches that the running one is using. The file holds the holder's
// process id for the refusal; a file left by a process that died holds no lock and never blocks.
// Only on the main thread.
class DatabaseServeLock final {
public:
    // The refusal: "This library database is already served by process <pid>".
    class AlreadyServed : public std::runtime_error {
    public:
        explicit AlreadyServed(const std::string& holder);
    };

    // A server that is stopping holds the lock until its last file work is done: a start right
    // after a stop (the administration app's restart) waits this long for it.
    static constexpr std::chrono::milliseconds kWaitForStoppingServer{5000};

    // The lock file of `databasePath`: the full path of the database, symbolic links resolved, with
    // ".lock" appended.
    static std::filesystem::path lockFile(const std::filesystem::path& databasePath);

    // Takes the lock, creating the folder and the file as needed. Throws AlreadyServed when another
    // process still holds it after `wait`, std::system_error when the file cannot be opened. In a
    // folder nobody may write, where no file can be made, nothing can be cleared either: the lock is
    // then skipped (an empty object).
    static std::unique_ptr<DatabaseServeLock>
    acquire(const std::filesystem::path& databasePath,
            std::chrono::milliseconds wait = kWaitForStoppingServer);

    // Releases the lock; the file stays, since removing it could let two processes hold locks on two
    // different files of the same name.
    ~DatabaseServeLock();
    DatabaseServeLock(const DatabaseServeLock&) = delete;
    DatabaseServeLock& operator=(const DatabaseServeLock&) = delete;

private:
    explicit DatabaseServeLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

} // namespace tolvar
