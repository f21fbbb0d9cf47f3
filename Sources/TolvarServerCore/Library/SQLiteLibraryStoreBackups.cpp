#include "Store/SQLiteLibraryStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

// The daily scan time and the dated daily copy of the database.
namespace tolvar {

namespace {

constexpr int kDefaultScanTimeMinutes = 180;

} // namespace

int SQLiteLibraryStore::dailyScanTimeMinutes() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT time_minutes FROM library_scan_schedule WHERE id = 1;");
        // No row falls back to 03:00; a failing step throws.
        if (!query.step()) return kDefaultScanTimeMinutes;
        return std::clamp(query.int32(0), 0, 1439);
    });
}

void SQLiteLibraryStore::setDailyScanTime(int hour, int minute) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) throw StoreError::corruptRow();
    WriterLock lock(writer_);
    sqlite::Statement update(database_, "UPDATE library_scan_schedule SET time_minutes = ? WHERE id = 1;");
    update.bind(1, hour * 60 + minute);
    update.stepDone();
}

std::optional<std::filesystem::path> SQLiteLibraryStore::createDailyBackupIfNeeded(int keep) {
    namespace fs = std::filesystem;
    const auto folder = databaseURL_.parent_path() / "backups";
    // The copies hold the same secrets as the database: the folder is private when made here.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST || !fs::is_directory(folder)) {
            if (error == ENOENT) {
                fs::create_directories(folder);
                fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
            } else {
                throw fs::filesystem_error("cannot create directory", folder,
                                           std::error_code(error, std::generic_category()));
            }
        }
    }

    const auto target = folder / ("library-" + dates::localDayStamp(Date::now()) + ".sqlite");
    std::error_code statusError;
    if (fs::symlink_status(target, statusError).type() != fs::file_type::not_found && !statusError)
        return std::nullopt;

    // An empty file of our own with mode 0600 (the copy accepts an empty target and keeps its mode);
    // the path is bound, never spliced into the statement text.
    const int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EEXIST) return std::nullopt;
        throw fs::filesystem_error("cannot create backup", target,
                                   std::error_code(error, std::generic_category()));
    }
    ::close(descriptor);
    try {
        WriterLock lock(writer_);
        sqlite::Statement vacuum(database_, "VACUUM INTO ?;");
        vacuum.bind(1, target.string());
        vacuum.stepDone();
    } catch (...) {
        // A failed copy must not leave today's name taken: the retry would otherwise skip the day.
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }

    std::vector<fs::path> backups;
    std::error_code listError;
    for (fs::directory_iterator entry(folder, listError), end; !listError && entry != end;
         entry.increment(listError)) {
        if (entry->path().extension() == ".sqlite") backups.push_back(entry->path());
    }
    std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() > b.filename().native();
    });
    for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < backups.size(); ++i) {
        std::error_code ignored;
        fs::remove(backups[i], ignored);
    }
    return target;
}

} // namespace tolvar
