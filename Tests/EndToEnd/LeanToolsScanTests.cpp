// The one-shot scan finds the lean ffprobe through TOLVAR_MEDIA_TOOLS_PATH and falls back to Debian's
// on the search path when the variable is unset or names a folder without the tools.

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;

// The codec options go after the input and before the output path because ffmpeg applies options
// to the file that follows them. A failed ASSERT leaves only this helper, so the test has to check
// for it afterwards.
void makeTrack(const fs::path& path, const std::vector<std::string>& codec, double seconds = 0.5) {
    fs::create_directories(path.parent_path());
    std::vector<std::string> arguments = {"-nostdin",  "-v",
                                          "error",     "-y",
                                          "-f",        "lavfi",
                                          "-i",        "sine=duration=" + std::to_string(seconds),
                                          "-metadata", "title=" + path.stem().string()};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(path.string());
    const auto made = runProgram("/usr/bin/ffmpeg", arguments);
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
}

// Returns the last line with its newline. The search starts before the final character to skip
// that newline: in "a\nb\n" it finds index 1 and returns "b\n". With a single line rfind gives
// npos, and adding 1 wraps to 0, so the whole text is returned.
std::string lastLine(const std::string& output) {
    if (output.size() < 2) return output;
    return output.substr(output.rfind('\n', output.size() - 2) + 1);
}

TEST(LeanToolsScanTest, FindsTheLeanProbeThroughTheVariableAndFallsBackToDebians) {
    const char* leanFolder = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    if (leanFolder == nullptr || *leanFolder == '\0')
        GTEST_SKIP() << "TOLVAR_MEDIA_TOOLS_PATH is not set (build the tools with Scripts/build-media-tools)";
    const auto leanProbe = fs::path(leanFolder) / "ffprobe";
    if (!fs::exists(leanProbe)) GTEST_SKIP() << leanProbe.string() << " is missing";
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "Debian's ffprobe is missing";

    TemporaryDirectory dir;
    const auto music = dir / "Music";
    // Spaces and non-ASCII letters in the names must reach the probe unchanged, since the logged
    // paths are compared with these. The codecs below are matched to the list by index.
    const std::vector<fs::path> tracks = {music / "Album/01 Été.flac", music / "Album/02 夜曲.mp3",
                                          music / "Album/03 River.m4a", music / "Album/04 Kjós.wav",
                                          music / "Live/show.flac"};
    makeTrack(tracks[0], {"-c:a", "flac"});
    makeTrack(tracks[1], {"-c:a", "libmp3lame", "-b:a", "96k"});
    makeTrack(tracks[2], {"-c:a", "alac"});
    makeTrack(tracks[3], {"-c:a", "pcm_s16le"});
    // Three seconds long because the cue sheet starts its second track one second in.
    makeTrack(tracks[4], {"-c:a", "flac"}, 3);
    // The sheet splits one file in two, so five files give six logical tracks: four whole files
    // plus these two.
    testing::writeFile(music / "Live/show.cue",
                       "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 "
                       "00:00:00\nTRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00\n");
    // Without this the scans would run on an incomplete library and report misleading failures.
    if (HasFatalFailure()) return;

    // Stand-ins that record each probed file and hand the call on, so the logs show which probe ran.
    const auto makeRecorder = [&](const std::string& name, const fs::path& probe) {
        const auto folder = dir / name;
        fs::create_directories(folder);
        // The loop leaves the last argument in the variable, which is taken to be the probed file,
        // and appends it to the log. The exec then replaces the shell with the real probe, so the
        // scan receives its output and exit status unchanged.
        testing::writeFile(folder / "ffprobe",
                           "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\necho \"$last\" >> '" +
                               (dir / (name + ".log")).string() + "'\nexec '" + probe.string() +
                               "' \"$@\"\n");
        // The script can only be run with its execute bit set. EXPECT is used because ASSERT does
        // not compile in a lambda that returns a value.
        EXPECT_EQ(::chmod((folder / "ffprobe").c_str(), 0755), 0);
        return folder;
    };
    const auto leanRecorder = makeRecorder("lean", leanProbe);
    // The real probe is given by its absolute path; a search by name would find this recorder
    // again, as its folder comes first on the search path.
    const auto debianRecorder = makeRecorder("debian", "/usr/bin/ffprobe");
    fs::create_directories(dir / "empty");
    const auto* inheritedPath = std::getenv("PATH");
    const auto searchPath = debianRecorder.string() + ":" + (inheritedPath ? inheritedPath : "/usr/bin:/bin");

    // The probed files of a log, sorted; the log is removed for the next scan.
    const auto takeProbed = [&](const std::string& name) {
        // No log means that this probe never ran, which gives an empty list. Repeated entries are
        // kept, so a file probed twice fails the comparison.
        std::vector<std::string> probed;
        const auto log = dir / (name + ".log");
        if (!fs::exists(log)) return probed;
        const auto text = testing::readFile(log);
        std::string::size_type start = 0;
        for (auto end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start))
            probed.push_back(text.substr(start, end - start));
        fs::remove(log);
        // Sorted because the order in which the scan probes files is not part of what is tested.
        std::sort(probed.begin(), probed.end());
        return probed;
    };
    std::vector<std::string> allTracks;
    for (const auto& track : tracks)
        allTracks.push_back(track.string());
    std::sort(allTracks.begin(), allTracks.end());

    // An unset variable and an empty one are separate cases, which is why the value is optional.
    const struct {
        const char* name;
        std::optional<std::string> toolsPath;
        const char* expectedProbe; // the log that must list every track
    } cases[] = {
        {"lean tools through the variable", leanRecorder.string(), "lean"},
        {"variable unset", std::nullopt, "debian"},
        {"variable empty", std::string(), "debian"},
        {"folder without the tools", (dir / "empty").string(), "debian"},
    };
    for (const auto& scanCase : cases) {
        SCOPED_TRACE(scanCase.name);
        // The recording search path is set in the lean case too, so a wrong fallback shows up in
        // the other log.
        const auto result =
            runProgram(serverBinary(), {"--scan", music.string()},
                       {{"TOLVAR_MEDIA_TOOLS_PATH", scanCase.toolsPath}, {"PATH", searchPath}});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(lastLine(result.standardOutput), "assets=5 cueLogicalTracks=6 diagnostics=0\n")
            << result.standardOutput << result.standardError;
        const std::string other = std::string(scanCase.expectedProbe) == "lean" ? "debian" : "lean";
        EXPECT_EQ(takeProbed(scanCase.expectedProbe), allTracks);
        // The other probe must not have run at all. Taking both logs also removes them, so the
        // next case starts with none.
        EXPECT_EQ(takeProbed(other), std::vector<std::string>());
    }
}

} // namespace
} // namespace tolvar
