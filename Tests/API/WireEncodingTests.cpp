/*
 * Holds the direct encoder, wire::encode and wire::reply, to the exact text of the tree writer,
 * which first builds a Json value with toJSON and then prints it. The tree writer serves as the
 * reference and no expected text is spelled out, so a change of format has to be made on both
 * sides. The builders fill records with awkward text and numbers, and the tests compare full,
 * empty and failing responses.
 */
#include "API/WireEncoding.hpp"
#include "HTTP/JSONReplies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvar {
namespace {

// Every member present, with text that needs escaping, and every optional absent.
AlbumSnapshot fullAlbum() {
    AlbumSnapshot album;
    album.id = UUID::random();
    // Mixes what JSON must escape (quote, backslash, control characters) with what it need not
    // (slash, 0x7f), plus characters of two, three and four UTF-8 bytes.
    album.title = "AC/DC \"Live\"\\\n\t\x01\x7f Été 夜曲 \xF0\x9F\x8E\xB5";
    album.artistName = "Björk";
    album.artistID = UUID::random();
    album.artworkID = UUID::random();
    album.discCount = 2;
    album.releaseYear = -1;
    // Present but empty, which must be written as an empty string and not dropped like an absent
    // value.
    album.genre = "";
    album.addedAt = "2024-03-05T07:08:09.123Z";
    album.mbid = "mb/id";
    album.enrichedArtworkID = UUID::random();
    album.enrichedReleaseYear = 1999;
    album.enrichedFlags = 15;
    // The largest signed 64-bit value. It would lose digits if it passed through a double, which
    // is exact only up to 2^53.
    album.suggestionFlags = 9223372036854775807;
    return album;
}

TrackSnapshot fullTrack() {
    LogicalTrack source;
    source.id = UUID::random();
    source.assetID = UUID::random();
    source.title = "Track\b\f\r";
    source.performer = "Perf/ormer";
    source.albumTitle = "  Album  ";
    source.albumArtist = "Album Artist";
    source.discNumber = 1;
    source.trackNumber = -3;
    // Not exactly 0.3: the sum is 0.30000000000000004 and needs all 17 digits to read back as the
    // same double.
    source.segmentStartSeconds = 0.1 + 0.2;
    source.segmentEndSeconds = 1e21;
    source.isVirtual = true;
    return TrackSnapshot(source, UUID::random(), UUID::random());
}

// Lists hold two or more entries, rich and bare ones side by side, so both the separators and the
// left-out members are exercised.
TEST(WireEncodingTests, WritesWhatTheTreeWriterWrites) {
    PhysicalAsset asset;
    asset.id = UUID::random();
    asset.cueBacked = true;
    asset.container = AudioContainer::dsf;
    asset.technical = AudioTechnicalMetadata{"dsd", 240.0, 5644800, 2822400, 2, 1};
    PhysicalAsset bare;
    bare.id = UUID::random();
    bare.technical = AudioTechnicalMetadata{};
    LibraryArtist artist;
    artist.id = UUID::random();
    artist.name = "Name";
    artist.canonicalName = "name";
    artist.mbid = "x";
    artist.enrichedArtworkID = UUID::random();
    artist.isCollectionCredit = true;
    LogicalTrack plain;
    plain.id = UUID::random();
    plain.assetID = UUID::random();
    plain.segmentStartSeconds = 30;

    SnapshotResponse full;
    full.serverRevision = 42;
    full.assets = {AssetSnapshot(asset), AssetSnapshot(bare), AssetSnapshot(PhysicalAsset{})};
    full.tracks = {fullTrack(), TrackSnapshot(plain, std::nullopt, std::nullopt)};
    full.artists = {ArtistSnapshot(artist, UUID::random(), 3), ArtistSnapshot(LibraryArtist{}, std::nullopt, std::nullopt)};
    full.albums = {fullAlbum(), AlbumSnapshot(LibraryAlbum{}, std::nullopt)};
    full.nextPageCursor = "abc_-";
    full.facets = SnapshotFacets(AlbumFacets{{{1999, 3}, {2000, 1}}, {{"Jazz/Funk", 2}}});
    full.recentlyAddedAlbums = std::vector<AlbumSnapshot>{fullAlbum()};
    full.syncCursor = "xyz";
    const SnapshotResponse empty;
    // Facets and recent albums are set but hold nothing. That differs from the empty response,
    // where they are unset and so left out altogether.
    SnapshotResponse emptyLists = empty;
    emptyLists.facets = SnapshotFacets{};
    emptyLists.recentlyAddedAlbums = std::vector<AlbumSnapshot>{};

    for (const SnapshotResponse* response : std::initializer_list<const SnapshotResponse*>{&full, &empty, &emptyLists}) {
        EXPECT_EQ(wire::encode(*response), replies::wireJSON(response->toJSON()));
        EXPECT_EQ(wire::reply(200, *response).body, replies::encoded(200, *response).body);
    }

    // The totals are set apart from the lists, 10000 and 0 beside two albums and two artists, so
    // an encoder that wrote list sizes instead would fail.
    EntityListResponse list;
    list.serverRevision = 7;
    list.albums = full.albums;
    list.artists = full.artists;
    list.totalAlbums = 10000;
    list.totalArtists = 0;
    EXPECT_EQ(wire::encode(list), replies::wireJSON(list.toJSON()));
    EXPECT_EQ(wire::encode(EntityListResponse{}), replies::wireJSON(EntityListResponse{}.toJSON()));
}

TEST(WireEncodingTests, NumbersComeOutAsTheTreeWriterWritesThem) {
    // Picks values where number formatting tends to change: signed zero, whole numbers, 15 digits
    // against 16 around 1e15, the smallest positive double, and NaN and infinity, for which JSON
    // has no number.
    for (const double value : {0.0, -0.0, 30.0, -7.0, 240.5, 0.1 + 0.2, 1e14, 999999999999999.0, 1e15, 1e16,
                               -1e15, 1e21, 5e-324, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(value);
        LogicalTrack track;
        track.segmentStartSeconds = value;
        // The negated end time puts each value through with both signs in one pass.
        track.segmentEndSeconds = -value;
        SnapshotResponse response;
        response.tracks = {TrackSnapshot(track, std::nullopt, std::nullopt)};
        EXPECT_EQ(wire::encode(response), replies::wireJSON(response.toJSON()));
    }
}

TEST(WireEncodingTests, TextThatIsNotUTF8FailsLikeTheTreeWriter) {
    SnapshotResponse response;
    response.albums = {fullAlbum()};
    // 0xC3 opens a two-byte sequence and the text ends right after it, so the title is cut off in
    // mid-character.
    response.albums[0].title = "bad \xC3";
    EXPECT_THROW(replies::wireJSON(response.toJSON()), json::JsonError);
    EXPECT_THROW(wire::encode(response), json::JsonError);
    // Where encode throws, reply catches the failure and answers 500, even though 200 was asked
    // for, with the same body as the tree writer's reply.
    const auto reply = wire::reply(200, response);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, replies::encoded(200, response).body);
}

} // namespace
} // namespace tolvar
