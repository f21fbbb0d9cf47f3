#pragma once

#include "Model/LibraryModels.hpp"

#include <vector>

// The albums and artists that a library state implies. Albums and artists are never scanned: they
// follow from the tracks, and their identifiers come from names alone, so every consumer (the scan
// commit, the search index, the change computation) sees the same identifiers and values.
// Any thread: pure function.
namespace tolvar {

struct DerivedEntities {
    std::vector<LibraryArtist> artists;
    std::vector<LibraryAlbum> albums;

    friend bool operator==(const DerivedEntities&, const DerivedEntities&) = default;
};

// Reads only `assets` and `logicalTracks` of the state; never fails.
//
// Artists: the album artist of each track, else its performer, trimmed and non-empty, one per
// identity key, in case-insensitive name order. Albums: one per album identifier among the tracks with
// a non-empty trimmed album title, in code-point order of their grouping keys; the first track of an
// album with a positive year or a non-placeholder genre gives it, the disc count is the largest disc
// number and `addedAt` the newest modification date among its files.
DerivedEntities derivedEntities(const LibraryScanResult& state);

} // namespace tolvar
