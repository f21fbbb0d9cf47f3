/*
 * Records which paths around a library database are missing, so that a later call can delete the
 * ones made since. The constructor walks up from the database, noteSurroundings looks beside it,
 * and removeAdditions uses both lists. The lists only hold what was absent when each call looked,
 * so the order of the calls decides what may be deleted.
 */
#include "StartFootprint.hpp"

#include <string_view>
#include <system_error>

namespace tolvar {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFoldersBeside[] = {"logs", "artwork-variants", ".tolvar-lastfm",
                                               ".tolvar-web-transcodes"};
constexpr std::string_view kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

// Does not follow links, so a dangling link counts as present. A lookup that fails for another
// reason also counts as present, and such a path is never listed for removal.
bool isMissing(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

} // namespace

StartFootprint::StartFootprint(const fs::path& databasePath) : database_(fs::absolute(databasePath)) {
    // With only /srv there, /srv/a/b/x.db lists /srv/a/b, then /srv/a, so each folder is empty
    // when its turn comes.
    for (auto folder = database_.parent_path(); folder != folder.root_path() && isMissing(folder);
         folder = folder.parent_path())
        missingFolders_.push_back(folder);
}

void StartFootprint::noteSurroundings(bool createdDatabase) {
    createdDatabase_ = createdDatabase;
    missingBeside_.clear();
    for (const auto name : kFoldersBeside) {
        auto folder = database_.parent_path() / name;
        if (isMissing(folder)) missingBeside_.push_back(std::move(folder));
    }
    // A file still absent here counts as this command's, even when the caller passed false.
    if (isMissing(database_)) createdDatabase_ = true;
}

void StartFootprint::removeAdditions() const noexcept {
    try {
        // Taking an error code keeps one failed removal from stopping the rest.
        std::error_code ignored;
        if (createdDatabase_) {
            for (const auto suffix : kDatabaseCompanions)
                fs::remove(database_.string() + std::string(suffix), ignored);
            fs::remove(database_, ignored);
        }
        for (const auto& folder : missingBeside_)
            fs::remove_all(folder, ignored);
        // Not remove_all: whatever else was put there meanwhile keeps its folder.
        for (const auto& folder : missingFolders_)
            fs::remove(folder, ignored);
    } catch (...) {
        // Allocation failures only: what is left stays.
    }
}

} // namespace tolvar
