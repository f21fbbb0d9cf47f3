#include "DatabaseServeLock.hpp"

#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace tolvar {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// A start that failed removes the database it made while the next one waited for it: that one then
// makes the file again. Bounded, since a path whose file keeps changing names no stable database.
constexpr int kOpenAttempts = 8;

// The process that holds the flock on `file`, as the kernel lists it (device and inode), or nothing
// when the kernel does not say (the holder let go meanwhile).
std::string holderOf(const struct stat& file) {
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%ju", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<std::uintmax_t>(file.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953147 0 EOF"; a waiter's line reads "1: -> FLOCK ...".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind >> mode >> access >> pid >> device;
        if (kind == "FLOCK" && access == "WRITE" && device == where &&
            pid.find_first_not_of("0123456789") == std::string::npos && !pid.empty())
            return pid;
    }
    return {};
}

struct OpenedFile {
    int descriptor = -1;
    bool created = false;
};

// Opens the database file for its lock, making the file (and its folders) when it is missing; nothing
// when it cannot be opened for reading. O_NONBLOCK: a FIFO in its place must not hold the start.
std::optional<OpenedFile> openDatabaseFile(const std::filesystem::path& file) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int descriptor = ::open(file.c_str(), kFlags);
        if (descriptor >= 0) return OpenedFile{descriptor, false};
        if (errno != ENOENT) return std::nullopt;
        try {
            files::createPrivateDirectories(file.parent_path());
        } catch (const std::filesystem::filesystem_error&) {
            return std::nullopt;
        }
        const int created = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (created >= 0) return OpenedFile{created, true};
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
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const auto opened = openDatabaseFile(file);
        if (!opened) return nullptr;
        std::unique_ptr<DatabaseServeLock> lock(new DatabaseServeLock(opened->descriptor, opened->created));
        struct stat held {};
        if (::fstat(opened->descriptor, &held) != 0 || !S_ISREG(held.st_mode)) return nullptr;

        for (;;) {
            if (::flock(opened->descriptor, LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK)
                throw std::system_error(errno, std::generic_category(),
                                        "Cannot lock the library database: " + file.string());
            if (Clock::now() >= deadline) throw AlreadyServed(holderOf(held));
            std::this_thread::sleep_for(kRetryInterval);
        }
        // The lock counts only for the file the path names now: the one waited for may have been
        // removed (a start that failed) or replaced meanwhile.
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
