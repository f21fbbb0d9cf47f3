#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tolvar {

namespace files {
class MarkedFile;
}

// The -wal and -shm files that SQLite keeps beside a database file in write-ahead-log mode. They go
// by the database's path, not by its file: a file put at the path of a database in use (`mv`, a
// backup restored) meets the log and index of the file that was there, and a second name of the same
// file (a hard link) gets a log of its own that the other users never read. So every process that
// opens a database marks, for as long as it has it open, the file with the name its companions go by
// and the companions with the file they belong to (locks on bytes that SQLite never locks), and
// refuses to open a file whose companions are marked for another file or which is in use under
// another name. Marks are tried, not looked up, so processes in other PID namespaces count too.
// Static functions: any thread. An object: guarded by its user (the store).
class DatabaseCompanions final {
public:
    // "The -wal and -shm files of this library database belong to another database file, in use by
    // process <pid>" ("by another process" when the system does not say which).
    class ForeignServer : public std::runtime_error {
    public:
        explicit ForeignServer(std::optional<pid_t> holder);
    };

    // "This library database file is in use under another name (a hard link, a rename or a mount), by
    // process <pid>" (or "by another process").
    class OtherName : public std::runtime_error {
    public:
        explicit OtherName(std::optional<pid_t> holder);
    };

    // "The -wal and -shm of this library database were removed while process <pid> uses it; stop it
    // first." ("while another process uses it" when the system does not say which).
    class CompanionsRemoved : public std::runtime_error {
    public:
        explicit CompanionsRemoved(std::optional<pid_t> holder);
    };

    // The -wal and -shm paths of `database`, named as SQLite names them: after the database's path
    // with its symbolic links followed (a link to a file yet to be made included).
    static std::array<std::filesystem::path, 2> paths(const std::filesystem::path& database);

    // Throws ForeignServer when the -wal or -shm at `database`'s path are marked for a file that is
    // not the one there now (another file was put at the path, or none is there). Makes nothing.
    static void check(const std::filesystem::path& database);

    // Marks the database file at `database`, which must be there, for this process, after check()'s
    // test. Throws ForeignServer; OtherName when the file is in use under another name (after a
    // moment's retry, so that of two processes that come in together one gets through);
    // CompanionsRemoved when another user of the file has its -wal and -shm in place and those at the
    // path are missing or not this file's. Nothing when the file cannot be opened (the store's open
    // then says why).
    static std::unique_ptr<DatabaseCompanions> mark(const std::filesystem::path& database);

    // Marks the -wal and -shm as the marked file's, once SQLite has opened them, after testing them
    // again: throws ForeignServer or CompanionsRemoved as mark() does. Once both are marked, the file
    // carries a mark that says so to later users.
    void markCompanions();

    // Says no more that the companions are in place: called as the last connection closes, which may
    // remove them.
    void releaseCompanions();

    // Whether `path` (links followed) still names the marked file: a connection opened by path
    // otherwise meets another file with this one's log.
    bool namesTheMarkedFile(const std::filesystem::path& path) const;
    // Whether the -wal and -shm that this store's connections use are still the ones at the path: a
    // connection opened by path otherwise starts a log of its own beside theirs.
    bool companionsInPlace() const;

    ~DatabaseCompanions();
    DatabaseCompanions(const DatabaseCompanions&) = delete;
    DatabaseCompanions& operator=(const DatabaseCompanions&) = delete;

private:
    DatabaseCompanions() = default;

    std::filesystem::path named_;
    std::shared_ptr<files::MarkedFile> file_;
    // On the file: the name its companions go by, and that the companions of that name are in place.
    std::uint64_t nameMark_ = 0, companionsMark_ = 0;
    bool companionsMarked_ = false;
    // On the companions: the file they belong to.
    std::uint64_t fileMark_ = 0;
    std::array<std::shared_ptr<files::MarkedFile>, 2> companions_;
    std::array<bool, 2> companionMarked_{false, false};
};

} // namespace tolvar
