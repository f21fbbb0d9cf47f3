/*
 * Runs the server binary's `--scan` command as a child process and judges it by exit status, by
 * what it prints and by what it leaves on disk. Each test works in its own temporary folder, with
 * tones made by ffmpeg or small text files as input. Where nothing may be written, the tree is
 * recorded once after the setup and compared again after the runs. Setup that touches the folder
 * therefore has to come before that first record.
 */
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvar {
namespace {

using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;

// A fatal assertion in a helper leaves just the helper, so a failed encoding is reported but the
// calling test goes on.
void makeFlac(const std::filesystem::path& path, const std::string& title, double seconds = 0.5) {
    std::filesystem::create_directories(path.parent_path());
    const auto made = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                     "sine=duration=" + std::to_string(seconds), "-metadata",
                                                     "title=" + title, "-c:a", "flac", path.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
}

// Every file below `folder` with its size and modification time, to show that nothing was written.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>>
snapshot(const std::filesystem::path& folder) {
    // The map sorts by path, so two snapshots compare equal whatever order the iterator walks in.
    // Folders count with size 0, but their modification times still reveal an entry added to or
    // removed from them.
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                        entry.last_write_time()};
    return files;
}

TEST(ScanCommandTest, ScansAFolderWithoutADatabaseAndStoresNothing) {
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    makeFlac(music / "Blue Lake/01 Été.flac", "Été");
    makeFlac(music / "Blue Lake/02 月.flac", "月");
    // Two seconds long because the sheet below starts its second track at one second; the default
    // half second would end before that cut.
    makeFlac(music / "Live/show.flac", "Show", 2);
    testing::writeFile(music / "Live/show.cue",
                       "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 "
                       "00:00:00\nTRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00\n");
    testing::writeFile(music / "broken.cue", "FILE \"x.flac\" WAVE\n");
    const auto before = snapshot(dir.path());

    // The second run must print the same counts as the first, which it could not if the first had
    // left something that changes them.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto result = runProgram(serverBinary(), {"--scan", music.string()});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const auto& output = result.standardOutput;
        ASSERT_FALSE(output.empty());
        // The search starts before the final newline: in "a\nb\n" it starts at index 2, finds the
        // newline at 1 and keeps "b\n". With a single line it finds nothing, and npos + 1 wraps to
        // 0, which keeps the whole output.
        const auto lastLine = output.substr(output.rfind('\n', output.size() - 2) + 1);
        // Three FLAC files give three assets. Two of them are one track each and the show is cut
        // into two, hence four tracks; `broken.cue` has no track and accounts for the diagnostic.
        EXPECT_EQ(lastLine, "assets=3 cueLogicalTracks=4 diagnostics=1\n") << output;
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A folder refused as a root leaves the database folder as it was: no new database (nor the folders
// above it), and nothing new beside a database that was there.
TEST(ScanCommandTest, ARefusedFolderCreatesNothing) {
    TemporaryDirectory dir;
    const auto music = dir / "music";
    std::filesystem::create_directories(music / "inner");
    const auto notes = dir / "notes.txt";
    testing::writeFile(notes, "not a folder");
    const auto existing = dir / "library.sqlite";
    // This scan makes `music` a root of the existing database, which the case of the inner folder
    // needs to be refused.
    ASSERT_EQ(
        runProgram(serverBinary(), {"--scan", music.string(), "--database", existing.string()}).exitStatus,
        0);
    const auto missing = (dir / "missing").string();
    const struct {
        std::filesystem::path folder;
        std::filesystem::path database;
        std::string error;
    } cases[] = {
        {missing, dir / "new" / "deeper" / "library.sqlite", "No such folder: " + missing},
        {notes, dir / "new.sqlite", "Not a folder: " + notes.string()},
        {missing, existing, "No such folder: " + missing},
        {music / "inner", existing,
         "The folder " + (music / "inner").string() + " lies inside the music root " + music.string() +
             ", whose files would be indexed twice."},
    };
    const auto before = snapshot(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " into " + c.database.string());
        const auto result =
            runProgram(serverBinary(), {"--scan", c.folder.string(), "--database", c.database.string()});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, c.error + "\n");
        // Compared with the same snapshot in each case, so a leftover of one case cannot become
        // the accepted state of the next.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A folder that is none is refused with the same words with or without a database.
TEST(ScanCommandTest, FailuresEndWithAnErrorLine) {
    TemporaryDirectory dir;
    const auto file = dir / "notes.txt";
    testing::writeFile(file, "x");
    // In the second case `missing/../gone/` is reported as `gone`: the parent step and the
    // trailing slash are resolved in the text of the path, since `missing` does not exist on disk.
    const struct {
        std::filesystem::path folder;
        std::string error;
    } cases[] = {
        {dir / "missing", "No such folder: " + (dir / "missing").string()},
        {dir / "missing" / ".." / "gone" / "", "No such folder: " + (dir / "gone").string()},
        {file, "Not a folder: " + file.string()},
    };
    for (const auto& c : cases) {
        // The empty list stands for a scan without a database; the other one adds the option and
        // its path to the same arguments.
        for (const std::vector<std::string>& database :
             {std::vector<std::string>{}, {"--database", (dir / "library.sqlite").string()}}) {
            SCOPED_TRACE(c.folder.string() + (database.empty() ? "" : " with a database"));
            std::vector<std::string> arguments{"--scan", c.folder.string()};
            arguments.insert(arguments.end(), database.begin(), database.end());
            const auto result = runProgram(serverBinary(), arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, c.error + "\n");
            EXPECT_EQ(result.standardOutput, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "library.sqlite"));
}

} // namespace
} // namespace tolvar
