#include "Model/CanonicalMetadata.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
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
constexpr std::string_view kAlbumTracks =
    "SELECT t.album_title, t.album_artist, t.performer, a.id, a.root_id, a.relative_path,\n"
    "       a.embedded_artwork_tried, a.embedded_artwork_id\n"
    "FROM logical_tracks t\n"
    "JOIN assets a ON a.id = t.asset_id\n"
    "WHERE t.album_title IS NOT NULL;";
constexpr std::string_view kAssignIfUnresolved =
    "UPDATE albums SET artwork_id = ? WHERE id = ? AND artwork_id IS NULL;";
constexpr std::string_view kAssetTracks = "SELECT album_title, album_artist, performer FROM logical_tracks\n"
                                          "WHERE asset_id = ? AND album_title IS NOT NULL;";
constexpr std::string_view kMarkTried = "UPDATE assets SET embedded_artwork_tried = 1 WHERE id = ?;";
constexpr std::string_view kSetEmbeddedArtwork = "UPDATE assets SET embedded_artwork_id = ? WHERE id = ?;";
constexpr std::string_view kMarkAbsent =
    "UPDATE assets SET embedded_artwork_tried = 1\n"
    "WHERE root_id = ? AND relative_path = ? AND embedded_artwork_id IS NULL;";

constexpr std::size_t kExtractionBatchSize = 200;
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
        const auto id = albumOfTrack(albumTitle, albumArtist, performer);
        ids_.emplace(std::move(key), id);
        return id;
    }

private:
    std::unordered_map<std::string, std::optional<UUID>> ids_;
};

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
};

} // namespace

namespace {

std::unordered_set<UUID> unresolvedAlbums(SQLiteLibraryStore& store) {
    return store.withReader([](sqlite3* connection) {
        sqlite::Statement query(connection, kUnresolvedAlbums);
        std::unordered_set<UUID> ids;
        while (query.step())
            if (const auto id = query.uuid(0)) ids.insert(*id);
        return ids;
    });
}

// The audio files of the given albums, in the database's order. Rows that cannot be read are skipped.
std::vector<AlbumFile> albumFiles(SQLiteLibraryStore& store, const std::unordered_set<UUID>& albums) {
    return store.withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, kAlbumTracks);
        std::vector<AlbumFile> files;
        // Album and asset, once each: their identifiers' 32 bytes side by side.
        std::unordered_set<std::string> seen;
        AlbumIDs albumIDs;
        while (query.step()) {
            const auto album = albumIDs.of(query.text(0), query.text(1), query.text(2));
            if (!album || albums.count(*album) == 0) continue;
            const auto assetID = query.uuid(3);
            const auto rootID = query.uuid(4);
            auto relativePath = query.text(5);
            if (!assetID || !rootID || !relativePath) continue;
            std::string pair(reinterpret_cast<const char*>(album->bytes.data()), album->bytes.size());
            pair.append(reinterpret_cast<const char*>(assetID->bytes.data()), assetID->bytes.size());
            if (!seen.insert(std::move(pair)).second) continue;
            files.push_back(AlbumFile{*album, *assetID, *rootID, std::move(*relativePath), query.boolean(6),
                                      query.uuid(7)});
        }
        return files;
    });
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
    const std::vector<std::pair<UUID, UUID>>& artworkAndAsset) {
    if (artworkAndAsset.empty()) return;
    auto lock = lockWriter();
    sqlite::Statement query(database_, kAssetTracks);
    sqlite::Statement assign(database_, kAssignIfUnresolved);
    // Albums given artwork here keep it: nothing else writes while the lock is held.
    std::unordered_set<UUID> assigned;
    std::vector<UUID> albums;
    AlbumIDs albumIDs;
    for (const auto& [artworkID, assetID] : artworkAndAsset) {
        albums.clear();
        query.reset();
        query.bind(1, assetID);
        while (query.step())
            if (const auto album = albumIDs.of(query.text(0), query.text(1), query.text(2)))
                if (std::find(albums.begin(), albums.end(), *album) == albums.end()) albums.push_back(*album);
        for (const auto& album : albums) {
            if (assigned.count(album) != 0) continue;
            assign.reset();
            assign.bindAll(artworkID, album);
            assign.stepDone();
            if (sqlite3_changes(database_) > 0) assigned.insert(album);
        }
    }
}

void SQLiteLibraryStore::bindStoredDirectoryArtworkToUnresolvedAlbums(
    const ArtworkNameScore& preferenceScore) {
    const auto unresolved = unresolvedAlbums(*this);
    if (unresolved.empty()) return;
    const auto files = albumFiles(*this, unresolved);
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
        const auto group = imagesByFolder.find(folderKey(file.rootID, file.relativePath));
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

std::string_view folderOf(std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
}

} // namespace

bool SQLiteLibraryStore::ArtworkScope::covers(const std::string& relativePath) const {
    return paths.count(relativePath) != 0 || folders.count(std::string(folderOf(relativePath))) != 0;
}

std::optional<SQLiteLibraryStore::ArtworkScope>
SQLiteLibraryStore::artworkScopeAfter(const UUID& rootID, const std::vector<LibraryChange>& changes) {
    if (changes.size() > kMaxNarrowedChanges) return std::nullopt;
    ArtworkScope scope;
    withReader([&](sqlite3* connection) {
        sqlite::Statement assetPath(connection,
                                    "SELECT relative_path FROM assets WHERE id = ? AND root_id = ?;");
        sqlite::Statement trackPath(connection,
                                    "SELECT a.relative_path FROM logical_tracks t JOIN assets a ON "
                                    "a.id = t.asset_id WHERE t.id = ? AND a.root_id = ?;");
        for (const auto& change : changes) {
            if (change.operation != LibraryChangeOperation::upsert) continue;
            auto* query = change.entityType == LibraryEntityType::asset   ? &assetPath
                          : change.entityType == LibraryEntityType::track ? &trackPath
                                                                          : nullptr;
            if (!query) continue;
            query->reset();
            query->bindAll(change.entityID, rootID);
            if (query->step())
                if (auto path = query->text(0)) scope.paths.insert(std::move(*path));
        }
    });
    const auto unresolved = unresolvedAlbums(*this);
    if (!unresolved.empty())
        for (const auto& file : albumFiles(*this, unresolved))
            if (file.rootID == rootID) scope.folders.emplace(folderOf(file.relativePath));
    return scope;
}

void SQLiteLibraryStore::markEmbeddedArtworkAbsent(const UUID& rootID,
                                                   const std::vector<std::string>& relativePaths) {
    if (relativePaths.empty()) return;
    writeArtworkColumns([&] {
        transaction([&] {
            sqlite::Statement mark(database_, kMarkAbsent);
            for (const auto& path : relativePaths) {
                mark.reset();
                mark.bindAll(rootID, path);
                mark.stepDone();
            }
        });
    });
}

void SQLiteLibraryStore::backfillEmbeddedAlbumArtwork(const std::vector<PhysicalAsset>& assets,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& cacheDirectory,
                                                      const PictureExtractor& extract, int concurrency) {
    std::filesystem::create_directories(cacheDirectory);

    auto unresolved = unresolvedAlbums(*this);
    if (unresolved.empty()) return;
    // The track-to-album mapping does not change here, so it is read once.
    const auto files = albumFiles(*this, unresolved);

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
        unresolved = unresolvedAlbums(*this);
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
