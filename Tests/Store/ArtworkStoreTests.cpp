/*
 * Checks how the store keeps artwork rows and links covers to albums, artists and tracks. Each
 * test starts with a new database file opened twice: by the store, whose answers are checked, and
 * by a raw SQL connection that plants the artist, album and track rows. What the raw connection
 * writes therefore reaches the store as another connection's commits. Covers then get to albums
 * either through SQL or through the store's own assignment, and the look-ups have to find them
 * again from artist ids or from the text of a track.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

class ArtworkStoreTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The store has to open the file
    // before the raw connection, because the helpers insert into tables that they never create,
    // and both connections close before the folder goes away.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};
    UUID root = UUID::random();

    // The name goes between single quotes as it stands, so it must not contain one.
    UUID addArtist(const std::string& name) {
        const auto id = UUID::random();
        db.exec("INSERT INTO artists (id, name) VALUES ('" + id.uuidString() + "', '" + name + "');");
        return id;
    }
    // The text in `values` is the raw SET list of an UPDATE, so a test can fill in just the
    // columns it cares about. Without an artist the column is NULL. Pass an id when the album has
    // to be found under an id derived from its title and artist; otherwise it is random.
    UUID addAlbum(const std::string& title, std::optional<UUID> artist, const std::string& values = "",
                  std::optional<UUID> id = std::nullopt) {
        const auto albumID = id.value_or(UUID::random());
        db.exec("INSERT INTO albums (id, title, artist_id) VALUES ('" + albumID.uuidString() + "', '" +
                title + "', " + (artist ? "'" + artist->uuidString() + "'" : std::string("NULL")) + ");");
        if (!values.empty())
            db.exec("UPDATE albums SET " + values + " WHERE id = '" + albumID.uuidString() + "';");
        return albumID;
    }
    // Builds a track in memory only and writes no row. The track look-ups take such values
    // directly, so these tests need nothing in `logical_tracks`.
    LogicalTrack track(std::optional<std::string> album, std::optional<std::string> albumArtist,
                       std::optional<std::string> performer) {
        LogicalTrack t;
        t.id = UUID::random();
        t.assetID = UUID::random();
        t.title = "t";
        t.albumTitle = std::move(album);
        t.albumArtist = std::move(albumArtist);
        t.performer = std::move(performer);
        return t;
    }
    // The three text arguments are SQL expressions, not plain strings: pass "'One'" with its
    // quotes for a text, or "NULL" for a missing value.
    void insertTrack(const UUID& asset, const std::string& album, const std::string& albumArtist,
                     const std::string& performer) {
        db.exec("INSERT INTO logical_tracks (id, asset_id, track_number, title, performer, album_title, "
                "album_artist, segment_start, is_virtual, disc_number) VALUES ('" +
                UUID::random().uuidString() + "', '" + asset.uuidString() + "', 1, 't', " + performer + ", " +
                album + ", " + albumArtist + ", 0, 0, 1);");
    }
};

TEST_F(ArtworkStoreTest, RowsStoreReplaceAndLookUp) {
    const ArtworkRecord cover{UUID::random(), root, "A/cover.jpg", "image/jpeg", 1000, false};
    store.storeArtwork(cover);
    EXPECT_EQ(store.artwork(cover.id), cover);
    EXPECT_EQ(store.artwork(root, "A/cover.jpg"), cover);
    // Paths are compared with their case, so "a/cover.jpg" does not find "A/cover.jpg".
    EXPECT_FALSE(store.artwork(root, "a/cover.jpg"));
    EXPECT_EQ(store.artworkCount(root), 1);

    // The same id with everything else changed, even the root. Storing replaces the row instead of
    // adding one, so the old root's count drops from 1 to 0.
    const ArtworkRecord moved{cover.id, UUID::random(), "B/front.png", "image/png", 7, true};
    store.storeArtwork(moved);
    EXPECT_EQ(store.allArtworks(), std::vector<ArtworkRecord>{moved});
    EXPECT_EQ(store.artworkCount(root), 0);

    // A bad row: the list fails, the single look-up gives nothing.
    db.exec(
        "CREATE TABLE t AS SELECT * FROM artworks; DROP TABLE artworks; ALTER TABLE t RENAME TO artworks;");
    // CREATE TABLE AS SELECT copies columns and values but no constraints, so the rebuilt table
    // accepts the NULLs written here.
    db.exec("UPDATE artworks SET mime_type = NULL, byte_count = NULL;");
    EXPECT_FALSE(store.artwork(cover.id));
    EXPECT_THROW(store.allArtworks(), StoreError);
}

TEST_F(ArtworkStoreTest, AssigningArtworkToTheAlbumsOfAnAsset) {
    const auto cue = UUID::random(), untitled = UUID::random();
    // One asset holds tracks of two albums, so a single assignment has to reach both of them.
    insertTrack(cue, "'One'", "'X'", "'P'");
    insertTrack(cue, "'Two'", "NULL", "'P'"); // no album artist: the performer's album
    insertTrack(untitled, "NULL", "'X'", "'P'");
    // The albums have no artist row, so the id derived from title and artist is what ties them to
    // the tracks. For "Two" that artist is the performer "P".
    const auto one = addAlbum("One", std::nullopt, "", CanonicalMetadata::albumID("One", std::string("X")));
    const auto two = addAlbum("Two", std::nullopt, "", CanonicalMetadata::albumID("Two", std::string("P")));
    const auto artwork = UUID::random();
    store.assignArtwork(artwork, cue);
    // A track without an album title leads to no album. The call must pass quietly and leave the
    // covers assigned just before as they are.
    store.assignArtwork(UUID::random(), untitled);
    EXPECT_EQ(store.album(one)->artworkID, artwork);
    EXPECT_EQ(store.album(two)->artworkID, artwork);
}

TEST_F(ArtworkStoreTest, RepresentativeArtworkIsTheNewestAlbumWithACover) {
    const auto a = addArtist("A"), b = addArtist("B"), c = addArtist("C"), d = addArtist("D");
    const auto older = UUID::random(), newer = UUID::random(), enriched = UUID::random(),
               first = UUID::random();
    addAlbum("Old", a, "added_at = 10, artwork_id = '" + older.uuidString() + "'");
    addAlbum("New", a, "added_at = 20, artwork_id = '" + newer.uuidString() + "'");
    // The latest album of the artist is passed over because it has no cover, so the one added at
    // 20 wins over the one added at 10.
    addAlbum("Newest", a, "added_at = 30"); // no cover
    // An enriched cover is enough when the album has no artwork of its own.
    addAlbum("Only enriched", b, "enriched_artwork_id = '" + enriched.uuidString() + "'");
    // Both albums of this artist were added at 5, so the title decides: "Alpha" comes before
    // "beta" although it is inserted second.
    addAlbum("beta", c, "added_at = 5, artwork_id = '" + UUID::random().uuidString() + "'");
    addAlbum("Alpha", c, "added_at = 5, artwork_id = '" + first.uuidString() + "'");
    addAlbum("Bare", d);
    EXPECT_TRUE(store.representativeArtworkIDs({}).empty());
    // The artist whose only album is bare and the unknown id get no entry at all, rather than an
    // empty one.
    const auto artwork = store.representativeArtworkIDs({a, b, c, d, UUID::random()});
    EXPECT_EQ(artwork, (std::unordered_map<UUID, UUID>{{a, newer}, {b, enriched}, {c, first}}));
}

TEST_F(ArtworkStoreTest, RepresentativeArtworkAgreesForFewAndManyArtists) {
    std::vector<UUID> artists;
    std::unordered_map<UUID, UUID> expected;
    for (int i = 0; i < 300; ++i) {
        const auto artist = addArtist("Artist " + std::to_string(i));
        artists.push_back(artist);
        // Leaves out artists 0, 3, 6 and so on: 100 of the 300, so 200 have an expected cover.
        if (i % 3 == 0) continue; // no album with a cover
        const auto older = UUID::random(), newer = UUID::random();
        addAlbum("Old " + std::to_string(i), artist,
                 "added_at = 10, artwork_id = '" + older.uuidString() + "'");
        // The newer album has just an enriched cover and the older one a regular cover, so the
        // date has to outweigh the kind of cover.
        addAlbum("New " + std::to_string(i), artist,
                 "added_at = 20, enriched_artwork_id = '" + newer.uuidString() + "'");
        expected.emplace(artist, newer);
    }
    // The same data is asked for in a short and a long list. With 3 artists the answer holds
    // numbers 1 and 2, as number 0 has no album.
    for (const std::size_t count : {3u, 300u}) {
        SCOPED_TRACE(count);
        const std::vector<UUID> wanted(artists.begin(), artists.begin() + static_cast<std::ptrdiff_t>(count));
        std::unordered_map<UUID, UUID> subset;
        for (const auto& artist : wanted)
            if (expected.contains(artist)) subset.emplace(artist, expected.at(artist));
        EXPECT_EQ(store.representativeArtworkIDs(wanted), subset);
    }
}

TEST_F(ArtworkStoreTest, AlbumArtworkKeysFoldCaseAccentsWidthAndSpaces) {
    // Besides case, accents and full-width letters, white space is dropped altogether rather than
    // reduced to one space: "CafeNoir" with a line feed gives the same key as the spaced form.
    const auto key = SQLiteLibraryStore::albumTrackArtworkKey("Café  Noir", "Ｂｌｕｅ Lake");
    EXPECT_EQ(SQLiteLibraryStore::albumTrackArtworkKey("cafe noir", "BLUE LAKE"), key);
    EXPECT_EQ(SQLiteLibraryStore::albumTrackArtworkKey("CafeNoir\n", " bluelake"), key);
    EXPECT_NE(SQLiteLibraryStore::albumTrackArtworkKey("Cafe Noire", "Blue Lake"), key);
    EXPECT_EQ(SQLiteLibraryStore::albumTrackArtworkKey("", ""), "|");
}

TEST_F(ArtworkStoreTest, TrackArtworkReferencesMatchTracksToTheirAlbums) {
    const auto artist = addArtist("Blue Lake");
    const auto cover = UUID::random(), enriched = UUID::random();
    // Both covers are set, and the reference must return them as two separate values instead of
    // choosing one.
    addAlbum("Night", artist,
             "artwork_id = '" + cover.uuidString() + "', enriched_artwork_id = '" + enriched.uuidString() +
                 "'");
    addAlbum("Bare", std::nullopt);

    const auto credited = track(std::string("Night"), std::string(" BLUE lake "), std::nullopt);
    // With no album artist the performer takes its place, here in full-width letters that fold to
    // the artist's name.
    const auto byPerformer = track(std::string("Night"), std::nullopt, std::string("Ｂｌｕｅ Ｌａｋｅ"));
    const auto otherCase = track(std::string("night"), std::string("Blue Lake"), std::nullopt);
    const auto noTitle = track(std::nullopt, std::string("Blue Lake"), std::nullopt);
    // Matches the album without an artist although a performer is set, because the album artist is
    // present but blank. That album has no cover, so the track gets an entry with both values
    // empty, unlike a track that matches no album.
    const auto artistless = track(std::string(" Bare"), std::string("  "), std::string("Someone"));
    // The title finds an album, but the artist differs, so the track is left out of the result.
    const auto wrongArtist = track(std::string("Night"), std::string("Other"), std::nullopt);
    EXPECT_TRUE(store.trackArtworkReferences({}).empty());
    // Only albums that the exact title look-up returns can supply a pair.
    EXPECT_TRUE(store.trackArtworkReferences({otherCase}).empty());
    const auto references =
        store.trackArtworkReferences({credited, byPerformer, noTitle, artistless, wrongArtist});
    EXPECT_EQ(references, (std::unordered_map<UUID, TrackArtworkReference>{
                              {credited.id, {cover, enriched}},
                              {byPerformer.id, {cover, enriched}},
                              {artistless.id, {}},
                          }));
}

TEST_F(ArtworkStoreTest, TrackArtworkReferencesFollowEveryCommitAndKeepTitleOrderOnSharedKeys) {
    const auto artist = addArtist("Blue Lake");
    const auto first = UUID::random(), second = UUID::random(), third = UUID::random();
    const auto asset = UUID::random();
    // The id is derived because the later assignment has to find this album from the track's title
    // and artist.
    addAlbum("Night", artist, "artwork_id = '" + first.uuidString() + "'",
             CanonicalMetadata::albumID("Night", std::string("Blue Lake")));
    insertTrack(asset, "'Night'", "'Blue Lake'", "NULL");
    const auto night = track(std::string("Night"), std::string("Blue Lake"), std::nullopt);
    // Gives nothing both when the track has no entry and when its album has no cover.
    const auto coverOf = [&](const LogicalTrack& t) {
        const auto references = store.trackArtworkReferences({t});
        const auto found = references.find(t.id);
        return found == references.end() ? std::nullopt : found->second.artworkID;
    };
    EXPECT_EQ(coverOf(night), first);

    // Another connection's commit, then one of this store's own writes.
    db.exec("UPDATE albums SET artwork_id = '" + second.uuidString() + "';");
    // The store has already answered for this track, so an answer kept from before the commit
    // would show the first cover here.
    EXPECT_EQ(coverOf(night), second);
    store.assignArtwork(third, asset);
    EXPECT_EQ(coverOf(night), third);
    // The album row is untouched, but its artist no longer matches the track, so the entry
    // disappears.
    db.exec("UPDATE artists SET name = 'Other Lake';");
    EXPECT_EQ(coverOf(night), std::nullopt);

    // Two titles that fold to one key: the later title in byte order wins for both of its tracks.
    db.exec("UPDATE artists SET name = 'Blue Lake';");
    const auto upper = UUID::random();
    addAlbum("NIGHT", artist, "artwork_id = '" + upper.uuidString() + "'");
    const auto shouting = track(std::string("NIGHT"), std::string("Blue Lake"), std::nullopt);
    EXPECT_EQ(coverOf(shouting), upper);
    // Asked alone, "NIGHT" brings in only its own album. Asked together, both albums are loaded
    // under one key, and "Night" sorts after "NIGHT" because 'i' has a higher byte value than 'I',
    // so its cover goes to both tracks.
    const auto both = store.trackArtworkReferences({night, shouting});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.at(night.id).artworkID, third);
    EXPECT_EQ(both.at(shouting.id).artworkID, third);
}

} // namespace
