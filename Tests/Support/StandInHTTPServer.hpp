#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvar::testing {

// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) that plays an outside web service: each
// request gets the reply of a handler, one connection per request. Every request is recorded.
// Any thread: the record is guarded by `mutex_`.
class StandInHTTPServer {
public:
    struct Request {
        std::string method;
        std::string path;                           // percent-decoded once
        std::string rawTarget;                      // as sent
        std::map<std::string, std::string> query;   // names and values percent-decoded once
        std::map<std::string, std::string> headers; // names in lower case
        std::chrono::steady_clock::time_point arrivedAt;
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Seconds to wait before answering (cut short when the server stops).
        double delaySeconds = 0;
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit StandInHTTPServer(Handler handler);
    ~StandInHTTPServer();
    StandInHTTPServer(const StandInHTTPServer&) = delete;
    StandInHTTPServer& operator=(const StandInHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::vector<Request> requests() const;
    void setHandler(Handler handler);

    static std::string percentDecoded(const std::string& text);

private:
    void acceptLoop();
    void serve(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace tolvar::testing
