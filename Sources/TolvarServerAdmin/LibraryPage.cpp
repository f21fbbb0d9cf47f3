/*
 * Shows the music folders and carries out changes to them, each through a store opened for that
 * action. A successful change refreshes the view, and an added or replaced folder then goes on to
 * indexing. The roots, the pending removal, the scan time and the scan flag are held by view_, so
 * the page redraws from there. An indexing run opens its own store on a detached thread and comes
 * back through the application's event queue to finishIndexing(). Store errors end up as the
 * view's message.
 */
#include "LibraryPage.hpp"

#include "AdminSettings.hpp"
#include "AdminView.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryReconciler.hpp"
#include "Scanning/LibraryScanner.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

namespace tolvar {

using namespace adminui;
using Key = ServerLocalization::Key;

namespace {

// Shared by all pages. Raised before a run's thread starts and lowered on the main thread when its
// result arrives, so with two windows indexing it is 2 and falls to 0 after the second result.
std::atomic<int> gIndexingRuns{0};

// Standardised: absolute, "." and ".." resolved, no trailing separator.
QString standardized(const QString& path) {
    // "/home/a/x/../Music/" becomes "/home/a/Music". The cleaning works on the text alone, so
    // symbolic links are not resolved.
    auto cleaned = QDir::cleanPath(QDir(path).absolutePath());
    return cleaned;
}

} // namespace

bool LibraryPage::indexingInProgress() noexcept { return gIndexingRuns.load() > 0; }

void LibraryPage::build(QVBoxLayout* body, QVBoxLayout* content) {
    AdminPage::build(body, content);
    auto* automatic = new TolvarGroupBox(localized("Automatic Scan"));
    automatic->setObjectName("automaticScan");
    auto* line1 = row(12);
    line1->addWidget(makeLabel(localized("Every day at"), ServerTheme::body(), ServerTheme::textPrimary()));
    timeEdit_ = new QTimeEdit(view_.dailyScanTime_);
    timeEdit_->setObjectName("dailyScanTime");
    timeEdit_->setAccessibleName(localized("Daily scan time"));
    timeEdit_->setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat));
    // Editing changes only the view's copy of the time; the store is written when Save is clicked.
    QObject::connect(timeEdit_, &QTimeEdit::timeChanged, &view_,
                     [this](QTime time) { view_.dailyScanTime_ = time; });
    line1->addWidget(timeEdit_);
    auto* save = new TolvarButton(keyText(Key::save), TolvarButton::Style::secondary);
    save->setObjectName("saveDailyScanTime");
    QObject::connect(save, &QPushButton::clicked, &view_, [this] { saveDailyScanTime(); });
    line1->addWidget(save);
    line1->addStretch();
    automatic->content()->addLayout(line1);
    automatic->content()->addWidget(
        makeLabel(localized("The Server performs a read-only incremental scan at this local time. You can "
                            "still rescan manually at any time."),
                  ServerTheme::system(11), ServerTheme::textSecondary()));
    body->addWidget(automatic);
    // Refilled by render() with the scan status. The time editor lies outside both layouts that
    // render() clears, so a redraw does not discard a time being typed.
    libraryBottom_ = new QVBoxLayout();
    libraryBottom_->setSpacing(4);
    body->addLayout(libraryBottom_);
}

void LibraryPage::showDailyScanTime(QTime time) {
    // Does nothing before build() has made the editor. A differing time comes back through
    // timeChanged, which keeps view_.dailyScanTime_ equal to what is shown.
    if (timeEdit_ && timeEdit_->time() != time) timeEdit_->setTime(time);
}

// Empty when the user cancels. A picker set in view_.folderPicker_ replaces the dialog altogether
// and gets the same two arguments.
std::optional<QStringList> LibraryPage::pickFolders(bool multiple, const QString& startIn) {
    if (view_.folderPicker_) return view_.folderPicker_(multiple, startIn);
    QFileDialog dialog(view_.window());
    // The loop below changes the selection mode of the dialog's own Qt views, which a native
    // dialog does not offer.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    if (!startIn.isEmpty()) dialog.setDirectory(startIn);
    if (multiple) {
        // Qt's own panel selects one folder unless its views allow more.
        for (auto* view : dialog.findChildren<QAbstractItemView*>())
            if (qobject_cast<QListView*>(view) || qobject_cast<QTreeView*>(view))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    } else {
        dialog.setLabelText(QFileDialog::Accept, localized("Use Folder"));
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedFiles();
}

void LibraryPage::addMusicFolder() {
    // Music lives under the home folder, not wherever the app happened to be started from.
    const auto chosen = pickFolders(true, QDir::homePath());
    if (!chosen) return;
    addMusicFolders(*chosen);
}

// Works in two passes: the whole list is checked before anything is stored, so an overlap found in
// the third folder leaves the first two unadded as well.
void LibraryPage::addMusicFolders(const QStringList& folders) {
    std::unique_ptr<SQLiteLibraryStore> store;
    try {
        store = view_.openStore();
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    QStringList urls;
    for (const auto& folder : folders)
        urls << standardized(folder);
    // No folder is added when one overlaps a root: its files would be indexed twice.
    try {
        std::vector<std::filesystem::path> coming;
        for (const auto& url : urls) {
            coming.emplace_back(url.toStdString());
            // The new folder is compared with the stored roots and with those before it in the
            // same choice. For A, B and C the last check passes {A, B}; C itself is left out, as
            // it would overlap itself.
            if (const auto overlap = store->rootOverlap(coming.back(), {coming.begin(), coming.end() - 1})) {
                view_.setMessage(qstring(*overlap));
                return;
            }
        }
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    for (const auto& url : urls) {
        try {
            // Checked again as it is stored: the server may have added a root meanwhile.
            const auto added = store->addRoot(std::filesystem::path(url.toStdString()));
            // No id means the store refused the folder, and overlap then carries the text to show.
            if (!added.id) {
                view_.setMessage(qstring(added.overlap.value_or("")));
                return;
            }
        } catch (const std::exception& error) {
            view_.setMessage(qstring(error.what()));
            return;
        }
    }
    // Given up before the refresh and the indexing run, which opens a store of its own on the same
    // database.
    store.reset();
    view_.refresh(false);
    // With a server process present the new folders are indexed in this process; otherwise the
    // server is started and no run begins here.
    if (ServerHostRuntime::shared().process())
        reconcile(urls);
    else
        view_.startServer(true);
}

void LibraryPage::editMusicFolder(const LibraryRoot& root) {
    // Starts in the parent folder, so the present folder is visible among its neighbours.
    const auto chosen = pickFolders(false, qstring(root.url.parent_path().string()));
    if (!chosen || chosen->isEmpty()) return;
    const auto url = standardized(chosen->front());
    // Both sides are standardised, so "/m/a/" and "/m/a" count as the same folder and cause no
    // replacement.
    if (url == standardized(qstring(root.url.string()))) {
        view_.say("That folder is already configured.");
        return;
    }
    try {
        const auto store = view_.openStore();
        // The replacement must not overlap another root; the replaced one is going away. The two are
        // swapped in one transaction, so they are never both stored.
        const auto replacement = store->replaceRoot(root.id, std::filesystem::path(url.toStdString()));
        if (!replacement.id) {
            view_.setMessage(qstring(replacement.overlap.value_or("")));
            return;
        }
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.refresh(true);
    view_.say("Folder updated. Indexing the replacement folder\u2026");
    reconcile({url});
}

// Parks the root in view_.pendingRootRemoval_ and asks. The dialog's answer leads to
// confirmRootRemoval() or cancelRootRemoval(), and both empty it again. A second request replaces
// the pending root and the earlier dialog.
void LibraryPage::requestRootRemoval(const LibraryRoot& root) {
    view_.pendingRootRemoval_ = root;
    if (removalDialog_) removalDialog_->deleteLater();
    auto* dialog = new QMessageBox(view_.window());
    dialog->setObjectName("removalDialog");
    dialog->setWindowTitle(localized("Remove this music folder from Tolvar Server?"));
    dialog->setText(localized("Remove this music folder from Tolvar Server?"));
    // The two placeholders are filled in order: first the display name, then the full path.
    dialog->setInformativeText(fill(
        localized("%@ will be removed from the Server index. The original files in %@ will not be changed."),
        {displayName(root), qstring(root.url.string())}));
    auto* remove = dialog->addButton(localized("Remove Folder"), QMessageBox::DestructiveRole);
    ServerTheme::styleDestructive(remove);
    // Return must never remove a folder: Cancel is the default, and Escape cancels too.
    auto* cancel = dialog->addButton(localized("Cancel"), QMessageBox::RejectRole);
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    // The result number of finished has no usable meaning for buttons added by text, so the
    // clicked button itself is compared. Anything but Remove Folder, closing the dialog included,
    // cancels.
    QObject::connect(dialog, &QMessageBox::finished, &view_, [this, dialog, remove](int) {
        if (dialog->clickedButton() == remove)
            confirmRootRemoval();
        else
            cancelRootRemoval();
        dialog->deleteLater();
    });
    removalDialog_ = dialog;
    // open() returns at once, so nothing after this call may count on an answer; it arrives
    // through finished. removalDialog_ is a QPointer and turns null once the dialog is deleted.
    dialog->open();
}

void LibraryPage::confirmRootRemoval() {
    if (view_.pendingRootRemoval_) {
        // A copy, so the root passed on does not depend on pendingRootRemoval_ while the removal
        // refreshes the view.
        const auto root = *view_.pendingRootRemoval_;
        removeMusicFolder(root);
    }
    view_.pendingRootRemoval_.reset();
}

void LibraryPage::cancelRootRemoval() { view_.pendingRootRemoval_.reset(); }

// Removes the root from the store by its id and touches no music file. On failure the view keeps
// its state and shows the error instead of the success text.
void LibraryPage::removeMusicFolder(const LibraryRoot& root) {
    try {
        view_.openStore()->removeLibraryRoot(root.id);
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.refresh(true);
    view_.say("Removed %@ from the Server index. Original files were not changed.", {displayName(root)});
}

// With no roots the list is empty and reconcile() returns without starting a run.
void LibraryPage::reconcileAll() {
    QStringList urls;
    for (const auto& root : view_.roots_)
        urls << qstring(root.url.string());
    reconcile(urls);
}

// One run per view at a time: a call during a run is dropped, not queued. The main thread sets the
// flag and copies the input, the worker does the indexing, and finishIndexing() ends the run.
void LibraryPage::reconcile(const QStringList& folders) {
    if (view_.manualScanInProgress_ || folders.isEmpty()) return;
    // Set before render(), so the redraw already sees the run.
    view_.manualScanInProgress_ = true;
    view_.say("Library indexing started\u2026");
    view_.render();
    // The database path and the folders are copied into plain standard types here, so the worker
    // never reads view_, which belongs to the main thread.
    const auto databaseFile = AdminSettings::expandTilde(view_.databasePath_).toStdString();
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.toStdString());
    // Raised before the thread exists, so indexingInProgress() has no gap in which a started run
    // goes unseen.
    ++gIndexingRuns;
    // page is a bare pointer and is followed only while self still finds the view; this relies on
    // the page living as long as its view.
    QPointer<AdminView> self(&view_);
    auto* page = this;
    std::thread([self, page, databaseFile, paths] {
        std::optional<QString> error;
        try {
            auto store = std::make_shared<SQLiteLibraryStore>(std::filesystem::path(databaseFile));
            auto reader = std::make_shared<FFprobeMetadataReader>("ffprobe");
            LibraryReconciler reconciler(store, LibraryScanner(reader));
            for (const auto& path : paths) {
                const std::filesystem::path folder(path);
                // A folder that cannot be read, such as one on an unplugged drive, is passed over
                // before the store is asked, so its root and its index entries stay as they are.
                if (!isReadableFolder(folder)) continue;
                // Registered only as any root is: a folder that overlaps a stored root is refused.
                const auto added = store->addRoot(folder);
                // A refused folder does not stop the run. With several refusals the last text is
                // the one reported, while an exception ends the loop and skips the remaining
                // folders.
                if (!added.id) {
                    error = qstring(added.overlap.value_or(""));
                    continue;
                }
                reconciler.requestReconcile(folder, *added.id, std::nullopt, false);
            }
        } catch (const std::exception& failure) {
            error = qstring(failure.what());
        } catch (...) {
            error = QStringLiteral("Unknown error");
        }
        // Posted to qApp and not to the view, because the counter must drop even when the window
        // was closed during the run. With the view as receiver, closing it would leave
        // indexingInProgress() true.
        QMetaObject::invokeMethod(
            qApp,
            [self, page, error] {
                --gIndexingRuns;
                if (self) page->finishIndexing(error);
            },
            Qt::QueuedConnection);
    }).detach();
}

// The flag is cleared before the refresh, so the redraw no longer counts this run. The message is
// set afterwards, and indexingFinished comes last, when listeners find the view up to date.
void LibraryPage::finishIndexing(const std::optional<QString>& error) {
    view_.manualScanInProgress_ = false;
    view_.refresh(true);
    if (error)
        view_.setMessage(*error);
    else
        view_.say("Library indexing completed.");
    emit view_.indexingFinished();
}

void LibraryPage::saveDailyScanTime() {
    const auto time = view_.dailyScanTime_;
    // An invalid time has no hour or minute to store.
    if (!time.isValid()) return;
    try {
        view_.openStore()->setDailyScanTime(time.hour(), time.minute());
    } catch (const std::exception& error) {
        view_.setMessage(qstring(error.what()));
        return;
    }
    view_.say("Automatic daily scan is set for %@.",
              [time] { return QStringList{QLocale().toString(time, QLocale::ShortFormat)}; });
}

// Rebuilds the rows from view_ each time, so pointers to row widgets must not be kept across
// calls. The scan status in libraryBottom_ is rebuilt too.
void LibraryPage::render() {
    auto* layout = content_;
    clearLayout(layout);
    auto* revisionLine =
        makeLabel(fill(localized("Revision %d \u00b7 %d files \u00b7 %d logical tracks"),
                       {num(view_.revision_), num(view_.assetCount_), num(view_.trackCount_)}),
                  ServerTheme::system(11, QFont::Normal, true), ServerTheme::textTertiary());
    revisionLine->setObjectName("revisionLine");
    layout->addWidget(revisionLine);
    for (const auto& root : view_.roots_) {
        // Tested anew at each redraw; the icon, the state text and its colour all follow this one
        // result, so they cannot disagree within a row.
        const bool readable = isReadableFolder(root.url);
        auto* card = new TolvarCard(12);
        card->setObjectName("rootRow");
        card->setProperty("rootPath", qstring(root.url.string()));
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(14, 14, 14, 14);
        line->setSpacing(12);
        line->addWidget(readable ? symbolLabel("folder.fill", ServerTheme::accent(), 22)
                                 : symbolLabel("exclamationmark.triangle.fill", ServerTheme::warning(), 22));
        auto* words = new QVBoxLayout();
        words->setSpacing(3);
        words->addWidget(makeLabel(displayName(root), ServerTheme::system(13, QFont::DemiBold),
                                   ServerTheme::textPrimary()));
        words->addWidget(
            selectable(makeLabel(qstring(root.url.string()), ServerTheme::system(10, QFont::Normal, true),
                                 ServerTheme::textTertiary())));
        line->addLayout(words, 1);
        auto* state = makeLabel(keyText(readable ? Key::available : Key::unavailable),
                                ServerTheme::system(10, QFont::Medium, true),
                                readable ? ServerTheme::textSecondary() : ServerTheme::warning());
        state->setObjectName("readability");
        line->addWidget(state);
        auto* menuButton = new QToolButton();
        menuButton->setObjectName("rootMenu");
        menuButton->setAutoRaise(true);
        menuButton->setIcon(QIcon(ServerTheme::symbol("ellipsis.circle", ServerTheme::textSecondary(), 18)));
        menuButton->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menuButton);
        // Both actions capture the root by value, as a refresh may replace view_.roots_ between
        // drawing the menu and the click.
        QObject::connect(menu->addAction(localized("Choose Replacement Folder\u2026")), &QAction::triggered,
                         &view_, [this, root] { editMusicFolder(root); });
        menu->addSeparator();
        QObject::connect(menu->addAction(localized("Remove from Server\u2026")), &QAction::triggered, &view_,
                         [this, root] { requestRootRemoval(root); });
        menuButton->setMenu(menu);
        line->addWidget(menuButton);
        layout->addWidget(card);
    }
    auto* buttons = row(8);
    auto* add = new TolvarButton(keyText(Key::addMusicFolder), TolvarButton::Style::secondary);
    QObject::connect(add, &QPushButton::clicked, &view_, [this] { addMusicFolder(); });
    buttons->addWidget(add);
    auto* rescan = new TolvarButton(keyText(Key::rescanLibrary), TolvarButton::Style::primary);
    rescan->setObjectName("rescanLibrary");
    // The button reflects the state at the time of drawing; reconcile() still has its own check
    // against a second run.
    rescan->setEnabled(!view_.isScanning());
    QObject::connect(rescan, &QPushButton::clicked, &view_, [this] { reconcileAll(); });
    buttons->addWidget(rescan);
    buttons->addStretch();
    layout->addLayout(buttons);
    clearLayout(libraryBottom_);
    // Shows just the first run in the list; with none the area stays empty.
    if (!view_.scanRuns_.empty()) libraryBottom_->addWidget(scanStatusView(view_.scanRuns_.front()));
}

} // namespace tolvar
