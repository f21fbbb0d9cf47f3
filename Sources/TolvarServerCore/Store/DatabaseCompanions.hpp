#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <stdexcept>

namespace tolvar {

// The -wal and -shm files that SQLite keeps beside a database file in write-ahead-log mode. They go
// by the database's path, not by its file: a file put at the path of a database that is being served
// (`mv`) meets the running server's log and index there, and a store opened on it would read them
// into it, and its close would write them in for good. So a server marks the two files as its own
// (a flock(2) on each, beside the one on the database file itself), and every store is opened only
// after check(). Any thread.
class DatabaseCompanions final {
public:
    // The refusal: "The -wal and -shm files of this library database belong to another database
    // file, served by process <pid>".
    class ForeignServer : public std::runtime_error {
    public:
        explicit ForeignServer(pid_t server);
    };

    // The -wal and -shm paths of `database`, named as SQLite names them: after the database's path
    // with its symbolic links followed (a link to a file yet to be made included).
    static std::array<std::filesystem::path, 2> paths(const std::filesystem::path& database);

    // Throws ForeignServer when a server holds the -wal or -shm at `database`'s path while the file
    // there is not the one it serves (another file was put at the path, or none is there). Where the
    // system does not say who holds them, nothing is refused.
    static void check(const std::filesystem::path& database);
};

} // namespace tolvar
