#include "Library/LibraryTestSupport.hpp"
#include "Model/CanonicalMetadata.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using Tags = ScanBuilder::Tags;

namespace {

class DerivedRowsTest : public LibraryStoreTest {
protected:
    // Credits without their random row identifiers, with artist names for identifiers.
    std::string credits() {
        return rows(
            "SELECT c.entity_type, COALESCE(al.title, t.title), m.name, COALESCE(f.name, '-'), "
            "c.credit_text, "
            "c.normalized_credit FROM artist_credits c JOIN artists m ON m.id = c.main_artist_id "
            "LEFT JOIN artists f ON f.id = c.featured_artist_id LEFT JOIN albums al ON al.id = c.entity_id "
            "LEFT JOIN logical_tracks t ON t.id = c.entity_id ORDER BY 1, 2, 3, 4");
    }

    // Every row a commit writes, but for random row identifiers, in a stable order.
    static std::string state(RawDatabase& database) {
        return database.query(
                   "SELECT id, relative_path, container, byte_count, modification_time, codec, "
                   "duration_seconds, bitrate, sample_rate, channels, bits_per_sample, cue_backed, "
                   "embedded_artwork_tried "
                   "FROM assets ORDER BY id") +
               "\n" + database.query("SELECT * FROM logical_tracks ORDER BY id") + "\n" +
               database.query(
                   "SELECT id, title, artist_id, added_at, release_year, genre, disc_count, artwork_id FROM "
                   "albums "
                   "ORDER BY id") +
               "\n" +
               database.query(
                   "SELECT id, name, canonical_name, is_collection_credit FROM artists ORDER BY id") +
               "\n" +
               database.query(
                   "SELECT artist_id, alias, normalized_alias, source FROM artist_aliases ORDER BY 1") +
               "\n" +
               database.query(
                   "SELECT entity_type, entity_id, main_artist_id, featured_artist_id, credit_text, "
                   "normalized_credit FROM artist_credits ORDER BY 1, 2, 3, 4") +
               "\n" +
               database.query("SELECT entity_id, entity_type, title, artists, album, terms FROM search_fts "
                              "ORDER BY 1, 2") +
               "\n" +
               database.query("SELECT revision, entity_type, entity_id, operation FROM library_changes "
                              "ORDER BY revision, entity_type, entity_id, operation") +
               "\n" + database.query("SELECT revision FROM library_state");
    }
};

} // namespace

TEST_F(DerivedRowsTest, AlbumsAndArtistsFollowTheTracks) {
    auto builder = scan();
    builder.file("1.flac", {{"a", "P", "Alpha", "Band", 0, "unknown", 1, 1}}, 500)
        .file("2.flac", {{"b", "P", "Alpha", "Band", 1999, " Rock ", 2, 1}}, 900)
        .file("3.flac", {{"c", "P", "Alpha", "Band", 2005, "Pop", 1, 2}}, 700)
        // Album artist present but empty: no artist, album without artist.
        .file("4.flac", {{"d", "Solo", "Beta", "", {}, {}, 0, 1}}, 100)
        // No album title: contributes its performer only.
        .file("5.flac", {{"e", "Loner", {}, {}, {}, {}, 0, 1}}, 100);
    commit(builder);
    EXPECT_EQ(
        rows("SELECT a.title, COALESCE(r.name, '-'), a.release_year, a.genre, a.disc_count, a.added_at FROM "
             "albums a LEFT JOIN artists r ON r.id = a.artist_id ORDER BY a.title"),
        "Alpha|Band|1999|Rock|2|900.0\nBeta|-|NULL|NULL|0|100.0");
    EXPECT_EQ(rows("SELECT name, canonical_name, is_collection_credit FROM artists ORDER BY name"),
              "Band|band|0\nLoner|loner|0");
    // Every artist has exactly one 'local' alias.
    EXPECT_EQ(
        rows("SELECT r.name, a.alias, a.normalized_alias, a.source FROM artist_aliases a JOIN artists r ON "
             "r.id = a.artist_id ORDER BY r.name"),
        "Band|Band|band|local\nLoner|Loner|loner|local");
    EXPECT_EQ(rows("SELECT id FROM albums WHERE title = 'Alpha'"),
              CanonicalMetadata::albumID("Alpha", std::string("Band")).uuidString());
}

TEST_F(DerivedRowsTest, CreditsOfCollaborativeCredits) {
    auto builder = scan();
    builder.file("1.flac", {{"Duet", "A feat. B", "Together", "A feat. B", {}, {}, 1, 1}})
        .file("2.flac", {{"Other", "A", "Own", "A", {}, {}, 1, 1}})
        .file("3.flac", {{"Else", "B", "Hers", "B", {}, {}, 1, 1}})
        .file("4.flac", {{"Lonely", "C feat. D", {}, {}, {}, {}, 1, 1}})
        .file("5.flac", {{"Plain", "A", "Own", "A", {}, {}, 1, 2}});
    commit(builder);
    EXPECT_EQ(credits(), "album|Together|A|B|A feat. B|a feat. b\n"
                         "track|Duet|A|B|A feat. B|a feat. b\n"
                         "track|Lonely|C feat. D|-|C feat. D|c feat. d");
    EXPECT_EQ(rows("SELECT is_collection_credit FROM artists WHERE name = 'A feat. B'"), "1");
}

TEST_F(DerivedRowsTest, EnrichmentSurvivesUpsertsAndRebuilds) {
    auto builder = scan();
    builder.song("1.flac", "One", "Alpha", "Band");
    commit(builder);
    const auto artwork = UUID::random().uuidString();
    db.exec("UPDATE albums SET mbid = 'album-mbid', artwork_id = '" + artwork +
            "', enriched_release_year = 1990, enriched_flags = 5, suggestion_flags = 2;"
            "UPDATE artists SET mbid = 'artist-mbid', enriched_artwork_id = '" +
            artwork + "', enriched_flags = 10;");
    const std::string albumColumns = "SELECT mbid, artwork_id, enriched_release_year, enriched_flags, "
                                     "suggestion_flags, release_year FROM albums";
    const std::string artistColumns = "SELECT mbid, enriched_artwork_id, enriched_flags FROM artists";

    // An incremental upsert (the year changes) keeps what enrichment added.
    auto changed = scan();
    changed.file("1.flac", {{"One", "Band", "Alpha", "Band", 2010, "Rock", 1, 1}}, 2000);
    commit(changed);
    EXPECT_EQ(rows(albumColumns), "album-mbid|" + artwork + "|1990|5|2|2010");
    EXPECT_EQ(rows(artistColumns), "artist-mbid|" + artwork + "|10");

    // So does the full rebuild, the artist's MusicBrainz identifier included.
    db.exec("UPDATE library_state SET derived_index_version = 1;");
    commit(changed);
    EXPECT_EQ(rows(albumColumns), "album-mbid|" + artwork + "|1990|5|2|2010");
    EXPECT_EQ(rows(artistColumns), "artist-mbid|" + artwork + "|10");
    EXPECT_EQ(rows("SELECT derived_index_version FROM library_state"), "2");
}

// The same library reached by a run of incremental commits and by one full rebuild gives the same
// derived rows, credits and search documents. Each step is also committed to a second database
// through a store opened afresh, which reads every row instead of reusing what its last commit left:
// both databases must agree row for row, change log included, after every step. Between steps, rows
// written behind the committing store's back (another connection, or raw statements on its own)
// must be seen by its next commit.
TEST_F(DerivedRowsTest, IncrementalAndFullRebuildAgree) {
    const std::vector<std::vector<Tags>> albums = {
        {{"Intro", "A feat. B", "Together", "A feat. B", 2001, "Pop", 1, 1},
         {"Outro", "A", "Together", "A feat. B", 2002, "Jazz", 1, 2}},
        {{"Solo", "A", "Own", {}, 1999, "unknown", 2, 1}},
        {{"Hers", "B", "Hers", "B", {}, {}, 1, 1}},
        {{"Loose", "C & D", {}, {}, {}, {}, 0, 3}},
        // A cue sheet's album, cut from one file.
        {{"Part 1", "E", "Suite", "E", 1980, "Classical", 1, 1},
         {"Part 2", "E", "Suite", "E", 1980, "Classical", 1, 2},
         {"Part 3", "E", "Suite", "E", 1980, "Classical", 1, 3}},
        // Two files of one album whose genres differ: the album's genre depends on track order.
        {{"Left", "F", "Halves", "F", 2010, "Rock", 1, 1}},
        {{"Right", "F", "Halves", "F", 2011, "Blues", 1, 2}},
    };
    // From step 9 on only the file a step changes gets a new date, as a rescan would see it.
    constexpr int kSteps = 12;
    const auto changedAt = [](int step, std::size_t index) {
        return (step == 9 && index == 2) || (step == 10 && index == 4) || (step == 11 && index == 0);
    };
    const auto build = [&](int step, const UUID& rootID) {
        ScanBuilder builder(rootID);
        for (std::size_t i = 0; i < albums.size(); ++i) {
            if (step == 1 && i == 2) continue; // "Hers" vanishes for a while
            if (step >= 7 && i == 3) continue; // a track removed
            auto tags = albums[i];
            if (step >= 2 && i == 0) tags[0].genre = "Soul";          // tag edit
            if (step >= 3 && i == 1) tags[0].albumArtist = "B";       // album artist changed
            if (step >= 4 && i == 6) tags[0].albumTitle = "Together"; // moved to another album
            if (step >= 5 && i == 2) tags[0].albumArtist = tags[0].performer = "Bea"; // artist renamed
            if (step >= 6 && i == 5) tags[0].albumArtist = tags[0].performer = "f";   // same artist, new case
            if (step >= 8 && i == 4) {                                                // the sheet changed
                tags[1].title = "Part Two";
                tags.pop_back();
            }
            if (step >= 9 && i == 2) tags[0].albumTitle = "Elsewhere"; // an album loses its last track
            if (step >= 10 && i == 4) tags[0].genre = "Baroque";       // a cut file's track
            if (step >= 11 && i == 0) tags[0].year = 2003;             // after new artwork
            builder.file("f" + std::to_string(i) + ".flac", tags,
                         step < 9 ? 1000 + step : (changedAt(step, i) ? 1000 + step : 1008));
        }
        return builder;
    };

    const auto freshFile = folder / "fresh.sqlite";
    const auto freshRoot = SQLiteLibraryStore(freshFile).rootID(folder / "music");
    RawDatabase fresh(freshFile);
    // Both databases get the same scan (same identifiers), each under its own root.
    const auto commitBoth = [&](int step) {
        auto result = build(step, root).result();
        ::testing::internal::CaptureStdout();
        store.commitScanSummary(result, root, false, std::nullopt);
        for (auto& asset : result.assets)
            asset.rootID = freshRoot;
        SQLiteLibraryStore(freshFile).commitScanSummary(result, freshRoot, false, std::nullopt);
        ::testing::internal::GetCapturedStdout();
    };
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step == 4) {
            // Another connection rewrites a tag without raising the revision.
            for (auto* database : {&db, &fresh})
                database->exec("UPDATE logical_tracks SET genre = 'Metal' WHERE title = 'Solo';");
        }
        if (step == 5) {
            // Post-scan artwork work writes columns the commit does not compare.
            store.markEmbeddedArtworkAbsent(root, {"f1.flac"});
            SQLiteLibraryStore(freshFile).markEmbeddedArtworkAbsent(freshRoot, {"f1.flac"});
        }
        if (step == 6) {
            // So does the committing store's own connection, and a cut file loses its flag.
            for (auto* database : {&db, &fresh})
                database->exec(
                    "BEGIN; UPDATE logical_tracks SET title = 'Stale' WHERE title = 'Left'; COMMIT;");
            store.execute("UPDATE assets SET cue_backed = 0;");
            fresh.exec("UPDATE assets SET cue_backed = 0;");
        }
        if (step == 11) {
            // Post-scan artwork work gives albums a cover between two commits.
            const auto artwork = UUID::random();
            const auto asset = *UUID::parse(rows("SELECT id FROM assets WHERE relative_path = 'f0.flac'"));
            store.assignArtworkToUnresolvedAlbums(artwork, asset);
            SQLiteLibraryStore(freshFile).assignArtworkToUnresolvedAlbums(artwork, asset);
        }
        commitBoth(step);
        ASSERT_EQ(state(db), state(fresh));
    }
    EXPECT_EQ(rows("SELECT genre FROM logical_tracks WHERE title = 'Solo'"), "unknown");
    EXPECT_EQ(count("logical_tracks WHERE title = 'Stale'"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM assets WHERE cue_backed = 1"), "2");

    const auto incremental = state(db);
    db.exec("UPDATE library_state SET derived_index_version = 0;");
    ::testing::internal::CaptureStdout();
    commit(build(kSteps - 1, root));
    ::testing::internal::GetCapturedStdout();
    // The rebuild raises no revision and logs no change: everything else is as before.
    EXPECT_EQ(state(db), incremental);
    EXPECT_NE(incremental.find("Soul"), std::string::npos);
    EXPECT_NE(incremental.find("Part Two"), std::string::npos);
}

// A one-file rescan committed as a watcher sends it (a merge scoped to the file, through a store
// opened just before, as a one-shot command does) leaves the same rows, change log included, as the
// same change delivered as a whole-root scan. Each case says whether the file's scoped commit may
// settle it on its own or must hand it to the full commit.
TEST_F(DerivedRowsTest, ScopedOneFileCommitsAgreeWithWholeRootCommits) {
    std::vector<std::vector<Tags>> files = {
        {{"Intro", "A feat. B", "Together", "A feat. B", 2001, "Pop", 1, 1}},
        {{"Outro", "A", "Together", "A feat. B", 2002, "Jazz", 1, 2}},
        {{"Solo", "A", "Own", {}, 1999, "unknown", 2, 1}},
        {{"Hers", "B", "Hers", "B", {}, {}, 1, 1}},
        {{"Part 1", "E", "Suite", "E", 1980, "Classical", 1, 1},
         {"Part 2", "E", "Suite", "E", 1980, "Classical", 1, 2},
         {"Part 3", "E", "Suite", "E", 1980, "Classical", 1, 3}},
        {{"Left", "F", "Halves", "F", 2010, "Rock", 1, 1}},
        {{"Right", "F", "Halves", "F", 2011, "Blues", 1, 2}},
    };
    struct Case {
        const char* what;
        std::size_t file;
        void (*edit)(std::vector<Tags>&);
        bool scoped;
        double age = 1;             // how much newer the file becomes
        bool foundByRescan = false; // a whole-root rescan found this one file changed
    };
    const std::vector<Case> cases = {
        // An older date than the album's other file: the album's date stays (the touch path leaves
        // album rows alone, where the full commit would move the album's date to a newer one).
        {"touched only", 5, [](std::vector<Tags>&) {}, true, -0.5},
        {"touched, found by a whole-root rescan", 5, [](std::vector<Tags>&) {}, true, 1, true},
        {"the genre of an album's first track", 5, [](std::vector<Tags>& t) { t[0].genre = "Soul"; }, true},
        {"a cue sheet's year", 4,
         [](std::vector<Tags>& t) {
             for (auto& tags : t)
                 tags.year = 1981;
         },
         true},
        {"a cue sheet loses a track", 4, [](std::vector<Tags>& t) { t.pop_back(); }, true},
        {"a cut file becomes a plain one", 4, [](std::vector<Tags>& t) { t.resize(1); }, true},
        {"a retitled track with a featured credit", 0, [](std::vector<Tags>& t) { t[0].title = "Prelude"; },
         true},
        {"a track moves to an album with a featured credit", 6,
         [](std::vector<Tags>& t) {
             t[0].albumTitle = "Together";
             t[0].albumArtist = "A feat. B";
         },
         true},
        {"a new performer (a new artist)", 2, [](std::vector<Tags>& t) { t[0].performer = "G"; }, false},
        {"an album loses its last track", 3, [](std::vector<Tags>& t) { t[0].albumTitle = "Elsewhere"; },
         false},
    };
    std::vector<double> modified(files.size(), 1000);
    const auto wholeResult = [&](const UUID& rootID) {
        ScanBuilder builder(rootID);
        for (std::size_t i = 0; i < files.size(); ++i)
            builder.file("f" + std::to_string(i) + ".flac", files[i], modified[i]);
        return builder.result();
    };

    const auto scopedFile = folder / "scoped.sqlite";
    const auto scopedRoot = SQLiteLibraryStore(scopedFile).rootID(folder / "music");
    RawDatabase scoped(scopedFile);
    const auto underRoot = [](LibraryScanResult result, const UUID& rootID) {
        for (auto& asset : result.assets)
            asset.rootID = rootID;
        return result;
    };
    {
        const auto first = wholeResult(root);
        ::testing::internal::CaptureStdout();
        store.commitScanSummary(first, root, false, std::nullopt);
        SQLiteLibraryStore(scopedFile)
            .commitScanSummary(underRoot(first, scopedRoot), scopedRoot, false, std::nullopt);
        ::testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(state(db), state(scoped));

    for (const auto& change : cases) {
        SCOPED_TRACE(change.what);
        change.edit(files[change.file]);
        modified[change.file] += change.age;
        const auto whole = wholeResult(root);
        const auto path = "f" + std::to_string(change.file) + ".flac";
        // The one file's rows, with the identifiers the whole-root result gives them.
        LibraryScanResult one;
        for (const auto& asset : whole.assets)
            if (asset.relativePath == path) one.assets.push_back(asset);
        ASSERT_EQ(one.assets.size(), 1u);
        for (const auto& track : whole.logicalTracks)
            if (track.assetID == one.assets.front().id) one.logicalTracks.push_back(track);
        if (change.foundByRescan) one.soleChangedPath = path;

        ::testing::internal::CaptureStdout();
        store.commitScanSummary(whole, root, false, std::nullopt);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        const auto summary = SQLiteLibraryStore(scopedFile)
                                 .commitScanSummary(underRoot(one, scopedRoot), scopedRoot, true,
                                                    std::vector{LibraryAffectedScope::file(path)});
        const auto output = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(summary.changes.empty());
        // The full commit prints its progress; the scoped ones print nothing.
        EXPECT_EQ(output.find("[COMMIT]") == std::string::npos, change.scoped);
        ASSERT_EQ(state(db), state(scoped));
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM assets WHERE cue_backed = 1"), "0");
}

// A commit replaces the index rows of the documents it changes, one row per document, whether it
// changes a few (looked up one by one) or many (found in one pass over the index).
TEST_F(DerivedRowsTest, ChangedSearchDocumentsKeepOneRowEach) {
    for (const int files : {3, 1100}) {
        SCOPED_TRACE(files);
        const auto build = [&](const std::string& prefix) {
            auto builder = scan();
            for (int i = 0; i < files; ++i)
                builder.song(std::to_string(i) + ".flac", prefix + std::to_string(i),
                             "Album " + std::to_string(i % 7), "Band");
            return builder;
        };
        ::testing::internal::CaptureStdout();
        commit(build("Old "));
        // Retitled tracks are deleted and written anew: two documents each.
        const auto changed = commit(build("New "));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ofKind(changed.changes, LibraryEntityType::track, LibraryChangeOperation::delete_).size(),
                  static_cast<std::size_t>(files));
        EXPECT_EQ(
            rows("SELECT COUNT(*), COUNT(DISTINCT entity_id) FROM search_fts WHERE entity_type = 'track'"),
            std::to_string(files) + "|" + std::to_string(files));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM search_fts WHERE title LIKE 'Old %'"), "0");
        EXPECT_EQ(rows("SELECT COUNT(*) FROM search_fts f JOIN logical_tracks t ON t.id = f.entity_id "
                       "WHERE f.title = t.title"),
                  std::to_string(files));
        EXPECT_EQ(count("search_fts WHERE entity_type = 'album'"), std::min(files, 7));
        // The first commit rebuilt every document, its entity index included.
        EXPECT_EQ(count("sqlite_master WHERE type = 'index' AND name = 'search_fts_content_entity'"), 1);
        ::testing::internal::CaptureStdout();
        commit(LibraryScanResult{}, root);
        ::testing::internal::GetCapturedStdout();
    }
}

namespace {

// Interrupts the write connection once the stored-album read of a rebuild has run a while, so that
// read fails part-way, as an I/O error or corruption would make it.
struct AlbumReadInterrupter {
    sqlite3* connection;
    int ticks = 0;
    bool fired = false;

    static int onProgress(void* context) {
        auto& self = *static_cast<AlbumReadInterrupter*>(context);
        for (sqlite3_stmt* statement = sqlite3_next_stmt(self.connection, nullptr); statement != nullptr;
             statement = sqlite3_next_stmt(self.connection, statement))
            if (const char* sql = sqlite3_sql(statement);
                sql != nullptr && sqlite3_stmt_busy(statement) &&
                std::string_view(sql).starts_with("SELECT id, added_at, artwork_id") && ++self.ticks > 40) {
                self.fired = true;
                return 1;
            }
        return 0;
    }
};

} // namespace

TEST_F(DerivedRowsTest, ARebuildWhoseReadFailsPartWayChangesNothing) {
    auto builder = scan();
    for (int album = 0; album < 12; ++album)
        builder.file(std::to_string(album) + ".flac",
                     {{"t", "P", "Album " + std::to_string(album), "Band", {}, {}, 1, 1}}, 500);
    commit(builder);
    db.exec("UPDATE albums SET mbid = 'mbid-' || title;");
    const auto stored = rows("SELECT id, title, mbid, added_at FROM albums ORDER BY id");
    // A stale derived version makes the next commit rebuild the album and artist tables.
    db.exec("UPDATE library_state SET derived_index_version = 0;");
    const auto revision = rows("SELECT revision FROM library_state");

    AlbumReadInterrupter interrupter{store.database()};
    sqlite3_progress_handler(store.database(), 1, &AlbumReadInterrupter::onProgress, &interrupter);
    auto changed = scan();
    for (int album = 0; album < 12; ++album)
        changed.file(std::to_string(album) + ".flac",
                     {{"t2", "P", "Album " + std::to_string(album), "Band", {}, {}, 1, 1}}, 500);
    EXPECT_THROW(commit(changed), SQLiteLibraryStore::StoreError);
    sqlite3_progress_handler(store.database(), 0, nullptr, nullptr);

    EXPECT_TRUE(interrupter.fired);
    EXPECT_EQ(rows("SELECT id, title, mbid, added_at FROM albums ORDER BY id"), stored);
    EXPECT_EQ(rows("SELECT revision FROM library_state"), revision);
    EXPECT_EQ(rows("SELECT DISTINCT title FROM logical_tracks"), "t");
}
