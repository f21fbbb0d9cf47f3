#include "DatabaseServeLock.hpp"

#include "Platform/FileLocks.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Store/DatabaseCompanions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

namespace tolvar {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// The file waited for may be moved away or replaced meanwhile (a backup restored with `mv`): the lock
// is then taken again on the file the path names. Bounded, since a path whose file keeps changing
// names no stable database.
constexpr int kOpenAttempts = 8;

// The process that holds the flock on `file`, or nothing when the kernel does not say (the holder let
// go meanwhile).
std::string holderOf(const struct stat& file) {
    const auto holders = files::flockHolders(file);
    return holders.empty() ? std::string() : std::to_string(holders.front());
}

// Opens the database file for its lock, making the file (and its folders) when it is missing; nothing
// when it cannot be opened for reading. O_NONBLOCK: a FIFO in its place must not hold the start. A link
// to a file yet to be made gets the file made at its target, whose folder must be there already (a
// disk that is not mounted gets no folders of ours).
std::optional<int> openDatabaseFile(const std::filesystem::path& file) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int descriptor = ::open(file.c_str(), kFlags);
        if (descriptor >= 0) return descriptor;
        if (errno != ENOENT) return std::nullopt;
        try {
            files::createPrivateDirectories(file.parent_path());
        } catch (const std::filesystem::filesystem_error&) {
            return std::nullopt;
        }
        const int created = files::createPrivateFile(files::linkTarget(file));
        if (created >= 0) return created;
        // EEXIST: another process made it first, and that file is the one to lock.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

DatabaseServeLock::AlreadyServed::AlreadyServed(const std::string& holder)
    : std::runtime_error(holder.empty() ? "This library database is already served by another process"
                                        : "This library database is already served by process " + holder) {}

std::unique_ptr<DatabaseServeLock> DatabaseServeLock::acquire(const std::filesystem::path& databasePath,
                                                              std::chrono::milliseconds wait) {
    const auto file = std::filesystem::absolute(databasePath);
    const auto deadline = Clock::now() + wait;
    // Before the file is made or opened: the log and index at the path may be another file's.
    DatabaseCompanions::check(file);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const auto opened = openDatabaseFile(file);
        if (!opened) return nullptr;
        std::unique_ptr<DatabaseServeLock> lock(new DatabaseServeLock(*opened));
        struct stat held {};
        if (::fstat(*opened, &held) != 0 || !S_ISREG(held.st_mode)) return nullptr;

        for (;;) {
            if (::flock(*opened, LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK)
                throw std::system_error(errno, std::generic_category(),
                                        "Cannot lock the library database: " + file.string());
            if (Clock::now() >= deadline) throw AlreadyServed(holderOf(held));
            std::this_thread::sleep_for(kRetryInterval);
        }
        // The lock counts only for the file the path names now: the one waited for may have been
        // moved away or replaced meanwhile.
        struct stat named {};
        if (::stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return lock;
    }
    throw std::runtime_error("Cannot lock the library database: " + file.string() + " keeps changing");
}

DatabaseServeLock::~DatabaseServeLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace tolvar
