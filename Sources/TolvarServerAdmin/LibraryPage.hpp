#pragma once

#include "AdminPage.hpp"

#include <QPointer>
#include <QStringList>
#include <QTime>

#include <optional>

class QMessageBox;
class QTimeEdit;

namespace tolvar {

// The music folders: their rows, adding, replacing and removing them, in-process indexing and the
// daily scan time.
// Main thread; an indexing run works on a detached thread that only posts its result back.
class LibraryPage final : public AdminPage {
public:
    using AdminPage::AdminPage;

    // Whether an in-process indexing run of any window is under way.
    static bool indexingInProgress() noexcept;

    void build(QVBoxLayout* body, QVBoxLayout* content) override;
    void render() override;
    void showDailyScanTime(QTime time);

    void addMusicFolder();
    void addMusicFolders(const QStringList& folders);
    void editMusicFolder(const LibraryRoot& root);
    void requestRootRemoval(const LibraryRoot& root);
    void confirmRootRemoval();
    void cancelRootRemoval();
    void removeMusicFolder(const LibraryRoot& root);
    void reconcileAll();
    void reconcile(const QStringList& folders);
    void saveDailyScanTime();

private:
    std::optional<QStringList> pickFolders(bool multiple, const QString& startIn);
    void finishIndexing(const std::optional<QString>& error);

    QTimeEdit* timeEdit_ = nullptr;
    QVBoxLayout* libraryBottom_ = nullptr;
    QPointer<QMessageBox> removalDialog_;
};

} // namespace tolvar
