#include "Store/DatabaseCompanions.hpp"

#include "Platform/FileLocks.hpp"
#include "Platform/PrivateFiles.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <string>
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

// The mark a database file gets from its users: the folder its companions lie in (device and inode,
// so that every spelling and a renamed folder count as one) and their name in it.
std::uint64_t nameMarkOf(const fs::path& named) {
    struct stat folder {};
    const auto parent = named.parent_path();
    std::string key = ::stat(parent.c_str(), &folder) == 0
                          ? std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino)
                          : parent.string();
    return files::markFor(key + "/" + named.filename().string());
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

// Throws ForeignServer when a companion of `named` is marked for any other file than `fileMark`
// (for any file at all when there is none). The companions opened are kept in `kept`, if given.
void checkCompanions(const fs::path& named, std::optional<std::uint64_t> fileMark,
                     std::array<std::shared_ptr<files::MarkedFile>, 2>* kept) {
    const auto companions = companionsOf(named);
    for (std::size_t index = 0; index < companions.size(); ++index) {
        auto companion = files::MarkedFile::open(companions[index]);
        if (!companion) continue;
        if (companion->marked() && (!fileMark || companion->markedOtherThan(*fileMark)))
            throw DatabaseCompanions::ForeignServer(holderOf(companions[index]));
        if (kept) (*kept)[index] = std::move(companion);
    }
}

} // namespace

DatabaseCompanions::ForeignServer::ForeignServer(std::optional<pid_t> holder)
    : std::runtime_error("The -wal and -shm files of this library database belong to another database "
                         "file, in use " +
                         byWhom(holder)) {}

DatabaseCompanions::OtherName::OtherName(std::optional<pid_t> holder)
    : std::runtime_error("This library database file is in use under another name (a hard link), " +
                         byWhom(holder)) {}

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
    checkCompanions(named, fileMark, nullptr);
}

std::unique_ptr<DatabaseCompanions> DatabaseCompanions::mark(const fs::path& database) {
    std::unique_ptr<DatabaseCompanions> marks(new DatabaseCompanions());
    marks->named_ = namingPath(database);
    marks->file_ = files::MarkedFile::open(marks->named_);
    if (!marks->file_) return nullptr;
    marks->nameMark_ = nameMarkOf(marks->named_);
    marks->fileMark_ = fileMarkOf(*marks->file_);
    // Marked before the test: of two processes that come in through two names at once, at least one
    // sees the other.
    if (marks->file_->mark(marks->nameMark_) && marks->file_->markedOtherThan(marks->nameMark_))
        throw OtherName(holderOf(marks->named_));
    checkCompanions(marks->named_, marks->fileMark_, &marks->companions_);
    return marks;
}

void DatabaseCompanions::markCompanions() {
    const auto companions = companionsOf(named_);
    for (std::size_t index = 0; index < companions.size(); ++index) {
        auto& companion = companions_[index];
        if (companion && companionMarked_[index]) continue;
        // SQLite may have made them anew since the test (a new database's log goes with its first page).
        if (!companion || !companion->isAt(companions[index]))
            companion = files::MarkedFile::open(companions[index]);
        if (!companion) continue;
        companionMarked_[index] = companion->mark(fileMark_);
        // Names this process to whoever is refused for them.
        companion->holdShared();
    }
}

bool DatabaseCompanions::namesTheMarkedFile(const fs::path& path) const { return file_->isAt(path); }

DatabaseCompanions::~DatabaseCompanions() {
    for (std::size_t index = 0; index < companions_.size(); ++index)
        if (companionMarked_[index]) companions_[index]->unmark(fileMark_);
    if (file_) file_->unmark(nameMark_);
}

} // namespace tolvar
