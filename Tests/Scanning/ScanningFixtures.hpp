#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Small real audio files made with ffmpeg, and fake media tools, for the scanning tests.
namespace tolvar::testing {

struct AudioFixture {
    // "flac", "mp3", "wav", "aiff" or "alac" (written as .m4a by the caller's path).
    std::string codec = "flac";
    std::vector<std::pair<std::string, std::string>> tags;
    double seconds = 0.5;
    // Put a picture track before the audio (an m4a with a video track first).
    bool pictureFirst = false;
};

// Throws std::runtime_error when ffmpeg fails.
void makeAudio(const std::filesystem::path& path, const AudioFixture& fixture = {});

// A FLAC file with an attached 16x16 picture of `pictureCodec` ("png" or "mjpeg"), or none when
// it is empty. Throws std::runtime_error when ffmpeg fails.
std::filesystem::path makePictured(const std::filesystem::path& path, const std::string& pictureCodec);

// An executable shell script `name` in `folder`.
std::filesystem::path makeTool(const std::filesystem::path& folder, const std::string& name,
                               const std::string& body);

} // namespace tolvar::testing
