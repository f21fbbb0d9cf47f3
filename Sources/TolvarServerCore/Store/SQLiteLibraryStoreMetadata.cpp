/*
 * Writes looked-up metadata into artists and albums without touching the values stored from
 * elsewhere, and can put a run's changes back. Years and covers go into separate enriched columns,
 * identifiers only into empty fields, and a successful fill leaves an audit row. For a rollback
 * the caller must store a snapshot of the entity before it changes it; restoring then reads those
 * snapshots in insertion order. The gap list and the gap counts apply the same rules for a missing
 * year or cover.
 */
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <unordered_set>

// Metadata enrichment: fills of MusicBrainz identifiers, release years and covers with one audit row
// per written value, year corrections, snapshots of an entity's enrichment members and the rollback
// of a whole run, the list and counts of metadata gaps, and the audit log.
namespace tolvar {

namespace {

// The applied column is the literal 1, so nine columns take eight parameters.
constexpr std::string_view kInsertAudit = "INSERT INTO metadata_enrichment_log (id, entity_type, entity_id, "
                                          "field, source, confidence, value, applied, "
                                          "created_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, 1, ?);";

// Takes neither lock nor transaction of its own: it must run under the lock or transaction of the
// change it records, on the same connection.
void writeAudit(sqlite3* connection, std::string_view entityType, const UUID& entityID,
                std::string_view field, const std::string& source, double confidence,
                const std::string& value) {
    sqlite::Statement insert(connection, kInsertAudit);
    insert.bindAll(UUID::random(), entityType, entityID, field, source, confidence, value, Date::now());
    insert.stepDone();
}

// Runs one update and tells whether it changed a row. The caller holds the writer lock, so the
// count read afterwards is this statement's.
template <class... Values> bool update(sqlite3* connection, std::string_view sql, const Values&... values) {
    sqlite::Statement statement(connection, sql);
    statement.bindAll(values...);
    statement.stepDone();
    // SQLite counts the rows that the WHERE clause matched, even if the new value equals the old
    // one. The "still empty" conditions therefore have to stand in the SQL for the result to mean
    // that a gap was filled.
    return sqlite3_changes(connection) > 0;
}

std::int64_t countOf(sqlite3* connection, std::string_view sql) {
    sqlite::Statement query(connection, sql);
    return query.step() ? query.int64(0) : 0;
}

// Empty text counts as no value, matching the "IS NULL OR = ''" tests in the SQL.
bool hasValue(const std::optional<std::string>& text) { return text && !text->empty(); }

} // namespace

// A fill writes its audit row only when its update changed the row: a row that went away, or an
// artist whose identifier another writer filled meanwhile, reports false and leaves no audit row.

bool SQLiteLibraryStore::fillArtistMBID(const UUID& artistID, const std::string& mbid,
                                        const std::string& source, double confidence) {
    // This read happens before the lock and merely saves needless work; the condition in the
    // UPDATE makes the decision. The flag is added with a bitwise OR, so marks left by earlier
    // fills stay set.
    const auto stored = artist(artistID);
    if (!stored || hasValue(stored->mbid)) return false;
    WriterLock lock(writer_);
    if (!update(database_,
                "UPDATE artists SET mbid = ?, enriched_flags = enriched_flags | ? WHERE id = ? AND (mbid IS "
                "NULL OR "
                "mbid = '');",
                mbid, static_cast<int>(MetadataEnrichmentFlags::mbid), artistID))
        return false;
    writeAudit(database_, "artist", artistID, "mbid", source, confidence, mbid);
    return true;
}

// The album fills read and write in one transaction, and each UPDATE carries its own "still empty"
// guard: two enrichment services filling one album never overwrite each other's value.
bool SQLiteLibraryStore::fillAlbumMetadata(const UUID& albumID, const std::optional<std::string>& mbid,
                                           const std::optional<std::int64_t>& releaseYear,
                                           const std::string& source, double confidence) {
    // The two fields are independent: an album that already has an identifier can still receive a
    // year, and the result is true if at least one was written.
    return withinTransaction([&] {
        bool wrote = false;
        if (mbid && update(database_,
                           "UPDATE albums SET mbid = ?, enriched_flags = enriched_flags | ? WHERE id = ? "
                           "AND (mbid IS NULL OR mbid = '');",
                           *mbid, static_cast<int>(MetadataEnrichmentFlags::mbid), albumID)) {
            writeAudit(database_, "album", albumID, "mbid", source, confidence, *mbid);
            wrote = true;
        }
        // A stored year of 0 is no year, as everywhere else in the library.
        if (releaseYear &&
            update(database_,
                   "UPDATE albums SET enriched_release_year = ?, enriched_flags = enriched_flags | ? "
                   "WHERE id = ? AND (release_year IS NULL OR release_year = 0) AND enriched_release_year "
                   "IS NULL;",
                   *releaseYear, static_cast<int>(MetadataEnrichmentFlags::releaseDate), albumID)) {
            writeAudit(database_, "album", albumID, "release_date", source, confidence,
                       std::to_string(*releaseYear));
            wrote = true;
        }
        return wrote;
    });
}

// Records a cover for an album that has none, neither its own nor an enriched one. Only the path
// is stored and no image is written, so the file is the caller's concern, also when the answer is
// false and the path was not taken.
bool SQLiteLibraryStore::fillAlbumArtwork(const UUID& albumID, const std::string& mimeType,
                                          const std::string& relativePath, std::int64_t byteCount,
                                          const std::string& source, double confidence) {
    // The album is pointed at the new row first, so a row is only ever added for an album that took it.
    return withinTransaction([&] {
        // The id is made up front because the album, the artwork row and the audit row all have to
        // carry the same one.
        const UUID artworkID = UUID::random();
        if (!update(database_,
                    "UPDATE albums SET enriched_artwork_id = ?, enriched_flags = enriched_flags | ? "
                    "WHERE id = ? AND artwork_id IS NULL AND enriched_artwork_id IS NULL;",
                    artworkID, static_cast<int>(MetadataEnrichmentFlags::artwork), albumID))
            return false;
        // The album id is stored in root_id, and the row is marked as cache.
        sqlite::Statement insert(database_, "INSERT INTO artworks (id, root_id, relative_path, mime_type, "
                                            "byte_count, is_cache) VALUES (?, ?, ?, ?, ?, 1);");
        insert.bindAll(artworkID, albumID, relativePath, mimeType, byteCount);
        insert.stepDone();
        writeAudit(database_, "album", albumID, "artwork", source, confidence, artworkID.uuidString());
        return true;
    });
}

// Unlike a fill, this accepts an album that already has a stored year: with 2005 in release_year,
// a correction to 1987 is written beside it in the enriched column. An enriched year seen by the
// first read makes it return false. The audit field has its own name, so corrections can be told
// from fills.
bool SQLiteLibraryStore::applyAlbumYearCorrection(const UUID& albumID, std::int64_t year,
                                                  const std::string& source, double confidence) {
    const auto stored = album(albumID);
    if (!stored || stored->enrichedReleaseYear) return false;
    WriterLock lock(writer_);
    if (!update(
            database_,
            "UPDATE albums SET enriched_release_year = ?, enriched_flags = enriched_flags | ? WHERE id = ?;",
            year, static_cast<int>(MetadataEnrichmentFlags::releaseDate), albumID))
        return false;
    writeAudit(database_, "album", albumID, "release_date_correction", source, confidence,
               std::to_string(year));
    return true;
}

// Has to be called before the run changes the entity, since the payload is what a rollback writes
// back. It is stored unchecked; restoring reads the members mbid and enrichedFlags, and for albums
// also enrichedReleaseYear and enrichedArtworkID. Several snapshots of one entity do no harm, as
// the earliest usable one wins.
void SQLiteLibraryStore::insertMetadataSnapshot(const UUID& runID, const std::string& entityType,
                                                const UUID& entityID, const std::string& payloadJSON) {
    WriterLock lock(writer_);
    sqlite::Statement insert(database_,
                             "INSERT INTO metadata_snapshots (id, entity_type, entity_id, payload_json, "
                             "created_at, run_id) VALUES (?, ?, ?, ?, ?, ?);");
    insert.bindAll(UUID::random(), entityType, entityID, payloadJSON, Date::now(), runID);
    insert.stepDone();
}

// Each entity goes back to its earliest usable snapshot of the run, the state before the run first
// touched it, however often the run named it.
std::int64_t SQLiteLibraryStore::restoreMetadataRun(const UUID& runID) {
    // Holds a copy of a snapshot, so that the query is closed before the updates begin.
    struct Row {
        std::string entityType;
        UUID entityID;
        std::string payload;
    };
    // One transaction: a failure part way restores nothing and marks no snapshot.
    return withinTransaction([&]() -> std::int64_t {
        std::vector<Row> rows;
        // Counts the snapshots found, not the entities restored: three snapshots of two albums
        // return 3, and unreadable ones count as well.
        std::int64_t collected = 0;
        {
            // The row order puts the earliest snapshot first without relying on timestamps, which
            // can be equal. Skipping marked rows makes a second rollback of the same run return 0
            // and change nothing.
            sqlite::Statement query(database_,
                                    "SELECT entity_type, entity_id, payload_json FROM metadata_snapshots "
                                    "WHERE run_id = ? AND restored_at IS NULL ORDER BY rowid;");
            query.bind(1, runID);
            while (query.step()) {
                ++collected;
                auto entityType = query.text(0);
                const auto entityID = query.uuid(1);
                auto payload = query.text(2);
                if (entityType && entityID && payload)
                    rows.push_back(Row{std::move(*entityType), *entityID, std::move(*payload)});
            }
        }
        if (collected == 0) return 0;

        // A member that is absent, null or of another type becomes no value and is later bound as
        // NULL. This is how a field that was empty before the run becomes empty again.
        auto text = [](const json::Json& object, const char* key) -> std::optional<std::string> {
            const auto found = object.find(key);
            if (found == object.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        // Only whole JSON numbers are taken: 1987 is read, while 1987.0 and "1987" become no
        // value.
        auto integer = [](const json::Json& object, const char* key) -> std::optional<std::int64_t> {
            const auto found = object.find(key);
            if (found == object.end() || !found->is_number_integer()) return std::nullopt;
            return found->get<std::int64_t>();
        };
        std::unordered_set<std::string> restored;
        for (const Row& row : rows) {
            const std::string entity = row.entityType + "|" + row.entityID.uuidString();
            // Later snapshots of an entity may already contain what the run wrote. If the first
            // has no year and the second has 1987, the first clears the year and the second is
            // passed over.
            if (restored.contains(entity)) continue;
            // Parsing without exceptions turns broken text into a discarded value. Such a snapshot
            // is skipped before its entity is marked as restored, so the next one of the same
            // entity gets its turn.
            const auto payload = json::Json::parse(row.payload, nullptr, false);
            if (payload.is_discarded() || !payload.is_object()) continue;
            // The restore has no "still empty" guard and overwrites whatever stands in these
            // columns now, including values written after the run. Missing flags become 0. Artwork
            // rows and audit rows added by the run stay. An entity deleted since then matches no
            // row, which is not an error.
            if (row.entityType == "artist") {
                update(database_, "UPDATE artists SET mbid = ?, enriched_flags = ? WHERE id = ?;",
                       text(payload, "mbid"), integer(payload, "enrichedFlags").value_or(0), row.entityID);
            } else if (row.entityType == "album") {
                update(database_,
                       "UPDATE albums SET mbid = ?, enriched_release_year = ?, enriched_artwork_id = ?, "
                       "enriched_flags = "
                       "? WHERE id = ?;",
                       text(payload, "mbid"), integer(payload, "enrichedReleaseYear"),
                       text(payload, "enrichedArtworkID"), integer(payload, "enrichedFlags").value_or(0),
                       row.entityID);
            } else {
                continue;
            }
            restored.insert(entity);
        }
        // Marks all snapshots of the run, also those skipped as unreadable, duplicate or of
        // another entity type, so none of them is picked up later.
        update(database_, "UPDATE metadata_snapshots SET restored_at = ? WHERE run_id = ?;", Date::now(),
               runID);
        return collected;
    });
}

// Uses the same gap rules as metadataHealthCandidates, but the limit covers artists and albums
// together and there is no album filter.
std::vector<MetadataGapCandidate> SQLiteLibraryStore::metadataGapCandidates(int limit) {
    const int count = std::clamp(limit, 1, 1000);
    std::vector<MetadataGapCandidate> candidates;
    for (const LibraryArtist& artist : artistsMissingMBID(count)) {
        if (!artist.isCollectionCredit)
            candidates.push_back(MetadataGapCandidate{"artist", artist.id, artist.name, {"mbid"}});
    }
    // Albums are fetched up to the full limit, because collection credits are left out and the
    // number of artists that remain is not known beforehand.
    for (const LibraryAlbum& album : albumsMissingMBID(count)) {
        MetadataGapCandidate candidate{"album", album.id, album.title, {"mbid"}};
        if ((!album.releaseYear || *album.releaseYear == 0) && !album.enrichedReleaseYear)
            candidate.missingFields.emplace_back("releaseYear");
        if (!album.genre || text::trimmed(*album.genre).empty())
            candidate.missingFields.emplace_back("genre");
        if (!album.artworkID && !album.enrichedArtworkID) candidate.missingFields.emplace_back("cover");
        candidates.push_back(std::move(candidate));
    }
    // Artists come first, so the cut falls on the albums: with a limit of 100 and 80 artists, 20
    // albums remain, and 100 artists leave room for none.
    if (candidates.size() > static_cast<std::size_t>(count))
        candidates.resize(static_cast<std::size_t>(count));
    return candidates;
}

// The counts overlap, so they must not be added up: an album without identifier and cover is in
// both. Collection credits are counted among the artists here, though the candidate list leaves
// them out, so this number can be the larger one.
MetadataGapCounts SQLiteLibraryStore::metadataGapCounts() {
    return withReader([&](sqlite3* connection) {
        MetadataGapCounts counts;
        counts.artistsMissingMBID =
            countOf(connection, "SELECT COUNT(*) FROM artists WHERE mbid IS NULL OR mbid = '';");
        counts.albumsMissingMBID =
            countOf(connection, "SELECT COUNT(*) FROM albums WHERE mbid IS NULL OR mbid = '';");
        counts.albumsMissingYear = countOf(
            connection, "SELECT COUNT(*) FROM albums WHERE (release_year IS NULL OR release_year = 0) AND "
                        "enriched_release_year IS NULL;");
        counts.albumsMissingCover =
            countOf(connection,
                    "SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL AND enriched_artwork_id IS NULL;");
        // Albums that rely on their stored year alone. A stored 1990 without an enriched year
        // counts here, a stored 0 counts as missing, and an album with an enriched year is in
        // neither group.
        counts.albumsWithLocalYear = countOf(
            connection, "SELECT COUNT(*) FROM albums WHERE release_year IS NOT NULL AND release_year > 0 AND "
                        "enriched_release_year IS NULL;");
        return counts;
    });
}

// Newest entries first. Rows with the same time have no fixed order among themselves, which can
// happen when one fill writes both identifier and year.
std::vector<EnrichmentLogEntry> SQLiteLibraryStore::enrichmentLog(int limit) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT id, entity_type, entity_id, field, source, confidence, value, applied, "
                        "created_at\nFROM metadata_enrichment_log ORDER BY created_at DESC LIMIT ?;");
        // A limit of 0 or less still returns one entry, if there is one, and larger requests stop
        // at 10000.
        query.bind(1, std::clamp(limit, 1, 10000));
        std::vector<EnrichmentLogEntry> entries;
        while (query.step()) {
            EnrichmentLogEntry entry;
            entry.id = query.requiredUUID(0);
            entry.entityType = query.requiredText(1);
            entry.entityID = query.requiredUUID(2);
            entry.field = query.requiredText(3);
            entry.source = query.requiredText(4);
            entry.confidence = query.real(5);
            // The value alone is read as optional text, so a log row without one is still listed.
            entry.value = query.text(6);
            entry.applied = query.boolean(7);
            entry.createdAt = query.date(8);
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

} // namespace tolvar
