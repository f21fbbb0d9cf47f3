#include "Store/DatabaseCompanions.hpp"

#include "Platform/FileLocks.hpp"
#include "Platform/PrivateFiles.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <system_error>

namespace tolvar {

namespace {

namespace fs = std::filesystem;

// The path SQLite opens: every symbolic link on the way followed, as far as the path exists.
fs::path namingPath(const fs::path& database) {
    const auto target = files::linkTarget(fs::absolute(database));
    std::error_code error;
    auto resolved = fs::weakly_canonical(target, error);
    return error ? target : resolved;
}

std::array<fs::path, 2> companionsOf(const fs::path& named) {
    return {fs::path(named.string() + "-wal"), fs::path(named.string() + "-shm")};
}

// The folder a database's companions lie in (device and inode, so that every spelling and a renamed
// folder count as one) and their name in it.
std::string nameKeyOf(const fs::path& named) {
    struct stat folder {};
    const auto parent = named.parent_path();
    std::string key = ::stat(parent.c_str(), &folder) == 0
                          ? std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino)
                          : parent.string();
    return key + "/" + named.filename().string();
}

// The mark the companions get: the database file they belong to.
std::uint64_t fileMarkOf(const files::MarkedFile& file) {
    return files::markFor(std::to_string(file.device()) + ":" + std::to_string(file.inode()));
}

// A process that holds `file` with a flock (a server holds its database so, and every user its
// companions), when the system says.
std::optional<pid_t> holderOf(const fs::path& file) {
    struct stat held {};
    if (::stat(file.c_str(), &held) != 0) return std::nullopt;
    const auto holders = files::flockHolders(held);
    if (holders.empty()) return std::nullopt;
    return holders.front();
}

std::string byWhom(std::optional<pid_t> holder) {
    return holder ? "by process " + std::to_string(*holder) : "by another process";
}

// Whether a companion is marked for any other file than `fileMark` (for any file at all when there is
// none).
bool belongsToAnother(files::MarkedFile& companion, std::optional<std::uint64_t> fileMark) {
    return companion.marked() && (!fileMark || companion.markedOtherThan({*fileMark}));
}

// Throws ForeignServer when a companion of `named` is marked for any other file than `fileMark`, and,
// when another user of the file has its companions in place (`inUse`), CompanionsRemoved when one at
// the path is missing or not marked as that file's. The companions opened are kept in `kept`, if given.
void checkCompanions(const fs::path& named, std::optional<std::uint64_t> fileMark, bool inUse,
                     std::array<std::shared_ptr<files::MarkedFile>, 2>* kept) {
    const auto companions = companionsOf(named);
    for (std::size_t index = 0; index < companions.size(); ++index) {
        auto companion = files::MarkedFile::open(companions[index]);
        if (companion && belongsToAnother(*companion, fileMark))
            throw DatabaseCompanions::ForeignServer(holderOf(companions[index]));
        if (inUse && (!companion || !companion->markHeld(*fileMark, true)))
            throw DatabaseCompanions::CompanionsRemoved(holderOf(named));
        if (companion && kept) (*kept)[index] = std::move(companion);
    }
}

// How often a file in use under another name is looked at again before the open is refused, and the
// longest wait between two looks: two commands that come in together through two names both see the
// other's mark, and one of them should get through.
constexpr int kNameAttempts = 3;
constexpr int kLongestNameWaitMilliseconds = 60;

} // namespace

DatabaseCompanions::ForeignServer::ForeignServer(std::optional<pid_t> holder)
    : std::runtime_error("The -wal and -shm files of this library database belong to another database "
                         "file, in use " +
                         byWhom(holder)) {}

DatabaseCompanions::OtherName::OtherName(std::optional<pid_t> holder)
    : std::runtime_error("This library database file is in use under another name (a hard link, a rename or "
                         "a mount), " +
                         byWhom(holder)) {}

DatabaseCompanions::CompanionsRemoved::CompanionsRemoved(std::optional<pid_t> holder)
    : std::runtime_error("The -wal and -shm of this library database were removed while " +
                         (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
                         " uses it; stop it first.") {}

std::array<fs::path, 2> DatabaseCompanions::paths(const fs::path& database) {
    return companionsOf(namingPath(database));
}

void DatabaseCompanions::check(const fs::path& database) {
    const auto named = namingPath(database);
    std::optional<std::uint64_t> fileMark;
    if (const auto file = files::MarkedFile::open(named))
        fileMark = fileMarkOf(*file);
    else if (errno != ENOENT)
        return; // a file there that cannot be read: its open says why
    checkCompanions(named, fileMark, false, nullptr);
}

std::unique_ptr<DatabaseCompanions> DatabaseCompanions::mark(const fs::path& database) {
    std::unique_ptr<DatabaseCompanions> marks(new DatabaseCompanions());
    marks->named_ = namingPath(database);
    marks->file_ = files::MarkedFile::open(marks->named_);
    if (!marks->file_) return nullptr;
    const auto nameKey = nameKeyOf(marks->named_);
    marks->nameMark_ = files::markFor(nameKey);
    marks->companionsMark_ = files::markFor(nameKey + "\n-wal -shm");
    marks->fileMark_ = fileMarkOf(*marks->file_);
    auto& file = *marks->file_;
    // Marked before the test: of two processes that come in through two names at once, at least one
    // sees the other.
    std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 1;; ++attempt) {
        if (!file.mark(marks->nameMark_)) break; // a file system without such marks: nothing to test
        if (!file.markedOtherThan({marks->nameMark_, marks->companionsMark_})) break;
        if (attempt == kNameAttempts) throw OtherName(holderOf(marks->named_)); // the mark goes with `marks`
        file.unmark(marks->nameMark_);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(5 + random() % (kLongestNameWaitMilliseconds - 5)));
    }
    checkCompanions(marks->named_, marks->fileMark_, file.markHeld(marks->companionsMark_, true),
                    &marks->companions_);
    return marks;
}

void DatabaseCompanions::markCompanions() {
    if (companionsMarked_) return;
    // Another user's companions in place: the ones SQLite opened must be those, not new ones of its own.
    const bool inUse = file_->markHeld(companionsMark_, true);
    const auto companions = companionsOf(named_);
    for (std::size_t index = 0; index < companions.size(); ++index) {
        auto& companion = companions_[index];
        if (companion && companionMarked_[index]) continue;
        // SQLite may have made them anew since the test (a new database's log goes with its first page).
        companion = files::MarkedFile::open(companions[index]);
        if (companion && belongsToAnother(*companion, fileMark_))
            throw ForeignServer(holderOf(companions[index]));
        if (inUse && (!companion || !companion->markHeld(fileMark_, true))) throw CompanionsRemoved(holderOf(named_));
        if (!companion) continue;
        companionMarked_[index] = companion->mark(fileMark_);
        // Names this process to whoever is refused for them.
        companion->holdShared();
    }
    if (companionMarked_[0] && companionMarked_[1]) companionsMarked_ = file_->mark(companionsMark_);
}

void DatabaseCompanions::releaseCompanions() {
    if (companionsMarked_) file_->unmark(companionsMark_);
    companionsMarked_ = false;
}

bool DatabaseCompanions::companionsInPlace() const {
    const auto companions = companionsOf(named_);
    for (std::size_t index = 0; index < companions.size(); ++index)
        if (!companions_[index] || !companions_[index]->isAt(companions[index])) return false;
    return true;
}

bool DatabaseCompanions::namesTheMarkedFile(const fs::path& path) const { return file_->isAt(path); }

DatabaseCompanions::~DatabaseCompanions() {
    if (companionsMarked_) file_->unmark(companionsMark_);
    for (std::size_t index = 0; index < companions_.size(); ++index)
        if (companionMarked_[index]) companions_[index]->unmark(fileMark_);
    if (file_) file_->unmark(nameMark_);
}

} // namespace tolvar
