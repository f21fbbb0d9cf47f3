#pragma once

#include "Platform/UUID.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {
class SQLiteLibraryStore;
}

// The one-shot commands of the server program. Each opens what it needs, prints its lines on
// standard output and returns; a failure is thrown and becomes the error line and exit status.
// Only on the main thread.
namespace tolvar::commands {

void createAdmin(const std::string& databasePath, const std::string& label);
void listClients(const std::string& databasePath);
void revokeClient(const UUID& clientID, const std::string& databasePath);
void resetPairings(const std::string& databasePath);
// Without a database the folder is scanned and nothing is stored.
void scan(const std::string& folder, const std::optional<std::string>& databasePath);
// Returns when the server has stopped.
void serve(const std::string& databasePath, const std::vector<std::string>& arguments);

// Whether a command may make a new database where none is.
enum class MissingDatabase { create, refuse };

// The store at a database path from the command line (relative paths count from the working folder).
// Throws std::runtime_error naming the file and the reason when it cannot be opened, and "No library
// database at <path>" when there is none and `missing` is refuse (then nothing is created).
std::shared_ptr<SQLiteLibraryStore> openLibraryStore(const std::string& databasePath,
                                                     MissingDatabase missing);

// Throws, naming the path, when `store`'s database path names another file than the one it opened
// (another file was moved there while the command ran): its work is not in the file at the path.
void requireItsFile(const SQLiteLibraryStore& store);

// Whether something is at a database path already (a path that cannot be looked at counts as taken:
// the store's open then says why). Without a database there is no stored root, so every folder a
// command names can be checked before anything is made.
bool databaseExists(const std::string& databasePath);

// Absolute, "." and ".." resolved lexically, no trailing separator: the path a stored root has, so
// that two spellings of one folder compare equal.
std::string storedRootPath(const std::filesystem::path& folder);

// Throws "No such folder: <path>" or "Not a folder: <path>" (the standardised path) unless `folder` is
// an existing folder. Anything else its status cannot tell (no permission on a folder above) is left
// to the scan.
void requireFolder(const std::filesystem::path& folder);

// A folder that is not a stored root yet must be an existing folder before it is stored (the test of
// requireFolder). A stored root stays accepted while its folder is away (a drive that is unplugged).
void requireFolderOfNewRoot(SQLiteLibraryStore& store, const std::filesystem::path& folder);

// Writes one line and a line feed to standard output.
void printLine(const std::string& line);

} // namespace tolvar::commands
