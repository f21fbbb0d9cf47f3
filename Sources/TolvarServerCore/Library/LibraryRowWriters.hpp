#pragma once

#include "Model/LibraryModels.hpp"
#include "Store/SQLiteStatement.hpp"

#include <string>
#include <string_view>

// Statement texts and bindings of the asset and track rows, shared by the single-row writers, the
// commit's batched writes (one prepared statement reused for many rows) and the snapshot replacement.
// Only on the thread that holds the store's writer lock.
namespace tolvar::libraryrows {

inline constexpr std::string_view kAssetColumns =
    "id, root_id, relative_path, container, byte_count, modification_time, codec, duration_seconds, "
    "bitrate, sample_rate, channels, bits_per_sample, cue_backed";

inline constexpr std::string_view kUpsertAsset =
    "INSERT INTO assets (id, root_id, relative_path, container, byte_count, modification_time, codec, "
    "duration_seconds, bitrate, sample_rate, channels, bits_per_sample)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    root_id=excluded.root_id, relative_path=excluded.relative_path, container=excluded.container,\n"
    "    byte_count=excluded.byte_count, modification_time=excluded.modification_time,\n"
    "    codec=excluded.codec, duration_seconds=excluded.duration_seconds, bitrate=excluded.bitrate,\n"
    "    sample_rate=excluded.sample_rate, channels=excluded.channels, "
    "bits_per_sample=excluded.bits_per_sample;";

// Parameter 13 is the embedded-artwork attempt: 1 when the probe showed no picture, else 0.
inline constexpr std::string_view kInsertAsset =
    "INSERT INTO assets (id, root_id, relative_path, container, byte_count, modification_time, codec, "
    "duration_seconds, bitrate, sample_rate, channels, bits_per_sample, embedded_artwork_tried) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

inline constexpr std::string_view kUpsertTrack =
    "INSERT INTO logical_tracks (id, asset_id, disc_number, track_number, title, performer, album_title, "
    "album_artist, release_year, genre, segment_start, segment_end, is_virtual)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    asset_id=excluded.asset_id, disc_number=excluded.disc_number, track_number=excluded.track_number,\n"
    "    title=excluded.title, performer=excluded.performer, album_title=excluded.album_title,\n"
    "    album_artist=excluded.album_artist, release_year=excluded.release_year, genre=excluded.genre,\n"
    "    segment_start=excluded.segment_start, segment_end=excluded.segment_end, "
    "is_virtual=excluded.is_virtual;";

inline constexpr std::string_view kInsertTrack =
    "INSERT INTO logical_tracks (id, asset_id, disc_number, track_number, title, performer, album_title, "
    "album_artist, release_year, genre, segment_start, segment_end, is_virtual) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?);";

// The cue-sheet flag of every asset: 1 exactly when the asset has at least one track and all of its
// tracks are virtual, else 0. Only rows whose flag changes are written, and only assets that have a
// virtual track are grouped (an asset whose tracks are all ordinary sums to 0, never to its count);
// the flags left behind are those of clearing every flag and setting the grouped ones.
inline constexpr std::string_view kClearCueBacked =
    "UPDATE assets SET cue_backed = 0 WHERE cue_backed <> 0 AND "
    "id NOT IN (\n"
    "    SELECT asset_id FROM logical_tracks\n"
    "    WHERE asset_id IN (SELECT asset_id FROM logical_tracks "
    "WHERE is_virtual <> 0)\n"
    "    GROUP BY asset_id\n"
    "    HAVING COUNT(*) > 0 AND SUM(is_virtual) = COUNT(*)\n"
    ");";
inline constexpr std::string_view kSetCueBacked =
    "UPDATE assets SET cue_backed = 1 WHERE cue_backed <> 1 AND id "
    "IN (\n"
    "    SELECT asset_id FROM logical_tracks\n"
    "    WHERE asset_id IN (SELECT asset_id FROM logical_tracks "
    "WHERE is_virtual <> 0)\n"
    "    GROUP BY asset_id\n"
    "    HAVING COUNT(*) > 0 AND SUM(is_virtual) = COUNT(*)\n"
    ");";

// The same for the one asset bound as ?1, in one statement.
inline constexpr std::string_view kRecomputeCueBackedOf =
    "WITH flag(value) AS (\n"
    "    SELECT CASE WHEN COUNT(*) > 0 AND SUM(is_virtual) = COUNT(*) THEN 1 ELSE 0 END\n"
    "    FROM logical_tracks WHERE asset_id = ?1\n"
    ")\n"
    "UPDATE assets SET cue_backed = (SELECT value FROM flag)\n"
    "WHERE id = ?1 AND cue_backed <> (SELECT value FROM flag);";

// A 64-bit count or number bound as the 32-bit integer the columns are read back as. Values outside
// that range are clamped rather than wrapped, so a bogus tag never turns into a different number.
int clamped32(std::int64_t value);

// Binds parameters 1 to 12 of the asset statements; the statement is fresh or reset.
void bindAssetRow(sqlite::Statement& statement, const PhysicalAsset& asset);
// Binds parameters 1 to 13 of the track statements.
void bindTrackRow(sqlite::Statement& statement, const LogicalTrack& track);

// Console-only line ("[COMMIT] ...", "[CHURN] ..."), written whole with its line break.
void printConsoleLine(std::string_view line);

} // namespace tolvar::libraryrows
