/*
 * Pins down how library records, the paging cursor and scan runs look as JSON. Two helpers,
 * trackWith and runOf, build source records with fresh random identifiers; the tests pass sources
 * through the snapshot constructors or scanRunPayload and compare the result with expectations
 * written out by hand or derived from the same source. Cases sit in tables whose names go to
 * SCOPED_TRACE, so a failure tells which row broke. The tests share no state and can run in any
 * order.
 */
#include "API/LibraryWireRecords.hpp"
#include "API/ScanRunPayload.hpp"
#include "Model/CanonicalMetadata.hpp"
#include "Platform/Base64.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using json::Json;

// The year and genre are set on purpose: a track snapshot must not write them, and a test could
// not show that with a source that had neither.
LogicalTrack trackWith(std::optional<std::string> albumTitle, std::optional<std::string> albumArtist,
                       std::optional<std::string> performer) {
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = UUID::random();
    track.title = "Song";
    track.albumTitle = std::move(albumTitle);
    track.albumArtist = std::move(albumArtist);
    track.performer = std::move(performer);
    track.releaseYear = 1999;
    track.genre = "Rock";
    return track;
}

// Expected identifiers come from the same CanonicalMetadata functions, so this pins which tags
// feed them, not the UUID values. The album artist names the album's artist and the performer
// stands in when it is absent: with "Anna" and "Bob" the album artist is Anna and the track artist
// Bob. There is no fallback the other way, so an album artist alone leaves the track artist empty.
TEST(TrackSnapshotTests, DerivesAlbumAndArtistIdentifiersFromTheTags) {
    using CanonicalMetadata::albumID;
    using CanonicalMetadata::artistID;
    // An expectation of std::nullopt means the snapshot must carry no such identifier. A blank
    // album title gives none, while an empty performer still yields the identifier of the empty
    // name.
    struct Case {
        const char* name;
        LogicalTrack track;
        std::optional<UUID> album;
        std::optional<UUID> trackArtist;
        std::optional<UUID> albumArtist;
    };
    const Case cases[] = {
        {"padded title, performer only", trackWith("  Blue Lake \n", std::nullopt, "Anna"),
         albumID("Blue Lake", std::string("Anna")), artistID("Anna"), artistID("Anna")},
        {"empty title", trackWith("", "Anna", "Anna"), std::nullopt, artistID("Anna"), artistID("Anna")},
        {"white-space title", trackWith(" \t", "Anna", "Bob"), std::nullopt, artistID("Bob"), artistID("Anna")},
        {"no artists", trackWith("Blue Lake", std::nullopt, std::nullopt), albumID("Blue Lake", std::nullopt),
         std::nullopt, std::nullopt},
        {"album artist only", trackWith("Blue Lake", "Anna", std::nullopt), albumID("Blue Lake", std::string("Anna")),
         std::nullopt, artistID("Anna")},
        {"empty performer still names an artist", trackWith(std::nullopt, std::nullopt, ""), std::nullopt,
         artistID(""), artistID("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackSnapshot snapshot(c.track, std::nullopt, std::nullopt);
        EXPECT_EQ(snapshot.albumID, c.album);
        EXPECT_EQ(snapshot.trackArtistID, c.trackArtist);
        EXPECT_EQ(snapshot.albumArtistID, c.albumArtist);
        EXPECT_EQ(snapshot.albumTitle, c.track.albumTitle); // as stored, spaces kept
        const Json written = snapshot.toJSON();
        // trackWith filled in both values, so their absence shows that the record drops them, not
        // that there was nothing to write.
        EXPECT_FALSE(written.contains("releaseYear"));
        EXPECT_FALSE(written.contains("genre"));
    }
}

// An unset optional must vanish from the JSON instead of appearing as null. The key lists are
// exact, so a new member that is written by default fails here until it is added to its list.
TEST(WireRecordTests, AbsentOptionalsAreLeftOutAndNothingIsNull) {
    const std::pair<const char*, Json> written[] = {
        {"album", AlbumSnapshot(LibraryAlbum{}, std::nullopt).toJSON()},
        {"track", TrackSnapshot(trackWith(std::nullopt, std::nullopt, std::nullopt), std::nullopt, std::nullopt)
                      .toJSON()},
        {"artist", ArtistSnapshot(LibraryArtist{}, std::nullopt, std::nullopt).toJSON()},
        {"asset", AssetSnapshot(PhysicalAsset{}).toJSON()},
        {"snapshot", SnapshotResponse{}.toJSON()},
        {"info", ServerInfoResponse{}.toJSON()},
        {"changes", ChangeResponse{}.toJSON()},
    };
    // Rows pair with the table above by position, so a new record needs a row at the same index in
    // both. The keys stand in alphabetical order because the vectors are compared in order, as
    // items() yields them.
    const std::pair<const char*, std::vector<std::string>> expectedKeys[] = {
        {"album", {"discCount", "enrichedFlags", "id", "suggestionFlags", "title"}},
        {"track", {"discNumber", "id", "isVirtual", "playbackAssetID", "segmentStartSeconds", "title", "trackNumber"}},
        {"artist", {"canonicalName", "enrichedFlags", "id", "isCollectionCredit", "name"}},
        {"asset", {"byteCount", "container", "cueBacked", "id"}},
        {"snapshot", {"albums", "artists", "assets", "serverRevision", "tracks"}},
        {"info",
         {"albumCount", "apiVersion", "artistCount", "assetCount", "hostName", "libraryRevision",
          "serverInstanceID", "serverVersion", "trackCount"}},
        {"changes", {"changes", "serverRevision"}},
    };
    for (std::size_t i = 0; i < std::size(written); ++i) {
        SCOPED_TRACE(written[i].first);
        std::vector<std::string> keys;
        for (const auto& [key, value] : written[i].second.items()) {
            keys.push_back(key);
            EXPECT_FALSE(value.is_null()) << key;
        }
        EXPECT_EQ(keys, expectedKeys[i].second);
    }
}

// Covers three things in turn: values copied from the source, a round trip through fromJSON, and
// the refusal of malformed input.
TEST(WireRecordTests, EntityRecordsCopyTheirSourcesAndReadBackStrictly) {
    LibraryAlbum album;
    album.id = UUID::random();
    album.title = "Blue Lake";
    album.artistID = UUID::random();
    // Seconds since 1970 with a fraction: 1709596800 is midnight on 5 March 2024, and the
    // remaining 25689.123 seconds are 7 h 8 min 9.123 s. The milliseconds must survive in the
    // text.
    album.addedAt = Date{1709622489.123};
    album.releaseYear = 1995;
    album.enrichedFlags = 5;
    const AlbumSnapshot albumSnapshot(album, std::string("Anna"));
    EXPECT_EQ(albumSnapshot.addedAt, "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(AlbumSnapshot::fromJSON(albumSnapshot.toJSON()), albumSnapshot);

    LibraryArtist artist;
    artist.id = UUID::random();
    artist.name = "Anna";
    artist.canonicalName = "anna";
    const UUID representative = UUID::random();
    // Without enriched artwork the representative picture becomes the avatar. Once
    // enrichedArtworkID is set it wins over the representative, and it is also reported on its own
    // as enrichedImageID.
    EXPECT_EQ(ArtistSnapshot(artist, representative, 0).avatarArtworkID, representative);
    artist.enrichedArtworkID = UUID::random();
    const ArtistSnapshot enriched(artist, representative, std::nullopt);
    EXPECT_EQ(enriched.avatarArtworkID, artist.enrichedArtworkID);
    EXPECT_EQ(enriched.enrichedImageID, artist.enrichedArtworkID);
    EXPECT_EQ(ArtistSnapshot::fromJSON(enriched.toJSON()), enriched);

    PhysicalAsset asset;
    asset.id = UUID::random();
    // A word that is easy to find. Searching the whole dump for it below proves that the path does
    // not leak under any key, which a check of one member could not.
    asset.relativePath = "secret/path.flac";
    asset.cueBacked = true;
    asset.technical = AudioTechnicalMetadata{"flac", 12.5, std::nullopt, 44100, 2, 16};
    const Json assetJSON = AssetSnapshot(asset).toJSON();
    EXPECT_EQ(assetJSON["cueBacked"], true);
    EXPECT_EQ(assetJSON.dump().find("secret"), std::string::npos);
    EXPECT_EQ(assetJSON["id"], asset.id.uuidString());

    // Apart from the last, these rows are a minimal valid album with one thing wrong, so a refusal
    // can be put down to that one thing. Null counts as no value for a required member, numbers in
    // quotes are not converted, and a wrongly typed optional is an error, not an absent value.
    const struct {
        const char* name;
        Json body;
    } bad[] = {
        {"missing title", Json{{"id", album.id.uuidString()}, {"discCount", 1}, {"enrichedFlags", 0}, {"suggestionFlags", 0}}},
        {"null title", Json{{"id", album.id.uuidString()}, {"title", nullptr}, {"discCount", 1}, {"enrichedFlags", 0},
                            {"suggestionFlags", 0}}},
        {"text count", Json{{"id", album.id.uuidString()}, {"title", "x"}, {"discCount", "1"}, {"enrichedFlags", 0},
                            {"suggestionFlags", 0}}},
        {"bad identifier", Json{{"id", "nope"}, {"title", "x"}, {"discCount", 1}, {"enrichedFlags", 0},
                                {"suggestionFlags", 0}}},
        {"optional of wrong type", Json{{"id", album.id.uuidString()}, {"title", "x"}, {"discCount", 1},
                                        {"enrichedFlags", 0}, {"suggestionFlags", 0}, {"releaseYear", "1995"}}},
        {"not an object", Json::array()},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(AlbumSnapshot::fromJSON(c.body), json::JsonError);
    }
}

// The token is base64url text around a JSON object with a generation and an offset. The generation
// may be negative, as -7 shows, but the offset may not.
TEST(SnapshotCursorTests, TokensRoundTripAndMalformedOnesAreRefused) {
    const SnapshotCursor cursor{42, 1000};
    const std::string token = cursor.encoded();
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(SnapshotCursor::decode(token), cursor);
    // Padding is optional on input. The outer % 4 matters when the length is already a multiple of
    // four: a token of 42 characters gets 2 signs, one of 44 gets (4 - 0) % 4 = 0 instead of 4.
    EXPECT_EQ(SnapshotCursor::decode(token + std::string((4 - token.size() % 4) % 4, '=')), cursor);
    // Member order does not matter.
    EXPECT_EQ(SnapshotCursor::decode(base64::encodeURL(R"({"offset":3,"generation":-7})")),
              (SnapshotCursor{-7, 3}));

    // The first bad character replaces a good one, so the length stays right and the alphabet
    // alone is at fault. In the 4k+1 row the JSON has 27 bytes, which encode to 36 characters; the
    // added "A" makes 37, and a lone last character holds 6 bits, too few for a byte.
    const struct {
        const char* name;
        std::string token;
    } invalid[] = {
        {"empty", ""},
        {"outside the alphabet", token.substr(0, 4) + "*" + token.substr(5)},
        {"length 4k+1", base64::encodeURL(R"({"generation":1,"offset":2})") + "A"},
        {"no offset", base64::encodeURL(R"({"generation":1})")},
        {"negative offset", base64::encodeURL(R"({"generation":1,"offset":-1})")},
        {"fractional offset", base64::encodeURL(R"({"generation":1,"offset":1.5})")},
        {"not JSON", base64::encodeURL("generation=1")},
    };
    // A bad token gives std::nullopt and must not throw, unlike the fromJSON calls above.
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SnapshotCursor::decode(c.token), std::nullopt);
    }
}

// Times are in seconds on the same scale as the test's clock. Leaving out finish or phaseStart
// leaves that date unset, which the payload has to handle.
ScanRunRecord runOf(std::string status, double start, std::optional<double> finish, std::int64_t processed,
                    std::int64_t total, std::optional<double> phaseStart = std::nullopt) {
    ScanRunRecord run;
    run.id = UUID::random();
    run.rootID = UUID::random();
    run.status = std::move(status);
    run.phase = "probing";
    run.startedAt = Date{start};
    if (finish) run.finishedAt = Date{*finish};
    if (phaseStart) run.phaseStartedAt = Date{*phaseStart};
    run.processedCount = processed;
    run.totalCount = total;
    run.diagnostics = {"first", "second"};
    return run;
}

TEST(ScanRunPayloadTests, RatesProgressAndRemainingTime) {
    const Date now{10000};
    struct Case {
        const char* name;
        ScanRunRecord run;
        // A nullptr here expects a member that is present with the value null, not one that is
        // left out.
        Json elapsed, perSecond, percent, remaining, phaseElapsed;
    };
    // First row: 10000 - 9990 = 10 s elapsed, 50 / 10 = 5 items per second, 50 of 200 = 25
    // percent, 150 left / 5 = 30 s to go, and 5 s in a phase begun at 9995. Without a phase start
    // the phase time counts from the run's start. Progress is capped at 100, and a start after now
    // gives 0 s elapsed and so no rate, which avoids dividing by zero.
    const Case cases[] = {
        {"running 50 of 200 after 10 s", runOf("running", 9990, std::nullopt, 50, 200, 9995), 10.0, 5.0, 25.0, 30.0,
         5.0},
        {"more processed than total", runOf("running", 9990, std::nullopt, 300, 200), 10.0, 30.0, 100.0, nullptr,
         10.0},
        {"no total", runOf("running", 9990, std::nullopt, 5, 0), 10.0, 0.5, nullptr, nullptr, 10.0},
        {"start after now", runOf("running", 10010, std::nullopt, 5, 10), 0.0, nullptr, 50.0, nullptr, 0.0},
        // A completed run did all its work, whatever its last stored counts were.
        {"completed run ends at its finish", runOf("completed", 100, 120.0, 10, 20), 20.0, 0.5, 100.0, nullptr,
         20.0},
        {"completed run without a total", runOf("completed", 100, 120.0, 0, 0), 20.0, 0.0, 100.0, nullptr, 20.0},
        {"failed run never estimates", runOf("failed", 9990, std::nullopt, 5, 10), 10.0, 0.5, 50.0, nullptr, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json payload = scanRunPayload(c.run, now);
        // Unlike the snapshot records, this payload keeps a fixed set of members and writes null
        // for what is unknown, so the count holds in all rows.
        EXPECT_EQ(payload.size(), 17u);
        EXPECT_EQ(payload["elapsedSeconds"], c.elapsed);
        EXPECT_EQ(payload["itemsPerSecond"], c.perSecond);
        EXPECT_EQ(payload["progressPercent"], c.percent);
        EXPECT_EQ(payload["estimatedRemainingSeconds"], c.remaining);
        EXPECT_EQ(payload["phaseElapsedSeconds"], c.phaseElapsed);
        EXPECT_EQ(payload["diagnostics"], Json::array({"first", "second"}));
        EXPECT_EQ(payload["phaseStartedAt"].is_null(), !c.run.phaseStartedAt);
        EXPECT_EQ(payload["finishedAt"].is_null(), !c.run.finishedAt);
        EXPECT_EQ(payload["id"], c.run.id.uuidString());
    }
    // A finished run's figures stay put as time goes on.
    const auto done = runOf("completed", 100, 120.0, 10, 20);
    // The whole payload is compared, so nothing in it may depend on the current time once a finish
    // is stored: both calls measure 120 - 100 = 20 s.
    EXPECT_EQ(scanRunPayload(done, Date{5000}), scanRunPayload(done, Date{9000}));
}

} // namespace
} // namespace tolvar
