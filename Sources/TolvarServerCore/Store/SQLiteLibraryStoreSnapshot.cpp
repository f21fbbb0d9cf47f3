/*
 * Copies the live library tables into snapshot tables under a generation number, then serves
 * tracks and their assets in pages, and albums and artists as whole lists, from those copies.
 * materializeSnapshotIfNeeded reuses a generation of the same revision or makes one in a single
 * transaction, which also prunes expired generations. The row layout of a generation is cached
 * behind snapshotLayoutsMutex_ and decides whether snapshotPage reads a range of row ids or sorts.
 * Column lists and decoders are tied by position, so a change to one has to be made in the other.
 */
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <unordered_set>

// Snapshot generations: numbered frozen copies of the library from which pages are cut, so that all
// pages of one snapshot describe one library state while scans keep committing. Also the row
// decoders that the snapshot and the live reads share.
namespace tolvar {

namespace {

// decodeTrack reads these by index, from 0 for id to 12 for disc_number. The list serves both
// logical_tracks and snapshot_tracks, so both tables need every column named here.
constexpr std::string_view kTrackColumns =
    "id, asset_id, track_number, title, performer, album_title, album_artist, "
    "release_year, genre, segment_start, segment_end, is_virtual, disc_number";
// The order is fixed by the indexes in decodeAlbum, for instance 4 for added_at and 12 for
// suggestion_flags.
constexpr std::string_view kAlbumColumns = "id, title, artist_id, artwork_id, added_at, release_year, genre, "
                                           "disc_count, mbid, enriched_artwork_id, enriched_release_year, "
                                           "enriched_flags, suggestion_flags";
// assetFromRow depends on this order, and on the technical columns, codec to bits_per_sample,
// staying together at 6 to 11. Used for both the live and the snapshot table.
constexpr std::string_view kAssetColumns =
    "id, root_id, relative_path, container, byte_count, modification_time, "
    "codec, duration_seconds, bitrate, sample_rate, channels, bits_per_sample, "
    "cue_backed";

// Thirty minutes. The limit is applied only when another generation is made, so an old one can
// outlive it until then.
constexpr double kGenerationLifetimeSeconds = 1800;
// Keeps the bound parameters of one statement bounded, since SQLite limits how many a statement
// may have.
constexpr std::size_t kAssetChunk = 500;

// Gives "?,?,?" for 3. For 0 it gives "NULL", because IN (NULL) is valid SQL that matches no row.
std::string placeholders(std::size_t count) {
    if (count == 0) return "NULL";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ",?";
    return text;
}

// Widens the 32-bit year of a row to the 64-bit optional of the record, keeping an absent year
// absent instead of turning it into 0.
std::optional<std::int64_t> widened(std::optional<std::int32_t> value) {
    if (!value) return std::nullopt;
    return *value;
}

// Column reads straight into the record's own members, sparing the temporaries of the
// optional-returning reads on the paths that decode a whole library.
std::string_view columnText(const sqlite::Statement& row, int column, const unsigned char* bytes) {
    // The caller fetches the bytes with sqlite3_column_text first, so the length asked for here is
    // that of the UTF-8 text. The view points into SQLite's memory and must be copied before the
    // statement steps again.
    return {reinterpret_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column))};
}

// A null column clears the target, while an empty text sets it to an empty string, so the two stay
// distinct.
void readText(const sqlite::Statement& row, int column, std::optional<std::string>& into) {
    const auto* bytes = sqlite3_column_text(row.handle(), column);
    if (bytes == nullptr)
        into.reset();
    else
        into.emplace(columnText(row, column, bytes));
}

// For columns that must have a value: null raises corruptRow, but an empty text is accepted.
void readRequiredText(const sqlite::Statement& row, int column, std::string& into) {
    const auto* bytes = sqlite3_column_text(row.handle(), column);
    if (bytes == nullptr) throw StoreError::corruptRow();
    into.assign(columnText(row, column, bytes));
}

} // namespace

// --- Row decoders ---

LibraryArtist SQLiteLibraryStore::decodeArtist(const sqlite::Statement& row) const {
    // Expects the column order that snapshotArtists selects: id, name, canonical_name, mbid,
    // enriched_artwork_id, enriched_flags, is_collection_credit.
    return LibraryArtist::make(row.requiredUUID(0), row.requiredText(1), row.text(2), row.text(3),
                               row.uuid(4), row.int32(5), row.boolean(6));
}

// Expects a row selected with kAlbumColumns. Only the id and title are read as required.
LibraryAlbum SQLiteLibraryStore::decodeAlbum(const sqlite::Statement& row) const {
    LibraryAlbum album;
    album.id = row.requiredUUID(0);
    album.title = row.requiredText(1);
    album.artistID = row.uuid(2);
    album.artworkID = row.uuid(3);
    album.addedAt = row.optionalDate(4);
    album.releaseYear = widened(row.optionalInt32(5));
    album.genre = row.text(6);
    album.discCount = row.int32(7);
    album.mbid = row.text(8);
    album.enrichedArtworkID = row.uuid(9);
    album.enrichedReleaseYear = widened(row.optionalInt32(10));
    album.enrichedFlags = row.int32(11);
    album.suggestionFlags = row.int32(12);
    return album;
}

// Expects a row selected with kTrackColumns. The texts go straight into the record through
// readText and readRequiredText, as this runs once per track.
LogicalTrack SQLiteLibraryStore::decodeTrack(const sqlite::Statement& row) const {
    LogicalTrack track;
    track.id = row.requiredUUID(0);
    track.assetID = row.requiredUUID(1);
    track.trackNumber = row.int32(2);
    readRequiredText(row, 3, track.title);
    readText(row, 4, track.performer);
    readText(row, 5, track.albumTitle);
    readText(row, 6, track.albumArtist);
    track.releaseYear = widened(row.optionalInt32(7));
    readText(row, 8, track.genre);
    track.segmentStartSeconds = row.real(9);
    track.segmentEndSeconds = row.optionalReal(10);
    track.isVirtual = row.boolean(11);
    track.discNumber = row.int32(12);
    return track;
}

// Returns nullopt for a row that lacks an id, root, path or container, or whose container is
// unknown, and leaves it to the caller how to treat that; decodeAsset turns it into corruptRow.
std::optional<PhysicalAsset> SQLiteLibraryStore::assetFromRow(const sqlite::Statement& row) {
    const auto id = row.uuid(0);
    const auto rootID = row.uuid(1);
    // The path and container texts are read in place: one copy of the path, none of the container.
    const auto* pathBytes = sqlite3_column_text(row.handle(), 2);
    const auto* containerBytes = sqlite3_column_text(row.handle(), 3);
    if (!id || !rootID || !pathBytes || !containerBytes) return std::nullopt;
    const auto columnText = [&](int column, const unsigned char* bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes),
                                static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)));
    };
    // The container is resolved before the record is filled, so an unknown one costs no copy of
    // the path.
    const auto container = AudioContainer::fromRawValue(columnText(3, containerBytes));
    if (!container) return std::nullopt;

    PhysicalAsset asset;
    asset.id = *id;
    asset.rootID = *rootID;
    asset.relativePath.assign(columnText(2, pathBytes));
    asset.container = *container;
    asset.byteCount = row.int64(4);
    asset.modificationDate = row.date(5);
    // Technical data exists when at least one of columns 6 to 11 has a value. With only a codec
    // present the record gets technical data whose other fields are empty; with all six null,
    // asset.technical is left unset.
    bool anyTechnical = false;
    for (int column = 6; column <= 11; ++column)
        anyTechnical = anyTechnical || !row.isNull(column);
    if (anyTechnical) {
        // The null test is needed because SQLite reads a null integer column as 0, which would
        // pass for a real value.
        const auto integer = [&](int column) -> std::optional<std::int64_t> {
            if (row.isNull(column)) return std::nullopt;
            return row.int32(column);
        };
        AudioTechnicalMetadata technical;
        technical.codec = row.text(6);
        technical.durationSeconds = row.optionalReal(7);
        technical.bitrate = integer(8);
        technical.sampleRate = integer(9);
        technical.channels = integer(10);
        technical.bitsPerSample = integer(11);
        asset.technical = std::move(technical);
    }
    asset.cueBacked = row.int64(12) != 0;
    return asset;
}

PhysicalAsset SQLiteLibraryStore::decodeAsset(const sqlite::Statement& row) const {
    auto asset = assetFromRow(row);
    if (!asset) throw StoreError::corruptRow();
    return std::move(*asset);
}

// --- Generations ---

std::int64_t SQLiteLibraryStore::materializeSnapshot(std::int64_t revision) {
    // Filled inside the transaction and used after it, so the layout is at hand for the cache
    // without another read of the rows.
    SnapshotLayout layout;
    const auto made = transaction([&] {
        std::int64_t generation = 0;
        {
            sqlite::Statement insert(
                database_, "INSERT INTO snapshot_generations (revision, created_at) VALUES (?, ?);");
            insert.bindAll(revision, Date::now());
            insert.stepDone();
            // Read under the writer lock, so no other thread's insert can come between.
            generation = sqlite3_last_insert_rowid(database_);
        }
        // The identifier is bound as a double, which is exact for integers up to 2^53, and SQLite
        // compares integers and reals by value, so 7.0 matches 7.
        const std::vector<double> binding{static_cast<double>(generation)};
        // Tracks go in page order, so that every page is a run of consecutive row ids. The "+" sorts
        // the table in one pass instead of walking the asset index with a look-up per row.
        execute(
            "INSERT INTO snapshot_tracks (gen, id, asset_id, disc_number, track_number, title, performer, "
            "album_title, album_artist, release_year, genre, segment_start, segment_end, is_virtual)\n"
            "SELECT ?, id, asset_id, disc_number, track_number, title, performer, album_title, album_artist, "
            "release_year, genre, segment_start, segment_end, is_virtual FROM logical_tracks\n"
            "ORDER BY +asset_id, disc_number, track_number, id;",
            binding);
        // Has to be read right after the track insert, as the next insert changes both this count
        // and the last row id used below.
        layout.totalTracks = sqlite3_changes64(database_);
        if (layout.totalTracks > 0) {
            // Consecutive when the first row sits exactly that many rows before the last one.
            sqlite::Statement first(database_, "SELECT MIN(rowid) FROM snapshot_tracks WHERE gen = ?;");
            first.bind(1, generation);
            // With 3 tracks and a last row id of 12, the first must be 12 - 3 + 1 = 10. Three
            // different ids between 10 and 12 leave no gap, so comparing the two ends is enough.
            layout.consecutive =
                first.step() && !first.isNull(0) &&
                first.int64(0) == sqlite3_last_insert_rowid(database_) - layout.totalTracks + 1;
        }
        execute("INSERT INTO snapshot_assets (gen, id, root_id, relative_path, container, byte_count, "
                "modification_time, cue_backed, codec, duration_seconds, bitrate, sample_rate, channels, "
                "bits_per_sample)\n"
                "SELECT ?, id, root_id, relative_path, container, byte_count, modification_time, cue_backed, "
                "codec, "
                "duration_seconds, bitrate, sample_rate, channels, bits_per_sample FROM assets ORDER BY id;",
                binding);
        // The page order does not matter here, as snapshotAlbums and snapshotArtists sort when
        // they read.
        execute(
            "INSERT INTO snapshot_albums (gen, id, title, artist_id, artwork_id, disc_count, release_year, "
            "genre, "
            "added_at, mbid, enriched_artwork_id, enriched_release_year, enriched_flags, suggestion_flags)\n"
            "SELECT ?, id, title, artist_id, artwork_id, disc_count, release_year, genre, added_at, mbid, "
            "enriched_artwork_id, enriched_release_year, enriched_flags, suggestion_flags FROM albums;",
            binding);
        execute("INSERT INTO snapshot_artists (gen, id, name, canonical_name, mbid, enriched_artwork_id, "
                "enriched_flags, is_collection_credit)\n"
                "SELECT ?, id, name, canonical_name, mbid, enriched_artwork_id, enriched_flags, "
                "is_collection_credit "
                "FROM artists;",
                binding);

        // At 10000 seconds the cutoff is 8200: a generation created at 8199 goes and one created
        // at 8200 stays. The generation just made is far newer than the cutoff.
        const double cutoff = Date::now().secondsSince1970 - kGenerationLifetimeSeconds;
        // The copied rows must go before their snapshot_generations rows, because the subquery
        // finds the expired identifiers there. In the other order it would find none and the
        // copies would stay behind.
        for (const std::string_view table :
             {"snapshot_tracks", "snapshot_assets", "snapshot_albums", "snapshot_artists"}) {
            sqlite::Statement prune(database_, "DELETE FROM " + std::string(table) +
                                                   " WHERE gen IN (SELECT id FROM snapshot_generations WHERE "
                                                   "created_at < ?);");
            prune.bind(1, cutoff);
            prune.stepDone();
        }
        execute("DELETE FROM snapshot_generations WHERE created_at < ?;", {cutoff});
        return generation;
    });
    // Known only once committed: a rolled-back generation's identifier may be handed out again.
    rememberSnapshotLayout(made, layout);
    return made;
}

// A revision that already has a generation costs two small reads. Age is not looked at here: a
// generation is usable as long as its row exists, and pruning is what ends it.
std::int64_t SQLiteLibraryStore::materializeSnapshotIfNeeded(std::int64_t revision) {
    if (const auto generation = snapshotGeneration(revision);
        generation && snapshotGenerationAlive(*generation))
        return *generation;
    return materializeSnapshot(revision);
}

// A revision can have several generations; the highest identifier, thus the latest made, is
// returned.
std::optional<std::int64_t> SQLiteLibraryStore::snapshotGeneration(std::int64_t revision) {
    return withReader([&](sqlite3* connection) -> std::optional<std::int64_t> {
        sqlite::Statement query(
            connection, "SELECT id FROM snapshot_generations WHERE revision = ? ORDER BY id DESC LIMIT 1;");
        query.bind(1, revision);
        if (!query.step()) return std::nullopt;
        return query.int64(0);
    });
}

// Tells whether a generation has been pruned, since its row in snapshot_generations is deleted in
// the same transaction as its copied rows.
bool SQLiteLibraryStore::snapshotGenerationAlive(std::int64_t generation) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT id FROM snapshot_generations WHERE id = ?;");
        query.bind(1, generation);
        return query.step();
    });
}

// Goes the other way from snapshotGeneration. An empty result means that the generation does not
// exist or has been pruned, which the empty lists of snapshotAlbums and snapshotArtists cannot
// tell apart from an empty library.
std::optional<std::int64_t> SQLiteLibraryStore::snapshotRevision(std::int64_t generation) {
    return withReader([&](sqlite3* connection) -> std::optional<std::int64_t> {
        sqlite::Statement query(connection, "SELECT revision FROM snapshot_generations WHERE id = ?;");
        query.bind(1, generation);
        if (!query.step()) return std::nullopt;
        return query.int64(0);
    });
}

void SQLiteLibraryStore::rememberSnapshotLayout(std::int64_t generation, SnapshotLayout layout) {
    // Zero is not kept: it is also the count of a generation not made yet.
    if (layout.totalTracks == 0) return;
    std::lock_guard lock(snapshotLayoutsMutex_);
    // Emptying the whole map keeps it to at most 64 entries without tracking use. A layout lost
    // this way is worked out again by snapshotLayout on the next page request.
    if (snapshotLayouts_.size() >= 64) snapshotLayouts_.clear();
    snapshotLayouts_.insert_or_assign(generation, layout);
}

// Answers from the cache when it can; otherwise it walks every track row of the generation once
// and remembers the result.
SQLiteLibraryStore::SnapshotLayout SQLiteLibraryStore::snapshotLayout(sqlite3* connection,
                                                                      std::int64_t generation) {
    {
        // The lock ends with this block, before the query. That keeps the scan from blocking
        // others and lets rememberSnapshotLayout take the same mutex. Two threads may scan the
        // same generation at once; the later result simply overwrites the earlier one.
        std::lock_guard lock(snapshotLayoutsMutex_);
        if (const auto known = snapshotLayouts_.find(generation); known != snapshotLayouts_.end())
            return known->second;
    }
    // A generation made elsewhere (another process, an older program) is checked once: its row ids
    // in page order must count up by one.
    sqlite::Statement query(connection, "SELECT rowid FROM snapshot_tracks WHERE gen = ? ORDER BY asset_id, "
                                        "disc_number, track_number, id;");
    query.bind(1, generation);
    SnapshotLayout layout;
    layout.consecutive = true;
    std::int64_t previous = 0;
    while (query.step()) {
        const std::int64_t row = query.int64(0);
        // The first row has no predecessor, so it is exempt. Rows 10, 11, 12 keep the flag; 10, 12
        // clear it because 12 is not 10 + 1. The loop runs on after a gap, as the full count is
        // still needed.
        if (layout.totalTracks > 0 && row != previous + 1) layout.consecutive = false;
        previous = row;
        ++layout.totalTracks;
    }
    // A generation without rows must not count as consecutive, because it has no first row id to
    // start from.
    layout.consecutive = layout.consecutive && layout.totalTracks > 0;
    rememberSnapshotLayout(generation, layout);
    return layout;
}

SQLiteLibraryStore::SnapshotPage SQLiteLibraryStore::snapshotPage(std::int64_t generation,
                                                                  std::int64_t offset, int limit) {
    // Out-of-range requests are corrected instead of refused: a limit of 0 becomes 1, one of 5000
    // becomes 1000, and a negative offset becomes 0.
    const int clamped = std::clamp(limit, 1, 1000);
    offset = std::max<std::int64_t>(offset, 0);
    return withReader([&](sqlite3* connection) {
        SnapshotPage page;
        const auto layout = snapshotLayout(connection, generation);
        page.totalTracks = layout.totalTracks;
        // Past the end, the page has no rows but still reports the total. An unknown generation
        // has a total of 0 and so ends here too.
        if (offset >= page.totalTracks) return page;

        // The track identifier ends the order, so pages never repeat or skip a track. A generation in
        // consecutive rows is read as a range of row ids from its first one (looked up on every page,
        // as a VACUUM may renumber rows); any other by the sort, skipping `offset` rows.
        std::optional<sqlite::Statement> tracks;
        if (layout.consecutive) {
            sqlite::Statement first(connection, "SELECT MIN(rowid) FROM snapshot_tracks WHERE gen = ?;");
            first.bind(1, generation);
            // Pruned since its layout was read: no rows, as the sort would find.
            if (!first.step() || first.isNull(0)) return page;
            // If the generation starts at row 101, offset 200 and limit 100 give the range from
            // 301 up to but not including 401.
            const std::int64_t low = first.int64(0) + offset;
            // The range may run past the generation's last row into the next one, so gen is still
            // checked. The "+" keeps SQLite from choosing an index on gen, leaving the row id
            // range to drive the read in page order.
            tracks.emplace(connection,
                           "SELECT " + std::string(kTrackColumns) +
                               "\nFROM snapshot_tracks WHERE rowid >= ? AND rowid < ? AND +gen = ? "
                               "ORDER BY rowid;");
            tracks->bindAll(low, low + clamped, generation);
        } else {
            tracks.emplace(connection, "SELECT " + std::string(kTrackColumns) +
                                           "\nFROM snapshot_tracks WHERE gen = ? ORDER BY asset_id, "
                                           "disc_number, track_number, id LIMIT ? OFFSET ?;");
            tracks->bindAll(generation, clamped, offset);
        }
        std::vector<UUID> assetIDs;
        // Several tracks can share one asset. The set lets each identifier into assetIDs once, and
        // the vector keeps them in page order.
        std::unordered_set<UUID> seen;
        page.tracks.reserve(static_cast<std::size_t>(clamped));
        while (tracks->step()) {
            page.tracks.push_back(decodeTrack(*tracks));
            if (seen.insert(page.tracks.back().assetID).second)
                assetIDs.push_back(page.tracks.back().assetID);
        }

        // The page runs through the asset identifiers in order: its assets are those of the range
        // from its first to its last one that its tracks use, read in one pass of the page index.
        if (!assetIDs.empty()) {
            // The tracks are sorted by asset_id first, so the front and back of assetIDs are the
            // lowest and highest identifiers on the page. An asset with tracks on two pages is
            // returned with both.
            sqlite::Statement assets(connection,
                                     "SELECT " + std::string(kAssetColumns) +
                                         "\nFROM snapshot_assets WHERE gen = ? AND id >= ? AND id <= ? "
                                         "ORDER BY id;");
            assets.bindAll(generation, assetIDs.front(), assetIDs.back());
            while (assets.step()) {
                // Assets inside the range that no track on the page uses are dropped before
                // decodeAsset, so they cost no decoding.
                if (const auto id = assets.uuid(0); id && seen.contains(*id))
                    page.assets.push_back(decodeAsset(assets));
            }
        }
        return page;
    });
}

// Returns all albums at once, unlike the tracks. NOCASE ignores case for ASCII letters only, and
// the order among equal titles is not fixed.
std::vector<LibraryAlbum> SQLiteLibraryStore::snapshotAlbums(std::int64_t generation) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT " + std::string(kAlbumColumns) +
                                    " FROM snapshot_albums WHERE gen = ? ORDER BY title COLLATE NOCASE;");
        query.bind(1, generation);
        std::vector<LibraryAlbum> albums;
        while (query.step())
            albums.push_back(decodeAlbum(query));
        return albums;
    });
}

// The columns are listed here instead of in a shared constant and must stay in the order that
// decodeArtist reads.
std::vector<LibraryArtist> SQLiteLibraryStore::snapshotArtists(std::int64_t generation) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection,
                                "SELECT id, name, canonical_name, mbid, enriched_artwork_id, "
                                "enriched_flags, is_collection_credit FROM snapshot_artists WHERE gen = ? "
                                "ORDER BY name COLLATE NOCASE;");
        query.bind(1, generation);
        std::vector<LibraryArtist> artists;
        while (query.step())
            artists.push_back(decodeArtist(query));
        return artists;
    });
}

// The set's iteration order decides which identifiers share a chunk, so the order of a result
// spanning several chunks is not fixed.
std::vector<PhysicalAsset> SQLiteLibraryStore::assets(const std::unordered_set<UUID>& ids) {
    return assets(std::vector<UUID>(ids.begin(), ids.end()));
}

// Reads live assets, not a snapshot. Identifiers without a row are left out, so the result can be
// shorter than ids. It is sorted by path within each chunk of 500, not across chunks.
std::vector<PhysicalAsset> SQLiteLibraryStore::assets(const std::vector<UUID>& ids) {
    std::vector<PhysicalAsset> result;
    if (ids.empty()) return result;
    return withReader([&](sqlite3* connection) {
        // 1200 identifiers run as chunks of 500, 500 and 200. A repeated identifier matches once
        // within a chunk, but again if it recurs in another.
        for (std::size_t start = 0; start < ids.size(); start += kAssetChunk) {
            const auto count = std::min(kAssetChunk, ids.size() - start);
            sqlite::Statement query(connection, "SELECT " + std::string(kAssetColumns) +
                                                    " FROM assets WHERE id IN (" + placeholders(count) +
                                                    ") ORDER BY relative_path;");
            // SQLite numbers parameters from 1, hence the + 1.
            for (std::size_t i = 0; i < count; ++i)
                query.bind(static_cast<int>(i) + 1, ids[start + i]);
            while (query.step())
                result.push_back(decodeAsset(query));
        }
        return result;
    });
}

// Reads live tracks. The clause is pasted into the SQL right after the table name, so it must be
// empty or start with a space and its own WHERE. Values belong in bindings, not in the clause.
std::vector<LogicalTrack> SQLiteLibraryStore::queryTracks(std::string_view whereClause,
                                                          const std::vector<std::string>& bindings) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT " + std::string(kTrackColumns) + " FROM logical_tracks" +
                                                std::string(whereClause) +
                                                " ORDER BY asset_id, track_number;");
        // The values are bound as text in the order of the clause's "?" marks, so the two must
        // correspond one to one.
        for (std::size_t i = 0; i < bindings.size(); ++i)
            query.bind(static_cast<int>(i) + 1, bindings[i]);
        std::vector<LogicalTrack> tracks;
        while (query.step())
            tracks.push_back(decodeTrack(query));
        return tracks;
    });
}

} // namespace tolvar
