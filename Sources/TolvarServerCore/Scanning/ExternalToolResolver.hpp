#pragma once

#include "Platform/ChildProcess.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Finding the media tools "ffprobe" and "ffmpeg".
// Any thread: no state; the candidate folders are worked out afresh on every look-up, so a changed
// environment or a newly installed tool counts at the next call.
namespace tolvar::ExternalToolResolver {

// The fixed folders searched after the search path, in order.
inline constexpr std::string_view kFixedFolders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                                     "/usr/bin", "/bin"};

// A name holding "/" or a backslash is a path (relative to the working folder) and is returned when
// it names an executable file. A bare name is looked for in TOLVAR_MEDIA_TOOLS_PATH (one folder, taken
// as given), the absolute folders of PATH, the fixed folders, the program's resource folder and the
// program's own folder, in that order. Nothing when no executable file is found. Never throws.
std::optional<std::filesystem::path> executableURL(std::string_view named,
                                                   const std::map<std::string, std::string>& environment);
// The same in this process's environment, of which only the two variables the search uses are read.
std::optional<std::filesystem::path> executableURL(std::string_view named);

} // namespace tolvar::ExternalToolResolver

namespace tolvar::ExternalProcessLifecycle {

// Waits up to `timeout` seconds for a launched child; true when it no longer runs on return. The
// child's exit is noticed at once; `pollInterval` only bounds how long one wait step may sleep.
// Sends no signal. A timeout of zero or less returns the current state.
bool waitsForExit(ChildProcess& process, double timeout, double pollInterval);

} // namespace tolvar::ExternalProcessLifecycle
