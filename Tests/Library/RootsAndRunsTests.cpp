/*
 * Exercises a store on a real database file: registering, replacing and removing roots, the life
 * of scan runs, the file states remembered from the last scan, the daily scan time and the daily
 * backup. The tests act through the store and check with raw SQL, or spoil rows and add triggers
 * with raw SQL and watch how the store copes. Tests on the shared fixture begin with one
 * registered root and no commit, so the revisions they expect count up from zero. The full-disk
 * and backup-path tests build their own store, the first because it has to close and reopen it.
 */
#include "Library/LastScanState.hpp"
#include "Library/LibraryTestSupport.hpp"
#include "Store/FullDisk.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <unordered_set>

using namespace tolvar;
using namespace tolvar::testing;
using ::testing::HasSubstr;
using Tags = ScanBuilder::Tags;

namespace {

// The three fixtures add nothing to their base; they sort the tests into suites that can be run by
// name.
class RootsTest : public LibraryStoreTest {};
class ScanRunsTest : public LibraryStoreTest {};
class ScheduleAndBackupTest : public LibraryStoreTest {};

} // namespace

TEST_F(RootsTest, RegistrationLookupAndOrder) {
    const auto direct = folder / "Music";
    // The folder x does not exist, so the path has to be normalised without following it on disk.
    // All spellings must lead to one row, or the same files would belong to two roots.
    const auto id = store.rootID(folder / "x" / ".." / "Music" / ".");
    EXPECT_EQ(store.rootID(direct), id);
    EXPECT_EQ(store.rootID(direct.string() + "/"), id);
    EXPECT_EQ(rows("SELECT path FROM library_roots WHERE id = '" + id.uuidString() + "'"), direct.string());
    EXPECT_EQ(store.rootURL(id), direct);
    EXPECT_EQ(store.rootURL(UUID::random()), std::nullopt);

    // Listed by identifier text, not by registration.
    const auto roots = store.libraryRoots();
    // The fixture has registered "music" and this test "Music": paths that differ in case are
    // separate roots.
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_LT(roots[0].id.uuidString(), roots[1].id.uuidString());
    const auto urls = store.rootURLs();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], roots[0].url);

    // A row whose identifier is no UUID is absent to the look-up and corrupt to the list.
    db.exec("INSERT INTO library_roots (id, path) VALUES ('nonsense', '/elsewhere');");
    // The bad row still holds the path, so the call fails instead of registering the folder a
    // second time.
    EXPECT_THROW(store.rootID("/elsewhere"), StoreError);
    // Caught by hand because the error code matters here, not just the type.
    try {
        store.libraryRoots();
        FAIL();
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
    }
}

TEST_F(RootsTest, AssetLookupAndRemoval) {
    auto builder = scan();
    builder.song("a.flac", "A", "X", "Y");
    commit(builder);
    const auto id = UUID::parse(assetID("a.flac")).value();
    const auto stored = store.asset(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->relativePath, "a.flac");
    EXPECT_EQ(stored->technical, builder.result().assets[0].technical);
    EXPECT_EQ(store.asset(UUID::random()), std::nullopt);
    // Container names are matched by case, so upper case makes the row invalid.
    db.exec("UPDATE assets SET container = 'FLAC'");
    EXPECT_EQ(store.asset(id), std::nullopt); // an invalid row reads as nothing

    db.exec("UPDATE assets SET container = 'flac'");
    store.removeLibraryRoot(UUID::random()); // unknown: nothing happens
    // The run and the artwork give the removal something to clear in those tables too; without
    // them the zero counts below would prove nothing.
    store.beginScanRun(root);
    db.exec("INSERT INTO artworks (id, root_id, relative_path, mime_type, byte_count) VALUES ('" +
            UUID::random().uuidString() + "', '" + root.uuidString() + "', 'cover.jpg', 'image/jpeg', 1)");
    store.removeLibraryRoot(root);
    // Counts cannot be negative, so a sum of zero means that each table is empty.
    EXPECT_EQ(count("assets") + count("logical_tracks") + count("albums") + count("artists"), 0);
    EXPECT_EQ(count("artworks") + count("scan_runs") + count("library_roots"), 0);
    // Revision 1 came from the commit and 2 from the removal. Neither the unknown root nor the
    // start of a run added one.
    EXPECT_EQ(store.currentRevision(), 2);

    // Removing an empty root leaves the revision alone.
    const auto empty = store.rootID(folder / "empty");
    store.removeLibraryRoot(empty);
    EXPECT_EQ(store.currentRevision(), 2);
    EXPECT_EQ(store.rootURL(empty), std::nullopt);
}

// A swap that fails on the way leaves the replaced root as it was: its tracks keep their identifiers,
// and a rescan finds them under those. A swap that goes through empties it and stores the new folder.
TEST_F(RootsTest, FailedReplacementKeepsTheRootAndItsIdentifiers) {
    // Each call describes the same two songs under new random identifiers. If the stored
    // identifiers are unchanged after such a scan is committed, the commit matched the files to
    // their existing rows.
    const auto scanOfRoot = [&] {
        auto builder = scan();
        builder.song("a.flac", "A", "X", "Y", 1).song("b.flac", "B", "X", "Y", 2);
        return builder;
    };
    commit(scanOfRoot());
    store.beginScanRun(root);
    // Pairs each asset with its track, ordered by path so that two readings can be compared as
    // plain text.
    const std::string identities =
        "SELECT a.id, a.relative_path, t.id FROM assets a JOIN logical_tracks t ON "
        "t.asset_id = a.id ORDER BY a.relative_path;";
    const auto before = rows(identities);
    const auto revision = store.currentRevision();
    const auto other = folder / "other";

    // The swap fails as it deletes the replaced root or stores the new one, or finds a root that
    // overlaps the new folder, added as the replaced root's tracks leave.
    const auto inner = other / "inner";
    // The refusal tells the two kinds of failure apart: unset means that the swap throws, set
    // means that it returns without an identifier and with this text. The overlap trigger fires
    // while the assets are being deleted, so a check made before the swap begins cannot see the
    // new root. It fires once for each of the two assets, and OR IGNORE lets the second insert of
    // the same row pass.
    const struct {
        const char* name;
        std::string trigger;
        std::optional<std::string> refusal;
    } failures[] = {
        {"delete", "BEFORE DELETE ON library_roots BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;", {}},
        {"insert", "BEFORE INSERT ON library_roots BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;", {}},
        {"overlap",
         "AFTER DELETE ON assets BEGIN INSERT OR IGNORE INTO library_roots (id, path) VALUES ('" +
             UUID::random().uuidString() + "', '" + inner.string() + "'); END;",
         "The folder " + other.string() + " contains the music root " + inner.string() +
             ", whose files would be indexed twice."},
    };
    // Each case has to end in the state it began with, since the next one compares against the
    // same identifiers and revision.
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        db.exec("CREATE TRIGGER refuse " + failure.trigger);
        if (failure.refusal) {
            const auto refused = store.replaceRoot(root, other);
            EXPECT_EQ(refused.id, std::nullopt);
            EXPECT_EQ(refused.overlap, failure.refusal);
        } else {
            // RAISE(ABORT) fails the statement that set off the trigger, and the store passes this
            // on as its own error.
            EXPECT_THROW(store.replaceRoot(root, other), StoreError);
        }
        // Dropped before the rescan, which must run without interference, and so that the next
        // case can reuse the name.
        db.exec("DROP TRIGGER refuse;");
        EXPECT_EQ(rows(identities), before);
        EXPECT_EQ(store.currentRevision(), revision);
        // A single row also shows that the root inserted by the overlap trigger was rolled back
        // with the rest, although that swap returned normally.
        EXPECT_EQ(rows("SELECT id || '|' || path FROM library_roots;"),
                  root.uuidString() + "|" + (folder / "music").string());
        EXPECT_EQ(count("scan_runs"), 1);

        commit(scanOfRoot()); // the rescan, with the fresh identifiers of a scan
        EXPECT_EQ(rows(identities), before);
        // Committing a scan that finds nothing new does not use up a revision.
        EXPECT_EQ(store.currentRevision(), revision);
    }

    const auto replacement = store.replaceRoot(root, other);
    ASSERT_TRUE(replacement.id);
    // The new folder gets an identifier of its own; references to the old root do not carry over.
    EXPECT_NE(*replacement.id, root);
    EXPECT_EQ(rows("SELECT id || '|' || path FROM library_roots;"),
              replacement.id->uuidString() + "|" + other.string());
    EXPECT_EQ(count("assets") + count("logical_tracks") + count("albums") + count("scan_runs"), 0);
    // Emptying the old root and storing the new one count as one change, so the revision rises by
    // one.
    EXPECT_EQ(store.currentRevision(), revision + 1);
}

TEST_F(ScanRunsTest, Lifecycle) {
    const auto id = store.beginScanRun(root);
    auto runs = store.latestScanRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "running");
    EXPECT_EQ(runs[0].phase, "inventory");
    // The first phase begins with the run, so both times are the same value and not two readings
    // of the clock.
    EXPECT_EQ(runs[0].phaseStartedAt, runs[0].startedAt);
    EXPECT_EQ(runs[0].finishedAt, std::nullopt);
    EXPECT_TRUE(runs[0].diagnostics.empty());
    // The run names its owner, so that another open leaves it running.
    const auto owner = SQLiteLibraryStore::currentProcessOwner();
    // A process number can be used again after its process ends; together with the start time and
    // the boot it points to one process.
    EXPECT_EQ(rows("SELECT owner_pid, owner_start_time, owner_boot_id FROM scan_runs"),
              std::to_string(owner.processID) + "|" + std::to_string(owner.startTime.value_or(-1)) + "|" +
                  owner.bootID);
    { SQLiteLibraryStore another(file); }
    EXPECT_EQ(rows("SELECT status FROM scan_runs"), "running");

    store.updateScanRunPhase(id, "metadata");
    store.updateScanRunProgress(id, -5, -1);
    // Negative counts are stored as zero: -5 and -1 become 0 and 0.
    EXPECT_EQ(rows("SELECT phase, processed_count, total_count FROM scan_runs"), "metadata|0|0");
    store.updateScanRunProgress(id, 7, 9);
    store.finishScanRun(id, "completed", 3, 4, {"first", "", "third"});
    // Diagnostics are stored as one text with a line for each entry, the empty one included.
    // Reading splits it again and drops empty lines, so three entries go in and two come back.
    EXPECT_EQ(rows("SELECT diagnostics FROM scan_runs"), "first\n\nthird");
    runs = store.latestScanRuns(1);
    EXPECT_EQ(runs[0].status, "completed");
    // Finishing also sets the phase to the final status and starts that phase at the finishing
    // time.
    EXPECT_EQ(runs[0].phase, "completed");
    EXPECT_EQ(runs[0].phaseStartedAt, runs[0].finishedAt);
    EXPECT_EQ(runs[0].diagnostics, (std::vector<std::string>{"first", "third"}));
    // The progress reported earlier stays; the 3 and 4 given at the end are separate totals.
    EXPECT_EQ(runs[0].processedCount, 7);
    EXPECT_EQ(runs[0].assetCount, 3);

    // A finished run ignores phase and progress updates, but can be finished again.
    store.updateScanRunPhase(id, "commit");
    store.updateScanRunProgress(id, 1, 1);
    EXPECT_EQ(rows("SELECT phase, processed_count FROM scan_runs"), "completed|7");
    // The second end overwrites the first completely: the empty list clears the earlier
    // diagnostics as well.
    store.finishScanRun(id, "failed", 0, 0, {});
    EXPECT_EQ(rows("SELECT status, diagnostics FROM scan_runs"), "failed|");
}

TEST(ScanRunEndTest, AnEndTheFullDiskRefusedIsShownAndWrittenOnceThereIsRoom) {
    // A run whose closing write fails reads as it ended, and its row says so once a write fits.
    FullDisk disk;
    TemporaryDirectory folder;
    const auto file = folder / "library.sqlite";
    // Reads the row through a connection of its own, so it shows what is in the file and not what
    // the store still holds in memory. The fourth column compares two times: it is NULL while the
    // run has no finishing time, and 1 once both were set to the same moment.
    const auto status = [&](const UUID& run) {
        return RawDatabase(file).query(
            "SELECT status, phase, finished_at IS NOT NULL, finished_at = phase_started_at, asset_count, "
            "diagnostics FROM scan_runs WHERE id = '" +
            run.uuidString() + "'");
    };
    // Held by pointer so that the test can close the store at a chosen point and open another on
    // the same file.
    auto store = std::make_unique<SQLiteLibraryStore>(file);
    const auto root = store->rootID(folder / "music");
    const auto ended = store->beginScanRun(root);
    // A second open run shows that the store can owe the ends of several runs at once.
    const auto closing = store->beginScanRun(root);

    disk.fill(folder.path());
    try {
        store->finishScanRun(ended, "completed", 3, 4, {"first"});
        FAIL() << "the write fitted";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::sqlite);
        EXPECT_THAT(error.what(), HasSubstr("full"));
    }
    // The last end given is the one that counts.
    EXPECT_THROW(store->finishScanRun(ended, "failed", 0, 0, {"database or disk is full"}), StoreError);
    EXPECT_THROW(store->finishScanRun(closing, "failed", 0, 0, {"gone"}), StoreError);
    // Confirms that writes were really turned away, so the errors above came from the full disk.
    EXPECT_GT(disk.refusedWrites(), 0);
    // The row is untouched by the failed writes: still running, in its first phase, without a
    // finishing time.
    EXPECT_EQ(status(ended), "running|inventory|0|NULL|0|");
    // The listing lays the owed ends over the rows. For the first run that is the later "failed"
    // with 0 assets, not the earlier "completed" with 3.
    for (const auto& run : store->latestScanRuns(10)) {
        EXPECT_EQ(run.status, "failed");
        EXPECT_EQ(run.phase, "failed");
        ASSERT_TRUE(run.finishedAt);
        EXPECT_EQ(run.phaseStartedAt, run.finishedAt);
        EXPECT_EQ(run.assetCount, 0);
        EXPECT_EQ(run.diagnostics.size(), 1u);
    }

    // The next write of any run writes the ends still owed first.
    disk.makeRoom();
    const auto next = store->beginScanRun(root);
    // The owed end is written whole: status, phase, both times, asset count and diagnostics.
    EXPECT_EQ(status(ended), "failed|failed|1|1|0|database or disk is full");
    EXPECT_EQ(status(closing), "failed|failed|1|1|0|gone");
    EXPECT_EQ(status(next), "running|inventory|0|NULL|0|");

    // An end owed when the store closes is written then.
    disk.fill(folder.path());
    // The call still throws although the end is remembered, so the caller learns that nothing has
    // reached the disk yet.
    EXPECT_THROW(store->finishScanRun(next, "completed", 2, 2, {}), StoreError);
    disk.makeRoom();
    // Room has to be made first: closing is the last chance to write, as the owed end lives in the
    // store object.
    store.reset();
    EXPECT_EQ(status(next), "completed|completed|1|1|2|");

    // A later end that fits replaces the one owed.
    store = std::make_unique<SQLiteLibraryStore>(file);
    const auto last = store->beginScanRun(root);
    disk.fill(folder.path());
    EXPECT_THROW(store->finishScanRun(last, "failed", 0, 0, {"full"}), StoreError);
    disk.makeRoom();
    // Had the owed end been written after this one, the row would read "failed" with 0 assets
    // instead of "completed" with 5.
    store->finishScanRun(last, "completed", 5, 5, {});
    EXPECT_EQ(status(last), "completed|completed|1|1|5|");

    // Looking at the runs once there is room writes the ends owed.
    const auto looked = store->beginScanRun(root);
    disk.fill(folder.path());
    EXPECT_THROW(store->finishScanRun(looked, "failed", 0, 0, {"full"}), StoreError);
    // While the disk is full, listing neither throws nor changes the row; the end is shown from
    // memory.
    EXPECT_EQ(store->latestScanRuns(1).front().status, "failed");
    EXPECT_EQ(status(looked), "running|inventory|0|NULL|0|");
    disk.makeRoom();
    // The answer is the same as before, but this time the call also writes the row, as the next
    // check shows.
    EXPECT_EQ(store->latestScanRuns(1).front().status, "failed");
    EXPECT_EQ(status(looked), "failed|failed|1|1|0|full");

    // So does any other write that fits.
    const auto written = store->beginScanRun(root);
    disk.fill(folder.path());
    EXPECT_THROW(store->finishScanRun(written, "failed", 0, 0, {"full"}), StoreError);
    disk.makeRoom();
    // The body is empty, so the transaction itself must bring the owed end along.
    store->transaction([] {});
    EXPECT_EQ(status(written), "failed|failed|1|1|0|full");
}

TEST_F(ScanRunsTest, ListsAndCompletionQueries) {
    // One overload asks about a root, the other about any run finished since a given time.
    EXPECT_FALSE(store.hasCompletedScan(root));
    EXPECT_FALSE(store.hasCompletedScan(Date{0}));
    for (int i = 0; i < 3; ++i)
        db.exec("INSERT INTO scan_runs (id, root_id, started_at, finished_at, status) VALUES ('" +
                UUID::random().uuidString() + "', '" + root.uuidString() + "', " + std::to_string(100 + i) +
                ", " + std::to_string(200 + i) + ", '" + (i == 1 ? "completed" : "failed") + "')");
    // The limit is raised to at least one, so 0 still lists a run. The rows start at 100, 101 and
    // 102, and the newest comes first.
    EXPECT_EQ(store.latestScanRuns(0).size(), 1u);
    EXPECT_EQ(store.latestScanRuns(500).size(), 3u);
    EXPECT_EQ(store.latestScanRuns(500)[0].startedAt, Date{102});
    EXPECT_TRUE(store.hasCompletedScan(root));
    EXPECT_FALSE(store.hasCompletedScan(UUID::random()));
    // The one completed run finished at 201, and that very moment counts. At 201.5 the answer is
    // no, although a failed run finished later, at 202.
    EXPECT_TRUE(store.hasCompletedScan(Date{201}));
    EXPECT_FALSE(store.hasCompletedScan(Date{201.5}));

    db.exec("UPDATE scan_runs SET root_id = 'bad' WHERE started_at = 100");
    // One unreadable row makes the whole listing fail instead of being left out without notice.
    EXPECT_THROW(store.latestScanRuns(10), StoreError);
}

TEST_F(ScanRunsTest, LastScanStateAndTotals) {
    auto builder = scan();
    // The four files cover the cases that matter: virtual tracks alone, one regular track, a
    // mixture of both, and no track at all.
    builder.file("cue.flac", {{"Part 1"}, {"Part 2"}}, 10)
        .file("plain.flac", {{"Song", "Nova", "Album", {}, 2001, "unknown", 2, 5}}, 20)
        .file("mixed.flac", {{"Virtual A"}, {"Real", "Kite", {}, {}, {}, "Jazz", 1, 1}}, 30)
        .file("bare.flac", {}, 40);
    // The last file added no track, so the last one in the result is "Real". Clearing its flag
    // gives mixed.flac a regular track beside a virtual one, while the asset itself stays marked
    // as cue-backed.
    builder.result().logicalTracks.back().isVirtual = false;
    commit(builder);

    const auto state = store.lastScanState(root);
    EXPECT_EQ(state.knownAssets.size(), 4u);
    EXPECT_EQ(state.knownAssets.at("mixed.flac"), (LibraryAssetFileState{4096, Date{30}}));
    EXPECT_EQ(state.metadataCache.count("cue.flac"), 0u); // only virtual tracks: no cached tags
    const auto& plain = state.metadataCache.at("plain.flac");
    EXPECT_EQ(plain.title, "Song");
    EXPECT_EQ(plain.discNumber, 2);
    EXPECT_EQ(plain.trackNumber, 5);
    EXPECT_EQ(plain.genre, std::nullopt); // a placeholder genre comes back absent
    EXPECT_EQ(plain.technical, builder.result().assets[1].technical);
    EXPECT_EQ(state.metadataCache.at("mixed.flac").title, "Real");
    // The asset flag of mixed.flac is still set, so the answer must depend on its tracks as well.
    EXPECT_EQ(state.cueBackedPaths, (std::unordered_set<std::string>{"cue.flac"}));
    // A file with a regular track keeps its tags and is not cut by a sheet, whichever of its rows
    // the read meets first (a higher row id comes later).
    for (const char* last : {"Real", "Virtual A", "Real"}) {
        // Moving a row to the highest row id puts it last in the table. The loop ends with the
        // regular track, then the virtual one, then the regular one again, so both orders are
        // read.
        db.exec(std::string("UPDATE logical_tracks SET rowid = (SELECT MAX(rowid) + 1 FROM logical_tracks) "
                            "WHERE title = '") +
                last + "'");
        const auto reread = store.lastScanState(root);
        EXPECT_EQ(reread.cueBackedPaths, state.cueBackedPaths) << last;
        EXPECT_EQ(reread.metadataCache, state.metadataCache) << last;
        EXPECT_EQ(reread.knownAssets, state.knownAssets) << last;
        // Without tags: the same files, and untrusted exactly where the tags are missing or hold no
        // technical data.
        const auto lean = store.lastScanFileStates(root);
        EXPECT_EQ(lean.knownAssets, state.knownAssets) << last;
        EXPECT_EQ(lean.cueBackedPaths, state.cueBackedPaths) << last;
        EXPECT_TRUE(lean.metadataCache.empty());
        // The expected set is worked out from the full state, so the lean read is held to the same
        // rule as the read with tags. Here it comes to cue.flac, the one file without cached tags.
        std::unordered_set<std::string> untrusted;
        for (const auto& [path, fileState] : state.knownAssets)
            if (const auto tags = state.metadataCache.find(path); tags == state.metadataCache.end() ||
                                                                  !tags->second.technical ||
                                                                  tags->second.technical->isEmpty())
                untrusted.insert(path);
        EXPECT_EQ(lean.untrustedPaths, untrusted) << last;
    }
    // With its technical columns gone, plain.flac keeps its cached tags but joins the untrusted
    // paths.
    db.exec("UPDATE assets SET codec = NULL, duration_seconds = NULL, sample_rate = NULL, channels = NULL, "
            "bits_per_sample = NULL WHERE relative_path = 'plain.flac'");
    EXPECT_FALSE(store.lastScanState(root).metadataCache.at("plain.flac").technical);
    EXPECT_EQ(store.lastScanFileStates(root).untrustedPaths,
              (std::unordered_set<std::string>{"cue.flac", "plain.flac"}));
    // A file without tracks still gets an entry, with technical data and no tags, which is why it
    // is not among the untrusted paths.
    const auto& bare = state.metadataCache.at("bare.flac");
    EXPECT_EQ(bare.title, std::nullopt);
    EXPECT_EQ(bare.trackNumber, std::nullopt);
    EXPECT_TRUE(bare.technical.has_value());
    EXPECT_TRUE(store.lastScanState(UUID::random()).knownAssets.empty());

    // Four files hold 2 + 1 + 2 + 0 = 5 tracks, with one album title and two performers among
    // their tags.
    EXPECT_EQ(store.libraryEntityCounts(), (SQLiteLibraryStore::LibraryEntityCounts{4, 5, 1, 2}));
    // Another root's file of the same path, with other tags, leaves this root's state as it was.
    const auto before = store.lastScanState(root);
    // The same relative path under two roots shows that the state is looked up by root as well as
    // by path.
    const auto other = store.rootID(folder / "other");
    ScanBuilder elsewhere(other);
    elsewhere.file("plain.flac", {{"Other song"}}, 50);
    commit(elsewhere.result(), other);
    EXPECT_EQ(store.lastScanState(root).metadataCache, before.metadataCache);
    EXPECT_EQ(store.lastScanState(other).metadataCache.at("plain.flac").title, "Other song");
    EXPECT_EQ(store.metadataReplacementCharacterCounts(), SQLiteLibraryStore::ReplacementCharacterCounts{});
    // The change bypasses the store, so the second call has to count the rows afresh and cannot
    // repeat its earlier zeros.
    db.exec(
        "UPDATE logical_tracks SET performer = 'A\xEF\xBF\xBD', genre = '\xEF\xBF\xBD' WHERE title = 'Song'");
    EXPECT_EQ(store.metadataReplacementCharacterCounts(),
              (SQLiteLibraryStore::ReplacementCharacterCounts{1, 0, 1, 0, 0, 1}));

    EXPECT_EQ(store.metadataCacheVersion(), 0);
    store.setMetadataCacheVersion(9);
    EXPECT_EQ(store.metadataCacheVersion(), 9);
    // All four files are marked as tried, but one alone has an artwork. The reset clears the other
    // three, so they can be tried again.
    db.exec("UPDATE assets SET embedded_artwork_tried = 1; UPDATE assets SET embedded_artwork_id = 'X' WHERE "
            "relative_path = 'bare.flac';");
    store.resetUnresolvedEmbeddedArtworkAttempts();
    EXPECT_EQ(rows("SELECT relative_path FROM assets WHERE embedded_artwork_tried = 1"), "bare.flac");
}

TEST_F(ScheduleAndBackupTest, DailyScanTime) {
    // The default is 180 minutes after midnight, that is 03:00.
    EXPECT_EQ(store.dailyScanTimeMinutes(), 180);
    for (const auto& [stored, read] : std::vector<std::pair<int, int>>{{1500, 1439}, {-5, 0}, {75, 75}}) {
        // Written with SQL because the setter refuses such values. Reading limits them to the
        // minutes of a day, 0 to 1439: 1500 reads as 1439 and -5 as 0.
        db.exec("UPDATE library_scan_schedule SET time_minutes = " + std::to_string(stored));
        EXPECT_EQ(store.dailyScanTimeMinutes(), read) << stored;
    }
    // Hour and minute are checked separately: 3:60 would be a valid 240 minutes in all, yet it is
    // refused.
    for (const auto& [hour, minute] : std::vector<std::pair<int, int>>{{24, 0}, {3, 60}, {-1, 0}, {0, -1}}) {
        try {
            store.setDailyScanTime(hour, minute);
            FAIL() << hour << ":" << minute;
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
        }
    }
    store.setDailyScanTime(23, 59);
    // 23 × 60 + 59 = 1439, the last minute of the day.
    EXPECT_EQ(store.dailyScanTimeMinutes(), 1439);
    db.exec("DELETE FROM library_scan_schedule");
    // A missing row reads as the default, not as an error.
    EXPECT_EQ(store.dailyScanTimeMinutes(), 180);
    store.setDailyScanTime(1, 0); // a missing row is not created
    EXPECT_EQ(count("library_scan_schedule"), 0);
}

TEST_F(ScheduleAndBackupTest, BackupsByLocalDateArePrivateAndPruned) {
    auto builder = scan();
    builder.song("a.flac", "A", "X", "Y");
    commit(builder);
    const auto backups = folder / "backups";
    std::filesystem::create_directories(backups);
    // Names ending in lower-case ".sqlite" count towards the limit, whether dated or not; the last
    // two do not count and must survive.
    for (const char* name : {"library-20200101.sqlite", "library-20200102.sqlite", "library-20200103.sqlite",
                             "library-20200104.sqlite", "library-20200105.sqlite", "notes.sqlite",
                             "keep.sqlite-old", "KEEP.SQLITE"})
        writeFile(backups / name, "x");

    // With today's copy seven files count. Ordered by name, the five highest stay: notes, today
    // and 5, 4 and 3 January 2020. The two oldest go.
    const auto written = store.createDailyBackupIfNeeded(5);
    const auto expected = backups / ("library-" + dates::localDayStamp(Date::now()) + ".sqlite");
    ASSERT_EQ(written, expected);
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    // The copy holds the whole library, so its owner alone may read and write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The copy is a complete database.
    RawDatabase copy(expected);
    EXPECT_EQ(copy.query("SELECT title FROM logical_tracks"), "A");

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(backups))
        left.push_back(entry.path().filename());
    // A directory is listed in no fixed order; sorting makes the comparison stable, with upper
    // case ahead of lower case.
    std::sort(left.begin(), left.end());
    // notes.sqlite sorts ahead of the dated names and survives in place of the two oldest.
    EXPECT_EQ(left, (std::vector<std::string>{"KEEP.SQLITE", "keep.sqlite-old", "library-20200103.sqlite",
                                              "library-20200104.sqlite", "library-20200105.sqlite",
                                              expected.filename().string(), "notes.sqlite"}));

    // Once a day: a second call writes and removes nothing.
    EXPECT_EQ(store.createDailyBackupIfNeeded(1), std::nullopt);
    // The limit of 1 would have removed files if this call had gone on to prune, so seven entries
    // show that it stopped early.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups), {}), 7);

    // Keep 0 removes every counted file, today's included, and still names it.
    std::filesystem::remove(expected);
    // With today's file gone there is a copy to make again. It is written first and pruned
    // afterwards, so the returned path names a file that no longer exists.
    EXPECT_EQ(store.createDailyBackupIfNeeded(0), expected);
    EXPECT_FALSE(std::filesystem::exists(expected));
}

// Today's copy cut short by a killed process (nothing written, a hot journal beside it, a torn page)
// is made again; a whole one is kept.
TEST_F(ScheduleAndBackupTest, UnusableCopyOfTodayIsMadeAgain) {
    auto builder = scan();
    builder.song("a.flac", "A", "X", "Y");
    commit(builder);
    const auto backups = folder / "backups";
    const auto today = backups / ("library-" + dates::localDayStamp(Date::now()) + ".sqlite");
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"empty file", [&] { writeFile(today, ""); }},
        {"hot journal beside it",
         [&] {
             // The database file copied here is whole, so the journal is the one sign that the
             // copy cannot be used.
             std::filesystem::copy_file(store.databaseURL(), today);
             writeFile(today.string() + "-journal", "journal");
         }},
        {"not a database", [&] { writeFile(today, std::string(8192, 'x')); }},
    };
    for (const auto& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        // Clears the good copy made by the previous case, so that each kind of damage is met
        // alone.
        std::filesystem::remove_all(backups);
        std::filesystem::create_directories(backups);
        spoiled.spoil();
        EXPECT_EQ(store.createDailyBackupIfNeeded(5), today);
        // The title shows that the file was made anew from the store and not just accepted.
        EXPECT_EQ(RawDatabase(today).query("SELECT title FROM logical_tracks"), "A");
        // SQLite takes a journal beside a database for that database's own and may roll it back on
        // opening, so a leftover one could damage the new copy.
        EXPECT_FALSE(std::filesystem::exists(today.string() + "-journal"));
        EXPECT_FALSE(std::filesystem::exists(today.string() + ".partial"));
        // Whole now: kept.
        EXPECT_EQ(store.createDailyBackupIfNeeded(5), std::nullopt);
    }
}

// A copy cut short on an earlier day leaves its partial file (as large as the database) behind; the
// pruning after the next copy removes it, and leaves every other file alone.
TEST_F(ScheduleAndBackupTest, PruningRemovesPartialCopiesOfEarlierDays) {
    const auto backups = folder / "backups";
    std::filesystem::create_directories(backups);
    // One date lies far in the future: the form of the name decides, not whether the day has
    // passed. The journal of a partial copy goes as well.
    const std::vector<std::string> stale{"library-20200101.sqlite.partial",
                                         "library-20200101.sqlite.partial-journal",
                                         "library-20991231.sqlite.partial"};
    // Each name misses the pattern in its own way: no dated stem, a date that is too short, a
    // further ending. The last is a finished backup, which stays because it and today's copy are
    // within the limit of five.
    const std::vector<std::string> foreign{"notes.sqlite.partial", "library-2020.sqlite.partial",
                                           "library-20200101.sqlite.partial.txt", "library-20200102.sqlite"};
    for (const auto& name : stale)
        writeFile(backups / name, std::string(4096, 'x'));
    for (const auto& name : foreign)
        writeFile(backups / name, "x");

    const auto written = store.createDailyBackupIfNeeded(5);
    ASSERT_TRUE(written);
    for (const auto& name : stale)
        EXPECT_FALSE(std::filesystem::exists(backups / name)) << name;
    for (const auto& name : foreign)
        EXPECT_TRUE(std::filesystem::exists(backups / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(*written));
}

TEST(BackupPathTest, ApostropheInThePath) {
    TemporaryDirectory folder;
    // An apostrophe ends a quoted text in SQL, so a path placed in a statement without escaping
    // would break the copy.
    const auto base = folder / "it's here";
    std::filesystem::create_directories(base);
    SQLiteLibraryStore store(base / "library.sqlite");
    const auto written = store.createDailyBackupIfNeeded(5);
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::filesystem::exists(*written));
    struct stat info {};
    ASSERT_EQ(::stat((base / "backups").c_str(), &info), 0);
    // This test does not create the backup folder, so the owner-only mode is the store's doing.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Commits of different roots on several threads of one store follow one another cleanly.
TEST_F(RootsTest, ParallelCommitsOfDifferentRoots) {
    constexpr int kRoots = 4;
    constexpr int kRounds = 6;
    std::vector<UUID> roots;
    for (int i = 0; i < kRoots; ++i)
        roots.push_back(store.rootID(folder / ("root" + std::to_string(i))));
    // One slot for each thread, sized beforehand, so the threads can write without a lock. An
    // exception that left a thread would end the whole program, so its text is kept here and
    // checked after the join.
    std::vector<std::string> failures(kRoots);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int r = 0; r < kRoots; ++r)
        threads.emplace_back([&, r] {
            try {
                for (int round = 0; round < kRounds; ++round) {
                    ScanBuilder builder(roots[r]);
                    // Round 0 scans one file and round 5 six, so each commit brings one new file
                    // and has a change to record.
                    for (int f = 0; f <= round; ++f)
                        builder.song("f" + std::to_string(f) + ".flac", "T" + std::to_string(f),
                                     "Album " + std::to_string(r), "Artist " + std::to_string(f % 2), f + 1);
                    store.commitScanSummary(builder.result(), roots[r], false, std::nullopt);
                    store.latestScanRuns(5);
                    // Starting and updating runs adds other writes between the commits; the
                    // revision check below shows that these do not count as changes.
                    store.updateScanRunProgress(store.beginScanRun(roots[r]), round, kRounds);
                }
            } catch (const std::exception& error) {
                failures[r] = error.what();
            }
        });
    for (auto& thread : threads)
        thread.join();
    ::testing::internal::GetCapturedStdout();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
    // The last round of each root names six files, so 4 × 6 = 24 assets remain.
    EXPECT_EQ(count("assets"), kRoots * kRounds);
    EXPECT_EQ(count("albums"), kRoots * 2); // each root's album under two album artists
    // Each of the 24 commits raises the revision once; a lost or doubled step would show here.
    EXPECT_EQ(store.currentRevision(), kRoots * kRounds);
    // No two commits may share a revision, which the final number alone would not prove.
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT revision) FROM library_changes"), std::to_string(kRoots * kRounds));
}
