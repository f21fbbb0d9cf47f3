/*
 * Runs a Python script as a child process and exchanges data with it through two files in a
 * temporary folder: replies.json carries the scripted answers to it, and requests.jsonl brings
 * back the calls, one JSON document per line. The constructor reads the port from the child's
 * standard output, then resets both files.
 */
#include "Support/LastFMStandIn.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvar::testing {

LastFMStandIn::LastFMStandIn(const std::string& apiKey, const std::string& secret) {
    process_ =
        ChildProcess::launch("/usr/bin/python3", {repositoryFile("Tests/Support/lastfm_standin.py").string(),
                                                  folder_.path().string(), apiKey, secret});
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
        const auto output = process_->standardOutput();
        const auto at = output.find("PORT ");
        // The newline must have arrived too: output caught half written as "PORT 54" would
        // otherwise give 54 when 54321 was on its way.
        if (at != std::string::npos && output.find('\n', at) != std::string::npos)
            port_ = std::stoi(output.substr(at + 5));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0)
        throw std::runtime_error("the Last.fm stand-in did not start: " + process_->standardError());
    reset();
}

void LastFMStandIn::script(const json::Json& replies) { writeFile(folder_ / "replies.json", replies.dump()); }

void LastFMStandIn::reset() {
    std::filesystem::remove(folder_ / "requests.jsonl");
    script(json::Json::array());
}

std::vector<json::Json> LastFMStandIn::requests() const {
    std::vector<json::Json> result;
    std::ifstream input(folder_ / "requests.jsonl");
    for (std::string line; std::getline(input, line);)
        result.push_back(json::Json::parse(line));
    return result;
}

} // namespace tolvar::testing
