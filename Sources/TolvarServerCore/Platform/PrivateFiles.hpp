#pragma once

#include <filesystem>

// Folders and files that hold secrets or private data (databases, logs): created for the owner only.
namespace tolvar::files {

// Creates every missing level of `folder` with mode 0700; existing folders keep their mode.
// Throws std::filesystem::filesystem_error when a level cannot be created or is not a folder.
void createPrivateDirectories(const std::filesystem::path& folder);

// Opens `file` for appending, creating it with mode 0600. A symbolic link in its place is refused
// (O_NOFOLLOW), so a planted link cannot redirect what is written, and so is anything but a regular
// file (EINVAL), judged on the open descriptor: a FIFO never holds the open. The descriptor (in
// blocking mode), or -1 with errno set.
int openPrivateFileForAppending(const std::filesystem::path& file);

// Where `file` leads once the symbolic links in its place are followed, a link to a file yet to be
// made included (a relative target counts from the link's folder); `file` itself when it is no link.
// The folders above are taken as they are.
std::filesystem::path linkTarget(const std::filesystem::path& file);

// Creates `file` as a new file of mode 0600 and opens it for writing, close-on-exec. Anything already
// in its place, a symbolic link included, is refused (O_EXCL). The descriptor, or -1 with errno set.
int createPrivateFile(const std::filesystem::path& file);

} // namespace tolvar::files
