/*
 * Creates folders and files with owner-only modes and resolves the symbolic links standing at a
 * path. Folders are made one level at a time from the top down, and failure there is thrown, while
 * the two file openers return a descriptor or -1 and leave errno to the caller. Opening for
 * appending hands its descriptor to keepIfRegularFile, which decides whether it survives.
 */
#include "Platform/PrivateFiles.hpp"

#include "Platform/RegularFiles.hpp"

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
        // For "/var/lib" the components are "/", "var" and "lib"; the root always exists, so it is
        // not attempted.
        if (current.empty() || current == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        // Saved at once, because the is_directory call below makes its own system call and may
        // change errno.
        int error = errno;
        // is_directory follows links, so a link to a folder counts as an existing level.
        if (error == EEXIST && std::filesystem::is_directory(current)) continue;
        // A file where a folder belongs: "File exists" would not say what is wrong with it.
        if (error == EEXIST) error = ENOTDIR;
        throw std::filesystem::filesystem_error("cannot create directory", current,
                                                std::error_code(error, std::generic_category()));
    }
}

int openPrivateFileForAppending(const std::filesystem::path& file) {
    return keepIfRegularFile(::open(
        file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
}

std::filesystem::path linkTarget(const std::filesystem::path& file) {
    // As many links as the system itself follows before it gives up (ELOOP).
    constexpr int kMaximumLinks = 40;
    auto current = file;
    for (int followed = 0; followed < kMaximumLinks; ++followed) {
        std::error_code error;
        // A path that does not exist, or cannot be examined, is no link either, so the walk ends
        // there and returns it.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) break;
        const auto target = std::filesystem::read_symlink(current, error);
        if (error) break;
        // The joined path is not normalised: "/data/log" pointing to "../x" gives "/data/../x".
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    // After 40 links the result may itself still be a link, as in a loop.
    return current;
}

int createPrivateFile(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

} // namespace tolvar::files
