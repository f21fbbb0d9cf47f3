// The one-shot scan into a database, end to end on a generated library of real audio files.

#include "Store/StoreTestSupport.hpp"
#include "Support/DatabaseQuery.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace tolvar {
namespace {

using testing::BackgroundCommand;
using testing::queryNow;
using testing::RawDatabase;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the last line without its newline. For "a\nb\n" the end is 3 and the search finds the
// newline at 1, leaving "b". Empty output returns early because `back()` needs a character.
std::string lastLine(const std::string& output) {
    if (output.empty()) return {};
    const auto end = output.back() == '\n' ? output.size() - 1 : output.size();
    const auto start = output.rfind('\n', end - 1);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1));
}

// The summary line is what tests match; the whole output serves failure messages and the search
// for "inventory unchanged".
struct ScanRun {
    std::string line;
    std::string output;
};

// A failed scan is recorded without stopping the test, since a fatal assertion cannot be used in a
// function that returns a value. The caller then compares whatever line was printed.
ScanRun scanInto(const fs::path& folder, const fs::path& database) {
    const auto result =
        runProgram(serverBinary(), {"--scan", folder.string(), "--database", database.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return {lastLine(result.standardOutput), result.standardOutput};
}

// Takes one database through four scans, each building on the last: the revision goes from 1 to 2
// with the second root, stays at 2 for an unchanged rescan and reaches 3 after a tag edit.
TEST(ScanDatabaseTest, IndexesARealLibraryAndRescansIt) {
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    const auto made =
        runProgram("/usr/bin/python3", {testing::repositoryFile("Scripts/make-test-library").string(),
                                        music.string(), "--albums", "4", "--tracks", "2", "--seconds", "1"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    // The cue sheets become a root of their own, so the other root can take the unchanged path; the
    // first album (its picture embedded) loses its folder cover.
    const auto cues = dir / "Cue Sheets";
    fs::rename(music / "Cue Sheets", cues);
    fs::path firstAlbum;
    for (const auto& entry : fs::recursive_directory_iterator(music))
        if (entry.path().filename() == "cover.jpg" &&
            entry.path().parent_path().filename().string().find(" 1 (flac)") != std::string::npos)
            firstAlbum = entry.path().parent_path();
    // With an empty path the removal below would aim at a `cover.jpg` in the working directory of
    // the test.
    ASSERT_FALSE(firstAlbum.empty());
    fs::remove(firstAlbum / "cover.jpg");
    // One collaborative credit, beside the cue sheets.
    fs::create_directories(cues / "Duets");
    const auto duet = runProgram(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                            "title=Together", "-metadata", "artist=Blue Lake feat. Nora", "-metadata",
                            "album=Duets", "-c:a", "flac", (cues / "Duets/01 Together.flac").string()});
    ASSERT_EQ(duet.exitStatus, 0) << duet.standardError;
    // The `data` folder does not exist yet, so the first accepted scan has to create it along with
    // the database.
    const auto database = dir / "data" / "library.sqlite";

    // Ten audio files in four albums, then three cue-cut files of three tracks each.
    const auto first = scanInto(music, database);
    EXPECT_TRUE(std::regex_match(
        first.line,
        std::regex("indexed assets=10 cueLogicalTracks=10 revision=1 changes=[1-9][0-9]* diagnostics=0")))
        << first.output;
    // The totals cover the whole database, not just the root scanned now: 10 + 3 cut files + 1
    // duet make 14 assets, and 10 + 3 × 3 + 1 make 20 tracks.
    const auto second = scanInto(cues, database);
    EXPECT_TRUE(std::regex_match(
        second.line, std::regex("indexed assets=14 cueLogicalTracks=20 revision=2 changes=[1-9][0-9]* "
                                "diagnostics=0")))
        << second.output;

    RawDatabase db(database);
    // Query results come back as text, with columns joined by "|" and rows by newlines, which the
    // expected strings below rely on.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_roots;"), "2");
    // The nine virtual tracks are the three cut from each of the three cue-backed files; the other
    // eleven are whole files.
    EXPECT_EQ(db.query("SELECT COUNT(*), SUM(is_virtual) FROM logical_tracks;"), "20|9");
    EXPECT_EQ(db.query("SELECT COUNT(*), SUM(cue_backed) FROM assets;"), "14|3");
    // Four generated albums and the duet's own make five, which leaves three for the cue-cut
    // files.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums;"), "8");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums WHERE artist_id NOT IN (SELECT id FROM artists);"), "0");
    EXPECT_NE(db.query("SELECT COUNT(*) FROM artists;"), "0");
    // The credit is kept as it was written, once for the album and once for the track, although
    // the file carries it in a single artist tag. No other file in either root yields such a row.
    EXPECT_EQ(db.query("SELECT entity_type, credit_text FROM artist_credits ORDER BY entity_type;"),
              "album|Blue Lake feat. Nora\ntrack|Blue Lake feat. Nora");
    // The search index holds one row for each artist, album and logical track, so a missed or
    // doubled entry shifts the sum.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM search_fts;"),
              db.query("SELECT (SELECT COUNT(*) FROM artists) + (SELECT COUNT(*) FROM albums) + "
                       "(SELECT COUNT(*) FROM logical_tracks);"));
    // Folder covers of the second, third and fourth album (the fourth's lies above its disc folders),
    // and the picture embedded in the first album's files.
    EXPECT_EQ(db.query("SELECT is_cache, mime_type, COUNT(*) FROM artworks GROUP BY is_cache;"),
              "0|image/jpeg|3\n1|image/jpeg|1");
    // Having lost its `cover.jpg`, the first album must point at the picture taken from its files,
    // which is the one marked as cached.
    EXPECT_EQ(db.query("SELECT ar.is_cache FROM albums al JOIN artworks ar ON ar.id = al.artwork_id "
                       "WHERE al.title LIKE '% 1';"),
              "1");
    const auto cached = db.query("SELECT relative_path FROM artworks WHERE is_cache = 1;");
    // The stored path of a cached picture is relative to `artwork-variants` beside the database,
    // so the file is looked up there and not in the music root.
    EXPECT_TRUE(fs::exists(database.parent_path() / "artwork-variants" / cached)) << cached;
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL;"), "4");
    EXPECT_EQ(db.query("SELECT status, COUNT(*) FROM scan_runs GROUP BY status;"), "completed|2");

    // Nothing changed: the inventory alone tells, and the revision stays.
    const auto identities = "SELECT (SELECT group_concat(id) FROM (SELECT id FROM assets ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM logical_tracks ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM albums ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM artists ORDER BY id));";
    const auto tracksBefore =
        db.query("SELECT id, title, genre, release_year FROM logical_tracks ORDER BY id;");
    // The ids of all four tables in sorted order form one string, so a row that was deleted and
    // inserted again under a new id would show even though the counts stay equal.
    const auto identitiesBefore = db.query(identities);
    const auto third = scanInto(music, database);
    EXPECT_EQ(third.line, "indexed assets=14 cueLogicalTracks=20 revision=2 changes=0 diagnostics=0");
    EXPECT_NE(third.output.find("inventory unchanged"), std::string::npos) << third.output;
    EXPECT_EQ(db.query(identities), identitiesBefore);

    // A tag edit changes that one track; no identifier changes.
    fs::path edited;
    // Any MP3 whose name begins with "02 " will do; `rfind` from position 0 tests for a prefix,
    // and the last match wins.
    for (const auto& entry : fs::recursive_directory_iterator(music))
        if (entry.path().extension() == ".mp3" && entry.path().filename().string().rfind("02 ", 0) == 0)
            edited = entry.path();
    ASSERT_FALSE(edited.empty());
    const auto rewritten = edited.parent_path() / "rewritten.mp3";
    // ffmpeg cannot write to the file it reads, so the copy goes to a neighbour first. Mapping all
    // streams and copying them keeps the audio and any embedded picture, leaving the genre as the
    // intended difference.
    const auto retagged = runProgram(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", edited.string(), "-map", "0", "-c", "copy",
                            "-metadata", "genre=Edited", "-id3v2_version", "3", rewritten.string()});
    ASSERT_EQ(retagged.exitStatus, 0) << retagged.standardError;
    // Moving the copy over the original keeps the path and leaves no extra file, so the asset
    // count stays at 14.
    fs::rename(rewritten, edited);
    const auto fourth = scanInto(music, database);
    EXPECT_TRUE(std::regex_match(fourth.line, std::regex("indexed assets=14 cueLogicalTracks=20 revision=3 "
                                                         "changes=[1-9][0-9]* diagnostics=0")))
        << fourth.output;
    EXPECT_EQ(db.query(identities), identitiesBefore);
    const auto tracksAfter =
        db.query("SELECT id, title, genre, release_year FROM logical_tracks ORDER BY id;");
    // Rows are paired by position, which holds because both lists are sorted by id and the ids
    // were just found unchanged.
    std::vector<std::string> changedRows;
    std::istringstream before(tracksBefore), after(tracksAfter);
    for (std::string a, b; std::getline(before, a) && std::getline(after, b);)
        if (a != b) changedRows.push_back(b);
    ASSERT_EQ(changedRows.size(), 1u) << tracksAfter;
    // Genre stands between title and release year in the query, so the bars on both sides show
    // that it changed and not, say, the title.
    EXPECT_NE(changedRows.front().find("|Edited|"), std::string::npos) << changedRows.front();
    // The scan may record changes to other kinds of entity in this revision, so the summary asks
    // for a nonzero number and the exact count is taken for tracks alone.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_changes WHERE revision = 3 AND entity_type = 'track';"),
              "1");
}

TEST(ScanDatabaseTest, LineCountsTheDiagnosticsTheRunRecorded) {
    // An empty audio file cannot be read: the run records it, and the line says so as the scan
    // without a database does. An unchanged rescan reads no file and records none.
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    testing::writeFile(music / "Album" / "empty.flac", "");
    const auto database = dir / "library.sqlite";

    const auto first = scanInto(music, database);
    // The unreadable file still counts as an asset with one logical track; the failure shows in
    // the diagnostics and not in a missing row.
    EXPECT_EQ(first.line, "indexed assets=1 cueLogicalTracks=1 revision=1 changes=2 diagnostics=1")
        << first.output;
    RawDatabase db(database);
    // The message names the file relative to the scanned root. One row comes back because this is
    // the first run in the database.
    EXPECT_EQ(db.query("SELECT status, diagnostics FROM scan_runs;"),
              "completed|Could not read audio file during scan: Album/empty.flac");
    const auto plain = runProgram(serverBinary(), {"--scan", music.string()});
    EXPECT_EQ(lastLine(plain.standardOutput), "assets=1 cueLogicalTracks=1 diagnostics=1");

    const auto again = scanInto(music, database);
    EXPECT_EQ(again.line, "indexed assets=1 cueLogicalTracks=1 revision=1 changes=0 diagnostics=0")
        << again.output;
}

TEST(ScanDatabaseTest, RootThatCannotBeReadFailsWithAnErrorLine) {
    TemporaryDirectory dir;
    const auto result = runProgram(serverBinary(), {"--scan", (dir / "missing").string(), "--database",
                                                    (dir / "library.sqlite").string()});
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.standardError.find("No such folder: " + (dir / "missing").string()), std::string::npos)
        << result.standardError;
    // Searching from position 0 matches a prefix only, so npos means the last line is no success
    // summary.
    EXPECT_EQ(lastLine(result.standardOutput).rfind("indexed", 0), std::string::npos);
}

// A root with cue sheets: an unchanged rescan ends after the inventory without a single probe, and
// any sheet or cut file that changed sends it through the full pass, whose result equals a first scan
// of the same files.
TEST(ScanDatabaseTest, UnchangedRootWithCueSheetsSkipsTheProbesUntilASheetOrCutFileChanges) {
    const char* toolsVariable = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    const fs::path realProbe = toolsVariable != nullptr && *toolsVariable != '\0'
                                   ? fs::path(toolsVariable) / "ffprobe"
                                   : fs::path("/usr/bin/ffprobe");
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    const auto log = dir / "probe.log";
    // A stand-in that records each probed file and hands the call on.
    fs::create_directories(dir / "tools");
    // The loop leaves the last argument in `last`, which is logged as the probed file. `exec` then
    // replaces the shell with the real tool, so its output and exit status reach the scanner
    // unaltered.
    testing::writeFile(dir / "tools/ffprobe",
                       "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\necho \"$last\" >> '" +
                           log.string() + "'\nexec '" + realProbe.string() + "' \"$@\"\n");
    fs::permissions(dir / "tools/ffprobe", fs::perms::owner_all);
    // Overwriting is allowed because a later case replaces a file at the same path. A fatal
    // failure here leaves the lambda alone, hence the check after the calls.
    const auto makeAudio = [&](const fs::path& path, const std::string& seconds) {
        fs::create_directories(path.parent_path());
        const auto made =
            runProgram("/usr/bin/ffmpeg",
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=" + seconds,
                        "-metadata", "title=" + path.stem().string(), "-c:a", "flac", path.string()});
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    };
    // The second track starts at one second, so a file it cuts must be longer than that; the shows
    // are three seconds long. The title of that track is variable so that a sheet can change
    // without changing its cuts.
    const auto sheet = [](const std::string& file, const std::string& second) {
        return "PERFORMER \"Band\"\nTITLE \"Live\"\nFILE \"" + file +
               "\" WAVE\nTRACK 01 AUDIO\nTITLE \"One\"\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nTITLE \"" +
               second + "\"\nINDEX 01 00:01:00\n";
    };
    makeAudio(music / "Album/01 a.flac", "1");
    makeAudio(music / "Album/02 b.flac", "1");
    makeAudio(music / "Live/show.flac", "3");
    makeAudio(music / "Other/set.flac", "3");
    if (HasFatalFailure()) return;
    testing::writeFile(music / "Live/show.cue", sheet("show.flac", "Two"));

    const auto scan = [&](const fs::path& database) {
        fs::remove(log);
        const auto result =
            runProgram(serverBinary(), {"--scan", music.string(), "--database", database.string()},
                       {{"TOLVAR_MEDIA_TOOLS_PATH", (dir / "tools").string()}});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        return ScanRun{lastLine(result.standardOutput), result.standardOutput};
    };
    const auto probed = [&] { return fs::exists(log) ? testing::readFile(log) : std::string(); };
    // The stored library without identifiers, for comparing two databases.
    const auto library = [](const fs::path& database) {
        // Ids are left out because two databases may number the same content differently. Sorting
        // by path and segment start gives both the same row order.
        RawDatabase db(database);
        return db.query("SELECT a.relative_path, a.byte_count, a.modification_time, a.codec, "
                        "a.duration_seconds, t.track_number, t.title, t.performer, t.album_title, "
                        "t.segment_start, t.segment_end, t.is_virtual FROM assets a JOIN logical_tracks t "
                        "ON t.asset_id = a.id ORDER BY a.relative_path, t.segment_start;") +
               "\n" + db.query("SELECT title FROM albums ORDER BY title;");
    };
    const auto database = dir / "data/library.sqlite";
    scan(database);
    int fresh = 0;

    // Moves the modification time five seconds on, so that a rewrite shortly after the last scan
    // is sure to carry a different time.
    const auto later = [](const fs::path& path) {
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    };
    // The steps run in this order on the same files, and the removal needs the sheet added before
    // it. Each change is a function so that it happens right before its scan and not while the
    // table is built.
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"sheet rewritten",
         [&] { testing::writeFile(music / "Live/show.cue", sheet("show.flac", "Second")); }},
        {"sheet touched, same size",
         [&] {
             // "Secomd" has as many letters as the "Second" of the step before, so the size stays
             // equal and the modification time has to give the change away.
             testing::writeFile(music / "Live/show.cue", sheet("show.flac", "Secomd"));
             later(music / "Live/show.cue");
         }},
        {"sheet added", [&] { testing::writeFile(music / "Other/set.cue", sheet("set.flac", "Encore")); }},
        {"sheet removed", [&] { fs::remove(music / "Other/set.cue"); }},
        {"cut file replaced", [&] { makeAudio(music / "Live/show.flac", "4"); }},
    };
    {
        SCOPED_TRACE("unchanged after the first scan");
        const auto again = scan(database);
        EXPECT_NE(again.output.find("inventory unchanged"), std::string::npos) << again.output;
        EXPECT_EQ(probed(), "");
    }
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto changed = scan(database);
        EXPECT_EQ(changed.output.find("inventory unchanged"), std::string::npos) << changed.output;
        // Must be checked before the fresh scan below, which clears the log and fills it with its
        // own probes.
        EXPECT_NE(probed(), "");
        // A new file name for each step gives a database without any earlier inventory, so its
        // scan reads everything and serves as the reference.
        const auto full = dir / ("fresh" + std::to_string(++fresh) + ".sqlite");
        scan(full);
        EXPECT_EQ(library(database), library(full));

        const auto again = scan(database);
        // The full pass must have stored the new state of the files, or this rescan would find a
        // difference again and probe once more.
        EXPECT_NE(again.output.find("inventory unchanged"), std::string::npos) << again.output;
        EXPECT_EQ(probed(), "");
        EXPECT_NE(again.line.find(" changes=0 "), std::string::npos) << again.line;
    }

    // A sheet that links to no file is reported by every full pass, so the root stays on it.
    testing::writeFile(music / "Stray/stray.cue", sheet("missing.flac", "Gone"));
    // The added sheet alone would explain the first full pass. The second runs with no file
    // changed, so it shows that the unlinked sheet itself keeps the root off the short path.
    for (int pass = 0; pass < 2; ++pass) {
        const auto stray = scan(database);
        EXPECT_EQ(stray.output.find("inventory unchanged"), std::string::npos) << stray.output;
    }
}

// A scan stopped by a signal (a service manager's stop, Ctrl-C, a closed terminal) ends its run as
// interrupted by it, not as a run a vanished process left behind, and closes the database as a stopped server
// does: no log stays beside it.
TEST(ScanDatabaseTest, AStopSignalEndsTheRunAsInterruptedAndLeavesNoLog) {
    TemporaryDirectory dir;
    const auto music = dir / "Music";
    const auto tone = dir / "tone.flac";
    const auto made = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                     "sine=duration=0.2", "-c:a", "flac", tone.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    // Enough files that the scan is still reading when the signal comes.
    for (int album = 0; album < 40; ++album)
        for (int track = 0; track < 20; ++track) {
            // The tone is encoded once and copied 40 × 20 = 800 times, which is much faster than
            // encoding each file.
            const auto file = music / ("Album " + std::to_string(album)) / (std::to_string(track) + ".flac");
            fs::create_directories(file.parent_path());
            fs::copy_file(tone, file);
        }

    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        // A database for each signal makes every scan a first scan with all files to read, and
        // leaves a single run in the table for the queries below.
        const auto database = dir / (std::string(name) + ".sqlite");
        BackgroundCommand scan({"--scan", music.string(), "--database", database.string()},
                               dir / (std::string(name) + ".errors"));
        ASSERT_GT(scan.pid, 0);

        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Waits until the run is recorded and has processed something, so the signal lands in the
        // middle of the work. Any answer but "1" means it is not that far yet.
        while (queryNow(database, "SELECT COUNT(*) FROM scan_runs WHERE status = 'running' AND "
                                  "processed_count > 0;") != "1") {
            // A scan that finished early could not be interrupted any more; failing here names
            // that cause instead of waiting for the deadline.
            ASSERT_TRUE(scan.running()) << "the scan ended before it was stopped";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(5ms);
        }
        ::kill(scan.pid, signal);
        // Starting and stopping share the one limit of 60 seconds. Rounding up keeps a remaining
        // fraction of a second from turning into no wait at all.
        const int status =
            scan.wait(std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));

        // The exit status read next has a meaning only if the process ended by itself, which also
        // shows that the signal was handled.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
        // Follows the shell convention for signals: 143 for SIGTERM, 130 for SIGINT and 129 for
        // SIGHUP.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_EQ(testing::readFile(scan.errors), "Scan interrupted by " + std::string(name) + "\n");
        // SQLite removes the write-ahead log and its shared memory file when the last connection
        // closes properly, so either one left behind would mean the database was not closed.
        EXPECT_FALSE(fs::exists(database.string() + "-wal"));
        EXPECT_FALSE(fs::exists(database.string() + "-shm"));
        // As the run was closed, and as the next open of the store leaves it.
        const std::string expected = "failed|interrupted by " + std::string(name) + "|1";
        const std::string row = "SELECT status || '|' || diagnostics || '|' || (finished_at IS NOT NULL) "
                                "FROM scan_runs;";
        EXPECT_EQ(queryNow(database, row), expected);
        // Any command that opens the store would do. It gives the store a chance to tidy up
        // unfinished runs, and the same row afterwards shows that this one was already closed and
        // kept its reason.
        EXPECT_EQ(runProgram(serverBinary(), {"--clients", database.string()}).exitStatus, 0);
        EXPECT_EQ(queryNow(database, row), expected);
    }
}

} // namespace
} // namespace tolvar
