#include "Model/CanonicalMetadata.hpp"
#include "Model/DerivedEntities.hpp"

#include <gtest/gtest.h>

using namespace tolvar;

namespace {

struct TrackSpec {
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumArtist;
    std::optional<std::string> performer;
    std::optional<std::int64_t> year = std::nullopt;
    std::optional<std::string> genre = std::nullopt;
    std::int64_t disc = 1;
    std::optional<double> modified = std::nullopt; // the asset's modification time; no asset when absent
};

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
    EXPECT_EQ(night.releaseYear, 1999);
    EXPECT_EQ(night.genre, "Jazz");
    EXPECT_EQ(night.discCount, 2);
    EXPECT_EQ(night.addedAt, Date{300.0});
    const auto& solo = derived.albums[1];
    EXPECT_EQ(solo.id, CanonicalMetadata::albumID("Solo", std::nullopt));
    EXPECT_FALSE(solo.artistID);
    EXPECT_FALSE(solo.addedAt);
    EXPECT_EQ(solo.discCount, 0);
    EXPECT_EQ(names(derived), (std::vector<std::string>{"X"}));
}

TEST(DerivedEntities, TitlesThatDifferInCaseFormOneAlbumFromTheFirstKeyInCodePointOrder) {
    const auto derived = derivedEntities(library({
        {"blue", "Lake", std::nullopt, 2001},
        {"Blue", "Lake", std::nullopt, 1990},
    }));
    ASSERT_EQ(derived.albums.size(), 1u);
    EXPECT_EQ(derived.albums[0].title, "Blue");
    EXPECT_EQ(derived.albums[0].releaseYear, 1990);
}

TEST(DerivedEntities, EmptyStateDerivesNothing) {
    EXPECT_EQ(derivedEntities(LibraryScanResult{}), DerivedEntities{});
}

} // namespace
