#pragma once

#include <map>
#include <string>

namespace tolvar {

// The server's version text. Any thread.
struct ServerVersion {
    // The project's version, "-dev" appended unless the build was configured without the mark.
    static const char* const stamp;

    // "TOLVAR_SERVER_VERSION" trimmed of white space when not empty, else the stamp.
    static std::string resolved(const std::map<std::string, std::string>& environment);
    // Resolved from the process environment, anew on every call.
    static std::string current();
};

} // namespace tolvar
