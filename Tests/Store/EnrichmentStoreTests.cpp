/*
 * Exercises the library store's metadata enrichment: filling missing identifiers, years and
 * covers, correcting a year, undoing a run from its snapshots, and listing gaps and audit rows.
 * Tests seed rows through a second, raw connection to the same database file, call the store, and
 * mostly read the tables back through the raw connection, so a mistake in the store's own reading
 * code cannot hide a wrong write. Filled values land beside the tagged ones, and a flag bit
 * records the kind of fill. The later tests cover what happens when another writer steps in or a
 * statement fails part way.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Builds a new database file for every test, so row counts over whole tables are exact and need no
// filter.
class EnrichmentStoreTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The store must come before the raw
    // connection because the raw one expects the tables to exist, and both close before the folder
    // object goes.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};

    // The identifier is spliced in as raw SQL, so callers pass either NULL or a value with its own
    // quotes, such as 'mb-1'. The name is quoted here and must not contain a quote itself.
    UUID addArtist(const std::string& name, const std::string& mbid = "NULL", int flags = 0,
                   bool collection = false) {
        const auto id = UUID::random();
        db.exec("INSERT INTO artists (id, name, mbid, enriched_flags, is_collection_credit) VALUES ('" +
                id.uuidString() + "', '" + name + "', " + mbid + ", " + std::to_string(flags) + ", " +
                (collection ? "1" : "0") + ");");
        return id;
    }
    // `values` sets columns after the title, e.g. "release_year = 0, genre = '   '".
    UUID addAlbum(const std::string& title, const std::string& values = "") {
        const auto id = UUID::random();
        // The row starts with only an id and a title; other columns keep their defaults unless the
        // second statement sets them. That leaves a plain album with every enrichable value
        // missing.
        db.exec("INSERT INTO albums (id, title) VALUES ('" + id.uuidString() + "', '" + title + "');");
        if (!values.empty())
            db.exec("UPDATE albums SET " + values + " WHERE id = '" + id.uuidString() + "';");
        return id;
    }
    // Joins the columns with bars and shows a null as NULL, so one comparison covers the tagged
    // year, the filled values and the flags together. A row of mb|NULL|1999|NULL|13 has an
    // identifier, no tagged year, a filled year, no filled cover and flags 13.
    std::string albumRow(const UUID& id) {
        return db.query(
            "SELECT mbid, release_year, enriched_release_year, enriched_artwork_id, enriched_flags FROM "
            "albums WHERE id = '" +
            id.uuidString() + "';");
    }
    // Sorting by rowid gives the order of insertion, which stays definite even when rows written
    // by one call carry the same time.
    std::string audit() {
        return db.query(
            "SELECT entity_type, field, value, source, confidence, applied FROM metadata_enrichment_log "
            "ORDER BY rowid;");
    }
};

TEST_F(EnrichmentStoreTest, ArtistIdentifierFills) {
    // An empty string counts as a missing identifier just as null does. The starting flag 2 shows
    // that a fill adds its bit and keeps the others: 2 + 8 = 10 below.
    const auto empty = addArtist("Empty", "''", 2);
    const auto known = addArtist("Known", "'mb-1'");
    EXPECT_TRUE(store.fillArtistMBID(empty, "mb-2", "musicbrainz", 0.9));
    EXPECT_FALSE(store.fillArtistMBID(known, "mb-3", "musicbrainz", 0.9));
    // An id with no row is an ordinary refusal, reported as false and not as an exception.
    EXPECT_FALSE(store.fillArtistMBID(UUID::random(), "mb-4", "musicbrainz", 0.9));
    EXPECT_EQ(db.query("SELECT mbid, enriched_flags FROM artists ORDER BY name;"), "mb-2|10\nmb-1|0");
    EXPECT_EQ(audit(), "artist|mbid|mb-2|musicbrainz|0.9|1");

    // Another writer gets there between the read and the guarded update: no change, no audit row.
    const auto raced = addArtist("Raced");
    // RAISE(IGNORE) in a BEFORE trigger skips the row without an error, so the update succeeds but
    // changes nothing. The store has to look at the number of changed rows, not just at success,
    // to return false here.
    db.exec("CREATE TRIGGER other_writer BEFORE UPDATE ON artists BEGIN SELECT RAISE(IGNORE); END;");
    EXPECT_FALSE(store.fillArtistMBID(raced, "mb-5", "musicbrainz", 0.9));
    // The single row is the one from the first fill; neither the refused fills nor the raced one
    // added any.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_enrichment_log;"), "1");
}

TEST_F(EnrichmentStoreTest, AlbumFillsWriteOnlyMissingValues) {
    const auto bare = addAlbum("Bare", "enriched_flags = 1");
    // The identifier adds flag 8 and the year adds flag 4 to the existing 1, giving 13. One call
    // that fills two fields writes two audit rows, identifier first.
    EXPECT_TRUE(store.fillAlbumMetadata(bare, std::string("mb"), 1999, "mb", 0.5));
    EXPECT_EQ(albumRow(bare), "mb|NULL|1999|NULL|13");
    EXPECT_EQ(audit(), "album|mbid|mb|mb|0.5|1\nalbum|release_date|1999|mb|0.5|1");
    EXPECT_FALSE(store.fillAlbumMetadata(bare, std::string("other"), 2001, "mb", 0.5));
    // With neither value offered there is nothing to write, and the answer is false.
    EXPECT_FALSE(store.fillAlbumMetadata(bare, std::nullopt, std::nullopt, "mb", 0.5));

    // A stored year of 0 is no year: the fill supplies one.
    const auto zero = addAlbum("Zero", "release_year = 0");
    EXPECT_TRUE(store.fillAlbumMetadata(zero, std::nullopt, 1984, "mb", 0.5));
    // The tagged year stays 0 and only the enriched column gets 1984, so what came from the file's
    // tags remains distinguishable from what was filled in.
    EXPECT_EQ(albumRow(zero), "NULL|0|1984|NULL|4");
    const auto tagged = addAlbum("Tagged", "release_year = 1970");
    EXPECT_FALSE(store.fillAlbumMetadata(tagged, std::nullopt, 1984, "mb", 0.5));
}

TEST_F(EnrichmentStoreTest, CoverFillsAndYearCorrections) {
    const auto bare = addAlbum("Bare");
    // A cover of the album's own blocks a fill just as an earlier filled cover does, even though
    // no artwork row with this id exists.
    const auto local = addAlbum("Local", "artwork_id = '" + UUID::random().uuidString() + "'");
    EXPECT_TRUE(store.fillAlbumArtwork(bare, "image/jpeg", "covers/a.jpg", 1234, "caa", 1));
    EXPECT_FALSE(store.fillAlbumArtwork(bare, "image/jpeg", "covers/b.jpg", 1, "caa", 1));
    EXPECT_FALSE(store.fillAlbumArtwork(local, "image/jpeg", "covers/c.jpg", 1, "caa", 1));
    const auto album = store.album(bare).value();
    ASSERT_TRUE(album.enrichedArtworkID);
    EXPECT_EQ(store.artwork(*album.enrichedArtworkID),
              (ArtworkRecord{*album.enrichedArtworkID, bare, "covers/a.jpg", "image/jpeg", 1234, true}));
    // Both refused covers must leave no artwork row behind, since nothing would point to it.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM artworks;"), "1");

    const auto year = addAlbum("Year", "release_year = 1998");
    // Unlike a fill, a correction is accepted although the album has a tagged year. It writes 1997
    // to the enriched column and leaves 1998 in place; once an enriched year exists, the next
    // correction is refused.
    EXPECT_TRUE(store.applyAlbumYearCorrection(year, 1997, "health", 0.7));
    EXPECT_FALSE(store.applyAlbumYearCorrection(year, 1996, "health", 0.7));
    EXPECT_EQ(albumRow(year), "NULL|1998|1997|NULL|4");
    EXPECT_EQ(db.query("SELECT field, value FROM metadata_enrichment_log WHERE entity_id = '" +
                       year.uuidString() + "';"),
              "release_date_correction|1997");
}

TEST_F(EnrichmentStoreTest, RollbackRestoresEachEntityToItsStateBeforeTheRun) {
    const auto run = UUID::random();
    const auto album = addAlbum("Album");
    // The artist starts with flag 2, so the undo has to bring back the recorded flags (10 to 2)
    // and not simply clear them.
    const auto artist = addArtist("Artist", "NULL", 2);
    const std::string before = albumRow(album);

    // The run fills the album twice, taking a snapshot before each change, and the artist once.
    store.insertMetadataSnapshot(
        run, "album", album,
        R"({"mbid":null,"enrichedReleaseYear":null,"enrichedArtworkID":null,"enrichedFlags":0})");
    ASSERT_TRUE(store.fillAlbumMetadata(album, std::string("mb"), std::nullopt, "mb", 1));
    // This second snapshot already holds the identifier and flag 8 from the first fill. If it had
    // the last word, the album would keep them, so the run's earliest snapshot of an entity must
    // decide the final state.
    store.insertMetadataSnapshot(
        run, "album", album,
        R"({"mbid":"mb","enrichedReleaseYear":null,"enrichedArtworkID":null,"enrichedFlags":8})");
    ASSERT_TRUE(store.fillAlbumArtwork(album, "image/png", "c.png", 5, "caa", 1));
    store.insertMetadataSnapshot(run, "artist", artist, R"({"mbid":null,"enrichedFlags":2})");
    ASSERT_TRUE(store.fillArtistMBID(artist, "mb-artist", "mb", 1));
    // Unreadable contents and an unknown entity type must not stop the undo of the other entities.
    store.insertMetadataSnapshot(run, "album", UUID::random(), "not json");
    store.insertMetadataSnapshot(run, "label", UUID::random(), "{}");

    // The result counts snapshots handled, not entities changed: three for the album and artist,
    // plus the unreadable one and the one of unknown type.
    EXPECT_EQ(store.restoreMetadataRun(run), 5);
    EXPECT_EQ(albumRow(album), before);
    EXPECT_EQ(db.query("SELECT mbid, enriched_flags FROM artists;"), "NULL|2");
    // Audit rows and the cached cover row stay; every snapshot of the run is stamped.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_enrichment_log;"), "3");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM artworks;"), "1");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_snapshots WHERE restored_at IS NULL;"), "0");
    // Snapshots already stamped are passed over, so a repeated undo finds nothing and cannot
    // overwrite later changes.
    EXPECT_EQ(store.restoreMetadataRun(run), 0);
}

TEST_F(EnrichmentStoreTest, GapCandidatesAndCounts) {
    addArtist("Collection", "NULL", 0, true);
    addArtist("Named", "'mb'");
    addArtist("Plain");
    addAlbum("A", "release_year = 0, genre = '   '");
    addAlbum("B", "release_year = 2001, genre = 'Rock', enriched_artwork_id = '" +
                      UUID::random().uuidString() + "'");
    addAlbum("C", "mbid = 'mb'");
    // A limit of 0 is raised to 1 and does not mean an empty or unlimited list.
    const auto candidates = store.metadataGapCandidates(0);
    // One artist is fetched, a collection credit, and left out; the album list fills the one place.
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].title, "A");
    const auto all = store.metadataGapCandidates(5000);
    // Plain, A, B and C all lack something, yet three entries come back, so the list covers fewer
    // rows than the counts below.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].missingFields, (std::vector<std::string>{"mbid", "releaseYear", "genre", "cover"}));
    EXPECT_EQ(all[2].missingFields, (std::vector<std::string>{"mbid"}));
    // A and B lack an identifier; A and C lack a year, a genre and a cover, where A's year 0 and
    // blank genre count as missing. Among the artists only Plain counts, as Named has an
    // identifier and Collection is a collection credit.
    EXPECT_EQ(store.metadataGapCounts(), (MetadataGapCounts{2, 2, 2, 2, 1}));
}

TEST_F(EnrichmentStoreTest, TheAuditLogNewestFirst) {
    const auto album = addAlbum("A");
    store.fillAlbumMetadata(album, std::string("mb"), 1999, "src", 0.25);
    // Both rows come from one call and could share a time. Moving the identifier's row far back
    // makes the year's row clearly the newest.
    db.exec("UPDATE metadata_enrichment_log SET created_at = 100 WHERE field = 'mbid';");
    // A limit of 0 again yields one entry.
    const auto entries = store.enrichmentLog(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].field, "release_date");
    EXPECT_EQ(entries[0].value, "1999");
    EXPECT_TRUE(entries[0].applied);
    EXPECT_EQ(store.enrichmentLog(10).size(), 2u);
    db.exec("UPDATE metadata_enrichment_log SET entity_id = 'x';");
    // A row whose entity id is not a UUID makes the whole read fail instead of being dropped from
    // the list.
    EXPECT_THROW(store.enrichmentLog(10), StoreError);
}

// Another writer fills the album between this fill's look at it and its write: the fill keeps the
// other value. The test holds the store's writer lock while the other writer's value lands.
TEST_F(EnrichmentStoreTest, AlbumFillsNeverOverwriteAValueWrittenMeanwhile) {
    const std::string otherCover = UUID::random().uuidString();
    // Each case pairs a fill with a competing write to the same column. The expected rows end in
    // flags 0 because the competing write sets none and the losing fill must not add its own.
    struct Case {
        const char* name;
        std::function<bool(SQLiteLibraryStore&, const UUID&)> fill;
        std::string otherWrite;
        std::string expectedRow;
    };
    const std::vector<Case> cases = {
        {"identifier",
         [](SQLiteLibraryStore& s, const UUID& id) {
             return s.fillAlbumMetadata(id, std::string("ours"), std::nullopt, "mb", 1);
         },
         "mbid = 'theirs'", "theirs|NULL|NULL|NULL|0"},
        {"year",
         [](SQLiteLibraryStore& s, const UUID& id) {
             return s.fillAlbumMetadata(id, std::nullopt, 2001, "mb", 1);
         },
         "enriched_release_year = 1990", "NULL|NULL|1990|NULL|0"},
        {"cover",
         [](SQLiteLibraryStore& s, const UUID& id) {
             return s.fillAlbumArtwork(id, "image/jpeg", "c.jpg", 1, "caa", 1);
         },
         "enriched_artwork_id = '" + otherCover + "'", "NULL|NULL|NULL|" + otherCover + "|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto album = addAlbum(c.name);
        // Declared outside the block so that the lock is released before the result is awaited.
        // Inside it, the future would be destroyed before the lock, and its destructor would wait
        // for a fill that is itself waiting for that lock.
        std::future<bool> filled;
        {
            auto writer = store.lockWriter();
            filled = std::async(std::launch::async, [&] { return c.fill(store, album); });
            // Gives the fill time to look at the album and reach the lock. Should it start later,
            // it sees the other value at once, and the expectations still hold.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            db.exec("UPDATE albums SET " + c.otherWrite + " WHERE id = '" + album.uuidString() + "';");
        }
        EXPECT_FALSE(filled.get());
        EXPECT_EQ(albumRow(album), c.expectedRow);
    }
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_enrichment_log;"), "0");
    // A cover fill that loses must also leave no artwork row, so its insert and the album update
    // stand or fall together.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM artworks;"), "0");
}

// A statement failing part way leaves no half-done change behind.
TEST_F(EnrichmentStoreTest, AFailurePartWayChangesNothing) {
    const auto album = addAlbum("Album");
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON albums BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The trigger refuses the album update, which must take the new artwork row with it.
    EXPECT_THROW(store.fillAlbumArtwork(album, "image/jpeg", "c.jpg", 1, "caa", 1), StoreError);
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM artworks;"), "0");
    db.exec("DROP TRIGGER refuse;");

    // A rollback whose artist update fails keeps the album as it is and every snapshot unrestored.
    const auto run = UUID::random();
    const auto artist = addArtist("Artist");
    ASSERT_TRUE(store.fillAlbumMetadata(album, std::string("mb"), std::nullopt, "mb", 1));
    ASSERT_TRUE(store.fillArtistMBID(artist, "mb-artist", "mb", 1));
    store.insertMetadataSnapshot(
        run, "album", album,
        R"({"mbid":null,"enrichedReleaseYear":null,"enrichedArtworkID":null,"enrichedFlags":0})");
    store.insertMetadataSnapshot(run, "artist", artist, R"({"mbid":null,"enrichedFlags":0})");
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON artists BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(store.restoreMetadataRun(run), StoreError);
    // The album still shows the filled identifier and flag 8, so no part of the failed undo was
    // kept.
    EXPECT_EQ(albumRow(album), "mb|NULL|NULL|NULL|8");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_snapshots WHERE restored_at IS NULL;"), "2");
    db.exec("DROP TRIGGER refuse;");
    // As no snapshot was stamped by the failed attempt, the same run can be undone in full once
    // the obstacle is gone.
    EXPECT_EQ(store.restoreMetadataRun(run), 2);
    EXPECT_EQ(albumRow(album), "NULL|NULL|NULL|NULL|0");
}

} // namespace
