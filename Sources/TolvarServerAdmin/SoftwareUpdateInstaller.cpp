/*
 * Turns a downloaded archive into a folder that is ready to run, and exchanges it with the
 * installed one. unpack() runs tar in a child process and accepts the result only when it is a
 * single package folder of the expected version; swap() then puts such a folder in place by two
 * renames. Besides SoftwareUpdateError, unpack() lets the std::filesystem errors from listing the
 * folder through, so its caller has to catch both.
 */
#include "SoftwareUpdateInstaller.hpp"

#include "SoftwareUpdateFeed.hpp"

#include "Platform/ChildProcess.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace tolvar::SoftwareUpdateInstaller {

namespace {

using Code = SoftwareUpdateError::Code;

// Unpacking hundreds of MiB takes seconds; a tar that hangs must not hold the update for ever.
constexpr std::chrono::minutes kTarTimeout{5};

std::filesystem::path tarProgram() {
    // Fixed places rather than PATH: the archive's contents are trusted, the search path is not.
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (::access(candidate, X_OK) == 0) return candidate;
    throw SoftwareUpdateError(Code::installFailed, "The tar program is missing.");
}

// symlink_status does not follow links, so a link to a regular file does not count. A missing or
// unreadable path gives another type and so false, without a throw.
bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

std::string trimmed(std::string text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && isSpace(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace

// Follows the kernel's link to the running file, so the working directory and argv play no part:
// /opt/tolvar/bin/TolvarServerAdmin gives /opt/tolvar.
std::filesystem::path installedFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw SoftwareUpdateError(Code::installFailed, error.message());
    return program.parent_path().parent_path();
}

std::filesystem::path programIn(const std::filesystem::path& folder) {
    return folder / "bin" / "TolvarServerAdmin";
}

bool isPackage(const std::filesystem::path& folder) {
    return isRegularFile(folder / "VERSION") && isRegularFile(programIn(folder)) &&
           ::access(programIn(folder).c_str(), X_OK) == 0;
}

std::filesystem::path unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                             const std::string& expectedVersion) {
    auto tar = ChildProcess::launch(tarProgram().string(),
                                    {"--extract", "--gzip", "--no-same-owner", "--no-same-permissions",
                                     "--file", archive.string(), "--directory", into.string()});
    if (!tar->waitForExit(kTarTimeout)) {
        tar->kill();
        throw SoftwareUpdateError(Code::archiveLayout, "Unpacking it took too long.");
    }
    tar->waitUntilExit();
    if (tar->exitStatus() != 0) throw SoftwareUpdateError(Code::archiveLayout);

    // Hidden entries are listed too, so even a dot file beside the top folder makes the count 2
    // and the archive is refused.
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(into))
        entries.push_back(entry.path());
    if (entries.size() != 1 ||
        std::filesystem::symlink_status(entries.front()).type() != std::filesystem::file_type::directory)
        throw SoftwareUpdateError(Code::archiveLayout);
    const auto top = entries.front();
    if (!isPackage(top)) throw SoftwareUpdateError(Code::archiveLayout);
    std::ifstream file(top / "VERSION");
    std::stringstream version;
    version << file.rdbuf();
    // A text file usually ends in a newline: "2.0.0\n" has to be trimmed before it can equal
    // "2.0.0".
    if (trimmed(version.str()) != expectedVersion) throw SoftwareUpdateError(Code::versionMismatch);
    return top;
}

// A rename cannot cross file systems, so all three paths must lie on one. Between the two moves
// nothing exists at `installed`.
void swap(const std::filesystem::path& installed, const std::filesystem::path& replacement,
          const std::filesystem::path& aside) {
    std::error_code error;
    std::filesystem::rename(installed, aside, error);
    if (error) throw SoftwareUpdateError(Code::installFailed, error.message());
    std::filesystem::rename(replacement, installed, error);
    if (error) {
        std::error_code undoError;
        std::filesystem::rename(aside, installed, undoError);
        throw SoftwareUpdateError(Code::installFailed, error.message());
    }
}

} // namespace tolvar::SoftwareUpdateInstaller
