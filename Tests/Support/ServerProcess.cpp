/*
 * Starts the server binary with posix_spawn, sends its output to files or /dev/null, and follows
 * it by polling waitpid. For a long-running server, the constructor picks a free port, launches,
 * and waits for the listening line in the output file; later questions about output and pairing
 * codes read that file again. An exit can be collected from the kernel just once, so both process
 * classes store the status when they first see it. The port helpers bind to loopback and let the
 * kernel choose the number.
 */
#include "Support/ServerProcess.hpp"

#include "Support/TestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvar::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

BackgroundCommand::BackgroundCommand(std::vector<std::string> arguments, std::filesystem::path errorFile)
    : errors(std::move(errorFile)) {
    arguments.insert(arguments.begin(), serverBinary());
    std::vector<char*> argv;
    // argv holds pointers into the strings of `arguments`, so that vector must be complete before
    // this loop and unchanged until the spawn.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

bool BackgroundCommand::running() {
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs and its pid once it has ended,
    // which also reaps it.
    if (::waitpid(pid, &status, WNOHANG) != pid) return true;
    ended = status;
    return false;
}

int BackgroundCommand::wait(std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    while (running()) {
        // The kill does not end the loop; running() must still reap the child and set `ended`. The
        // result is the raw wait status, so on Linux an exit code of 1 comes back as 256 and a
        // SIGKILL as 9.
        if (Clock::now() > deadline) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(2ms);
    }
    return *ended;
}

// Binding with port 0 makes the kernel pick an unused port. It is released again before returning,
// so another process can take it before the caller does; ServerProcess retries for that reason.
int freeLocalPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TakenPort::TakenPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket stays bound and listening for the object's lifetime, so another program that
    // tries to listen on this address and port finds it in use.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 1) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no port to hold");
    port_ = ntohs(address.sin_port);
}

TakenPort::~TakenPort() { ::close(socket_); }

ServerProcess::ServerProcess(const std::filesystem::path& database, std::vector<std::string> extraArguments,
                             std::map<std::string, std::string> environment,
                             std::chrono::milliseconds timeout) {
    const auto folder = database.parent_path();
    // Each attempt gets a new port and its own pair of files. Only an error text containing "in
    // use" leads to another try; other failures would just repeat, so they end the loop and are
    // reported with the last attempt's output.
    for (int attempt = 0; attempt < 5; ++attempt) {
        outputFile_ = folder / ("server-" + std::to_string(attempt) + ".out");
        errorFile_ = folder / ("server-" + std::to_string(attempt) + ".err");
        if (launch(database, extraArguments, environment, timeout)) return;
        if (errors().find("in use") == std::string::npos) break;
    }
    throw std::runtime_error("tolvar-server did not start listening: " + errors() + output());
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exitStatus_) {
        if (!stop(SIGTERM, 5s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
}

bool ServerProcess::launch(const std::filesystem::path& database,
                           const std::vector<std::string>& extraArguments,
                           const std::map<std::string, std::string>& environment,
                           std::chrono::milliseconds timeout) {
    port_ = freeLocalPort();
    exitStatus_.reset();
    std::vector<std::string> arguments{serverBinary(), "--serve", database.string(),    "--bind",
                                       "127.0.0.1",    "--port",  std::to_string(port_)};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c".
        if (equals != nullptr) merged[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
    }
    // The online metadata services are never reached from a test: unless a test points them at a
    // stand-in, they point at a closed loopback port.
    for (const char* name : {"TOLVAR_MUSICBRAINZ_URL", "TOLVAR_COVER_ART_URL"})
        merged[name] = "http://127.0.0.1:9";
    // Applied last, so a test's own value replaces both an inherited one and the closed-port
    // default.
    for (const auto& [name, value] : environment)
        merged[name] = value;
    std::vector<std::string> environmentStrings;
    for (const auto& [name, value] : merged)
        environmentStrings.push_back(name + "=" + value);
    // Both lists point into the strings built above, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environmentStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);

    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // The output is looked at before the exit check. A server that ended early makes this
        // return false without waiting out the timeout, and the constructor then reads its error
        // file.
        if (output().find("Tolvar Server listening on port ") != std::string::npos) return true;
        if (poll()) return false;
        std::this_thread::sleep_for(20ms);
    }
    // Kills and reaps the silent server before giving up, since another launch would overwrite
    // pid_.
    stop(SIGKILL, 5s);
    return false;
}

std::optional<int> ServerProcess::poll() {
    if (exitStatus_) return exitStatus_;
    int status = 0;
    // Death by a signal has no exit code and is stored as -1. The stored value answers later
    // calls, because a reaped pid can no longer be waited for.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
}

std::string ServerProcess::output() const { return readFile(outputFile_); }

std::string ServerProcess::errors() const { return readFile(errorFile_); }

std::optional<std::string> ServerProcess::pairingCode() const {
    const auto text = output();
    std::optional<std::string> code;
    static const std::regex line(R"(Pairing code: (\d{6}))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        code = (*it)[1].str();
    return code;
}

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                  int occurrences) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto out = output();
        int found = 0;
        // Matches do not overlap: "aa" is counted twice in "aaaa". The whole file is counted anew
        // each round, so text printed before the call counts too.
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
            ++found;
        if (found >= occurrences) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<int> ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (exitStatus_) return exitStatus_;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // The -1 that stands for death by a signal becomes nothing here, the same answer as a
        // timeout; an exit code is handed on.
        if (const auto status = poll()) return *status == -1 ? std::nullopt : status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

} // namespace tolvar::testing
