#include "Library/LastScanState.hpp"
#include "Library/LibraryRowWriters.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>

// Scan runs (one row per scan of a root, moved through phases and closed with a status) and the
// store reads that feed or summarise a scan: the last scan's state, the tag-cache version, totals.
namespace tolvar {

namespace {

constexpr std::string_view kLastScanState =
    "SELECT a.relative_path, a.byte_count, a.modification_time, a.codec, a.duration_seconds, a.bitrate, "
    "a.sample_rate, a.channels, a.bits_per_sample, t.title, t.performer, t.album_title, t.album_artist, "
    "t.track_number, t.release_year, t.genre, t.is_virtual, t.disc_number\n"
    "FROM assets a LEFT JOIN logical_tracks t ON t.asset_id = a.id\n"
    "WHERE a.root_id = ?;";

constexpr std::string_view kRootAssetCount = "SELECT COUNT(*) FROM assets WHERE root_id = ?;";

constexpr std::string_view kCueSheetStates =
    "SELECT relative_path, byte_count, modification_time FROM scan_cue_sheets WHERE root_id = ?;";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

int nonNegative32(std::int64_t value) { return libraryrows::clamped32(std::max<std::int64_t>(value, 0)); }

} // namespace

// --- Runs ---

UUID SQLiteLibraryStore::beginScanRun(const UUID& rootID) {
    const auto id = UUID::random();
    const auto now = Date::now();
    // The owning process, so that a store open elsewhere leaves this run alone while it goes on.
    const auto owner = currentProcessOwner();
    WriterLock lock(writer_);
    sqlite::Statement insert(database_, "INSERT INTO scan_runs (id, root_id, started_at, status, phase, "
                                        "phase_started_at, owner_pid, owner_start_time, owner_boot_id) "
                                        "VALUES (?, ?, ?, 'running', 'inventory', ?, ?, ?, ?);");
    insert.bindAll(id, rootID, now, now, owner.processID, owner.startTime, owner.bootID);
    insert.stepDone();
    return id;
}

void SQLiteLibraryStore::updateScanRunPhase(const UUID& id, const std::string& phase) {
    WriterLock lock(writer_);
    sqlite::Statement update(
        database_,
        "UPDATE scan_runs SET phase = ?, phase_started_at = ? WHERE id = ? AND status = 'running';");
    update.bindAll(phase, Date::now(), id);
    update.stepDone();
}

void SQLiteLibraryStore::updateScanRunProgress(const UUID& id, std::int64_t processedCount,
                                               std::int64_t totalCount) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_,
                             "UPDATE scan_runs SET processed_count = ?, total_count = ? WHERE id = "
                             "? AND status = 'running';");
    update.bindAll(nonNegative32(processedCount), nonNegative32(totalCount), id);
    update.stepDone();
}

void SQLiteLibraryStore::finishScanRun(const UUID& id, const std::string& status, std::int64_t assetCount,
                                       std::int64_t trackCount, const std::vector<std::string>& diagnostics) {
    const auto now = Date::now();
    WriterLock lock(writer_);
    sqlite::Statement update(
        database_, "UPDATE scan_runs SET finished_at = ?, status = ?, phase = ?, phase_started_at = "
                   "?, asset_count = ?, track_count = ?, diagnostics = ? WHERE id = ?;");
    update.bindAll(now, status, status, now, libraryrows::clamped32(assetCount),
                   libraryrows::clamped32(trackCount), joinedLines(diagnostics), id);
    update.stepDone();
}

std::vector<ScanRunRecord> SQLiteLibraryStore::latestScanRuns(int limit) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT id, root_id, started_at, finished_at, status, phase, phase_started_at, "
                        "asset_count, track_count, processed_count, total_count, diagnostics FROM "
                        "scan_runs ORDER BY started_at DESC LIMIT ?;");
        query.bind(1, std::clamp(limit, 1, 100));
        std::vector<ScanRunRecord> runs;
        while (query.step()) {
            ScanRunRecord run;
            run.id = query.requiredUUID(0);
            run.rootID = query.requiredUUID(1);
            run.startedAt = query.date(2);
            run.finishedAt = query.optionalDate(3);
            run.status = query.requiredText(4);
            run.phase = query.text(5).value_or("unknown");
            run.phaseStartedAt = query.optionalDate(6);
            run.assetCount = query.int32(7);
            run.trackCount = query.int32(8);
            run.processedCount = query.int32(9);
            run.totalCount = query.int32(10);
            run.diagnostics = splitLines(query.text(11).value_or(""));
            runs.push_back(std::move(run));
        }
        return runs;
    });
}

bool SQLiteLibraryStore::hasCompletedScan(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT 1 FROM scan_runs WHERE root_id = ? AND status = 'completed' LIMIT 1;");
        query.bind(1, rootID);
        return query.step();
    });
}

bool SQLiteLibraryStore::hasCompletedScan(Date since) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT 1 FROM scan_runs WHERE status = 'completed' AND finished_at >= ? LIMIT 1;");
        query.bind(1, since);
        return query.step();
    });
}

// --- Scan state ---

SQLiteLibraryStore::LastScanState SQLiteLibraryStore::lastScanState(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        LastScanState state;
        {
            sqlite::Statement count(connection, kRootAssetCount);
            count.bind(1, rootID);
            if (count.step()) {
                const auto assets = static_cast<std::size_t>(std::max<std::int64_t>(count.int64(0), 0));
                state.knownAssets.reserve(assets);
                state.metadataCache.reserve(assets);
            }
        }
        // Unsorted, which spares SQLite a sort of every row: a file's regular row wins over its
        // cue-cut rows in whichever order they come.
        sqlite::Statement query(connection, kLastScanState);
        query.bind(1, rootID);
        const auto integer = [&](int column) -> std::optional<std::int64_t> {
            if (query.isNull(column)) return std::nullopt;
            return query.int32(column);
        };
        while (query.step()) {
            auto path = query.text(0);
            if (!path) continue;
            state.knownAssets.try_emplace(*path, LibraryAssetFileState{query.int64(1), query.date(2)});
            if (state.metadataCache.count(*path) != 0) continue;
            bool anyTechnical = false;
            for (int column = 3; column <= 8; ++column)
                anyTechnical = anyTechnical || !query.isNull(column);
            // A cue-cut track carries the sheet's tags, not the file's; an asset without tracks has
            // a NULL flag and counts as a regular file.
            if (query.int64(16) != 0) {
                if (anyTechnical) state.cueBackedPaths.insert(*path);
                continue;
            }
            // A file with a regular track as well is not counted as cut by a sheet.
            if (!state.cueBackedPaths.empty()) state.cueBackedPaths.erase(*path);

            ParsedAudioMetadata tags;
            if (anyTechnical) {
                AudioTechnicalMetadata technical;
                technical.codec = query.text(3);
                technical.durationSeconds = query.optionalReal(4);
                technical.bitrate = integer(5);
                technical.sampleRate = integer(6);
                technical.channels = integer(7);
                technical.bitsPerSample = integer(8);
                tags.technical = std::move(technical);
            }
            tags.title = query.text(9);
            tags.performer = query.text(10);
            tags.albumTitle = query.text(11);
            tags.albumArtist = query.text(12);
            tags.trackNumber = integer(13);
            tags.releaseYear = integer(14);
            tags.genre = MetadataNormalizer::nonPlaceholderGenre(query.text(15));
            tags.discNumber = integer(17);
            state.metadataCache.emplace(std::move(*path), std::move(tags));
        }
        sqlite::Statement sheets(connection, kCueSheetStates);
        sheets.bind(1, rootID);
        while (sheets.step())
            if (auto path = sheets.text(0))
                state.cueSheets[std::move(*path)] = LibraryAssetFileState{sheets.int64(1), sheets.date(2)};
        return state;
    });
}

void SQLiteLibraryStore::setCueSheetStates(
    const UUID& rootID, const std::unordered_map<std::string, LibraryAssetFileState>& states) {
    transaction([&] {
        sqlite::Statement clear(database_, "DELETE FROM scan_cue_sheets WHERE root_id = ?;");
        clear.bind(1, rootID);
        clear.stepDone();
        sqlite::Statement insert(database_,
                                 "INSERT INTO scan_cue_sheets (root_id, relative_path, byte_count, "
                                 "modification_time) VALUES (?, ?, ?, ?);");
        for (const auto& [path, state] : states) {
            insert.bindAll(rootID, path, state.byteCount, state.modificationDate);
            insert.stepDone();
            insert.reset();
        }
    });
}

int SQLiteLibraryStore::metadataCacheVersion() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT metadata_cache_version FROM library_state WHERE id = 1;");
        if (!query.step()) throw StoreError::corruptRow();
        return query.int32(0);
    });
}

void SQLiteLibraryStore::setMetadataCacheVersion(int version) {
    WriterLock lock(writer_);
    sqlite::Statement update(database_, "UPDATE library_state SET metadata_cache_version = ? WHERE id = 1;");
    update.bind(1, version);
    update.stepDone();
}

void SQLiteLibraryStore::resetUnresolvedEmbeddedArtworkAttempts() {
    writeArtworkColumns([&] {
        execute("UPDATE assets SET embedded_artwork_tried = 0 WHERE embedded_artwork_tried = 1 AND "
                "embedded_artwork_id IS NULL;");
    });
}

SQLiteLibraryStore::LibraryEntityCounts SQLiteLibraryStore::libraryEntityCounts() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection, "SELECT (SELECT COUNT(*) FROM assets), (SELECT COUNT(*) FROM logical_tracks), "
                        "(SELECT COUNT(*) FROM albums), (SELECT COUNT(*) FROM artists);");
        if (!query.step()) throw StoreError::corruptRow();
        return LibraryEntityCounts{query.int64(0), query.int64(1), query.int64(2), query.int64(3)};
    });
}

SQLiteLibraryStore::ReplacementCharacterCounts SQLiteLibraryStore::metadataReplacementCharacterCounts() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(
            connection,
            "SELECT\n"
            "    COALESCE(SUM(CASE WHEN instr(title, ?) > 0 OR instr(COALESCE(performer, ''), ?) > 0 OR "
            "instr(COALESCE(album_title, ''), ?) > 0 OR instr(COALESCE(album_artist, ''), ?) > 0 OR "
            "instr(COALESCE(genre, ''), ?) > 0 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN instr(title, ?) > 0 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN instr(COALESCE(performer, ''), ?) > 0 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN instr(COALESCE(album_title, ''), ?) > 0 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN instr(COALESCE(album_artist, ''), ?) > 0 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN instr(COALESCE(genre, ''), ?) > 0 THEN 1 ELSE 0 END), 0)\n"
            "FROM logical_tracks;");
        for (int position = 1; position <= 10; ++position)
            query.bind(position, "\xEF\xBF\xBD");
        if (!query.step()) throw StoreError::corruptRow();
        return ReplacementCharacterCounts{query.int64(0), query.int64(1), query.int64(2),
                                          query.int64(3), query.int64(4), query.int64(5)};
    });
}

} // namespace tolvar
