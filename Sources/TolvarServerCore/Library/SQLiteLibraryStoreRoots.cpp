#include "Library/LibraryRowWriters.hpp"
#include "Store/SQLiteLibraryStore.hpp"

// Library roots: one row per music folder, identified by a UUID handed out once per folder path.
namespace tolvar {

namespace {

// The stored form of a folder: absolute, "." and ".." resolved lexically (symbolic links are kept),
// no trailing separator.
std::string standardizedPath(const std::filesystem::path& folder) {
    auto path = std::filesystem::absolute(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The real location of a folder (links resolved); its standardised path when it cannot be resolved
// (a root whose drive is unplugged still counts by the path it was stored under).
std::string realLocation(const std::string& folder) {
    std::error_code error;
    const auto real = std::filesystem::canonical(folder, error);
    return error ? folder : real.string();
}

// True when `inner` lies inside `outer` or is the same folder.
bool liesWithin(const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    const auto prefix = outer == "/" ? outer : outer + "/";
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

// Why `path` (standardised) may not join `roots` (stored paths), or nothing.
std::optional<std::string> overlapWith(const std::string& path, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        if (root == path) return std::nullopt; // the same root again
    const auto real = realLocation(path);
    for (const auto& stored : roots) {
        const auto storedReal = realLocation(stored);
        if (real == storedReal)
            return "The folder " + path + " is the music root " + stored +
                   " under another name, whose files would be indexed twice.";
        if (liesWithin(real, storedReal))
            return "The folder " + path + " lies inside the music root " + stored +
                   ", whose files would be indexed twice.";
        if (liesWithin(storedReal, real))
            return "The folder " + path + " contains the music root " + stored +
                   ", whose files would be indexed twice.";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string>
SQLiteLibraryStore::rootOverlap(const std::filesystem::path& folder,
                                const std::vector<std::filesystem::path>& comingRoots) {
    std::vector<std::string> roots;
    for (const auto& root : libraryRoots())
        roots.push_back(root.url.string());
    for (const auto& root : comingRoots)
        roots.push_back(standardizedPath(root));
    return overlapWith(standardizedPath(folder), roots);
}

std::optional<std::string>
SQLiteLibraryStore::overlapAmong(const std::filesystem::path& folder,
                                 const std::vector<std::filesystem::path>& comingRoots) {
    std::vector<std::string> roots;
    for (const auto& root : comingRoots)
        roots.push_back(standardizedPath(root));
    return overlapWith(standardizedPath(folder), roots);
}

std::optional<UUID> SQLiteLibraryStore::storedRootID(const std::string& path) {
    return withReader([&](sqlite3* connection) -> std::optional<UUID> {
        sqlite::Statement query(connection, "SELECT id FROM library_roots WHERE path = ?;");
        query.bind(1, path);
        if (query.step()) return query.uuid(0);
        return std::nullopt;
    });
}

UUID SQLiteLibraryStore::rootID(const std::filesystem::path& folder) {
    const auto path = standardizedPath(folder);
    WriterLock lock(writer_);
    if (const auto id = storedRootID(path)) return *id;
    const auto id = UUID::random();
    sqlite::Statement insert(database_, "INSERT INTO library_roots (id, path) VALUES (?, ?);");
    insert.bindAll(id, path);
    insert.stepDone();
    return id;
}

SQLiteLibraryStore::RootAddition
SQLiteLibraryStore::addRoot(const std::filesystem::path& folder,
                            const std::vector<std::filesystem::path>& comingRoots,
                            const std::optional<UUID>& replacing) {
    const auto path = standardizedPath(folder);
    // A folder stored already is its root again, without a write (a read-only database answers too).
    if (const auto id = storedRootID(path)) return {*id, std::nullopt};
    // The check reads the roots inside the transaction that inserts: a root that another thread or
    // process adds meanwhile is either seen here or waits for this insert, and is then refused itself.
    return transaction([&]() -> RootAddition {
        std::vector<std::string> roots;
        for (const auto& root : libraryRoots())
            if (root.id != replacing) roots.push_back(root.url.string());
        for (const auto& root : comingRoots)
            roots.push_back(standardizedPath(root));
        if (auto overlap = overlapWith(path, roots)) return {std::nullopt, std::move(overlap)};
        if (const auto id = storedRootID(path)) return {*id, std::nullopt};
        const auto id = UUID::random();
        sqlite::Statement insert(database_, "INSERT INTO library_roots (id, path) VALUES (?, ?);");
        insert.bindAll(id, path);
        insert.stepDone();
        return {id, std::nullopt};
    });
}

std::vector<std::filesystem::path> SQLiteLibraryStore::rootURLs() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT path FROM library_roots ORDER BY id;");
        std::vector<std::filesystem::path> urls;
        while (query.step())
            urls.emplace_back(query.requiredText(0));
        return urls;
    });
}

std::vector<LibraryRoot> SQLiteLibraryStore::libraryRoots() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT id, path FROM library_roots ORDER BY id;");
        std::vector<LibraryRoot> roots;
        while (query.step())
            roots.push_back(LibraryRoot{query.requiredUUID(0), query.requiredText(1)});
        return roots;
    });
}

std::optional<std::filesystem::path> SQLiteLibraryStore::rootURL(const UUID& rootID) {
    return withReader([&](sqlite3* connection) -> std::optional<std::filesystem::path> {
        sqlite::Statement query(connection, "SELECT path FROM library_roots WHERE id = ?;");
        query.bind(1, rootID);
        // No row and a NULL path give nothing; a failing step throws.
        if (!query.step()) return std::nullopt;
        const auto path = query.text(0);
        if (!path) return std::nullopt;
        return std::filesystem::path(*path);
    });
}

std::optional<PhysicalAsset> SQLiteLibraryStore::asset(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<PhysicalAsset> {
        sqlite::Statement query(connection, "SELECT " + std::string(libraryrows::kAssetColumns) +
                                                " FROM assets WHERE id = ? LIMIT 1;");
        query.bind(1, id);
        if (!query.step()) return std::nullopt;
        return assetFromRow(query);
    });
}

std::optional<std::int64_t> SQLiteLibraryStore::artworkCompletedRevision(const UUID& rootID) {
    return withReader([&](sqlite3* connection) -> std::optional<std::int64_t> {
        sqlite::Statement query(connection, "SELECT artwork_revision FROM library_roots WHERE id = ?;");
        query.bind(1, rootID);
        if (!query.step() || query.isNull(0)) return std::nullopt;
        return query.int64(0);
    });
}

void SQLiteLibraryStore::setArtworkCompletedRevision(const UUID& rootID, std::int64_t revision) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, "UPDATE library_roots SET artwork_revision = ? WHERE id = ?;");
    update.bindAll(revision, rootID);
    update.stepDone();
}

void SQLiteLibraryStore::markArtworkPending(const UUID& rootID) {
    sqlite::Statement update(database_, "UPDATE library_roots SET artwork_revision = NULL WHERE id = ?;");
    update.bind(1, rootID);
    update.stepDone();
}

namespace {

// The rows of a root whose content a commit has emptied. Inside the caller's write transaction.
void deleteRootRows(sqlite3* database, const UUID& id) {
    for (const std::string_view sql :
         {"DELETE FROM artworks WHERE root_id = ?;", "DELETE FROM scan_runs WHERE root_id = ?;",
          "DELETE FROM scan_cue_sheets WHERE root_id = ?;", "DELETE FROM library_roots WHERE id = ?;"}) {
        sqlite::Statement statement(database, sql);
        statement.bind(1, id);
        statement.stepDone();
    }
}

} // namespace

void SQLiteLibraryStore::removeLibraryRoot(const UUID& id) {
    if (!rootURL(id)) return;
    commitScanSummary(LibraryScanResult{}, id, false, std::nullopt);
    transaction([&] { deleteRootRows(database_, id); });
}

SQLiteLibraryStore::RootAddition SQLiteLibraryStore::replaceRoot(const UUID& replaced,
                                                                 const std::filesystem::path& folder) {
    const auto path = standardizedPath(folder);
    if (storedRootID(path) == replaced) return {replaced, std::nullopt};
    const auto overlap = [&]() {
        std::vector<std::string> roots;
        for (const auto& root : libraryRoots())
            if (root.id != replaced) roots.push_back(root.url.string());
        return overlapWith(path, roots);
    };
    if (auto refused = overlap()) return {std::nullopt, std::move(refused)};
    // Thrown out of the transaction to roll it back.
    struct Refusal {
        std::string reason;
    };
    std::optional<UUID> id;
    const auto takePlace = [&] {
        if (auto refused = overlap()) throw Refusal{std::move(*refused)};
        id = storedRootID(path);
        if (!id) {
            id = UUID::random();
            sqlite::Statement insert(database_, "INSERT INTO library_roots (id, path) VALUES (?, ?);");
            insert.bindAll(*id, path);
            insert.stepDone();
        }
        if (*id != replaced) deleteRootRows(database_, replaced);
    };
    try {
        WriterLock lock(writer_);
        // Its tracks leave through a commit (change log, albums, search), which needs the root
        // registered; the swap joins the commit's transaction, so that a failure on the way leaves
        // the root with its tracks and their identifiers.
        if (rootURL(replaced))
            commitScanCore(LibraryScanResult{}, replaced, false, std::nullopt, takePlace);
        else
            transaction(takePlace);
    } catch (Refusal& refusal) {
        return {std::nullopt, std::move(refusal.reason)};
    }
    return {id, std::nullopt};
}

} // namespace tolvar
