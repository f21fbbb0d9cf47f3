/*
 * Keeps the record of metadata health scans in SQLite and picks the albums that a scan has to look
 * at. A run row starts as running, takes progress and items while the scan works, and is then
 * completed, failed or cancelled; status changes and progress that arrive after that match no row.
 * Writes go through the writer connection, reads through withReader, and the SQL constants at the
 * top fix the column and parameter order on which the numbered binds and reads depend. The
 * incremental scan compares assets with fingerprints stored earlier, so a checkpoint decides what
 * the next scan regards as unchanged.
 */
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <limits>

// Metadata health: the scan switches, runs with their totals, one item per finding, and the asset
// fingerprints that let an incremental scan pass over albums whose files did not change.
namespace tolvar {

namespace {

constexpr std::string_view kSelectSettings =
    "SELECT automatic_enrichment, fill_artwork, fill_release_year, fill_genre, fill_album_artist FROM "
    "metadata_health_settings WHERE singleton = 1;";
constexpr std::string_view kUpdateSettings =
    "UPDATE metadata_health_settings SET automatic_enrichment = ?, fill_artwork = ?, fill_release_year = ?, "
    "fill_genre = ?, fill_album_artist = ?, updated_at = ? WHERE singleton = 1;";
// The status is a literal, so seven columns take six parameters: id, mode and start time at 1 to
// 3, the owner at 4 to 6.
constexpr std::string_view kInsertRun =
    "INSERT INTO metadata_health_runs (id, mode, status, started_at, owner_pid, owner_start_time, "
    "owner_boot_id) VALUES (?, ?, 'running', ?, ?, ?, ?);";
// The status guard keeps a run that has ended from being reopened by a late pause or resume.
constexpr std::string_view kUpdateRunStatus =
    "UPDATE metadata_health_runs SET status = ? WHERE id = ? AND status IN ('running', 'paused');";
// The addition happens inside SQL, so no count has to be read first. There is no status guard:
// suggestions can also be applied after the run has ended, and the statements that close a run
// leave filled_count alone.
constexpr std::string_view kRecordApplied =
    "UPDATE metadata_health_runs SET filled_count = filled_count + 1 WHERE id = ?;";
// Fifteen columns take fourteen parameters because 'open' is a literal; a new column must be
// placed on the matching side of it in both this list and the bind call.
constexpr std::string_view kInsertItem =
    "INSERT INTO metadata_health_items (id, run_id, album_id, category, issue_kind, status, field, "
    "album_title, artist_name, current_value, suggested_value, confidence, reason, source, created_at) "
    "VALUES (?, ?, ?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr std::string_view kFinishRun =
    "UPDATE metadata_health_runs SET status = ?, total_count = ?, processed_count = ?, missing_count = ?, "
    "suspicious_count = ?, attention_count = ?, finished_at = ?, error_message = ? WHERE id = ?;";
// Same totals as the closing statement, but limited to runs still under way, so a late progress
// report cannot overwrite final numbers.
constexpr std::string_view kRecordProgress =
    "UPDATE metadata_health_runs SET total_count = ?, processed_count = ?, missing_count = ?, "
    "suspicious_count = ?, attention_count = ? WHERE id = ? AND status IN ('running', 'paused');";
constexpr std::string_view kCancelRun =
    "UPDATE metadata_health_runs SET status = 'cancelled', total_count = ?, processed_count = ?, "
    "missing_count = ?, suspicious_count = ?, attention_count = ?, finished_at = ? WHERE id = ?;";
constexpr std::string_view kDeleteStaleFingerprints =
    "DELETE FROM metadata_health_asset_fingerprints WHERE NOT EXISTS (SELECT 1 FROM assets WHERE assets.id = "
    "metadata_health_asset_fingerprints.asset_id);";
// Same rows as an insert-or-replace, but an existing row is updated in place instead of deleted and
// inserted again, which halves the work on a library whose files did not change.
constexpr std::string_view kWriteFingerprints =
    "INSERT INTO metadata_health_asset_fingerprints (asset_id, byte_count, modification_date, checked_at) "
    "SELECT id, byte_count, modification_time, CAST(strftime('%s','now') AS REAL) FROM assets WHERE true "
    "ON CONFLICT(asset_id) DO UPDATE SET byte_count = excluded.byte_count, modification_date = "
    "excluded.modification_date, checked_at = excluded.checked_at;";
constexpr std::string_view kChangedAlbums =
    "SELECT DISTINCT albums.id FROM albums\n"
    "JOIN artists ON artists.id = albums.artist_id\n"
    "JOIN logical_tracks ON logical_tracks.album_title = albums.title AND logical_tracks.album_artist = "
    "artists.name\n"
    "JOIN assets ON assets.id = logical_tracks.asset_id\n"
    "LEFT JOIN metadata_health_asset_fingerprints AS f ON f.asset_id = assets.id\n"
    "WHERE f.asset_id IS NULL OR f.byte_count != assets.byte_count OR abs(f.modification_date - "
    "assets.modification_time) > 0.002;";
// Looks at the items of all runs, not just the latest. An album whose files did not change is thus
// still scanned again while one of its findings is open or failed.
constexpr std::string_view kUnsettledAlbums =
    "SELECT DISTINCT album_id FROM metadata_health_items WHERE album_id IS NOT NULL AND status IN ('open', "
    "'failed');";
// Status outranks age: a paused run from last week is chosen before a run that failed today, and
// the start time decides only between runs of equal status. Completed and cancelled runs are not
// considered.
constexpr std::string_view kCurrentRun =
    "SELECT id FROM metadata_health_runs WHERE status IN ('running', 'paused', 'failed')\n"
    "ORDER BY CASE status WHEN 'running' THEN 0 WHEN 'paused' THEN 1 ELSE 2 END, started_at DESC LIMIT 1;";
constexpr std::string_view kSelectRun =
    "SELECT mode, status, total_count, processed_count, missing_count, suspicious_count, filled_count, "
    "attention_count, started_at, finished_at, error_message FROM metadata_health_runs WHERE id = ?;";
// Left without ORDER BY and semicolon because metadataHealthItems appends its filters, order and
// page to this text. The run id is therefore parameter 1.
constexpr std::string_view kSelectItems =
    "SELECT id, album_id, category, issue_kind, status, field, album_title, artist_name, current_value, "
    "suggested_value, confidence, reason, source, failure_reason FROM metadata_health_items WHERE run_id = ?";
// Demanding an open item with a non-empty suggestion means that an applied or failed item, or one
// that merely reports a problem, yields no target.
constexpr std::string_view kSelectItemTarget =
    "SELECT run_id, album_id, field, suggested_value FROM metadata_health_items WHERE id = ? AND status = "
    "'open' AND suggested_value IS NOT NULL AND suggested_value != '';";
constexpr std::string_view kResolveItem =
    "UPDATE metadata_health_items SET status = 'applied', failure_reason = NULL WHERE id = ?;";
constexpr std::string_view kFailItem =
    "UPDATE metadata_health_items SET status = 'failed', failure_reason = ? WHERE id = ?;";

// Integer parameters are 32-bit; a larger request saturates instead of wrapping.
int saturated(std::int64_t value) {
    // The clamp runs in 64 bits before the cast, so 3,000,000,000 becomes 2,147,483,647 and not a
    // negative number.
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Keeps absent text apart from empty text: the first becomes JSON null, the second "".
json::Json nullOr(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); }

// Reads ids until the end or the first id that is NULL or not a UUID.
void collectIDs(sqlite::Statement& query, std::unordered_set<UUID>& into) {
    while (query.step()) {
        const auto id = query.uuid(0);
        if (!id) return;
        into.insert(*id);
    }
}

} // namespace

// The keys are the ones fromJSON demands, so the output can be read back unchanged; rename them in
// both places.
json::Json MetadataHealthSettings::toJSON() const {
    json::Json object = json::Json::object();
    object["automaticEnrichment"] = automaticEnrichment;
    object["fillArtwork"] = fillArtwork;
    object["fillReleaseYear"] = fillReleaseYear;
    object["fillGenre"] = fillGenre;
    object["fillAlbumArtist"] = fillAlbumArtist;
    return object;
}

// All five members are required and must be real booleans, so 1 or "true" is refused and a partial
// object cannot silently switch something off. Braced initialisation evaluates left to right,
// which makes the error name the first bad member in this order.
MetadataHealthSettings MetadataHealthSettings::fromJSON(const json::Json& j) {
    const auto flag = [&](std::string_view key) {
        json::requireObject(j);
        const auto found = j.find(key);
        if (found == j.end() || !found->is_boolean())
            throw json::JsonError("member \"" + std::string(key) + "\" must be a boolean");
        return found->get<bool>();
    };
    return {flag("automaticEnrichment"), flag("fillArtwork"), flag("fillReleaseYear"), flag("fillGenre"),
            flag("fillAlbumArtist")};
}

// Lists artists and albums without an identifier, together with the other fields an album lacks. A
// null album set means no filter, while an empty set lets no album through; artists are not
// filtered by it. The limit is forced into 1 to 1000 and applied to artists and albums separately,
// so a limit of 50 can give 50 albums on top of the artists.
std::vector<MetadataGapCandidate>
SQLiteLibraryStore::metadataHealthCandidates(int limit, const std::unordered_set<UUID>* albums) {
    const int count = std::clamp(limit, 1, 1000);
    std::vector<MetadataGapCandidate> candidates;
    // Collection credits are dropped after the fetch and not replaced, so fewer artists than asked
    // for can come back.
    for (const LibraryArtist& artist : artistsMissingMBID(count))
        if (!artist.isCollectionCredit)
            candidates.push_back(MetadataGapCandidate{"artist", artist.id, artist.name, {"mbid"}});
    int albumCount = 0;
    // With a filter the query asks for far more rows than needed, because the filter is applied
    // afterwards. Asking for just the limit could return nothing but unwanted albums and hide the
    // wanted ones.
    for (const LibraryAlbum& album : albumsMissingMBID(albums ? 10000 : count)) {
        if (albums && !albums->contains(album.id)) continue;
        // Counts the albums that passed the filter, comparing before it adds: with a limit of 2
        // the values 0 and 1 pass and the third album ends the loop.
        if (albumCount++ == count) break;
        MetadataGapCandidate candidate{"album", album.id, album.title, {"mbid"}};
        // Year 0 means no year, and a year from enrichment fills the gap just as well as a stored
        // one.
        if ((!album.releaseYear || *album.releaseYear == 0) && !album.enrichedReleaseYear)
            candidate.missingFields.emplace_back("releaseYear");
        // A genre made only of blanks counts as missing.
        if (!album.genre || text::trimmed(*album.genre).empty())
            candidate.missingFields.emplace_back("genre");
        if (!album.artworkID && !album.enrichedArtworkID) candidate.missingFields.emplace_back("cover");
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

MetadataHealthSettings SQLiteLibraryStore::metadataHealthSettings() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, kSelectSettings);
        // Without a settings row the defaults of the struct apply, so a reader needs no special
        // case.
        if (!query.step()) return MetadataHealthSettings{};
        return MetadataHealthSettings{query.boolean(0), query.boolean(1), query.boolean(2), query.boolean(3),
                                      query.boolean(4)};
    });
}

// Changes the row with singleton = 1 and does not create it, so that row has to exist beforehand.
// The bind order follows the SET list, with the time of the change last.
void SQLiteLibraryStore::updateMetadataHealthSettings(const MetadataHealthSettings& settings) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kUpdateSettings);
    update.bindAll(settings.automaticEnrichment, settings.fillArtwork, settings.fillReleaseYear,
                   settings.fillGenre, settings.fillAlbumArtist, Date::now());
    update.stepDone();
}

// Inserts the run as running and returns the id that the later calls need. The owner is looked up
// before the writer lock is taken, so other writers do not wait for it.
UUID SQLiteLibraryStore::beginMetadataHealthRun(const std::string& mode) {
    const auto id = UUID::random();
    std::optional<ScanRunOwner> owner;
    try {
        owner = currentProcessOwner();
    } catch (const std::exception&) {
        // Without an owner the run is closed by the next start, like one of an older program.
    }
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, kInsertRun);
    insert.bindAll(id, mode, Date::now());
    if (owner) {
        insert.bind(4, owner->processID);
        insert.bind(5, owner->startTime);
        insert.bind(6, owner->bootID);
    } else {
        // A NULL process id is what repairInterruptedMetadataHealthRuns takes as proof that nobody
        // owns the run.
        for (int position = 4; position <= 6; ++position)
            insert.bind(position, nullptr);
    }
    insert.stepDone();
    return id;
}

// Fails the runs that were left running or paused by a process that is gone; a run whose owner
// still lives is untouched. It takes no writer lock itself, unlike the other updates here, so the
// caller must have the writer connection to itself.
void SQLiteLibraryStore::repairInterruptedMetadataHealthRuns(Date now) {
    // The ids are gathered first and the SELECT is closed at the end of the block, so the table is
    // not updated while a cursor is still walking over it. They stay text, which lets a row be
    // repaired even if its id is not a valid UUID.
    std::vector<std::string> interrupted;
    {
        sqlite::Statement open(database_, "SELECT id, owner_pid, owner_start_time, owner_boot_id FROM "
                                          "metadata_health_runs WHERE status IN ('running', 'paused');");
        while (open.step()) {
            const auto id = open.text(0);
            if (!id) continue;
            // The missing process id is tested first, since there is then no owner to ask about. A
            // missing start time or boot id is passed on as absent or empty, and isAlive decides.
            if (open.isNull(1) ||
                !isAlive(ScanRunOwner{open.int64(1), open.isNull(2) ? std::nullopt : std::optional(open.int64(2)),
                                      open.text(3).value_or("")}))
                interrupted.push_back(*id);
        }
    }
    for (const auto& id : interrupted) {
        sqlite::Statement repair(database_,
                                 "UPDATE metadata_health_runs SET status = 'failed', finished_at = ?, "
                                 "error_message = 'interrupted by server restart' WHERE id = ? AND "
                                 "status IN ('running', 'paused');");
        repair.bindAll(now, id);
        repair.stepDone();
    }
}

// The status text is stored unchecked. Once it is something other than running or paused, this
// method can no longer change the run, and finished_at stays unset because only the closing
// statements write it. A call that matches no row is not reported.
void SQLiteLibraryStore::updateMetadataHealthRunStatus(const UUID& runID, const std::string& status) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kUpdateRunStatus);
    update.bindAll(status, runID);
    update.stepDone();
}

void SQLiteLibraryStore::recordMetadataHealthApplied(const UUID& runID) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kRecordApplied);
    update.bindAll(runID);
    update.stepDone();
}

// Adds one finding as open, under a fresh id. Without an album id it can be listed, but it yields
// no target to apply and does not bring an album into the incremental scan. The title is stored in
// album_title, one of the two columns that the item search looks at.
void SQLiteLibraryStore::appendMetadataHealthItem(
    const UUID& runID, const std::optional<UUID>& albumID, const std::string& category,
    const std::string& issueKind, const std::string& field, const std::string& title,
    const std::optional<std::string>& artistName, const std::optional<std::string>& currentValue,
    const std::optional<std::string>& suggestedValue, const std::optional<double>& confidence,
    const std::string& reason, const std::optional<std::string>& source) {
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, kInsertItem);
    insert.bindAll(UUID::random(), runID, albumID, category, issueKind, field, title, artistName,
                   currentValue, suggestedValue, confidence, reason, source, Date::now());
    insert.stepDone();
}

void SQLiteLibraryStore::finishMetadataHealthRun(const UUID& runID, std::int64_t total, std::int64_t missing,
                                                 std::int64_t suspicious, std::int64_t attention,
                                                 const std::optional<std::string>& error,
                                                 const std::optional<std::string>& note) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kFinishRun);
    // The total is bound twice, so a finished run shows everything as processed, for example 120
    // of 120. An error makes the run failed and takes precedence over the note; both share
    // error_message, so a complete run may carry text there too.
    update.bindAll(std::string(error ? "failed" : "complete"), saturated(total), saturated(total),
                   saturated(missing), saturated(suspicious), saturated(attention), Date::now(),
                   error ? error : note, runID);
    update.stepDone();
}

void SQLiteLibraryStore::recordMetadataHealthRunProgress(const UUID& runID, std::int64_t total,
                                                         std::int64_t missing, std::int64_t suspicious,
                                                         std::int64_t attention) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kRecordProgress);
    // Here too one number serves as total and processed: a report of 40 reads as 40 of 40, and the
    // row cannot tell how much is left.
    update.bindAll(saturated(total), saturated(total), saturated(missing), saturated(suspicious),
                   saturated(attention), runID);
    update.stepDone();
}

// Keeps the totals reached so far, so the partial result stays readable, and sets the finish time.
// Unlike finishing, it leaves error_message as it is.
void SQLiteLibraryStore::cancelMetadataHealthRun(const UUID& runID, std::int64_t total, std::int64_t missing,
                                                 std::int64_t suspicious, std::int64_t attention) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kCancelRun);
    update.bindAll(saturated(total), saturated(total), saturated(missing), saturated(suspicious),
                   saturated(attention), Date::now(), runID);
    update.stepDone();
}

// Records the present state of all assets, not just those a scan looked at. Call it after the
// changed albums have been dealt with: any change recorded here no longer shows up as a change in
// the next incremental scan. Both statements share a transaction, so a failure keeps the old
// fingerprints whole.
void SQLiteLibraryStore::checkpointMetadataHealthAssetFingerprints() {
    transaction([&] {
        execute(kDeleteStaleFingerprints);
        // The "WHERE true" in this statement is needed by SQLite's grammar: after a plain SELECT
        // ... FROM, the parser would read ON CONFLICT as the ON of a join.
        execute(kWriteFingerprints);
    });
}

// Joins two groups in one set: albums with new or changed files, and albums with unsettled
// findings. An album in both appears once. Before the first checkpoint no asset has a fingerprint,
// so each album with a matching asset is returned.
std::unordered_set<UUID> SQLiteLibraryStore::incrementalMetadataHealthAlbumIDs() {
    return withReader([&](sqlite3* connection) {
        std::unordered_set<UUID> ids;
        {
            sqlite::Statement changed(connection, kChangedAlbums);
            collectIDs(changed, ids);
        }
        sqlite::Statement unsettled(connection, kUnsettledAlbums);
        collectIDs(unsettled, ids);
        return ids;
    });
}

// Finds the id in one read and loads the run in a second. The run may end in between, so the
// returned status can be one that the choice itself excludes, and a row deleted meanwhile gives no
// result.
std::optional<json::Json> SQLiteLibraryStore::currentMetadataHealthRun() {
    const auto id = withReader([&](sqlite3* connection) -> std::optional<UUID> {
        sqlite::Statement query(connection, kCurrentRun);
        if (!query.step()) return std::nullopt;
        return query.uuid(0);
    });
    if (!id) return std::nullopt;
    return metadataHealthRun(*id);
}

// The column numbers follow kSelectRun, so a column added there in the middle shifts the reads
// after it. An unknown id gives no result, and finishedAt is null while the run has no finish
// time.
std::optional<json::Json> SQLiteLibraryStore::metadataHealthRun(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<json::Json> {
        sqlite::Statement query(connection, kSelectRun);
        query.bindAll(id);
        if (!query.step()) return std::nullopt;
        json::Json run = json::Json::object();
        run["runID"] = id.uuidString();
        run["mode"] = query.text(0).value_or("incremental");
        run["status"] = query.text(1).value_or("unknown");
        run["totalCount"] = query.int64(2);
        run["processedCount"] = query.int64(3);
        run["missingCount"] = query.int64(4);
        run["suspiciousCount"] = query.int64(5);
        run["filledCount"] = query.int64(6);
        run["attentionCount"] = query.int64(7);
        run["startedAt"] = query.real(8);
        run["finishedAt"] = query.isNull(9) ? json::Json() : json::Json(query.real(9));
        run["errorMessage"] = nullOr(query.text(10));
        return run;
    });
}

// Returns one page of a run's findings. The filters are optional and narrow the result together;
// the search matches any part of the album title or the artist name.
std::vector<json::Json> SQLiteLibraryStore::metadataHealthItems(const UUID& runID,
                                                                const std::optional<std::string>& issueKind,
                                                                const std::optional<std::string>& category,
                                                                const std::optional<std::string>& search,
                                                                std::int64_t offset, std::int64_t limit) {
    std::string sql(kSelectItems);
    if (issueKind) sql += " AND issue_kind = ?";
    if (category) sql += " AND category = ?";
    if (search) sql += " AND (album_title LIKE ? COLLATE NOCASE OR artist_name LIKE ? COLLATE NOCASE)";
    // The id settles ties, so items with equal confidence and title keep their place from page to
    // page. SQLite sorts NULL lowest, which puts items without a confidence last.
    sql += " ORDER BY confidence DESC, album_title, id LIMIT ? OFFSET ?;";
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, sql);
        // Parameters are numbered as they are added, because each filter shifts the ones behind
        // it. With only a search the run is 1, the pattern 2 and 3, the limit 4 and the offset 5;
        // a category moves the last four up by one. The ifs must keep the order used to build the
        // text.
        int position = 0;
        query.bind(++position, runID);
        if (issueKind) query.bind(++position, *issueKind);
        if (category) query.bind(++position, *category);
        if (search) {
            // The text goes in unchanged: "%" and "_" keep their pattern meaning.
            const std::string pattern = "%" + *search + "%";
            query.bind(++position, pattern);
            query.bind(++position, pattern);
        }
        // The page size ends up between 1 and 200. Saturating first matters: 4,294,967,296 cast
        // directly would become 0 and then 1, whereas this way it gives 200.
        query.bind(++position, std::clamp(saturated(limit), 1, 200));
        query.bind(++position, std::max(saturated(offset), 0));
        std::vector<json::Json> items;
        while (query.step()) {
            json::Json item = json::Json::object();
            item["id"] = query.text(0).value_or("");
            item["albumID"] = query.text(1).value_or("");
            item["category"] = query.text(2).value_or("metadata");
            item["issueKind"] = query.text(3).value_or("missing");
            item["status"] = query.text(4).value_or("open");
            item["field"] = query.text(5).value_or("");
            item["title"] = query.text(6).value_or("");
            item["artistName"] = query.text(7).value_or("");
            item["currentValue"] = query.text(8).value_or("");
            item["suggestedValue"] = query.text(9).value_or("");
            // A missing confidence is shown as 0, although it sorts after an item whose stored
            // confidence is really 0.
            item["confidence"] = query.isNull(10) ? json::Json(0) : json::Json(query.real(10));
            item["reason"] = query.text(11).value_or("");
            item["source"] = query.text(12).value_or("");
            item["failureReason"] = nullOr(query.text(13));
            items.push_back(std::move(item));
        }
        return items;
    });
}

// Gives what is needed to apply a suggestion. No result covers several cases alike: unknown id,
// item no longer open, no suggestion, or no readable run or album id.
std::optional<MetadataHealthItemTarget> SQLiteLibraryStore::metadataHealthItem(const UUID& id) {
    return withReader([&](sqlite3* connection) -> std::optional<MetadataHealthItemTarget> {
        sqlite::Statement query(connection, kSelectItemTarget);
        query.bindAll(id);
        if (!query.step()) return std::nullopt;
        const auto runID = query.uuid(0);
        const auto albumID = query.uuid(1);
        if (!runID || !albumID) return std::nullopt;
        return MetadataHealthItemTarget{*runID, *albumID, query.text(2).value_or(""),
                                        query.text(3).value_or("")};
    });
}

// Marks the finding alone. It neither changes the album nor raises the run's filled count, which
// recordMetadataHealthApplied does in a call of its own.
void SQLiteLibraryStore::resolveMetadataHealthItem(const UUID& id) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kResolveItem);
    update.bindAll(id);
    update.stepDone();
}

// A failed item offers no target any more, but it keeps its album in the incremental scan, so the
// album is looked at again even if its files stay the same.
void SQLiteLibraryStore::failMetadataHealthItem(const UUID& id, const std::string& reason) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, kFailItem);
    update.bindAll(reason, id);
    update.stepDone();
}

} // namespace tolvar
