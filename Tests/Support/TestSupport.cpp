/*
 * Gives tests their shared tools: temporary folders, running a program with its output captured,
 * finding the server binary and source files, and file reading and writing. Environment defaults
 * set during static initialization reach started programs because runProgram builds their
 * environment from the current one. Both lookups try an environment variable first and then work
 * from the location of the running test program. A failed lookup or start throws, whereas
 * readProcFile returns nothing.
 */
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tolvar::testing {
namespace {

// Nothing a test program starts (the server, the admin app, a scenario script) reaches the public
// online services, also when the tests run from a bare ctest: unless the run or a test names a
// stand-in of its own, these point at a closed loopback port.
const bool kOnlineServicesOffline = [] {
    ::setenv("TOLVAR_MUSICBRAINZ_URL", "http://127.0.0.1:9", 0);
    ::setenv("TOLVAR_COVER_ART_URL", "http://127.0.0.1:9", 0);
    ::setenv("TOLVAR_LASTFM_API_URL", "http://127.0.0.1:9/2.0/", 0);
    ::setenv("TOLVAR_LASTFM_AUTH_URL", "http://127.0.0.1:9/api/auth/", 0);
    // The value carries no information; the constant exists so that the calls above run at
    // start-up. Their last argument, 0, leaves a variable that is already set alone.
    return true;
}();

} // namespace

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the six X's in place, so this string holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment) {
    // Merging in a map gives each name one value, so an entry of the caller replaces the inherited
    // one instead of standing beside it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
        if (equals != nullptr) merged[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
    }
    for (const auto& [name, value] : environment) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged)
        envStrings.push_back(name + "=" + value);
    // These pointers lead into envStrings, which must be complete before they are taken and stay
    // unchanged until the spawn; growing it could move the strings.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by dup2 as
    // 1 and 2 lack that flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next: while it held them, the reads below would never see
    // the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }

    ProgramResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[65536];
    // Both pipes are drained together, since a child blocked on a full error pipe would never
    // finish the output that a one-by-one reader waits for. The program is waited for only
    // afterwards.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and closes that
            // side.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit with code 3 gives 3, while an end by a signal gives -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// An empty variable counts as unset. A path from the variable is returned unchecked; the fallback
// must exist.
std::string serverBinary() {
    const char* path = std::getenv("TOLVAR_SERVER_BINARY");
    if (path != nullptr && *path != '\0') return path;
    // Run by hand: the test programs live in <build>/Tests, the server in <build>/bin.
    const auto beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/tolvar-server";
    if (std::filesystem::exists(beside)) return beside.string();
    throw std::runtime_error("TOLVAR_SERVER_BINARY is not set");
}

std::filesystem::path repositoryFile(const std::filesystem::path& relative) {
    // CTest names the source folder; run by hand from a build folder inside the tree, the folders
    // above the test program hold it.
    if (const char* source = std::getenv("TOLVAR_SOURCE_DIR"); source != nullptr && *source != '\0') {
        // Once the variable is set it decides alone: a missing file throws and the folders above
        // are not searched.
        const auto file = std::filesystem::path(source) / relative;
        if (!std::filesystem::exists(file))
            throw std::runtime_error(file.string() +
                                     " is missing (TOLVAR_SOURCE_DIR names the source folder)");
        return file;
    }
    std::error_code error;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    // The nearest folder wins: from /src/build/Tests/x the search tries /src/build/Tests,
    // /src/build and then /src. The root itself is not tried, and a failed symlink read skips the
    // loop.
    for (; !error && folder != folder.root_path(); folder = folder.parent_path())
        if (std::filesystem::exists(folder / relative)) return folder / relative;
    throw std::runtime_error(
        relative.string() +
        " is not in the folders above the test program: run the tests through ctest, or set "
        "TOLVAR_SOURCE_DIR to the source folder");
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Missing parent folders are created first, and earlier content is replaced.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Plain reads rather than a stream: a stream's buffer throws when a read fails (ESRCH once the process
// has ended), and from a destructor that ends the test program.
std::optional<std::string> readProcFile(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        // An interrupted read is retried; any other error discards what was read so far, so a
        // caller never gets a partial text.
        const auto got = ::read(file, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(file);
            return std::nullopt;
        }
    }
    ::close(file);
    return content;
}

} // namespace tolvar::testing
