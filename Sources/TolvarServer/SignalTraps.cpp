#include "SignalTraps.hpp"

#include "HTTP/TolvarHTTPServer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <signal.h>

#include <thread>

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

SignalTraps::SignalTraps(TolvarHTTPServer& server) : server_(server) {}

SignalTraps::~SignalTraps() = default;

namespace {

void wait(boost::asio::signal_set& signals, TolvarHTTPServer& server) {
    signals.async_wait([&signals, &server](const boost::system::error_code& error, int) {
        if (error) return;
        try {
            server.stop();
        } catch (...) {
            // A failing stop leaves nothing better to do than to wait for the next signal.
        }
        wait(signals, server);
    });
}

} // namespace

void SignalTraps::install() {
    if (sources_) return;
    sources_ = std::make_unique<Sources>();
    sources_->signals.add(SIGINT);
    sources_->signals.add(SIGTERM);
    wait(sources_->signals, server_);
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
