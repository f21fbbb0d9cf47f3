#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::testing {

// A free TCP port on 127.0.0.1 at the moment of asking.
int freeLocalPort();

// A port of 127.0.0.1 that a listening socket of the test holds, so that no server can bind it.
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::string text() const { return std::to_string(port_); }

private:
    int socket_;
    int port_ = 0;
};

// The server program started in the background with `arguments`, its standard output dropped and
// its standard error in `errors`: for tests that signal it or race it against another command.
// `pid` is -1 when it could not be started.
struct BackgroundCommand {
    BackgroundCommand(std::vector<std::string> arguments, std::filesystem::path errorFile);

    // False once it has ended (its wait status then in `ended`).
    bool running();
    // The wait status; one that outlives `patience` is killed (and the test then fails on it).
    int wait(std::chrono::seconds patience = std::chrono::seconds(60));

    pid_t pid = -1;
    std::filesystem::path errors;
    std::optional<int> ended;
};

// The real tolvar-server running "--serve" on 127.0.0.1 with a free port, its standard output and
// standard error captured in files beside the database. The destructor ends it with SIGTERM (then
// SIGKILL after 5 s).
class ServerProcess {
public:
    // Starts `tolvar-server --serve <database> --bind 127.0.0.1 --port <free> <extraArguments...>` and
    // waits up to `timeout` for the listening line; on a port taken meanwhile it tries another.
    // `environment` entries are added to the inherited environment; TOLVAR_MUSICBRAINZ_URL and
    // TOLVAR_COVER_ART_URL default to a closed loopback port. Throws when it never listens.
    explicit ServerProcess(const std::filesystem::path& database,
                           std::vector<std::string> extraArguments = {},
                           std::map<std::string, std::string> environment = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::string output() const;
    std::string errors() const;
    // The code of the last "Pairing code: " line so far.
    std::optional<std::string> pairingCode() const;
    // Waits until standard output contains `text` at least `occurrences` times.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, int occurrences = 1) const;

    // Sends `signal` and waits for the exit; the exit status, or nothing when it did not exit normally
    // within `timeout`.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    bool launch(const std::filesystem::path& database, const std::vector<std::string>& extraArguments,
                const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout);
    // The exit status once the process has ended; nothing while it runs.
    std::optional<int> poll();

    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<int> exitStatus_;
    std::filesystem::path outputFile_;
    std::filesystem::path errorFile_;
};

} // namespace tolvar::testing
