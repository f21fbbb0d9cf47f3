#pragma once

#include <functional>
#include <memory>

namespace tolvar {

class TolvarHTTPServer;

// Turns SIGINT and SIGTERM into a stop of the listener, so that the serve command's wait() returns
// and it shuts down in order; or into a handler of the caller's. Until install() both signals keep
// their default effect.
// install() from the main thread; the handler runs on a thread of its own.
class SignalTraps final {
public:
    // Given the signal's number.
    using Handler = std::function<void(int)>;

    explicit SignalTraps(TolvarHTTPServer& server);
    explicit SignalTraps(Handler handler);
    // Restores nothing: the traps are dropped only while the process ends.
    ~SignalTraps();
    SignalTraps(const SignalTraps&) = delete;
    SignalTraps& operator=(const SignalTraps&) = delete;

    void install();

    struct Sources;

private:
    Handler handler_;
    std::unique_ptr<Sources> sources_;
};

} // namespace tolvar
