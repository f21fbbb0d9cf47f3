/*
 * Checks when identity keys are equal and hash alike, which keys a set merges, and that scan
 * records compare their diagnostics in order.
 */
#include "Store/StoreRecords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using namespace tolvar;

TEST(TrackIdentityKeyTest, EqualityAndHashingAgree) {
    const TrackIdentityKey base{UUID::random(), 1, 2, "Title", std::nullopt, 0.0, std::nullopt, false};
    std::hash<TrackIdentityKey> hash;

    auto empty = base;
    // No performer and an empty performer are different keys.
    empty.performer = "";
    EXPECT_NE(base, empty);

    auto negativeZero = base;
    // 0.0 and -0.0 are equal but differ in their bits, so a hash of the raw bits would part equal
    // keys.
    negativeZero.start = -0.0;
    EXPECT_EQ(base, negativeZero);
    EXPECT_EQ(hash(base), hash(negativeZero));

    auto composed = base;
    // One code point here, "e" plus a combining accent below: the same text in two encodings.
    composed.title = "Caf\xC3\xA9";
    auto decomposed = base;
    decomposed.title = "Cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(hash(composed), hash(decomposed));

    auto nan = base;
    nan.start = std::nan("");
    EXPECT_NE(nan, nan);

    std::unordered_set<TrackIdentityKey> keys{base, negativeZero, empty, composed, decomposed};
    // `base` merges with `negativeZero` and `composed` with `decomposed`; `empty` stands alone.
    EXPECT_EQ(keys.size(), 3u);

    LogicalTrack track;
    track.assetID = base.assetID;
    track.discNumber = 1;
    track.trackNumber = 2;
    track.title = "Title";
    // The album title is not part of the key.
    track.albumTitle = "ignored";
    EXPECT_EQ(TrackIdentityKey::of(track), base);
}

TEST(ScanRunRecordTest, DiagnosticsCompareInOrder) {
    ScanRunRecord a{
        UUID::random(), UUID::random(), Date{1}, std::nullopt, "completed", "completed", Date{2}, 1, 2, 3, 4,
        {"one", "two"}};
    auto b = a;
    EXPECT_EQ(a, b);
    b.diagnostics = {"two", "one"};
    EXPECT_NE(a, b);
}
