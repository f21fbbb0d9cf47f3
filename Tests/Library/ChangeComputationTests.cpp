/*
 * Checks how the store decides that two scans differ: first the comparisons of single assets and
 * tracks, then the change list built from two whole scan results. Each test builds a record or a
 * library, copies it so that identifiers stay equal, alters the copy and compares the two. Where
 * the churn log matters, standard output is captured around the call, so the returned changes and
 * the printed lines are checked side by side.
 */
#include "Library/LibraryTestSupport.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <tuple>

using namespace tolvar;
using namespace tolvar::testing;
using Store = SQLiteLibraryStore;

namespace {

// Calls with equal arguments differ only in their random id: root, path and size are fixed. Tests
// can therefore compare two separate calls and see just the effect of the time or technical record
// passed in.
PhysicalAsset asset(double modified = 1000, std::optional<AudioTechnicalMetadata> technical = std::nullopt) {
    PhysicalAsset a;
    a.id = UUID::random();
    a.rootID = UUID{};
    a.relativePath = "x/\xC3\xA9.flac"; // composed é
    a.byteCount = 10;
    a.modificationDate = Date{modified};
    a.technical = technical;
    return a;
}

// Counts matches anywhere in the text, not just at line starts, so it also serves to count
// newlines.
int lineCount(const std::string& text, const std::string& prefix) {
    int count = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(AssetComparisonTest, UnchangedAssetRule) {
    const AudioTechnicalMetadata empty;
    const AudioTechnicalMetadata flac{"flac", 215.4, std::nullopt, 44100, 2, 16};
    // The base needs a technical record, because the codec case below writes through the optional.
    const auto base = asset(1000, flac);
    using Change = std::function<void(PhysicalAsset&)>;
    const std::vector<std::tuple<std::string, Change, bool>> cases = {
        {"identical", [](PhysicalAsset&) {}, true},
        {"0.0015 s apart", [](PhysicalAsset& a) { a.modificationDate.secondsSince1970 += 0.0015; }, true},
        {"0.0021 s apart", [](PhysicalAsset& a) { a.modificationDate.secondsSince1970 += 0.0021; }, false},
        {"other cue flag and id", [](PhysicalAsset& a) { a.cueBacked = true, a.id = UUID::random(); }, true},
        {"other size", [](PhysicalAsset& a) { a.byteCount = 11; }, false},
        {"other root", [](PhysicalAsset& a) { a.rootID = UUID::random(); }, false},
        {"decomposed path", [](PhysicalAsset& a) { a.relativePath = "x/e\xCC\x81.flac"; }, true},
        {"other container", [](PhysicalAsset& a) { a.container = AudioContainer::mp3; }, false},
        {"other codec", [](PhysicalAsset& a) { a.technical->codec = "alac"; }, false},
    };
    for (const auto& [name, change, matches] : cases) {
        // A fresh copy for each case keeps one case's change from leaking into the next.
        auto scanned = base;
        change(scanned);
        EXPECT_EQ(Store::assetMatches(base, scanned), matches) << name;
    }
    // Starting from zero makes the difference exactly the double 0.002. From 1000 the sum would be
    // rounded, and the boundary itself would not be tested.
    EXPECT_FALSE(Store::assetMatches(asset(0), asset(0.002))); // exactly 0.002 s counts as changed
    EXPECT_FALSE(Store::assetMatches(std::nullopt, base));
    // An absent record and one with all six fields absent are the same facts, both ways.
    EXPECT_TRUE(Store::assetMatches(asset(1000), asset(1000, empty)));
    EXPECT_TRUE(Store::assetMatches(asset(1000, empty), asset(1000)));
    EXPECT_FALSE(Store::technicalMatches(std::nullopt, flac));
    // NaN never equals itself, so a record with such a duration fails to match even its own copy.
    auto nan = flac;
    nan.durationSeconds = std::nan("");
    EXPECT_FALSE(Store::technicalMatches(nan, nan));
}

TEST(AssetComparisonTest, DiffText) {
    const AudioTechnicalMetadata flac{"flac", 215.4, std::nullopt, 44100, 2, 16};
    auto stored = asset(1700000000, flac);
    auto scanned = stored;
    // This text comes back when none of the reported facts differ. The cue flag is not among them,
    // so setting it below leaves the text as it was.
    EXPECT_EQ(Store::assetDiff(stored, scanned), "unknown-diff");
    scanned.cueBacked = true;
    EXPECT_EQ(Store::assetDiff(stored, scanned), "unknown-diff");
    // One millisecond lies within the tolerance of assetMatches, yet the diff still lists it: the
    // text reports the times as they are, not the verdict.
    scanned.modificationDate.secondsSince1970 += 0.001;
    scanned.byteCount = 12;
    scanned.technical = std::nullopt;
    EXPECT_EQ(Store::assetDiff(stored, scanned),
              "byte 10->12; mtime 1700000000.0->1700000000.001; tech flac/215.4/-1/44100/2/16 -> nil");
    // The diff tells an absent record from an empty one, though assetMatches treats them as equal.
    // Absent fields print as a dash for the codec, -1.0 for the duration and -1 for the numbers.
    EXPECT_EQ(Store::assetDiff(asset(5), asset(5, AudioTechnicalMetadata{})),
              "tech nil -> -/-1.0/-1/-1/-1/-1");
}

TEST(TrackComparisonTest, ContentFields) {
    LogicalTrack a;
    a.title = "Café";
    a.segmentEndSeconds = std::nullopt;
    auto b = a;
    // Neither the track's own id nor its asset's id counts as content.
    b.id = UUID::random();
    b.assetID = UUID::random();
    b.title = "Cafe\xCC\x81"; // decomposed é
    EXPECT_TRUE(Store::trackContentMatches(a, b));
    // An end at zero is a value, not the same as no end.
    b.segmentEndSeconds = 0.0;
    EXPECT_FALSE(Store::trackContentMatches(a, b));
}

TEST(ChangeComputationTest, ChurnLinesAreCapped) {
    LibraryScanResult previous;
    LibraryScanResult next;
    for (int i = 0; i < 25; ++i) {
        auto a = asset(1000);
        a.relativePath = "f" + std::to_string(i) + ".flac";
        previous.assets.push_back(a);
        // The id and path stay the same on both sides, so this is a changed asset rather than a
        // delete and an insert.
        a.byteCount = 20;
        next.assets.push_back(a);
    }
    next.assets.push_back(asset(1000)); // new: an upsert without a line
    for (int i = 0; i < 15; ++i) {
        LogicalTrack track;
        track.id = UUID::random();
        track.assetID = previous.assets[0].id;
        track.title = "T" + std::to_string(i);
        track.trackNumber = i;
        if (i > 0) track.albumTitle = "Album";
        previous.logicalTracks.push_back(track);
    }
    ::testing::internal::CaptureStdout();
    const auto changes = Store::makeChanges(previous, next);
    const auto output = ::testing::internal::GetCapturedStdout();
    // The caps limit the log alone, never the result: 25 resized assets and one new one give 26
    // upserts but 20 lines, and 15 vanished tracks give 15 deletes but 10 lines.
    EXPECT_EQ(ofKind(changes, LibraryEntityType::asset, LibraryChangeOperation::upsert).size(), 26u);
    EXPECT_EQ(ofKind(changes, LibraryEntityType::track, LibraryChangeOperation::delete_).size(), 15u);
    EXPECT_EQ(lineCount(output, "[CHURN] asset upsert "), 20);
    EXPECT_EQ(lineCount(output, "[CHURN] track delete "), 10);
    EXPECT_THAT(output, ::testing::HasSubstr("[CHURN] asset upsert f0.flac byte 10->20\n"));
    EXPECT_THAT(output, ::testing::HasSubstr("[CHURN] track delete T0 disc=0 track=0 album=\n"));
    EXPECT_THAT(output, ::testing::HasSubstr("[CHURN] track delete T1 disc=0 track=1 album=Album\n"));

    // Identical libraries: nothing, silently.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(Store::makeChanges(next, next).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ChangeComputationTest, ControlCharactersInChurnLinesAreEscaped) {
    LibraryScanResult previous;
    auto a = asset(1000);
    a.relativePath = "evil\n2024-01-01T00:00:00Z [SYSTEM] forged.flac";
    previous.assets.push_back(a);
    auto next = previous;
    next.assets[0].byteCount = 99;
    ::testing::internal::CaptureStdout();
    Store::makeChanges(previous, next);
    const auto output = ::testing::internal::GetCapturedStdout();
    // The one newline is the end of the log line itself. If the path's newline were printed raw,
    // the count would be 2 and the rest of the path would look like a separate log entry.
    EXPECT_EQ(lineCount(output, "\n"), 1);
    EXPECT_THAT(output, ::testing::HasSubstr("evil\\n2024"));
}

TEST(ChangeComputationTest, TrackMovingToAnotherAssetIsAnUpsert) {
    LibraryScanResult previous;
    previous.assets = {asset(), asset()};
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = previous.assets[0].id;
    track.title = "Moving";
    previous.logicalTracks.push_back(track);
    auto next = previous;
    // Both assets exist on both sides, so the track's link is the only difference. Since
    // trackContentMatches ignores that link, makeChanges has to compare it separately for this
    // upsert to appear.
    next.logicalTracks[0].assetID = previous.assets[1].id;
    const auto changes = Store::makeChanges(previous, next);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0],
              (LibraryChange{0, LibraryEntityType::track, track.id, LibraryChangeOperation::upsert}));
}

TEST(ChangeComputationTest, ArtistRespelledIsAnUpsertUnderTheSameIdentifier) {
    LibraryScanResult previous;
    previous.assets = {asset()};
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = previous.assets[0].id;
    track.title = "Song";
    track.performer = "Nova";
    previous.logicalTracks.push_back(track);
    auto next = previous;
    next.logicalTracks[0].performer = "NOVA";
    const auto changes = Store::makeChanges(previous, next);
    const auto artists = ofKind(changes, LibraryEntityType::artist, LibraryChangeOperation::upsert);
    ASSERT_EQ(artists.size(), 1u);
    // A delete here would mean the two spellings gave different identifiers, with the old artist
    // removed and another added. Letter case must change the stored name without changing the
    // identity.
    EXPECT_TRUE(ofKind(changes, LibraryEntityType::artist, LibraryChangeOperation::delete_).empty());
}
