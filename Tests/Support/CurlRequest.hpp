#pragma once

#include "Support/TestSupport.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tolvar::testing {

// A reply as curl -i printed it: status, head and body.
struct HTTPResult {
    int status = 0;
    std::string head;
    std::string body;

    // The first header of that name, whatever its case.
    std::optional<std::string> header(const std::string& name) const {
        const std::regex line("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
        std::smatch match;
        if (!std::regex_search(head, match, line)) return std::nullopt;
        return match[2].str();
    }
};

// One request with curl, as a user would make it; `options` go before the address.
inline HTTPResult curl(const std::string& url, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{"-s", "-i", "--max-time", "20"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(url);
    const auto result = runProgram("/usr/bin/curl", arguments);
    HTTPResult out;
    const auto split = result.standardOutput.find("\r\n\r\n");
    out.head = result.standardOutput.substr(0, split);
    if (split != std::string::npos) out.body = result.standardOutput.substr(split + 4);
    if (out.head.size() >= 12) out.status = std::stoi(out.head.substr(9, 3));
    return out;
}

} // namespace tolvar::testing
