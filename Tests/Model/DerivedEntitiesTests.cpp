/*
 * Checks how artists and albums are derived from the tracks and file dates of a scanned library. A
 * helper turns short track descriptions into a scan result, and the first tests compare its
 * derivation with hand-worked values. The last test keeps one library alive through a series of
 * edits and compares the incremental derivation with a full one after each. There the previous
 * result and its index must always describe the same state, so the order of the cases and of the
 * steps within a case matters.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Model/DerivedEntities.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tolvar;

namespace {

// The first three members have no default initializer and come first, so a row in a test names
// title, album artist and performer and may stop there.
struct TrackSpec {
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumArtist;
    std::optional<std::string> performer;
    std::optional<std::int64_t> year = std::nullopt;
    std::optional<std::string> genre = std::nullopt;
    std::int64_t disc = 1;
    std::optional<double> modified = std::nullopt; // the asset's modification time; no asset when absent
};

// Identifiers are random, so expectations can rest only on names, years, genres, discs and dates.
// Each track gets an assetID, but an asset is stored only when a modification time is given.
// Without one the assetID leads to nothing, which is how a track without a file date is made.
LibraryScanResult library(const std::vector<TrackSpec>& specs) {
    LibraryScanResult state;
    int number = 0;
    for (const TrackSpec& spec : specs) {
        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = UUID::random();
        track.title = "Track " + std::to_string(++number);
        track.albumTitle = spec.albumTitle;
        track.albumArtist = spec.albumArtist;
        track.performer = spec.performer;
        track.releaseYear = spec.year;
        track.genre = spec.genre;
        track.discNumber = spec.disc;
        state.logicalTracks.push_back(track);
        if (spec.modified) {
            PhysicalAsset asset;
            asset.id = track.assetID;
            asset.modificationDate = Date{*spec.modified};
            state.assets.push_back(asset);
        }
    }
    return state;
}

std::vector<std::string> names(const DerivedEntities& derived) {
    std::vector<std::string> out;
    for (const auto& artist : derived.artists)
        out.push_back(artist.name);
    return out;
}

TEST(DerivedEntities, ArtistsComeFromAlbumArtistElsePerformerInCaseInsensitiveOrder) {
    const auto derived = derivedEntities(library({
        {"A", "zeta", "Ignored Performer"},
        {std::nullopt, std::nullopt, "  Alpha \n"}, // no album title: still an artist
        {"B", "", "Performer Of Blank"},            // blank album artist: no artist, no fallback
        {"C", std::nullopt, std::nullopt},          // neither: no artist
        {"D", "Beta", std::nullopt},
        {"E", "ZETA", std::nullopt}, // same identity as "zeta"
    }));
    // Order ignores case: by code point "ZETA" would stand before "Alpha"-like lower-case names
    // differently, but here zeta sorts last and keeps the spelling of its first track. Alpha
    // appears trimmed.
    EXPECT_EQ(names(derived), (std::vector<std::string>{"Alpha", "Beta", "zeta"}));
    const auto& alpha = derived.artists.front();
    EXPECT_EQ(alpha.id, CanonicalMetadata::artistID("Alpha"));
    EXPECT_EQ(alpha.canonicalName, CanonicalMetadata::key("Alpha"));
    EXPECT_FALSE(alpha.mbid);
    EXPECT_EQ(alpha.enrichedFlags, 0);
}

TEST(DerivedEntities, AlbumsGroupByTitleAndCreditAndTakeFirstYearGenreAndNewestDate) {
    const auto derived = derivedEntities(library({
        {"Night", "X", std::nullopt, 0, std::string("unknown"), 1, 100.0},
        {"Night", "X", std::nullopt, 1999, std::string(" Jazz "), 2, 300.0},
        {"Night", "X", std::nullopt, 2005, std::string("Rock"), 1, 200.0},
        {"Night", "X ", std::nullopt, 1970, std::string("Pop"), 7, 900.0},   // same id, later key: dropped
        {"  ", "X", std::nullopt},                                           // blank title: no album
        {"Solo", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}, // album without artist
    }));
    ASSERT_EQ(derived.albums.size(), 2u);
    const auto& night = derived.albums[0];
    EXPECT_EQ(night.title, "Night");
    EXPECT_EQ(night.id, CanonicalMetadata::albumID("Night", std::string("X")));
    EXPECT_EQ(night.artistID, CanonicalMetadata::artistID("X"));
    // The first track offers year 0 and genre "unknown", which count as no value, so the second
    // supplies 1999 and " Jazz ", trimmed. The newest date of the three grouped tracks is 300. The
    // track credited to "X " would have brought disc 7 and date 900, so these values also prove
    // that it was not merged in.
    EXPECT_EQ(night.releaseYear, 1999);
    EXPECT_EQ(night.genre, "Jazz");
    EXPECT_EQ(night.discCount, 2);
    EXPECT_EQ(night.addedAt, Date{300.0});
    const auto& solo = derived.albums[1];
    EXPECT_EQ(solo.id, CanonicalMetadata::albumID("Solo", std::nullopt));
    EXPECT_FALSE(solo.artistID);
    EXPECT_FALSE(solo.addedAt);
    // A disc number of 0 is passed on as a count of 0 and is not raised to 1.
    EXPECT_EQ(solo.discCount, 0);
    // "X" and "X " give one artist, and the uncredited album adds none.
    EXPECT_EQ(names(derived), (std::vector<std::string>{"X"}));
}

TEST(DerivedEntities, TitlesThatDifferInCaseFormOneAlbumFromTheFirstKeyInCodePointOrder) {
    const auto derived = derivedEntities(library({
        {"blue", "Lake", std::nullopt, 2001},
        {"Blue", "Lake", std::nullopt, 1990},
    }));
    ASSERT_EQ(derived.albums.size(), 1u);
    // Upper-case B (U+0042) comes before lower-case b (U+0062), so the second track names the
    // album although it was added later. Its year comes along, and 2001 from the dropped key is
    // not used.
    EXPECT_EQ(derived.albums[0].title, "Blue");
    EXPECT_EQ(derived.albums[0].releaseYear, 1990);
}

TEST(DerivedEntities, EmptyStateDerivesNothing) {
    EXPECT_EQ(derivedEntities(LibraryScanResult{}), DerivedEntities{});
}

} // namespace

namespace {

// A change to some tracks of a library: which tracks, and what each becomes.
struct TrackChange {
    // An index into logicalTracks, which stays valid because the cases edit tracks in place and
    // never add or remove one.
    std::size_t position;
    std::function<void(LogicalTrack&)> edit;
};

struct IncrementalCase {
    std::string name;
    std::vector<TrackChange> changes;
    // These are track positions too, not indexes into the assets. The asset is found through the
    // assetID of the track.
    std::vector<std::size_t> touchedFiles; // their dates move on
    // False when the incremental derivation is expected to decline, which must also leave the
    // index unusable.
    bool derivable = true;
};

} // namespace

// Deriving a library again from the last derivation and the changed tracks gives exactly what the
// whole derivation gives, or declines; one case follows another, each from the state the last left.
TEST(DerivedEntities, DerivationAfterAChangeEqualsTheWholeDerivation) {
    auto state = library({
        {"Alpha", "Band", "Band", 0, "unknown", 1, 500}, // gives the album no year and no genre
        {"Alpha", "Band", "Band", 1999, "Rock", 2, 900}, // the first year and genre
        {"Alpha", "Band", "Band", 2005, "Pop", 1, 700},
        {"Beta", std::nullopt, "Solo", 2010, "Jazz", 1, 100},
        {"  Beta ", std::nullopt, "Solo", 2011, "Soul", 1, 200}, // same album, title written apart
        {"Gamma", "", "Other", {}, {}, 1, 300},                  // blank album artist
        {std::nullopt, std::nullopt, "Loner", {}, {}, 1, 100},
        {"Caf\u00E9", "Band", "Band", 1990, "Folk", 1, 400},   // composed
        {"Cafe\u0301", "Band", "Band", 1991, "Blues", 1, 450}, // decomposed: the same album
    });
    // The title is captured by copy, since the parameter is gone by the time the stored function
    // runs.
    const auto setAlbum = [](std::optional<std::string> title) {
        return [title](LogicalTrack& track) { track.albumTitle = title; };
    };
    // Each case builds on the edits before it, so reordering them changes what they test. The
    // first edits position 1 because position 0 has the genre "unknown" and so gives the album
    // none. The second puts 1980 on position 0, ahead of the 1999 that was the first usable year.
    // In the "ALPHA" case other tracks still say "Alpha" for the same band, so two keys share one
    // identifier and the derivation must decline.
    const std::vector<IncrementalCase> cases = {
        {"genre of the album's first track", {{1, [](LogicalTrack& t) { t.genre = "Metal"; }}}, {}},
        {"year appears on an earlier track", {{0, [](LogicalTrack& t) { t.releaseYear = 1980; }}}, {}},
        {"file date only", {{2, [](LogicalTrack&) {}}}, {2}},
        {"track moves to another album", {{2, setAlbum("Beta")}}, {}},
        {"album loses its last track", {{5, setAlbum("Delta")}}, {}},
        {"both spellings of an album leave it", {{7, setAlbum("Alpha")}, {8, setAlbum("Alpha")}}, {7, 8}},
        {"title trims to nothing", {{3, setAlbum("   ")}}, {}},
        {"album appears on a track without one", {{6, setAlbum("Epsilon")}}, {}},
        {"same album, other case: one identifier", {{0, setAlbum("ALPHA")}}, {}, false},
        {"artist credit changed", {{0, [](LogicalTrack& t) { t.albumArtist = "Band B"; }}}, {}, false},
        {"disc count grows", {{1, [](LogicalTrack& t) { t.discNumber = 4; }}}, {1}},
    };

    // Filled by the same call that produces the first result, so the two start out in step.
    AlbumDerivationIndex index;
    auto before = derivedEntities(state, index);
    // Later than the starting dates, which run from 100 to 900, and raised by 10 for each touched
    // file. The first one gets 2010, so a touched file always becomes the newest.
    double now = 2000;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::uint32_t> positions;
        std::vector<LogicalTrack> earlier;
        for (const auto& change : testCase.changes) {
            positions.push_back(static_cast<std::uint32_t>(change.position));
            // The copy has to be taken before the edit runs. The derivation needs the old values
            // to know which albums a track has left, and they can no longer be read from the state
            // afterwards.
            earlier.push_back(state.logicalTracks[change.position]);
            change.edit(state.logicalTracks[change.position]);
        }
        for (const auto file : testCase.touchedFiles)
            for (auto& asset : state.assets)
                if (asset.id == state.logicalTracks[file].assetID) asset.modificationDate = Date{now += 10};
        // Reads the live state, so it returns the dates already moved on above. An unknown asset
        // gives no date.
        const auto dateOf = [&](const UUID& id) -> std::optional<Date> {
            for (const auto& asset : state.assets)
                if (asset.id == id) return asset.modificationDate;
            return std::nullopt;
        };
        const auto incremental =
            derivedEntitiesAfterChange(before, index, state.logicalTracks, positions, earlier, dateOf);
        // Uses the overload without an index, so the reference result leaves the incremental
        // bookkeeping untouched.
        const auto whole = derivedEntities(state);
        if (!testCase.derivable) {
            EXPECT_FALSE(incremental);
            EXPECT_FALSE(index.usable);
            // After a decline neither the old result nor the index fits the edited tracks, so both
            // are rebuilt together before the next case.
            before = derivedEntities(state, index);
            continue;
        }
        // Stops the whole test on failure: the result is dereferenced next, and the later cases
        // would have no sound starting point.
        ASSERT_TRUE(incremental);
        EXPECT_EQ(*incremental, whole);
        // Only the result is carried over here. The index is not rebuilt, so the next case also
        // tests that the incremental call kept it up to date.
        before = *incremental;
    }
}
