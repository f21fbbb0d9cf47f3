#pragma once

#include "Model/LibraryModels.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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

// What a derivation learnt about its library's albums, so that a library that differs from it in a
// few tracks can be derived again without reading every track's names. A slot is one grouping key.
struct AlbumDerivationIndex {
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    std::vector<std::uint32_t> slotOfTrack; // per track, in library order
    std::vector<std::string> slotKeys;      // composed grouping keys
    std::unordered_map<std::string, std::uint32_t> slotByKey;
    std::vector<std::uint32_t> slotOfAlbum; // per derived album
    std::unordered_map<UUID, std::uint32_t> slotOfAlbumID;
    std::unordered_map<std::string, UUID> artistByIdentityKey;
    // False when two grouping keys gave one album identifier: which of them wins depends on all
    // the keys, so such a library is only derived whole.
    bool usable = false;
};

// As above, and describes the albums in `index`.
DerivedEntities derivedEntities(const LibraryScanResult& state, AlbumDerivationIndex& index);

// The derivation of `next`, computed from `before` (derived from the earlier library `index`
// describes) when the two libraries have the same number of tracks and differ only in the tracks at
// `positions` (their earlier values in `earlier`, same order) and in the dates of those tracks'
// files. `assetDate` gives a file's date in `next`. Updates `index` to describe `next`. Nothing when
// the change cannot be derived this way (an artist credit changed, an identifier shared by two
// albums); `index` is then unusable.
std::optional<DerivedEntities>
derivedEntitiesAfterChange(const DerivedEntities& before, AlbumDerivationIndex& index,
                           const std::vector<LogicalTrack>& next, const std::vector<std::uint32_t>& positions,
                           const std::vector<LogicalTrack>& earlier,
                           const std::function<std::optional<Date>(const UUID&)>& assetDate);

} // namespace tolvar
