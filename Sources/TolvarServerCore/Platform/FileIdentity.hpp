#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvar::files {

// Which file a path reaches now, and whether it changed since: device and inode, mode, owner, link
// count, size, and the modification and change times (a rename, rewrite, chmod or relink shows in one
// of them).
// Any thread (plain value).
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, mode = 0, owner = 0, group = 0, links = 0;
    std::int64_t size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0,
                 changedNanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, symbolic links followed; nothing, with errno set, when it cannot
// be read.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path);

// The same for a regular file only: nothing for a folder, FIFO, socket or device.
std::optional<FileIdentity> regularFileIdentityOf(const std::filesystem::path& path);

} // namespace tolvar::files
