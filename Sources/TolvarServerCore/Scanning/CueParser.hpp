#pragma once

#include "Model/CueError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The cue-sheet parser: from a sheet's decoded text to its indexed tracks and album values. Only TRACK,
// TITLE, PERFORMER, REM DATE, REM GENRE and INDEX 01 lines are read; every other line is ignored.
// Any thread: pure functions.
namespace tolvar::CueParser {

// One indexed track.
struct Entry {
    std::int64_t number = 0;
    std::string title;
    std::optional<std::string> performer;
    double startSeconds = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The values given before the first track, and the sheet's date and genre.
struct SheetMetadata {
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumArtist;
    std::optional<std::int64_t> releaseYear;
    std::optional<std::string> genre;

    friend bool operator==(const SheetMetadata&, const SheetMetadata&) = default;
};

struct Sheet {
    std::vector<Entry> entries; // in the order of their INDEX 01 lines
    SheetMetadata metadata;
};

// Throws CueError::invalidIndex (a malformed INDEX 01 time of a titled track) or
// CueError::noIndexedTracks.
Sheet parseSheet(std::string_view text);
std::vector<Entry> parse(std::string_view text);

} // namespace tolvar::CueParser
