#include "TolvarServer.hpp"

#include "Model/ServerContract.hpp"
#include "Model/ServerVersion.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace tolvar {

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

void printLine(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace

CLIError::CLIError(Code code) : std::runtime_error(message(code)), code_(code) {}

std::vector<std::string> TolvarServer::values(std::string_view flag, const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) result.push_back(arguments[i + 1]);
    return result;
}

int TolvarServer::main(const std::vector<std::string>& arguments) {
    try {
        if (contains(arguments, "--version")) {
            printLine("tolvar-server " + ServerVersion::current() + " (contract v" +
                      std::to_string(TolvarServerContract::apiVersion) + ")");
            return 0;
        }
        printLine(kUsageTitle);
        printLine(kUsage);
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

} // namespace tolvar
