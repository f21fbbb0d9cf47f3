#include "SignalTraps.hpp"

#include "HTTP/TolvarHTTPServer.hpp"
#include "Model/ServerLog.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace tolvar {

namespace {

// The stop signal held since holdStops(), or 0. Written by the signal handler below.
std::atomic<int> heldStop{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written inside a signal handler");

extern "C" void holdStop(int signal) {
    int none = 0;
    heldStop.compare_exchange_strong(none, signal);
}

void holdStopSignals() {
    struct sigaction action {};
    action.sa_handler = holdStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// A stop that failed must not leave a process that no later signal can end.
[[noreturn]] void endAfterFailedStop(int signal, const std::string& reason) {
    const auto line = "Stopping on " + signalName(signal) + " failed: " + reason;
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

} // namespace

struct SignalTraps::Sources {
    boost::asio::io_context context{1};
    boost::asio::signal_set signals{context};
    std::thread thread;

    ~Sources() {
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

SignalTraps::SignalTraps(TolvarHTTPServer& server)
    : handler_([&server](int) {
          try {
              server.stop();
          } catch (...) {
              // A failing stop leaves nothing better to do than to wait for the next signal.
          }
      }) {}

SignalTraps::SignalTraps(Handler handler) : handler_(std::move(handler)) {}

SignalTraps::~SignalTraps() {
    if (!sources_) return;
    // The signal set gives both signals their default effect back as it goes.
    sources_.reset();
    holdStopSignals();
}

void SignalTraps::holdStops() { holdStopSignals(); }

namespace {

void wait(boost::asio::signal_set& signals, const SignalTraps::Handler& handler) {
    signals.async_wait([&signals, &handler](const boost::system::error_code& error, int signal) {
        if (error) return;
        deliver(handler, signal);
        wait(signals, handler);
    });
}

} // namespace

void SignalTraps::install() {
    if (sources_) return;
    sources_ = std::make_unique<Sources>();
    sources_->signals.add(SIGINT);
    sources_->signals.add(SIGTERM);
    wait(sources_->signals, handler_);
    // The signal set has taken both signals over: one held before it came is handled now.
    if (const int held = heldStop.exchange(0))
        boost::asio::post(sources_->context, [this, held] { deliver(handler_, held); });
    sources_->thread = std::thread([sources = sources_.get()] {
        ::pthread_setname_np(::pthread_self(), "signal-traps");
        try {
            sources->context.run();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "signal traps: %s\n", failure.what());
        }
    });
}

} // namespace tolvar
