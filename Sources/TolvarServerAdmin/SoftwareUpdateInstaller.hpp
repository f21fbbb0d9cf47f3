#pragma once

#include <filesystem>
#include <string>

// Unpacking a verified update archive and putting it in place of the installed folder.
// Any thread: no state; each call works on the paths it is given.
namespace tolvar::SoftwareUpdateInstaller {

// The folder Scripts/package-admin lays out around the running program: the parent of its "bin".
std::filesystem::path installedFolder();

// The program inside an installed (or unpacked) folder.
std::filesystem::path programIn(const std::filesystem::path& folder);

// Whether a folder is laid out as a package: a VERSION file and the program.
bool isPackage(const std::filesystem::path& folder);

// Unpacks the tar.gz `archive` into the empty folder `into` with tar (no shell), and returns the
// archive's one top folder, which must hold a VERSION file equal to `expectedVersion` and the
// program. Throws SoftwareUpdateError (archiveLayout, versionMismatch) otherwise.
std::filesystem::path unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                             const std::string& expectedVersion);

// Moves `installed` to `aside` and `replacement` to `installed`, both by rename; when the second
// move fails, the first is undone. Throws SoftwareUpdateError (installFailed).
void swap(const std::filesystem::path& installed, const std::filesystem::path& replacement,
          const std::filesystem::path& aside);

} // namespace tolvar::SoftwareUpdateInstaller
