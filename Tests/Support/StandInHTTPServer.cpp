/*
 * Runs a small HTTP server on a loopback socket: one thread accepts connections, and each
 * connection gets a thread of its own that reads a request head, records it, asks the handler for
 * a reply and sends it. The constructor binds and listens before it starts the accepting thread,
 * so a client can connect as soon as it returns. A mutex guards the handler, the recorded requests
 * and the list of connection threads, while an atomic flag tells the loops to end. Destruction
 * sets that flag, then joins the accepting thread before the connection threads.
 */
#include "Support/StandInHTTPServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolvar::testing {

namespace {

// A status outside this list still gets a valid status line: 418 goes out as "HTTP/1.1 418
// Status".
std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void sendAll(int socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take fewer bytes than offered, hence the running offset. MSG_NOSIGNAL turns
        // a closed peer into an error return; the SIGPIPE it replaces would by default end the
        // whole test program.
        const auto n = ::send(socket, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536),
                              MSG_NOSIGNAL);
        if (n <= 0) return; // the client went away (for example at its size limit)
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

StandInHTTPServer::StandInHTTPServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listening socket and a throw above must not leave a
    // running thread behind.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

StandInHTTPServer::~StandInHTTPServer() {
    // Must come before the join: the accepting loop looks at this flag after each poll, which
    // lasts at most 50 ms.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // With the accepting thread gone, nothing adds to the list. It is joined outside the lock
    // because a connection thread may still need the mutex to record its request, and holding it
    // here would deadlock.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& thread : connections)
        thread.join();
}

std::string StandInHTTPServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<StandInHTTPServer::Request> StandInHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// A request that has already taken its copy of the old handler is still answered by that one.
void StandInHTTPServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string StandInHTTPServer::percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands, so "%2F" becomes "/" while
        // "%zz" and a final "%2" stay unchanged. A '+' is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void StandInHTTPServer::acceptLoop() {
    while (!stopping_) {
        pollfd descriptor{listener_, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void StandInHTTPServer::serve(int connection) {
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so the whole text is searched for the blank line each
    // time. The short poll lets a silent client's thread notice a stop.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_) {
        pollfd descriptor{connection, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) <= 0) continue;
        const auto n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // A client that left early, an oversized head or a stop ends here, with no reply and no
    // record.
    if (head.find("\r\n\r\n") == std::string::npos) {
        ::close(connection);
        return;
    }
    Request request;
    request.arrivedAt = std::chrono::steady_clock::now();
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    request.method = line.substr(0, firstSpace);
    // For "GET /a%20b?x=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from index 4.
    request.rawTarget = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto questionMark = request.rawTarget.find('?');
    // Splitting at '?' comes before decoding, so an encoded "%3F" remains part of the path.
    request.path = percentDecoded(request.rawTarget.substr(0, questionMark));
    if (questionMark != std::string::npos) {
        std::string query = request.rawTarget.substr(questionMark + 1);
        std::size_t start = 0;
        // "a=1&&b" gives a = "1" and b = "", with the empty item skipped; a repeated name keeps
        // its last value.
        while (start <= query.size()) {
            const auto end = std::min(query.find('&', start), query.size());
            const std::string item = query.substr(start, end - start);
            const auto equals = item.find('=');
            if (!item.empty())
                request.query[percentDecoded(item.substr(0, equals))] =
                    equals == std::string::npos ? "" : percentDecoded(item.substr(equals + 1));
            start = end + 1;
        }
    }
    std::size_t position = lineEnd + 2;
    while (true) {
        const auto end = head.find("\r\n", position);
        if (end == std::string::npos || end == position) break;
        const std::string header = head.substr(position, end - position);
        const auto colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            request.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
        }
        position = end + 2;
    }

    Handler handler;
    {
        // The handler is copied and then called without the lock, so a slow one holds up no other
        // request and it may itself call requests() or setHandler().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    const Reply reply = handler(request);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delaySeconds);
    // Waiting in 10 ms slices keeps a long delay from holding up the destructor.
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(connection, out);
    sendAll(connection, reply.body);
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
}

} // namespace tolvar::testing
