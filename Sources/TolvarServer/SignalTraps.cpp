#include "SignalTraps.hpp"

#include "HTTP/TolvarHTTPServer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tolvar {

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

SignalTraps::~SignalTraps() = default;

namespace {

void wait(boost::asio::signal_set& signals, const SignalTraps::Handler& handler) {
    signals.async_wait([&signals, &handler](const boost::system::error_code& error, int signal) {
        if (error) return;
        handler(signal);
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
