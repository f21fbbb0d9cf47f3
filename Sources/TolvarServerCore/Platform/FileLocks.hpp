#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tolvar::files {

// The processes that hold a flock(2) lock on the file that `file` describes (by device and inode),
// as the kernel lists them in /proc/locks: none when no process does, when the list cannot be read,
// or when the holders are in another PID namespace (the kernel leaves those out). Only to name a
// holder in a message: whether a file is held is told by trying its locks. Any thread.
std::vector<pid_t> flockHolders(const struct stat& file);

// A file this process keeps open to put marks on it: shared locks on single bytes far beyond what
// SQLite locks (open-file-description locks, fcntl F_OFD_SETLK), which tell every other process, in
// any PID namespace, that the file is in use and for what. The byte says the what: each mark is a
// number below kMarkSpan.
//
// Closing any descriptor of a file drops every POSIX lock this process holds on it, SQLite's own
// included. So a file is opened once per process and shared: every open of the same file (device and
// inode) while one is held gets the same object, and its descriptors close only when the last holder
// lets go, after the SQLite connections that use the file. Any thread.
class MarkedFile final {
public:
    static constexpr std::uint64_t kMarkSpan = std::uint64_t(1) << 31;

    // The file at `path` (links followed), opened for reading without waiting on it; nothing, with
    // errno set, when it cannot be opened or is no regular file.
    static std::shared_ptr<MarkedFile> open(const std::filesystem::path& path);

    ~MarkedFile();
    MarkedFile(const MarkedFile&) = delete;
    MarkedFile& operator=(const MarkedFile&) = delete;

    std::uint64_t device() const noexcept { return device_; }
    std::uint64_t inode() const noexcept { return inode_; }
    // Whether `path` names this file now.
    bool isAt(const std::filesystem::path& path) const;

    // Puts the mark `mark` on the file until as many unmark calls (or until this object goes). False
    // when the system cannot mark it (a file system without such locks).
    bool mark(std::uint64_t mark);
    void unmark(std::uint64_t mark);
    // Whether a mark other than those in `except` is held, by another process or by this one.
    bool markedOtherThan(std::vector<std::uint64_t> except);
    // Whether another process holds the mark `mark`, or, with `byThisProcessToo`, anyone does.
    bool markHeld(std::uint64_t mark, bool byThisProcessToo);
    // Whether another process holds any mark.
    bool marked() const;

    // Takes a shared flock(2) on the file too, which /proc/locks lists with this process's number, so
    // that another process can name who holds the file.
    void holdShared();

private:
    MarkedFile(int descriptor, std::uint64_t device, std::uint64_t inode)
        : descriptor_(descriptor), device_(device), inode_(inode) {}
    bool lockedWithin(std::uint64_t first, std::uint64_t last) const;

    int descriptor_;
    std::uint64_t device_, inode_;
    std::mutex mutex_;
    // Opens of the same file made while this one was held: closed with it, never before.
    std::vector<int> laterDescriptors_;
    // How many holders of this process put each mark.
    std::map<std::uint64_t, int> marks_;
    friend class MarkedFileRegistry;
};

// A number below MarkedFile::kMarkSpan for a text (FNV-1a), the same in every process.
std::uint64_t markFor(std::string_view text);

} // namespace tolvar::files
