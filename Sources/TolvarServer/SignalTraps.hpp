#pragma once

#include <functional>
#include <memory>

namespace tolvar {

class TolvarHTTPServer;

// Turns SIGINT and SIGTERM into a stop of the listener, so that the serve command's wait() returns
// and it shuts down in order; or into a handler of the caller's. Until install() both signals keep
// their default effect, unless holdStops() came first.
// install() from the main thread; the handler runs on a thread of its own. A handler that throws is
// reported (standard error and the system log) and the process ends at once with 128 + the signal.
class SignalTraps final {
public:
    // Given the signal's number.
    using Handler = std::function<void(int)>;

    explicit SignalTraps(TolvarHTTPServer& server);
    explicit SignalTraps(Handler handler);
    // Restores nothing: the traps are dropped only while the process ends, and a stop signal that
    // comes after is held (see holdStops) so that it cannot cut the end short.
    ~SignalTraps();
    SignalTraps(const SignalTraps&) = delete;
    SignalTraps& operator=(const SignalTraps&) = delete;

    // From now until install(), a SIGINT or SIGTERM is kept rather than ending the process at once, and
    // install() hands it to the handler. For a command that makes a database before it can stop in
    // order: a stop midway through the making would leave a file that is no library. Process-wide;
    // a program started with exec() gets the default effect back.
    static void holdStops();

    void install();

    struct Sources;

private:
    Handler handler_;
    std::unique_ptr<Sources> sources_;
};

} // namespace tolvar
