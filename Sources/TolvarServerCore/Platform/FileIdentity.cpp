/*
 * Turns the result of a single stat(2) call into a plain value for later comparison, so that all
 * its fields describe the same file.
 */
#include "Platform/FileIdentity.hpp"

#include <sys/stat.h>

namespace tolvar::files {

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.mode = status.st_mode;
    identity.owner = status.st_uid;
    identity.group = status.st_gid;
    identity.links = status.st_nlink;
    identity.size = status.st_size;
    identity.modifiedSeconds = status.st_mtim.tv_sec;
    identity.modifiedNanoseconds = status.st_mtim.tv_nsec;
    identity.changedSeconds = status.st_ctim.tv_sec;
    identity.changedNanoseconds = status.st_ctim.tv_nsec;
    return identity;
}

std::optional<FileIdentity> regularFileIdentityOf(const std::filesystem::path& path) {
    auto identity = identityOf(path);
    // Tests the mode already fetched, so no second lookup can reach another file. stat has
    // succeeded here, so a wrong type gives nothing without setting errno.
    if (identity && !S_ISREG(identity->mode)) return std::nullopt;
    return identity;
}

} // namespace tolvar::files
