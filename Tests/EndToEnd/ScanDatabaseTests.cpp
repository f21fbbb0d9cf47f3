// The one-shot scan into a database, end to end on a generated library of real audio files.

#include "Store/StoreTestSupport.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace tolvar {
namespace {

using testing::RawDatabase;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;
namespace fs = std::filesystem;

std::string lastLine(const std::string& output) {
    if (output.empty()) return {};
    const auto end = output.back() == '\n' ? output.size() - 1 : output.size();
    const auto start = output.rfind('\n', end - 1);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1));
}

struct ScanRun {
    std::string line;
    std::string output;
};

ScanRun scanInto(const fs::path& folder, const fs::path& database) {
    const auto result =
        runProgram(serverBinary(), {"--scan", folder.string(), "--database", database.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return {lastLine(result.standardOutput), result.standardOutput};
}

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
    ASSERT_FALSE(firstAlbum.empty());
    fs::remove(firstAlbum / "cover.jpg");
    // One collaborative credit, beside the cue sheets.
    fs::create_directories(cues / "Duets");
    const auto duet = runProgram(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                            "title=Together", "-metadata", "artist=Blue Lake feat. Nora", "-metadata",
                            "album=Duets", "-c:a", "flac", (cues / "Duets/01 Together.flac").string()});
    ASSERT_EQ(duet.exitStatus, 0) << duet.standardError;
    const auto database = dir / "data" / "library.sqlite";

    // Ten audio files in four albums, then three cue-cut files of three tracks each.
    const auto first = scanInto(music, database);
    EXPECT_TRUE(std::regex_match(
        first.line,
        std::regex("indexed assets=10 cueLogicalTracks=10 revision=1 changes=[1-9][0-9]* diagnostics=0")))
        << first.output;
    const auto second = scanInto(cues, database);
    EXPECT_TRUE(std::regex_match(
        second.line, std::regex("indexed assets=14 cueLogicalTracks=20 revision=2 changes=[1-9][0-9]* "
                                "diagnostics=0")))
        << second.output;

    RawDatabase db(database);
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_roots;"), "2");
    EXPECT_EQ(db.query("SELECT COUNT(*), SUM(is_virtual) FROM logical_tracks;"), "20|9");
    EXPECT_EQ(db.query("SELECT COUNT(*), SUM(cue_backed) FROM assets;"), "14|3");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums;"), "8");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums WHERE artist_id NOT IN (SELECT id FROM artists);"), "0");
    EXPECT_NE(db.query("SELECT COUNT(*) FROM artists;"), "0");
    EXPECT_EQ(db.query("SELECT entity_type, credit_text FROM artist_credits ORDER BY entity_type;"),
              "album|Blue Lake feat. Nora\ntrack|Blue Lake feat. Nora");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM search_fts;"),
              db.query("SELECT (SELECT COUNT(*) FROM artists) + (SELECT COUNT(*) FROM albums) + "
                       "(SELECT COUNT(*) FROM logical_tracks);"));
    // Folder covers of the second and third album (the fourth keeps its cover above its disc folders),
    // and the picture embedded in the first album's files.
    EXPECT_EQ(db.query("SELECT is_cache, mime_type, COUNT(*) FROM artworks GROUP BY is_cache;"),
              "0|image/jpeg|2\n1|image/jpeg|1");
    EXPECT_EQ(db.query("SELECT ar.is_cache FROM albums al JOIN artworks ar ON ar.id = al.artwork_id "
                       "WHERE al.title LIKE '% 1';"),
              "1");
    const auto cached = db.query("SELECT relative_path FROM artworks WHERE is_cache = 1;");
    EXPECT_TRUE(fs::exists(database.parent_path() / "artwork-variants" / cached)) << cached;
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL;"), "3");
    EXPECT_EQ(db.query("SELECT status, COUNT(*) FROM scan_runs GROUP BY status;"), "completed|2");

    // Nothing changed: the inventory alone tells, and the revision stays.
    const auto identities = "SELECT (SELECT group_concat(id) FROM (SELECT id FROM assets ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM logical_tracks ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM albums ORDER BY id)) || "
                            "(SELECT group_concat(id) FROM (SELECT id FROM artists ORDER BY id));";
    const auto tracksBefore =
        db.query("SELECT id, title, genre, release_year FROM logical_tracks ORDER BY id;");
    const auto identitiesBefore = db.query(identities);
    const auto third = scanInto(music, database);
    EXPECT_EQ(third.line, "indexed assets=14 cueLogicalTracks=20 revision=2 changes=0 diagnostics=0");
    EXPECT_NE(third.output.find("inventory unchanged"), std::string::npos) << third.output;
    EXPECT_EQ(db.query(identities), identitiesBefore);

    // A tag edit changes that one track; no identifier changes.
    fs::path edited;
    for (const auto& entry : fs::recursive_directory_iterator(music))
        if (entry.path().extension() == ".mp3" && entry.path().filename().string().rfind("02 ", 0) == 0)
            edited = entry.path();
    ASSERT_FALSE(edited.empty());
    const auto rewritten = edited.parent_path() / "rewritten.mp3";
    const auto retagged = runProgram(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", edited.string(), "-map", "0", "-c", "copy",
                            "-metadata", "genre=Edited", "-id3v2_version", "3", rewritten.string()});
    ASSERT_EQ(retagged.exitStatus, 0) << retagged.standardError;
    fs::rename(rewritten, edited);
    const auto fourth = scanInto(music, database);
    EXPECT_TRUE(std::regex_match(fourth.line, std::regex("indexed assets=14 cueLogicalTracks=20 revision=3 "
                                                         "changes=[1-9][0-9]* diagnostics=0")))
        << fourth.output;
    EXPECT_EQ(db.query(identities), identitiesBefore);
    const auto tracksAfter =
        db.query("SELECT id, title, genre, release_year FROM logical_tracks ORDER BY id;");
    std::vector<std::string> changedRows;
    std::istringstream before(tracksBefore), after(tracksAfter);
    for (std::string a, b; std::getline(before, a) && std::getline(after, b);)
        if (a != b) changedRows.push_back(b);
    ASSERT_EQ(changedRows.size(), 1u) << tracksAfter;
    EXPECT_NE(changedRows.front().find("|Edited|"), std::string::npos) << changedRows.front();
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM library_changes WHERE revision = 3 AND entity_type = 'track';"),
              "1");
}

TEST(ScanDatabaseTest, RootThatCannotBeReadFailsWithAnErrorLine) {
    TemporaryDirectory dir;
    const auto result = runProgram(serverBinary(), {"--scan", (dir / "missing").string(), "--database",
                                                    (dir / "library.sqlite").string()});
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.standardError.find("Music root is unreadable: " + (dir / "missing").string()),
              std::string::npos)
        << result.standardError;
    EXPECT_EQ(lastLine(result.standardOutput).rfind("indexed", 0), std::string::npos);
}

} // namespace
} // namespace tolvar
