#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Files a user can place in the music folder may be anything: a FIFO there would block an ordinary
// open() until a writer comes, and a socket or device is no picture or cue sheet either.
namespace tolvar::files {

// Opens `file` for reading without waiting on it, and keeps it only when it is a regular file
// (judged on the open descriptor, so a file swapped in between is never read). The descriptor, in
// blocking mode and close-on-exec, or -1 with errno set (EINVAL for anything but a regular file).
// Any thread.
int openRegularFileForReading(const std::filesystem::path& file);

// Closes the descriptor it was given when it goes out of scope.
struct ClosingDescriptor {
    int fd;
    explicit ClosingDescriptor(int descriptor) : fd(descriptor) {}
    ~ClosingDescriptor();
    ClosingDescriptor(const ClosingDescriptor&) = delete;
    ClosingDescriptor& operator=(const ClosingDescriptor&) = delete;
};

// The tail of such an open: `fd` (opened with O_NONBLOCK, so a FIFO never held the open) back in
// blocking mode when it names a regular file; otherwise it is closed and -1 returned with errno set
// (EINVAL for anything but a regular file). -1 passes through.
int keepIfRegularFile(int fd);

// True when `file` is a regular file that can be opened for reading, judged the same way.
bool isReadableRegularFile(const std::filesystem::path& file);

// "<file> is not a regular file (a FIFO)" when a FIFO, socket or device lies at `file` (links
// followed); nothing for a regular file, a folder (whose open fails at once and says so) or nothing
// there (or a path that cannot be looked at, which its open then reports). For files opened where
// nothing can be told to open them without waiting (SQLite's companions), or before they are made.
std::optional<std::string> irregularFileProblem(const std::filesystem::path& file);

} // namespace tolvar::files
