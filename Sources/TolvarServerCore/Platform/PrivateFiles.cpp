#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int createPrivateFile(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

} // namespace tolvar::files
