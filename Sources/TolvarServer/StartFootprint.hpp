#pragma once

#include <filesystem>
#include <vector>

namespace tolvar {

// What a command adds around a library database before it gets to work: the folders above it that
// were missing, the database file with its log and index, and the folders the store, the log and the
// services make beside it ("logs", "artwork-variants", ".tolvar-lastfm", ".tolvar-web-transcodes").
// A command that is refused, or a server that stops before it listens, takes it away again, so a
// mistyped command leaves the folder as it found it.
// Only on the main thread.
class StartFootprint final {
public:
    // Notes the missing folders above the database; call before anything is created.
    explicit StartFootprint(const std::filesystem::path& databasePath);

    // Notes what lies beside the database now. Call when no server can be making it meanwhile (under
    // the serve lock) and before the store opens. `createdDatabase`: this command made the file.
    void noteSurroundings(bool createdDatabase);

    // Removes what was noted missing and is there now: the database, its log and index when this
    // command made the file, the folders beside it with what they hold, and the folders above it
    // while they are empty. The log and index of a database that was there before are left to the
    // store's close, since another process may have written to them. Call after the store is closed.
    void removeAdditions() const noexcept;

private:
    std::filesystem::path database_;
    std::vector<std::filesystem::path> missingFolders_; // innermost first
    std::vector<std::filesystem::path> missingBeside_;
    bool createdDatabase_ = false;
};

} // namespace tolvar
