#pragma once

#include "Support/TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Audio files made with Debian's tools, and checks on the processes that convert them: shared by the
// media tests in process and the end-to-end tests against the server program.
namespace tolvar::testing {

// Debian's probe reads every output format (the lean one reads only library formats).
inline std::filesystem::path realFFprobe() { return "/usr/bin/ffprobe"; }

// Runs a tool to its end; throws with its complaint when it fails.
inline std::string runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
    const auto result = runProgram(tool.string(), arguments);
    if (result.exitStatus != 0) throw std::runtime_error(tool.string() + " failed: " + result.standardError);
    return result.standardOutput;
}

// A sine tone of `seconds` written with the given codec arguments.
inline void makeTone(const std::filesystem::path& path, double seconds, const std::vector<std::string>& codec,
                     int sampleRate = 44100) {
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> arguments = {"-nostdin",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) +
                                              ":duration=" + std::to_string(seconds)};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(path.string());
    // Debian's converter: the lean one has no signal generator.
    runTool("/usr/bin/ffmpeg", arguments);
}

// The end of the last audio packet: a stream written to a pipe carries no duration in its header.
inline double probedDuration(const std::filesystem::path& path) {
    const auto text =
        runTool(realFFprobe(), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                "packet=pts_time,duration_time", "-of", "csv=p=0", path.string()});
    double end = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        try {
            end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
        } catch (const std::exception&) {
        }
    }
    return end;
}

// True once no process has `text` in its command line; false when one still has it after `within`.
inline bool noProcessMentions(const std::string& text, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        bool found = false;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            const auto cmdline = readProcFile(entry.path() / "cmdline");
            if (cmdline && cmdline->find(text) != std::string::npos) found = true;
        }
        if (!found) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tolvar::testing
