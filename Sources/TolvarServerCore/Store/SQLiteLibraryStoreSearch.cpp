#include "Model/DerivedEntities.hpp"
#include "Model/SearchNormalizer.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/SearchIndexCache.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <optional>
#include <unordered_map>

// The search index: one row per artist, album and track, written by the scan commit inside its
// transaction, and the search over it. Searches answer from an in-memory form of the index that is
// rebuilt whenever the index may have changed (see SearchIndexKey).
namespace tolvar {

namespace {

constexpr std::string_view kInsertDocument = "INSERT INTO search_fts (entity_id, entity_type, title, "
                                             "artists, album, terms) VALUES (?, ?, ?, ?, ?, ?);";
constexpr std::string_view kDeleteDocument =
    "DELETE FROM search_fts WHERE entity_id = ? AND entity_type = ?;";

// Artist entries are joined with U+001F, so that a name of several words reads back as one entry.
std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (const std::string& piece : pieces) {
        if (!text.empty()) text.append(separator);
        text.append(piece);
    }
    return text;
}

void bindDocument(sqlite::Statement& insert, const SearchDocument& document) {
    insert.bindAll(document.entityID, document.entityType.rawValue(), document.title,
                   joined(document.artists, "\x1F"), document.album, joined(document.normalizedTerms, " "));
}

SearchDocument artistDocument(const LibraryArtist& artist) {
    return SearchDocument{artist.id, SearchEntityType::artist, artist.name, {artist.name}, std::nullopt, {}};
}

SearchDocument albumDocument(const LibraryAlbum& album,
                             const std::unordered_map<UUID, const LibraryArtist*>& artists) {
    SearchDocument document{album.id, SearchEntityType::album, album.title, {}, album.title, {}};
    if (album.artistID) {
        if (const auto artist = artists.find(*album.artistID); artist != artists.end())
            document.artists.push_back(artist->second->name);
    }
    return document;
}

SearchDocument trackDocument(const LogicalTrack& track) {
    SearchDocument document{track.id, SearchEntityType::track, track.title, {}, track.albumTitle, {}};
    if (track.performer) document.artists.push_back(*track.performer);
    return document;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// More changed documents than this are found by reading every row of the index once.
constexpr std::size_t kSearchDocumentsLookedUpApart = 2000;

// Look-ups by identifier in which the first entry of an identifier wins.
template <class Entity> std::unordered_map<UUID, const Entity*> byID(const std::vector<Entity>& entities) {
    std::unordered_map<UUID, const Entity*> index;
    index.reserve(entities.size());
    for (const Entity& entity : entities)
        index.emplace(entity.id, &entity);
    return index;
}

} // namespace

std::vector<SearchDocument> SQLiteLibraryStore::searchDocuments(const LibraryScanResult& state) {
    return searchDocuments(state, derivedEntities(state));
}

std::vector<SearchDocument> SQLiteLibraryStore::searchDocuments(const LibraryScanResult& state,
                                                                const DerivedEntities& derived) {
    const auto artists = byID(derived.artists);
    std::vector<SearchDocument> documents;
    documents.reserve(derived.artists.size() + derived.albums.size() + state.logicalTracks.size());
    for (const LibraryArtist& artist : derived.artists)
        documents.push_back(artistDocument(artist));
    for (const LibraryAlbum& album : derived.albums)
        documents.push_back(albumDocument(album, artists));
    for (const LogicalTrack& track : state.logicalTracks)
        documents.push_back(trackDocument(track));
    return documents;
}

void SQLiteLibraryStore::replaceSearchDocumentRows(const std::vector<SearchDocument>& documents) {
    WriterLock lock(writer_);
    ++searchIndexWrites_;
    // The entity index of the rows is built once over all of them rather than kept up row by row.
    bool entityIndex = false;
    {
        sqlite::Statement exists(database_, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
                                            "'search_fts_content_entity';");
        entityIndex = exists.step();
    }
    if (entityIndex) execute("DROP INDEX search_fts_content_entity;");
    execute("DELETE FROM search_fts;");
    {
        // One statement reset per row rather than prepared per row: the same rows, a fraction of the
        // cost.
        sqlite::Statement insert(database_, kInsertDocument);
        for (const SearchDocument& document : documents) {
            bindDocument(insert, document);
            insert.stepDone();
            insert.reset();
        }
    }
    if (entityIndex) execute(storequery::kCreateSearchEntityIndex);
    searchIndexWritten();
}

void SQLiteLibraryStore::searchIndexWritten() {
    // A search on another connection may have cached the old rows under the count raised before the
    // change; FTS5 restarts row ids once every row is gone, so only a count raised after the rows are
    // final tells the states apart.
    if (sqlite3_get_autocommit(database_) != 0)
        ++searchIndexWrites_;
    else
        searchIndexTouched_ = true;
}

void SQLiteLibraryStore::replaceSearchDocuments(const std::vector<SearchDocument>& documents) {
    transaction([&] { replaceSearchDocumentRows(documents); });
}

void SQLiteLibraryStore::upsertSearchDocument(const SearchDocument& document) {
    deleteSearchDocument(document.entityID, document.entityType);
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, kInsertDocument);
    bindDocument(insert, document);
    insert.stepDone();
    searchIndexWritten();
}

void SQLiteLibraryStore::deleteSearchDocument(const UUID& entityID, SearchEntityType entityType) {
    WriterLock lock(writer_);
    ++searchIndexWrites_;
    sqlite::Statement remove(database_, kDeleteDocument);
    remove.bindAll(entityID, entityType.rawValue());
    remove.stepDone();
    searchIndexWritten();
}

void SQLiteLibraryStore::applySearchChanges(const std::vector<LibraryChange>& changes,
                                            const LibraryScanResult& snapshot) {
    applySearchChanges(changes, snapshot, derivedEntities(snapshot));
}

namespace {

std::optional<SearchEntityType> searchType(LibraryEntityType type) {
    switch (type) {
    case LibraryEntityType::track: return SearchEntityType::track;
    case LibraryEntityType::album: return SearchEntityType::album;
    case LibraryEntityType::artist: return SearchEntityType::artist;
    case LibraryEntityType::asset:
    case LibraryEntityType::artwork: break;
    }
    return std::nullopt;
}

// The documents that changes write, from the snapshot and its derived albums and artists.
class ChangedDocuments {
public:
    ChangedDocuments(const std::vector<LibraryChange>& changes, const LibraryScanResult& snapshot,
                     const DerivedEntities& derived)
        : artists_(byID(derived.artists)), albums_(byID(derived.albums)) {
        // Only the tracks that an upsert names are looked up, the first of an identifier winning.
        for (const LibraryChange& change : changes)
            if (change.entityType == LibraryEntityType::track &&
                change.operation == LibraryChangeOperation::upsert)
                tracks_.emplace(change.entityID, nullptr);
        if (!tracks_.empty())
            for (const LogicalTrack& track : snapshot.logicalTracks)
                if (const auto found = tracks_.find(track.id);
                    found != tracks_.end() && found->second == nullptr)
                    found->second = &track;
        std::erase_if(tracks_, [](const auto& entry) { return entry.second == nullptr; });
    }

    // The document a change writes, or nothing when it only removes the old one.
    std::optional<SearchDocument> operator()(const LibraryChange& change) const {
        if (change.operation != LibraryChangeOperation::upsert) return std::nullopt;
        switch (change.entityType) {
        case LibraryEntityType::track:
            if (const auto found = tracks_.find(change.entityID); found != tracks_.end())
                return trackDocument(*found->second);
            break;
        case LibraryEntityType::album:
            if (const auto found = albums_.find(change.entityID); found != albums_.end())
                return albumDocument(*found->second, artists_);
            break;
        case LibraryEntityType::artist:
            if (const auto found = artists_.find(change.entityID); found != artists_.end())
                return artistDocument(*found->second);
            break;
        case LibraryEntityType::asset:
        case LibraryEntityType::artwork: break;
        }
        return std::nullopt;
    }

private:
    std::unordered_map<UUID, const LogicalTrack*> tracks_;
    std::unordered_map<UUID, const LibraryArtist*> artists_;
    std::unordered_map<UUID, const LibraryAlbum*> albums_;
};

// The index rows of each changed document, by identifier and type joined with U+001F.
using RowsByKey = std::unordered_map<std::string, std::vector<sqlite3_int64>, TextHash, std::equal_to<>>;

std::string documentKey(std::string_view id, std::string_view type) {
    std::string key(id);
    key.push_back('\x1F');
    key.append(type);
    return key;
}

RowsByKey changedDocumentKeys(const std::vector<LibraryChange>& changes) {
    RowsByKey rowsByKey;
    for (const LibraryChange& change : changes)
        if (const auto type = searchType(change.entityType))
            rowsByKey.try_emplace(documentKey(change.entityID.uuidString(), type->rawValue()));
    return rowsByKey;
}

void lookUpRowsOneByOne(sqlite::Statement& lookUp, RowsByKey& rowsByKey) {
    for (auto& [key, rows] : rowsByKey) {
        const auto separator = key.find('\x1F');
        lookUp.reset();
        lookUp.bindAll(std::string_view(key).substr(0, separator),
                       std::string_view(key).substr(separator + 1));
        while (lookUp.step())
            rows.push_back(sqlite3_column_int64(lookUp.handle(), 0));
    }
}

void lookUpRowsInOnePass(sqlite::Statement& scan, RowsByKey& rowsByKey) {
    std::string key;
    while (scan.step()) {
        // Text compares equal only to text, byte for byte.
        if (sqlite3_column_type(scan.handle(), 1) != SQLITE_TEXT ||
            sqlite3_column_type(scan.handle(), 2) != SQLITE_TEXT)
            continue;
        const auto text = [&](int column) {
            const auto* bytes = sqlite3_column_text(scan.handle(), column);
            return std::string_view(reinterpret_cast<const char*>(bytes),
                                    static_cast<std::size_t>(sqlite3_column_bytes(scan.handle(), column)));
        };
        key.assign(text(1));
        key.push_back('\x1F');
        key.append(text(2));
        if (const auto found = rowsByKey.find(key); found != rowsByKey.end())
            found->second.push_back(sqlite3_column_int64(scan.handle(), 0));
    }
}

// Fills in the stored rows of every key. A few documents are looked up one by one; for many, one
// pass over the content table is cheaper. The content table is a plain table that is read many
// times faster than through the index; should it be missing, the index itself is read.
void lookUpStoredRows(sqlite3* connection, RowsByKey& rowsByKey) {
    std::optional<sqlite::Statement> stored;
    bool oneByOne = false;
    try {
        if (rowsByKey.size() <= kSearchDocumentsLookedUpApart) {
            // Text compares equal only to text, byte for byte (the columns have no affinity).
            stored.emplace(connection,
                           "SELECT id FROM search_fts_content WHERE c0 = ? AND c1 = ? ORDER BY id;");
            oneByOne = true;
        } else {
            stored.emplace(connection, "SELECT id, c0, c1 FROM search_fts_content;");
        }
    } catch (const StoreError&) {
        stored.emplace(connection, "SELECT rowid, entity_id, entity_type FROM search_fts;");
        oneByOne = false;
    }
    if (oneByOne)
        lookUpRowsOneByOne(*stored, rowsByKey);
    else
        lookUpRowsInOnePass(*stored, rowsByKey);
}

} // namespace

void SQLiteLibraryStore::applySearchChanges(const std::vector<LibraryChange>& changes,
                                            const LibraryScanResult& snapshot,
                                            const DerivedEntities& derived) {
    const ChangedDocuments document(changes, snapshot, derived);
    WriterLock lock(writer_);
    // Each change removes the rows of its (identifier, type) and writes its new document, as
    // deleting by those columns and inserting would. The rows of all the changed documents are found
    // first; the rows written meanwhile are tracked, so a later change of the same document finds
    // them.
    auto rowsByKey = changedDocumentKeys(changes);
    if (rowsByKey.empty()) return;
    lookUpStoredRows(database_, rowsByKey);
    sqlite::Statement remove(database_, "DELETE FROM search_fts WHERE rowid = ?;");
    sqlite::Statement insert(database_, kInsertDocument);
    for (const LibraryChange& change : changes) {
        const auto type = searchType(change.entityType);
        if (!type) continue;
        ++searchIndexWrites_;
        auto& rows = rowsByKey.find(documentKey(change.entityID.uuidString(), type->rawValue()))->second;
        for (const auto row : rows) {
            remove.reset();
            remove.bind(1, static_cast<std::int64_t>(row));
            remove.stepDone();
        }
        rows.clear();
        if (const auto written = document(change)) {
            insert.reset();
            bindDocument(insert, *written);
            insert.stepDone();
            rows.push_back(sqlite3_last_insert_rowid(database_));
        }
    }
    searchIndexWritten();
}

// --- Search ---

std::vector<SearchResult> SQLiteLibraryStore::search(std::string_view query, std::int64_t limit) {
    if (!SearchNormalizer::ftsQuery(query)) return {};
    return containsFallback(SearchNormalizer::normalized(query), limit);
}

std::vector<SearchResult> SQLiteLibraryStore::containsFallback(const std::string& query, std::int64_t limit) {
    if (SearchNormalizer::tokens(query).empty()) return {};
    // Inside the calling thread's own transaction the search must see that transaction's rows.
    if (writer_.heldByCurrentThread())
        return withReader(
            [&](sqlite3* connection) { return searchIndexCache(connection)->search(query, limit); });
    // Otherwise always a pooled reader, so that rebuilding the in-memory form never holds up a writer.
    sqlite3* reader = openReader();
    if (reader == nullptr) {
        const auto held = writerInsteadOfReader();
        return searchIndexCache(database_)->search(query, limit);
    }
    struct Return {
        SQLiteLibraryStore* store;
        sqlite3* connection;
        ~Return() { store->returnReader(connection); }
    } giveBack{this, reader};
    return searchIndexCache(reader)->search(query, limit);
}

std::shared_ptr<const SearchIndexCache> SQLiteLibraryStore::searchIndexCache(sqlite3* connection) {
    // Inside an open transaction the rows may still roll back: answer from them, but keep nothing.
    if (sqlite3_get_autocommit(connection) == 0) {
        const auto key = SearchIndexCache::readKey(connection, searchIndexWrites_.load());
        return std::make_shared<const SearchIndexCache>(SearchIndexCache::build(connection, key));
    }
    const auto key = SearchIndexCache::readKey(connection, searchIndexWrites_.load());
    std::lock_guard lock(searchCacheMutex_);
    if (!searchCache_ || !(searchCache_->key() == key))
        searchCache_ = std::make_shared<const SearchIndexCache>(SearchIndexCache::build(connection, key));
    return searchCache_;
}

} // namespace tolvar
