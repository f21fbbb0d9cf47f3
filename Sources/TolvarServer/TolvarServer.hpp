#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// Errors of the command line, with their fixed messages.
class CLIError : public std::runtime_error {
public:
    enum class Code { unknownClient, invalidPort };

    explicit CLIError(Code code);
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// The server program: chooses one command from its arguments and runs it.
// Only on the main thread.
struct TolvarServer {
    static constexpr std::string_view kUsageTitle = "Tolvar Server bootstrap — private LAN library service";
    static constexpr std::string_view kUsage =
        "Usage: tolvar-server --version | --scan <music-root> [--database <index.sqlite>] | --serve "
        "<index.sqlite> "
        "[--root <music-root> ...] [--bind <host>] [--port <1-65535>] [--trusted-proxy <ip> ...] | "
        "--create-admin "
        "<index.sqlite> [--label <name>] | --clients <index.sqlite> | --revoke-client <uuid> --database "
        "<index.sqlite> | --reset-pairings --database <index.sqlite>";

    // Every argument that follows an exact occurrence of `flag`, in command-line order. A value is
    // itself examined as a flag too; a flag in the last position contributes nothing.
    static std::vector<std::string> values(std::string_view flag, const std::vector<std::string>& arguments);

    // The port a "--port" value names: a whole decimal number (an optional sign, then digits) from 1
    // through 65535. Nothing for anything else ("4731O", "1e3", " 80", 0, 70000), which the command
    // line refuses rather than serve on the default port.
    static std::optional<int> portNumber(std::string_view text);

    // glibc gives threads allocator arenas of their own, up to eight per core, and each arena keeps
    // what its threads freed: a server with hundreds of connection, transcode and pipe threads grew
    // by hundreds of megabytes that way. Two arenas bound that at a small cost in lock contention.
    static constexpr int kAllocatorArenas = 2;
    // Caps the allocator's arenas unless MALLOC_ARENA_MAX says otherwise; call first thing in main,
    // before any thread starts.
    static void limitAllocatorArenas();

    // Runs the command that the arguments (without the program path) select and returns the exit
    // status. Command output goes to standard output, an error line to standard error (status 1).
    // "--help" or "-h" prints the usage text on standard output (status 0). Arguments that select no
    // command, an unknown option, a flag without its value (an empty value counts as none, except for
    // "--label"), a "--port" value that is no port or an argument that the chosen command does not use
    // ("Unexpected argument: ...") print a line saying what was wrong and the usage text on standard
    // error (status 2); nothing is created then.
    static int main(const std::vector<std::string>& arguments);
};

} // namespace tolvar
