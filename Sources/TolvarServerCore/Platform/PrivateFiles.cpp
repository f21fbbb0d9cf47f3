#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvar::files {

void createPrivateDirectories(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& component : folder) {
        current /= component;
        if (current.empty() || current == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int error = errno;
        if (error == EEXIST && std::filesystem::is_directory(current)) continue;
        // A file where a folder belongs: "File exists" would not say what is wrong with it.
        if (error == EEXIST) error = ENOTDIR;
        throw std::filesystem::filesystem_error("cannot create directory", current,
                                                std::error_code(error, std::generic_category()));
    }
}

int openPrivateFileForAppending(const std::filesystem::path& file) {
    const int fd = ::open(
        file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = S_ISREG(status.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace tolvar::files
