#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tolvar {

class TolvarHTTPServer;

// Turns the stop signals (SIGINT, SIGTERM and SIGHUP) into a stop of the listener, so that the serve
// command's wait() returns and it shuts down in order; or into a handler of the caller's. Until
// install() they keep their default effect, unless holdStops() came first. A SIGHUP that the process
// was started ignoring (nohup) stays ignored.
// install() from the main thread; the handler runs on a thread of its own, one signal after another.
// A handler that throws (the listener's stop among them) is reported (standard error and the system
// log) and the process ends at once with 128 + the signal. One set of traps at a time in a process.
class SignalTraps final {
public:
    // Given the signal's number.
    using Handler = std::function<void(int)>;

    explicit SignalTraps(TolvarHTTPServer& server);
    explicit SignalTraps(Handler handler);
    // Restores nothing: the traps are dropped only while the process ends, and from then on a stop
    // signal is held (see holdStops) so that it cannot cut the end short. The signals never get their
    // default effect back on the way. Waits for a handler under way.
    ~SignalTraps();
    SignalTraps(const SignalTraps&) = delete;
    SignalTraps& operator=(const SignalTraps&) = delete;

    // From now until install(), a stop signal is kept rather than ending the process at once, and
    // install() hands it to the handler. For a command that makes a database before it can stop in
    // order: a stop midway through the making would leave a file that is no library. Process-wide;
    // a program started with exec() gets the default effect back.
    static void holdStops();

    // Throws std::system_error when the traps' pipe or thread cannot be made.
    void install();

    // "SIGINT", "SIGTERM" or "SIGHUP", as a stop is told of.
    static std::string signalName(int signal);

    // How the traps stop a listener: its stop(), unless a test puts a stop that fails in its place.
    // Gives back the one it replaces.
    using ListenerStop = void (*)(TolvarHTTPServer&);
    static ListenerStop replaceListenerStopForTesting(ListenerStop stop);

private:
    Handler handler_;
    std::thread thread_;
};

} // namespace tolvar
