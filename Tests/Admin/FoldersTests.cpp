#include "AdminTestSupport.hpp"

#include "ServerTheme.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

namespace tolvar::testing {
namespace {

using Folders = AdminFixture;

// QString::fromStdString decodes UTF-8, so the test folders' names have to be valid UTF-8 to
// survive the trip to the view and back.
QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Opens its own store on each call, so the result is what the database holds and not what the view
// remembers. The order is that of libraryRoots; callers that expect two roots sort before they
// compare.
std::vector<std::string> storedRoots(const std::filesystem::path& database) {
    std::vector<std::string> paths;
    for (const auto& root : SQLiteLibraryStore(database).libraryRoots())
        paths.push_back(root.url.string());
    return paths;
}

// The search gives no object name, so it takes the first stacked widget Qt finds below the view.
// Another stack placed nearer the top of the view would change which page is read here.
bool showsOnboarding(AdminView& view) {
    return view.findChild<QStackedWidget*>()->currentWidget()->objectName() == "onboarding";
}

// With no server running, adding a folder must store it and start the server with it. The scan is
// then the server's work, so the view must not begin one of its own.
TEST_F(Folders, FirstRunShowsOnboardingAndAFolderAddedWhileStoppedStartsTheServer) {
    view->viewDidAppear();
    EXPECT_EQ(view->message(), "Loaded 0 paired device(s) and 0 music folder(s).");
    EXPECT_TRUE(showsOnboarding(*view));
    screenshot("onboarding");

    const auto standIn = makeStandIn("");
    view->setServerExecutable(standIn);
    const auto music = makeMusicFolder("Music", 1);
    // The picker replaces the folder dialog, which would block the test. Adding accepts several
    // folders at once, so the view has to ask with multiple set; a replacement asks for a single
    // one.
    view->setFolderPicker([&](bool multiple, const QString& startIn) {
        EXPECT_TRUE(multiple);
        // The test's home folder, not the working folder the tests were started in.
        EXPECT_EQ(startIn, QString::fromLocal8Bit(qgetenv("HOME")));
        // The "/./" tail is another spelling of the same folder. The stored root below must equal
        // the plain path, so the view has to normalise a choice before it stores it.
        return std::optional<QStringList>(QStringList{text(music) + "/./"});
    });
    view->addMusicFolder();
    EXPECT_FALSE(showsOnboarding(*view));
    EXPECT_EQ(storedRoots(database), std::vector<std::string>{music.string()});
    EXPECT_EQ(view->message(), QString("Server started. Your new music folder is being indexed\u2026"));
    EXPECT_FALSE(view->manualScanInProgress());
    ASSERT_TRUE(waitUntil([&] { return !argumentsOf(standIn).empty(); }));
    EXPECT_EQ(argumentsOf(standIn), "--serve\n" + database.string() + "\n--root\n" + music.string() + "\n");
}

// A folder inside a stored root, or around one, is not added: its files would be indexed twice.
TEST_F(Folders, FolderOverlappingARootIsRefusedWithItsReason) {
    const auto music = makeMusicFolder("Music", 1);
    // rootID stores the folder as a root without the view's knowledge; the refresh below is what
    // lets the view check new choices against it.
    SQLiteLibraryStore(database).rootID(music);
    const auto inside = music / "Inner";
    std::filesystem::create_directories(inside);
    view->refresh(false);
    // Overlap is tried in both directions: Music/Inner lies below the stored Music, and the
    // fixture's folder is the one that holds Music. Each direction has its own sentence, and both
    // name the stored root.
    for (const auto& [chosen, expected] :
         {std::pair{inside, "The folder " + inside.string() + " lies inside the music root " +
                                music.string() + ", whose files would be indexed twice."},
          std::pair{folder.path(), "The folder " + folder.path().string() + " contains the music root " +
                                       music.string() + ", whose files would be indexed twice."}}) {
        view->addMusicFolders({text(chosen)});
        EXPECT_EQ(view->message().toStdString(), expected);
        // Checked on each pass, so a folder stored by the first refusal cannot go unnoticed.
        EXPECT_EQ(storedRoots(database), std::vector<std::string>{music.string()});
    }

    // A replacement is checked the same way against the other roots; the root it replaces is going
    // away and does not count.
    const auto other = makeMusicFolder("Other", 1);
    SQLiteLibraryStore(database).rootID(other);
    view->refresh(false);
    // Looks the root up by path, because the order of the view's list is not assumed. The result
    // is dereferenced without a check, so pass only a path the view currently lists.
    const auto rootAt = [&](const std::filesystem::path& path) {
        const auto roots = view->roots();
        return *std::find_if(roots.begin(), roots.end(), [&](const auto& root) { return root.url == path; });
    };
    // Captured by reference, so the one picker below returns whatever was assigned last before an
    // edit.
    std::filesystem::path chosen;
    view->setFolderPicker(
        [&](bool, const QString&) { return std::optional<QStringList>(QStringList{text(chosen)}); });
    for (const auto& [replacement, expected] :
         {std::pair{inside, "The folder " + inside.string() + " lies inside the music root " +
                                music.string() + ", whose files would be indexed twice."},
          std::pair{folder.path(), "The folder " + folder.path().string() + " contains the music root " +
                                       music.string() + ", whose files would be indexed twice."}}) {
        chosen = replacement;
        // Other is the root being replaced, so it drops out of the check and Music is the one that
        // conflicts. The fixture's folder contains both roots, yet the message names Music alone.
        view->editMusicFolder(rootAt(other));
        EXPECT_EQ(view->message().toStdString(), expected);
        auto roots = storedRoots(database);
        std::sort(roots.begin(), roots.end());
        EXPECT_EQ(roots, (std::vector<std::string>{music.string(), other.string()}));
    }
    // Inner was refused as a replacement for Other, but it may take the place of Music, since
    // Music is the only root around it and leaves in the same step.
    chosen = inside;
    view->editMusicFolder(rootAt(music));
    // A successful replacement starts indexing. The 60000 ms are an upper limit; the wait ends as
    // soon as the scan does.
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    auto roots = storedRoots(database);
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (std::vector<std::string>{inside.string(), other.string()}));
}

// A replacement takes the replaced folder's place in one step: a failure on the way leaves the old
// folder alone, never both, even where the new one lies inside the old. Indexing registers a folder
// only as adding does: one inside a stored root is refused.
TEST_F(Folders, ReplacementIsOneSwapAndIndexingChecksOverlaps) {
    const auto music = makeMusicFolder("Music", 1);
    const auto inside = music / "Inner";
    std::filesystem::create_directories(inside);
    SQLiteLibraryStore(database).rootID(music);
    view->refresh(false);
    view->setFolderPicker(
        [&](bool, const QString&) { return std::optional<QStringList>(QStringList{text(inside)}); });
    // The trigger makes SQLite abort a DELETE on library_roots, which breaks the swap at its
    // removal half. If the new root were committed before the old one was deleted, both Music and
    // Music/Inner would be left behind.
    RawDatabase(database).exec("CREATE TRIGGER refuse_removal BEFORE DELETE ON library_roots BEGIN SELECT "
                               "RAISE(ABORT, 'disk I/O error'); END;");
    view->editMusicFolder(view->roots().front());
    EXPECT_TRUE(view->message().contains("disk I/O error")) << view->message().toStdString();
    EXPECT_EQ(storedRoots(database), std::vector<std::string>{music.string()});

    // The refusal has to go before the last edit, which needs the deletion to succeed.
    RawDatabase(database).exec("DROP TRIGGER refuse_removal;");
    // Inner is not a stored root here, so reconcile would have to register it first. The overlap
    // check refuses it, and the reason remains as the message once the run is over.
    view->reconcile({text(inside)});
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    EXPECT_EQ(view->message().toStdString(), "The folder " + inside.string() +
                                                 " lies inside the music root " + music.string() +
                                                 ", whose files would be indexed twice.");
    EXPECT_EQ(storedRoots(database), std::vector<std::string>{music.string()});

    // The same edit as the failed one, now without the trigger: one root goes in, one goes out,
    // and Inner alone remains.
    view->editMusicFolder(view->roots().front());
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    EXPECT_EQ(storedRoots(database), std::vector<std::string>{inside.string()});
}

// With a server already running, new folders are indexed by this process instead of being passed
// on a command line. One of the three is stored beforehand, so duplicates are covered as well.
TEST_F(Folders, FoldersAddedWhileTheServerRunsAreIndexedInProcessOnceInOrder) {
    const auto standIn = makeStandIn("");
    view->setServerExecutable(standIn);
    // The names are out of alphabetical order on purpose: a list sorted by path would give A, B, C
    // and fail the order check at the end. The track counts add up to 2 + 1 + 1 = 4.
    const std::array folders{makeMusicFolder("C", 2), makeMusicFolder("A", 1), makeMusicFolder("B", 1)};
    SQLiteLibraryStore(database).rootID(folders[0]);
    view->refresh(false);
    view->startServer(false);
    // The rest depends on a running process; without one, adding folders would start the server,
    // as in the first test.
    ASSERT_TRUE(ServerHostRuntime::shared().process());

    // Connected after the start of the server, so the list holds only what adding the folders
    // announces.
    QStringList messages;
    QObject::connect(view.get(), &AdminView::messageChanged, [&](const QString& m) { messages << m; });
    view->addMusicFolders({text(folders[0]), text(folders[1]), text(folders[2])});
    // One root was stored before and two are new, so the reload counts three; the repeated C does
    // not become a fourth. value(0) yields an empty string when nothing was announced, so the test
    // fails instead of crashing.
    EXPECT_EQ(messages.value(0), "Loaded 0 paired device(s) and 3 music folder(s).");
    EXPECT_EQ(view->message(), QString("Library indexing started\u2026"));
    EXPECT_TRUE(view->isScanning());
    ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
    // The poll that follows the run announces nothing further.
    view->pollTick();
    view->pollTick();
    EXPECT_EQ(messages.count("Library indexing completed."), 1) << messages.join(" | ").toStdString();
    EXPECT_EQ(view->trackCount(), 4);
    EXPECT_EQ(view->assetCount(), 4);
    // The counts agree with the whole library they stand in for.
    const auto snapshot = SQLiteLibraryStore(database).loadSnapshot();
    EXPECT_EQ(view->trackCount(), std::int64_t(snapshot.logicalTracks.size()));
    EXPECT_EQ(view->assetCount(), std::int64_t(snapshot.assets.size()));
    // Scan runs in the order the folders were given.
    const auto runs = SQLiteLibraryStore(database).latestScanRuns(8);
    // Up to eight runs were asked for, so a fourth would show up here. Three means that each
    // folder was scanned once, the one stored beforehand included.
    ASSERT_EQ(runs.size(), 3u);
    std::vector<UUID> roots;
    // The store returns the newest run first; walking backwards gives the order in which they were
    // started.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        roots.push_back(it->rootID);
    const auto stored = SQLiteLibraryStore(database).libraryRoots();
    const auto idOf = [&](const std::filesystem::path& path) {
        for (const auto& root : stored)
            if (root.url == path) return root.id;
        // A random id matches no run, so a folder that was not stored fails the comparison below.
        return UUID::random();
    };
    EXPECT_EQ(roots, (std::vector<UUID>{idOf(folders[0]), idOf(folders[1]), idOf(folders[2])}));
    view->selectSection(AdminView::Section::library);
    EXPECT_EQ(labelTexts(view.get(), "revisionLine").value(0),
              QString("Revision %1 \u00b7 4 files \u00b7 4 logical tracks").arg(view->revision()));
    screenshot("library");
}

// One pair of roots goes through a whole life: an edit to the same folder, a cancelled edit, a
// rescan, a replacement and a removal. The blocks build on each other, so their order matters.
TEST_F(Folders, ReplaceRemoveRescanAndTheDailyTime) {
    const auto first = makeMusicFolder("First", 1);
    const auto second = makeMusicFolder("Second", 1);
    const auto gone = folder / "Gone";
    std::filesystem::create_directories(gone);
    {
        // Gone has to exist while it is registered and is deleted from disk afterwards, which
        // leaves a stored root that cannot be read.
        SQLiteLibraryStore store(database);
        store.rootID(first);
        store.rootID(gone);
    }
    std::filesystem::remove(gone);
    view->refresh(false);
    // The blocks below index roots()[0] and roots()[1], so they cannot run with fewer than two.
    ASSERT_EQ(view->roots().size(), 2u);

    {
        SCOPED_TRACE("the same folder");
        view->setFolderPicker([&](bool multiple, const QString& startIn) {
            EXPECT_FALSE(multiple);
            // The dialog opens in the folder that holds the current root, so a neighbouring folder
            // is one click away.
            EXPECT_EQ(startIn, text(folder.path()));
            return std::optional<QStringList>(QStringList{text(first)});
        });
        view->editMusicFolder(view->roots()[0].url == first ? view->roots()[0] : view->roots()[1]);
        EXPECT_EQ(view->message(), "That folder is already configured.");
        EXPECT_EQ(view->roots().size(), 2u);
    }
    {
        SCOPED_TRACE("a cancelled panel");
        // An empty optional stands for a cancelled dialog, which must leave even the last message
        // alone.
        view->setFolderPicker([](bool, const QString&) { return std::optional<QStringList>(); });
        view->setDailyScanTime(QTime(21, 30));
        view->saveDailyScanTime();
        const auto before = view->message();
        view->editMusicFolder(view->roots()[0]);
        EXPECT_EQ(view->message(), before);
        // The time is stored as minutes after midnight: 21 * 60 + 30 = 1290.
        EXPECT_EQ(SQLiteLibraryStore(database).dailyScanTimeMinutes(), 1290);
        EXPECT_EQ(before, "Automatic daily scan is set for " +
                              QLocale().toString(QTime(21, 30), QLocale::ShortFormat) + ".");
        EXPECT_TRUE(before.contains("9:30")) << before.toStdString();
    }
    {
        SCOPED_TRACE("rescan skips the unreadable folder");
        view->selectSection(AdminView::Section::settings);
        EXPECT_EQ(labelTexts(view.get(), "folderDiagnostics"),
                  QStringList{"1 music folder(s) cannot be read."});
        EXPECT_EQ(labelTexts(view.get(), "unreadableFolder"), QStringList{text(gone)});
        // The unreadable root does not turn the run into a failure: First supplies its one track,
        // and the run reports completion.
        view->reconcileAll();
        ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
        EXPECT_EQ(view->message(), "Library indexing completed.");
        EXPECT_EQ(view->trackCount(), 1);
    }
    {
        SCOPED_TRACE("replace: the new folder is indexed, the old one gone");
        view->setFolderPicker(
            [&](bool, const QString&) { return std::optional<QStringList>(QStringList{text(second)}); });
        // A copy, because the edit changes the view's list.
        const auto firstRoot = view->roots()[0].url == first ? view->roots()[0] : view->roots()[1];
        view->editMusicFolder(firstRoot);
        EXPECT_EQ(view->message(), QString("Library indexing started\u2026"));
        ASSERT_TRUE(waitUntil([&] { return !view->manualScanInProgress(); }, 60000));
        auto roots = storedRoots(database);
        std::sort(roots.begin(), roots.end());
        // Gone stays stored although it cannot be read; only the edited root is exchanged. The
        // count remains 1 because First's track leaves as Second's arrives.
        EXPECT_EQ(roots, (std::vector<std::string>{gone.string(), second.string()}));
        EXPECT_EQ(view->trackCount(), 1);
    }
    {
        SCOPED_TRACE("remove both: the first-run page returns, the files stay");
        for (int i = 0; i < 2; ++i) {
            const auto root = view->roots()[0];
            view->requestRootRemoval(root);
            ASSERT_TRUE(view->pendingRootRemoval());
            // Only the first pass also cancels, to show that a cancelled request removes nothing
            // and can be made again.
            if (i == 0) {
                view->cancelRootRemoval();
                EXPECT_EQ(view->roots().size(), 2u);
                view->requestRootRemoval(root);
            }
            view->confirmRootRemoval();
            EXPECT_FALSE(view->pendingRootRemoval());
            EXPECT_EQ(view->message(),
                      QString("Removed %1 from the Server index. Original files were not changed.")
                          .arg(QString::fromStdString(root.url.filename().string())));
        }
        EXPECT_TRUE(view->roots().empty());
        EXPECT_TRUE(showsOnboarding(*view));
        // Removal concerns the index alone, so the track must still be on disk.
        EXPECT_TRUE(std::filesystem::exists(second / "track1.flac"));
    }
}

// The server is neither stopped nor told when the last folder goes: the first-run page that comes back
// keeps it in sight, with its state and its Stop.
TEST_F(Folders, RemovingTheLastFolderKeepsTheRunningServerInSight) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    const auto standIn = makeStandIn("");
    view->setServerExecutable(standIn);
    view->startServer(false);
    ASSERT_TRUE(ServerHostRuntime::shared().process());
    view->requestRootRemoval(view->roots().front());
    view->confirmRootRemoval();
    ASSERT_TRUE(showsOnboarding(*view));
    EXPECT_TRUE(ServerHostRuntime::shared().process());
    auto* stop = view->findChild<QPushButton*>("onboardingStopServer");
    ASSERT_TRUE(stop);
    // isVisibleTo asks whether the button would show if the view did, so the answer does not
    // depend on the window being on screen.
    EXPECT_TRUE(stop->isVisibleTo(view.get()));
    EXPECT_EQ(stop->text(), "Stop Server");
    EXPECT_EQ(labelTexts(view.get(), "onboardingServerStatus"), QStringList{"Server starting"});
    screenshot("onboarding-server-running");

    stop->click();
    EXPECT_FALSE(ServerHostRuntime::shared().process());
    ASSERT_TRUE(waitUntil([&] { return terminationsOf(standIn) == 1; }));
    EXPECT_EQ(view->message(), "Server stopped.");
    EXPECT_FALSE(stop->isVisibleTo(view.get()));
}

TEST_F(Folders, AScanOfAnotherProgramDrivesTheProgressAndIsAnnouncedOnce) {
    // This store plays the other program. It writes to the same database, and the view learns of
    // it only through pollTick.
    SQLiteLibraryStore store(database);
    const auto root = store.rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    view->selectSection(AdminView::Section::library);
    // The poll runs while a server child runs; this one stands in for the server that scans.
    view->setServerExecutable(makeStandIn(""));
    view->startServer(false);
    const auto run = store.beginScanRun(root);
    view->pollTick();
    EXPECT_TRUE(view->isScanning());
    // A second scan must not be started from here while another program's is running.
    EXPECT_FALSE(view->findChild<QPushButton*>("rescanLibrary")->isEnabled());
    EXPECT_EQ(labelTexts(view.get(), "scanProgressText"),
              QStringList{QString("inventory \u00b7 0 / \u2026 items")});
    store.updateScanRunPhase(run, "metadata");
    // Phase and progress are separate writes; the next poll takes up both, and the ellipsis for
    // the unknown total becomes 100.
    store.updateScanRunProgress(run, 40, 100);
    view->pollTick();
    EXPECT_EQ(labelTexts(view.get(), "scanProgressText"),
              QStringList{QString("metadata \u00b7 40 / 100 items")});
    screenshot("library-scanning");

    QStringList messages;
    QObject::connect(view.get(), &AdminView::messageChanged, [&](const QString& m) { messages << m; });
    // The run fails without an error text, so the announcement falls back to "Unknown error".
    // Three ticks follow, since each of them sees the same finished run and only one may announce
    // it.
    store.finishScanRun(run, "failed", 0, 0, {});
    for (int tick = 0; tick < 3; ++tick)
        view->pollTick();
    EXPECT_EQ(messages, QStringList{"Library indexing failed: Unknown error"});
    EXPECT_TRUE(view->findChild<QPushButton*>("rescanLibrary")->isEnabled());
}

TEST_F(Folders, ReturnInTheRemovalDialogCancelsAndTheRemovalLooksDestructive) {
    SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
    view->refresh(false);
    view->show();
    view->requestRootRemoval(view->roots().front());
    auto* dialog = view->window()->findChild<QMessageBox*>("removalDialog");
    ASSERT_TRUE(dialog);
    // Found by its role and not by its label, so the check does not depend on wording.
    QAbstractButton* remove = nullptr;
    for (auto* button : dialog->buttons())
        if (dialog->buttonRole(button) == QMessageBox::DestructiveRole) remove = button;
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->palette().color(QPalette::ButtonText), ServerTheme::destructive());
    ASSERT_TRUE(dialog->defaultButton());
    // Return presses a message box's default button, so that button has to be the one that
    // rejects.
    EXPECT_EQ(dialog->buttonRole(dialog->defaultButton()), QMessageBox::RejectRole);
    QTest::keyClick(dialog, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->pendingRootRemoval());
    EXPECT_EQ(view->roots().size(), 1u);
    EXPECT_EQ(storedRoots(database).size(), 1u);
}

TEST_F(Folders, AnUnopenableDatabaseIsReportedAndKeepsTheFirstRunPage) {
    std::filesystem::create_directories(folder / "blocked");
    // A plain file stands where the path needs a folder. Unlike a permission, this stops the
    // database from being created even when the tests run as root.
    writeFile(folder / "blocked" / "file", "");
    view->setDatabasePath(text(folder / "blocked" / "file" / "library.sqlite"));
    view->viewDidAppear();
    EXPECT_EQ(view->message(),
              "Unable to open index database: " + text(folder / "blocked" / "file" / "library.sqlite"));
    EXPECT_TRUE(showsOnboarding(*view));
    EXPECT_FALSE(ServerHostRuntime::shared().process());

    // A leading "~" is the home folder.
    view->setDatabasePath("~/tilde/library.sqlite");
    view->refresh(false);
    // Opening the library created both the folder and the file, and did so under HOME, not in a
    // folder literally called "~".
    EXPECT_TRUE(std::filesystem::exists(std::string(std::getenv("HOME")) + "/tilde/library.sqlite"));
}

} // namespace
} // namespace tolvar::testing
