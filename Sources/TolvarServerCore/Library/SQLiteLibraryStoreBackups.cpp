#include "Store/SQLiteLibraryStore.hpp"

#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

// The daily scan time and the dated daily copy of the database.
namespace tolvar {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultScanTimeMinutes = 180;

// True when the file at `path` is a whole database: no journal of an unfinished write beside it, and
// it opens and passes SQLite's quick check. A copy cut short (the process killed while writing it)
// is not.
bool isUsableBackup(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path.string() + "-journal", error) || error) return false;
    if (std::filesystem::file_size(path, error) == 0 || error) return false;
    sqlite3* connection = nullptr;
    bool usable = false;
    if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(connection, "PRAGMA quick_check;", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            usable = result != nullptr && std::string_view(result) == "ok";
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(connection);
    return usable;
}

// True for "library-" + eight digits + ".sqlite.partial" (or its "-journal"): a day's copy under way,
// or left by a copy cut short.
bool isPartialCopy(const std::string& name) {
    constexpr std::string_view prefix = "library-";
    constexpr std::string_view partial = ".sqlite.partial";
    constexpr std::size_t digits = 8;
    if (name.size() < prefix.size() + digits + partial.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + digits; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    const auto rest = std::string_view(name).substr(prefix.size() + digits);
    return rest == partial || rest == std::string(partial) + "-journal";
}

// The copy looks at the stop request every this many SQLite steps. A row costs the copy a few steps
// however large its values, so a look comes every row or two, and a look is one atomic load.
constexpr int kCopyStepsBetweenLooks = 8;

int copyGivesUp(void* exitRequested) {
    return static_cast<const std::atomic<bool>*>(exitRequested)->load() ? 1 : 0;
}

// The copies hold the same secrets as the database: the folder is private when made here.
void createBackupFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(folder)) return;
    if (error != ENOENT)
        throw fs::filesystem_error("cannot create directory", folder,
                                   std::error_code(error, std::generic_category()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Today's copy is made once; one that is not a whole database (a copy cut short) is made again.
bool isMadeAlready(const fs::path& target) {
    std::error_code statusError;
    const auto targetType = fs::symlink_status(target, statusError).type();
    return targetType != fs::file_type::not_found && !statusError &&
           (targetType != fs::file_type::regular || isUsableBackup(target));
}

// Copies the database into `target`, with the writer held. The copy is written under a temporary
// name and renamed into place, so the target's name only ever names a whole copy. An empty file of our
// own with mode 0600 (the copy accepts an empty target and keeps its mode); the path is bound, never
// spliced into the statement text. False when a stop cut the copy short; throws when it failed
// otherwise.
bool copyDatabase(sqlite3* database, std::atomic<bool>& exitRequested, const fs::path& target) {
    const auto partial = fs::path(target.string() + ".partial");
    std::error_code leftover;
    const auto removePartial = [&] {
        fs::remove(partial, leftover);
        fs::remove(partial.string() + "-journal", leftover);
    };
    removePartial();
    const int descriptor = files::createPrivateFile(partial);
    if (descriptor < 0) {
        const int error = errno;
        throw fs::filesystem_error("cannot create backup", partial,
                                   std::error_code(error, std::generic_category()));
    }
    ::close(descriptor);
    // A stop of the process cuts the copy short instead of waiting for it.
    sqlite3_progress_handler(database, kCopyStepsBetweenLooks, copyGivesUp, &exitRequested);
    try {
        sqlite::Statement vacuum(database, "VACUUM INTO ?;");
        vacuum.bind(1, partial.string());
        vacuum.stepDone();
        sqlite3_progress_handler(database, 0, nullptr, nullptr);
        fs::remove(target.string() + "-journal", leftover);
        fs::rename(partial, target);
    } catch (...) {
        sqlite3_progress_handler(database, 0, nullptr, nullptr);
        // A failed copy leaves no file behind; the retry writes it again.
        removePartial();
        if (exitRequested) return false;
        throw;
    }
    return true;
}

// Keeps the newest `keep` copies in `folder`. Partial copies of other days were cut short (today's has
// been renamed into place): each can be as large as the database, and no later copy would ever take
// its name again.
void removeOlderCopies(const fs::path& folder, int keep) {
    std::vector<fs::path> backups;
    std::vector<fs::path> partials;
    std::error_code listError;
    for (fs::directory_iterator entry(folder, listError), end; !listError && entry != end;
         entry.increment(listError)) {
        if (entry->path().extension() == ".sqlite") backups.push_back(entry->path());
        if (isPartialCopy(entry->path().filename().string())) partials.push_back(entry->path());
    }
    for (const auto& stale : partials) {
        std::error_code ignored;
        fs::remove(stale, ignored);
    }
    std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() > b.filename().native();
    });
    for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < backups.size(); ++i) {
        std::error_code ignored;
        fs::remove(backups[i], ignored);
    }
}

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
    if (exitRequested_) return std::nullopt;
    const auto folder = databaseURL_.parent_path() / "backups";
    createBackupFolder(folder);
    const auto target = folder / ("library-" + dates::localDayStamp(Date::now()) + ".sqlite");
    if (isMadeAlready(target)) return std::nullopt;
    {
        // The copy's file is made and removed only while the writer is held: a process that exits
        // once its store is closed leaves no copy behind.
        WriterLock lock(writer_);
        if (exitRequested_ || !copyDatabase(database_, exitRequested_, target)) return std::nullopt;
    }
    removeOlderCopies(folder, keep);
    return target;
}

} // namespace tolvar
