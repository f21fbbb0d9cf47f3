#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvar {

// Makes one server process the only one serving a library database: an exclusive flock(2) on the
// database file itself, taken before anything touches the database's folder and held until the
// process ends. A second server would otherwise open the store, clear the transcode temporaries and
// trim the caches that the running one is using. Since the lock belongs to the file, every path that
// reaches it (a hard link, a symbolic link, another spelling) meets it, and no other file can be
// removed, made unwritable or replaced to get around it or to block a start. flock locks are apart
// from the POSIX record locks that SQLite takes on the same file; a lock dies with its process.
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

    // Takes the lock, creating the missing folders (0700) and an empty database file (0600) when
    // there is none (at the target of a symbolic link that leads to none, whose folder must be there).
    // Throws AlreadyServed when another process still holds it after `wait`,
    // DatabaseCompanions::ForeignServer (before anything is made) when the -wal and -shm at the path
    // are marked for another file, std::system_error when the lock itself fails. A path that holds no
    // regular file this process may open (a folder, a device, a file it may not read, a folder where
    // none can be made) gets no lock (an empty object): the store's open then says why it cannot be a
    // database. A file that acquire() made stays, whatever happens to the start: another command may
    // be using it by then.
    static std::unique_ptr<DatabaseServeLock>
    acquire(const std::filesystem::path& databasePath,
            std::chrono::milliseconds wait = kWaitForStoppingServer);

    // Releases the lock. Closing a descriptor of the database drops the SQLite locks this process
    // holds on it, so the lock must outlive every store of this process on the file.
    ~DatabaseServeLock();
    DatabaseServeLock(const DatabaseServeLock&) = delete;
    DatabaseServeLock& operator=(const DatabaseServeLock&) = delete;

private:
    explicit DatabaseServeLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

} // namespace tolvar
