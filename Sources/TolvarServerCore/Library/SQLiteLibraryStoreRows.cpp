/*
 * Turns assets and tracks into database rows, reads assets back and decides whether a scanned file
 * differs from its stored row. The upserts take the writer lock, prepare a statement and hand it
 * to a bind helper that fills the placeholders by position; the asset queries go through
 * withReader and assetFromRow. The comparisons touch no database: assetMatches gives the yes or no
 * with some tolerance, and assetDiff words the differences by stricter tests, so the two can
 * disagree on small changes.
 */
#include "Library/LibraryRowWriters.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

// Asset and track rows: the writers, the asset reader and the comparisons that tell a changed file
// from an unchanged one.
namespace tolvar {

namespace libraryrows {

// Values outside the 32-bit range stick to the nearest limit instead of wrapping: 3000000000
// becomes 2147483647.
int clamped32(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

namespace {

// A missing value is stored as NULL, not as 0, so "unknown" stays distinct from a real zero.
void bindOptional32(sqlite::Statement& statement, int position, const std::optional<std::int64_t>& value) {
    if (value)
        statement.bind(position, clamped32(*value));
    else
        statement.bind(position, nullptr);
}

} // namespace

// Positions 1 to 12 must keep step with the placeholders of the statement passed in, which is
// kUpsertAsset in upsertAssetRow. Reordering either side alone would put values into the wrong
// columns.
void bindAssetRow(sqlite::Statement& statement, const PhysicalAsset& asset) {
    statement.bind(1, asset.id);
    statement.bind(2, asset.rootID);
    statement.bind(3, asset.relativePath);
    statement.bind(4, asset.container.rawValue());
    statement.bind(5, asset.byteCount);
    statement.bind(6, asset.modificationDate);
    // An asset without technical data binds the same values as one whose technical data is
    // default-constructed, so the row cannot tell the two apart. technicalMatches allows for this.
    // The object is a named local because `technical` may refer to it until the last bind.
    const AudioTechnicalMetadata none;
    const auto& technical = asset.technical ? *asset.technical : none;
    statement.bind(7, technical.codec);
    statement.bind(8, technical.durationSeconds);
    bindOptional32(statement, 9, technical.bitrate);
    bindOptional32(statement, 10, technical.sampleRate);
    bindOptional32(statement, 11, technical.channels);
    bindOptional32(statement, 12, technical.bitsPerSample);
}

// The 13 positions must follow the placeholder order of kUpsertTrack. Disc, track and year are
// clamped to 32 bits, while the segment bounds are bound as they are.
void bindTrackRow(sqlite::Statement& statement, const LogicalTrack& track) {
    statement.bind(1, track.id);
    statement.bind(2, track.assetID);
    statement.bind(3, clamped32(track.discNumber));
    statement.bind(4, clamped32(track.trackNumber));
    statement.bind(5, track.title);
    statement.bind(6, track.performer);
    statement.bind(7, track.albumTitle);
    statement.bind(8, track.albumArtist);
    bindOptional32(statement, 9, track.releaseYear);
    statement.bind(10, track.genre);
    statement.bind(11, track.segmentStartSeconds);
    statement.bind(12, track.segmentEndSeconds);
    statement.bind(13, track.isVirtual);
}

// The line break joins the text before the single write, and the function's one mutex covers write
// and flush, so lines printed here by several threads do not mix. The flush makes a line appear at
// once even when stdout is a pipe or a file.
void printConsoleLine(std::string_view line) {
    static std::mutex mutex;
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

} // namespace libraryrows

namespace {

// Missing and empty text count as different; two missing texts are equal.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

// The shortest decimal text that reads back to the same double; whole numbers end in ".0".
std::string shortestDecimal(double value) {
    char buffer[64];
    // Fixed notation for every plausible time, as a date's seconds are usually written.
    const auto format = std::abs(value) < 1e16 ? std::chars_format::fixed : std::chars_format::general;
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // 1700000000 becomes "1700000000.0", while 1700000000.25 and "1e+16" stay as they are.
    // Infinity and NaN get no suffix.
    if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Missing parts show as "-" or -1: codec flac, 180.04 seconds, no bitrate, 44100, 2 and 16 give
// "flac/180.0/-1/44100/2/16". The duration is rounded to a tenth, so two slightly different
// durations can print alike.
std::string technicalSummary(const std::optional<AudioTechnicalMetadata>& technical) {
    if (!technical) return "nil";
    const auto integer = [](const std::optional<std::int64_t>& value) {
        return std::to_string(value.value_or(-1));
    };
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.1f", technical->durationSeconds.value_or(-1.0));
    return technical->codec.value_or("-") + "/" + duration + "/" + integer(technical->bitrate) + "/" +
           integer(technical->sampleRate) + "/" + integer(technical->channels) + "/" +
           integer(technical->bitsPerSample);
}

// Unlike technicalMatches, this tells absent technical data from present but empty data.
bool technicalEqualExactly(const std::optional<AudioTechnicalMetadata>& a,
                           const std::optional<AudioTechnicalMetadata>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

} // namespace

// --- Writers ---

void SQLiteLibraryStore::upsertAssetRow(const PhysicalAsset& asset) {
    WriterLock lock(writer_);
    sqlite::Statement statement(database_, libraryrows::kUpsertAsset);
    libraryrows::bindAssetRow(statement, asset);
    statement.stepDone();
}

void SQLiteLibraryStore::upsertTrackRow(const LogicalTrack& track) {
    WriterLock lock(writer_);
    sqlite::Statement statement(database_, libraryrows::kUpsertTrack);
    libraryrows::bindTrackRow(statement, track);
    statement.stepDone();
}

// --- Reading ---

std::optional<PhysicalAsset> SQLiteLibraryStore::asset(const UUID& rootID, const std::string& relativePath) {
    return withReader([&](sqlite3* connection) -> std::optional<PhysicalAsset> {
        sqlite::Statement query(connection,
                                "SELECT " + std::string(libraryrows::kAssetColumns) +
                                    " FROM assets WHERE root_id = ? AND relative_path = ? LIMIT 1;");
        // Both values are needed, since the same relative path can occur under several roots.
        query.bindAll(rootID, relativePath);
        // No row gives nothing; a failing step throws (the fast paths must not take it for "not stored").
        if (!query.step()) return std::nullopt;
        return assetFromRow(query);
    });
}

std::vector<PhysicalAsset> SQLiteLibraryStore::queryAssets() {
    return withReader([&](sqlite3* connection) {
        sqlite::Statement query(connection, "SELECT " + std::string(libraryrows::kAssetColumns) +
                                                " FROM assets ORDER BY relative_path;");
        std::vector<PhysicalAsset> assets;
        while (query.step()) {
            auto asset = assetFromRow(query);
            // One unreadable row fails the whole listing, so a caller never takes a shortened list
            // for the full one.
            if (!asset) throw StoreError::corruptRow();
            assets.push_back(std::move(*asset));
        }
        return assets;
    });
}

// --- Comparisons ---

bool SQLiteLibraryStore::trackContentMatches(const LogicalTrack& a, const LogicalTrack& b) {
    // The track's id and assetID are left out, so a track with the same content under a new
    // identifier still matches.
    return a.discNumber == b.discNumber && a.trackNumber == b.trackNumber &&
           text::canonicallyEqual(a.title, b.title) && sameText(a.performer, b.performer) &&
           sameText(a.albumTitle, b.albumTitle) && sameText(a.albumArtist, b.albumArtist) &&
           a.releaseYear == b.releaseYear && sameText(a.genre, b.genre) &&
           a.segmentStartSeconds == b.segmentStartSeconds && a.segmentEndSeconds == b.segmentEndSeconds &&
           a.isVirtual == b.isVirtual;
}

// Absent data equals data with nothing filled in, because bindAssetRow stores both alike;
// otherwise such a file could look changed on every comparison.
bool SQLiteLibraryStore::technicalMatches(const std::optional<AudioTechnicalMetadata>& a,
                                          const std::optional<AudioTechnicalMetadata>& b) {
    if (!a && !b) return true;
    if (!a) return b->isEmpty();
    if (!b) return a->isEmpty();
    return *a == *b;
}

// The asset's own id is not compared. With nothing stored, the answer is false, so a new file
// counts as changed.
bool SQLiteLibraryStore::assetMatches(const std::optional<PhysicalAsset>& stored,
                                      const PhysicalAsset& scanned) {
    if (!stored) return false;
    if (stored->byteCount != scanned.byteCount || stored->rootID != scanned.rootID ||
        !text::canonicallyEqual(stored->relativePath, scanned.relativePath) ||
        stored->container != scanned.container || !technicalMatches(stored->technical, scanned.technical))
        return false;
    // Times less than 2 ms apart count as the same: 100.000 and 100.001 match, 100.000 and 100.003
    // do not.
    return std::abs(stored->modificationDate.secondsSince1970 - scanned.modificationDate.secondsSince1970) <
           0.002;
}

// Sizes of 100 and 120 with times 5 and 6.5 give "byte 100->120; mtime 5.0->6.5".
std::string SQLiteLibraryStore::assetDiff(const PhysicalAsset& stored, const PhysicalAsset& scanned) {
    std::vector<std::string> parts;
    if (stored.byteCount != scanned.byteCount)
        parts.push_back("byte " + std::to_string(stored.byteCount) + "->" +
                        std::to_string(scanned.byteCount));
    // No 2 ms allowance here, so a shift that assetMatches accepts can still be listed.
    if (stored.modificationDate != scanned.modificationDate)
        parts.push_back("mtime " + shortestDecimal(stored.modificationDate.secondsSince1970) + "->" +
                        shortestDecimal(scanned.modificationDate.secondsSince1970));
    if (!technicalEqualExactly(stored.technical, scanned.technical))
        parts.push_back("tech " + technicalSummary(stored.technical) + " -> " +
                        technicalSummary(scanned.technical));
    // Reached when the assets differ only in something not examined here, such as root, path or
    // container, or not at all.
    if (parts.empty()) return "unknown-diff";
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : "; ") + part;
    return joined;
}

} // namespace tolvar
