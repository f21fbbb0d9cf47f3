#include "Scanning/ExternalToolResolver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

namespace tolvar {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> runningProgram() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

// The first command-line argument of this process.
std::string programArgument() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(file, first, '\0');
    return first;
}

// The resource folder beside the program: "share/tolvar" next to its "bin" folder, in the build tree
// and in an installation alike.
std::optional<std::string> resourceFolder() {
    const auto program = runningProgram();
    if (!program) return std::nullopt;
    const auto folder = (program->parent_path().parent_path() / "share" / "tolvar").lexically_normal();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder.string();
}

// Calls `visit` with each candidate folder in search order until it returns true. A folder is worked
// out only when the ones before it did not hold the tool: the usual look-up, a tool in
// TOLVAR_MEDIA_TOOLS_PATH or on the search path, reads nothing of /proc.
void visitCandidateFolders(const std::map<std::string, std::string>& environment,
                           const std::function<bool(const std::string&)>& visit) {
    if (const auto tools = environment.find("TOLVAR_MEDIA_TOOLS_PATH");
        tools != environment.end() && !tools->second.empty())
        if (visit(tools->second)) return;
    if (const auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view rest = path->second;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const auto piece = rest.substr(0, colon);
            // A relative entry would make the tool depend on whatever folder the server runs in.
            if (!piece.empty() && piece.front() == '/')
                if (visit(std::string(piece))) return;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto folder : ExternalToolResolver::kFixedFolders)
        if (visit(std::string(folder))) return;
    if (auto resources = resourceFolder())
        if (visit(*resources)) return;
    // Started by a bare name, the program was itself found on the search path.
    if (programArgument().find('/') != std::string::npos)
        if (const auto program = runningProgram()) visit(program->parent_path().string());
}

} // namespace

std::optional<std::filesystem::path>
ExternalToolResolver::executableURL(std::string_view named,
                                    const std::map<std::string, std::string>& environment) {
    try {
        if (named.find('/') != std::string_view::npos || named.find('\\') != std::string_view::npos) {
            const auto path = std::filesystem::absolute(std::filesystem::path(named)).lexically_normal();
            if (isExecutableFile(path)) return path;
            return std::nullopt;
        }
        if (named.empty()) return std::nullopt;
        std::set<std::string> seen;
        std::optional<std::filesystem::path> found;
        visitCandidateFolders(environment, [&](const std::string& folder) {
            if (!seen.insert(folder).second) return false;
            auto candidate = std::filesystem::path(folder) / std::string(named);
            if (!isExecutableFile(candidate)) return false;
            found = std::move(candidate);
            return true;
        });
        return found;
    } catch (const std::exception&) {
        // Unusable paths simply lead to nothing.
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ExternalToolResolver::executableURL(std::string_view named) {
    std::map<std::string, std::string> environment;
    for (const char* name : {"TOLVAR_MEDIA_TOOLS_PATH", "PATH"})
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    return executableURL(named, environment);
}

bool ExternalProcessLifecycle::waitsForExit(ChildProcess& process, double timeout, double pollInterval) {
    if (!(timeout > 0)) return !process.isRunning();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    const auto step = std::chrono::duration<double>(pollInterval > 0 ? pollInterval : timeout);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return !process.isRunning();
        const std::chrono::duration<double> left = deadline - now;
        if (process.waitForExit(left < step ? left : step)) return true;
    }
}

} // namespace tolvar
