#include "Library/LastScanState.hpp"
#include "Library/LibraryRowWriters.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

// Scan runs (one row per scan of a root, moved through phases and closed with a status) and the
// store reads that feed or summarise a scan: the last scan's state, the tag-cache version, totals.
namespace tolvar {

namespace {

// The last scan's state is read as two passes over whole tables, joined in memory: a join looks up
// every file's tracks by index, which at 100,000 files reads pages out of order far beyond the page
// cache and took seconds where the two passes take a fraction of one.
constexpr std::string_view kLastScanAssets =
    "SELECT id, relative_path, byte_count, modification_time, codec, duration_seconds, bitrate, "
    "sample_rate, channels, bits_per_sample FROM assets WHERE root_id = ?;";

constexpr std::string_view kLastScanTracks =
    "SELECT asset_id, title, performer, album_title, album_artist, track_number, release_year, genre, "
    "is_virtual, disc_number FROM logical_tracks;";

// Without tags only the files cut by a sheet need the tracks, and those are few.
constexpr std::string_view kLastScanFileStates =
    "SELECT relative_path, byte_count, modification_time, codec IS NOT NULL OR duration_seconds IS NOT NULL "
    "OR bitrate IS NOT NULL OR sample_rate IS NOT NULL OR channels IS NOT NULL OR bits_per_sample IS NOT "
    "NULL FROM assets WHERE root_id = ?;";

constexpr std::string_view kLastScanCutFiles =
    "SELECT a.relative_path, a.codec IS NOT NULL OR a.duration_seconds IS NOT NULL OR a.bitrate IS NOT NULL "
    "OR a.sample_rate IS NOT NULL OR a.channels IS NOT NULL OR a.bits_per_sample IS NOT NULL\n"
    "FROM assets a WHERE a.root_id = ? AND a.id IN (SELECT asset_id FROM logical_tracks WHERE is_virtual != "
    "0)\n"
    "AND NOT EXISTS (SELECT 1 FROM logical_tracks r WHERE r.asset_id = a.id AND r.is_virtual = 0);";

constexpr std::string_view kRootAssetCount = "SELECT COUNT(*) FROM assets WHERE root_id = ?;";
constexpr std::string_view kRootHoldsAssets = "SELECT EXISTS (SELECT 1 FROM assets WHERE root_id = ?);";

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

// The sheets the root's last whole-root scan linked, with their sizes and times.
void readCueSheetStates(sqlite3* connection, const UUID& rootID, SQLiteLibraryStore::LastScanState& state) {
    sqlite::Statement sheets(connection, kCueSheetStates);
    sheets.bind(1, rootID);
    while (sheets.step())
        if (auto path = sheets.text(0))
            state.cueSheets[std::move(*path)] = LibraryAssetFileState{sheets.int64(1), sheets.date(2)};
}

} // namespace

// --- Runs ---

UUID SQLiteLibraryStore::beginScanRun(const UUID& rootID) {
    const auto id = UUID::random();
    const auto now = Date::now();
    // The owning process, so that a store open elsewhere leaves this run alone while it goes on.
    const auto owner = currentProcessOwner();
    WriterLock lock(writer_);
    writeOwedScanRunEnds();
    sqlite::Statement insert(database_, "INSERT INTO scan_runs (id, root_id, started_at, status, phase, "
                                        "phase_started_at, owner_pid, owner_start_time, owner_boot_id) "
                                        "VALUES (?, ?, ?, 'running', 'inventory', ?, ?, ?, ?);");
    insert.bindAll(id, rootID, now, now, owner.processID, owner.startTime, owner.bootID);
    insert.stepDone();
    return id;
}

void SQLiteLibraryStore::updateScanRunPhase(const UUID& id, const std::string& phase) {
    WriterLock lock(writer_);
    writeOwedScanRunEnds();
    sqlite::Statement update(
        database_,
        "UPDATE scan_runs SET phase = ?, phase_started_at = ? WHERE id = ? AND status = 'running';");
    update.bindAll(phase, Date::now(), id);
    update.stepDone();
}

void SQLiteLibraryStore::updateScanRunProgress(const UUID& id, std::int64_t processedCount,
                                               std::int64_t totalCount) {
    WriterLock lock(writer_);
    writeOwedScanRunEnds();
    sqlite::Statement update(database_,
                             "UPDATE scan_runs SET processed_count = ?, total_count = ? WHERE id = "
                             "? AND status = 'running';");
    update.bindAll(nonNegative32(processedCount), nonNegative32(totalCount), id);
    update.stepDone();
}

void SQLiteLibraryStore::finishScanRun(const UUID& id, const std::string& status, std::int64_t assetCount,
                                       std::int64_t trackCount, const std::vector<std::string>& diagnostics) {
    ScanRunEnd end{Date::now(), status, libraryrows::clamped32(assetCount),
                   libraryrows::clamped32(trackCount), joinedLines(diagnostics)};
    WriterLock lock(writer_);
    writeOwedScanRunEnds();
    try {
        writeScanRunEnd(id, end);
    } catch (...) {
        // The run has ended all the same (a full disk refuses the row): it reads so from now on and
        // its row is written as soon as a write fits.
        oweScanRunEnd(id, std::move(end));
        throw;
    }
    settleScanRunEnd(id);
}

std::vector<ScanRunRecord> SQLiteLibraryStore::latestScanRuns(int limit) {
    // Whoever looks at the runs finds the ends a full disk refused written once there is room
    // again, unless a write is under way (a look never waits for one).
    std::unordered_map<UUID, ScanRunEnd> owed;
    if (scanRunEndsOwed_) {
        WriterLock lock(writer_, std::try_to_lock);
        if (lock.owns_lock()) writeOwedScanRunEnds();
        // Taken before the rows are read: an end written meanwhile is then in one or the other.
        std::lock_guard owedLock(owedScanRunEndsMutex_);
        owed = owedScanRunEnds_;
    }
    auto found = withReader([&](sqlite3* connection) {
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
    // The ends a full disk refused, as they are.
    for (auto& run : found) {
        const auto owedEnd = owed.find(run.id);
        if (owedEnd == owed.end()) continue;
        const auto& end = owedEnd->second;
        run.finishedAt = end.finishedAt;
        run.status = end.status;
        run.phase = end.status;
        run.phaseStartedAt = end.finishedAt;
        run.assetCount = end.assetCount;
        run.trackCount = end.trackCount;
        run.diagnostics = splitLines(end.diagnostics);
    }
    return found;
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

namespace {

// One per asset row of the root, in row order; the tags come from the file's regular track.
struct StoredFile {
    std::string path;
    std::optional<AudioTechnicalMetadata> technical;
    std::optional<ParsedAudioMetadata> regularTags;
    bool cut = false; // has a track cut by a sheet
};

struct StoredFiles {
    std::vector<StoredFile> files;
    std::unordered_map<UUID, std::size_t> byID;
};

std::optional<std::int64_t> optionalInteger(const sqlite::Statement& query, int column) {
    if (query.isNull(column)) return std::nullopt;
    return query.int32(column);
}

// Room for every asset of the root, counted first, so that the tables grow once.
void reserveForRoot(sqlite3* connection, const UUID& rootID, SQLiteLibraryStore::LastScanState& state,
                    StoredFiles& stored) {
    sqlite::Statement count(connection, kRootAssetCount);
    count.bind(1, rootID);
    if (!count.step()) return;
    const auto assets = static_cast<std::size_t>(std::max<std::int64_t>(count.int64(0), 0));
    state.knownAssets.reserve(assets);
    state.metadataCache.reserve(assets);
    stored.files.reserve(assets);
    stored.byID.reserve(assets);
}

// The root's asset rows: their file states into `state`, their technical metadata into `stored`.
void readRootFiles(sqlite3* connection, const UUID& rootID, SQLiteLibraryStore::LastScanState& state,
                   StoredFiles& stored) {
    sqlite::Statement assets(connection, kLastScanAssets);
    assets.bind(1, rootID);
    while (assets.step()) {
        auto path = assets.text(1);
        const auto id = assets.uuid(0);
        if (!path || !id) continue;
        state.knownAssets.try_emplace(*path, LibraryAssetFileState{assets.int64(2), assets.date(3)});
        StoredFile file;
        bool anyTechnical = false;
        for (int column = 4; column <= 9; ++column)
            anyTechnical = anyTechnical || !assets.isNull(column);
        if (anyTechnical) {
            AudioTechnicalMetadata technical;
            technical.codec = assets.text(4);
            technical.durationSeconds = assets.optionalReal(5);
            technical.bitrate = optionalInteger(assets, 6);
            technical.sampleRate = optionalInteger(assets, 7);
            technical.channels = optionalInteger(assets, 8);
            technical.bitsPerSample = optionalInteger(assets, 9);
            file.technical = std::move(technical);
        }
        file.path = std::move(*path);
        stored.byID.try_emplace(*id, stored.files.size());
        stored.files.push_back(std::move(file));
    }
}

// The tags of each file's first regular track, and which files a sheet cuts.
void readRegularTags(sqlite3* connection, StoredFiles& stored) {
    sqlite::Statement tracks(connection, kLastScanTracks);
    while (tracks.step()) {
        const auto id = tracks.uuid(0);
        if (!id) continue;
        const auto found = stored.byID.find(*id);
        if (found == stored.byID.end()) continue; // another root's
        auto& file = stored.files[found->second];
        // A cue-cut track carries the sheet's tags, not the file's.
        if (tracks.int64(8) != 0) {
            file.cut = true;
            continue;
        }
        if (file.regularTags) continue; // the first regular track holds the file's tags
        ParsedAudioMetadata tags;
        tags.title = tracks.text(1);
        tags.performer = tracks.text(2);
        tags.albumTitle = tracks.text(3);
        tags.albumArtist = tracks.text(4);
        tags.trackNumber = optionalInteger(tracks, 5);
        tags.releaseYear = optionalInteger(tracks, 6);
        tags.genre = MetadataNormalizer::nonPlaceholderGenre(tracks.text(7));
        tags.discNumber = optionalInteger(tracks, 9);
        file.regularTags = std::move(tags);
    }
}

void fillMetadataCache(std::vector<StoredFile>& files, SQLiteLibraryStore::LastScanState& state) {
    for (auto& file : files) {
        if (state.metadataCache.count(file.path) != 0) continue; // the path's first regular file counts
        // A file with a regular track as well is not counted as cut by a sheet; a file without
        // tracks counts as a regular one without tags.
        if (file.cut && !file.regularTags) {
            if (file.technical) state.cueBackedPaths.insert(std::move(file.path));
            continue;
        }
        if (!state.cueBackedPaths.empty()) state.cueBackedPaths.erase(file.path);
        ParsedAudioMetadata tags = file.regularTags ? std::move(*file.regularTags) : ParsedAudioMetadata{};
        tags.technical = std::move(file.technical);
        state.metadataCache.emplace(std::move(file.path), std::move(tags));
    }
}

} // namespace

SQLiteLibraryStore::LastScanState SQLiteLibraryStore::lastScanState(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        LastScanState state;
        StoredFiles stored;
        reserveForRoot(connection, rootID, state, stored);
        readRootFiles(connection, rootID, state, stored);
        if (!stored.files.empty()) readRegularTags(connection, stored);
        fillMetadataCache(stored.files, state);
        readCueSheetStates(connection, rootID, state);
        return state;
    });
}

bool SQLiteLibraryStore::holdsAssets(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement holds(connection, kRootHoldsAssets);
        holds.bind(1, rootID);
        return holds.step() && holds.int64(0) != 0;
    });
}

SQLiteLibraryStore::LastScanState SQLiteLibraryStore::lastScanFileStates(const UUID& rootID) {
    return withReader([&](sqlite3* connection) {
        LastScanState state;
        {
            sqlite::Statement count(connection, kRootAssetCount);
            count.bind(1, rootID);
            if (count.step())
                state.knownAssets.reserve(
                    static_cast<std::size_t>(std::max<std::int64_t>(count.int64(0), 0)));
        }
        {
            sqlite::Statement assets(connection, kLastScanFileStates);
            assets.bind(1, rootID);
            while (assets.step()) {
                auto path = assets.text(0);
                if (!path) continue;
                const bool anyTechnical = assets.int64(3) != 0;
                const auto [known, added] = state.knownAssets.try_emplace(
                    std::move(*path), LibraryAssetFileState{assets.int64(1), assets.date(2)});
                if (added && !anyTechnical) state.untrustedPaths.insert(known->first);
            }
        }
        // Files whose every track is cut by a sheet keep no tags of their own.
        sqlite::Statement cut(connection, kLastScanCutFiles);
        cut.bind(1, rootID);
        while (cut.step()) {
            auto path = cut.text(0);
            if (!path) continue;
            if (cut.int64(1) != 0) state.cueBackedPaths.insert(*path);
            state.untrustedPaths.insert(std::move(*path));
        }
        readCueSheetStates(connection, rootID, state);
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
