/*
 * Opens files without blocking and keeps the descriptor only when fstat reports a regular file.
 * The checks that need an open file go through openRegularFileForReading and then
 * keepIfRegularFile, which takes over the descriptor and closes it on refusal.
 * irregularFileProblem instead looks at the path alone and words a message.
 */
#include "Platform/RegularFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvar::files {

int openRegularFileForReading(const std::filesystem::path& file) {
    return keepIfRegularFile(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

int keepIfRegularFile(int fd) {
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = S_ISREG(status.st_mode) ? errno : EINVAL;
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = error;
        return -1;
    }
    // Only O_NONBLOCK is cleared, so flags such as O_APPEND that came with the open stay in force.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool isReadableRegularFile(const std::filesystem::path& file) {
    const int fd = openRegularFileForReading(file);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> irregularFileProblem(const std::filesystem::path& file) {
    struct stat status {};
    // stat does not open the file, so a FIFO cannot hold this call up.
    if (::stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return std::nullopt;
    const char* kind = S_ISFIFO(status.st_mode)                             ? "a FIFO"
                       : S_ISSOCK(status.st_mode)                           ? "a socket"
                       : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                                                                            : "a special file";
    return file.string() + " is not a regular file (" + kind + ")";
}

ClosingDescriptor::~ClosingDescriptor() {
    // A negative value means the open failed and there is nothing to close.
    if (fd >= 0) ::close(fd);
}

} // namespace tolvar::files
