#include "Model/CanonicalMetadata.hpp"
#include "Model/DiscFolders.hpp"
#include "Platform/Json.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

// Cover art for albums after a scan: stored folder images, and pictures embedded in the audio files.
//
// Tracks are matched to albums by the album identifier that the scan commit derives from them (the
// trimmed album title and the album artist, else the performer), never by title alone: two albums
// of one title by different artists each get a cover of their own files. Every assignment is made
// only while the album has no artwork, so a cover that an album already has is never replaced.
namespace tolvar {

namespace {

constexpr std::string_view kUnresolvedAlbums = "SELECT id FROM albums WHERE artwork_id IS NULL;";
constexpr std::string_view kIsUnresolved = "SELECT 1 FROM albums WHERE id = ? AND artwork_id IS NULL;";
constexpr std::string_view kAlbumTitle = "SELECT title FROM albums WHERE id = ?;";
// The files of albums come in the order of their tracks' rows, read whole or by album title.
constexpr std::string_view kAlbumTracks =
    "SELECT t.album_title, t.album_artist, t.performer, a.id, a.root_id, a.relative_path,\n"
    "       a.embedded_artwork_tried, a.embedded_artwork_id, t.rowid\n"
    "FROM logical_tracks t\n"
    "JOIN assets a ON a.id = t.asset_id\n"
    "WHERE t.album_title IS NOT NULL\n"
    "ORDER BY t.rowid;";
constexpr std::string_view kAlbumTracksOfTitle =
    "SELECT t.album_title, t.album_artist, t.performer, a.id, a.root_id, a.relative_path,\n"
    "       a.embedded_artwork_tried, a.embedded_artwork_id, t.rowid\n"
    "FROM logical_tracks t\n"
    "JOIN assets a ON a.id = t.asset_id\n"
    "WHERE t.album_title = ?;";
constexpr std::string_view kAlbumTitles =
    "SELECT DISTINCT album_title FROM logical_tracks WHERE album_title IS NOT NULL;";
constexpr std::string_view kAssetPath = "SELECT relative_path FROM assets WHERE id = ? AND root_id = ?;";
constexpr std::string_view kTrackPath = "SELECT a.relative_path FROM logical_tracks t JOIN assets a ON\n"
                                        "a.id = t.asset_id WHERE t.id = ? AND a.root_id = ?;";
// The files of one folder and its subfolders, by the root-and-path index.
constexpr std::string_view kFolderAssets =
    "SELECT id, relative_path FROM assets WHERE root_id = ? AND relative_path >= ? AND relative_path < ?;";
constexpr std::string_view kRootAssets = "SELECT id, relative_path FROM assets WHERE root_id = ?;";
constexpr std::string_view kAssignIfUnresolved =
    "UPDATE albums SET artwork_id = ? WHERE id = ? AND artwork_id IS NULL;";
constexpr std::string_view kAssetTracks = "SELECT album_title, album_artist, performer FROM logical_tracks\n"
                                          "WHERE asset_id = ? AND album_title IS NOT NULL;";
constexpr std::string_view kMarkTried = "UPDATE assets SET embedded_artwork_tried = 1 WHERE id = ?;";
constexpr std::string_view kSetEmbeddedArtwork = "UPDATE assets SET embedded_artwork_id = ? WHERE id = ?;";
// One statement for all the paths (a JSON array of texts). Rows marked already (by the commit that
// inserted them, or an earlier scan) are not written again.
constexpr std::string_view kMarkAbsent = "UPDATE assets SET embedded_artwork_tried = 1\n"
                                         "WHERE root_id = ?1 AND relative_path IN (SELECT value FROM "
                                         "json_each(?2)) AND embedded_artwork_id IS NULL\n"
                                         "  AND embedded_artwork_tried = 0;";

constexpr std::size_t kExtractionBatchSize = 200;
constexpr std::size_t kMaximumRememberedAlbums = 100'000;
constexpr char kFolderKeySeparator = '\x1f';

// The identifier of the album a track belongs to, as the commit derives it; nothing for a track
// without a usable album title.
std::optional<UUID> albumOfTrack(const std::optional<std::string>& albumTitle,
                                 const std::optional<std::string>& albumArtist,
                                 const std::optional<std::string>& performer) {
    if (!albumTitle) return std::nullopt;
    const auto title = text::trimmed(*albumTitle);
    if (title.empty()) return std::nullopt;
    const auto& credit = albumArtist ? albumArtist : performer;
    const std::optional<std::string> artist =
        credit && !credit->empty() ? credit : std::optional<std::string>();
    return CanonicalMetadata::albumID(title, artist);
}

// Album identifiers of tracks, each computed once: a pass over many tracks meets few albums.
class AlbumIDs {
public:
    std::optional<UUID> of(const std::optional<std::string>& albumTitle,
                           const std::optional<std::string>& albumArtist,
                           const std::optional<std::string>& performer) {
        if (!albumTitle) return std::nullopt;
        const auto& credit = albumArtist ? albumArtist : performer;
        // The title's length keeps the key unambiguous whatever the texts hold.
        std::string key = std::to_string(albumTitle->size()) + ':' + *albumTitle;
        if (credit) key += '+' + *credit;
        if (const auto known = ids_.find(key); known != ids_.end()) return known->second;
        const auto id = remembered(key, [&] { return albumOfTrack(albumTitle, albumArtist, performer); });
        ids_.emplace(std::move(key), id);
        return id;
    }

private:
    // Shared by all passes of the process: the steps of one artwork run, and the runs after it, meet
    // the same albums, and the identifier takes folding the texts (ICU beyond ASCII).
    template <class Compute> static std::optional<UUID> remembered(const std::string& key, Compute compute) {
        static std::mutex mutex;
        static std::unordered_map<std::string, std::optional<UUID>> shared;
        {
            std::lock_guard lock(mutex);
            if (const auto known = shared.find(key); known != shared.end()) return known->second;
        }
        const auto id = compute();
        std::lock_guard lock(mutex);
        if (shared.size() >= kMaximumRememberedAlbums) shared.clear();
        shared.emplace(key, id);
        return id;
    }

    std::unordered_map<std::string, std::optional<UUID>> ids_;
};

// The folder part of a root-relative path ("" for a file directly in the root).
std::string_view folderOf(std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
}

// The last component of a root-relative path.
std::string_view lastComponent(std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
}

// The root identifier's text, U+001F and the folder part of a root-relative path.
std::string folderKey(const UUID& rootID, std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    const auto folder = slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
    std::string key = rootID.uuidString();
    key += kFolderKeySeparator;
    key += folder;
    return key;
}

// One audio file of an album.
struct AlbumFile {
    UUID albumID;
    UUID assetID;
    UUID rootID;
    std::string relativePath;
    bool embeddedArtworkTried = false;
    std::optional<UUID> embeddedArtworkID;
    std::int64_t trackRow = 0;
};

} // namespace

namespace {

// The albums without artwork; with `among`, only those of them.
std::unordered_set<UUID> unresolvedAlbums(SQLiteLibraryStore& store, const std::unordered_set<UUID>* among) {
    return store.withReader([&](sqlite3* connection) {
        std::unordered_set<UUID> ids;
        if (among) {
            sqlite::Statement query(connection, kIsUnresolved);
            for (const auto& album : *among) {
                query.reset();
                query.bind(1, album);
                if (query.step()) ids.insert(album);
            }
            return ids;
        }
        sqlite::Statement query(connection, kUnresolvedAlbums);
        while (query.step())
            if (const auto id = query.uuid(0)) ids.insert(*id);
        return ids;
    });
}

// The key of an (album, asset) pair: their identifiers' 32 bytes side by side.
std::string pairKey(const UUID& album, const UUID& asset) {
    std::string pair(reinterpret_cast<const char*>(album.bytes.data()), album.bytes.size());
    pair.append(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
    return pair;
}

// Adds the files of the given albums from the stepped rows of kAlbumTracks or kAlbumTracksOfTitle.
// Rows that cannot be read are skipped; with `seen`, each (album, asset) pair keeps its first row.
void collectAlbumFiles(sqlite::Statement& query, const std::unordered_set<UUID>& albums, AlbumIDs& albumIDs,
                       std::unordered_set<std::string>* seen, std::vector<AlbumFile>& files) {
    while (query.step()) {
        const auto album = albumIDs.of(query.text(0), query.text(1), query.text(2));
        if (!album || albums.count(*album) == 0) continue;
        const auto assetID = query.uuid(3);
        const auto rootID = query.uuid(4);
        auto relativePath = query.text(5);
        if (!assetID || !rootID || !relativePath) continue;
        if (seen && !seen->insert(pairKey(*album, *assetID)).second) continue;
        files.push_back(AlbumFile{*album, *assetID, *rootID, std::move(*relativePath), query.boolean(6),
                                  query.uuid(7), query.int64(8)});
    }
}

// The audio files of the given albums, in the order of their tracks' rows, from all tracks.
std::vector<AlbumFile> albumFiles(SQLiteLibraryStore& store, const std::unordered_set<UUID>& albums) {
    if (albums.empty()) return {};
    return store.withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, kAlbumTracks);
        std::vector<AlbumFile> files;
        std::unordered_set<std::string> seen;
        AlbumIDs albumIDs;
        collectAlbumFiles(query, albums, albumIDs, &seen, files);
        return files;
    });
}

// The same from the tracks of the albums' titles only: every spelling of a title that folds to the
// title of one of the albums (an album gathers the tracks of all spellings of its title). The same
// files in the same order as albumFiles gives.
std::vector<AlbumFile> albumFilesByTitle(SQLiteLibraryStore& store, const std::unordered_set<UUID>& albums) {
    if (albums.empty()) return {};
    const auto byTitle = store.withReader([&](sqlite3* connection) -> std::optional<std::vector<AlbumFile>> {
        std::unordered_set<std::string> keys;
        {
            sqlite::Statement title(connection, kAlbumTitle);
            for (const auto& album : albums) {
                title.reset();
                title.bind(1, album);
                if (!title.step()) continue; // no such album: it has no tracks
                const auto text = title.text(0);
                if (!text) return std::nullopt;
                auto key = CanonicalMetadata::key(*text);
                // The identifier joins title and artist with ':', so a title holding one could share
                // an identifier with another split of the same text: only a whole read is sure then
                // (and spellings holding one are read whatever their title).
                if (key.find(':') != std::string::npos) return std::nullopt;
                keys.insert(std::move(key));
            }
        }
        std::vector<std::string> spellings;
        {
            sqlite::Statement titles(connection, kAlbumTitles);
            while (titles.step())
                if (auto text = titles.text(0))
                    if (const auto key = CanonicalMetadata::key(text::trimmed(*text));
                        keys.count(key) != 0 || key.find(':') != std::string::npos)
                        spellings.push_back(std::move(*text));
        }
        std::vector<AlbumFile> files;
        AlbumIDs albumIDs;
        sqlite::Statement query(connection, kAlbumTracksOfTitle);
        for (const auto& spelling : spellings) {
            query.reset();
            query.bind(1, spelling);
            collectAlbumFiles(query, albums, albumIDs, nullptr, files);
        }
        return files;
    });
    if (!byTitle) return albumFiles(store, albums);
    auto files = std::move(*byTitle);
    // Back into the order of the tracks' rows; a pair met twice keeps its first row, as in albumFiles.
    std::stable_sort(files.begin(), files.end(),
                     [](const AlbumFile& a, const AlbumFile& b) { return a.trackRow < b.trackRow; });
    std::unordered_set<std::string> kept;
    std::erase_if(files, [&](const AlbumFile& file) {
        return !kept.insert(pairKey(file.albumID, file.assetID)).second;
    });
    return files;
}

} // namespace

struct SQLiteLibraryStore::ArtworkRunFiles::Read {
    std::unordered_set<UUID> albums;
    std::vector<AlbumFile> files;
    // The albums of each asset among the files, made on first use.
    std::optional<std::unordered_map<UUID, std::vector<UUID>>> albumsOfAsset;
};

SQLiteLibraryStore::ArtworkRunFiles::ArtworkRunFiles(const ArtworkScope* runScope) : scope(runScope) {}
SQLiteLibraryStore::ArtworkRunFiles::~ArtworkRunFiles() = default;

namespace {

using RunFiles = SQLiteLibraryStore::ArtworkRunFiles;

// The files of the albums, read whole or, with a scope, by title; with a run whose read holds all of
// the albums, its files of them (the same files in the same order as a read now).
std::vector<AlbumFile> filesOf(SQLiteLibraryStore& store, const std::unordered_set<UUID>& albums,
                               const SQLiteLibraryStore::ArtworkScope* scope, RunFiles* run) {
    if (run && run->read && std::all_of(albums.begin(), albums.end(), [&](const UUID& album) {
            return run->read->albums.count(album);
        })) {
        std::vector<AlbumFile> files;
        for (const auto& file : run->read->files)
            if (albums.count(file.albumID) != 0) files.push_back(file);
        return files;
    }
    auto files = scope ? albumFilesByTitle(store, albums) : albumFiles(store, albums);
    if (run) run->read = std::make_unique<RunFiles::Read>(RunFiles::Read{albums, files, std::nullopt});
    return files;
}

void runWrite(SQLiteLibraryStore& store, std::string_view sql, const UUID& first, const UUID& second) {
    auto lock = store.lockWriter();
    sqlite::Statement statement(store.database(), sql);
    statement.bindAll(first, second);
    statement.stepDone();
}

// True when the album had no artwork and now has this one.
bool assignIfUnresolved(SQLiteLibraryStore& store, const UUID& artworkID, const UUID& albumID) {
    auto lock = store.lockWriter();
    sqlite::Statement statement(store.database(), kAssignIfUnresolved);
    statement.bindAll(artworkID, albumID);
    statement.stepDone();
    return sqlite3_changes(store.database()) > 0;
}

// One picture extraction of a round: its file, the identifier its picture would get, and the outcome.
struct Extraction {
    UUID assetID;
    UUID artworkID;
    const AlbumFile* file = nullptr;
    std::optional<SQLiteLibraryStore::ExtractedPicture> picture;
    std::exception_ptr failure;
};

std::filesystem::path extractionDestination(const std::filesystem::path& cacheDirectory,
                                            const UUID& artworkID) {
    return cacheDirectory / ("embedded-" + artworkID.uuidString() + ".jpg");
}

// Runs every extraction, `concurrency` at a time, on threads of this call; each keeps its own outcome.
void runExtractions(std::vector<Extraction>& extractions, const std::filesystem::path& root,
                    const std::filesystem::path& cacheDirectory,
                    const SQLiteLibraryStore::PictureExtractor& extract, int concurrency) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index; (index = next.fetch_add(1)) < extractions.size();) {
            auto& extraction = extractions[index];
            try {
                extraction.picture = extract(root / extraction.file->relativePath,
                                             extractionDestination(cacheDirectory, extraction.artworkID));
            } catch (...) {
                extraction.failure = std::current_exception();
            }
        }
    };
    const auto helpers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, concurrency)), extractions.size());
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < helpers; ++i)
            threads.emplace_back(work);
    } catch (...) {
        // No more threads: the ones started and this one share the work.
    }
    work();
    for (auto& thread : threads)
        thread.join();
}

void markEmbeddedArtworkTried(SQLiteLibraryStore& store, const UUID& assetID) {
    auto lock = store.lockWriter();
    sqlite::Statement statement(store.database(), kMarkTried);
    statement.bind(1, assetID);
    statement.stepDone();
}

} // namespace

void SQLiteLibraryStore::assignArtworkToUnresolvedAlbums(const UUID& artworkID, const UUID& assetID) {
    assignArtworkToUnresolvedAlbums(std::vector{std::pair{artworkID, assetID}});
}

void SQLiteLibraryStore::assignArtworkToUnresolvedAlbums(
    const std::vector<std::pair<UUID, UUID>>& artworkAndAsset, ArtworkRunFiles* runFiles) {
    if (artworkAndAsset.empty()) return;
    auto lock = lockWriter();
    // With a run, an asset's albums without artwork come from its read (an album that has artwork
    // keeps it, so leaving those out changes nothing).
    const std::unordered_map<UUID, std::vector<UUID>>* runAlbums = nullptr;
    if (runFiles) {
        const auto* scope = runFiles->scope;
        filesOf(*this, unresolvedAlbums(*this, scope ? &scope->albums : nullptr), scope, runFiles);
        auto& read = *runFiles->read;
        if (!read.albumsOfAsset) {
            read.albumsOfAsset.emplace();
            for (const auto& file : read.files)
                (*read.albumsOfAsset)[file.assetID].push_back(file.albumID);
        }
        runAlbums = &*read.albumsOfAsset;
    }
    sqlite::Statement query(database_, kAssetTracks);
    sqlite::Statement assign(database_, kAssignIfUnresolved);
    // Albums given artwork here keep it: nothing else writes while the lock is held.
    std::unordered_set<UUID> assigned;
    std::vector<UUID> albums;
    AlbumIDs albumIDs;
    for (const auto& [artworkID, assetID] : artworkAndAsset) {
        albums.clear();
        if (runAlbums) {
            if (const auto found = runAlbums->find(assetID); found != runAlbums->end())
                albums = found->second;
        } else {
            query.reset();
            query.bind(1, assetID);
            while (query.step())
                if (const auto album = albumIDs.of(query.text(0), query.text(1), query.text(2)))
                    if (std::find(albums.begin(), albums.end(), *album) == albums.end())
                        albums.push_back(*album);
        }
        for (const auto& album : albums) {
            if (assigned.count(album) != 0) continue;
            assign.reset();
            assign.bindAll(artworkID, album);
            assign.stepDone();
            if (sqlite3_changes(database_) > 0) assigned.insert(album);
        }
    }
}

void SQLiteLibraryStore::bindStoredDirectoryArtworkToUnresolvedAlbums(const ArtworkNameScore& preferenceScore,
                                                                      const ArtworkScope* scope,
                                                                      ArtworkRunFiles* runFiles) {
    const auto unresolved = unresolvedAlbums(*this, scope ? &scope->albums : nullptr);
    if (unresolved.empty()) return;
    const auto files = filesOf(*this, unresolved, scope, runFiles);
    if (files.empty()) return;

    // Folder images only: extracted pictures and other cache files are never bound here.
    std::unordered_map<std::string, std::vector<ArtworkRecord>> imagesByFolder;
    for (auto& artwork : allArtworks()) {
        if (artwork.isCache) continue;
        imagesByFolder[folderKey(artwork.rootID, artwork.relativePath)].push_back(std::move(artwork));
    }

    std::unordered_set<UUID> done;
    for (const auto& file : files) {
        if (done.count(file.albumID) != 0) continue;
        auto group = imagesByFolder.find(folderKey(file.rootID, file.relativePath));
        // A disc folder without images of its own takes those of the album folder above it.
        if (const auto folder = folderOf(file.relativePath);
            group == imagesByFolder.end() && !folder.empty() && isDiscFolderName(lastComponent(folder)))
            group = imagesByFolder.find(folderKey(file.rootID, folder)); // the key of the folder's parent
        if (group == imagesByFolder.end()) continue; // another file of the album may lie beside images
        const ArtworkRecord* best = &group->second.front();
        for (const auto& image : group->second)
            if (preferenceScore(image.relativePath) > preferenceScore(best->relativePath)) best = &image;
        assignIfUnresolved(*this, best->id, file.albumID);
        done.insert(file.albumID);
    }
}

namespace {

constexpr std::size_t kMaxNarrowedChanges = 4096;

} // namespace

bool SQLiteLibraryStore::ArtworkScope::covers(const std::string& relativePath) const {
    return folders.count(std::string(folderOf(relativePath))) != 0;
}

std::optional<SQLiteLibraryStore::ArtworkScope>
SQLiteLibraryStore::artworkScopeAfter(const UUID& rootID, const std::vector<LibraryChange>& changes,
                                      const std::vector<std::string>& coverFolders) {
    if (changes.size() + coverFolders.size() > kMaxNarrowedChanges) return std::nullopt;
    ArtworkScope scope;
    scope.folders.insert(coverFolders.begin(), coverFolders.end());
    withReader([&](sqlite3* connection) {
        // The folders of the files the commit wrote; removed files and albums leave nothing to gain.
        sqlite::Statement assetPath(connection, kAssetPath);
        sqlite::Statement trackPath(connection, kTrackPath);
        for (const auto& change : changes) {
            if (change.operation != LibraryChangeOperation::upsert) continue;
            if (change.entityType == LibraryEntityType::album) {
                scope.albums.insert(change.entityID);
                continue;
            }
            auto* query = change.entityType == LibraryEntityType::asset   ? &assetPath
                          : change.entityType == LibraryEntityType::track ? &trackPath
                                                                          : nullptr;
            if (!query) continue;
            query->reset();
            query->bindAll(change.entityID, rootID);
            if (query->step())
                if (const auto path = query->text(0)) scope.folders.emplace(folderOf(*path));
        }

        // The albums of every file in those folders: a cover found there goes to all of them, and to
        // those of their disc folders ("Disc 1") without images of their own, which are looked at too.
        sqlite::Statement folderAssets(connection, kFolderAssets);
        sqlite::Statement rootAssets(connection, kRootAssets);
        sqlite::Statement tracks(connection, kAssetTracks);
        AlbumIDs albumIDs;
        std::unordered_set<std::string> discFolders;
        for (const auto& folder : scope.folders) {
            auto& query = folder.empty() ? rootAssets : folderAssets;
            query.reset();
            if (folder.empty())
                query.bind(1, rootID);
            else // every path below the folder sorts between "<folder>/" and "<folder>0"
                query.bindAll(rootID, folder + '/', folder + '0');
            while (query.step()) {
                const auto path = query.text(1);
                const auto assetID = query.uuid(0);
                if (!path || !assetID) continue;
                if (const auto own = folderOf(*path); own != folder) {
                    if (own.empty() || folderOf(own) != folder || !isDiscFolderName(lastComponent(own)))
                        continue;
                    discFolders.emplace(own);
                }
                tracks.reset();
                tracks.bind(1, *assetID);
                while (tracks.step())
                    if (const auto album = albumIDs.of(tracks.text(0), tracks.text(1), tracks.text(2)))
                        scope.albums.insert(*album);
            }
        }
        scope.folders.merge(discFolders);
    });
    return scope;
}

void SQLiteLibraryStore::releaseFolderCovers(
    const UUID& rootID, const std::vector<std::string>& folders,
    const std::unordered_map<std::string, LibraryAssetFileState>& presentImages) {
    if (folders.empty()) return;
    const std::unordered_set<std::string> changed(folders.begin(), folders.end());
    transaction([&] {
        // The folder images of those folders that are gone.
        std::vector<UUID> gone;
        {
            sqlite::Statement query(
                database_, "SELECT id, relative_path FROM artworks WHERE root_id = ? AND is_cache = 0;");
            query.bind(1, rootID);
            while (query.step()) {
                const auto id = query.uuid(0);
                const auto path = query.text(1);
                if (!id || !path || changed.count(std::string(folderOf(*path))) == 0) continue;
                if (presentImages.count(*path) == 0) gone.push_back(*id);
            }
        }
        // Owed until it has run: a pass that defers it (playback) or stops part-way leaves it pending,
        // so an unchanged rescan resumes it.
        markArtworkPending(rootID);
        sqlite::Statement release(database_, "UPDATE albums SET artwork_id = NULL WHERE artwork_id = ?;");
        sqlite::Statement remove(database_, "DELETE FROM artworks WHERE id = ?;");
        for (const auto& id : gone) {
            release.reset();
            release.bind(1, id);
            release.stepDone();
            remove.reset();
            remove.bind(1, id);
            remove.stepDone();
        }
    });
}

void SQLiteLibraryStore::markEmbeddedArtworkAbsent(const UUID& rootID,
                                                   const std::vector<std::string>& relativePaths) {
    if (relativePaths.empty()) return;
    writeArtworkColumns([&] {
        // A name that is not UTF-8 is written with replacement characters and so matches no row:
        // its file is only tried once more.
        const auto paths =
            nlohmann::json(relativePaths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        sqlite::Statement mark(database_, kMarkAbsent);
        mark.bindAll(rootID, paths);
        mark.stepDone();
    });
}

void SQLiteLibraryStore::backfillEmbeddedAlbumArtwork(const std::vector<PhysicalAsset>& assets,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& cacheDirectory,
                                                      const PictureExtractor& extract, int concurrency,
                                                      const ArtworkScope* scope, ArtworkRunFiles* runFiles) {
    const auto* among = scope ? &scope->albums : nullptr;
    auto unresolved = unresolvedAlbums(*this, among);
    if (unresolved.empty()) return;
    // The track-to-album mapping does not change here, so it is read once.
    const auto files = filesOf(*this, unresolved, scope, runFiles);

    // Pictures extracted earlier go back to albums that lost their artwork, without a new extraction.
    for (const auto& file : files) {
        if (!file.embeddedArtworkID || unresolved.count(file.albumID) == 0) continue;
        if (assignIfUnresolved(*this, *file.embeddedArtworkID, file.albumID)) unresolved.erase(file.albumID);
    }
    if (assets.empty()) return;
    const UUID rootID = assets.front().rootID;

    std::unordered_set<UUID> tried;
    for (const auto& file : files)
        if (file.embeddedArtworkTried) tried.insert(file.assetID);

    for (;;) {
        // One untried audio file of the root per album that still has no artwork, 200 albums a round.
        unresolved = unresolvedAlbums(*this, among);
        std::vector<const AlbumFile*> batch;
        std::unordered_set<UUID> albumsInBatch;
        for (const auto& file : files) {
            if (batch.size() == kExtractionBatchSize) break;
            if (file.rootID != rootID || tried.count(file.assetID) != 0) continue;
            if (unresolved.count(file.albumID) == 0 || !albumsInBatch.insert(file.albumID).second) continue;
            batch.push_back(&file);
        }
        if (batch.empty()) return;

        // The round's extractions run side by side; their results are then stored in the round's
        // order, exactly as one extraction after another would store them.
        std::vector<Extraction> extractions;
        {
            std::unordered_set<UUID> planned;
            for (const AlbumFile* file : batch)
                if (tried.count(file->assetID) == 0 && !file->embeddedArtworkID &&
                    planned.insert(file->assetID).second)
                    extractions.push_back(Extraction{file->assetID, UUID::random(), file, {}, {}});
        }
        // Made with the first picture it is to hold: a command that writes none leaves no folder.
        if (!extractions.empty()) files::createPrivateDirectories(cacheDirectory);
        runExtractions(extractions, root, cacheDirectory, extract, concurrency);
        std::unordered_map<UUID, const Extraction*> extracted;
        for (const auto& extraction : extractions)
            extracted.emplace(extraction.assetID, &extraction);

        for (const AlbumFile* file : batch) {
            if (tried.count(file->assetID) != 0) continue; // the same file stood for another album
            tried.insert(file->assetID);
            if (file->embeddedArtworkID) {
                assignArtworkToUnresolvedAlbums(*file->embeddedArtworkID, file->assetID);
                writeArtworkColumns([&] { markEmbeddedArtworkTried(*this, file->assetID); });
                continue;
            }
            const Extraction& extraction = *extracted.at(file->assetID);
            if (extraction.failure) std::rethrow_exception(extraction.failure);
            const auto artworkID = extraction.artworkID;
            const auto& picture = extraction.picture;
            if (!picture) {
                writeArtworkColumns([&] { markEmbeddedArtworkTried(*this, file->assetID); });
                continue;
            }
            storeArtwork(ArtworkRecord{artworkID, file->rootID, picture->url.filename().string(),
                                       picture->mimeType, picture->byteCount, true});
            assignArtworkToUnresolvedAlbums(artworkID, file->assetID);
            writeArtworkColumns([&] { markEmbeddedArtworkTried(*this, file->assetID); });
            writeArtworkColumns([&] { runWrite(*this, kSetEmbeddedArtwork, artworkID, file->assetID); });
        }
    }
}

} // namespace tolvar
