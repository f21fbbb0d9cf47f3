/*
 * Checks that a generation is a frozen copy of the library that can be read in pages. Tests insert
 * rows into the live tables through a raw connection, have the store materialise them under a
 * revision number, and read tracks, assets, albums and artists back by generation. Later edits go
 * to the live tables, to show that a generation does not follow them, or straight to the snapshot
 * tables, to make a generation old, corrupt or differently laid out. The lookup of live assets by
 * identifier is tested here too and needs no generation.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// The fixture creates no tables, so the store has to open the file before the helpers insert
// anything; that is why it is declared ahead of the raw connection.
class SnapshotTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};
    UUID root = UUID::random();

    // Without `technical` the codec, duration and sample rate are NULL, and the asset must then
    // read back with no technical data at all. The path goes into the SQL unescaped, so it must
    // not hold a single quote.
    UUID addAsset(const std::string& path, bool cueBacked = false, bool technical = true) {
        const auto id = UUID::random();
        db.exec("INSERT INTO assets (id, root_id, relative_path, container, byte_count, modification_time, "
                "codec, "
                "duration_seconds, sample_rate, cue_backed) VALUES ('" +
                id.uuidString() + "', '" + root.uuidString() + "', '" + path + "', 'flac', 1234, 55.5, " +
                (technical ? "'flac', 180.5, 44100" : "NULL, NULL, NULL") + ", " + (cueBacked ? "1" : "0") +
                ");");
        return id;
    }

    // The title is not escaped either. Each track gets disc 1, a segment start of 1.5 and no end;
    // a test that needs another disc updates the row afterwards.
    UUID addTrack(const UUID& asset, int number, const std::string& title,
                  std::optional<UUID> id = std::nullopt) {
        const auto trackID = id.value_or(UUID::random());
        db.exec("INSERT INTO logical_tracks (id, asset_id, track_number, title, performer, segment_start, "
                "segment_end, is_virtual, disc_number) VALUES ('" +
                trackID.uuidString() + "', '" + asset.uuidString() + "', " + std::to_string(number) + ", '" +
                title + "', 'Someone', 1.5, NULL, 0, 1);");
        return trackID;
    }

    std::vector<LogicalTrack> readAll(std::int64_t generation, int limit) {
        return readAll(store, generation, limit);
    }

    // Collects a whole generation page by page, from whichever store it is given, so that a
    // reopened one can be read too. The offset grows by the tracks received and not by `limit`, so
    // a short page leaves no gap. With 47 tracks and a limit of 3, fifteen pages bring 45 and the
    // sixteenth brings 2, which reaches the total and ends the loop.
    static std::vector<LogicalTrack> readAll(SQLiteLibraryStore& from, std::int64_t generation, int limit) {
        std::vector<LogicalTrack> tracks;
        for (std::int64_t offset = 0;;) {
            const auto page = from.snapshotPage(generation, offset, limit);
            tracks.insert(tracks.end(), page.tracks.begin(), page.tracks.end());
            offset += static_cast<std::int64_t>(page.tracks.size());
            // Without the check for an empty page, a page that gave nothing before the total was
            // reached would leave the offset where it is, and the loop would not end.
            if (page.tracks.empty() || offset >= page.totalTracks) break;
        }
        return tracks;
    }
};

} // namespace

TEST_F(SnapshotTest, EmptyLibrary) {
    const auto generation = store.materializeSnapshotIfNeeded(0);
    EXPECT_TRUE(store.snapshotGenerationAlive(generation));
    EXPECT_EQ(store.snapshotRevision(generation), 0);
    const auto page = store.snapshotPage(generation, 0, 100);
    EXPECT_EQ(page.totalTracks, 0);
    EXPECT_TRUE(page.tracks.empty());
    EXPECT_TRUE(page.assets.empty());
    EXPECT_TRUE(store.snapshotAlbums(generation).empty());
    // An id with no generation behind it is answered with "not alive" and no revision, not with an
    // error.
    EXPECT_FALSE(store.snapshotGenerationAlive(generation + 1));
    EXPECT_EQ(store.snapshotRevision(generation + 1), std::nullopt);
}

TEST_F(SnapshotTest, PagesReadOneFrozenStateWhileTheLibraryChanges) {
    // Tracks that tie on asset and number: only the identifier orders them.
    const auto shared = addAsset("a/shared.flac", true);
    for (int i = 0; i < 7; ++i)
        addTrack(shared, 1, "Tie " + std::to_string(i));
    for (int a = 0; a < 20; ++a) {
        const auto asset = addAsset("b/" + std::to_string(a) + ".flac");
        addTrack(asset, 1, "One");
        addTrack(asset, 2, "Two");
    }
    const auto generation = store.materializeSnapshotIfNeeded(3);
    // The revision has not changed, so the same generation is handed out again.
    EXPECT_EQ(store.materializeSnapshotIfNeeded(3), generation);

    // A commit in between changes the live tables, not the generation.
    db.exec("PRAGMA foreign_keys = ON; DELETE FROM assets WHERE relative_path = 'b/3.flac'; UPDATE "
            "logical_tracks SET title = 'Changed';");
    addTrack(addAsset("c/new.flac"), 1, "New");
    const auto tracks = readAll(generation, 3);
    // 7 ties and 20 files with 2 tracks each make 47. The live tables now hold 46, as b/3.flac
    // took 2 tracks with it and c/new.flac brought 1, so a page read from them would not pass.
    ASSERT_EQ(tracks.size(), 47u);
    std::set<UUID> ids;
    for (const auto& track : tracks) {
        EXPECT_NE(track.title, "Changed");
        ids.insert(track.id);
    }
    // A repeated identifier would mean that two pages overlapped, which can happen when tied rows
    // have no fixed order between reads.
    EXPECT_EQ(ids.size(), tracks.size());
    // Identifiers are compared as text. The disc is left out of the comparison because it is 1 for
    // all the tracks here.
    EXPECT_TRUE(
        std::is_sorted(tracks.begin(), tracks.end(), [](const LogicalTrack& x, const LogicalTrack& y) {
            return std::tuple(x.assetID.uuidString(), x.trackNumber, x.id.uuidString()) <
                   std::tuple(y.assetID.uuidString(), y.trackNumber, y.id.uuidString());
        }));
    // The page size must not change the result: pages of 3 and a single page give the same list.
    EXPECT_EQ(tracks, readAll(generation, 1000));

    // A changed revision gets a new generation; the old one stays readable.
    const auto next = store.materializeSnapshotIfNeeded(4);
    EXPECT_NE(next, generation);
    EXPECT_EQ(store.snapshotPage(next, 0, 1000).totalTracks, 46);
    EXPECT_EQ(store.snapshotPage(generation, 0, 1000).totalTracks, 47);
}

TEST_F(SnapshotTest, PageLimitsOffsetsAndAssets) {
    const auto cue = addAsset("cue.flac", true);
    for (int i = 1; i <= 3; ++i)
        addTrack(cue, i, "Part " + std::to_string(i));
    const auto plain = addAsset("plain.flac", false, false);
    addTrack(plain, 1, "Plain");
    const auto generation = store.materializeSnapshot(1);

    // An offset below 0 and a limit of 0 are not refused: the page still holds one track and the
    // full total.
    const auto first = store.snapshotPage(generation, -4, 0);
    EXPECT_EQ(first.tracks.size(), 1u);
    EXPECT_EQ(first.totalTracks, 4);
    const auto all = store.snapshotPage(generation, 0, 5000);
    EXPECT_EQ(all.tracks.size(), 4u);
    // Three of the four tracks belong to cue.flac; the page lists that asset once.
    ASSERT_EQ(all.assets.size(), 2u);
    // Offset 4 is just past the last track. The page is empty but still carries the total.
    const auto beyond = store.snapshotPage(generation, 4, 10);
    EXPECT_TRUE(beyond.tracks.empty());
    EXPECT_TRUE(beyond.assets.empty());
    EXPECT_EQ(beyond.totalTracks, 4);
    // The low 32 bits of 2^40 are 0, so an offset cut down to 32 bits would give the first page
    // instead of an empty one.
    EXPECT_TRUE(store.snapshotPage(generation, std::int64_t{1} << 40, 10).tracks.empty());

    // Goes by identifier, as the identifiers are random and the test assumes no order among the
    // assets.
    for (const auto& asset : all.assets) {
        if (asset.id == cue) {
            EXPECT_TRUE(asset.cueBacked);
            ASSERT_TRUE(asset.technical);
            EXPECT_EQ(asset.technical->codec, "flac");
            EXPECT_EQ(asset.technical->sampleRate, 44100);
            // addAsset does not fill in a bitrate; a missing one must not hide the other technical
            // values.
            EXPECT_EQ(asset.technical->bitrate, std::nullopt);
            EXPECT_EQ(asset.modificationDate, Date{55.5});
        } else {
            EXPECT_FALSE(asset.cueBacked);
            EXPECT_FALSE(asset.technical);
        }
        EXPECT_EQ(asset.rootID, root);
    }
    // Any of the four tracks may come first, but addTrack gives all of them the same performer,
    // disc and segment.
    const auto& track = all.tracks.front();
    EXPECT_EQ(track.performer, "Someone");
    EXPECT_EQ(track.discNumber, 1);
    EXPECT_EQ(track.segmentStartSeconds, 1.5);
    EXPECT_EQ(track.segmentEndSeconds, std::nullopt);

    // Spoils the frozen copy, not the live row. A container the store does not accept makes the
    // whole page fail.
    db.exec("UPDATE snapshot_assets SET container = 'ogg' WHERE id = '" + plain.uuidString() + "';");
    EXPECT_THROW(store.snapshotPage(generation, 0, 10), StoreError);
}

TEST_F(SnapshotTest, TracksOfOneFileRunByDiscThenNumber) {
    const auto asset = addAsset("two discs.flac", true);
    // Inserted out of order on purpose. Disc goes before number: by number alone, 2-1 would come
    // before 1-2.
    for (const auto& [disc, number] : {std::pair{2, 1}, {1, 2}, {1, 1}, {2, 2}}) {
        const auto id = addTrack(asset, number, std::to_string(disc) + "-" + std::to_string(number));
        db.exec("UPDATE logical_tracks SET disc_number = " + std::to_string(disc) + " WHERE id = '" +
                id.uuidString() + "';");
    }
    const auto generation = store.materializeSnapshot(1);
    std::vector<std::string> order;
    // Pages of 3 split the four tracks, so the order must also hold across a page boundary.
    for (const auto& track : readAll(generation, 3))
        order.push_back(track.title);
    EXPECT_EQ(order, (std::vector<std::string>{"1-1", "1-2", "2-1", "2-2"}));
}

TEST_F(SnapshotTest, AlbumsAndArtistsOfAGeneration) {
    const auto artist = UUID::random();
    db.exec("INSERT INTO artists (id, name, canonical_name, enriched_flags, is_collection_credit) VALUES ('" +
            artist.uuidString() + "', 'beta', NULL, 3, 1), ('" + UUID::random().uuidString() +
            "', 'Alpha', 'alpha-key', 0, 0);");
    db.exec("INSERT INTO albums (id, title, artist_id, artwork_id, added_at, release_year, disc_count) "
            "VALUES ('" +
            UUID::random().uuidString() + "', 'zeta', '" + artist.uuidString() +
            "', 'not-a-uuid', 10.5, 1999, 2), ('" + UUID::random().uuidString() +
            "', 'Alpha', NULL, NULL, NULL, NULL, 1);");
    const auto generation = store.materializeSnapshot(1);
    const auto albums = store.snapshotAlbums(generation);
    ASSERT_EQ(albums.size(), 2u);
    // "zeta" and "beta" were inserted first but come second in their lists, so the order is not
    // that of insertion.
    EXPECT_EQ(albums[0].title, "Alpha");
    EXPECT_EQ(albums[1].artistID, artist);
    // The stored text is not a UUID and reads as no artwork; unlike a bad container, it does not
    // make the read fail.
    EXPECT_EQ(albums[1].artworkID, std::nullopt);
    EXPECT_EQ(albums[1].addedAt, Date{10.5});
    EXPECT_EQ(albums[1].releaseYear, 1999);
    EXPECT_EQ(albums[1].discCount, 2);
    const auto artists = store.snapshotArtists(generation);
    ASSERT_EQ(artists.size(), 2u);
    EXPECT_EQ(artists[0].canonicalName, "alpha-key");
    EXPECT_EQ(artists[1].id, artist);
    EXPECT_EQ(artists[1].enrichedFlags, 3);
    EXPECT_TRUE(artists[1].isCollectionCredit);
    EXPECT_FALSE(artists[1].canonicalName.empty()); // derived from the name
}

TEST_F(SnapshotTest, OldGenerationsArePrunedByALaterMaterialisation) {
    addTrack(addAsset("a.flac"), 1, "One");
    const auto old = store.materializeSnapshot(1);
    const auto edge = store.materializeSnapshot(2);
    // The creation times are moved back by hand, so the test need not wait. At the next
    // materialisation `old` is 4000 seconds old and goes, while `edge` is 1700 seconds old and
    // stays, so the age limit lies between the two.
    const auto now = Date::now().secondsSince1970;
    db.exec("UPDATE snapshot_generations SET created_at = " + std::to_string(now - 4000) +
            " WHERE id = " + std::to_string(old) + ";");
    // Still alive and reused until some materialisation removes it.
    EXPECT_EQ(store.materializeSnapshotIfNeeded(1), old);
    db.exec("UPDATE snapshot_generations SET created_at = " + std::to_string(now - 1700) +
            " WHERE id = " + std::to_string(edge) + ";");
    const auto fresh = store.materializeSnapshot(3);
    EXPECT_FALSE(store.snapshotGenerationAlive(old));
    EXPECT_TRUE(store.snapshotGenerationAlive(edge));
    EXPECT_TRUE(store.snapshotGenerationAlive(fresh));
    // The track rows must go together with their generation, or they would stay behind with
    // nothing that refers to them.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM snapshot_tracks WHERE gen = " + std::to_string(old) + ";"), "0");
    // Revision 1 has no generation any more, so one is made again. It must get another id, or a
    // reader still holding the old id would be given new contents under it.
    EXPECT_NE(store.materializeSnapshotIfNeeded(1), old);
}

TEST_F(SnapshotTest, LiveAssetsByIdentifier) {
    EXPECT_TRUE(store.assets(std::vector<UUID>{}).empty());
    std::vector<UUID> ids;
    // Paths run downwards, from 500.flac for i = 0 to 000.flac for i = 500, so the order of the
    // identifiers is the reverse of the path order. The padding to three digits makes text order
    // agree with number order.
    for (int i = 0; i < 501; ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "%03d.flac", 500 - i);
        ids.push_back(addAsset(path, i == 0));
    }
    ids.push_back(UUID::random()); // no row
    const auto assets = store.assets(ids);
    // 502 identifiers go in and 501 assets come out: the one without a row is left out and raises
    // no error.
    ASSERT_EQ(assets.size(), 501u);
    // The first 500 identifiers ordered by path, then the last one.
    EXPECT_EQ(assets[0].relativePath, "001.flac");
    EXPECT_EQ(assets[499].relativePath, "500.flac");
    EXPECT_TRUE(assets[499].cueBacked);
    // This path sorts before all the others and still comes last, so the path order does not hold
    // over the whole result. A caller that needs one order must sort for itself.
    EXPECT_EQ(assets[500].relativePath, "000.flac");
}

// Rewrites the stored track rows in two other layouts and expects the same pages as before the
// rewrite.
TEST_F(SnapshotTest, GenerationsNotInConsecutivePageOrderRowsReadTheSame) {
    // Ties on asset and number, several assets, and an asset-less stretch between pages.
    const auto shared = addAsset("shared.flac");
    for (int i = 0; i < 5; ++i)
        addTrack(shared, 2, "Tie " + std::to_string(i));
    for (int a = 0; a < 6; ++a) {
        const auto asset = addAsset(std::to_string(a) + ".flac");
        addTrack(asset, 2, "Two");
        addTrack(asset, 1, "One");
    }
    const auto generation = store.materializeSnapshot(1);
    store.materializeSnapshot(2); // a later generation's rows follow
    const auto expected = readAll(generation, 1000);
    // 5 ties and 6 files with 2 tracks each.
    ASSERT_EQ(expected.size(), 17u);

    // Rows of an older layout: out of page order, or in order with another generation's rows between.
    const std::string gen = std::to_string(generation);
    // "reversed" puts the rows back in falling order, so their new rowids run against the page
    // order. "gaps" sets each rowid to 1000000 plus twice the number of rows before it in page
    // order, which gives 1000000, 1000002, 1000004 and so on: in order, but never consecutive.
    // There rowid heads the column list, so the computed number fills it and `*` fills the rest.
    const std::vector<std::pair<std::string, std::string>> rewrites{
        {"reversed", "INSERT INTO snapshot_tracks SELECT * FROM kept ORDER BY asset_id DESC, id DESC;"},
        {"gaps",
         "INSERT INTO snapshot_tracks (rowid, gen, id, asset_id, disc_number, track_number, title, "
         "performer, album_title, album_artist, release_year, genre, segment_start, segment_end, "
         "is_virtual) SELECT 1000000 + 2 * (SELECT COUNT(*) FROM kept AS before WHERE (before.asset_id, "
         "before.track_number, before.id) < (kept.asset_id, kept.track_number, kept.id)), * FROM kept;"},
    };
    for (const auto& [name, rewrite] : rewrites) {
        SCOPED_TRACE(name);
        // The temporary table is visible only to this connection, so setting aside, deleting and
        // putting back must all run on it.
        db.exec("CREATE TEMP TABLE kept AS SELECT * FROM snapshot_tracks WHERE gen = " + gen +
                "; DELETE FROM snapshot_tracks WHERE gen = " + gen + "; " + rewrite + " DROP TABLE kept;");
        // `store` has already read this generation; one opened after the rewrite can have kept
        // nothing about the former layout.
        SQLiteLibraryStore reopened{file};
        // A limit of 1 puts a boundary after each track, 3 and 4 do not divide 17 and so end in a
        // short page, and 1000 takes everything at once.
        for (const int limit : {1, 3, 4, 1000})
            EXPECT_EQ(readAll(reopened, generation, limit), expected) << limit;
        const auto middle = reopened.snapshotPage(generation, 5, 4);
        EXPECT_EQ(middle.totalTracks, 17);
        ASSERT_EQ(middle.tracks.size(), 4u);
        EXPECT_EQ(middle.tracks.front(), expected[5]);
        // Which of these four tracks share an asset depends on random identifiers, so the expected
        // count is worked out by a set.
        const std::set<UUID> assets{expected[5].assetID, expected[6].assetID, expected[7].assetID,
                                    expected[8].assetID};
        EXPECT_EQ(middle.assets.size(), assets.size());
    }
}
