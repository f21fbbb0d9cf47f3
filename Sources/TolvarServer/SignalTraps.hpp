#pragma once

#include <memory>

namespace tolvar {

class TolvarHTTPServer;

// Turns SIGINT and SIGTERM into a stop of the listener, so that the serve command's wait() returns
// and it shuts down in order. Until install() both signals keep their default effect.
// install() from the main thread; the handler runs on a thread of its own.
class SignalTraps final {
public:
    explicit SignalTraps(TolvarHTTPServer& server);
    // Restores nothing: the traps are dropped only while the process ends.
    ~SignalTraps();
    SignalTraps(const SignalTraps&) = delete;
    SignalTraps& operator=(const SignalTraps&) = delete;

    void install();

    struct Sources;

private:
    TolvarHTTPServer& server_;
    std::unique_ptr<Sources> sources_;
};

} // namespace tolvar
