/*
 * Turns the albums, artists and tracks of a library scan into rows of four SQLite tables, and
 * carries over stored values that a scan cannot supply. Single rows go through a read, merge and
 * upsert. A full rebuild reads the stored values first, empties the tables, inserts the derived
 * rows with those values merged in, and finishes with the credits. The credit step reads artist
 * and album rows back from the database, so those must be in place before it runs. Lookup keys
 * from CanonicalMetadata tie a track's credit text and album title to those rows. The methods that
 * write hold the writer lock throughout.
 */
#include "Library/LibraryRowWriters.hpp"
#include "Model/CanonicalMetadata.hpp"
#include "Model/DerivedEntities.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <unordered_map>

// The derived album, artist, alias and credit rows. The derivation decides names, titles, years,
// genres and disc counts; what enrichment, artwork and metadata health filled in is carried forward.
namespace tolvar {

namespace {

// The conflict branch overwrites the stored columns with the incoming ones, nulls included. A
// caller that wants to keep a stored value has to merge it into the artist before binding.
constexpr std::string_view kUpsertArtist =
    "INSERT INTO artists (id, name, canonical_name, mbid, enriched_artwork_id, enriched_flags, "
    "is_collection_credit) VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET name=excluded.name, canonical_name=excluded.canonical_name, "
    "mbid=excluded.mbid, enriched_artwork_id=excluded.enriched_artwork_id, "
    "enriched_flags=excluded.enriched_flags, is_collection_credit=excluded.is_collection_credit;";

// Has no conflict clause, since the rebuild empties the table first. Two derived artists with one
// id would make the step fail instead of silently merging.
constexpr std::string_view kInsertArtist =
    "INSERT INTO artists (id, name, canonical_name, mbid, enriched_artwork_id, enriched_flags, "
    "is_collection_credit) VALUES (?, ?, ?, ?, ?, ?, ?);";

constexpr std::string_view kInsertAlias =
    "INSERT INTO artist_aliases (id, artist_id, alias, normalized_alias, "
    "source) VALUES (?, ?, ?, ?, 'local');";

// Left without a closing semicolon so that either the conflict clause or a plain ";" can be
// appended. The thirteen placeholders follow the order in which bindAlbum passes its values.
constexpr std::string_view kAlbumValues =
    "INSERT INTO albums (id, title, artist_id, artwork_id, added_at, release_year, genre, disc_count, mbid, "
    "enriched_artwork_id, enriched_release_year, enriched_flags, suggestion_flags) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?)";

// The leading newline keeps the clause apart from the closing parenthesis it is appended to. As
// with artists, an incoming null replaces a stored value.
constexpr std::string_view kUpsertAlbumConflict =
    "\nON CONFLICT(id) DO UPDATE SET title=excluded.title, artist_id=excluded.artist_id, "
    "artwork_id=excluded.artwork_id, added_at=excluded.added_at, release_year=excluded.release_year, "
    "genre=excluded.genre, disc_count=excluded.disc_count, mbid=excluded.mbid, "
    "enriched_artwork_id=excluded.enriched_artwork_id, enriched_release_year=excluded.enriched_release_year, "
    "enriched_flags=excluded.enriched_flags, suggestion_flags=excluded.suggestion_flags;";

// A row that breaks a uniqueness rule of the table is skipped without an error. insertCredits
// offers an album's credit once per track, each time with a fresh random id, so a repeat can only
// be dropped by a rule on the other columns.
constexpr std::string_view kInsertCredit =
    "INSERT OR IGNORE INTO artist_credits (id, entity_type, entity_id, main_artist_id, featured_artist_id, "
    "credit_text, normalized_credit) VALUES (?, ?, ?, ?, ?, ?, ?);";

// Stands between title key and artist key in the album lookup. Without it title "ab" with artist
// "c" and title "a" with artist "bc" would both give "abc".
constexpr std::string_view kUnitSeparator = "\x1F";

// More artists than this and the credits read every album rather than those of the artists.
constexpr std::size_t kMaxAlbumArtistsReadApart = 500;

// Serves both the upsert and the plain insert, whose column lists must therefore stay in the same
// order. Flags are held in 64 bits but clamped to 32 here, matching the 32-bit reads of the
// rebuild.
void bindArtist(sqlite::Statement& statement, const LibraryArtist& artist) {
    statement.bindAll(artist.id, artist.name, artist.canonicalName, artist.mbid, artist.enrichedArtworkID,
                      libraryrows::clamped32(artist.enrichedFlags), artist.isCollectionCredit);
}

void bindAlbum(sqlite::Statement& statement, const LibraryAlbum& album) {
    // Keeps an absent year as null. Clamping a default instead would store year 0, which later
    // merges would take for a known value.
    const auto optional32 = [](const std::optional<std::int64_t>& value) -> std::optional<int> {
        if (!value) return std::nullopt;
        return libraryrows::clamped32(*value);
    };
    statement.bindAll(album.id, album.title, album.artistID, album.artworkID, album.addedAt,
                      optional32(album.releaseYear), album.genre, libraryrows::clamped32(album.discCount),
                      album.mbid, album.enrichedArtworkID, optional32(album.enrichedReleaseYear),
                      libraryrows::clamped32(album.enrichedFlags),
                      libraryrows::clamped32(album.suggestionFlags));
}

// Each call adds a row under a new random id, so an artist's earlier aliases must be deleted first
// or they would pile up.
void insertAlias(sqlite3* connection, const LibraryArtist& artist) {
    sqlite::Statement insert(connection, kInsertAlias);
    insert.bindAll(UUID::random(), artist.id, artist.name, artist.canonicalName);
    insert.stepDone();
}

// Stored values that a rebuild carries forward, keyed by the stored identifier text.
struct StoredAlbumValues {
    // Stays empty when the stored row has no date; insertAlbumRows then uses the time of the
    // rebuild.
    std::optional<Date> addedAt;
    std::optional<UUID> artworkID;
    std::optional<std::string> mbid;
    std::optional<UUID> enrichedArtworkID;
    std::optional<std::int64_t> enrichedReleaseYear;
    // The zero default matters for albums with no stored row: OR-ing it into the derived flags
    // changes nothing.
    std::int64_t enrichedFlags = 0;
    std::int64_t suggestionFlags = 0;
};

struct StoredArtistValues {
    std::optional<std::string> mbid;
    std::optional<UUID> enrichedArtworkID;
    std::int64_t enrichedFlags = 0;
};

// Only the end of the rows ends a read of a rebuild: a failing step (I/O error, corruption, no
// memory) throws, so the tables are never rewritten from a partial read.
bool nextRow(sqlite::Statement& statement) { return statement.step(); }

} // namespace

// Merges the given artist with its stored row before writing. Name, canonical name and the
// collection mark come from the caller; the MusicBrainz id and the enriched artwork are filled
// from the row only where the caller left them empty.
void SQLiteLibraryStore::upsertArtistRow(const LibraryArtist& artist) {
    WriterLock lock(writer_);
    auto merged = artist;
    // Read after the writer lock is taken, so that no other holder of the lock can change the row
    // between this read and the write below.
    if (const auto stored = this->artist(artist.id)) {
        if (!merged.mbid) merged.mbid = stored->mbid;
        if (!merged.enrichedArtworkID) merged.enrichedArtworkID = stored->enrichedArtworkID;
        // Flags only accumulate here: stored 8 with incoming 2 gives 10. Passing 0 does not clear
        // anything.
        merged.enrichedFlags |= stored->enrichedFlags;
    }
    {
        sqlite::Statement upsert(database_, kUpsertArtist);
        bindArtist(upsert, merged);
        upsert.stepDone();
    }
    {
        // Removes the artist's aliases whatever their source, so a renamed artist is not still
        // found under the old name. The insert below then leaves exactly one alias, the current
        // name.
        sqlite::Statement clear(database_, "DELETE FROM artist_aliases WHERE artist_id = ?;");
        clear.bind(1, artist.id);
        clear.stepDone();
    }
    insertAlias(database_, merged);
}

// Fills gaps in the given album from its stored row, then writes the whole row. Title, artist,
// release year, genre and disc count are not merged, so leaving the year empty erases the stored
// one.
void SQLiteLibraryStore::upsertAlbumRow(const LibraryAlbum& album) {
    WriterLock lock(writer_);
    auto merged = album;
    const auto stored = this->album(album.id);
    // The date is settled in order: the caller's, then the stored one, then now. An existing album
    // thus keeps its place in lists sorted by date when it is written again.
    if (!merged.addedAt) merged.addedAt = stored ? stored->addedAt : std::nullopt;
    if (!merged.addedAt) merged.addedAt = Date::now();
    if (stored) {
        if (!merged.artworkID) merged.artworkID = stored->artworkID;
        if (!merged.mbid) merged.mbid = stored->mbid;
        if (!merged.enrichedArtworkID) merged.enrichedArtworkID = stored->enrichedArtworkID;
        if (!merged.enrichedReleaseYear) merged.enrichedReleaseYear = stored->enrichedReleaseYear;
        // Both flag sets are united with the stored ones, so this path can set a bit but not clear
        // one.
        merged.enrichedFlags |= stored->enrichedFlags;
        merged.suggestionFlags |= stored->suggestionFlags;
    }
    sqlite::Statement upsert(database_, std::string(kAlbumValues) + std::string(kUpsertAlbumConflict));
    bindAlbum(upsert, merged);
    upsert.stepDone();
}

// Deletes the album's own credits along with its row. Credits of its tracks and the artist row
// stay, and an unknown id simply deletes nothing.
void SQLiteLibraryStore::deleteAlbumRow(const UUID& id) {
    WriterLock lock(writer_);
    for (const std::string_view sql :
         {"DELETE FROM artist_credits WHERE entity_type = 'album' AND entity_id = ?;",
          "DELETE FROM albums WHERE id = ?;"}) {
        sqlite::Statement statement(database_, sql);
        statement.bind(1, id);
        statement.stepDone();
    }
}

void SQLiteLibraryStore::rebuildAlbumAndArtistRows(const LibraryScanResult& snapshot) {
    // The entities are derived before the other overload takes the writer lock, so that work does
    // not hold up other writers.
    rebuildAlbumAndArtistRows(snapshot, derivedEntities(snapshot));
}

namespace {

// The values of the album rows that enrichment, artwork and metadata health filled in, by identifier.
std::unordered_map<std::string, StoredAlbumValues> readStoredAlbumValues(sqlite3* connection) {
    // Keyed by the id text as stored. The rebuild looks entries up by uuidString(), so a row whose
    // id is spelled differently would not be matched and its values would not be carried over.
    std::unordered_map<std::string, StoredAlbumValues> storedAlbums;
    sqlite::Statement query(connection,
                            "SELECT id, added_at, artwork_id, mbid, enriched_artwork_id, "
                            "enriched_release_year, enriched_flags, suggestion_flags FROM albums;");
    while (nextRow(query)) {
        const auto id = query.text(0);
        // A row without an id cannot be matched to a derived album; it is left out and goes away
        // with the rebuild.
        if (!id) continue;
        StoredAlbumValues values;
        values.addedAt = query.optionalDate(1);
        values.artworkID = query.uuid(2);
        values.mbid = query.text(3);
        values.enrichedArtworkID = query.uuid(4);
        // Copied only when present, so a null year stays distinct from a year of 0.
        if (const auto year = query.optionalInt32(5)) values.enrichedReleaseYear = *year;
        values.enrichedFlags = query.int32(6);
        values.suggestionFlags = query.int32(7);
        storedAlbums.emplace(*id, std::move(values));
    }
    return storedAlbums;
}

// The artist's MusicBrainz identifier is carried like its flags: flag 8 says one is known, and
// enrichment would never look for it again once the flag is set.
std::unordered_map<std::string, StoredArtistValues> readStoredArtistValues(sqlite3* connection) {
    std::unordered_map<std::string, StoredArtistValues> storedArtists;
    sqlite::Statement query(connection, "SELECT id, enriched_artwork_id, enriched_flags, mbid FROM artists;");
    while (nextRow(query)) {
        const auto id = query.text(0);
        if (!id) continue;
        // The initialisers follow the field order of the struct, not that of the SELECT, which is
        // why the column numbers run 3, 1, 2.
        storedArtists.emplace(*id, StoredArtistValues{query.text(3), query.uuid(1), query.int32(2)});
    }
    return storedArtists;
}

// Writes each derived artist with its alias row. Artists missing from the stored values, such as
// those new in this scan, keep what the derivation gave them.
void insertArtistRows(sqlite3* connection, const std::vector<LibraryArtist>& artists,
                      const std::unordered_map<std::string, StoredArtistValues>& storedArtists) {
    sqlite::Statement insert(connection, kInsertArtist);
    sqlite::Statement alias(connection, kInsertAlias);
    for (auto artist : artists) {
        if (const auto stored = storedArtists.find(artist.id.uuidString()); stored != storedArtists.end()) {
            // For a known artist the stored values replace the derived ones outright, even when
            // null. Albums differ: there most stored values only fill gaps and flags are united.
            artist.mbid = stored->second.mbid;
            artist.enrichedArtworkID = stored->second.enrichedArtworkID;
            artist.enrichedFlags = stored->second.enrichedFlags;
        }
        // The two statements are prepared once and reused for all artists. SQLite refuses new
        // bindings on a statement that has been stepped and not reset, so the reset has to come
        // first.
        insert.reset();
        bindArtist(insert, artist);
        insert.stepDone();
        alias.reset();
        alias.bindAll(UUID::random(), artist.id, artist.name, artist.canonicalName);
        alias.stepDone();
    }
}

void insertAlbumRows(sqlite3* connection, const std::vector<LibraryAlbum>& albums,
                     const std::unordered_map<std::string, StoredAlbumValues>& storedAlbums) {
    sqlite::Statement insert(connection, std::string(kAlbumValues) + ";");
    // Taken once, so albums first seen in the same rebuild share one date instead of differing by
    // the moment of their insert.
    const auto now = Date::now();
    for (auto album : albums) {
        const auto stored = storedAlbums.find(album.id.uuidString());
        // Stands in when the album has no stored row: its fields are empty and its flags 0, so the
        // merge below needs no separate branch.
        const StoredAlbumValues none;
        const auto& values = stored != storedAlbums.end() ? stored->second : none;
        if (!album.addedAt) album.addedAt = values.addedAt ? values.addedAt : now;
        if (!album.artworkID) album.artworkID = values.artworkID;
        // Taken from the stored row without looking at the derived value, unlike the fields around
        // it.
        album.mbid = values.mbid;
        if (!album.enrichedArtworkID) album.enrichedArtworkID = values.enrichedArtworkID;
        if (!album.enrichedReleaseYear) album.enrichedReleaseYear = values.enrichedReleaseYear;
        album.enrichedFlags |= values.enrichedFlags;
        album.suggestionFlags |= values.suggestionFlags;
        insert.reset();
        bindAlbum(insert, album);
        insert.stepDone();
    }
}

} // namespace

// The order of steps is fixed: read, delete, insert, then credits. The two maps are the sole copy
// of the carried values once the deletes have run.
void SQLiteLibraryStore::rebuildAlbumAndArtistRows(const LibraryScanResult& snapshot,
                                                   const DerivedEntities& derived) {
    WriterLock lock(writer_);
    const auto storedAlbums = readStoredAlbumValues(database_);
    const auto storedArtists = readStoredArtistValues(database_);
    for (const std::string_view sql : {"DELETE FROM albums;", "DELETE FROM artists;",
                                       "DELETE FROM artist_aliases;", "DELETE FROM artist_credits;"})
        execute(sql);
    insertArtistRows(database_, derived.artists, storedArtists);
    insertAlbumRows(database_, derived.albums, storedAlbums);
    // Two absent sets mean the credits of all albums and all tracks. The called method takes the
    // writer lock again, so WriterLock must allow nesting on one thread.
    rebuildArtistCredits(snapshot, std::nullopt, std::nullopt);
}

namespace {

// Deletes the credits of one entity type: all of them without `ids`, else those of `ids`.
void clearArtistCredits(sqlite3* connection, std::string_view type,
                        const std::optional<std::unordered_set<UUID>>& ids) {
    // An absent set and an empty one are opposites: absent clears the whole type, empty clears
    // nothing.
    if (!ids) {
        sqlite::Statement statement(connection, "DELETE FROM artist_credits WHERE entity_type = '" +
                                                    std::string(type) + "';");
        statement.stepDone();
        return;
    }
    if (ids->empty()) return;
    // The type becomes part of the statement text, and rebuildArtistCredits passes the fixed words
    // "album" and "track". The ids are bound, one run of the statement for each.
    sqlite::Statement statement(connection, "DELETE FROM artist_credits WHERE entity_type = '" +
                                                std::string(type) + "' AND entity_id = ?;");
    for (const auto& id : *ids) {
        statement.reset();
        statement.bind(1, id);
        statement.stepDone();
    }
}

// The artist rows by canonical key and the other way round. The order is that of the title index,
// ties by row.
struct ArtistKeys {
    // Holds every artist read, including several that share a key, so an album of any of them
    // still gets its artist key.
    std::unordered_map<UUID, std::string> keyOf;
    // Holds one artist per key. If artists A and B both have key "k", A sorting first, this gives
    // A for "k" while keyOf maps both to "k".
    std::unordered_map<std::string, UUID> byKey;
};

ArtistKeys readArtistKeys(sqlite3* connection) {
    ArtistKeys artists;
    // The sort decides which artist wins a shared key, because emplace leaves an existing entry
    // alone.
    sqlite::Statement query(connection, "SELECT id, name FROM artists ORDER BY name COLLATE NOCASE;");
    while (query.step()) {
        const auto id = query.requiredUUID(0);
        auto key = CanonicalMetadata::key(query.requiredText(1));
        // The key is copied here and moved on the next line; swapping the two would store an
        // emptied key in byKey.
        artists.byKey.emplace(key, id);
        artists.keyOf.emplace(id, std::move(key));
    }
    return artists;
}

// What a credit text resolves to is the same for every track that carries it: resolved once.
class CreditResolver {
public:
    struct Resolved {
        // False when no main artist was found. The keys may be filled in even then, so callers
        // test this before using the rest.
        bool usable = false;
        // Key of the whole credit text, while mainKey covers just the part before any featured
        // artist.
        std::string key;
        std::string mainKey;
        UUID mainArtist;
        // Empty when the credit names no featured artist, and also when the named one has no
        // artist row; the credit is still usable.
        std::optional<UUID> featuredArtist;
    };

    // Keeps a reference, so the ArtistKeys must outlive the resolver.
    explicit CreditResolver(const ArtistKeys& artists) : artists_(artists) {}

    // Returns a reference into the cache. It stays valid while further credits are resolved, since
    // growing an unordered_map does not move its elements.
    const Resolved& operator()(const std::string& credit) {
        if (const auto found = resolved_.find(credit); found != resolved_.end()) return found->second;
        Resolved resolved;
        // A text that fails this test is cached as unusable and yields no credit row for the album
        // or the track.
        if (CanonicalMetadata::isCollectionCredit(credit)) {
            const auto split = CanonicalMetadata::splitCredit(credit);
            if (!split.main.empty()) {
                resolved.key = CanonicalMetadata::key(credit);
                resolved.mainKey = CanonicalMetadata::key(split.main);
                auto main = artist(resolved.mainKey);
                // Falls back to an artist whose row carries the full credit as its name. For a
                // credit "X feat. Y" split into X and Y, the row of X is preferred and the row
                // named "X feat. Y" is used only if X has none.
                if (!main) main = artist(resolved.key);
                if (main) {
                    resolved.usable = true;
                    resolved.mainArtist = *main;
                    if (split.featured)
                        resolved.featuredArtist = artist(CanonicalMetadata::key(*split.featured));
                }
            }
        }
        // Failures are stored too, so a credit without an artist is not split and looked up again
        // for each track.
        return resolved_.emplace(credit, std::move(resolved)).first->second;
    }

private:
    std::optional<UUID> artist(const std::string& key) const {
        const auto found = artists_.byKey.find(key);
        if (found == artists_.byKey.end()) return std::nullopt;
        return found->second;
    }

    const ArtistKeys& artists_;
    std::unordered_map<std::string, Resolved> resolved_;
};

// For a few tracks only the albums of the artists their credits can name are read: an album of
// another artist has another key. Nothing (every album) when an empty artist part could match or
// the artists are many.
std::optional<std::vector<UUID>> albumArtistsOfTracks(const LibraryScanResult& snapshot,
                                                      const std::unordered_set<UUID>& trackIDs,
                                                      CreditResolver& resolve, const ArtistKeys& artists) {
    // Collects the artist keys that insertCredits may ask for. It must pick the credit and skip
    // tracks by the same rules, or an album that insertCredits needs would not be read.
    std::unordered_set<std::string> wanted;
    for (const auto& track : snapshot.logicalTracks) {
        if (trackIDs.count(track.id) == 0 || !track.albumTitle) continue;
        const auto& credit = track.albumArtist ? track.albumArtist : track.performer;
        if (!credit) continue;
        const auto& resolved = resolve(*credit);
        if (!resolved.usable) continue;
        // Both keys are wanted because the album lookup tries the full credit first and the main
        // artist second.
        wanted.insert(resolved.key);
        wanted.insert(resolved.mainKey);
    }
    // An empty key would match albums whose artist is missing, and those cannot be found through a
    // list of artist ids.
    if (wanted.contains(std::string())) return std::nullopt;
    std::optional<std::vector<UUID>> albumArtists;
    // From here an empty list means that no album needs reading, whereas no list at all means
    // reading every album.
    albumArtists.emplace();
    for (const auto& [id, key] : artists.keyOf)
        if (wanted.contains(key)) albumArtists->push_back(id);
    // Exactly 500 artists are still read apart; 501 drop the list and so switch to the full read.
    if (albumArtists->size() > kMaxAlbumArtistsReadApart) albumArtists.reset();
    return albumArtists;
}

// The albums by title key and artist key. An album's artist name comes from the artist rows (a
// missing artist gives an empty artist part); a later album of the same key replaces an earlier
// one. Every album without `albumArtists`, else those of the artists.
std::unordered_map<std::string, UUID> readAlbumKeys(sqlite3* connection,
                                                    const std::optional<std::vector<UUID>>& albumArtists,
                                                    const ArtistKeys& artists) {
    std::unordered_map<std::string, UUID> albumByKey;
    const auto readAlbums = [&](sqlite::Statement& query) {
        while (query.step()) {
            const auto id = query.requiredUUID(0);
            std::string artistKey;
            if (const auto artistID = query.uuid(2))
                if (const auto artist = artists.keyOf.find(*artistID); artist != artists.keyOf.end())
                    artistKey = artist->second;
            // Assignment lets the last album win, the reverse of byKey above. Title key "t" and
            // artist key "a" are stored under "t", the separator, "a".
            albumByKey[CanonicalMetadata::key(query.requiredText(1)) + std::string(kUnitSeparator) +
                       artistKey] = id;
        }
    };
    if (!albumArtists) {
        sqlite::Statement query(
            connection, "SELECT id, title, artist_id FROM albums ORDER BY title COLLATE NOCASE, rowid;");
        readAlbums(query);
    } else if (!albumArtists->empty()) {
        // Sorted like the full read, and covering all artists that share a wanted key, so the same
        // album wins a duplicate key whichever query runs.
        sqlite::Statement query(connection, "SELECT id, title, artist_id FROM albums WHERE artist_id IN (" +
                                                storequery::placeholderList(albumArtists->size()) +
                                                ") ORDER BY title COLLATE NOCASE, rowid;");
        for (std::size_t i = 0; i < albumArtists->size(); ++i)
            query.bind(static_cast<int>(i) + 1, (*albumArtists)[i]);
        readAlbums(query);
    }
    return albumByKey;
}

// Canonical keys of trimmed album titles, each worked out once; nothing for a title that trims to
// empty.
class AlbumTitleKeys {
public:
    // Cached under the untrimmed title, so " A" and "A" take two entries with the same key. A
    // blank title is remembered as empty, which makes insertCredits skip the album credit.
    const std::optional<std::string>& operator()(const std::string& title) {
        auto found = keys_.find(title);
        if (found == keys_.end()) {
            const auto trimmedTitle = text::trimmed(title);
            std::optional<std::string> key;
            if (!trimmedTitle.empty()) key = CanonicalMetadata::key(trimmedTitle);
            found = keys_.emplace(title, std::move(key)).first;
        }
        return found->second;
    }

private:
    std::unordered_map<std::string, std::optional<std::string>> keys_;
};

// Inserts the album and track credits of the snapshot's tracks (of `trackIDs` only, when given;
// album credits of `albumIDs` only, when given).
void insertCredits(sqlite3* connection, const LibraryScanResult& snapshot,
                   const std::optional<std::unordered_set<UUID>>& albumIDs,
                   const std::optional<std::unordered_set<UUID>>& trackIDs, CreditResolver& resolve,
                   const std::unordered_map<std::string, UUID>& albumByKey) {
    // One prepared statement serves album and track credits alike; the lambda below resets it
    // before each use.
    sqlite::Statement insert(connection, kInsertCredit);
    const auto insertCredit = [&](std::string_view type, const UUID& entityID,
                                  const CreditResolver::Resolved& resolved, const std::string& credit) {
        insert.reset();
        insert.bindAll(UUID::random(), type, entityID, resolved.mainArtist, resolved.featuredArtist, credit,
                       resolved.key);
        insert.stepDone();
    };
    AlbumTitleKeys titleKey;
    for (const auto& track : snapshot.logicalTracks) {
        if (trackIDs && trackIDs->count(track.id) == 0) continue;
        // The performer counts only when the album artist is absent. An album artist that is
        // present but unusable does not fall back to the performer.
        const auto& credit = track.albumArtist ? track.albumArtist : track.performer;
        if (!credit) continue;
        const auto& resolved = resolve(*credit);
        if (!resolved.usable) continue;
        if (track.albumTitle)
            if (const auto& key = titleKey(*track.albumTitle)) {
                const auto prefix = *key + std::string(kUnitSeparator);
                auto album = albumByKey.find(prefix + resolved.key);
                // An album filed under the full credit takes precedence over one filed under the
                // main artist alone.
                if (album == albumByKey.end()) album = albumByKey.find(prefix + resolved.mainKey);
                // Credits of albums outside albumIDs were not cleared beforehand, so they are not
                // written again here.
                if (album != albumByKey.end() && (!albumIDs || albumIDs->count(album->second) != 0))
                    insertCredit("album", album->second, resolved, *credit);
            }
        // Written even when the track has no album title or no album matched, so each track with a
        // usable credit gets its own row.
        insertCredit("track", track.id, resolved, *credit);
    }
}

} // namespace

// Clears by the given sets and inserts again from the snapshot. Album credits are cleared by album
// but come back only from the tracks in trackIDs, so that set has to cover the tracks whose
// credits the listed albums should keep.
void SQLiteLibraryStore::rebuildArtistCredits(const LibraryScanResult& snapshot,
                                              const std::optional<std::unordered_set<UUID>>& albumIDs,
                                              const std::optional<std::unordered_set<UUID>>& trackIDs) {
    WriterLock lock(writer_);
    // Both clears run before the early return, so an empty track set still removes the credits of
    // the listed albums.
    clearArtistCredits(database_, "album", albumIDs);
    clearArtistCredits(database_, "track", trackIDs);
    // With a track set and no track of it in the snapshot there is nothing to insert.
    if (trackIDs && trackIDs->empty()) return;

    const auto artists = readArtistKeys(database_);
    CreditResolver resolve(artists);
    std::optional<std::vector<UUID>> albumArtists;
    // Without a track set the list stays absent and every album is read. The credits resolved here
    // remain in the resolver's cache for insertCredits.
    if (trackIDs) albumArtists = albumArtistsOfTracks(snapshot, *trackIDs, resolve, artists);
    const auto albumByKey = readAlbumKeys(database_, albumArtists, artists);
    insertCredits(database_, snapshot, albumIDs, trackIDs, resolve, albumByKey);
}

} // namespace tolvar
