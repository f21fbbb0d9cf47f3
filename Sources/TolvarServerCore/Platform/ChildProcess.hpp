#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {

// A child process started from an argument vector (never through a shell), with its standard output
// and standard error each on a pipe. A drain thread reads both pipes for as long as the child runs,
// so a child never stalls on a full pipe, and reaps the child the moment it exits, so it never stays
// a zombie (unless its callers wait on it, see Options). Standard input is /dev/null; the environment
// and the working folder are inherited; descriptors other than 0, 1 and 2 are closed in the child.
// Any thread: the state shared with the drain thread is guarded by one mutex.
class ChildProcess {
public:
    struct Options {
        // Bytes of each stream that are kept; the rest is read and dropped.
        std::size_t standardOutputLimit = std::numeric_limits<std::size_t>::max();
        std::size_t standardErrorLimit = 64 * 1024;
        // Standard output is left to the caller, who takes it block by block with readOutput(); the
        // drain thread then reads only standard error.
        bool streamsOutput = false;
        // No drain thread: each stream goes to an anonymous memory file (to the null device when its
        // limit is 0), read once the child has exited, and the child is reaped by the first call that
        // sees it gone (waitForExit, isRunning); one released still running is killed and reaped in
        // the background. A memory file holds all the child writes, not only what the limit keeps.
        // For short tools with short replies run one after another: no thread is started and a
        // waiting caller wakes once, when the child exits. Not with `streamsOutput`.
        bool waitsOnCaller = false;
        // The child gets SIGKILL when the thread that started it ends, and so when this process ends
        // however it ends (PR_SET_PDEATHSIG; posix_spawn cannot ask for it, so such a child is started
        // with fork and exec). For a child its starting thread waits for, such as a tool writing into
        // the user's folders that must not go on alone.
        bool endsWithParent = false;
    };

    // Starts `executable` (a path; no search) with `arguments` after the program name, which is the
    // executable path itself. Throws std::system_error when the pipes or memory files, the child or the
    // drain thread cannot be created, or when `waitsOnCaller` comes with `streamsOutput`; nothing is
    // left running then.
    static std::unique_ptr<ChildProcess> launch(const std::string& executable,
                                                const std::vector<std::string>& arguments, Options options);
    static std::unique_ptr<ChildProcess> launch(const std::string& executable,
                                                const std::vector<std::string>& arguments) {
        return launch(executable, arguments, Options{});
    }

    // A child that still runs is killed (SIGKILL) and reaped in the background; the destructor never
    // blocks on it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // True until the child has exited and been reaped and both pipes are read to their end.
    bool isRunning() const;

    // Waits until the child has exited or `timeout` has passed; true when it has exited. Returns as
    // soon as the child exits (no polling delay). A timeout of zero or less returns the current state.
    // Sends no signal.
    bool waitForExit(std::chrono::duration<double> timeout);
    void waitUntilExit();

    // For the end of the process: from now on launch() refuses (throws std::system_error); every child
    // still running gets SIGTERM, SIGKILL once `killAfter` has passed, and is waited for until it has
    // been reaped (at most `killAfter` and one second more). Any thread; a second call ends what the
    // first left.
    static void endAll(std::chrono::duration<double> killAfter);

    // SIGTERM / SIGKILL to a child that has not been reaped yet; false when it has already exited.
    bool terminate();
    bool kill();
    // SIGTERM now and SIGKILL once `killAfter` has passed without the child exiting: a child blocked
    // in a write may restart it after its SIGTERM handler ran. Safe while another thread waits in
    // readOutput(); that read then ends. When no thread can start to wait out `killAfter`, SIGKILL
    // follows at once; never throws for that.
    bool terminate(std::chrono::duration<double> killAfter);

    // Only with `streamsOutput`, from one thread at a time: waits for output and reads up to
    // `capacity` bytes of it. 0 means the output has ended (the child closed it, or exited and
    // everything it wrote has been read). A read interrupted by a signal is retried; other failures
    // throw std::system_error.
    std::size_t readOutput(char* buffer, std::size_t capacity);

    // After exit: the exit status of a normal exit, or the signal that ended the child.
    std::optional<int> exitStatus() const;
    std::optional<int> terminationSignal() const;
    // What the child wrote (up to the limits); complete once the child has exited.
    std::string standardOutput() const;
    std::string standardError() const;

    struct State;

private:
    ChildProcess(pid_t pid, std::shared_ptr<State> state, std::thread drain, int outputFD);

    pid_t pid_;
    int outputFD_; // the read end of standard output when streamed, else -1
    std::shared_ptr<State> state_;
    std::thread drain_;
};

// The environment of this process as a map from name to value.
std::map<std::string, std::string> processEnvironment();

} // namespace tolvar
