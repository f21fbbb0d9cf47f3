#include "Store/SQLiteLibraryStore.hpp"

#include "Platform/PrivateFiles.hpp"
#include "Platform/RegularFiles.hpp"
#include "Store/DatabaseCompanions.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tolvar {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX; // 0x10006
constexpr int kBusyTimeoutMilliseconds = 5000;
// At least as many as the HTTP routing pool has threads: a reader closed after each request would be opened
// again, schema read and all, by the next one.
constexpr std::size_t kMaximumIdleReaders = 64;
// How often an open meets another file at the path than the one it marked before it gives up.
constexpr int kOpenAttempts = 3;

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string currentBootID() {
    auto text = readSmallFile("/proc/sys/kernel/random/boot_id").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot.
std::optional<std::int64_t> processStartTime(std::int64_t processID) {
    const auto stat = readSmallFile("/proc/" + std::to_string(processID) + "/stat");
    if (!stat) return std::nullopt;
    // The command name (field 2) is in parentheses and may itself hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoll(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Field 3 of /proc/<pid>/stat: the process state ('R', 'S', 'Z' for a zombie, 'X' for dead).
std::optional<char> processState(std::int64_t processID) {
    const auto stat = readSmallFile("/proc/" + std::to_string(processID) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

} // namespace

// --- StoreWriterMutex ---

void StoreWriterMutex::lock() {
    if (heldByCurrentThread()) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    depth_ = 1;
}

bool StoreWriterMutex::try_lock() {
    if (heldByCurrentThread()) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id());
    depth_ = 1;
    return true;
}

void StoreWriterMutex::unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id());
    mutex_.unlock();
}

// --- Scan-run owners ---

SQLiteLibraryStore::ScanRunOwner SQLiteLibraryStore::currentProcessOwner() {
    const auto processID = static_cast<std::int64_t>(::getpid());
    return ScanRunOwner{processID, processStartTime(processID), currentBootID()};
}

bool SQLiteLibraryStore::isAlive(const ScanRunOwner& owner) {
    if (owner.processID <= 0) return false;
    const auto bootID = currentBootID();
    if (!owner.bootID.empty() && !bootID.empty() && owner.bootID != bootID) return false;
    // A killed process that its parent has not reaped yet still answers kill(pid, 0) and keeps its
    // /proc entry, yet it runs no scan any more.
    if (const auto state = processState(owner.processID); state && (*state == 'Z' || *state == 'X'))
        return false;
    if (owner.startTime)
        if (const auto startTime = processStartTime(owner.processID)) return *startTime == *owner.startTime;
    // /proc cannot tell: a live scan must never be closed as failed, so only a process known to be
    // gone counts as gone.
    return ::kill(static_cast<pid_t>(owner.processID), 0) == 0 || errno != ESRCH;
}

// --- Scan-run ends ---

void SQLiteLibraryStore::writeScanRunEnd(const UUID& id, const ScanRunEnd& end) {
    sqlite::Statement update(
        database_, "UPDATE scan_runs SET finished_at = ?, status = ?, phase = ?, phase_started_at = "
                   "?, asset_count = ?, track_count = ?, diagnostics = ? WHERE id = ?;");
    update.bindAll(end.finishedAt, end.status, end.status, end.finishedAt, end.assetCount, end.trackCount,
                   end.diagnostics, id);
    update.stepDone();
}

void SQLiteLibraryStore::oweScanRunEnd(const UUID& id, ScanRunEnd end) {
    std::lock_guard lock(owedScanRunEndsMutex_);
    owedScanRunEnds_.insert_or_assign(id, std::move(end));
    scanRunEndsOwed_ = true;
}

void SQLiteLibraryStore::settleScanRunEnd(const UUID& id) {
    if (!scanRunEndsOwed_) return;
    std::lock_guard lock(owedScanRunEndsMutex_);
    owedScanRunEnds_.erase(id);
    scanRunEndsOwed_ = !owedScanRunEnds_.empty();
}

void SQLiteLibraryStore::writeOwedScanRunEnds() noexcept {
    if (!scanRunEndsOwed_) return;
    // Inside another write's transaction a failure would roll that write back with it.
    if (sqlite3_get_autocommit(database_) == 0) return;
    std::unordered_map<UUID, ScanRunEnd> owed;
    {
        std::lock_guard lock(owedScanRunEndsMutex_);
        owed = owedScanRunEnds_;
    }
    for (const auto& [id, end] : owed) {
        try {
            writeScanRunEnd(id, end);
        } catch (...) {
            return; // still no room: they stay owed
        }
        settleScanRunEnd(id);
    }
}

int SQLiteLibraryStore::endOwnRunningScanRuns(const std::string& note) noexcept {
    try {
        const auto owner = currentProcessOwner();
        sqlite::Statement update(database_,
                                 "UPDATE scan_runs SET status = 'failed', finished_at = ?, diagnostics = ? "
                                 "WHERE status = 'running' AND owner_pid = ? AND owner_start_time IS ? AND "
                                 "owner_boot_id IS ?;");
        update.bindAll(Date::now(), note, owner.processID, owner.startTime, owner.bootID);
        update.stepDone();
        return sqlite3_changes(database_);
    } catch (...) {
        return 0;
    }
}

int SQLiteLibraryStore::countOwnCompletedScanRuns() noexcept {
    try {
        const auto owner = currentProcessOwner();
        sqlite::Statement count(database_, "SELECT COUNT(*) FROM scan_runs WHERE status = 'completed' AND "
                                           "owner_pid = ? AND owner_start_time IS ? AND owner_boot_id IS ?;");
        count.bindAll(owner.processID, owner.startTime, owner.bootID);
        return count.step() ? count.int32(0) : 0;
    } catch (...) {
        return 0;
    }
}

// --- Access scope ---

std::string_view SQLiteLibraryStore::rawValue(AccessScope scope) noexcept {
    return scope == AccessScope::music ? "music" : "administration";
}

std::optional<SQLiteLibraryStore::AccessScope>
SQLiteLibraryStore::accessScopeFromRawValue(std::string_view rawValue) noexcept {
    if (rawValue == "music") return AccessScope::music;
    if (rawValue == "administration") return AccessScope::administration;
    return std::nullopt;
}

// --- Opening ---

SQLiteLibraryStore::SQLiteLibraryStore(std::filesystem::path databaseURL)
    : artworkCacheDirectory_(databaseURL.parent_path() / "artwork-variants"),
      databaseURL_(std::move(databaseURL)) {
    // SQLite opens these with a plain open(): a FIFO in the place of one (the rollback journal is
    // looked at by every open) would hold the process for good, and a folder in the place of the index
    // would let every read through and fail every write. Refused before anything is made.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        if (const auto problem = files::irregularFileProblem(databaseURL_.string() + suffix))
            throw StoreError::openFailed(databaseURL_.string(), *problem);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        if (std::error_code error; std::filesystem::is_directory(databaseURL_.string() + suffix, error))
            throw StoreError::openFailed(databaseURL_.string(), databaseURL_.string() + suffix + " is a folder");
    // The file at the path is marked, then opened again by SQLite: what SQLite opened counts only when
    // it is the file that was marked (another one may have been moved to the path between the two).
    // That one is then marked and tested in turn.
    sqlite3* connection = nullptr;
    for (int attempt = 1;; ++attempt) {
        markTheFile();
        connection = nullptr;
        if (sqlite3_open_v2(databaseURL_.c_str(), &connection, kOpenFlags, nullptr) != SQLITE_OK) {
            // SQLite's own text ("unable to open database file") does not say why; the system's does.
            const int systemError = connection != nullptr ? sqlite3_system_errno(connection) : 0;
            std::string reason = systemError != 0        ? std::strerror(systemError)
                                 : connection != nullptr ? sqlite3_errmsg(connection)
                                                         : "";
            sqlite3_close(connection);
            throw StoreError::openFailed(databaseURL_.string(), std::move(reason));
        }
        // Nothing has been read yet, so the close touches no log.
        if (reachesItsFile(connection, false)) break;
        sqlite3_close(connection);
        companions_.reset();
        if (attempt == kOpenAttempts)
            throw StoreError::openFailed(databaseURL_.string(), "another file keeps being put at this path");
    }
    database_ = connection;
    sqlite::cacheStatements(database_);
    try {
        // Waiting from the first statement on lets two processes that open a new file together
        // both get through switching it to WAL.
        sqlite3_busy_timeout(database_, kBusyTimeoutMilliseconds);
        try {
            switchToWriteAheadLog();
        } catch (const StoreError&) {
            // The log and its index are made beside the file: SQLite's own words blame the file.
            const auto folder = files::linkTarget(databaseURL_).parent_path();
            if (::access(folder.c_str(), W_OK) != 0)
                throw StoreError::openFailed(databaseURL_.string(), folder.string() + ": " + std::strerror(errno));
            throw;
        }
        markCompanions();
        execute("PRAGMA synchronous=NORMAL;");
        execute("PRAGMA busy_timeout=5000;");
        execute("PRAGMA foreign_keys=ON;");
        // The schema set-up writes in an immediate transaction; skipping it when a read shows nothing
        // to do keeps opens (a window's poll, a reader) from queueing behind a long scan commit.
        if (!createSchemaOnNewFile() && schemaNeedsWork()) migrate();
        // A new file gets its log and index with its first pages.
        markCompanions();
        // Its connection is opened now, on the file this store holds, not at the first checkpoint,
        // when the path may name another file.
        checkpointer_ = std::make_unique<WalCheckpointer>(databaseURL_);
        checkpointer_->attach(database_, [this](sqlite3* opened) { return reachesItsFile(opened, true); });
    } catch (const StoreError&) {
        closeAfterFailedOpen();
        // SQLite's words for a file moved away under it ("disk I/O error") do not say what happened.
        if (!namesItsFile())
            throw StoreError::openFailed(databaseURL_.string(), "another file was put at this path while it was opened");
        throw;
    } catch (...) {
        closeAfterFailedOpen();
        throw;
    }
}

void SQLiteLibraryStore::closeAfterFailedOpen() noexcept {
    checkpointer_.reset();
    sqlite::closeConnection(database_);
    database_ = nullptr;
}

void SQLiteLibraryStore::markTheFile() {
    // The database's folders hold secrets (signing keys): the ones made here are private to the user.
    // SQLite gives the -wal and -shm files the mode of the database file, so creating the (empty)
    // database file ourselves with mode 0600 keeps all three private. A link to a file yet to be made
    // (a library on another disk) gets its file made where SQLite would make it.
    companions_ = DatabaseCompanions::mark(databaseURL_);
    if (companions_) return;
    DatabaseCompanions::check(databaseURL_);
    const auto file = files::linkTarget(databaseURL_);
    if (std::error_code error; !std::filesystem::exists(file, error) && !error) {
        // The folders of a link's target are left as they are: a disk that is not mounted gets
        // no folders of ours.
        if (file == databaseURL_) files::createPrivateDirectories(file.parent_path());
        if (const int descriptor = files::createPrivateFile(file); descriptor >= 0)
            ::close(descriptor);
        else if (errno == EACCES || errno == EROFS)
            // SQLite would only say that the file is not there.
            throw StoreError::openFailed(databaseURL_.string(),
                                         file.parent_path().string() + ": " + std::strerror(errno));
    }
    companions_ = DatabaseCompanions::mark(databaseURL_);
}

void SQLiteLibraryStore::markCompanions() {
    if (!companions_) return;
    try {
        companions_->markCompanions();
    } catch (...) {
        // SQLite has the -wal and -shm at the path open, and they are not this file's (or not the ones
        // its other users write): the close must neither copy them into the file nor remove them.
        sqlite3_db_config(database_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        throw;
    }
}

bool SQLiteLibraryStore::reachesItsFile(sqlite3* connection, bool withCompanions) const {
    if (!companions_) return true;
    const auto inPlace = [&] {
        return companions_->namesTheMarkedFile(databaseURL_) && (!withCompanions || companions_->companionsInPlace());
    };
    if (!inPlace()) return false;
    // SQLite tells whether the file it holds is still the one at the path (by inode); with the path
    // naming the marked file before and after, the file it holds is the marked one.
    int moved = 0;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0)
        return false;
    return inPlace();
}

bool SQLiteLibraryStore::namesItsFile() const {
    return !companions_ || companions_->namesTheMarkedFile(databaseURL_);
}

sqlite3* SQLiteLibraryStore::openConnectionToItsFile(int flags) {
    if (companions_ && !(namesItsFile() && companions_->companionsInPlace())) return nullptr;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(databaseURL_.c_str(), &connection, flags, nullptr) != SQLITE_OK) {
        const auto error = sqlite::failure(connection);
        sqlite3_close(connection);
        throw error;
    }
    // The file and its companions are opened by path: they count only when they are still this
    // store's. The file has been opened already, the companions are opened by the first read.
    if (!reachesItsFile(connection, true)) {
        sqlite3_close(connection);
        return nullptr;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMilliseconds);
    return connection;
}

std::string SQLiteLibraryStore::openFailureDescription(const std::filesystem::path& databaseURL,
                                                       const std::exception& failure) {
    // Nothing wrong with the file: the line names who has the log and index at the path, or the file,
    // or who uses it while they are gone.
    if (dynamic_cast<const DatabaseCompanions::ForeignServer*>(&failure) ||
        dynamic_cast<const DatabaseCompanions::OtherName*>(&failure) ||
        dynamic_cast<const DatabaseCompanions::CompanionsRemoved*>(&failure))
        return failure.what();
    std::string reason;
    if (const auto* store = dynamic_cast<const StoreError*>(&failure)) {
        switch (store->code()) {
        case StoreError::Code::openFailed: reason = store->reason(); break;
        case StoreError::Code::sqlite: reason = store->payload(); break;
        default: reason = store->what(); break;
        }
    } else if (const auto* files = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
        reason = files->path1().string() + ": " + files->code().message();
    } else {
        reason = failure.what();
    }
    std::string line = StoreError::openFailed(databaseURL.string()).what();
    if (!reason.empty()) line += ": " + reason;
    return line;
}

std::optional<std::string> SQLiteLibraryStore::readOnlyReason() {
    if (databaseURL_.empty()) return std::nullopt; // in memory
    bool readOnly = false;
    {
        WriterLock lock(writer_);
        readOnly = sqlite3_db_readonly(database_, "main") == 1;
    }
    // The folder takes the log, its index and the backups beside the file.
    const auto folder = databaseURL_.parent_path();
    // A file moved away or renamed is still written through the connection: only the one at the path
    // is looked at.
    const bool fileReadOnly = namesItsFile() && ::access(databaseURL_.c_str(), W_OK) != 0;
    if (readOnly || fileReadOnly || ::access(folder.c_str(), W_OK) != 0)
        return "The library database is read-only: " + databaseURL_.string() +
               " (the file and its folder must be writable)";
    return std::nullopt;
}

SQLiteLibraryStore::SQLiteLibraryStore(InMemory) {
    if (sqlite3_open_v2(":memory:", &database_, kOpenFlags, nullptr) != SQLITE_OK) {
        sqlite3_close(database_);
        database_ = nullptr;
        throw StoreError::openFailed(":memory:");
    }
    sqlite::cacheStatements(database_);
    try {
        migrate();
    } catch (...) {
        sqlite::closeConnection(database_);
        database_ = nullptr;
        throw;
    }
}

SQLiteLibraryStore::~SQLiteLibraryStore() {
    if (scanRunEndsOwed_ && database_ != nullptr) {
        WriterLock lock(writer_);
        writeOwedScanRunEnds();
    }
    // A checkpoint under way ends first; closing the write connection then checkpoints the rest.
    if (checkpointer_) checkpointer_->stop();
    sqlite3_close(albumArtworkWatch_);
    sqlite3_close(commitWatchConnection_);
    for (auto* reader : idleReaders_)
        sqlite::closeConnection(reader);
    // SQLite leaves the log of a file that was moved away where it is, frames and all, and a file put
    // at the path would take them in at its next open: they are copied into this store's own file and
    // the log emptied first.
    if (database_ != nullptr && !namesItsFile())
        sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (companions_) companions_->releaseCompanions();
    sqlite::closeConnection(database_);
}

bool SQLiteLibraryStore::closeForExit(std::chrono::milliseconds patience,
                                      const std::optional<std::string>& interruptedRunsNote,
                                      OwnScanRuns* ownRuns) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + patience;
    if (databaseURL_.empty() || closedForExit_.load()) return false;
    // A backup copy of a large library takes seconds; it stops at this and removes what it wrote.
    exitRequested_.store(true);
    // A commit under way (a scan's, a backup's copy) ends first; one that outlasts the patience keeps
    // the writer, and the log stays for the next open to take up.
    exitHold_ = writerBefore(deadline);
    if (!exitHold_.owns_lock()) return false;
    if (database_ == nullptr) return false;
    writeOwedScanRunEnds();
    // With the writer held for good, no later write of the scan can reopen what is ended here.
    if (interruptedRunsNote) {
        const int interrupted = endOwnRunningScanRuns(*interruptedRunsNote);
        if (ownRuns) ownRuns->interrupted = interrupted;
    }
    if (ownRuns) ownRuns->completed = countOwnCompletedScanRuns();
    if (checkpointer_) checkpointer_->stop(); // closes its own connection
    closedForExit_.store(true);
    {
        // A read under way on a reader ends first (until the deadline): the log goes only with the
        // last connection to close, and a reader cannot remove it.
        std::unique_lock lock(readersMutex_);
        for (auto* reader : idleReaders_)
            sqlite::closeConnection(reader);
        idleReaders_.clear();
        readerBack_.wait_until(lock, deadline, [this] { return readersOut_ == 0; });
    }
    {
        std::lock_guard lock(albumArtworkMutex_);
        sqlite3_close(albumArtworkWatch_);
        albumArtworkWatch_ = nullptr;
    }
    {
        // Token look-ups read the shared index header only under credentialMutex_ and while the watch
        // is ready; after this they read the rows (and fail).
        std::scoped_lock lock(commitWatchMutex_, credentialMutex_);
        commitWatch_.store(CommitWatch::unavailable);
        walIndexHeader_ = nullptr;
        sqlite3_close(commitWatchConnection_);
        commitWatchConnection_ = nullptr;
    }
    // A reader that holds the log (another process's read) is waited for only until the deadline; a
    // moment is left for the copy itself even when the writer took the patience.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    sqlite3_busy_timeout(database_,
                         static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 100)));
    const bool emptied = sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                                   nullptr) == SQLITE_OK;
    // The last connection to close removes the log: from here a newcomer that finds none is no
    // sign of companions removed under this process.
    if (companions_) companions_->releaseCompanions();
    sqlite::closeConnection(database_);
    database_ = nullptr;
    return emptied;
}

// Switching a new file to WAL takes an exclusive lock for which SQLite does not wait, so a process
// that opens a new file at the same moment as another one retries for up to the busy timeout.
void SQLiteLibraryStore::switchToWriteAheadLog() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMilliseconds);
    for (;;) {
        if (sqlite3_exec(database_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) == SQLITE_OK)
            return;
        if ((sqlite3_errcode(database_) & 0xFF) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= deadline)
            throw sqlite::failure(database_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// --- Statements ---

void SQLiteLibraryStore::execute(std::string_view sql) {
    WriterLock lock(writer_);
    const std::string text(sql);
    if (sqlite3_exec(database_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw sqlite::failure(database_);
    if (searchIndexTouched_ && sqlite3_get_autocommit(database_) != 0) {
        searchIndexTouched_ = false;
        ++searchIndexWrites_;
    }
}

void SQLiteLibraryStore::execute(std::string_view sql, const std::vector<double>& bindings) {
    WriterLock lock(writer_);
    sqlite::Statement statement(database_, sql);
    for (std::size_t i = 0; i < bindings.size(); ++i)
        statement.bind(static_cast<int>(i) + 1, bindings[i]);
    statement.stepDone();
}

void SQLiteLibraryStore::bind(std::string_view text, int position, sqlite3_stmt* statement) {
    const auto end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    if (sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        throw sqlite::failure(sqlite3_db_handle(statement));
}

void SQLiteLibraryStore::stepDone(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) throw sqlite::failure(sqlite3_db_handle(statement));
}

std::string SQLiteLibraryStore::message() const { return sqlite::errorMessage(database_); }

bool SQLiteLibraryStore::table(std::string_view table, std::string_view hasColumn) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement statement(connection, "PRAGMA table_info(" + std::string(table) + ");");
        // A missing table has no columns; a failing step throws rather than reading as "no column".
        while (statement.step()) {
            const auto name = statement.text(1);
            if (name && *name == hasColumn) return true;
        }
        return false;
    });
}

void SQLiteLibraryStore::rollback() noexcept {
    sqlite3_exec(database_, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (searchIndexTouched_) {
        searchIndexTouched_ = false;
        ++searchIndexWrites_;
    }
}

// --- Read connections ---

sqlite3* SQLiteLibraryStore::openReader() {
    {
        std::lock_guard lock(readersMutex_);
        if (closedForExit_.load()) throw StoreError::sqlite("The library database is closed.");
        ++readersOut_;
        if (!idleReaders_.empty()) {
            auto* reader = idleReaders_.back();
            idleReaders_.pop_back();
            return reader;
        }
    }
    const auto notOpened = [this] {
        std::lock_guard lock(readersMutex_);
        --readersOut_;
        readerBack_.notify_all();
    };
    sqlite3* reader = nullptr;
    try {
        reader = openConnectionToItsFile(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    } catch (...) {
        notOpened();
        throw;
    }
    if (reader)
        sqlite::cacheStatements(reader);
    else
        notOpened();
    return reader;
}

SQLiteLibraryStore::WriterLock SQLiteLibraryStore::writerBefore(std::chrono::steady_clock::time_point deadline) {
    WriterLock lock(writer_, std::defer_lock);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return lock;
}

SQLiteLibraryStore::WriterLock SQLiteLibraryStore::writerInsteadOfReader() {
    auto lock = writerBefore(std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMilliseconds));
    if (!lock.owns_lock())
        throw StoreError::sqlite("The library database file at " + databaseURL_.string() +
                                 " is no longer the one this process opened, or its -wal and -shm were "
                                 "removed: it was moved or replaced");
    return lock;
}

void SQLiteLibraryStore::returnReader(sqlite3* connection) noexcept {
    std::unique_lock lock(readersMutex_);
    if (!closedForExit_.load() && idleReaders_.size() < kMaximumIdleReaders) {
        idleReaders_.push_back(connection);
    } else {
        lock.unlock();
        sqlite::closeConnection(connection);
        lock.lock();
    }
    --readersOut_;
    readerBack_.notify_all();
}

} // namespace tolvar
