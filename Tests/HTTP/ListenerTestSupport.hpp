#pragma once

#include "HTTP/PrivateAPIRecords.hpp"

#include <string>

namespace tolvar::testing {

// A plain-text reply of the router stand-ins that listener tests install.
inline PrivateAPIResponse textReply(int status, std::string body) {
    PrivateAPIResponse response;
    response.status = status;
    response.headers.emplace("Content-Type", "text/plain");
    response.body = std::move(body);
    return response;
}

// One GET request as a client writes it on the wire.
inline std::string get(const std::string& path, const std::string& extraHeaders = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n";
}

} // namespace tolvar::testing
