/*
 * Commits scans to a library store on a SQLite file and checks what is written, what is returned
 * and what must stay as it was. A test describes files with a ScanBuilder, commits them, and
 * compares the returned revision and changes with rows read by SQL. Later commits in a test build
 * on the rows left by earlier ones, so their order matters. Where two ways of writing must agree,
 * a second store or a direct SQL statement supplies the other result.
 */
#include "Library/LibraryTestSupport.hpp"

#include <gmock/gmock.h>

#include <utility>

using namespace tolvar;
using namespace tolvar::testing;
using ::testing::HasSubstr;
using Op = LibraryChangeOperation;
using Type = LibraryEntityType;

namespace {

class ScanCommitTest : public LibraryStoreTest {
protected:
    ScanBuilder library() {
        auto builder = scan();
        // Two songs share the album "First" by Nova and one is alone on "Second" by Kite, which
        // makes 3 assets, 3 tracks, 2 albums and 2 artists. Each call starts a new builder, so
        // committing library() twice is a rescan of the same files, not the same records sent
        // again.
        builder.song("a/one.flac", "One", "First", "Nova", 1)
            .song("a/two.flac", "Two", "First", "Nova", 2)
            .song("b/three.flac", "Three", "Second", "Kite", 1);
        return builder;
    }
};

} // namespace

TEST_F(ScanCommitTest, RescanKeepsIdentifiersAndChangesNothing) {
    const auto first = commit(library());
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(ofKind(first.changes, Type::asset, Op::upsert).size(), 3u);
    EXPECT_EQ(ofKind(first.changes, Type::album, Op::upsert).size(), 2u);
    // The returned changes keep revision 0; only the stored rows carry the number of the commit,
    // here 1. A caller that needs the revision has to take it from the result, not from a change.
    for (const auto& change : first.changes)
        EXPECT_EQ(change.revision, 0);
    EXPECT_EQ(rows("SELECT DISTINCT revision FROM library_changes"), "1");
    EXPECT_EQ(count("library_changes"), static_cast<std::int64_t>(first.changes.size()));
    const auto assetsBefore = rows("SELECT id, relative_path FROM assets ORDER BY id");
    const auto tracksBefore = rows("SELECT id, title FROM logical_tracks ORDER BY id");

    // Every identifier of the rescan is new; the stored ones stay, nothing changes, nothing is printed.
    ::testing::internal::CaptureStdout();
    const auto again = commit(library());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(again.revision, 1);
    EXPECT_TRUE(again.changes.empty());
    EXPECT_EQ(rows("SELECT id, relative_path FROM assets ORDER BY id"), assetsBefore);
    EXPECT_EQ(rows("SELECT id, title FROM logical_tracks ORDER BY id"), tracksBefore);
    EXPECT_EQ(count("library_changes"), static_cast<std::int64_t>(first.changes.size()));
}

TEST_F(ScanCommitTest, FirstCommitAtAnOldDerivedVersionRebuildsWithoutRaisingTheRevision) {
    commit(library());
    // The files stay the same, so only the version set to 0 calls for a rebuild. With the derived
    // tables emptied too, the counts below can only come from rows written by the second commit.
    db.exec(
        "UPDATE library_state SET derived_index_version = 0; DELETE FROM albums; DELETE FROM artist_aliases; "
        "DELETE FROM artists; DELETE FROM search_fts;");
    ::testing::internal::CaptureStdout();
    const auto result = commit(library());
    const auto output = ::testing::internal::GetCapturedStdout();
    // Rebuilt rows do not count as changes: the album and artist tables are filled again, yet the
    // output and the result report none and the revision stays 1.
    EXPECT_EQ(output, "[COMMIT] snapshot delta written (tracks=3 assets=3 changes=0)\n"
                      "[COMMIT] derived index updated\n"
                      "[COMMIT] done revision=1 changes=0\n");
    EXPECT_EQ(result.revision, 1);
    EXPECT_TRUE(result.changes.empty());
    EXPECT_EQ(rows("SELECT derived_index_version FROM library_state"), "2");
    EXPECT_EQ(count("albums"), 2);
    EXPECT_EQ(count("artists"), 2);
    EXPECT_EQ(count("artist_aliases"), 2);
    EXPECT_EQ(count("search_fts"), 7); // 3 tracks, 2 albums, 2 artists
}

TEST_F(ScanCommitTest, ChangesComeInEightGroupsInOrder) {
    commit(library());
    // one.flac grows (asset upsert), three.flac goes (asset, track, album and artist deletes), a new
    // file adds a track, album and artist, and two.flac is retitled (track delete and upsert).
    auto next = scan();
    next.file("a/one.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}}, 1000, 9999)
        .song("a/two.flac", "Two (Live)", "First", "Nova", 2)
        .song("c/four.flac", "Four", "Third", "Lumen", 1);
    const auto result = commit(next);
    EXPECT_EQ(result.revision, 2);
    // Runs of equal type and operation collapse into one entry, so the list has eight entries only
    // if each group is unbroken. Two asset upserts and an asset delete give (asset, upsert),
    // (asset, delete); another asset upsert after them would add a third entry and fail the
    // comparison.
    std::vector<std::pair<Type, Op>> groups;
    for (const auto& change : result.changes)
        if (groups.empty() || groups.back() != std::make_pair(change.entityType, change.operation))
            groups.emplace_back(change.entityType, change.operation);
    const std::vector<std::pair<Type, Op>> expected{{Type::asset, Op::upsert},  {Type::asset, Op::delete_},
                                                    {Type::track, Op::upsert},  {Type::track, Op::delete_},
                                                    {Type::artist, Op::upsert}, {Type::artist, Op::delete_},
                                                    {Type::album, Op::upsert},  {Type::album, Op::delete_}};
    EXPECT_EQ(groups, expected);
    // The stored rows carry the new revision, in the order of the list.
    const auto stored = store.changes(1, 100);
    // The size is asserted first because the loop reads both lists with the same index.
    ASSERT_EQ(stored.size(), result.changes.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].revision, 2);
        EXPECT_EQ(stored[i].entityID, result.changes[i].entityID);
    }
}

TEST_F(ScanCommitTest, IdentityRulesAcrossRescans) {
    commit(library());
    const auto oneAsset = assetID("a/one.flac");
    const auto oneTrack = trackID("One");
    const auto twoTrack = trackID("Two");
    const auto threeAsset = assetID("b/three.flac");

    // Genre changes keep every identifier; a retitle replaces the track identifier; a moved file
    // is a new asset with new tracks.
    auto next = scan();
    next.file("a/one.flac", {{"One", "Nova", "First", "Nova", 2001, "Jazz", 1, 1}})
        .song("a/two.flac", "Deux", "First", "Nova", 2)
        .song("moved/three.flac", "Three", "Second", "Kite", 1);
    const auto result = commit(next);
    EXPECT_EQ(assetID("a/one.flac"), oneAsset);
    EXPECT_EQ(trackID("One"), oneTrack);
    EXPECT_EQ(rows("SELECT genre FROM logical_tracks WHERE title = 'One'"), "Jazz");
    EXPECT_NE(trackID("Deux"), twoTrack);
    // A lookup without a matching row gives an empty string, so this says that no track is called
    // "Two" any more.
    EXPECT_EQ(trackID("Two"), "");
    EXPECT_NE(assetID("moved/three.flac"), threeAsset);
    EXPECT_EQ(assetID("b/three.flac"), "");

    // Keeping an identifier does not make a change silent: the genre of "One" is new, so the track
    // must be announced as an upsert under its old identifier.
    const auto upserted = ofKind(result.changes, Type::track, Op::upsert);
    EXPECT_TRUE(std::any_of(upserted.begin(), upserted.end(),
                            [&](const LibraryChange& c) { return c.entityID.uuidString() == oneTrack; }));
    const auto deleted = ofKind(result.changes, Type::track, Op::delete_);
    EXPECT_TRUE(std::any_of(deleted.begin(), deleted.end(),
                            [&](const LibraryChange& c) { return c.entityID.uuidString() == twoTrack; }));
    // The album "First" takes the first track's genre, so it changed too.
    EXPECT_EQ(ofKind(result.changes, Type::album, Op::upsert).size(), 1u);
}

// Tracks stored with disc 0 get the number of their disc folder on the next commit and keep their
// identifiers, whichever way the commit goes; a disc number that is no folder's is a new identity.
TEST(DiscFolderIdentityTest, TracksKeepTheirIdentifiersWhenTheirDiscFolderNumbersThem) {
    // The ways differ in what the store starts from and how much it is given: a reopened store has
    // only the file, the kept one goes on as the same object, and the last takes one path per
    // commit. The rows must come out the same.
    enum class Way { wholeCommit, keptLibrary, singleFiles };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"whole commit of a store just opened", Way::wholeCommit},
        {"few files changed under the kept library", Way::keptLibrary},
        {"one file at a time", Way::singleFiles},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryDirectory folder;
        const auto file = folder / "library.sqlite";
        // Held in an optional so that one case can close the store and open another on the same
        // file. The root identifier is used with both, so it must outlive the first store.
        std::optional<SQLiteLibraryStore> store(std::in_place, file);
        const auto root = store->rootID(folder / "music");
        RawDatabase db(file);
        // The file name serves as the title. Files in "Box/Disc 1/" get disc 1 whatever is passed;
        // the others get the argument. With 0 first and 2 later, a.flac and b.flac move to the
        // number of their folder "Disc 2", while d.flac moves to a number that its folder "Bonus"
        // does not state.
        const auto build = [&](std::int64_t disc, const std::vector<std::string>& paths) {
            ScanBuilder builder(root);
            for (const auto& path : paths)
                builder.file(path, {{path.substr(path.rfind('/') + 1), "Nova", "Box", "Nova", 2001, "Rock",
                                     path.rfind("Box/Disc 1/", 0) == 0 ? 1 : disc, 1}});
            return builder;
        };
        const std::vector<std::string> paths{"Box/Disc 1/c.flac", "Box/Disc 2/a.flac", "Box/Disc 2/b.flac",
                                             "Box/Bonus/d.flac"};
        const auto ids = [&] {
            return db.query("SELECT title, id FROM logical_tracks WHERE title != 'd.flac' ORDER BY title");
        };
        const auto idOf = [&](const std::string& title) {
            return db.query("SELECT id FROM logical_tracks WHERE title = '" + title + "'");
        };
        store->commitScanSummary(build(0, paths).result(), root, false, std::nullopt);
        const auto before = ids();
        const auto bonus = idOf("d.flac");

        if (testCase.way == Way::wholeCommit) store.emplace(file); // keeps no library
        if (testCase.way == Way::singleFiles) {
            // Each commit is a merge scoped to its own path, so the other files stay stored
            // although the scan does not mention them. The new disc numbers thus arrive one file
            // at a time.
            for (const auto& path : paths)
                store->commitScanSummary(build(2, {path}).result(), root, true,
                                         std::vector{LibraryAffectedScope::file(path)});
        } else {
            ::testing::internal::CaptureStdout();
            store->commitScanSummary(build(2, paths).result(), root, false, std::nullopt);
            ::testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(db.query("SELECT title, disc_number FROM logical_tracks ORDER BY title"),
                  "a.flac|2\nb.flac|2\nc.flac|1\nd.flac|2");
        EXPECT_EQ(ids(), before);
        EXPECT_NE(idOf("d.flac"), bonus);
        EXPECT_EQ(db.query("SELECT COUNT(*) FROM logical_tracks"), "4");
        // Discs 1 and 2 are counted, and the single row shows that the folders make up one album
        // "Box" rather than one each.
        EXPECT_EQ(db.query("SELECT disc_count FROM albums"), "2");
    }
}

TEST_F(ScanCommitTest, MergeReplacesOnlyWhatTheScopesCover) {
    auto builder = scan();
    builder.song("a/x.flac", "X", "A", "Nova", 1)
        .song("a/b/y.flac", "Y", "A", "Nova", 2)
        .song("ab/z.flac", "Z", "A", "Nova", 3)
        .song("c/w.flac", "W", "A", "Nova", 4);
    commit(builder);

    // Absent or empty scopes cover nothing: an empty merge deletes nothing.
    EXPECT_TRUE(commit(LibraryScanResult{}, root, true, std::nullopt).changes.empty());
    EXPECT_TRUE(commit(LibraryScanResult{}, root, true, std::vector<LibraryAffectedScope>{}).changes.empty());
    EXPECT_EQ(count("assets"), 4);

    // A directory covers everything below it, but not a sibling whose name merely starts alike.
    commit(LibraryScanResult{}, root, true, std::vector{LibraryAffectedScope::directory("a")});
    // The scope "a" reaches a/x.flac and, one level further down, a/b/y.flac. Matching the bare
    // prefix "a" rather than the folder would take ab/z.flac with them.
    EXPECT_EQ(rows("SELECT relative_path FROM assets ORDER BY relative_path"), "ab/z.flac\nc/w.flac");

    // A vanished file under a file scope goes alone.
    commit(LibraryScanResult{}, root, true, std::vector{LibraryAffectedScope::file("c/w.flac")});
    EXPECT_EQ(rows("SELECT relative_path FROM assets"), "ab/z.flac");
    EXPECT_EQ(rows("SELECT title FROM logical_tracks"), "Z");
}

TEST_F(ScanCommitTest, MergeKeepsUnscopedTracksOfRescannedFiles) {
    auto builder = scan();
    builder.file("a.flac", {{"A1"}})
        .file("b.flac", {{"B1", {}, {}, {}, {}, {}, 1, 1}, {"B2", {}, {}, {}, {}, {}, 1, 2}});
    commit(builder);
    // b.flac comes back with one track, but lies outside the single file scope: its other track stays.
    auto next = scan();
    // B1 matches a stored track, B3 is new and B2 is absent. Outside the scopes absence does not
    // prove that a track is gone, so the merge adds B3 without deleting B2, and the file ends with
    // three tracks.
    next.file("a.flac", {{"A1"}})
        .file("b.flac", {{"B1", {}, {}, {}, {}, {}, 1, 1}, {"B3", {}, {}, {}, {}, {}, 1, 3}});
    commit(next.result(), root, true, std::vector{LibraryAffectedScope::file("a.flac")});
    EXPECT_EQ(rows("SELECT title FROM logical_tracks ORDER BY title"), "A1\nB1\nB2\nB3");
}

TEST_F(ScanCommitTest, OtherRootsAndRootRemoval) {
    const auto otherRoot = store.rootID(folder / "other");
    commit(library());
    ScanBuilder other(otherRoot);
    // "Shared" puts the album "First" and the artist Nova under both roots. The removal below
    // therefore has an album and an artist it must keep, and in "Second" and Kite an album and an
    // artist it must delete.
    other.song("x.flac", "Shared", "First", "Nova", 3).song("y.flac", "Solo", "Own", "Echo", 1);
    commit(other.result(), otherRoot);
    const auto otherRows =
        rows("SELECT id FROM assets WHERE root_id = '" + otherRoot.uuidString() + "' ORDER BY id");
    // The identifier is noted because the shared album must survive as the same row, not be
    // deleted and created again under a new one.
    const auto firstAlbum = rows("SELECT id FROM albums WHERE title = 'First'");

    // Emptying the first root removes its rows and the albums and artists only it supplied.
    const auto before = store.currentRevision();
    store.removeLibraryRoot(root);
    EXPECT_EQ(store.currentRevision(), before + 1);
    EXPECT_EQ(rows("SELECT id FROM assets ORDER BY id"), otherRows);
    EXPECT_EQ(rows("SELECT id FROM albums WHERE title = 'First'"), firstAlbum);
    EXPECT_EQ(rows("SELECT title FROM albums ORDER BY title"), "First\nOwn");
    EXPECT_EQ(rows("SELECT name FROM artists ORDER BY name"), "Echo\nNova");
    EXPECT_EQ(store.rootURL(root), std::nullopt);

    // A commit for the removed root is refused and writes nothing.
    const auto revision = store.currentRevision();
    try {
        commit(library());
        FAIL() << "a commit for a removed root went through";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::invalidScanRoots);
    }
    EXPECT_EQ(store.currentRevision(), revision);
    EXPECT_EQ(count("assets"), 2);
}

TEST_F(ScanCommitTest, RootMustBeExactlyOne) {
    const auto otherRoot = store.rootID(folder / "other");
    auto mixed = scan();
    mixed.song("a.flac", "A", "X", "Y");
    ScanBuilder other(otherRoot);
    other.song("b.flac", "B", "X", "Y");
    // An asset of the other root gives this scan two roots, while the empty result has none.
    // Without a root argument the store can only look at the assets, and both cases must end in
    // the same error.
    mixed.result().assets.push_back(other.result().assets.front());
    for (const auto& result : {mixed.result(), LibraryScanResult{}}) {
        try {
            commit(result, std::nullopt);
            FAIL();
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::invalidScanRoots);
            EXPECT_STREQ(error.what(), "A scan commit must be scoped to exactly one library root.");
        }
    }
    EXPECT_EQ(count("assets"), 0);
    // The root may also come from the assets alone.
    auto single = scan();
    single.song("a.flac", "A", "X", "Y");
    EXPECT_EQ(commit(single.result(), std::nullopt).revision, 1);
}

TEST_F(ScanCommitTest, RepeatedIdentityIsStoredOnceWithTheFirstValues) {
    auto builder = scan();
    builder.file("cue.flac", {{"Part", {}, "Album", "Nova", 2001, "Rock", 1, 1},
                              {"Part", {}, "Album", "Nova", 1999, "Pop", 1, 2}});
    auto& tracks = builder.result().logicalTracks;
    // With number and segment taken from the first track, the two differ only in year and genre.
    // They then count as one identity, and the later 1999 and "Pop" are dropped.
    tracks[1].trackNumber = 1;
    tracks[1].segmentStartSeconds = tracks[0].segmentStartSeconds;
    tracks[1].segmentEndSeconds = tracks[0].segmentEndSeconds;
    commit(builder);
    EXPECT_EQ(rows("SELECT title, release_year, genre FROM logical_tracks"), "Part|2001|Rock");
    // The one track that is stored is still virtual, so the file keeps its flag although only one
    // of its two entries is left.
    EXPECT_EQ(rows("SELECT cue_backed FROM assets"), "1");
}

TEST_F(ScanCommitTest, CueFlagFollowsTheTracks) {
    auto builder = scan();
    builder.file("cue.flac", {{"A"}, {"B"}}).file("plain.flac", {{"C"}}).file("none.flac", {});
    builder.file("mixed.flac", {{"D"}, {"E"}});
    // The last track is E, because mixed.flac was added last; another file added before this line
    // would have the wrong track changed. The file now has one virtual track and one that is not.
    builder.result().logicalTracks.back().isVirtual = false;
    commit(builder);
    // The flag needs at least one track, and all of them virtual. Only cue.flac meets that:
    // mixed.flac has one of two, none.flac has no tracks, and the single track of plain.flac is
    // not virtual.
    EXPECT_EQ(rows("SELECT relative_path, cue_backed FROM assets ORDER BY relative_path"),
              "cue.flac|1\nmixed.flac|0\nnone.flac|0\nplain.flac|0");
}

// Only flags that change are written; the flags left are those of clearing every flag and setting
// the grouped ones, stale stored flags included.
TEST_F(ScanCommitTest, CueFlagMatchesClearingAndSettingEveryFlag) {
    auto builder = scan();
    builder.file("cue.flac", {{"A"}, {"B"}}).file("plain.flac", {{"C"}}).file("none.flac", {});
    builder.file("mixed.flac", {{"D"}, {"E"}});
    builder.result().logicalTracks.back().isVirtual = false;
    commit(builder);
    // Turns each stored flag to its opposite: cue.flac goes to 0, the other three to 1. The scan
    // says the same about these files as before, so the commit must notice the stale flags by
    // itself.
    db.exec("UPDATE assets SET cue_backed = CASE relative_path WHEN 'cue.flac' THEN 0 ELSE 1 END;");
    builder.file("late.flac", {{"F"}, {"G"}});
    commit(builder);
    const auto stored = rows("SELECT relative_path, cue_backed FROM assets ORDER BY relative_path");
    EXPECT_EQ(stored, "cue.flac|1\nlate.flac|1\nmixed.flac|0\nnone.flac|0\nplain.flac|0");
    db.exec("UPDATE assets SET cue_backed = 0;");
    // States the rule as one plain query: the sum of is_virtual equals the count only if each
    // track is virtual. That is 2 of 2 for cue.flac and 1 of 2 for mixed.flac; none.flac has no
    // tracks to group and stays at 0.
    db.exec("UPDATE assets SET cue_backed = 1 WHERE id IN (SELECT asset_id FROM logical_tracks GROUP BY "
            "asset_id HAVING COUNT(*) > 0 AND SUM(is_virtual) = COUNT(*));");
    EXPECT_EQ(rows("SELECT relative_path, cue_backed FROM assets ORDER BY relative_path"), stored);
}

TEST_F(ScanCommitTest, AFailedWriteLeavesEverythingAsItWas) {
    commit(library());
    const auto snapshot = [&] {
        return rows("SELECT id, byte_count FROM assets ORDER BY id") + rows("SELECT * FROM library_changes") +
               rows("SELECT revision FROM library_state") + rows("SELECT id, title FROM albums ORDER BY id");
    };
    const auto before = snapshot();
    // The trigger fails the first insert into the change log. The scan also moves one.flac to
    // another album and leaves out two files, so whatever was already written for that has to be
    // rolled back.
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON library_changes BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto next = scan();
    next.song("a/one.flac", "One", "Renamed", "Nova", 1);
    try {
        commit(next);
        FAIL();
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::sqlite);
        EXPECT_THAT(error.what(), HasSubstr("refused"));
    }
    EXPECT_EQ(snapshot(), before);
    // The connection is usable again: no transaction was left open.
    db.exec("DROP TRIGGER refuse;");
    // The failed attempt used up no number: the first commit took revision 1, and this one gets 2.
    EXPECT_EQ(commit(next).revision, 2);
}

TEST_F(ScanCommitTest, CommitsPruneTheChangeLog) {
    // The row's time lies far before that of the rows the commit adds, so pruning must take this
    // one and leave those.
    db.exec(
        "INSERT INTO library_changes (revision, entity_type, entity_id, operation, changed_at) VALUES (0, "
        "'track', 'X', 'upsert', 1000);");
    commit(library());
    EXPECT_EQ(count("library_changes WHERE changed_at = 1000"), 0);
    EXPECT_GT(count("library_changes"), 0);
}

TEST_F(ScanCommitTest, AppendChanges) {
    // An empty list writes nothing and returns the revision as it stands, which is 0 in a new
    // store.
    EXPECT_EQ(store.appendChanges({}), 0);
    EXPECT_EQ(count("library_changes"), 0);
    const auto id = UUID::random();
    // The 7 in the change is ignored: the row is stored under the next revision, 1, which is also
    // what the call returns.
    EXPECT_EQ(store.appendChanges({LibraryChange{7, Type::artwork, id, Op::upsert}}), 1);
    EXPECT_EQ(rows("SELECT revision, entity_type, entity_id, operation FROM library_changes"),
              "1|artwork|" + id.uuidString() + "|upsert");
}

TEST_F(ScanCommitTest, SnapshotLoadAndReplace) {
    commit(library());
    const auto loaded = store.loadSnapshot();
    EXPECT_EQ(loaded.assets.size(), 3u);
    EXPECT_EQ(loaded.logicalTracks.size(), 3u);
    EXPECT_EQ(loaded.albums.size(), 2u);
    EXPECT_EQ(loaded.artists.size(), 2u);
    // The same files change nothing, so the snapshot returned by this commit must equal the one
    // loaded before it.
    const auto commitResult = store.commitScan(library().result(), root, false, std::nullopt);
    EXPECT_EQ(commitResult.snapshot, loaded);

    auto smaller = library().result();
    // Dropping the last asset and the last track takes out three.flac with its song, which leaves
    // the album "Second" without tracks.
    smaller.assets.pop_back();
    smaller.logicalTracks.pop_back();
    store.replaceSnapshot(smaller);
    EXPECT_EQ(count("assets"), 2);
    EXPECT_EQ(rows("SELECT title FROM albums"), "First");
    EXPECT_EQ(store.currentRevision(), 1); // the revision and change log are left alone
}

// What the probes learned about pictures: a first commit writes it with the new rows, a later one
// leaves it to the marking after the commit. Both end as marking after every commit would.
TEST_F(ScanCommitTest, FilesWithoutAPictureAreMarkedTriedAsAfterACommitAndMarking) {
    // Both stores are fed from here, so they get the same files and the same list of paths. The
    // second round adds a name with quotes, a backslash, spaces and a letter beyond ASCII, which
    // must still match its row exactly.
    const auto build = [](const UUID& rootID, bool second) {
        ScanBuilder builder(rootID);
        builder.song("a/1.flac", "One", "A", "X", 1).song("a/2.flac", "Two", "A", "X", 2);
        if (second) builder.song("b/\"1\" \\ é.flac", "Three", "B", "Y", 1);
        auto result = builder.result();
        result.pathsWithoutPicture = second ? std::vector<std::string>{"a/1.flac", "b/\"1\" \\ é.flac"}
                                            : std::vector<std::string>{"a/1.flac"};
        return result;
    };
    const std::string tried =
        "SELECT relative_path, embedded_artwork_tried FROM assets ORDER BY relative_path";

    const auto otherFile = folder / "other" / "library.sqlite";
    SQLiteLibraryStore other(otherFile);
    RawDatabase otherDatabase(otherFile);
    const auto otherRoot = other.rootID(folder / "music");
    for (const bool second : {false, true}) {
        auto result = build(root, second);
        commit(result, root);
        // Checked before the marking below, which would set the flag anyway and hide whether the
        // commit had written it.
        if (!second) {
            EXPECT_EQ(rows(tried), "a/1.flac|1\na/2.flac|0") << "written by the first commit";
        }
        store.markEmbeddedArtworkAbsent(root, result.pathsWithoutPicture);
        // The twin learns the same only through the marking.
        auto unmarked = build(otherRoot, second);
        // The exchange takes the paths out and leaves an empty list in the scan, so the twin's
        // commit learns nothing about pictures.
        const auto paths = std::exchange(unmarked.pathsWithoutPicture, {});
        other.commitScanSummary(unmarked, otherRoot, false, std::nullopt);
        other.markEmbeddedArtworkAbsent(otherRoot, paths);
        EXPECT_EQ(rows(tried), otherDatabase.query(tried));
    }
    // Spelled out as well, because two stores that both missed a file would still agree with each
    // other.
    EXPECT_EQ(rows(tried), "a/1.flac|1\na/2.flac|0\nb/\"1\" \\ é.flac|1");
}

// A first commit writes into empty tables (enough rows to build the indexes afterwards) and groups its
// change rows; a commit of the same files into a store that already holds another file takes the
// upserts. Both must leave the same rows and indexes, and the change log must list the returned
// changes in their order.
TEST_F(ScanCommitTest, FirstCommitOfManyFilesWritesTheRowsAndChangeLogInOrder) {
    const std::string indexes = "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN "
                                "('assets', 'logical_tracks') ORDER BY name";
    // Whatever the commit does with the indexes while it fills the tables, the same ones with the
    // same definitions must exist afterwards.
    const auto indexesBefore = rows(indexes);
    const auto addSongs = [](ScanBuilder& builder) {
        // Makes 60 albums of ten songs by 20 artists. Song 45, for example, is track 6 of "Album
        // 4" by "Artist 1", since 45 / 10 is 4, 45 / 30 is 1 and 45 % 10 + 1 is 6.
        for (int i = 0; i < 600; ++i)
            builder.song("m/" + std::to_string(i) + ".flac", "Song " + std::to_string(i),
                         "Album " + std::to_string(i / 10), "Artist " + std::to_string(i / 30), i % 10 + 1);
    };
    auto many = scan();
    addSongs(many);
    const auto first = commit(many);
    ASSERT_GT(first.changes.size(), 130u); // more than two groups of rows, the last one partial
    std::string expected;
    // Row ids count from 1 in the order of the returned list, so a change written out of order
    // would stand beside the wrong id and the texts would differ.
    for (std::size_t i = 0; i < first.changes.size(); ++i)
        expected += (i == 0 ? "" : "\n") + std::to_string(i + 1) + "|1|" +
                    std::string(tolvar::rawValue(first.changes[i].entityType)) + "|" +
                    first.changes[i].entityID.uuidString() + "|" +
                    std::string(tolvar::rawValue(first.changes[i].operation));
    EXPECT_EQ(rows("SELECT id, revision, entity_type, entity_id, operation FROM library_changes ORDER BY id"),
              expected);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM library_changes WHERE changed_at <= 0"), "0");
    EXPECT_EQ(count("assets"), 600);
    EXPECT_EQ(rows(indexes), indexesBefore);
    // This also has SQLite compare the index entries with their tables, which equal definitions
    // alone would not show.
    EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");

    const std::string assetRows =
        "SELECT relative_path, container, byte_count, modification_time, codec, "
        "cue_backed FROM assets WHERE relative_path LIKE 'm/%' ORDER BY relative_path";
    const std::string trackRows =
        "SELECT a.relative_path, t.track_number, t.disc_number, t.title, t.performer, t.album_title, "
        "t.album_artist, t.release_year, t.genre, t.segment_start, t.segment_end, t.is_virtual FROM "
        "logical_tracks t JOIN assets a ON a.id = t.asset_id WHERE a.relative_path LIKE 'm/%' ORDER BY "
        "a.relative_path";
    const auto otherFile = folder / "other" / "library.sqlite";
    SQLiteLibraryStore other(otherFile);
    RawDatabase otherDatabase(otherFile);
    const auto otherRoot = other.rootID(folder / "music");
    // One stored file is enough to make the tables non-empty before the 600 arrive. The same
    // builder is extended and committed again, so seed.flac is still in the scan and is not
    // deleted as missing; hence 601 files at the end.
    ScanBuilder seed(otherRoot);
    seed.song("a/seed.flac", "Seed", "Seeded", "Someone", 1);
    other.commitScanSummary(seed.result(), otherRoot, false, std::nullopt);
    addSongs(seed);
    other.commitScanSummary(seed.result(), otherRoot, false, std::nullopt);
    EXPECT_EQ(otherDatabase.query(assetRows), rows(assetRows));
    EXPECT_EQ(otherDatabase.query(trackRows), rows(trackRows));
    EXPECT_EQ(otherDatabase.query("SELECT COUNT(*) FROM assets"), "601");
}
