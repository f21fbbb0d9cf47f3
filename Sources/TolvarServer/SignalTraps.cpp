#include "SignalTraps.hpp"

#include "HTTP/TolvarHTTPServer.hpp"
#include "Model/ServerLog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace tolvar {

namespace {

// The stop signal held since holdStops() or since the traps went, or 0. Written by holdStop().
std::atomic<int> heldStop{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written inside a signal handler");

// The signals that stop the process: an interrupt from the terminal, a service manager's stop, and the
// hangup of a terminal or ssh session that was closed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe that trapStop() hands the signals through to the traps' thread, one byte each; a 0 byte
// ends the thread. Made once and never closed: a trapStop() still running on another thread as the
// traps go writes into this pipe, never into a file that was given its number.
int pipeReadEnd = -1;
std::atomic<int> pipeWriteEnd{-1};
std::once_flag pipeMade;
constexpr unsigned char kEndOfTraps = 0;

extern "C" void holdStop(int signal) {
    int none = 0;
    heldStop.compare_exchange_strong(none, signal);
}

extern "C" void trapStop(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Never blocks: a pipe full of unhandled stops loses nothing by one more (the end of the traps
    // waits for room instead, see sendToTraps).
    [[maybe_unused]] const auto written = ::write(pipeWriteEnd.load(), &byte, 1);
    errno = saved;
}

// A process started with hangups ignored (nohup) is meant to outlive its terminal: SIGHUP stays
// ignored. Read before the first change of the signals, and kept.
bool hangupsIgnoredAtStart() {
    static const bool ignored = [] {
        struct sigaction current {};
        return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }();
    return ignored;
}

// Each signal goes from its handler straight to the next one, never through the default effect.
void handleStopsWith(void (*handler)(int)) {
    const bool keepHangupsIgnored = hangupsIgnoredAtStart();
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        if (signal != SIGHUP || !keepHangupsIgnored) ::sigaction(signal, &action, nullptr);
}

void makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "signal traps");
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    pipeReadEnd = ends[0];
    pipeWriteEnd.store(ends[1]);
}

// Waits for room: the pipe may be full of stops that came while a handler ran (about 64 Ki of them),
// and the traps' thread, which empties it, is told of its end only by this byte.
void sendToTraps(unsigned char byte) {
    const int writeEnd = pipeWriteEnd.load();
    for (;;) {
        if (::write(writeEnd, &byte, 1) == 1) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            std::fprintf(stderr, "signal traps: %s\n", std::strerror(errno));
            return;
        }
        pollfd room{writeEnd, POLLOUT, 0};
        ::poll(&room, 1, -1);
    }
}

// A stop that failed must not leave a process that no later signal can end.
[[noreturn]] void endAfterFailedStop(int signal, const std::string& reason) {
    const auto line = "Stopping on " + SignalTraps::signalName(signal) + " failed: " + reason;
    ServerLog::log(ServerLog::Category::system, line);
    std::fflush(nullptr);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(128 + signal);
}

void deliver(const SignalTraps::Handler& handler, int signal) {
    try {
        handler(signal);
    } catch (const std::exception& failure) {
        endAfterFailedStop(signal, failure.what());
    } catch (...) {
        endAfterFailedStop(signal, "unknown error");
    }
}

// The traps' thread: every stop in the order it came, until the end of the traps.
void handleTrappedStops(const SignalTraps::Handler& handler) {
    ::pthread_setname_np(::pthread_self(), "signal-traps");
    for (;;) {
        unsigned char signal = kEndOfTraps;
        const auto got = ::read(pipeReadEnd, &signal, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) {
            std::fprintf(stderr, "signal traps: %s\n",
                         got < 0 ? std::strerror(errno) : "the pipe was closed");
            return;
        }
        if (signal == kEndOfTraps) return;
        deliver(handler, signal);
    }
}

std::atomic<SignalTraps::ListenerStop> listenerStop{[](TolvarHTTPServer& server) { server.stop(); }};

} // namespace

SignalTraps::ListenerStop SignalTraps::replaceListenerStopForTesting(ListenerStop stop) {
    return listenerStop.exchange(stop);
}

// A stop of the listener that fails ends the process: waiting for the next signal instead would
// find the listener counted as stopped already, and the serve command would wait for good.
SignalTraps::SignalTraps(TolvarHTTPServer& server)
    : handler_([&server](int) { listenerStop.load()(server); }) {}

SignalTraps::SignalTraps(Handler handler) : handler_(std::move(handler)) {}

SignalTraps::~SignalTraps() {
    if (!thread_.joinable()) return;
    // From here a stop is held; one trapped before is still in the pipe ahead of the end, and handled.
    handleStopsWith(holdStop);
    sendToTraps(kEndOfTraps);
    thread_.join();
}

void SignalTraps::holdStops() { handleStopsWith(holdStop); }

std::string SignalTraps::signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

void SignalTraps::install() {
    if (thread_.joinable()) return;
    std::call_once(pipeMade, makePipe);
    thread_ = std::thread(handleTrappedStops, std::cref(handler_));
    handleStopsWith(trapStop);
    // The traps have taken the stop signals over: one held before they came is handled now.
    if (const int held = heldStop.exchange(0)) sendToTraps(static_cast<unsigned char>(held));
}

} // namespace tolvar
