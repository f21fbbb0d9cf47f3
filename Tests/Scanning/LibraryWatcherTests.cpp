/*
 * Exercises the two library watchers against real temporary folders: one notices change by
 * comparing folder fingerprints at an interval, the other by reacting to file system events. The
 * watcher tests register root folders with their ids, start the watcher, change files, and then
 * read the scan_runs and assets tables to see what the reconciler did. Reconciling happens in the
 * background, so expected results are awaited with eventually(), while the absence of a scan is
 * checked after a fixed sleep.
 */
#include "Scanning/InotifyLibraryWatcher.hpp"
#include "Scanning/PollingLibraryWatcher.hpp"

#include "Scanning/ReconcilerTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace tolvar {
namespace {

using testing::eventually;
using testing::ReconcilerFixture;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(PollingLibraryWatcherTest, FingerprintFollowsFilesAndFoldersButNotHiddenEntries) {
    TemporaryDirectory folder;
    // An existing but empty folder has a fixed non-zero fingerprint, which keeps it distinct from
    // a missing folder, whose fingerprint is 0.
    EXPECT_EQ(PollingLibraryWatcher::fingerprint(folder.path()), 11126445248426326267ULL);
    EXPECT_EQ(PollingLibraryWatcher::fingerprint(folder / "missing"), 0u);

    const auto root = folder.path();
    writeFile(root / "a.flac", "one");
    // The steps share one folder and run in order: the touch and rename need b.flac from the first
    // step, and the removal needs the c.flac that the rename leaves.
    const struct {
        const char* name;
        std::function<void()> change;
        bool changesFingerprint;
    } steps[] = {
        {"add a file", [&] { writeFile(root / "b.flac", "two"); }, true},
        {"grow a file", [&] { writeFile(root / "b.flac", "two!"); }, true},
        {"touch a file",
         [&] {
             // The second entry is the modification time. Size and content stay as they were, so
             // the fingerprint has to take the time into account to differ here.
             const timeval times[2] = {{1000, 0}, {2000, 0}};
             ::utimes((root / "b.flac").c_str(), times);
         },
         true},
        {"rename a file", [&] { fs::rename(root / "b.flac", root / "c.flac"); }, true},
        {"make an empty folder", [&] { fs::create_directories(root / "Sub"); }, true},
        {"remove a file", [&] { fs::remove(root / "c.flac"); }, true},
        {"add a hidden file", [&] { writeFile(root / ".hidden", "x"); }, false},
        {"add a file in a hidden folder", [&] { writeFile(root / ".git/config", "x"); }, false},
        {"add a link", [&] { fs::create_symlink(root / "a.flac", root / "link.flac"); }, false},
    };
    for (const auto& step : steps) {
        const auto before = PollingLibraryWatcher::fingerprint(root);
        step.change();
        const auto after = PollingLibraryWatcher::fingerprint(root);
        EXPECT_EQ(before != after, step.changesFingerprint) << step.name;
        // A second reading without a change must match, or an idle folder would look changed at
        // each poll.
        EXPECT_EQ(after, PollingLibraryWatcher::fingerprint(root)) << step.name << ": stable";
    }
}

TEST(PollingLibraryWatcherTest, ChangedRootIsReconciled) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    auto reconciler = fixture.reconciler();
    TemporaryDirectory quiet;
    PollingLibraryWatcher watcher(
        reconciler, {{fixture.root, fixture.rootID}, {quiet.path(), fixture.store->rootID(quiet.path())}},
        0.2);
    // The requested 0.2 seconds is raised to 1.0, so the 1300 ms sleep below spans one full
    // interval.
    EXPECT_EQ(watcher.interval(), 1.0);
    watcher.start();
    watcher.start();
    // The first fingerprints are taken at start: nothing has changed yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM scan_runs;"), "0");

    fixture.addFile("Blue Lake/First/two.flac");
    // The count reaches 2 because one.flac, present before the start, is first recorded by this
    // same scan.
    EXPECT_TRUE(eventually([&] { return fixture.query("SELECT COUNT(*) FROM assets;") == "2"; }));
    // Only the changed root was scanned.
    EXPECT_EQ(fixture.query("SELECT DISTINCT root_id FROM scan_runs;"), fixture.rootID.uuidString());
    watcher.stop();
    watcher.stop();
}

TEST(InotifyLibraryWatcherTest, EventsAnywhereBelowARootReconcileEveryRoot) {
    ReconcilerFixture fixture;
    fixture.addFile("Blue Lake/First/one.flac");
    TemporaryDirectory other;
    const auto otherID = fixture.store->rootID(other.path());
    auto reconciler = fixture.reconciler();
    {
        InotifyLibraryWatcher idle(reconciler, {});
        idle.start();
        // With no roots there is nothing to watch, so start() leaves the watcher stopped.
        EXPECT_FALSE(idle.isRunning());
    }
    InotifyLibraryWatcher watcher(reconciler, {{fixture.root, fixture.rootID}, {other.path(), otherID}});
    watcher.start();
    watcher.start();
    ASSERT_TRUE(watcher.isRunning());

    // A file in a folder made after the start: the new folder is watched as it appears.
    fs::create_directories(fixture.root / "Nora/New");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fixture.addFile("Nora/New/two.flac");
    EXPECT_TRUE(eventually([&] { return fixture.query("SELECT COUNT(*) FROM assets;") == "2"; }));
    // Nothing changed below the other root, yet it gets a run too, unlike with the polling
    // watcher.
    EXPECT_TRUE(eventually([&] {
        return fixture.query("SELECT COUNT(*) FROM scan_runs WHERE root_id = '" + otherID.uuidString() +
                             "';") != "0";
    }));

    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    const auto runs = fixture.query("SELECT COUNT(*) FROM scan_runs;");
    fixture.addFile("Nora/New/three.flac");
    // Leaves time for a late run to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(fixture.query("SELECT COUNT(*) FROM scan_runs;"), runs);
}

} // namespace
} // namespace tolvar
