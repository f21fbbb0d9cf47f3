// Rescans that must not lose stored music: vanished and unreadable folders, links leading out of the
// root, and cover work cut short by a killed process. End to end, on generated libraries.

#include "Store/StoreTestSupport.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

// Runs the server's scan mode again and again on generated music folders and compares what its
// SQLite database holds before and after. A first scan sets the baseline, the files or the process
// are then disturbed, and the next scan is judged by its exit code, its output, the latest run row
// and the results of fixed queries. Those queries sort their rows, so equal tables give equal
// text. Two tests go through scan(), which gives up root's rights so that folder modes count; the
// last spawns the server itself, with a copy of environ, because it has to kill it midway.
extern char** environ;

namespace tolvar {
namespace {

using testing::RawDatabase;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// Serves as both user and group number, and is passed in digits, so chown and setpriv need no
// account name.
constexpr int kUnprivilegedID = 65534;

// A fatal assertion leaves just this helper, so callers must check HasFatalFailure() before they
// use the folder.
void makeLibrary(const fs::path& folder, int albums) {
    const auto made = runProgram(
        "/usr/bin/python3", {testing::repositoryFile("Scripts/make-test-library").string(), folder.string(),
                             "--albums", std::to_string(albums), "--tracks", "2", "--seconds", "1"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
}

// Drops trailing newlines, then returns what follows the last newline left. For the lines a and
// bc, each ended by a newline, end goes from 5 to 4, the newline is found at 1 and the result is
// bc. Empty output gives an empty string.
std::string lastLine(const std::string& output) {
    auto end = output.size();
    while (end > 0 && output[end - 1] == '\n')
        --end;
    // With nothing left end - 1 would wrap round to the largest size, so the search starts at 0 in
    // that case.
    const auto start = output.rfind('\n', end == 0 ? 0 : end - 1);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return output.substr(from, end - from);
}

// Folder modes mean nothing to root: scans then run as an unprivileged user that owns the folder.
bool runningAsRoot() { return ::geteuid() == 0; }

// Does nothing unless the tests run as root. It must come after the last file is put in place and
// before the scan, because what root creates later would not belong to the scanning user.
void handOver(const fs::path& folder) {
    if (!runningAsRoot()) return;
    const auto owned = runProgram(
        "/bin/chown",
        {"-R", std::to_string(kUnprivilegedID) + ":" + std::to_string(kUnprivilegedID), folder.string()});
    ASSERT_EQ(owned.exitStatus, 0) << owned.standardError;
}

// Runs one whole scan and waits for it. As root it goes through setpriv, so that mode 000 really
// shuts the scanner out; otherwise the server binary is started directly.
testing::ProgramResult scan(const fs::path& root, const fs::path& database,
                            const std::map<std::string, std::optional<std::string>>& environment = {}) {
    std::vector<std::string> arguments{"--scan", root.string(), "--database", database.string()};
    if (!runningAsRoot()) return runProgram(serverBinary(), arguments, environment);
    const auto id = std::to_string(kUnprivilegedID);
    // Placed in front of the server's own arguments: first setpriv's options, then the program it
    // is to start. Clearing the groups takes away root's supplementary groups, which could still
    // grant access.
    arguments.insert(arguments.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", serverBinary()});
    return runProgram("/usr/bin/setpriv", arguments, environment);
}

// An empty variable counts as unset; both fall back to the probe in /usr/bin.
fs::path realProbe() {
    const char* tools = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    return tools != nullptr && *tools != '\0' ? fs::path(tools) / "ffprobe" : fs::path("/usr/bin/ffprobe");
}

// Holds the track ids as well as the contents, so a track that was deleted and stored again under
// a new id shows up as a difference.
const std::string kStoredTracks = "SELECT t.id, t.title, t.album_title, t.track_number, a.relative_path, "
                                  "a.byte_count FROM logical_tracks t JOIN assets a ON a.id = t.asset_id "
                                  "ORDER BY t.id;";
// The asset count comes first, which the check for 9| relies on. The revision is included, so
// equal results also mean that the library's revision did not move.
const std::string kCounts = "SELECT (SELECT COUNT(*) FROM assets), (SELECT COUNT(*) FROM logical_tracks), "
                            "(SELECT COUNT(*) FROM albums), (SELECT revision FROM library_state);";
// Each album's cover by artwork identifier (clients cache covers by it), with the rows behind them.
const std::string kAlbumArtwork =
    "SELECT al.title, COALESCE(al.artwork_id, ''), COALESCE(ar.relative_path, '') FROM albums al LEFT JOIN "
    "artworks ar ON ar.id = al.artwork_id ORDER BY al.title;";
// The rowid decides between runs with the same start time. Columns are joined by a bar, so a
// finished run without diagnostics reads completed| with nothing after it.
const std::string kLatestRun =
    "SELECT status, diagnostics FROM scan_runs ORDER BY started_at DESC, rowid DESC LIMIT 1;";

// The first album folder of the generated library (two files, a cover, one embedded picture).
fs::path firstAlbumFolder(const fs::path& root) {
    // Finds the folder by the generator's naming and gives an empty path when none matches. The
    // walk enters every folder, so call it while all of them are still readable.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory() && entry.path().filename().string().find(" 1 (flac)") != std::string::npos)
            return entry.path();
    return {};
}

// The first audio file of the second album (MP3, no embedded picture).
fs::path secondAlbumFile(const fs::path& root) {
    // The rfind from position 0 is a test for the prefix, so this picks the track whose file name
    // starts with 01.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".mp3" &&
            entry.path().parent_path().filename().string().find(" 2 (mp3)") != std::string::npos &&
            entry.path().filename().string().rfind("01 ", 0) == 0)
            return entry.path();
    return {};
}

struct RootCase {
    // Also compared in the loop to choose the extra checks for the mode 000 case, so renaming that
    // case here alone would silently drop them.
    const char* name;
    // Changes the scanned root after the first scan; `outside` is a folder beside it.
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    // When true the scan must exit with 1 and leave the counts and stored tracks as they were;
    // when false it must complete.
    bool fails;
    // Expected in the scan run's diagnostics (failed runs: the error) and, for failures, on stderr.
    std::function<std::string(const fs::path& root)> diagnostic;
    // How many assets the change adds to the 9 of the first scan.
    int assetDelta;
};

// Keeps the root folder itself, which makes this a different case from a missing root: it can be
// opened but holds nothing.
void emptyFolder(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root))
        fs::remove_all(entry.path());
}

// The library is generated once and copied for each case, so no case sees another's changes and
// the slow generation is not repeated.
TEST(RescanSafetyTest, RootStatesNeverDeleteWhatCannotBeSeen) {
    TemporaryDirectory templateDirectory;
    const auto library = templateDirectory / "Music";
    makeLibrary(library, 3);
    if (HasFatalFailure()) return;

    // The failing cases all expect this one message, whether the root is missing, empty or merely
    // without audio.
    const auto unreadable = [](const fs::path& root) { return "Music root is unreadable: " + root.string(); };
    const std::vector<RootCase> cases = {
        {"root emptied", [](const fs::path& root, const fs::path&) { emptyFolder(root); }, true, unreadable,
         0},
        {"only an empty lost+found",
         [](const fs::path& root, const fs::path&) {
             emptyFolder(root);
             // A freshly made ext volume holds just this folder, so finding it must not pass for
             // finding the library.
             fs::create_directory(root / "lost+found");
         },
         true, unreadable, 0},
        {"only a cue sheet and a cover",
         [](const fs::path& root, const fs::path&) {
             const auto sheet = root / "Cue Sheets/Cue UTF-8/Live at Ísafjörður.cue";
             const auto cover = firstAlbumFolder(root) / "cover.jpg";
             // Both files are copied to the root before the folders they come from are removed.
             // The root then holds library files but no audio.
             fs::copy_file(sheet, root / "sheet.cue");
             fs::copy_file(cover, root / "cover.jpg");
             for (const auto& entry : fs::directory_iterator(root))
                 if (entry.is_directory()) fs::remove_all(entry.path());
         },
         true, unreadable, 0},
        {"one folder and one changed file at mode 000",
         [](const fs::path& root, const fs::path&) {
             // The file's status still reads, but the probe cannot open it.
             const auto file = secondAlbumFile(root);
             // A later modification time makes the file count as changed, so the rescan has to
             // probe it; an untouched file would not bring the closed mode into play.
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
             fs::permissions(file, fs::perms::none);
             // The folder is closed last, because finding the file above walks the whole tree and
             // could not enter it any more.
             fs::permissions(firstAlbumFolder(root), fs::perms::none);
         },
         false,
         [](const fs::path& root) {
             return "Skipped unreadable folder during scan: " +
                    fs::relative(firstAlbumFolder(root), root).string();
         },
         0},
        {"root missing",
         [](const fs::path& root, const fs::path&) { fs::rename(root, root.string() + "-gone"); }, true,
         unreadable, 0},
        {"links out of the root and inside it",
         [](const fs::path& root, const fs::path& outside) {
             fs::path flac;
             for (const auto& entry : fs::recursive_directory_iterator(firstAlbumFolder(root)))
                 if (entry.path().extension() == ".flac") flac = entry.path();
             fs::create_directories(outside);
             fs::copy_file(flac, outside / "elsewhere.flac");
             // The target is a real copy of a playable file, so it is skipped for where it lies
             // and not because the link is broken.
             fs::create_symlink(outside / "elsewhere.flac", root / "outside.flac");
             // This link leads to a file under the root, so it counts as an asset of its own and
             // the expected total goes from 9 to 10.
             fs::create_symlink(flac, root / "inside.flac");
         },
         false,
         [](const fs::path&) {
             return std::string("Skipped link to a file outside the music root: outside.flac");
         },
         1},
    };

    for (const auto& rootCase : cases) {
        SCOPED_TRACE(rootCase.name);
        TemporaryDirectory dir;
        const auto root = dir / "Music";
        const auto database = dir / "data" / "library.sqlite";
        fs::copy(library, root, fs::copy_options::recursive);
        fs::create_directories(database.parent_path());
        // Comes after the copy and the new data folder, since the scanning user must own both to
        // read the music and create the database.
        handOver(dir.path());

        const auto first = scan(root, database);
        ASSERT_EQ(first.exitStatus, 0) << first.standardError;
        RawDatabase db(database);
        const auto countsBefore = db.query(kCounts);
        const auto tracksBefore = db.query(kStoredTracks);
        const auto artworkBefore = db.query(kAlbumArtwork);
        // Three albums of two tracks give 6 files and the generator adds others. The totals
        // expected below all build on this 9.
        ASSERT_EQ(countsBefore.substr(0, 2), "9|") << countsBefore;

        const auto album = firstAlbumFolder(root);
        // Worked out before the change, along with the album path, because afterwards the folder
        // may be unreadable, moved or gone.
        const auto expected = rootCase.diagnostic(root);
        rootCase.change(root, dir / "Elsewhere");
        const auto second = scan(root, database);
        const auto run = db.query(kLatestRun);
        if (rootCase.fails) {
            EXPECT_EQ(second.exitStatus, 1);
            // Compares the whole of stderr, so a further warning would fail the case as well.
            EXPECT_EQ(second.standardError, expected + "\n");
            // A failed scan must not end with the summary line that a caller would read as
            // success.
            EXPECT_EQ(lastLine(second.standardOutput).rfind("indexed", 0), std::string::npos);
            EXPECT_EQ(run, "failed|" + expected);
            EXPECT_EQ(db.query(kCounts), countsBefore);
            EXPECT_EQ(db.query(kStoredTracks), tracksBefore);
            continue;
        }
        EXPECT_EQ(second.exitStatus, 0) << second.standardError;
        // Only the asset total is fixed, for example assets=10 in the case with links; the other
        // numbers may vary, with the revision at 1 or 2.
        EXPECT_TRUE(std::regex_match(lastLine(second.standardOutput),
                                     std::regex("indexed assets=" + std::to_string(9 + rootCase.assetDelta) +
                                                " cueLogicalTracks=[0-9]+ revision=[12] changes=[0-9]+ "
                                                "diagnostics=[0-9]+")))
            << second.standardOutput;
        EXPECT_EQ(run, "completed|" + expected);
        if (rootCase.assetDelta == 0) {
            EXPECT_EQ(db.query(kCounts), countsBefore);
            EXPECT_EQ(db.query(kStoredTracks), tracksBefore);
        } else {
            // The pattern matches both inside.flac and outside.flac, so getting the first alone
            // shows that the link out of the root was not stored.
            EXPECT_EQ(db.query("SELECT relative_path FROM assets WHERE relative_path LIKE '%side.flac';"),
                      "inside.flac");
        }

        if (rootCase.name == std::string("one folder and one changed file at mode 000")) {
            // The unreadable folder's album keeps its cover, under the same identifier.
            EXPECT_EQ(db.query(kAlbumArtwork), artworkBefore);
            // Readable again: the same tracks, nothing skipped; only the touched file's new time is
            // stored now (its asset and album change).
            fs::permissions(album, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
            // The file still has its later time, so the third scan takes it as changed and can now
            // probe it.
            fs::permissions(secondAlbumFile(root), fs::perms::owner_read | fs::perms::owner_write);
            const auto third = scan(root, database);
            EXPECT_EQ(third.exitStatus, 0) << third.standardError;
            // The counts, revision included, did not move in the second scan, so the step to
            // revision 2 belongs to this one.
            EXPECT_EQ(lastLine(third.standardOutput),
                      "indexed assets=9 cueLogicalTracks=15 revision=2 changes=2 diagnostics=0");
            EXPECT_EQ(db.query(kStoredTracks), tracksBefore);
            EXPECT_EQ(db.query(kLatestRun), "completed|");
            EXPECT_EQ(db.query(kAlbumArtwork), artworkBefore);
        }
    }
}

// A drive unplugged (the root renamed away) while a rescan reads the files, or just after the last
// read, before the files are checked again: the run fails, nothing is deleted, and once the root is
// back every asset, track and album keeps its identifier.
TEST(RescanSafetyTest, RootVanishingMidScanFailsTheRunAndKeepsEveryIdentifier) {
    TemporaryDirectory templateDirectory;
    const auto library = templateDirectory / "Music";
    makeLibrary(library, 3);
    if (HasFatalFailure()) return;
    // Pairs each path with its asset id and track id, so a file that was deleted and added again
    // would show new ids even though its path is the same.
    const std::string identities =
        "SELECT a.id, a.relative_path, t.id FROM assets a JOIN logical_tracks t ON t.asset_id = a.id "
        "ORDER BY a.relative_path, t.id;";
    const std::string albums = "SELECT id, title FROM albums ORDER BY id;";

    for (const bool afterTheReads : {false, true}) {
        SCOPED_TRACE(afterTheReads ? "after the last read" : "during the reads");
        TemporaryDirectory dir;
        const auto root = dir / "Music";
        const auto away = dir / "Unplugged";
        const auto database = dir / "data" / "library.sqlite";
        fs::copy(library, root, fs::copy_options::recursive);
        fs::create_directories(database.parent_path());

        // Every audio file but one is touched, so all but one are probed again.
        std::vector<fs::path> audio;
        // Covers and cue sheets are left out because the probe calls counted below are those for
        // audio files.
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".jpg" &&
                entry.path().extension() != ".cue")
                audio.push_back(entry.path());
        // At least three files are then probed again, so there is a difference between the first
        // probe and the last.
        ASSERT_GT(audio.size(), 3u);
        // A stand-in probe that unplugs the root: as the first probe starts, or once every probe has
        // started and the last one has its reply (the others given a moment to finish).
        const auto tools = dir / "tools";
        fs::create_directories(tools);
        const auto calls = dir / "probe-calls";
        // mkdir succeeds for just one caller, so of several probes running at once a single one
        // moves the root away and the others skip the move.
        const std::string unplug = "mkdir '" + (dir / "unplugged.lock").string() + "' 2>/dev/null && mv '" +
                                   root.string() + "' '" + away.string() + "'";
        const std::string probe = realProbe().string();
        // Each late-case call adds a line to the calls file and keeps the real probe's reply. With
        // 10 audio files 9 are touched, so the count reaches 9 with the last probe; it sleeps a
        // second, moves the root and only then prints its reply. In the early case the move comes
        // first, so the real probe starts with the root already gone.
        testing::writeFile(tools / "ffprobe",
                           afterTheReads
                               ? "#!/bin/sh\necho >> '" + calls.string() + "'\nout=$('" + probe +
                                     "' \"$@\")\nstatus=$?\nif [ $(wc -l < '" + calls.string() + "') -ge " +
                                     std::to_string(audio.size() - 1) + " ]; then sleep 1; " + unplug +
                                     "; fi\nprintf '%s\\n' \"$out\"\nexit $status\n"
                               : "#!/bin/sh\n" + unplug + "\nexec '" + probe + "' \"$@\"\n");
        fs::permissions(tools / "ffprobe",
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Also hands over the script and its folder, as the scanning user must read the script and
        // create the calls file and the lock beside it.
        handOver(dir.path());

        // Uses the normal tools, so the baseline is stored and nothing is unplugged yet.
        const auto first = scan(root, database);
        ASSERT_EQ(first.exitStatus, 0) << first.standardError;
        RawDatabase db(database);
        const auto before = db.query(identities);
        const auto albumsBefore = db.query(albums);
        // Starts at 1, leaving the first file unchanged, which is why the script waits for
        // audio.size() - 1 calls.
        for (std::size_t i = 1; i < audio.size(); ++i)
            fs::last_write_time(audio[i], fs::last_write_time(audio[i]) + std::chrono::seconds(5));

        const auto unplugged = scan(root, database, {{"TOLVAR_MEDIA_TOOLS_PATH", tools.string()}});
        // Checked first, because if the root was never moved the checks below would say nothing
        // about a vanished one.
        ASSERT_TRUE(fs::exists(away)) << "the stand-in never unplugged the root";
        EXPECT_EQ(unplugged.exitStatus, 1);
        EXPECT_EQ(unplugged.standardError, "Music root is unreadable: " + root.string() + "\n");
        EXPECT_EQ(db.query(kLatestRun), "failed|Music root is unreadable: " + root.string());
        EXPECT_EQ(db.query(identities), before);
        EXPECT_EQ(db.query(albums), albumsBefore);

        // Plugged in again: the touched files are read and keep their identifiers.
        fs::rename(away, root);
        // No tools folder is passed this time, so the script that moves the root is out of play.
        const auto back = scan(root, database);
        EXPECT_EQ(back.exitStatus, 0) << back.standardError;
        EXPECT_EQ(db.query(kLatestRun), "completed|");
        EXPECT_EQ(db.query(identities), before);
        EXPECT_EQ(db.query(albums), albumsBefore);
    }
}

// The stored album covers: each album's cover by folder image path or extracted picture size.
const std::string kCovers =
    "SELECT al.title, ar.is_cache, CASE WHEN ar.is_cache = 1 THEN ar.byte_count ELSE ar.relative_path END "
    "FROM albums al LEFT JOIN artworks ar ON ar.id = al.artwork_id ORDER BY al.title;";
// Ids and cache paths are left out and extracted pictures are compared by size, so the results of
// two separately filled databases can be set side by side.
const std::string kArtworkRows =
    "SELECT is_cache, mime_type, CASE WHEN is_cache = 1 THEN byte_count ELSE relative_path END FROM artworks "
    "ORDER BY 1, 3;";

// Scans two copies of one library, one undisturbed and one killed during cover work and then
// scanned again, and expects the same covers in both databases.
TEST(RescanSafetyTest, CoverWorkKilledPartWayIsResumedByTheNextScan) {
    TemporaryDirectory dir;
    const auto library = dir / "Library";
    makeLibrary(library, 4);
    if (HasFatalFailure()) return;
    // Without cue sheets an unchanged rescan takes the inventory-only path. Two albums lose their folder
    // cover, so the scan extracts embedded pictures.
    fs::remove_all(library / "Cue Sheets");
    int removed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(library))
        if (entry.path().filename() == "cover.jpg") {
            const auto folder = entry.path().parent_path().filename().string();
            if (folder.find(" 1 (") != std::string::npos || folder.find(" 2 (") != std::string::npos)
                removed += fs::remove(entry.path()) ? 1 : 0;
        }
    // Exactly two albums must have lost their folder cover, or the scan would have other
    // extraction work than the test is built on.
    ASSERT_EQ(removed, 2);

    // The clean run.
    const auto cleanRoot = dir / "Clean";
    fs::copy(library, cleanRoot, fs::copy_options::recursive);
    const auto cleanDatabase = dir / "clean" / "library.sqlite";
    const auto clean =
        runProgram(serverBinary(), {"--scan", cleanRoot.string(), "--database", cleanDatabase.string()});
    ASSERT_EQ(clean.exitStatus, 0) << clean.standardError;

    // A picture extractor that announces itself and hangs, beside the real probe.
    const auto tools = dir / "tools";
    fs::create_directories(tools);
    const char* toolsPath = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    const fs::path probe =
        toolsPath != nullptr ? fs::path(toolsPath) / "ffprobe" : fs::path("/usr/bin/ffprobe");
    ASSERT_TRUE(fs::exists(probe)) << probe;
    // The variable names one folder for both tools, so the real probe is linked in beside the
    // hanging extractor; without it the scan would not get as far as the covers.
    fs::create_symlink(probe, tools / "ffprobe");
    const auto marker = dir / "extractor.pid";
    // The process number is written to a temporary file and then renamed, so the marker is
    // complete as soon as it exists. exec keeps the number, so it is also that of the sleeping
    // process.
    testing::writeFile(tools / "ffmpeg", "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp'\nmv '" +
                                             marker.string() + ".tmp' '" + marker.string() +
                                             "'\nexec sleep 60\n");
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);

    const auto root = dir / "Music";
    fs::copy(library, root, fs::copy_options::recursive);
    const auto database = dir / "data" / "library.sqlite";
    fs::create_directories(database.parent_path());
    std::vector<std::string> environment;
    // An inherited value is left out before the new one is added, since with two entries of the
    // same name it is not certain which one the server would read.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string(*entry).rfind("TOLVAR_MEDIA_TOOLS_PATH=", 0) != 0) environment.emplace_back(*entry);
    environment.push_back("TOLVAR_MEDIA_TOOLS_PATH=" + tools.string());
    std::vector<std::string> arguments{serverBinary(), "--scan", root.string(), "--database",
                                       database.string()};
    // Both lists point into the strings above, so arguments and environment must not change until
    // the spawn. posix_spawn needs each list to end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input is empty and normal output is dropped, but stderr still reaches the test's own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t server = 0;
    // Spawned directly and not through runProgram, because the process number is needed while the
    // scan is still running. posix_spawn returns an error number on failure, so 0 is the one good
    // result.
    ASSERT_EQ(::posix_spawn(&server, serverBinary().c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Killed while the first picture extraction hangs: the commit and the folder covers are stored.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Gives up after 60 s but still goes on to the kill, so a server that never reached the
    // extraction does not stay behind.
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(server, SIGKILL);
    int status = 0;
    ::waitpid(server, &status, 0);
    // Asserted only after the server has been killed and waited for, so a failure here leaves no
    // process holding the database.
    ASSERT_TRUE(fs::exists(marker)) << "the picture extraction never started";
    // Killing the server does not end its child, which would otherwise sleep on for the rest of
    // its 60 s.
    const auto extractor = std::stoi(testing::readFile(marker));
    ::kill(extractor, SIGKILL);

    RawDatabase db(database);
    RawDatabase cleanDb(cleanDatabase);
    // Equal counts and revision show that the tracks were already committed when the kill came.
    ASSERT_EQ(db.query(kCounts), cleanDb.query(kCounts));
    // The covers must still differ here, otherwise nothing was left for the next scan to resume.
    ASSERT_NE(db.query(kCovers), cleanDb.query(kCovers)) << "the kill came too late to show anything";

    // The next scan finds nothing changed in the files, yet finishes the cover work.
    const auto rerun = runProgram(serverBinary(), {"--scan", root.string(), "--database", database.string()});
    ASSERT_EQ(rerun.exitStatus, 0) << rerun.standardError;
    // Shows that the scan took the unchanged path, so the covers that now match come from resumed
    // work and not from files read anew.
    EXPECT_NE(rerun.standardOutput.find("inventory unchanged"), std::string::npos) << rerun.standardOutput;
    EXPECT_EQ(db.query(kArtworkRows), cleanDb.query(kArtworkRows));
    EXPECT_EQ(db.query(kCovers), cleanDb.query(kCovers));
    // The clean run must have extracted at least one picture, or the equal results above would say
    // nothing about extraction.
    EXPECT_NE(cleanDb.query("SELECT COUNT(*) FROM artworks WHERE is_cache = 1;"), "0");

    // And only once: a further unchanged scan leaves it alone.
    const auto again = runProgram(serverBinary(), {"--scan", root.string(), "--database", database.string()});
    EXPECT_EQ(again.standardOutput.find("artwork work resumed"), std::string::npos) << again.standardOutput;
}

} // namespace
} // namespace tolvar
