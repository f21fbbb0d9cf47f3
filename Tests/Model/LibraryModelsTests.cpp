/*
 * Checks the value rules of the library models: equality, hashing and the JSON form. Small factory
 * functions build known values, and table-driven cases change one field of a fresh copy and
 * compare it with the untouched value, so a failure names the field. Text compares by canonical
 * equivalence, doubles by IEEE rules, and an absent optional differs from an empty or zero one.
 * The JSON tests write a value, often through real text, read it back and compare, then erase,
 * null or mistype members and expect JsonError.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Model/LibraryModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace tolvar {
namespace {

// The two spellings differ in bytes (five against six) but are canonically equivalent. A test that
// expects them equal therefore fails if a type falls back to comparing strings byte by byte.
const std::string kComposed = "Caf\xC3\xA9";    // precomposed é
const std::string kDecomposed = "Cafe\xCC\x81"; // e + combining acute accent
// NaN is unequal to itself, so it shows whether an equality operator really compares the doubles
// or takes a shortcut.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the whole UUID with one byte, so equal seeds give equal IDs and different seeds cannot
// collide. The text form is easy to predict as well: seed 0xAB reads as AB repeated sixteen times,
// with the hyphens between.
UUID fixedID(std::uint8_t seed) {
    UUID id;
    id.bytes.fill(seed);
    return id;
}

// The technical block must stay present here, with a duration in it: cases below write through
// technical-> without checking, and others compare the filled block with an absent or an empty
// one.
PhysicalAsset makeAsset() {
    return PhysicalAsset{
        .id = fixedID(1),
        .rootID = fixedID(2),
        .relativePath = "Artist/Album/01 Song.flac",
        .container = AudioContainer::flac,
        .byteCount = 12345678,
        .modificationDate = Date{1700000000.25},
        .technical = AudioTechnicalMetadata{.codec = "flac", .durationSeconds = 215.5, .sampleRate = 44100},
        .cueBacked = false,
    };
}

// The album artist and the segment end are left absent because the equality cases set them to ""
// and 0.0 and expect a difference. Filling them in here would stop those cases from testing absent
// against empty. The asset ID uses the same seed as the ID in makeAsset().
LogicalTrack makeTrack() {
    return LogicalTrack{
        .id = fixedID(3),
        .assetID = fixedID(1),
        .discNumber = 1,
        .trackNumber = 4,
        .title = "Song",
        .performer = "Performer",
        .albumTitle = "Album",
        .albumArtist = std::nullopt,
        .releaseYear = 1999,
        .genre = "Rock",
        .segmentStartSeconds = 0,
        .segmentEndSeconds = std::nullopt,
        .isVirtual = false,
    };
}

// --- AudioContainer ---

TEST(AudioContainerTest, FromPathExtensionIgnoresCaseAndKnowsTheAliases) {
    struct Case {
        const char* extension;
        std::optional<AudioContainer> expected;
    };
    // The whole extension has to match once case is ignored. The aliases are m4a for alac, wave
    // for wav, aif for aiff and dsdiff for dff. Nothing is trimmed: ".flac" and "flac " both give
    // nullopt, so a caller must pass the extension without its dot.
    const Case cases[] = {
        {"flac", AudioContainer::flac},  {"FLAC", AudioContainer::flac},
        {"m4a", AudioContainer::alac},   {"M4A", AudioContainer::alac},
        {"alac", AudioContainer::alac},  {"wav", AudioContainer::wav},
        {"Wave", AudioContainer::wav},   {"AIF", AudioContainer::aiff},
        {"aiff", AudioContainer::aiff},  {"Mp3", AudioContainer::mp3},
        {"dsf", AudioContainer::dsf},    {"dff", AudioContainer::dff},
        {"DSDIFF", AudioContainer::dff}, {"", std::nullopt},
        {"ogg", std::nullopt},           {"m4b", std::nullopt},
        {".flac", std::nullopt},         {"flac ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioContainer::fromPathExtension(c.extension), c.expected) << '"' << c.extension << '"';
}

TEST(AudioContainerTest, RawValuesAreExactAndInDeclarationOrder) {
    std::vector<std::string> texts;
    // Each raw value must also lead back to its own container, which proves that no two containers
    // share a text.
    for (const auto container : AudioContainer::allCases()) {
        texts.emplace_back(container.rawValue());
        EXPECT_EQ(AudioContainer::fromRawValue(container.rawValue()), container);
    }
    // Comparing whole vectors pins the order as well as the spelling, so a container that is
    // inserted, renamed or moved fails here.
    EXPECT_EQ(texts, (std::vector<std::string>{"flac", "alac", "wav", "aiff", "mp3", "dsf", "dff"}));

    // Raw lookup is stricter than extension lookup. "FLAC", "m4a" and "wave" are all accepted by
    // fromPathExtension, yet none of them is a raw value, so the two functions cannot stand in for
    // each other.
    for (const char* text : {"FLAC", "m4a", "wave", "", "flac "})
        EXPECT_EQ(AudioContainer::fromRawValue(text), std::nullopt) << text;
}

TEST(AudioContainerTest, JSONIsTheRawTextAndUnknownTextFailsTheRead) {
    EXPECT_EQ(AudioContainer(AudioContainer::dsf).toJSON(), Json("dsf"));
    EXPECT_EQ(AudioContainer::fromJSON(Json("aiff")), AudioContainer::aiff);
    EXPECT_THROW(AudioContainer::fromJSON(Json("AIFF")), json::JsonError);
    EXPECT_THROW(AudioContainer::fromJSON(Json("ogg")), json::JsonError);
    // A value of the wrong JSON type raises the same exception type as an unknown text, so a
    // caller needs only one handler.
    EXPECT_THROW(AudioContainer::fromJSON(Json(3)), json::JsonError);
}

TEST(AudioContainerTest, HashesByText) {
    // The two iterators come from separate calls to allCases(), so both calls must hand out the
    // same underlying storage. Returning a new container by value would make this range invalid.
    std::unordered_set<AudioContainer> set(AudioContainer::allCases().begin(),
                                           AudioContainer::allCases().end());
    EXPECT_EQ(set.size(), 7u);
    // The hash has to be that of the raw text itself, not of an enumerator's number.
    EXPECT_EQ(std::hash<AudioContainer>{}(AudioContainer::mp3), std::hash<std::string_view>{}("mp3"));
}

// --- AudioTechnicalMetadata ---

TEST(AudioTechnicalMetadataTest, EmptinessAndTheEmptyObject) {
    AudioTechnicalMetadata empty;
    EXPECT_TRUE(empty.isEmpty());
    // Absent fields are left out altogether rather than written as null, so a value with nothing
    // set becomes an empty object.
    EXPECT_EQ(json::dump(empty.toJSON()), "{}");

    // One field is enough to make the value non-empty, and it is the only member that gets
    // written.
    AudioTechnicalMetadata channelsOnly{.channels = 2};
    EXPECT_FALSE(channelsOnly.isEmpty());
    EXPECT_EQ(json::dump(channelsOnly.toJSON()), R"({"channels":2})");
}

TEST(AudioTechnicalMetadataTest, ReadTreatsNullAndMissingAsAbsent) {
    const auto read =
        AudioTechnicalMetadata::fromJSON(json::parse(R"({"codec":null,"bitrate":320000,"x":1})"));
    // The null codec reads as absent and the unknown member "x" is skipped, which leaves the
    // bitrate as the only field set.
    EXPECT_EQ(read, (AudioTechnicalMetadata{.bitrate = 320000}));
    EXPECT_TRUE(AudioTechnicalMetadata::fromJSON(json::parse("{}")).isEmpty());
}

TEST(AudioTechnicalMetadataTest, RoundTripAndWrongTypes) {
    // One third has no finite decimal form, so this round trip fails if the writer rounds a double
    // to fewer digits than are needed to read the same value back.
    const AudioTechnicalMetadata full{.codec = "alac",
                                      .durationSeconds = 1.0 / 3.0,
                                      .bitrate = 1411200,
                                      .sampleRate = 96000,
                                      .channels = 2,
                                      .bitsPerSample = 24};
    EXPECT_EQ(AudioTechnicalMetadata::fromJSON(json::parse(json::dump(full.toJSON()))), full);

    // Nothing is converted on reading. The text "320" does not become a number, 2.5 channels are
    // refused rather than cut to 2, true is not taken as 1, and an array in place of the object
    // fails too.
    for (const char* text : {R"({"bitrate":"320"})", R"({"codec":5})", R"({"channels":2.5})",
                             R"({"sampleRate":true})", R"({"durationSeconds":"1"})", "[]"})
        EXPECT_THROW(AudioTechnicalMetadata::fromJSON(json::parse(text)), json::JsonError) << text;
}

// --- PhysicalAsset and LogicalTrack equality ---

TEST(PhysicalAssetTest, EqualityFollowsTheFieldRules) {
    const PhysicalAsset base = makeAsset();
    EXPECT_EQ(base, makeAsset());

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing. A
        // case that needs a local variable would not convert to this type.
        void (*change)(PhysicalAsset&);
        bool equal;
    };
    // Near misses, each of which must count as a difference. A date near 1.7 billion seconds still
    // resolves steps well below a microsecond in a double, so the added 0.001 is not lost to
    // rounding. An absent technical block, an empty one and one with a zero duration all differ
    // from the filled block.
    const Case cases[] = {
        {"date one millisecond later", [](PhysicalAsset& a) { a.modificationDate.secondsSince1970 += 0.001; },
         false},
        {"path in another letter case",
         [](PhysicalAsset& a) { a.relativePath = "artist/Album/01 Song.flac"; }, false},
        {"container", [](PhysicalAsset& a) { a.container = AudioContainer::alac; }, false},
        {"cue-backed", [](PhysicalAsset& a) { a.cueBacked = true; }, false},
        {"root", [](PhysicalAsset& a) { a.rootID = fixedID(9); }, false},
        {"technical absent", [](PhysicalAsset& a) { a.technical.reset(); }, false},
        {"technical empty", [](PhysicalAsset& a) { a.technical = AudioTechnicalMetadata{}; }, false},
        {"duration zero", [](PhysicalAsset& a) { a.technical->durationSeconds = 0.0; }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a new asset, so changes do not pile up and a failure belongs to
        // the named field alone.
        PhysicalAsset changed = makeAsset();
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal) << c.name;
    }
}

TEST(PhysicalAssetTest, PathsCompareByCanonicalEquivalence) {
    // Only the bytes of the path differ between the two assets. Canonical equivalence makes them
    // equal, while the letter case changed in the test above keeps two paths apart.
    PhysicalAsset composed = makeAsset();
    composed.relativePath = kComposed + "/01.flac";
    PhysicalAsset decomposed = makeAsset();
    decomposed.relativePath = kDecomposed + "/01.flac";
    EXPECT_EQ(composed, decomposed);
}

TEST(PhysicalAssetTest, NaNDurationIsUnequalToItself) {
    PhysicalAsset asset = makeAsset();
    asset.technical->durationSeconds = kNaN;
    // The copy holds the same NaN, so equality that compared raw memory would call the two equal.
    // Under IEEE rules an asset with a NaN duration matches nothing, not even its own copy.
    const PhysicalAsset copy = asset;
    EXPECT_FALSE(asset == copy);

    // -0 and 0 are the same IEEE value.
    PhysicalAsset zero = makeAsset(), negativeZero = makeAsset();
    zero.technical->durationSeconds = 0.0;
    negativeZero.technical->durationSeconds = -0.0;
    EXPECT_EQ(zero, negativeZero);
}

TEST(LogicalTrackTest, EqualityCountsEveryField) {
    EXPECT_EQ(makeTrack(), makeTrack());

    struct Case {
        const char* name;
        void (*change)(LogicalTrack&);
    };
    // Several rows set an optional to its empty or zero value, or clear it, to show that presence
    // itself takes part in the comparison. The segment start of 1e-9 shows that doubles are
    // compared without a tolerance.
    const Case cases[] = {
        {"isVirtual", [](LogicalTrack& t) { t.isVirtual = true; }},
        {"segment end 0 against absent", [](LogicalTrack& t) { t.segmentEndSeconds = 0.0; }},
        {"album artist empty against absent", [](LogicalTrack& t) { t.albumArtist = ""; }},
        {"performer absent", [](LogicalTrack& t) { t.performer.reset(); }},
        {"title case", [](LogicalTrack& t) { t.title = "song"; }},
        {"genre", [](LogicalTrack& t) { t.genre = "Pop"; }},
        {"release year", [](LogicalTrack& t) { t.releaseYear.reset(); }},
        {"disc", [](LogicalTrack& t) { t.discNumber = 2; }},
        {"segment start", [](LogicalTrack& t) { t.segmentStartSeconds = 1e-9; }},
    };
    for (const auto& c : cases) {
        LogicalTrack changed = makeTrack();
        c.change(changed);
        EXPECT_NE(changed, makeTrack()) << c.name;
    }

    // Canonical equivalence applies to optional text too, here to the album title.
    LogicalTrack composed = makeTrack(), decomposed = makeTrack();
    composed.albumTitle = kComposed;
    decomposed.albumTitle = kDecomposed;
    EXPECT_EQ(composed, decomposed);
}

// --- PlaybackSession ---

TEST(PlaybackSessionTest, JSONRoundTripLeavesAbsentMembersOut) {
    // Seed 0xAB yields hex letters, so the expected ID text below also fixes upper case, which a
    // digits-only seed could not show.
    const PlaybackSession bare{.id = fixedID(0xAB),
                               .assetID = fixedID(2),
                               .clientID = std::nullopt,
                               .createdAt = Date{1700000000.5},
                               .lastSeenAt = std::nullopt,
                               .playCount = 0};
    const Json written = bare.toJSON();
    // The key itself must be missing. A member written as null would make contains() return true
    // and fail here.
    EXPECT_FALSE(written.contains("clientID"));
    EXPECT_FALSE(written.contains("lastSeenAt"));
    EXPECT_EQ(written["id"], "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");
    EXPECT_EQ(PlaybackSession::fromJSON(written), bare);

    // This round trip goes through dumped text instead of the Json object, with both optionals
    // set. The fractions .5 and .125 of the two dates must survive the text form exactly, because
    // equality allows no rounding.
    PlaybackSession full = bare;
    full.clientID = fixedID(7);
    full.lastSeenAt = Date{1700000100.125};
    full.playCount = 3;
    EXPECT_EQ(PlaybackSession::fromJSON(json::parse(json::dump(full.toJSON()))), full);
}

TEST(PlaybackSessionTest, RequiredMembersMustBePresentAndTyped) {
    // The null clientID is deliberate: for an optional member null means absent, while the loop
    // below shows that null in a required member fails.
    const Json valid = json::parse(R"({"id":"00000000-0000-0000-0000-000000000001",
        "assetID":"00000000-0000-0000-0000-000000000002","createdAt":"2024-03-05T18:07:42.123Z",
        "clientID":null,"playCount":2})");
    const auto read = PlaybackSession::fromJSON(valid);
    EXPECT_FALSE(read.clientID);
    EXPECT_EQ(read.playCount, 2);

    for (const char* member : {"id", "assetID", "createdAt", "playCount"}) {
        // Each member is tried from a fresh copy of the valid object, once missing and once null,
        // so every throw is due to that single member.
        Json missing = valid;
        missing.erase(member);
        EXPECT_THROW(PlaybackSession::fromJSON(missing), json::JsonError) << member;
        Json null = valid;
        null[member] = nullptr;
        EXPECT_THROW(PlaybackSession::fromJSON(null), json::JsonError) << member;
    }
    Json wrong = valid;
    wrong["playCount"] = "2";
    EXPECT_THROW(PlaybackSession::fromJSON(wrong), json::JsonError);
    // Starting again from the valid object matters. With playCount still a string the read would
    // throw for that reason, and the clientID check would prove nothing.
    wrong = valid;
    // Optional does not mean lenient: a clientID that is present but malformed fails the read
    // instead of turning into an absent one.
    wrong["clientID"] = "not-a-uuid";
    EXPECT_THROW(PlaybackSession::fromJSON(wrong), json::JsonError);
}

// --- LibraryArtist ---

TEST(LibraryArtistTest, AbsentCanonicalNameBecomesTheKeyOfTheName) {
    // The canonical name is passed as nullopt, so make() derives it from the name. The double
    // space is kept in the input so that the result must equal the key of exactly this text.
    const auto derived = LibraryArtist::make(fixedID(1), "The  Example Band", std::nullopt, std::nullopt,
                                             std::nullopt, 0, false);
    EXPECT_EQ(derived.canonicalName, CanonicalMetadata::key("The  Example Band"));

    // An empty string counts as a given canonical name and is kept as it is; only nullopt triggers
    // the derivation. The 8 passed for the flags is the mbid bit checked below.
    const auto empty = LibraryArtist::make(fixedID(1), "Name", std::string(), "mbid-1", fixedID(5), 8, true);
    EXPECT_EQ(empty.canonicalName, "");
    EXPECT_EQ(empty.mbid, "mbid-1");
    EXPECT_EQ(empty.enrichedArtworkID, fixedID(5));
    EXPECT_EQ(empty.enrichedFlags, MetadataEnrichmentFlags::mbid);
    EXPECT_TRUE(empty.isCollectionCredit);
}

TEST(LibraryArtistTest, JSONRequiresTheCanonicalName) {
    const LibraryArtist artist{.id = fixedID(0xC1),
                               .name = "Name",
                               .canonicalName = "name",
                               .mbid = std::nullopt,
                               .enrichedArtworkID = std::nullopt,
                               .enrichedFlags = 0,
                               .isCollectionCredit = false};
    Json written = artist.toJSON();
    // The exact text pins three things at once: members in alphabetical order, the ID in upper
    // case, and no trace of the absent mbid and enrichedArtworkID.
    EXPECT_EQ(json::dump(written),
              R"({"canonicalName":"name","enrichedFlags":0,"id":"C1C1C1C1-C1C1-C1C1-C1C1-C1C1C1C1C1C1",)"
              R"("isCollectionCredit":false,"name":"Name"})");
    EXPECT_EQ(LibraryArtist::fromJSON(written), artist);

    // Reading does not derive a canonical name as make() does. Missing or null, it fails the read,
    // so anything that writes an artist has to store the name.
    written.erase("canonicalName");
    EXPECT_THROW(LibraryArtist::fromJSON(written), json::JsonError);
    written["canonicalName"] = nullptr;
    EXPECT_THROW(LibraryArtist::fromJSON(written), json::JsonError);

    LibraryArtist enriched = artist;
    enriched.mbid = "0383dadf-2a4e-4d10-a46a-e9e041da8eb3";
    enriched.enrichedArtworkID = fixedID(4);
    // Two flags are combined to show that the bit set travels as one number and comes back whole.
    enriched.enrichedFlags = MetadataEnrichmentFlags::mbid | MetadataEnrichmentFlags::artistImage;
    EXPECT_EQ(LibraryArtist::fromJSON(json::parse(json::dump(enriched.toJSON()))), enriched);
}

TEST(LibraryArtistTest, EqualityDistinguishesAbsentFromEmptyMBID) {
    // The members not named here take their defaults, so mbid starts out absent, which the last
    // comparison depends on.
    LibraryArtist a{.id = fixedID(1), .name = kComposed, .canonicalName = "cafe"};
    LibraryArtist b = a;
    b.name = kDecomposed;
    EXPECT_EQ(a, b);
    // An empty mbid is a value of its own. If it were treated as absent, the two artists would
    // still be equal.
    b.mbid = "";
    EXPECT_NE(a, b);
}

// --- LibraryAlbum ---

LibraryAlbum makeAlbum() {
    // The artist, the release year and two discs are set, while the genre, the date added and the
    // enriched fields stay absent. The encoding test relies on exactly this split, and the
    // equality cases move each field away from it.
    return LibraryAlbum{.id = fixedID(0xA1),
                        .title = "Album",
                        .artistID = fixedID(1),
                        .artworkID = std::nullopt,
                        .discCount = 2,
                        .releaseYear = 2001,
                        .genre = std::nullopt,
                        .addedAt = std::nullopt,
                        .mbid = std::nullopt,
                        .enrichedArtworkID = std::nullopt,
                        .enrichedReleaseYear = std::nullopt,
                        .enrichedFlags = 0,
                        .suggestionFlags = 0};
}

TEST(LibraryAlbumTest, EncodingLeavesAbsentMembersOut) {
    const Json written = makeAlbum().toJSON();
    // Optional members without a value must not appear as keys. The second list holds the members
    // that carry a value here, and zero flags are among them: zero is written, not skipped.
    for (const char* key :
         {"genre", "addedAt", "mbid", "artworkID", "enrichedArtworkID", "enrichedReleaseYear"})
        EXPECT_FALSE(written.contains(key)) << key;
    for (const char* key :
         {"id", "title", "artistID", "discCount", "releaseYear", "enrichedFlags", "suggestionFlags"})
        EXPECT_TRUE(written.contains(key)) << key;
    EXPECT_EQ(LibraryAlbum::fromJSON(written), makeAlbum());
}

TEST(LibraryAlbumTest, FullRoundTripAndRequiredMembers) {
    LibraryAlbum album = makeAlbum();
    album.artworkID = fixedID(2);
    album.genre = "Jazz";
    // 1700000000.123 has no exact binary form, so the read must arrive at the very same double for
    // the albums to compare equal.
    album.addedAt = Date{1700000000.123};
    album.mbid = "f5093c06-23e3-404f-aeaa-40f72885ee3a";
    album.enrichedArtworkID = fixedID(3);
    album.enrichedReleaseYear = 1998;
    album.enrichedFlags = MetadataEnrichmentFlags::artwork | MetadataEnrichmentFlags::releaseDate;
    album.suggestionFlags = 64;
    EXPECT_EQ(LibraryAlbum::fromJSON(json::parse(json::dump(album.toJSON()))), album);

    // Only members without which the read must fail are listed. The artistID is not among them,
    // since the lines below show that it may be null.
    for (const char* key : {"id", "title", "discCount", "enrichedFlags", "suggestionFlags"}) {
        Json missing = album.toJSON();
        missing.erase(key);
        EXPECT_THROW(LibraryAlbum::fromJSON(missing), json::JsonError) << key;
    }
    Json nulls = makeAlbum().toJSON();
    nulls["genre"] = nullptr;
    // The album from makeAlbum() has an artist, so this null replaces a real value and must read
    // back as absent.
    nulls["artistID"] = nullptr;
    const auto read = LibraryAlbum::fromJSON(nulls);
    EXPECT_FALSE(read.genre);
    EXPECT_FALSE(read.artistID);
}

TEST(LibraryAlbumTest, EveryMemberTakesPartInEquality) {
    struct Case {
        const char* name;
        void (*change)(LibraryAlbum&);
    };
    // Date{0} is a present date and must differ from an absent one. The enriched year is set to
    // 2001, the same as the plain release year, so equality has to compare the enriched field
    // itself and not some year chosen from the two.
    const Case cases[] = {
        {"enrichedFlags", [](LibraryAlbum& a) { a.enrichedFlags = MetadataEnrichmentFlags::artwork; }},
        {"suggestionFlags", [](LibraryAlbum& a) { a.suggestionFlags = 1; }},
        {"mbid empty against absent", [](LibraryAlbum& a) { a.mbid = ""; }},
        {"releaseYear 0 against 2001", [](LibraryAlbum& a) { a.releaseYear = 0; }},
        {"addedAt", [](LibraryAlbum& a) { a.addedAt = Date{0}; }},
        {"enrichedReleaseYear", [](LibraryAlbum& a) { a.enrichedReleaseYear = 2001; }},
        {"artistID absent", [](LibraryAlbum& a) { a.artistID.reset(); }},
        {"discCount", [](LibraryAlbum& a) { a.discCount = 1; }},
    };
    for (const auto& c : cases) {
        LibraryAlbum changed = makeAlbum();
        c.change(changed);
        EXPECT_NE(changed, makeAlbum()) << c.name;
    }
}

// --- EnrichmentLogEntry ---

EnrichmentLogEntry makeEntry() {
    // A complete entry with an ordinary confidence. The tests below replace its value and
    // confidence to reach the corner cases of equality and hashing.
    return EnrichmentLogEntry{.id = fixedID(1),
                              .entityType = "album",
                              .entityID = fixedID(2),
                              .field = "release_date",
                              .source = "musicbrainz",
                              .confidence = 0.92,
                              .value = "1998",
                              .applied = true,
                              .createdAt = Date{1700000000}};
}

TEST(EnrichmentLogEntryTest, NaNConfidenceMakesEntriesUnequal) {
    EXPECT_EQ(makeEntry(), makeEntry());
    EnrichmentLogEntry a = makeEntry(), b = makeEntry();
    a.confidence = kNaN;
    b.confidence = kNaN;
    EXPECT_NE(a, b);
    // Even one and the same object is unequal to itself, so there must be no shortcut on the
    // address. It also means that an entry with a NaN confidence can never be found again in a
    // hash set.
    EXPECT_NE(a, a);
}

TEST(EnrichmentLogEntryTest, EqualEntriesHashAlike) {
    EnrichmentLogEntry a = makeEntry(), b = makeEntry();
    // Equality accepts both spellings of the text and both signs of zero, though their bytes
    // differ. The hash must therefore bring text and zero to one form first, or equal entries
    // would land in different buckets.
    a.value = kComposed;
    b.value = kDecomposed;
    a.confidence = 0.0;
    b.confidence = -0.0;
    // Stops the test if the entries differ, because comparing the hashes only means something for
    // equal values.
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::hash<EnrichmentLogEntry>{}(a), std::hash<EnrichmentLogEntry>{}(b));

    std::unordered_set<EnrichmentLogEntry> set{a, b, makeEntry()};
    // Three entries go in and two stay: a and b are equal and collapse into one, and the third
    // keeps "1998" and 0.92.
    EXPECT_EQ(set.size(), 2u);

    EnrichmentLogEntry noValue = makeEntry();
    noValue.value.reset();
    EnrichmentLogEntry emptyValue = makeEntry();
    emptyValue.value = "";
    EXPECT_NE(noValue, emptyValue);
}

// --- ArtistCredit ---

TEST(ArtistCreditTest, JSONAndEquality) {
    const ArtistCredit credit{.id = fixedID(1),
                              .entityType = "track",
                              .entityID = fixedID(2),
                              .mainArtistID = fixedID(3),
                              .featuredArtistID = std::nullopt,
                              .creditText = "A",
                              .normalizedCredit = "a"};
    const Json written = credit.toJSON();
    EXPECT_FALSE(written.contains("featuredArtistID"));
    EXPECT_EQ(ArtistCredit::fromJSON(written), credit);

    // With the featured artist set, the optional member has to appear and survive the trip through
    // text.
    ArtistCredit featured = credit;
    featured.featuredArtistID = fixedID(4);
    featured.creditText = "A feat. B";
    EXPECT_EQ(ArtistCredit::fromJSON(json::parse(json::dump(featured.toJSON()))), featured);

    // The normalised credit counts by itself, although the visible credit text of both is still
    // "A".
    ArtistCredit other = credit;
    other.normalizedCredit = "b";
    EXPECT_NE(other, credit);

    for (const char* key : {"id", "entityType", "entityID", "mainArtistID"}) {
        Json missing = written;
        missing.erase(key);
        EXPECT_THROW(ArtistCredit::fromJSON(missing), json::JsonError) << key;
    }
    Json wrong = written;
    // A number is not turned into text, so the read fails.
    wrong["creditText"] = 1;
    EXPECT_THROW(ArtistCredit::fromJSON(wrong), json::JsonError);
}

// --- LibraryAssetFileState and LibraryScanResult ---

TEST(LibraryAssetFileStateTest, EqualityIsExact) {
    const LibraryAssetFileState state{.byteCount = 10, .modificationDate = Date{100}};
    EXPECT_EQ(state, (LibraryAssetFileState{10, Date{100}}));
    // Half a millisecond is enough to make two states differ, so dates must not be rounded before
    // they are compared.
    EXPECT_NE(state, (LibraryAssetFileState{10, Date{100.0005}}));
    EXPECT_NE(state, (LibraryAssetFileState{11, Date{100}}));
}

TEST(LibraryScanResultTest, ComparesListsElementByElement) {
    // The lists that the cases below index into, assets and diagnostics, need at least one element
    // here.
    const LibraryScanResult base{.assets = {makeAsset()},
                                 .logicalTracks = {makeTrack()},
                                 .artists = {},
                                 .albums = {makeAlbum()},
                                 .diagnostics = {kComposed},
                                 .isUnchanged = false};
    LibraryScanResult same = base;
    // Canonical equivalence reaches into the list: the two diagnostics differ in bytes and still
    // compare equal.
    same.diagnostics = {kDecomposed};
    EXPECT_EQ(same, base);

    struct Case {
        const char* name;
        void (*change)(LibraryScanResult&);
    };
    // The extra track equals the one already there, so only the length of the list tells the
    // results apart. The other rows change an element, fill or empty a list, or flip the flag.
    const Case cases[] = {
        {"extra track", [](LibraryScanResult& r) { r.logicalTracks.push_back(makeTrack()); }},
        {"changed asset", [](LibraryScanResult& r) { r.assets[0].byteCount += 1; }},
        {"artist added", [](LibraryScanResult& r) { r.artists.push_back(LibraryArtist{.id = fixedID(1)}); }},
        {"diagnostic", [](LibraryScanResult& r) { r.diagnostics[0] += "!"; }},
        {"no diagnostics", [](LibraryScanResult& r) { r.diagnostics.clear(); }},
        {"unchanged flag", [](LibraryScanResult& r) { r.isUnchanged = true; }},
    };
    for (const auto& c : cases) {
        LibraryScanResult changed = base;
        c.change(changed);
        EXPECT_NE(changed, base) << c.name;
    }
}

} // namespace
} // namespace tolvar
