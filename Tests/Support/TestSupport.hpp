#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ProgramResult {
    int exitStatus = -1; // -1 when the program did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs a program to completion with the given arguments; `environment` entries are added to (or,
// with a value of nullopt, removed from) the inherited environment.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

// The tolvar-server binary of this build (from TOLVAR_SERVER_BINARY, set by CTest).
std::string serverBinary();

// A file of the source tree, such as "Scripts/make-test-library": under TOLVAR_SOURCE_DIR (set by CTest
// on every test, wherever the build folder is), else in the folders above the test program. Throws
// when the file is missing, so that a test without its fixture fails rather than skips.
std::filesystem::path repositoryFile(const std::filesystem::path& relative);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The whole of a file under /proc, or nothing when it cannot be read: the process it tells of may end
// at any moment, between the open and the read as well, and is then simply gone.
std::optional<std::string> readProcFile(const std::filesystem::path& path);

} // namespace tolvar::testing
