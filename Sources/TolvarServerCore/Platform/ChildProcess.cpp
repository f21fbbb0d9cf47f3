#include "Platform/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvar {

struct ChildProcess::State {
    std::mutex mutex;
    std::condition_variable finishedCondition;
    pid_t pid = -1;
    bool reaped = false;   // waitpid has returned; the pid may belong to another process now
    bool finished = false; // reaped and both pipes read to their end
    bool statusKnown = false;
    int status = 0;
    std::string standardOutput;
    std::string standardError;
    std::size_t standardOutputLimit = 0;
    std::size_t standardErrorLimit = 0;
    // A child its callers wait on: the memory files holding its output until it is collected, and
    // its process descriptor, which stays open (and unchanged) while the state lives. -1 when absent.
    bool waitsOnCaller = false;
    int outputFile = -1;
    int errorFile = -1;
    int pidFD = -1;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (const int fd : {outputFile, errorFile, pidFD})
            if (fd >= 0) ::close(fd);
    }
};

namespace {

std::system_error systemError(int code, const char* what) { return {code, std::generic_category(), what}; }

// Every child started and not yet known to be reaped, so that the end of the process can end them.
struct ChildRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ChildProcess::State>> children;
    bool closed = false;
};

ChildRegistry& registry() {
    static auto* children = new ChildRegistry(); // never destroyed: detached threads may still use it
    return *children;
}

void refuseWhenEnding() {
    std::lock_guard lock(registry().mutex);
    if (registry().closed) throw systemError(ECANCELED, "the process is ending: no new child");
}

// False when the process began ending while the child was started: the caller then drops it.
bool registerChild(const std::shared_ptr<ChildProcess::State>& state) {
    std::lock_guard lock(registry().mutex);
    if (registry().closed) return false;
    auto& children = registry().children;
    std::erase_if(children, [](const auto& weak) { return weak.expired(); });
    children.push_back(state);
    return true;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void append(ChildProcess::State& state, bool isOutput, const char* bytes, std::size_t count) {
    std::lock_guard lock(state.mutex);
    std::string& target = isOutput ? state.standardOutput : state.standardError;
    const std::size_t limit = isOutput ? state.standardOutputLimit : state.standardErrorLimit;
    if (target.size() < limit) target.append(bytes, std::min(count, limit - target.size()));
}

// Reads what one pipe holds now. Returns false once the pipe is at its end (or broken).
bool readOnce(ChildProcess::State& state, int fd, bool isOutput) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            append(state, isOutput, buffer, static_cast<std::size_t>(count));
            return true;
        }
        if (count == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// After the child has exited everything it wrote is already in the pipes; read it without waiting
// (a grandchild that kept a write end open must not hold us up).
void drainRemaining(ChildProcess::State& state, int& fd, bool isOutput) {
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            append(state, isOutput, buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        break;
    }
    closeIfOpen(fd);
}

bool hasExited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid != 0;
}

void drainUntilExit(const std::shared_ptr<ChildProcess::State>& state, int& outputFD, int& errorFD,
                    int& pidFD) {
    const pid_t pid = state->pid;
    for (;;) {
        pollfd fds[3];
        int count = 0;
        int outputIndex = -1, errorIndex = -1, pidIndex = -1;
        if (outputFD >= 0) fds[outputIndex = count++] = {outputFD, POLLIN, 0};
        if (errorFD >= 0) fds[errorIndex = count++] = {errorFD, POLLIN, 0};
        if (pidFD >= 0) fds[pidIndex = count++] = {pidFD, POLLIN, 0};
        // Without a process descriptor the exit is noticed by looking every 5 ms.
        const int ready = ::poll(fds, static_cast<nfds_t>(count), pidFD >= 0 ? -1 : 5);
        if (ready < 0 && errno != EINTR) {
            // Should not happen; fall back to looking for the exit now and then.
            closeIfOpen(pidFD);
            ::usleep(5000);
        }
        if (ready > 0) {
            if (outputIndex >= 0 && fds[outputIndex].revents != 0 && !readOnce(*state, outputFD, true))
                closeIfOpen(outputFD);
            if (errorIndex >= 0 && fds[errorIndex].revents != 0 && !readOnce(*state, errorFD, false))
                closeIfOpen(errorFD);
        }
        const bool exited =
            pidFD >= 0 ? (ready > 0 && pidIndex >= 0 && fds[pidIndex].revents != 0) : hasExited(pid);
        if (!exited) continue;

        {
            std::lock_guard lock(state->mutex);
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(pid, &status, 0);
            } while (result < 0 && errno == EINTR);
            state->reaped = true;
            state->statusKnown = result == pid;
            state->status = status;
        }
        drainRemaining(*state, outputFD, true);
        drainRemaining(*state, errorFD, false);
        closeIfOpen(pidFD);
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->finishedCondition.notify_all();
        return;
    }
}

// The drain thread's entry: nothing it throws (no memory for the output) may end the process. The
// child is then no longer read (more output gets it SIGPIPE) but is still reaped and marked
// finished, so no waiter hangs.
void drain(std::shared_ptr<ChildProcess::State> state, int outputFD, int errorFD, int pidFD) {
    try {
        drainUntilExit(state, outputFD, errorFD, pidFD);
        return;
    } catch (...) {
    }
    closeIfOpen(outputFD);
    closeIfOpen(errorFD);
    closeIfOpen(pidFD);
    const pid_t pid = state->pid;
    {
        std::lock_guard lock(state->mutex);
        if (state->finished) return;
    }
    // Wait for the exit without reaping, so that the pid is reaped only under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(state->mutex);
        if (!state->reaped) {
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(pid, &status, 0);
            } while (result < 0 && errno == EINTR);
            state->reaped = true;
            state->statusKnown = result == pid;
            state->status = status;
        }
        state->finished = true;
    }
    state->finishedCondition.notify_all();
}

// Appends what a memory file holds, up to `limit` bytes in all, and closes it. Output that cannot be
// held (no memory) is dropped, as the drain thread drops it.
void readMemoryFile(int& fd, std::string& into, std::size_t limit) {
    if (fd < 0) return;
    char buffer[65536];
    off_t offset = 0;
    try {
        while (into.size() < limit) {
            const ssize_t count = ::pread(fd, buffer, std::min(sizeof buffer, limit - into.size()), offset);
            if (count > 0) {
                into.append(buffer, static_cast<std::size_t>(count));
                offset += count;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            break;
        }
    } catch (const std::bad_alloc&) {
    }
    closeIfOpen(fd);
}

// For a child its callers wait on: reaps it and takes its output once it has exited; true when that is
// done (now or before). Never blocks, so the lock is never held while the child runs.
bool collectIfExited(ChildProcess::State& state) {
    std::lock_guard lock(state.mutex);
    if (state.finished) return true;
    if (!state.reaped) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(state.pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0) return false;
        // An error (ECHILD: reaped by the system) counts as exited with an unknown status.
        state.reaped = true;
        state.statusKnown = result == state.pid;
        state.status = status;
    }
    readMemoryFile(state.outputFile, state.standardOutput, state.standardOutputLimit);
    readMemoryFile(state.errorFile, state.standardError, state.standardErrorLimit);
    state.finished = true;
    state.finishedCondition.notify_all();
    return true;
}

// Waits on the calling thread for a child its callers wait on, up to `timeout`; true once it has
// exited and been collected.
bool waitOnCaller(ChildProcess::State& state, std::chrono::duration<double> timeout) {
    using Clock = std::chrono::steady_clock;
    if (collectIfExited(state)) return true;
    if (!(timeout.count() > 0)) return false;
    // Long waits go in steps of a day, which keeps the deadline arithmetic in range.
    const auto step = std::min(timeout, std::chrono::duration<double>(86400.0));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(step);
    for (;;) {
        const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0) return step < timeout ? waitOnCaller(state, timeout - step) : collectIfExited(state);
        const int milliseconds = static_cast<int>(std::ceil(left));
        if (state.pidFD >= 0) {
            pollfd fd{state.pidFD, POLLIN, 0};
            ::poll(&fd, 1, milliseconds);
        } else {
            // Without a process descriptor the exit is looked for every 5 ms.
            ::usleep(static_cast<useconds_t>(std::min(milliseconds, 5)) * 1000);
        }
        if (collectIfExited(state)) return true;
    }
}

// Reaps a killed child its callers wait on once it is gone, without holding the lock meanwhile.
void reapWhenGone(const std::shared_ptr<ChildProcess::State>& state) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    collectIfExited(*state);
}

// Signals the child unless it has been reaped: once reaped, its pid may name another process.
bool signalChild(ChildProcess::State& state, int signal) {
    std::lock_guard lock(state.mutex);
    if (state.reaped) return false;
    return ::kill(state.pid, signal) == 0;
}

} // namespace

namespace {

// The signals whose handling the child gets back at their defaults, whatever this process does with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                   SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// spawnChild for a child that must end with its parent: fork, then in the child only system calls
// (the process has other threads) before exec; an exec failure comes back through a pipe as its error
// number, as posix_spawn reports it.
int forkChild(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
              int outputFD, int errorFD) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    // No handler of this process may run in the child before exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127); // the parent ended before the request took effect
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (const int signal : kDefaultSignals)
            ::sigaction(signal, &defaults, nullptr);
        const int input = ::open("/dev/null", O_RDONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        int failure = 0;
        if (input < 0 || null < 0) failure = errno;
        if (failure == 0 && ::dup2(input, STDIN_FILENO) < 0) failure = errno;
        if (failure == 0 && ::dup2(outputFD >= 0 ? outputFD : null, STDOUT_FILENO) < 0) failure = errno;
        if (failure == 0 && ::dup2(errorFD >= 0 ? errorFD : null, STDERR_FILENO) < 0) failure = errno;
        if (failure == 0) {
            // Every other descriptor is closed, the report pipe at exec.
            if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
            ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(executable.c_str(), argv.data(), environ);
            failure = errno;
        }
        while (::write(report[1], &failure, sizeof failure) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    const int forkError = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (forkError != 0) {
        ::close(report[0]);
        return forkError;
    }
    int failure = 0;
    ssize_t count;
    while ((count = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (count <= 0) return 0; // exec closed the pipe: the child runs the program
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure != 0 ? failure : ECHILD;
}

// Starts the child with standard input on the null device, standard output on `outputFD` and standard
// error on `errorFD` (each the null device when -1), every other descriptor closed. Returns
// posix_spawn's error number.
int spawnChild(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
               int outputFD, int errorFD, bool endsWithParent) {
    if (endsWithParent) return forkChild(pid, executable, arguments, outputFD, errorFD);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No terminal input: a tool that reads it (ffmpeg does) would otherwise take keystrokes and can
    // leave the terminal in raw mode when it is stopped.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFD >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFD, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (errorFD >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFD, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with no blocked signals and default handlers, whatever this process ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : kDefaultSignals)
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

int memoryFile(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw systemError(errno, "memfd_create");
    return fd;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   Options options) {
    refuseWhenEnding();
    if (options.waitsOnCaller) {
        if (options.streamsOutput)
            throw systemError(EINVAL, "a child waited on by its callers streams nothing");
        auto state = std::make_shared<State>();
        state->waitsOnCaller = true;
        state->standardOutputLimit = options.standardOutputLimit;
        state->standardErrorLimit = options.standardErrorLimit;
        if (options.standardOutputLimit > 0) state->outputFile = memoryFile("tolvar-child-output");
        if (options.standardErrorLimit > 0) state->errorFile = memoryFile("tolvar-child-error");
        pid_t pid = -1;
        if (const int spawned = spawnChild(pid, executable, arguments, state->outputFile, state->errorFile,
                                           options.endsWithParent))
            throw systemError(spawned, "posix_spawn");
        state->pid = pid;
        state->pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        std::unique_ptr<ChildProcess> child(new ChildProcess(pid, state, std::thread(), -1));
        if (!registerChild(state)) throw systemError(ECANCELED, "the process is ending: no new child");
        return child;
    }

    int output[2], error[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw systemError(errno, "pipe2");
    if (::pipe2(error, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(output[0]);
        ::close(output[1]);
        throw systemError(code, "pipe2");
    }

    pid_t pid = -1;
    const int spawned = spawnChild(pid, executable, arguments, output[1], error[1], options.endsWithParent);
    ::close(output[1]);
    ::close(error[1]);
    if (spawned != 0) {
        ::close(output[0]);
        ::close(error[0]);
        throw systemError(spawned, "posix_spawn");
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->standardOutputLimit = options.standardOutputLimit;
    state->standardErrorLimit = options.standardErrorLimit;
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::unique_ptr<ChildProcess> child;
    try {
        const int drainedOutput = options.streamsOutput ? -1 : output[0];
        const int streamedOutput = options.streamsOutput ? output[0] : -1;
        std::thread drainThread(drain, state, drainedOutput, error[0], pidFD);
        child.reset(new ChildProcess(pid, state, std::move(drainThread), streamedOutput));
    } catch (...) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(output[0]);
        ::close(error[0]);
        if (pidFD >= 0) ::close(pidFD);
        throw;
    }
    // Dropping the child kills it; its drain thread reaps it.
    if (!registerChild(state)) throw systemError(ECANCELED, "the process is ending: no new child");
    return child;
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<State> state, std::thread drain, int outputFD)
    : pid_(pid), outputFD_(outputFD), state_(std::move(state)), drain_(std::move(drain)) {}

ChildProcess::~ChildProcess() {
    signalChild(*state_, SIGKILL);
    closeIfOpen(outputFD_);
    if (state_->waitsOnCaller) {
        if (collectIfExited(*state_)) return;
        try {
            std::thread([state = state_] { reapWhenGone(state); }).detach();
        } catch (const std::system_error&) {
            reapWhenGone(state_); // no thread to spare: the killed child is waited for here
        }
        return;
    }
    bool finished;
    {
        std::lock_guard lock(state_->mutex);
        finished = state_->finished;
    }
    // The drain thread owns its share of the state and reaps the killed child on its own.
    if (finished)
        drain_.join();
    else
        drain_.detach();
}

bool ChildProcess::isRunning() const {
    if (state_->waitsOnCaller) return !collectIfExited(*state_);
    std::lock_guard lock(state_->mutex);
    return !state_->finished;
}

bool ChildProcess::waitForExit(std::chrono::duration<double> timeout) {
    if (state_->waitsOnCaller) return waitOnCaller(*state_, timeout);
    std::unique_lock lock(state_->mutex);
    if (timeout.count() <= 0) return state_->finished;
    return state_->finishedCondition.wait_for(lock, timeout, [&] { return state_->finished; });
}

void ChildProcess::waitUntilExit() {
    if (state_->waitsOnCaller) {
        while (!waitOnCaller(*state_, std::chrono::hours(24))) {
        }
        return;
    }
    std::unique_lock lock(state_->mutex);
    state_->finishedCondition.wait(lock, [&] { return state_->finished; });
}

void ChildProcess::endAll(std::chrono::duration<double> killAfter) {
    std::vector<std::shared_ptr<State>> running;
    {
        std::lock_guard lock(registry().mutex);
        registry().closed = true;
        for (const auto& weak : registry().children)
            if (auto state = weak.lock()) running.push_back(std::move(state));
    }
    for (const auto& state : running)
        signalChild(*state, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto waitAll = [&](Clock::time_point deadline) {
        for (const auto& state : running) {
            for (;;) {
                if (state->waitsOnCaller) {
                    if (collectIfExited(*state)) break;
                } else {
                    std::lock_guard lock(state->mutex);
                    if (state->reaped) break;
                }
                if (Clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    };
    if (waitAll(Clock::now() + std::chrono::duration_cast<Clock::duration>(killAfter))) return;
    for (const auto& state : running)
        signalChild(*state, SIGKILL);
    waitAll(Clock::now() + std::chrono::seconds(1));
}

bool ChildProcess::terminate() { return signalChild(*state_, SIGTERM); }

bool ChildProcess::kill() { return signalChild(*state_, SIGKILL); }

bool ChildProcess::terminate(std::chrono::duration<double> killAfter) {
    if (!signalChild(*state_, SIGTERM)) return false;
    try {
        // The watcher holds its own share of the state, so it may outlive this object.
        std::thread([state = state_, killAfter] {
            std::unique_lock lock(state->mutex);
            if (state->finishedCondition.wait_for(lock, killAfter, [&] { return state->finished; })) return;
            lock.unlock();
            signalChild(*state, SIGKILL);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait out the grace (a limit on threads): a child that outlives its SIGTERM
        // would never be ended, so it gets SIGKILL at once.
        signalChild(*state_, SIGKILL);
    }
    return true;
}

std::size_t ChildProcess::readOutput(char* buffer, std::size_t capacity) {
    if (outputFD_ < 0) throw systemError(EBADF, "readOutput without a streamed output");
    for (;;) {
        const ssize_t count = ::read(outputFD_, buffer, capacity);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) throw systemError(errno, "read");
    }
}

std::optional<int> ChildProcess::exitStatus() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished || !state_->statusKnown || !WIFEXITED(state_->status)) return std::nullopt;
    return WEXITSTATUS(state_->status);
}

std::optional<int> ChildProcess::terminationSignal() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished || !state_->statusKnown || !WIFSIGNALED(state_->status)) return std::nullopt;
    return WTERMSIG(state_->status);
}

std::string ChildProcess::standardOutput() const {
    std::lock_guard lock(state_->mutex);
    return state_->standardOutput;
}

std::string ChildProcess::standardError() const {
    std::lock_guard lock(state_->mutex);
    return state_->standardError;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

} // namespace tolvar
