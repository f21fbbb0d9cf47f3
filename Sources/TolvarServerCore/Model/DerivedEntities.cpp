/*
 * Derives a library's artists and albums from its tracks, either from scratch or by redoing just
 * the albums that changed tracks touch. A full run collects artists first, because albums look up
 * their artist among them. Each grouping key gets a slot number that outlives sorting, and the
 * index ties tracks, keys and listed albums to slots. A change moves tracks between slots,
 * accumulates the touched slots again and puts their albums back in key order. Both routes must
 * form keys and accumulate tracks alike, or their results drift apart.
 */
#include "Model/DerivedEntities.hpp"

#include "Model/CanonicalMetadata.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Platform/Text.hpp"

#include <unicode/ucol.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tolvar {

namespace {

// Keeps title and credit apart inside one key, so that "ab" with "c" and "a" with "bc" stay
// different albums. Splitting a key skips exactly one byte after the title, so this must remain a
// single byte.
constexpr std::string_view kUnitSeparator = "\x1F";

struct CollatorCloser {
    void operator()(UCollator* collator) const noexcept { ucol_close(collator); }
};

// A case-insensitive, accent-sensitive collator of the root locale, one per thread (ICU collators
// are not to be shared between threads while they compare).
UCollator* caseInsensitiveCollator() {
    // Opened on a thread's first call and closed when that thread ends. A failed opening is
    // remembered as null, so the thread does not try again.
    thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorCloser> made(ucol_open("", &status));
        if (U_FAILURE(status)) return std::unique_ptr<UCollator, CollatorCloser>();
        // Secondary strength ignores case but not accents: "ECHO" and "Echo" get equal keys,
        // "Cafe" and "Café" do not.
        ucol_setStrength(made.get(), UCOL_SECONDARY);
        return made;
    }();
    return collator.get();
}

// The collation key of a name; names compare by their keys' bytes. Without a collator (ICU data
// missing) the folded text stands in.
std::string collationKey(std::string_view name) {
    UCollator* collator = caseInsensitiveCollator();
    if (collator == nullptr) return text::lowercased(name);
    const std::u32string scalars = text::toUTF32(name);
    std::u16string units;
    units.reserve(scalars.size());
    for (const char32_t c : scalars) {
        if (c >= 0x10000) {
            // ICU takes UTF-16, so a scalar beyond the basic plane becomes a surrogate pair.
            // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD800 + 0x3D = 0xD83D, its low
            // ten bits 0xDC00 + 0x200 = 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    // A first guess at the size: five units get 36 bytes. ICU reports the length it needs even
    // when the buffer is too small, so a second pass with that length fits.
    std::string key(units.size() * 4 + 16, '\0');
    for (;;) {
        const int32_t length =
            ucol_getSortKey(collator, units.data(), static_cast<int32_t>(units.size()),
                            reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        if (length <= static_cast<int32_t>(key.size())) {
            // The reported length counts the terminating zero. A length of 0, which ICU returns on
            // an error, is raised to 1 first, so the key becomes empty instead of the size
            // wrapping around.
            key.resize(static_cast<std::size_t>(std::max(length, 1)) - 1); // drop the terminating 0
            return key;
        }
        key.resize(static_cast<std::size_t>(length));
    }
}

// The album artist credit of a track: its album artist when tagged (even blank), else its performer.
const std::optional<std::string>& artistCredit(const LogicalTrack& track) {
    // Both branches are members of the track, so the result is a reference into it and must not
    // outlive it.
    return track.albumArtist ? track.albumArtist : track.performer;
}

// Running facts of one album while its tracks are visited in library order. The order matters:
// key, year and genre come from the first track that supplies them, while the disc count and date
// are maxima.
struct AlbumAccumulator {
    std::uint32_t slot = 0; // its place before sorting
    std::string key;        // as first seen
    std::optional<std::int64_t> year;
    std::optional<std::string> genre;
    std::int64_t discCount = 0;
    std::optional<Date> newestModificationDate;
};

// Works in three passes: distinct credits in library order, a sort by collation key, then one
// artist per identifier. The spelling that survives is therefore the first in sorted order, and
// among equal sort keys the first in the library.
std::vector<LibraryArtist> deriveArtists(const std::vector<LogicalTrack>& tracks) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;     // NFC forms
    std::unordered_set<std::string_view> raw; // credits as tagged, to trim and compose each once
    for (const LogicalTrack& track : tracks) {
        const auto& credit = artistCredit(track);
        // The set holds views into the tracks' own strings, which works because the tracks stay
        // unchanged for the whole call.
        if (!credit || !raw.insert(*credit).second) continue;
        std::string name = text::trimmed(*credit);
        if (name.empty()) continue;
        if (seen.insert(text::nfc(name)).second) names.push_back(std::move(name));
    }

    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        order.emplace_back(collationKey(names[i]), i);
    // Stability decides between names with equal keys: if "ECHO" precedes "Echo" in the library it
    // stays ahead, and since both hash to the same identifier, "ECHO" is the one kept below.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<LibraryArtist> artists;
    std::unordered_set<UUID> ids;
    for (const auto& [key, index] : order) {
        const std::string& name = names[index];
        const UUID id = CanonicalMetadata::artistID(name);
        if (!ids.insert(id).second) continue;
        artists.push_back(LibraryArtist::make(id, name, CanonicalMetadata::key(name), std::nullopt,
                                              std::nullopt, 0, CanonicalMetadata::isCollectionCredit(name)));
    }
    return artists;
}

// The album of an accumulator, whose key is (title, U+001F, credit).
LibraryAlbum albumOf(const AlbumAccumulator& accumulator,
                     const std::unordered_map<std::string, UUID>& artistByIdentityKey) {
    const auto separator = accumulator.key.find(kUnitSeparator);
    std::string title = accumulator.key.substr(0, separator);
    std::string artistText = accumulator.key.substr(separator + 1);
    // A missing credit and an empty one look the same in the key, and both give an album without
    // an artist name.
    const std::optional<std::string> artistName =
        artistText.empty() ? std::nullopt : std::optional<std::string>(artistText);
    LibraryAlbum album;
    album.id = CanonicalMetadata::albumID(title, artistName);
    album.title = std::move(title);
    // The lookup uses the identity key, not the spelling, so an album credited to "Echo" finds the
    // artist listed as "ECHO". Without a match the album keeps no artist identifier.
    if (artistName) {
        if (const auto artist = artistByIdentityKey.find(CanonicalMetadata::identityKey(*artistName));
            artist != artistByIdentityKey.end())
            album.artistID = artist->second;
    }
    album.discCount = accumulator.discCount;
    album.releaseYear = accumulator.year;
    album.genre = accumulator.genre;
    album.addedAt = accumulator.newestModificationDate;
    return album;
}

// What one track adds to its album.
void accumulate(AlbumAccumulator& album, const LogicalTrack& track, const std::optional<Date>& date) {
    if (!album.year && track.releaseYear && *track.releaseYear > 0) album.year = track.releaseYear;
    if (!album.genre) album.genre = MetadataNormalizer::nonPlaceholderGenre(track.genre);
    // The highest disc number seen stands for the count: tracks on discs 1, 3 and 3 give 3.
    album.discCount = std::max(album.discCount, track.discNumber);
    if (date && (!album.newestModificationDate ||
                 date->secondsSince1970 > album.newestModificationDate->secondsSince1970))
        album.newestModificationDate = date;
}

// The key a track groups under as first seen (trimmed title, U+001F, credit), or nothing.
std::optional<std::string> groupingKey(const LogicalTrack& track) {
    if (!track.albumTitle) return std::nullopt;
    std::string key = text::trimmed(*track.albumTitle);
    if (key.empty()) return std::nullopt;
    key += kUnitSeparator;
    // The credit goes in untrimmed, just as in accumulateAlbums. If the two differed, a changed
    // track would open a new slot instead of joining its album.
    if (const auto& credit = artistCredit(track)) key += *credit;
    return key;
}

// The albums' accumulators in order of first sight, each with its composed key; with `index`, the
// slot of every track.
std::vector<std::pair<std::string, AlbumAccumulator>> accumulateAlbums(const LibraryScanResult& state,
                                                                       AlbumDerivationIndex* index) {
    std::unordered_map<UUID, Date> assetDates;
    for (const PhysicalAsset& asset : state.assets)
        assetDates.emplace(asset.id, asset.modificationDate);

    constexpr std::size_t kNoAlbum = static_cast<std::size_t>(-1);
    std::unordered_map<std::string, std::size_t> accumulatorByKey;    // NFC key -> index
    std::unordered_map<std::string, std::size_t> accumulatorByRawKey; // title and credit as tagged
    std::vector<std::pair<std::string, AlbumAccumulator>> accumulators;
    if (index) index->slotOfTrack.assign(state.logicalTracks.size(), AlbumDerivationIndex::kNoSlot);
    for (std::size_t position = 0; position < state.logicalTracks.size(); ++position) {
        const LogicalTrack& track = state.logicalTracks[position];
        if (!track.albumTitle) continue;
        const auto& credit = artistCredit(track);
        std::string rawKey = *track.albumTitle;
        rawKey += kUnitSeparator;
        if (credit) rawKey += *credit;
        // Entered as having no album until a title proves otherwise, so a blank title is also
        // remembered and not trimmed again for every track that carries it.
        auto [known, firstSight] = accumulatorByRawKey.emplace(std::move(rawKey), kNoAlbum);
        if (firstSight) {
            std::string title = text::trimmed(*track.albumTitle);
            if (!title.empty()) {
                std::string key = std::move(title);
                key += kUnitSeparator;
                if (credit) key += *credit;
                std::string canonicalKey = text::nfc(key);
                // Different raw keys can meet here: "Blue" and "Blue " with the same credit trim
                // to one key and share one accumulator. The size passed is the index the new entry
                // will get.
                auto [found, inserted] = accumulatorByKey.emplace(canonicalKey, accumulators.size());
                if (inserted) {
                    AlbumAccumulator fresh;
                    // Equals the entry's index at this moment. The index list is sorted later, and
                    // this number is then the only link back to the tracks' slots.
                    fresh.slot = static_cast<std::uint32_t>(accumulators.size());
                    fresh.key = std::move(key);
                    accumulators.emplace_back(std::move(canonicalKey), std::move(fresh));
                }
                known->second = found->second;
            }
        }
        if (known->second == kNoAlbum) continue;
        if (index) index->slotOfTrack[position] = static_cast<std::uint32_t>(known->second);
        // Taken only after a possible insertion above, since growing the vector would invalidate
        // an earlier reference.
        AlbumAccumulator& album = accumulators[known->second].second;
        const auto date = assetDates.find(track.assetID);
        accumulate(album, track, date == assetDates.end() ? std::nullopt : std::optional<Date>(date->second));
    }
    return accumulators;
}

// Groups the tracks, sorts the groups by composed key and turns each into an album. With an index
// it also records the slot data that a later partial update relies on.
std::vector<LibraryAlbum> deriveAlbums(const LibraryScanResult& state,
                                       const std::vector<LibraryArtist>& artists,
                                       AlbumDerivationIndex* index) {
    std::unordered_map<std::string, UUID> artistByIdentityKey;
    for (const LibraryArtist& artist : artists)
        artistByIdentityKey.emplace(CanonicalMetadata::identityKey(artist.name), artist.id);
    auto accumulators = accumulateAlbums(state, index);
    if (index) {
        // Keys are stored by slot, not by list position, so they stay valid after the sort below.
        index->slotKeys.resize(accumulators.size());
        for (const auto& [canonicalKey, accumulator] : accumulators)
            index->slotKeys[accumulator.slot] = canonicalKey;
    }
    // Composed keys are unique here, so no ties arise. The order is plain byte order, and
    // withTouchedAlbumsAgain searches by the same comparison.
    std::sort(accumulators.begin(), accumulators.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<LibraryAlbum> albums;
    std::unordered_set<UUID> ids;
    bool shared = false;
    for (const auto& [canonicalKey, accumulator] : accumulators) {
        auto album = albumOf(accumulator, artistByIdentityKey);
        // Grouping keeps case apart but identifiers do not: "Blue" and "blue" with one credit are
        // two slots with one identifier. "Blue" sorts first and is listed; the other is skipped.
        if (!ids.insert(album.id).second) {
            shared = true;
            continue;
        }
        if (index) {
            // Grows in step with the album list, so that entry i is the slot of album i.
            index->slotOfAlbum.push_back(accumulator.slot);
            index->slotOfAlbumID.emplace(album.id, accumulator.slot);
        }
        albums.push_back(std::move(album));
    }
    if (index) {
        for (std::uint32_t slot = 0; slot < index->slotKeys.size(); ++slot)
            index->slotByKey.emplace(index->slotKeys[slot], slot);
        index->artistByIdentityKey = std::move(artistByIdentityKey);
        // A skipped album has a slot but no place in the list, so a partial update could not tell
        // when it should appear. Such a library is always derived in full.
        index->usable = !shared;
    }
    return albums;
}

} // namespace

DerivedEntities derivedEntities(const LibraryScanResult& state) {
    DerivedEntities result;
    result.artists = deriveArtists(state.logicalTracks);
    result.albums = deriveAlbums(state, result.artists, nullptr);
    return result;
}

DerivedEntities derivedEntities(const LibraryScanResult& state, AlbumDerivationIndex& index) {
    // Emptied first because deriveAlbums appends to the index and its map insertions keep entries
    // already there.
    index = AlbumDerivationIndex{};
    DerivedEntities result;
    result.artists = deriveArtists(state.logicalTracks);
    result.albums = deriveAlbums(state, result.artists, &index);
    return result;
}

namespace {

// The slots the changed tracks leave and join, each once in ascending order; a key not seen
// before gets a new slot. The index then places the changed tracks in their new slots.
std::vector<std::uint32_t> moveChangedTracks(AlbumDerivationIndex& index,
                                             const std::vector<LogicalTrack>& next,
                                             const std::vector<std::uint32_t>& positions) {
    std::vector<std::uint32_t> touched;
    for (const auto position : positions) {
        // The slot being left counts as touched too, since its year, genre, disc count or date may
        // have come from this track.
        if (const auto slot = index.slotOfTrack[position]; slot != AlbumDerivationIndex::kNoSlot)
            touched.push_back(slot);
        auto slot = AlbumDerivationIndex::kNoSlot;
        if (const auto key = groupingKey(next[position])) {
            auto canonicalKey = text::nfc(*key);
            // A new key takes the next free number, the size of the key list, before the key is
            // appended there; this keeps the two lookups inverse to each other. Slots are not
            // reused: an emptied one keeps its key, and a track returning to that key gets the old
            // number.
            const auto [found, inserted] =
                index.slotByKey.emplace(canonicalKey, static_cast<std::uint32_t>(index.slotKeys.size()));
            if (inserted) index.slotKeys.push_back(std::move(canonicalKey));
            slot = found->second;
            touched.push_back(slot);
        }
        index.slotOfTrack[position] = slot;
    }
    // A track that stays in its album adds the same slot twice. With slots 0 to 2 known, a track
    // moving from 2 to a new key yields 2 and 3.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    return touched;
}

// The touched albums accumulated again over the whole library, in its order, by slot.
struct TouchedAlbums {
    // Both vectors are indexed by slot. A touched slot whose accumulator stays empty has lost its
    // last track, and its album disappears.
    std::vector<std::optional<AlbumAccumulator>> accumulators;
    std::vector<char> isTouched;
};

// Visits the whole library because a departed track cannot be subtracted from a maximum or from a
// first-seen value. Asset dates are asked for only where a track lies in a touched slot.
TouchedAlbums accumulateTouched(const AlbumDerivationIndex& index, const std::vector<LogicalTrack>& next,
                                const std::vector<std::uint32_t>& touched,
                                const std::function<std::optional<Date>(const UUID&)>& assetDate) {
    TouchedAlbums albums{std::vector<std::optional<AlbumAccumulator>>(index.slotKeys.size()),
                         std::vector<char>(index.slotKeys.size(), 0)};
    for (const auto slot : touched)
        albums.isTouched[slot] = 1;
    for (std::size_t position = 0; position < next.size(); ++position) {
        const auto slot = index.slotOfTrack[position];
        if (slot == AlbumDerivationIndex::kNoSlot || !albums.isTouched[slot]) continue;
        const auto& track = next[position];
        auto& accumulator = albums.accumulators[slot];
        if (!accumulator) {
            accumulator.emplace();
            accumulator->slot = slot;
            // A track with a slot has a grouping key, provided the library differs from the
            // indexed one only at the changed positions.
            accumulator->key = *groupingKey(track);
        }
        accumulate(*accumulator, track, assetDate(track.assetID));
    }
    return albums;
}

// The albums of the touched slots leave the list; those that still have tracks come back in key
// order, provided no other album holds their identifier.
std::optional<DerivedEntities> withTouchedAlbumsAgain(const DerivedEntities& before,
                                                      AlbumDerivationIndex& index,
                                                      const std::vector<std::uint32_t>& touched,
                                                      const TouchedAlbums& albums,
                                                      std::uint32_t slotCountBefore) {
    DerivedEntities after;
    // Copied as they are; the caller has already checked that no changed track has a different
    // credit.
    after.artists = before.artists;
    after.albums.reserve(before.albums.size() + touched.size());
    std::vector<std::uint32_t> slotOfAlbum;
    slotOfAlbum.reserve(before.albums.size() + touched.size());
    for (std::size_t i = 0; i < before.albums.size(); ++i) {
        const auto slot = index.slotOfAlbum[i];
        if (slot < slotCountBefore && albums.isTouched[slot]) {
            // Frees the identifier before the album returns. A mere genre change keeps title and
            // credit, hence the identifier, and the insertion below would otherwise fail on the
            // album's own old entry.
            index.slotOfAlbumID.erase(before.albums[i].id);
            continue;
        }
        after.albums.push_back(before.albums[i]);
        slotOfAlbum.push_back(slot);
    }
    for (const auto slot : touched) {
        if (!albums.accumulators[slot]) continue;
        auto album = albumOf(*albums.accumulators[slot], index.artistByIdentityKey);
        // Fails when another slot owns the identifier, as when one track of "Blue" is retitled
        // "blue" while others stay. The change is then given up.
        if (!index.slotOfAlbumID.emplace(album.id, slot).second) return std::nullopt;
        const auto& key = index.slotKeys[slot];
        // With keys A and C in slots 0 and 1, a new B in slot 2 lands at offset 1 and the slots
        // read 0, 2, 1.
        const auto at = std::lower_bound(
            slotOfAlbum.begin(), slotOfAlbum.end(), key,
            [&](std::uint32_t other, const std::string& wanted) { return index.slotKeys[other] < wanted; });
        // Computed before the insertion, which invalidates the iterator; the same offset then
        // keeps albums and slots aligned.
        const auto offset = at - slotOfAlbum.begin();
        slotOfAlbum.insert(at, slot);
        after.albums.insert(after.albums.begin() + offset, std::move(album));
    }
    index.slotOfAlbum = std::move(slotOfAlbum);
    return after;
}

} // namespace

// Updates an earlier result for the tracks at the given positions, whose former values come in the
// same order. Returns nothing when the change cannot be applied piecemeal; the earlier result is
// untouched, but past the first check the index stays unusable until a full derivation refills it.
std::optional<DerivedEntities>
derivedEntitiesAfterChange(const DerivedEntities& before, AlbumDerivationIndex& index,
                           const std::vector<LogicalTrack>& next, const std::vector<std::uint32_t>& positions,
                           const std::vector<LogicalTrack>& earlier,
                           const std::function<std::optional<Date>(const UUID&)>& assetDate) {
    if (!index.usable || index.slotOfTrack.size() != next.size() || positions.size() != earlier.size() ||
        index.slotOfAlbum.size() != before.albums.size())
        return std::nullopt;
    index.usable = false; // until the index describes `next`
    // The artists follow from the credits in library order alone: unchanged credits, same artists.
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (positions[i] >= next.size() || artistCredit(earlier[i]) != artistCredit(next[positions[i]]))
            return std::nullopt;

    // Read before the move below, which may append new slots.
    const auto slotCountBefore = static_cast<std::uint32_t>(index.slotKeys.size());
    const auto touched = moveChangedTracks(index, next, positions);
    const auto albums = accumulateTouched(index, next, touched, assetDate);
    auto after = withTouchedAlbumsAgain(before, index, touched, albums, slotCountBefore);
    // The index has already been altered at this point, so it must not be marked usable again.
    if (!after) return std::nullopt;
    index.usable = true;
    return after;
}

} // namespace tolvar
