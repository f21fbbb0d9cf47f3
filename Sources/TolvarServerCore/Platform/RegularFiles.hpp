#pragma once

#include <filesystem>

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

// True when `file` is a regular file that can be opened for reading, judged the same way.
bool isReadableRegularFile(const std::filesystem::path& file);

} // namespace tolvar::files
