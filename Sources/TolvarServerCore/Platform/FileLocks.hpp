#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace tolvar::files {

// The processes that hold a flock(2) lock on the file that `file` describes (by device and inode),
// as the kernel lists them in /proc/locks: none when no process does, when the list cannot be read,
// or when the holders are in another PID namespace (the kernel leaves those out). Any thread.
std::vector<pid_t> flockHolders(const struct stat& file);

} // namespace tolvar::files
