/*
 * Both lookups, from a given map or from the process environment, end in one helper that trims the
 * override and falls back to the built-in stamp.
 */
#include "Model/ServerVersion.hpp"

#include "Platform/Text.hpp"

#include <cstdlib>

namespace tolvar {

const char* const ServerVersion::stamp = TOLVAR_VERSION_STAMP;

namespace {
constexpr const char* kVariable = "TOLVAR_SERVER_VERSION";

std::string resolvedValue(const char* value) {
    if (value != nullptr) {
        std::string trimmed = text::trimmed(value);
        if (!trimmed.empty()) return trimmed;
    }
    return ServerVersion::stamp;
}
} // namespace

std::string ServerVersion::resolved(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(kVariable);
    // Null stands for an unset variable, as getenv reports it, so both callers share the fallback.
    return resolvedValue(found == environment.end() ? nullptr : found->second.c_str());
}

std::string ServerVersion::current() { return resolvedValue(std::getenv(kVariable)); }

} // namespace tolvar
