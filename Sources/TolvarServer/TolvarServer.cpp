#include "TolvarServer.hpp"

#include "Commands.hpp"

#include "HTTP/PrivateAPIRecords.hpp"
#include "Model/ServerContract.hpp"
#include "Model/ServerVersion.hpp"
#include "Platform/Text.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace tolvar {

void TolvarServer::limitAllocatorArenas() {
    // An operator's own MALLOC_ARENA_MAX, which glibc reads itself, is left in force.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

namespace {

const char* message(CLIError::Code code) {
    switch (code) {
    case CLIError::Code::unknownClient: return "The paired client was not found.";
    case CLIError::Code::invalidPort: return "--port must be an integer from 1 through 65535.";
    }
    return "";
}

bool contains(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

std::optional<std::string> firstValue(std::string_view flag, const std::vector<std::string>& arguments) {
    auto found = TolvarServer::values(flag, arguments);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// The argument after the first occurrence of `flag`, when that occurrence is not the last argument.
std::optional<std::string> argumentAfterFirst(std::string_view flag,
                                              const std::vector<std::string>& arguments) {
    const auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

// A command line the program cannot run: what was wrong, then the usage text, go to standard error
// (exit status 2).
struct UsageError {
    std::string reason;
};

// Flags followed by a value, and flags that stand alone.
constexpr std::string_view kValueFlags[] = {"--scan",  "--serve",   "--database",      "--root",
                                            "--bind",  "--port",    "--trusted-proxy", "--create-admin",
                                            "--label", "--clients", "--revoke-client"};
constexpr std::string_view kSwitches[] = {"--version", "--help", "-h", "--reset-pairings"};
// Flags whose value is a path. A value that starts with "--" is another flag taken for the path
// ("--serve --port 1" would serve a database named "--port").
constexpr std::string_view kPathFlags[] = {"--scan", "--serve",        "--database",
                                           "--root", "--create-admin", "--clients"};

// The flags each command reads; every other argument on its command line is refused.
constexpr std::string_view kCreateAdminFlags[] = {"--create-admin", "--label"};
constexpr std::string_view kClientsFlags[] = {"--clients"};
constexpr std::string_view kRevokeFlags[] = {"--revoke-client", "--database"};
constexpr std::string_view kResetFlags[] = {"--reset-pairings", "--database"};
constexpr std::string_view kScanFlags[] = {"--scan", "--database"};
constexpr std::string_view kServeFlags[] = {"--serve", "--root", "--bind", "--port", "--trusted-proxy"};
// Flags whose value may be empty: a label is used as given.
constexpr std::string_view kMayBeEmpty[] = {"--label"};

template <std::size_t N> bool isOneOf(std::string_view argument, const std::string_view (&flags)[N]) {
    return std::find(std::begin(flags), std::end(flags), argument) != std::end(flags);
}

// Outside text in a usage line stays on that line.
std::string shown(const std::string& argument) { return text::escapedControlCharacters(argument); }

// Refuses an option the program does not know, a flag without its value (at the end, followed by
// another flag, empty, or a path that starts with "--") and a port that is none, so that a mistyped
// command line never runs with a default in its place.
void refuseMalformedArguments(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (isOneOf(argument, kValueFlags)) {
            const bool isPort = argument == "--port";
            const bool hasValue = i + 1 < arguments.size() && !isOneOf(arguments[i + 1], kValueFlags) &&
                                  !isOneOf(arguments[i + 1], kSwitches) &&
                                  !(isOneOf(argument, kPathFlags) && arguments[i + 1].starts_with("--")) &&
                                  !(arguments[i + 1].empty() && !isPort && !isOneOf(argument, kMayBeEmpty));
            if (!hasValue) throw UsageError{argument + " needs a value"};
            if (isPort && !TolvarServer::portNumber(arguments[i + 1]))
                throw UsageError{CLIError(CLIError::Code::invalidPort).what()};
            ++i;
        } else if (!isOneOf(argument, kSwitches) && argument.size() > 1 && argument.starts_with("-")) {
            throw UsageError{"Unknown option: " + shown(argument)};
        }
    }
}

// Refuses the first argument that the command of `used` does not read: a second command, another
// command's option, or a word that was meant to be part of a path. Runs after refuseMalformedArguments,
// so every flag of `used` that takes a value is followed by one.
template <std::size_t N>
void refuseArgumentsNotUsed(const std::vector<std::string>& arguments, const std::string_view (&used)[N]) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!isOneOf(arguments[i], used)) throw UsageError{"Unexpected argument: " + shown(arguments[i])};
        if (isOneOf(arguments[i], kValueFlags)) ++i;
    }
}

// Why well-formed arguments matched no command.
std::string whyNoCommandMatched(const std::vector<std::string>& arguments) {
    if (const auto idText = firstValue("--revoke-client", arguments)) {
        if (!UUID::parse(*idText)) return "Not a client identifier: " + shown(*idText);
        return "--revoke-client needs --database";
    }
    if (contains(arguments, "--reset-pairings")) return "--reset-pairings needs --database";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (isOneOf(arguments[i], kValueFlags)) {
            ++i;
        } else if (!isOneOf(arguments[i], kSwitches)) {
            return "Unexpected argument: " + shown(arguments[i]);
        }
    }
    return "No command given";
}

void printUsage(std::FILE* stream, const std::string& reason = {}) {
    std::string text = reason.empty() ? std::string() : reason + "\n";
    text += std::string(TolvarServer::kUsageTitle) + "\n" + std::string(TolvarServer::kUsage) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

void commands::printLine(const std::string& line) {
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

CLIError::CLIError(Code code) : std::runtime_error(message(code)), code_(code) {}

std::vector<std::string> TolvarServer::values(std::string_view flag,
                                              const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) result.push_back(arguments[i + 1]);
    return result;
}

std::optional<int> TolvarServer::portNumber(std::string_view text) {
    const auto number = parseWholeInteger(text);
    if (!number || *number < 1 || *number > 65535) return std::nullopt;
    return static_cast<int>(*number);
}

int TolvarServer::main(const std::vector<std::string>& arguments) {
    try {
        using commands::printLine;
        if (contains(arguments, "--version")) {
            printLine("tolvar-server " + ServerVersion::current() + " (contract v" +
                      std::to_string(TolvarServerContract::apiVersion) + ")");
            return 0;
        }
        if (contains(arguments, "--help") || contains(arguments, "-h")) {
            printUsage(stdout);
            return 0;
        }
        refuseMalformedArguments(arguments);
        const auto database = firstValue("--database", arguments);
        if (const auto path = firstValue("--create-admin", arguments)) {
            refuseArgumentsNotUsed(arguments, kCreateAdminFlags);
            commands::createAdmin(*path,
                                  firstValue("--label", arguments).value_or("Local Server Administrator"));
            return 0;
        }
        if (const auto path = firstValue("--clients", arguments)) {
            refuseArgumentsNotUsed(arguments, kClientsFlags);
            commands::listClients(*path);
            return 0;
        }
        if (const auto idText = firstValue("--revoke-client", arguments); idText && database) {
            if (const auto id = UUID::parse(*idText)) {
                refuseArgumentsNotUsed(arguments, kRevokeFlags);
                commands::revokeClient(*id, *database);
                return 0;
            }
        }
        if (contains(arguments, "--reset-pairings") && database) {
            refuseArgumentsNotUsed(arguments, kResetFlags);
            commands::resetPairings(*database);
            return 0;
        }
        if (const auto folder = argumentAfterFirst("--scan", arguments)) {
            refuseArgumentsNotUsed(arguments, kScanFlags);
            commands::scan(*folder, argumentAfterFirst("--database", arguments));
            return 0;
        }
        if (const auto path = argumentAfterFirst("--serve", arguments)) {
            refuseArgumentsNotUsed(arguments, kServeFlags);
            commands::serve(*path, arguments);
            return 0;
        }
        throw UsageError{whyNoCommandMatched(arguments)};
    } catch (const UsageError& error) {
        printUsage(stderr, error.reason);
        return 2;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        // Messages carry outside text (paths, labels): one escaped line, whatever they hold.
        std::cerr << text::escapedControlCharacters(error.what()) << std::endl;
        return 1;
    }
}

} // namespace tolvar
