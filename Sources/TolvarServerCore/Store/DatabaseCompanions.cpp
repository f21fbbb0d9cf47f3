#include "Store/DatabaseCompanions.hpp"

#include "Platform/FileLocks.hpp"
#include "Platform/PrivateFiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

std::vector<pid_t> holdersOf(const fs::path& file) {
    struct stat held {};
    if (::stat(file.c_str(), &held) != 0) return {};
    return files::flockHolders(held);
}

} // namespace

DatabaseCompanions::ForeignServer::ForeignServer(pid_t server)
    : std::runtime_error("The -wal and -shm files of this library database belong to another database "
                         "file, served by process " +
                         std::to_string(server)) {}

std::array<fs::path, 2> DatabaseCompanions::paths(const fs::path& database) {
    return companionsOf(namingPath(database));
}

void DatabaseCompanions::check(const fs::path& database) {
    const auto named = namingPath(database);
    // Who holds the database file itself is read only once a companion turns out to be held.
    std::optional<std::vector<pid_t>> serving;
    for (const auto& companion : companionsOf(named)) {
        const auto servers = holdersOf(companion);
        if (servers.empty()) continue;
        if (!serving) serving = holdersOf(named);
        for (const auto server : servers)
            if (std::find(serving->begin(), serving->end(), server) == serving->end())
                throw ForeignServer(server);
    }
}

} // namespace tolvar
