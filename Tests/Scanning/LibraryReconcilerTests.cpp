/*
 * Runs LibraryReconciler on music folders on disk and checks what lands in the SQLite store. A
 * test changes files through the fixture, calls requestReconcile, and then compares query results,
 * the store revision, the latest scan run or the number of files read. Events in the middle of a
 * scan come in through two points: the reader's hook, called as a file's tags are read, and the
 * callback given to fixture.reconciler, which answers whether playback is active. Both can be
 * called more than once per request, so one-time events are guarded by atomic flags or counters.
 * Failure tests record the identifiers, break a run, undo the cause and expect the next rescan to
 * leave the same identifiers.
 */
#include "Scanning/LibraryReconciler.hpp"

#include "Model/CanonicalMetadata.hpp"
#include "Scanning/DirectoryArtworkResolver.hpp"
#include "Scanning/LibraryScannerInternals.hpp"
#include "Scanning/ReconcilerTestSupport.hpp"
#include "Scanning/ScanProgressWriter.hpp"
#include "Scanning/ScanningFixtures.hpp"
#include "Store/FullDisk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tolvar {
namespace {

using testing::FullDisk;
using testing::RawDatabase;
using testing::readFile;
using testing::ReconcilerFixture;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// Gives the path of the album's cover, or the text NULL for an album without one; the LEFT JOIN
// keeps the album's row in that case. The album is looked up by the identifier computed from title
// and artist, so two albums with the same title are kept apart.
std::string albumArtwork(const ReconcilerFixture& fixture, const std::string& title,
                         const std::string& artist) {
    const auto id = CanonicalMetadata::albumID(title, artist).uuidString();
    return fixture.query("SELECT COALESCE(ar.relative_path, 'NULL') FROM albums al LEFT JOIN artworks ar ON "
                         "ar.id = al.artwork_id WHERE al.id = '" +
                         id + "';");
}

// Starts a request on another thread and waits for it; a request for a busy root returns at once.
std::optional<ScanCommit> requestFromAnotherThread(LibraryReconciler& reconciler,
                                                   const ReconcilerFixture& fixture,
                                                   std::optional<std::vector<LibraryAffectedScope>> scopes) {
    // The async policy forces a real second thread. Capturing by reference is fine because the
    // function does not return before the future is done.
    auto future = std::async(std::launch::async, [&] {
        return reconciler.requestReconcile(fixture.root, fixture.rootID, scopes, true);
    });
    // An exception thrown by the request is rethrown here, on the calling thread.
    return future.get();
}

TEST(LibraryReconcilerTest, CommitsTheRootAndRecordsTheRun) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    fixture.addFile("Blue Lake/First/two.flac");
    fixture.addFile("Nora/Second/three.flac");
    auto reconciler = fixture.reconciler();

    const auto commit = reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, true);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->revision, 1);
    EXPECT_EQ(commit->snapshot.assets.size(), 3u);
    EXPECT_EQ(commit->snapshot.logicalTracks.size(), 3u);
    EXPECT_EQ(commit->snapshot.albums.size(), 2u);
    EXPECT_TRUE(commit->snapshot.diagnostics.empty());
    EXPECT_FALSE(commit->changes.empty());

    // Unchanged: no commit, the run records the whole library's counts.
    EXPECT_FALSE(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, true));
    // The second request changed nothing in the store, so the revision is still that of the first
    // commit.
    EXPECT_EQ(fixture.store->currentRevision(), 1);
    const auto runs = fixture.store->latestScanRuns(10);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.status, "completed");
        EXPECT_EQ(run.phase, "completed");
        EXPECT_EQ(run.assetCount, 3);
        EXPECT_EQ(run.trackCount, 3);
    }

    // Without a snapshot requested, a committing request returns nothing.
    fixture.addFile("Nora/Second/four.flac");
    EXPECT_FALSE(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false));
    // The raised revision shows that the request did commit, although it returned nothing.
    EXPECT_EQ(fixture.store->currentRevision(), 2);
    EXPECT_TRUE(reconciler->backgroundState().isQuiescent());
}

TEST(LibraryReconcilerTest, RunHoldsTheLastProgressOfItsScan) {
    // Progress is written off the read threads; the last counts must still land before the run ends.
    ReconcilerFixture fixture;
    for (int i = 0; i < 12; ++i)
        fixture.addFile("Blue Lake/First/track " + std::to_string(i) + ".flac");
    fixture.addFile("Blue Lake/First/cover.jpg");
    // The pause spreads the reads over time, so that progress is reported while the scan is still
    // running.
    fixture.reader->delay = std::chrono::milliseconds(2);
    fixture.reconciler()->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    const auto run = fixture.store->latestScanRuns(1).front();
    EXPECT_EQ(run.status, "completed");
    EXPECT_EQ(run.processedCount, 12) << "one count per read";
    // The 15 entries are 12 tracks, the cover image and the two folders "Blue Lake" and "First",
    // while only the tracks count as processed.
    EXPECT_EQ(run.totalCount, 15) << "every entry under the root";
}

TEST(ScanProgressWriterTest, WritesTheLatestCountsByTheNextPhaseAndAtTheEnd) {
    ReconcilerFixture fixture;
    // Reads the counts straight from the run's row, as "processed/total", so that only what was
    // really written is compared.
    const auto counts = [&](const UUID& run) {
        return fixture.query("SELECT processed_count || '/' || total_count FROM scan_runs WHERE id = '" +
                             run.uuidString() + "';");
    };
    const auto flushed = fixture.store->beginScanRun(fixture.rootID);
    const auto released = fixture.store->beginScanRun(fixture.rootID);
    {
        ScanProgressWriter writer(fixture.store, flushed);
        // Reports come much faster than they need to be written. Only the last pair matters: after
        // the flush the row must hold 500 and not an earlier count.
        for (int processed = 1; processed <= 500; ++processed)
            writer.report(processed, 900);
        writer.flush();
        EXPECT_EQ(counts(flushed), "500/900");

        ScanProgressWriter last(fixture.store, released);
        // There is no flush for this writer; leaving the block destroys it, and that alone has to
        // write 7/9.
        last.report(7, 9);
    }
    EXPECT_EQ(counts(released), "7/9") << "counts still pending are written when the writer goes";

    // A run that has ended keeps its counts; the writer reports no failure.
    fixture.store->finishScanRun(flushed, "completed", 1, 1, {});
    // The run is already marked completed, so this report of 1/2 must neither replace the stored
    // 500/900 nor throw from the flush.
    ScanProgressWriter late(fixture.store, flushed);
    late.report(1, 2);
    late.flush();
    EXPECT_EQ(counts(flushed), "500/900");
}

TEST(LibraryReconcilerTest, RequestForABusyRootIsMergedIntoARepeatPassOfTheSameRun) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    auto reconciler = fixture.reconciler();
    // The hook runs again when the repeat pass reads the added file. The exchange lets only the
    // first call through, which keeps the second request from being made again and again.
    std::atomic<bool> once{false};
    // Starts out holding a commit, so that finding it empty later proves the second request really
    // returned nothing.
    std::optional<ScanCommit> merged{ScanCommit{}};
    LibraryReconciler::BackgroundState during;
    fixture.reader->hook = [&](const fs::path&) {
        if (once.exchange(true)) return;
        EXPECT_TRUE(reconciler->isReconciling(fixture.rootID));
        // Added before the second request is made, so the repeat pass that this request causes
        // must find it.
        fixture.addFile("Nora/Later/two.flac");
        // The hook runs inside the first request, which cannot end before the hook returns. If the
        // second request waited for the root to become free, both would hang here.
        merged = requestFromAnotherThread(*reconciler, fixture, std::nullopt);
        during = reconciler->backgroundState();
    };

    const auto commit = reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, true);
    EXPECT_FALSE(merged); // the late caller returned at once, without a result
    EXPECT_EQ(during, (LibraryReconciler::BackgroundState{1, 1}));
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->snapshot.assets.size(), 2u); // the repeat pass saw the file added meanwhile
    // One row for two passes: the merged request does not begin a scan run of its own.
    EXPECT_EQ(fixture.store->latestScanRuns(10).size(), 1u);
    EXPECT_TRUE(reconciler->backgroundState().isQuiescent());
}

TEST(LibraryReconcilerTest, UnscopedRequestWidensPendingWorkToTheWholeRoot) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);

    // New content makes the next scan read this file again. Without a read the hook would not be
    // called and no second request would arrive.
    fixture.addFile("Blue Lake/First/one.flac", "rewritten audio");
    std::atomic<bool> once{false};
    fixture.reader->hook = [&](const fs::path&) {
        if (once.exchange(true)) return;
        fixture.addFile("Nora/Elsewhere/two.flac");
        requestFromAnotherThread(*reconciler, fixture, std::nullopt);
    };
    // This scope leaves out the folder "Nora", so the file added by the hook can only be stored if
    // the waiting request widens the repeat pass.
    reconciler->requestReconcile(fixture.root, fixture.rootID,
                                 std::vector{LibraryAffectedScope::file("Blue Lake/First/one.flac")}, false);
    // The running request named one file; the waiting one the whole root, so the repeat pass covers
    // the folder outside the first scope too.
    EXPECT_EQ(fixture.query("SELECT relative_path FROM assets ORDER BY relative_path;"),
              "Blue Lake/First/one.flac\nNora/Elsewhere/two.flac");
}

TEST(LibraryReconcilerTest, ScopedRequestsArrivingDuringAScanAreCoalescedForTheRepeatPass) {
    ReconcilerFixture fixture;
    fixture.addFile("a/Album/x.flac");
    fixture.addFile("b/Album/y.flac");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);

    // The changed content forces a read, which is what calls the hook.
    fixture.addFile("a/Album/x.flac", "changed");
    std::atomic<bool> once{false};
    fixture.reader->hook = [&](const fs::path&) {
        if (once.exchange(true)) return;
        fixture.addFile("a/Album/z.flac");
        fixture.addFile("b/Album/w.flac"); // outside both pending scopes
        requestFromAnotherThread(*reconciler, fixture,
                                 std::vector{LibraryAffectedScope::file("a/Album/x.flac")});
        // The folder scope contains the file scope requested just before it, so together they
        // cover all of "a" and nothing else.
        requestFromAnotherThread(*reconciler, fixture, std::vector{LibraryAffectedScope::subtree("a")});
    };
    reconciler->requestReconcile(fixture.root, fixture.rootID,
                                 std::vector{LibraryAffectedScope::file("a/Album/x.flac")}, false);
    // z.flac is stored because the scope of "a" covers it, and w.flac is missing because nobody
    // asked for "b". A repeat pass widened to the whole root would have listed all four files.
    EXPECT_EQ(fixture.query("SELECT relative_path FROM assets ORDER BY relative_path;"),
              "a/Album/x.flac\na/Album/z.flac\nb/Album/y.flac");
}

TEST(LibraryReconcilerTest, RequestArrivingDuringAnUnchangedPassIsStillServed) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    // A separate reconciler fills the store first, so that the one under test finds nothing
    // changed and its passes have no commit to make.
    auto plain = fixture.reconciler();
    plain->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);

    // The playback question is asked just before each pass scans: the first time, a second request
    // for the root arrives.
    std::atomic<int> passes{0};
    // Declared before it is assigned, because the callback refers to the reconciler that is being
    // created with it. The callback is used only once a request runs, when the pointer is set.
    std::shared_ptr<LibraryReconciler> reconciler;
    reconciler = fixture.reconciler([&] {
        if (passes++ == 0) requestFromAnotherThread(*reconciler, fixture, std::nullopt);
        return false;
    });
    EXPECT_FALSE(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, true));
    // The first pass alone would ask once. A second question shows that the request was picked up
    // although the pass had found no changes.
    EXPECT_GE(passes.load(), 2);
    EXPECT_TRUE(reconciler->backgroundState().isQuiescent());
    EXPECT_EQ(fixture.store->latestScanRuns(10).front().status, "completed");
}

TEST(LibraryReconcilerTest, EmptyRootFolderWithStoredAssetsFailsAndDeletesNothing) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    fixture.addFile("Blue Lake/First/two.flac");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);

    // The drive is gone: its mount point is an empty folder.
    fs::rename(fixture.root, fixture.folder / "unplugged");
    // The root path itself still exists and can be listed, so the failure has to come from
    // comparing an empty folder with the two stored assets.
    fs::create_directories(fixture.root);
    try {
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        FAIL() << "expected the run to fail";
    } catch (const LibraryScanner::ScanError& error) {
        EXPECT_EQ(std::string(error.what()), "Music root is unreadable: " + fixture.root.string());
    }
    EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM assets;"), "2");
    EXPECT_EQ(fixture.store->currentRevision(), 1);
    const auto run = fixture.store->latestScanRuns(1).front();
    EXPECT_EQ(run.status, "failed");
    // The stored diagnostic is the same text that the caller got from the exception.
    EXPECT_EQ(run.diagnostics,
              std::vector<std::string>{"Music root is unreadable: " + fixture.root.string()});
    // A failed run must give up its hold on the root, or every later request for it would be taken
    // for one to a busy root.
    EXPECT_FALSE(reconciler->isReconciling(fixture.rootID));

    // Plugged in again, the root scans as before; an empty new root is no error.
    fs::remove(fixture.root);
    fs::rename(fixture.folder / "unplugged", fixture.root);
    EXPECT_NO_THROW(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false));
    const auto emptyRoot = fixture.folder / "Empty";
    fs::create_directories(emptyRoot);
    // This root has no stored assets, so there is nothing an empty listing could wrongly delete.
    EXPECT_NO_THROW(
        reconciler->requestReconcile(emptyRoot, fixture.store->rootID(emptyRoot), std::nullopt, false));
}

TEST(LibraryReconcilerTest, RootRemovedDuringItsScanLeavesNothingBehind) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    writeFile(fixture.root / "Blue Lake/First/cover.jpg", "cover");
    auto reconciler = fixture.reconciler();
    std::atomic<bool> once{false};
    fixture.reader->hook = [&](const fs::path&) {
        // The root's row disappears after the scan has begun and before its results are committed.
        if (!once.exchange(true)) fixture.store->removeLibraryRoot(fixture.rootID);
    };
    EXPECT_ANY_THROW(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false));
    // Adds up the row counts of five tables, so a single leftover row in one of them makes the
    // result differ from zero.
    EXPECT_EQ(fixture.query("SELECT (SELECT COUNT(*) FROM assets) + (SELECT COUNT(*) FROM logical_tracks) + "
                            "(SELECT COUNT(*) FROM albums) + (SELECT COUNT(*) FROM artworks) + "
                            "(SELECT COUNT(*) FROM library_roots);"),
              "0");
    EXPECT_FALSE(reconciler->isReconciling(fixture.rootID));
}

// Renames a folder away at the first status read once armed (with `at`, the first read of that path):
// a drive unplugged just as the scan re-checks what it read, or a folder moved away under the scan.
struct VanishOnStatusRead {
    // The members are static because the reader is replaced by a plain function, which has no
    // object to take its state from. Only one instance may therefore exist at a time.
    static inline std::atomic<bool> armed{false};
    static inline fs::path from;
    static inline fs::path to;
    static inline std::string at;
    static inline scanner_detail::StatusReader platform = nullptr;

    static scanner_detail::StatusRead read(const std::string& path) {
        // The path is compared before the flag is taken, so reads of other paths leave it armed.
        // The exchange lets a single thread do the rename even when several read statuses at once.
        if ((at.empty() || path == at) && armed.exchange(false)) fs::rename(from, to);
        // Asked after the rename, so the caller gets the status of a path that has just gone.
        return platform(path);
    }
    // Only installs the reader; the test sets armed when the folder is to vanish. Create it while
    // no scan is running, because platform gets its value only after the replacement is in place.
    VanishOnStatusRead(fs::path folder, fs::path away, std::string atPath = {}) {
        from = std::move(folder);
        to = std::move(away);
        at = std::move(atPath);
        platform = scanner_detail::replaceStatusReaderForTesting(&read);
    }
    // Puts back the reader that was there before, so that later tests read statuses as usual.
    ~VanishOnStatusRead() {
        armed = false;
        scanner_detail::replaceStatusReaderForTesting(platform);
    }
};

TEST(LibraryReconcilerTest, RootVanishingPartWayFailsTheRunAndKeepsEveryIdentifier) {
    // Lists the identifiers of assets, tracks and albums in a fixed order, so that two texts can
    // be compared and one new identifier makes them differ.
    const auto identities = [](const ReconcilerFixture& fixture) {
        return fixture.query("SELECT a.relative_path, a.id, t.id FROM assets a JOIN logical_tracks t ON "
                             "t.asset_id = a.id ORDER BY a.relative_path, t.segment_start;") +
               "\n" + fixture.query("SELECT id, title FROM albums ORDER BY id;");
    };
    // The root goes away at two different moments: while tags are being read, and later when the
    // files already read are checked for changes.
    for (const bool duringRecheck : {false, true}) {
        SCOPED_TRACE(duringRecheck ? "during the stability re-check" : "during the tag reads");
        ReconcilerFixture fixture;
        fixture.addFile("Blue Lake/First/one.flac");
        fixture.addFile("Blue Lake/First/two.flac");
        fixture.addFile("Nora/Second/three.flac");
        fixture.addFile("Nora/Second/four.flac");
        writeFile(fixture.root / "Nora/Second/live.cue",
                  "FILE \"four.flac\" WAVE\nTRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 00:00:00\n"
                  "TRACK 02 AUDIO\nTITLE \"B\"\nINDEX 01 00:01:00\n");
        auto reconciler = fixture.reconciler();
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        const auto before = identities(fixture);
        // Three plain files give one track each and the sheet cuts four.flac into two, which makes
        // 3 + 2 = 5.
        ASSERT_EQ(fixture.query("SELECT COUNT(*) FROM logical_tracks;"), "5");

        // Every file but one is touched, so all but one are read again.
        for (const auto* file :
             {"Blue Lake/First/one.flac", "Blue Lake/First/two.flac", "Nora/Second/four.flac"})
            fs::last_write_time(fixture.root / file,
                                fs::last_write_time(fixture.root / file) + std::chrono::seconds(5));
        const auto away = fixture.folder / "unplugged";
        // Installed for both cases, but it moves the folder only in the re-check case, where the
        // hook arms it.
        VanishOnStatusRead vanish(fixture.root, away);
        std::atomic<int> reads{0};
        fixture.reader->hook = [&](const fs::path&) {
            // Counts the reads and acts on the first alone. A second rename would throw, since the
            // root has already gone by then.
            if (++reads != 1) return;
            if (duringRecheck)
                VanishOnStatusRead::armed = true; // every status the walk needs was read already
            else
                fs::rename(fixture.root, away);
        };
        try {
            reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
            FAIL() << "expected the run to fail";
        } catch (const LibraryScanner::ScanError& error) {
            EXPECT_EQ(std::string(error.what()), "Music root is unreadable: " + fixture.root.string());
        }
        // Makes sure that the root was really moved, so that the failure above had the intended
        // cause.
        EXPECT_TRUE(fs::exists(away));
        // Files that could not be found must not be taken for deleted ones: no row is removed and
        // none gets a new identifier.
        EXPECT_EQ(identities(fixture), before);
        EXPECT_EQ(fixture.store->currentRevision(), 1);
        EXPECT_EQ(fixture.store->latestScanRuns(1).front().status, "failed");

        // Back again: the touched files are read and stored under the identifiers they had.
        fixture.reader->hook = {};
        fs::rename(away, fixture.root);
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        EXPECT_EQ(fixture.store->latestScanRuns(1).front().status, "completed");
        // The modification times have changed, but a file at a known path keeps the identifier it
        // was stored with.
        EXPECT_EQ(identities(fixture), before);
    }
}

// A cue sheet whose folder is moved away just as the sheet's status is read: what the sheet cuts is
// unknown, so the run fails and deletes nothing, and the folder back gives every track its identifier.
TEST(LibraryReconcilerTest, CueSheetWhoseFolderVanishesAsItsStatusIsReadFailsTheRun) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    fixture.addFile("Nora/Live/show.flac");
    writeFile(fixture.root / "Nora/Live/show.cue",
              "FILE \"show.flac\" WAVE\nTRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 00:00:00\n"
              "TRACK 02 AUDIO\nTITLE \"B\"\nINDEX 01 00:01:00\n");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    // Title and is_virtual are included, so a sheet track replaced by one plain track for the
    // whole file would show up as well as a changed identifier.
    const auto identities = [&] {
        return fixture.query(
            "SELECT a.relative_path, a.id, t.id, t.title, t.is_virtual FROM assets a JOIN "
            "logical_tracks t ON t.asset_id = a.id ORDER BY a.relative_path, t.segment_start;");
    };
    const auto before = identities();
    ASSERT_EQ(fixture.query("SELECT COUNT(*) FROM logical_tracks WHERE is_virtual = 1;"), "2");

    const auto folder = fixture.root / "Nora/Live";
    const auto away = fixture.folder / "Live elsewhere";
    {
        // Bound to the sheet's path: the folder stays in place for status reads of other files and
        // goes exactly when the sheet is asked for. The block ends the replacement before the
        // folder is put back.
        VanishOnStatusRead vanish(folder, away, (folder / "show.cue").string());
        VanishOnStatusRead::armed = true;
        try {
            reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
            FAIL() << "expected the run to fail";
        } catch (const LibraryScanner::ScanError& error) {
            // The root can still be read here, so the error names the vanished folder, relative to
            // the root.
            EXPECT_EQ(std::string(error.what()), "Folder vanished during scan: Nora/Live");
        }
        ASSERT_TRUE(fs::exists(away)) << "the folder was never moved away";
    }
    // Had the missing sheet been taken for a deleted one, the two virtual tracks would have been
    // lost.
    EXPECT_EQ(identities(), before);
    EXPECT_EQ(fixture.store->currentRevision(), 1);
    EXPECT_EQ(fixture.store->latestScanRuns(1).front().status, "failed");

    fs::rename(away, folder);
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(fixture.store->latestScanRuns(1).front().status, "completed");
    EXPECT_EQ(identities(), before);
}

TEST(LibraryReconcilerTest, RunThatTheFullDiskStopsEndsFailedThoughItsRowCouldNotBeWritten) {
    // The disk fills once the commit has landed (the artwork step's first write fails), or on a
    // rescan of an unchanged root (its closing write fails). Either way the run reads as failed,
    // and its row says so once a write fits again.
    for (const bool unchanged : {false, true}) {
        SCOPED_TRACE(unchanged ? "unchanged rescan" : "after the commit");
        FullDisk disk;
        ReconcilerFixture fixture;
        fixture.addFile("Blue Lake/First/one.flac");
        std::atomic<bool> armed{false};
        // The callback serves as a clock and always answers that nothing is playing. In the first
        // case the revision is 0 when the scan is about to begin, so the disk fills only when the
        // question comes again after the commit. In the unchanged case the revision is already 1
        // and the disk fills at the first question.
        auto reconciler = fixture.reconciler([&] {
            if (armed && fixture.store->currentRevision() >= 1) disk.fill(fixture.folder.path());
            return false;
        });
        // Brings the store up to date for the second case, while the disk cannot fill yet because
        // armed is still false.
        if (unchanged) reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        armed = true;
        try {
            reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
            FAIL() << "the run's writes fitted";
        } catch (const StoreError& error) {
            EXPECT_EQ(std::string(error.what()), "SQLite error: database or disk is full");
        }
        EXPECT_EQ(fixture.store->currentRevision(), 1) << "the commit landed";
        EXPECT_TRUE(reconciler->backgroundState().isQuiescent());
        // The disk is still full here, so the failed state is reported although the row could not
        // be updated.
        const auto failed = fixture.store->latestScanRuns(1).front();
        EXPECT_EQ(failed.status, "failed");
        EXPECT_EQ(failed.phase, "failed");
        EXPECT_EQ(failed.diagnostics, std::vector<std::string>{"SQLite error: database or disk is full"});

        // Disarmed before room is made, or the callback would fill the disk again during the next
        // request.
        armed = false;
        disk.makeRoom();
        fixture.addFile("Blue Lake/First/two.flac");
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        // Reads the row itself instead of latestScanRuns, to show that the failure has now been
        // written to the database.
        EXPECT_EQ(
            fixture.query("SELECT status || '|' || phase || '|' || diagnostics FROM scan_runs WHERE id = '" +
                          failed.id.uuidString() + "';"),
            "failed|failed|SQLite error: database or disk is full");
        // No run may be left looking unfinished, neither the failed one nor the one that just
        // ended.
        EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM scan_runs WHERE status = 'running';"), "0");
        EXPECT_EQ(fixture.store->latestScanRuns(1).front().status, "completed");
    }
}

TEST(LibraryReconcilerTest, ActivePlaybackLimitsProbesToTwoAndDefersArtwork) {
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "idle");
        ReconcilerFixture fixture;
        for (int i = 0; i < 16; ++i)
            fixture.addFile("Blue Lake/First/track" + std::to_string(i) + ".flac");
        writeFile(fixture.root / "Blue Lake/First/cover.jpg", "jpeg");
        // Each read takes 40 ms, long enough for the 16 reads to overlap. With instant reads the
        // idle case might never have more than two at once.
        fixture.reader->delay = std::chrono::milliseconds(40);
        auto reconciler = fixture.reconciler([playing] { return playing; });
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        // During playback the cover image stays unstored, while the tracks are still read, two at
        // a time at most.
        if (playing) {
            EXPECT_LE(fixture.reader->mostAtOnce(), 2);
            EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM artworks;"), "0");
        } else {
            // The lower bound shows that the limit of two belongs to playback; the upper bound of
            // six holds without it.
            EXPECT_GT(fixture.reader->mostAtOnce(), 2);
            EXPECT_LE(fixture.reader->mostAtOnce(), 6);
            EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM artworks;"), "1");
        }
    }
}

TEST(LibraryReconcilerTest, TagCacheOfAnotherVersionIsReadAgain) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    fixture.reader->resetCounts();
    // The file on disk stays as it is, so the single read below can only come from the version
    // mark.
    fixture.store->setMetadataCacheVersion(8);
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(fixture.reader->reads(), 1);
    EXPECT_EQ(fixture.store->metadataCacheVersion(), MetadataCacheSchemaVersion::current);
}

// Files without disc tags in "Disc 1" and "Disc 2" play disc by disc; a year is no disc. A library
// stored before disc folders counted gets the numbers on its next rescan without a file read again,
// every identifier kept, and its rescans after that end unchanged.
TEST(LibraryReconcilerTest, DiscFoldersNumberTheTracksWithoutDiscTags) {
    ReconcilerFixture fixture;
    // Without disc tags, the folder names are the only source of a disc number.
    fixture.reader->discTags = false;
    // The files are added out of order, and both discs have an "a" and a "b", so the right order
    // cannot come from titles or from the order of adding.
    for (const auto* path :
         {"Blue Lake/Box/Disc 2/a.flac", "Blue Lake/Box/Disc 1/b.flac", "Blue Lake/Box/Disc 2/b.flac",
          "Blue Lake/Box/Disc 1/a.flac", "Nora/CD 2024/c.flac"})
        fixture.addFile(path);
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    // Joins disc number and title in the order the store returns the tracks, so one text checks
    // both the numbers and the sorting.
    const auto order = [&] {
        std::string text;
        for (const auto& track : fixture.store->tracks(std::string_view("Box"), std::string("Blue Lake")))
            text += std::to_string(track.discNumber) + track.title + " ";
        return text;
    };
    EXPECT_EQ(order(), "1a 1b 2a 2b ");
    EXPECT_EQ(fixture.query("SELECT disc_count FROM albums WHERE title = 'Box';"), "2");
    // The "CD 2024" folder leaves the number at 0, the value of a track without a disc.
    EXPECT_EQ(fixture.query("SELECT disc_number FROM logical_tracks WHERE title = 'c';"), "0");

    // As an earlier version stored it.
    const auto identifiers = [&] {
        return fixture.query("SELECT a.id, a.relative_path, t.id FROM assets a JOIN logical_tracks t ON "
                             "t.asset_id = a.id ORDER BY a.relative_path;");
    };
    const auto before = identifiers();
    // Sets the numbers to zero behind the store's back; together with the older version mark
    // below, this imitates a library that never had them.
    RawDatabase(fixture.store->databaseURL())
        .exec("UPDATE logical_tracks SET disc_number = 0; UPDATE albums SET disc_count = 0;");
    fixture.store->setMetadataCacheVersion(MetadataCacheSchemaVersion::withoutDiscFolders);
    fixture.reader->resetCounts();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(order(), "1a 1b 2a 2b ");
    EXPECT_EQ(fixture.query("SELECT disc_count FROM albums WHERE title = 'Box';"), "2");
    EXPECT_EQ(identifiers(), before);
    // The numbers are rebuilt from what is stored, without opening an audio file.
    EXPECT_EQ(fixture.reader->reads(), 0);
    EXPECT_EQ(fixture.store->metadataCacheVersion(), MetadataCacheSchemaVersion::current);

    const auto revision = fixture.store->currentRevision();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    // The version is current again, so this pass has nothing left to rebuild and makes no commit.
    EXPECT_EQ(fixture.store->currentRevision(), revision);
}

// The same for files that cue sheets cut: a library stored before disc folders counted gets their
// numbers on its next rescan, every identifier kept. A rescan that fails leaves the tag cache at the
// earlier version, so that the next one still rebuilds them.
TEST(LibraryReconcilerTest, DiscFoldersNumberTheTracksThatSheetsCut) {
    FullDisk disk;
    ReconcilerFixture fixture;
    // Gives Box/CD1/disc1.flac with the tracks 1a and 1b, and Box/CD2/disc2.flac with 2a and 2b.
    // Both sheets use the track numbers 1 and 2, so only the disc number separates the two halves
    // of the album.
    for (const std::string disc : {"1", "2"}) {
        const auto file = "Box/CD" + disc + "/disc" + disc;
        fixture.addFile(file + ".flac");
        writeFile(fixture.root / (file + ".cue"),
                  "PERFORMER \"Blue Lake\"\nTITLE \"Box\"\nFILE \"disc" + disc + ".flac\" WAVE\n" +
                      "TRACK 01 AUDIO\nTITLE \"" + disc + "a\"\nINDEX 01 00:00:00\n" +
                      "TRACK 02 AUDIO\nTITLE \"" + disc + "b\"\nINDEX 01 00:01:00\n");
    }
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    const auto order = [&] {
        std::string text;
        for (const auto& track : fixture.store->tracks(std::string_view("Box"), std::string("Blue Lake")))
            text += std::to_string(track.discNumber) + "/" + track.title + " ";
        return text;
    };
    ASSERT_EQ(order(), "1/1a 1/1b 2/2a 2/2b ");
    const auto identifiers = [&] {
        // The track number is needed in the ordering, because each asset has two tracks.
        return fixture.query(
            "SELECT a.id, a.relative_path, t.id, t.track_number FROM assets a JOIN "
            "logical_tracks t ON t.asset_id = a.id ORDER BY a.relative_path, t.track_number;");
    };
    const auto before = identifiers();

    // As an earlier version stored it.
    RawDatabase(fixture.store->databaseURL())
        .exec("UPDATE logical_tracks SET disc_number = 0; UPDATE albums SET disc_count = 0;");
    fixture.store->setMetadataCacheVersion(MetadataCacheSchemaVersion::withoutDiscFolders);
    // With every disc number at 0 the track number decides: both first tracks come before both
    // second ones.
    const auto interleaved = "0/1a 0/2a 0/1b 0/2b ";
    ASSERT_EQ(order(), interleaved);

    // The disk fills while the files are read again: nothing lands.
    fixture.reader->hook = [&](const fs::path&) { disk.fill(fixture.folder.path()); };
    EXPECT_THROW(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false), StoreError);
    // Cleared before room is made, because the next rescan reads files as well and would otherwise
    // fill the disk again.
    fixture.reader->hook = nullptr;
    disk.makeRoom();
    EXPECT_EQ(order(), interleaved);
    // The older version must survive the failure, since it is what tells the next rescan that the
    // numbers are still to be rebuilt.
    EXPECT_EQ(fixture.store->metadataCacheVersion(), MetadataCacheSchemaVersion::withoutDiscFolders);

    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(order(), "1/1a 1/1b 2/2a 2/2b ");
    EXPECT_EQ(fixture.query("SELECT disc_count FROM albums WHERE title = 'Box';"), "2");
    EXPECT_EQ(identifiers(), before);
    EXPECT_EQ(fixture.store->metadataCacheVersion(), MetadataCacheSchemaVersion::current);

    const auto revision = fixture.store->currentRevision();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(fixture.store->currentRevision(), revision);
    EXPECT_EQ(order(), "1/1a 1/1b 2/2a 2/2b ");
}

// A whole-root rescan that finds a single file changed reads and commits that file alone; the store
// ends as a whole pass leaves it (album dates included), identifiers kept, and the sheets stay
// remembered.
TEST(LibraryReconcilerTest, OneChangedFileIsCommittedAlone) {
    const std::string sheet = "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n"
                              "TRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00\n";
    // Sets an absolute time, so that both libraries store the same modification times and their
    // tables can be compared. The conversion through from_sys is needed because the file clock may
    // count from another starting point.
    const auto at = [](const ReconcilerFixture& fixture, const std::string& path, int seconds) {
        fs::last_write_time(fixture.root / path,
                            fs::file_time_type::clock::from_sys(
                                std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
    };
    // The same files go into two libraries. The first is rescanned through the reconciler, the
    // second is scanned and committed as a whole after each step, and the tables of the two must
    // then agree.
    ReconcilerFixture narrowed;
    ReconcilerFixture whole;
    for (auto* fixture : {&narrowed, &whole}) {
        // Lets a file's content serve as its genre, so rewriting a file changes a tag without real
        // audio tags.
        fixture->reader->genreFromBytes = true;
        fixture->addFile("Blue Lake/First/one.flac", "Jazz");
        fixture->addFile("Blue Lake/First/two.flac", "Jazz");
        fixture->addFile("Nora/Second/three.flac", "Pop");
        fixture->addFile("Live/Show/show.flac");
        writeFile(fixture->root / "Live/Show/show.cue", sheet);
        for (const auto* path : {"Blue Lake/First/one.flac", "Blue Lake/First/two.flac",
                                 "Nora/Second/three.flac", "Live/Show/show.flac", "Live/Show/show.cue"})
            at(*fixture, path, 1'700'000'000);
        fixture->reconciler()->requestReconcile(fixture->root, fixture->rootID, std::nullopt, false);
    }
    // Used on the first library only, before and after each step, to show that its stored
    // identifiers do not change.
    const std::string ids = "SELECT a.id, t.id FROM assets a JOIN logical_tracks t ON t.asset_id = a.id "
                            "WHERE a.relative_path NOT LIKE 'Live/%' ORDER BY a.relative_path;";
    const auto idsBefore = narrowed.query(ids);
    auto reconciler = narrowed.reconciler();

    // The second step builds on the first, in both libraries. The touched file keeps its content,
    // so that step changes nothing but a time.
    const struct {
        const char* name;
        std::function<void(const ReconcilerFixture&)> change;
    } steps[] = {
        // The first track of the album gives it its genre.
        {"tag changed",
         [&](const ReconcilerFixture& fixture) {
             fixture.addFile("Blue Lake/First/one.flac", "Rock and roll");
             at(fixture, "Blue Lake/First/one.flac", 1'700'000'100);
         }},
        // The album is dated by its newest file.
        {"file touched",
         [&](const ReconcilerFixture& fixture) { at(fixture, "Nora/Second/three.flac", 1'800'000'000); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(narrowed);
        narrowed.reader->resetCounts();
        // Filled through the last argument of the request, which reports the commit although no
        // snapshot was asked for.
        std::optional<ScanCommitSummary> commit;
        reconciler->requestReconcile(narrowed.root, narrowed.rootID, std::nullopt, false, &commit);
        EXPECT_EQ(narrowed.reader->reads(), 1);
        ASSERT_TRUE(commit);
        // The totals describe the whole library of four files, although only one was read and
        // committed.
        EXPECT_EQ(commit->totalAssetCount, 4);
        EXPECT_EQ(narrowed.store->latestScanRuns(1).at(0).assetCount, 4);
        EXPECT_EQ(narrowed.query(ids), idsBefore);

        step.change(whole);
        // Calls the scanner and the store directly, so that no reconciler can narrow the work for
        // this library.
        const auto wholePass = LibraryScanner(whole.reader).scan(whole.root, whole.rootID);
        const auto wholeCommit = whole.store->commitScanSummary(wholePass, whole.rootID, false, std::nullopt);
        EXPECT_EQ(commit->changes.size(), wholeCommit.changes.size());
        // Album and artist identifiers are compared across the two libraries, asset and track
        // identifiers are not. Each query has a fixed order, so the texts match only if the rows
        // do.
        for (const std::string sql :
             {"SELECT relative_path, byte_count, modification_time, codec, cue_backed FROM assets "
              "ORDER BY relative_path;",
              "SELECT a.relative_path, t.track_number, t.title, t.performer, t.album_title, t.album_artist, "
              "t.genre, t.is_virtual FROM logical_tracks t JOIN assets a ON a.id = t.asset_id "
              "ORDER BY a.relative_path, t.track_number;",
              "SELECT id, title, added_at, genre, release_year, disc_count FROM albums ORDER BY id;",
              "SELECT id, name FROM artists ORDER BY id;"})
            EXPECT_EQ(narrowed.query(sql), whole.query(sql)) << sql;
    }
    // two.flac still says "Jazz", so the album follows its first track, one.flac.
    EXPECT_EQ(narrowed.query("SELECT genre FROM albums WHERE title = 'First';"), "Rock and roll");

    // Nothing else changed: the next rescan ends after the inventory, the sheet included.
    narrowed.reader->resetCounts();
    const auto revision = narrowed.store->currentRevision();
    reconciler->requestReconcile(narrowed.root, narrowed.rootID, std::nullopt, false);
    EXPECT_EQ(narrowed.reader->reads(), 0);
    EXPECT_EQ(narrowed.store->currentRevision(), revision);
}

// --- Cover art after a scan ---

// A cover image added, replaced or removed beside unchanged audio is seen by the next rescan, which
// gives the album the folder's cover as it now is.
TEST(PostScanArtworkTest, CoverAddedReplacedOrRemovedIsPickedUpByTheNextRescan) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    fixture.addFile("Blue Lake/First/two.flac");
    fixture.addFile("Nora/Second/three.flac");
    writeFile(fixture.root / "Nora/Second/cover.jpg", "nora");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    ASSERT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "NULL");
    const auto cover = fixture.root / "Blue Lake/First/cover.jpg";
    // The byte count tells a replaced image from the old one when the path is the same. Its inner
    // join gives no row while the album has no cover.
    const auto coverRow = [&] {
        return fixture.query(
            "SELECT ar.relative_path || '|' || ar.byte_count FROM albums al JOIN artworks ar ON "
            "ar.id = al.artwork_id WHERE al.title = 'First';");
    };

    // The steps depend on each other: every one starts from the images the step before has left.
    // Sizes follow from the texts, so "first" is stored as 5 bytes and "first, larger" as 13.
    // After the last step only back.jpg remains, and the album falls back to it.
    const struct {
        const char* name;
        std::function<void()> change;
        std::string expected;
    } steps[] = {
        {"added", [&] { writeFile(cover, "first"); }, "Blue Lake/First/cover.jpg|5"},
        {"replaced",
         [&] {
             writeFile(cover, "first, larger");
             // Moves the time forward explicitly, so that the replacement does not depend on how
             // finely the file system records times.
             fs::last_write_time(cover, fs::last_write_time(cover) + std::chrono::seconds(5));
         },
         "Blue Lake/First/cover.jpg|13"},
        {"a preferred name added", [&] { writeFile(fixture.root / "Blue Lake/First/back.jpg", "back"); },
         "Blue Lake/First/cover.jpg|13"},
        {"removed", [&] { fs::remove(cover); }, "Blue Lake/First/back.jpg|4"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        fixture.reader->resetCounts();
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        EXPECT_EQ(fixture.reader->reads(), 0); // the audio is unchanged: only covers are looked at
        EXPECT_EQ(coverRow(), step.expected);
        // The other album's cover must be left alone while this one changes.
        EXPECT_EQ(albumArtwork(fixture, "Second", "Nora"), "Nora/Second/cover.jpg");
        // A replaced cover updates its row instead of adding a second one, and a removed cover
        // leaves none behind.
        EXPECT_EQ(
            fixture.query("SELECT COUNT(*) FROM artworks WHERE relative_path = 'Blue Lake/First/cover.jpg';"),
            fs::exists(cover) ? "1" : "0");
    }
}

// Cover work that a rescan owes and does not finish (deferred for playback, or stopped by a failure as
// the old covers are released) stays owed: the next rescan, unchanged as it is, does it.
TEST(PostScanArtworkTest, CoverWorkLeftUndoneIsDoneByTheNextRescan) {
    // The trigger in the second case aborts any update that sets an album's artwork_id to NULL,
    // which is the statement that releases a cover. Setting a new cover is still allowed.
    const struct {
        const char* name;
        bool playing;            // during the first rescan
        const char* failRelease; // a trigger that makes releasing a cover fail, if any
    } cases[] = {
        {"deferred for active playback", true, nullptr},
        {"release failed", false,
         "CREATE TRIGGER refuse_release BEFORE UPDATE OF artwork_id ON albums WHEN NEW.artwork_id IS NULL "
         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ReconcilerFixture fixture;
        fixture.addFile("Blue Lake/First/one.flac");
        fixture.addFile("Nora/Second/two.flac");
        writeFile(fixture.root / "Blue Lake/First/cover.jpg", "first");
        // Read by the callback during a request, so the test can switch playback on and off
        // between requests with the same reconciler.
        std::atomic<bool> playing{false};
        auto reconciler = fixture.reconciler([&] { return playing.load(); });
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        ASSERT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/cover.jpg");
        ASSERT_EQ(albumArtwork(fixture, "Second", "Nora"), "NULL");

        // One cover renamed, one added to an album without one.
        fs::rename(fixture.root / "Blue Lake/First/cover.jpg", fixture.root / "Blue Lake/First/folder.jpg");
        writeFile(fixture.root / "Nora/Second/cover.jpg", "second");
        // Set only after the first request, whose cover work has to complete so that there is an
        // old cover to release.
        playing = testCase.playing;
        if (testCase.failRelease) {
            RawDatabase(fixture.store->databaseURL()).exec(testCase.failRelease);
            EXPECT_ANY_THROW(reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false));
            // Dropped before the last rescan, which has to release the same cover and would fail
            // in the same way.
            RawDatabase(fixture.store->databaseURL()).exec("DROP TRIGGER refuse_release;");
        } else {
            reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        }

        playing = false;
        reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
        EXPECT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/folder.jpg");
        EXPECT_EQ(albumArtwork(fixture, "Second", "Nora"), "Nora/Second/cover.jpg");
        // The row of the renamed cover.jpg is gone, so the late work also cleans up what the
        // unfinished run had left.
        EXPECT_EQ(fixture.query("SELECT relative_path FROM artworks ORDER BY relative_path;"),
                  "Blue Lake/First/folder.jpg\nNora/Second/cover.jpg");
        // Done once: the work is no longer owed.
        EXPECT_TRUE(fixture.store->artworkCompletedRevision(fixture.rootID).has_value());
    }
}

// The tracks of "Disc 1" and "Disc 2" take the cover that lies beside the disc folders, and keep
// following it; a disc folder with an image of its own keeps that one.
TEST(PostScanArtworkTest, DiscFoldersWithoutImagesTakeTheCoverOfTheAlbumFolder) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/Box/Disc 1/one.flac");
    fixture.addFile("Blue Lake/Box/Disc 2/two.flac");
    writeFile(fixture.root / "Blue Lake/Box/cover.jpg", "box");
    fixture.addFile("Nora/Live/Disc 1/three.flac");
    // The disc folder's own image has a less preferred name than the cover.jpg above it, yet it
    // wins: the folder is looked at first, and names are compared only within one folder.
    writeFile(fixture.root / "Nora/Live/Disc 1/back.jpg", "own");
    writeFile(fixture.root / "Nora/Live/cover.jpg", "above");
    // A year is no disc: the root's own picture is no cover of the album in it.
    fixture.addFile("CD 2024/four.flac");
    writeFile(fixture.root / "wallpaper.jpg", "desktop");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "Box", "Blue Lake"), "Blue Lake/Box/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Live", "Nora"), "Nora/Live/Disc 1/back.jpg");
    EXPECT_EQ(albumArtwork(fixture, "CD 2024", "Music"), "NULL");
    // Two disc folders lead to the same image, which is stored once.
    EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM artworks WHERE relative_path = 'Blue Lake/Box/cover.jpg';"),
              "1");

    // Binding the stored images later looks above the disc folders as well.
    RawDatabase(fixture.store->databaseURL()).exec("UPDATE albums SET artwork_id = NULL;");
    fixture.store->bindStoredDirectoryArtworkToUnresolvedAlbums(
        [](const fs::path& url) { return DirectoryArtworkResolver::preferenceScore(url); });
    EXPECT_EQ(albumArtwork(fixture, "Box", "Blue Lake"), "Blue Lake/Box/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Live", "Nora"), "Nora/Live/Disc 1/back.jpg");
    // With no image in its folder, the album stays unresolved; the picture in the root is not
    // borrowed this time either.
    EXPECT_EQ(albumArtwork(fixture, "CD 2024", "Music"), "NULL");

    // After complete work, the album folder's cover renamed is followed by the discs' album.
    ASSERT_TRUE(fixture.store->artworkCompletedRevision(fixture.rootID).has_value());
    fs::rename(fixture.root / "Blue Lake/Box/cover.jpg", fixture.root / "Blue Lake/Box/front.jpg");
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "Box", "Blue Lake"), "Blue Lake/Box/front.jpg");
}

TEST(PostScanArtworkTest, FolderCoversGoToTheAlbumsOfTheirOwnFiles) {
    ReconcilerFixture fixture;
    // Two albums of one title by different artists, each with its own cover.
    fixture.addFile("Artist A/Greatest Hits/one.flac");
    // A search by title alone could not tell the two albums apart and might give both the same
    // cover.
    fixture.addFile("Artist B/Greatest Hits/two.flac");
    writeFile(fixture.root / "Artist A/Greatest Hits/cover.jpg", "a-cover");
    writeFile(fixture.root / "Artist B/Greatest Hits/back.jpg", "b-back");
    // In the same folder as back.jpg, to show that the preferred name wins even with another image
    // type.
    writeFile(fixture.root / "Artist B/Greatest Hits/folder.png", "b-front");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "Greatest Hits", "Artist A"), "Artist A/Greatest Hits/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Greatest Hits", "Artist B"), "Artist B/Greatest Hits/folder.png");
    // The type is image/png, the 7 bytes are those of "b-front", and is_cache is 0 for an image
    // that stays in the music folder.
    EXPECT_EQ(fixture.query("SELECT mime_type, byte_count, is_cache FROM artworks WHERE relative_path LIKE "
                            "'%folder.png';"),
              "image/png|7|0");

    // Binding stored images later matches by album as well.
    RawDatabase(fixture.store->databaseURL()).exec("UPDATE albums SET artwork_id = NULL;");
    fixture.store->bindStoredDirectoryArtworkToUnresolvedAlbums(
        [](const fs::path& url) { return DirectoryArtworkResolver::preferenceScore(url); });
    EXPECT_EQ(albumArtwork(fixture, "Greatest Hits", "Artist A"), "Artist A/Greatest Hits/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Greatest Hits", "Artist B"), "Artist B/Greatest Hits/folder.png");
}

TEST(PostScanArtworkTest, AlbumWithArtworkKeepsIt) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    writeFile(fixture.root / "Blue Lake/First/back.jpg", "back");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/back.jpg");

    // A better-named image appears; the album's cover stays as it is.
    writeFile(fixture.root / "Blue Lake/First/cover.jpg", "cover");
    // The new track makes the rescan commit and touch this album, so its cover is kept although
    // there was an occasion to choose again.
    fixture.addFile("Blue Lake/First/two.flac");
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    // back.jpg still exists, which is why it stays. A cover gives way when its file is removed,
    // not when a better name turns up.
    EXPECT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/back.jpg");
}

// Once the artwork work has completed, a later commit looks only at the folders of the files it
// wrote and the albums it touched; the other folders gave what they had and are not read again.
TEST(PostScanArtworkTest, AfterCompleteWorkOnlyTheFoldersACommitCanMatterToAreLookedAt) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    fixture.addFile("Nora/Second/two.flac");
    writeFile(fixture.root / "Blue Lake/First/cover.jpg", "cover");
    auto reconciler = fixture.reconciler();
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Second", "Nora"), "NULL");

    // Same path but new content of 14 bytes, which is the size the row must show after the rescan.
    writeFile(fixture.root / "Blue Lake/First/cover.jpg", "a larger cover");
    writeFile(fixture.root / "Nora/Second/cover.jpg", "late");
    // Gives the rescan something to commit, unlike the changed images beside unchanged audio.
    fixture.addFile("Pale/Third/three.flac");
    writeFile(fixture.root / "Pale/Third/folder.jpg", "third");
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    // The folders whose images changed are looked at too: the late cover is found, the replaced one
    // stored with its new size.
    EXPECT_EQ(albumArtwork(fixture, "Second", "Nora"), "Nora/Second/cover.jpg");
    EXPECT_EQ(albumArtwork(fixture, "Third", "Pale"), "Pale/Third/folder.jpg");
    EXPECT_EQ(albumArtwork(fixture, "First", "Blue Lake"), "Blue Lake/First/cover.jpg");
    EXPECT_EQ(
        fixture.query("SELECT byte_count FROM artworks WHERE relative_path = 'Blue Lake/First/cover.jpg';"),
        "14");

    // A commit that touches the album keeps the cover.
    fixture.addFile("Nora/Second/three.flac");
    reconciler->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(albumArtwork(fixture, "Second", "Nora"), "Nora/Second/cover.jpg");
}

TEST(PostScanArtworkTest, CoverLinkedFromOutsideTheRootIsNotStored) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    writeFile(fixture.folder / "secret.jpg", "outside");
    // The link has the most ordinary cover name and lies in the album folder, so only its target
    // outside the root can be the reason for passing it over.
    fs::create_symlink(fixture.folder / "secret.jpg", fixture.root / "Blue Lake/First/cover.jpg");
    fixture.reconciler()->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);
    EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM artworks;"), "0");
}

TEST(PostScanArtworkTest, EmbeddedPngPictureIsStoredAsPng) {
    ReconcilerFixture fixture;
    const auto file = fixture.root / "Blue Lake/Pictured/one.flac";
    fs::create_directories(file.parent_path());
    // Writes a file with an embedded PNG picture. No image lies in the folder, so the cover can
    // come only from the file itself.
    testing::makePictured(file, "png");
    fixture.reconciler()->requestReconcile(fixture.root, fixture.rootID, std::nullopt, false);

    const auto row = fixture.query("SELECT relative_path, mime_type, is_cache FROM artworks;");
    // The last field is is_cache: an embedded picture has no file of its own in the library and is
    // written to the store's artwork cache folder, where its name ends in .png.
    EXPECT_TRUE(row.find(".png|image/png|1") != std::string::npos) << row;
    const auto name = row.substr(0, row.find('|'));
    // The cached file has to begin with the PNG signature, the byte 0x89 followed by the letters
    // PNG. This shows that the picture data matches the recorded type.
    EXPECT_EQ(readFile(fixture.store->artworkCacheDirectory() / name).substr(0, 4), "\x89PNG");
    EXPECT_EQ(albumArtwork(fixture, "Pictured", "Blue Lake"), name);
    // The asset records both that its embedded picture was looked for and which artwork it gave.
    EXPECT_EQ(fixture.query("SELECT embedded_artwork_tried, embedded_artwork_id IS NOT NULL FROM assets;"),
              "1|1");
}

} // namespace
} // namespace tolvar
