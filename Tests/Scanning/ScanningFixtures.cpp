/*
 * Makes the scanning tests' input files by running ffmpeg on generated tones and colours, and
 * writes shell scripts that pose as tools. Both audio makers build an argument list, wait for
 * /usr/bin/ffmpeg to end and throw its error output on a non-zero status. The order of arguments
 * matters: inputs come first, then the options for the output, then its path.
 */
#include "Scanning/ScanningFixtures.hpp"

#include "Platform/ChildProcess.hpp"
#include "Support/TestSupport.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace tolvar::testing {

void makeAudio(const std::filesystem::path& path, const AudioFixture& fixture) {
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> arguments = {
        "-nostdin", "-v",    "error", "-y",
        "-f",       "lavfi", "-i",    "sine=frequency=440:duration=" + std::to_string(fixture.seconds)};
    // The picture is input 1 and the tone input 0, so mapping 1:v first makes the picture the
    // first track. The container is named outright instead of being taken from the path.
    if (fixture.pictureFirst)
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i",
                                           "color=c=blue:s=64x64:r=2:d=" + std::to_string(fixture.seconds),
                                           "-map", "1:v", "-map", "0:a", "-c:v", "mjpeg", "-f", "mp4"});
    const std::map<std::string, std::vector<std::string>> codecs = {
        {"flac", {"-c:a", "flac"}},     {"mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}},
        {"wav", {"-c:a", "pcm_s16le"}}, {"aiff", {"-c:a", "pcm_s16be", "-write_id3v2", "1"}},
        {"alac", {"-c:a", "alac"}},
    };
    // A codec name outside the table throws std::out_of_range before ffmpeg is started.
    const auto& codec = codecs.at(fixture.codec);
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    for (const auto& [key, value] : fixture.tags)
        arguments.insert(arguments.end(), {"-metadata", key + "=" + value});
    arguments.push_back(path.string());
    auto child = ChildProcess::launch("/usr/bin/ffmpeg", arguments);
    child->waitUntilExit();
    if (child->exitStatus() != 0) throw std::runtime_error("ffmpeg failed: " + child->standardError());
}

std::filesystem::path makeTool(const std::filesystem::path& folder, const std::string& name,
                               const std::string& body) {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    // Running the script by its path needs both the interpreter line and the execute permission
    // set below.
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Unlike makeAudio, this neither creates the parent folder nor passes -y: the folder must exist
// and the file must not, or ffmpeg fails.
std::filesystem::path makePictured(const std::filesystem::path& path, const std::string& pictureCodec) {
    std::vector<std::string> arguments{"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2"};
    if (!pictureCodec.empty()) {
        for (const char* argument : {"-f", "lavfi", "-i", "color=c=blue:s=16x16:d=0.1", "-frames:v", "1",
                                     "-map", "0:a", "-map", "1:v", "-c:v"})
            arguments.emplace_back(argument);
        arguments.push_back(pictureCodec);
        // Marks the single video frame as cover art rather than a video track.
        arguments.emplace_back("-disposition:v");
        arguments.emplace_back("attached_pic");
    }
    arguments.emplace_back("-c:a");
    arguments.emplace_back("flac");
    arguments.push_back(path.string());
    const auto made = runProgram("/usr/bin/ffmpeg", arguments);
    if (made.exitStatus != 0) throw std::runtime_error(made.standardError);
    return path;
}

} // namespace tolvar::testing
