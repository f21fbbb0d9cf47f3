/*
 * Tests how the store keeps metadata-health data: the settings, the runs with their status and
 * counts, the items found by a run, and the choice of albums and artists to examine. Items belong
 * to a run, so a test begins a run before adding any. Incremental selection compares assets with
 * fingerprints saved by the last checkpoint, which makes the order of edits and checkpoints
 * essential. A raw connection to the same file creates assets and states such as a run owned by a
 * vanished process, and reads tables directly.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

class MetadataHealthStoreTest : public ::testing::Test {
protected:
    // The order of these members is needed: folder, then store, then raw connection, whose inserts
    // use the store's tables. They are destroyed in the opposite order.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    std::unique_ptr<SQLiteLibraryStore> store = std::make_unique<SQLiteLibraryStore>(file);
    RawDatabase db{file};

    // An album by an artist with one track on one asset of the given size and time.
    struct Album {
        UUID album;
        UUID asset;
    };
    // Track and album are tied together by text, as the title is also written as the track's album
    // title. With taggedArtist false, only the track loses its album artist; the album row keeps
    // its artist. Names go into the SQL unescaped, so they must not contain a single quote.
    Album addAlbum(const std::string& title, const std::string& artistName, bool taggedArtist = true) {
        const auto artist = UUID::random();
        const auto album = UUID::random();
        const auto asset = UUID::random();
        db.exec("INSERT OR IGNORE INTO artists (id, name) VALUES ('" + artist.uuidString() + "', '" +
                artistName + "');");
        db.exec("INSERT INTO albums (id, title, artist_id) VALUES ('" + album.uuidString() + "', '" + title +
                "', '" + artist.uuidString() + "');");
        // Size 100 and time 50.0 are the starting values that the selection test later moves away
        // from.
        db.exec("INSERT INTO assets (id, root_id, relative_path, container, byte_count, modification_time) "
                "VALUES ('" +
                asset.uuidString() + "', 'R', '" + title + ".flac', 'flac', 100, 50.0);");
        db.exec("INSERT INTO logical_tracks (id, asset_id, track_number, title, album_title, album_artist, "
                "segment_start, is_virtual) VALUES ('" +
                UUID::random().uuidString() + "', '" + asset.uuidString() + "', 1, 't', '" + title + "', " +
                (taggedArtist ? "'" + artistName + "'" : std::string("NULL")) + ", 0, 0);");
        return {album, asset};
    }
    // Adds a finding that always suggests "Rock" for the field "genre". Tests vary only what
    // affects order, filters and targets: album, title, artist, confidence, kind and category.
    void item(const UUID& run, const std::optional<UUID>& album, const std::string& title,
              const std::optional<std::string>& artist, const std::optional<double>& confidence,
              const std::string& kind = "missing", const std::string& category = "metadata") {
        store->appendMetadataHealthItem(run, album, category, kind, "genre", title, artist, std::nullopt,
                                        std::string("Rock"), confidence, "why", std::string("musicbrainz"));
    }
    std::vector<std::string> titles(const std::vector<json::Json>& items) {
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i["title"].get<std::string>());
        return out;
    }
};

} // namespace

TEST_F(MetadataHealthStoreTest, SettingsDefaultsRoundTripAndStrictJSON) {
    // A new database already answers with the defaults, where only the first flag, automatic
    // enrichment, is off.
    EXPECT_EQ(store->metadataHealthSettings(), (MetadataHealthSettings{false, true, true, true, true}));
    // Neighbouring flags get opposite values, so two columns swapped on writing or reading would
    // show up.
    store->updateMetadataHealthSettings({true, false, true, false, true});
    EXPECT_EQ(store->metadataHealthSettings(), (MetadataHealthSettings{true, false, true, false, true}));
    // Losing the settings row is no error: reading falls back to the defaults.
    db.exec("DELETE FROM metadata_health_settings;");
    EXPECT_EQ(store->metadataHealthSettings(), MetadataHealthSettings{});

    const auto full =
        json::Json::parse(R"({"automaticEnrichment":true,"fillArtwork":false,"fillReleaseYear":true,
        "fillGenre":false,"fillAlbumArtist":false})");
    EXPECT_EQ(MetadataHealthSettings::fromJSON(full),
              (MetadataHealthSettings{true, false, true, false, false}));
    // Parsing is strict, and each text breaks one rule: the first lacks "fillGenre", the second
    // gives the number 1 where a boolean is needed, and the third is an array, not an object.
    for (const char* bad : {R"({"automaticEnrichment":true,"fillArtwork":false,"fillReleaseYear":true,
                                "fillAlbumArtist":false})",
                            R"({"automaticEnrichment":1,"fillArtwork":false,"fillReleaseYear":true,
                                "fillGenre":false,"fillAlbumArtist":false})",
                            "[]"})
        EXPECT_THROW(MetadataHealthSettings::fromJSON(json::Json::parse(bad)), json::JsonError) << bad;
}

TEST_F(MetadataHealthStoreTest, RunLifecycleAndCurrentRun) {
    EXPECT_FALSE(store->currentMetadataHealthRun());
    const auto run = store->beginMetadataHealthRun("full");
    auto object = *store->metadataHealthRun(run);
    EXPECT_EQ(object["runID"], run.uuidString());
    EXPECT_EQ(object["mode"], "full");
    EXPECT_EQ(object["status"], "running");
    for (const char* count :
         {"totalCount", "processedCount", "missingCount", "suspiciousCount", "filledCount", "attentionCount"})
        EXPECT_EQ(object[count], 0) << count;
    EXPECT_TRUE(object["finishedAt"].is_null());
    EXPECT_TRUE(object["errorMessage"].is_null());
    // Fixes the number of keys, so adding or dropping one in the run's JSON has to be matched
    // here. The two null values above are present keys, not absent ones.
    EXPECT_EQ(object.size(), 12u);

    // Applied fixes are recorded while the run is going, and the filled count of 1 must still be
    // there after the run finishes.
    store->recordMetadataHealthApplied(run);
    store->updateMetadataHealthRunStatus(run, "paused");
    EXPECT_EQ((*store->metadataHealthRun(run))["status"], "paused");
    // The last argument decides the outcome: with an error text the run ends as "failed", without
    // one it ends as "complete", as the second run shows. The total of 6 is also reported as the
    // processed count.
    store->finishMetadataHealthRun(run, 6, 3, 1, 2, std::string("boom"));
    object = *store->metadataHealthRun(run);
    EXPECT_EQ(object["status"], "failed");
    EXPECT_EQ(object["errorMessage"], "boom");
    EXPECT_EQ(object["totalCount"], 6);
    EXPECT_EQ(object["processedCount"], 6);
    EXPECT_EQ(object["filledCount"], 1);
    EXPECT_FALSE(object["finishedAt"].is_null());
    // Ended runs keep their status.
    store->updateMetadataHealthRunStatus(run, "running");
    EXPECT_EQ((*store->metadataHealthRun(run))["status"], "failed");

    // Current: running before paused before failed, newest first within a rank.
    EXPECT_EQ((*store->currentMetadataHealthRun())["runID"], run.uuidString());
    const auto second = store->beginMetadataHealthRun("incremental");
    EXPECT_EQ((*store->currentMetadataHealthRun())["runID"], second.uuidString());
    // A complete run is never current, so the answer falls back to the earlier failed run.
    store->finishMetadataHealthRun(second, 0, 0, 0, 0, std::nullopt);
    EXPECT_EQ((*store->metadataHealthRun(second))["status"], "complete");
    EXPECT_EQ((*store->currentMetadataHealthRun())["runID"], run.uuidString()); // the older failed run again
    // Cancelling works on a run that has already failed, unlike the plain status update above,
    // which had no effect. It is also what stops the failed run from being reported as current.
    store->cancelMetadataHealthRun(run, 1, 1, 0, 0);
    EXPECT_EQ((*store->metadataHealthRun(run))["errorMessage"], "boom"); // cancel leaves the message
    EXPECT_FALSE(store->currentMetadataHealthRun());
    EXPECT_FALSE(store->metadataHealthRun(UUID::random()));
}

// Three unfinished runs differ only in owner and status. The one begun by this living process must
// be left alone; a run with an unknown owner is treated like one whose owner is gone, and being
// paused does not spare a run.
TEST_F(MetadataHealthStoreTest, OpenFailsOnlyRunsWhoseProcessIsGone) {
    const auto live = store->beginMetadataHealthRun("full");
    const auto dead = store->beginMetadataHealthRun("full");
    const auto ownerless = store->beginMetadataHealthRun("full");
    store->updateMetadataHealthRunStatus(dead, "paused");
    // Stands for an owner that no longer exists; the test relies on no process having this number.
    db.exec("UPDATE metadata_health_runs SET owner_pid = 999999999 WHERE id = '" + dead.uuidString() + "';");
    db.exec("UPDATE metadata_health_runs SET owner_pid = NULL WHERE id = '" + ownerless.uuidString() + "';");
    // The clean-up happens while a store is opened, so a second store is opened on the same file
    // while the first is still in use.
    SQLiteLibraryStore reopened(file);
    EXPECT_EQ((*reopened.metadataHealthRun(live))["status"], "running");
    for (const auto& id : {dead, ownerless}) {
        const auto run = *reopened.metadataHealthRun(id);
        EXPECT_EQ(run["status"], "failed");
        EXPECT_EQ(run["errorMessage"], "interrupted by server restart");
    }
}

TEST_F(MetadataHealthStoreTest, ItemPagesOrderFilterAndClamp) {
    const auto run = store->beginMetadataHealthRun("full");
    const auto other = store->beginMetadataHealthRun("full");
    const auto album = UUID::random();
    // Alpha and Beta share a confidence so that the title has to settle their order, and they are
    // inserted the wrong way round. The item in the other run has the highest confidence of all
    // and would come first if runs were mixed.
    item(run, album, "Beta", std::string("Abc Band"), 0.5);
    item(run, album, "Alpha", std::nullopt, 0.5);
    item(run, std::nullopt, "First", std::nullopt, std::nullopt, "needsAttention");
    item(run, album, "Gamma", std::nullopt, 0.9, "suspicious", "artwork");
    item(other, album, "Elsewhere", std::nullopt, 1.0);

    // The last two arguments are offset, then limit. Items come by falling confidence, then by
    // title, and the one without a confidence comes last.
    auto page = store->metadataHealthItems(run, std::nullopt, std::nullopt, std::nullopt, 0, 50);
    EXPECT_EQ(titles(page), (std::vector<std::string>{"Gamma", "Alpha", "Beta", "First"}));
    // A missing album, confidence or artist is sent as an empty string or 0, while a missing
    // failure reason is sent as null. This reference points into `page` and must not be used once
    // `page` is assigned again further down.
    const auto& artistFinding = page[3];
    EXPECT_EQ(artistFinding["albumID"], "");
    EXPECT_EQ(artistFinding["confidence"], 0);
    EXPECT_EQ(artistFinding["artistName"], "");
    EXPECT_TRUE(artistFinding["failureReason"].is_null());
    EXPECT_EQ(artistFinding.size(), 14u);

    EXPECT_EQ(
        titles(store->metadataHealthItems(run, std::string("suspicious"), std::nullopt, std::nullopt, 0, 50)),
        std::vector<std::string>{"Gamma"});
    EXPECT_EQ(
        titles(store->metadataHealthItems(run, std::nullopt, std::string("artwork"), std::nullopt, 0, 50)),
        std::vector<std::string>{"Gamma"});
    // Title or artist, any ASCII case; a NULL artist is matched through the title only.
    EXPECT_EQ(titles(store->metadataHealthItems(run, std::nullopt, std::nullopt, std::string("aBC"), 0, 50)),
              std::vector<std::string>{"Beta"});
    EXPECT_EQ(titles(store->metadataHealthItems(run, std::nullopt, std::nullopt, std::string("ALPH"), 0, 50)),
              std::vector<std::string>{"Alpha"});
    // An underscore in the search text stands for any one character, as in SQL LIKE: here the two
    // cover the "A" and the final "a" of "Alpha".
    EXPECT_EQ(
        titles(store->metadataHealthItems(run, std::nullopt, std::nullopt, std::string("_lph_"), 0, 50)),
        std::vector<std::string>{"Alpha"});

    // Limits below 1 become 1 and negative offsets become 0. The values of 2^40 check that nothing
    // is cut to 32 bits: the offset would turn into 0 and return rows, and the limit would turn
    // into 0 and return one row where four are expected.
    struct Case {
        std::int64_t offset, limit;
        std::size_t count;
    } cases[] = {{0, 0, 1},  {0, -4, 1},         {-5, 2, 2},       {0, 500, 4},
                 {3, 50, 1}, {1LL << 40, 50, 0}, {0, 1LL << 40, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(store->metadataHealthItems(run, std::nullopt, std::nullopt, std::nullopt, c.offset, c.limit)
                      .size(),
                  c.count)
            << c.offset << " " << c.limit;

    // Targets: only open items with a suggestion and an album.
    const auto id = UUID::parse(page[1]["id"].get<std::string>()).value();
    EXPECT_EQ(store->metadataHealthItem(id), (MetadataHealthItemTarget{run, album, "genre", "Rock"}));
    EXPECT_FALSE(store->metadataHealthItem(UUID::parse(page[3]["id"].get<std::string>()).value()));
    // A failed item stops being offered as a target but stays in the list with its reason.
    store->failMetadataHealthItem(id, "refused");
    EXPECT_FALSE(store->metadataHealthItem(id));
    page = store->metadataHealthItems(run, std::nullopt, std::nullopt, std::string("Alpha"), 0, 50);
    EXPECT_EQ(page[0]["status"], "failed");
    EXPECT_EQ(page[0]["failureReason"], "refused");
    // An item that has failed can still be resolved, and this clears the old failure reason. The
    // page is read again because the earlier JSON is only a snapshot.
    store->resolveMetadataHealthItem(id);
    page = store->metadataHealthItems(run, std::nullopt, std::nullopt, std::string("Alpha"), 0, 50);
    EXPECT_EQ(page[0]["status"], "applied");
    EXPECT_TRUE(page[0]["failureReason"].is_null());
}

TEST_F(MetadataHealthStoreTest, IncrementalSelectionFollowsFingerprintsAndUnsettledItems) {
    const auto one = addAlbum("One", "Ann");
    const auto two = addAlbum("Two", "Bob");
    const auto untagged = addAlbum("Three", "Cid", false);
    // Asks the store anew on each call, so every check sees the edits made just before it.
    const auto set = [&] { return store->incrementalMetadataHealthAlbumIDs(); };
    // Without any saved fingerprint, assets count as changed. "Three" is left out because its
    // track has no album artist.
    EXPECT_EQ(set(), (std::unordered_set<UUID>{one.album, two.album}));

    // The time is moved to 0 before the checkpoint so that the later difference is exactly 0.002.
    // Starting from 50.0, floating-point rounding could push the difference to either side of the
    // limit.
    db.exec("UPDATE assets SET modification_time = 0 WHERE id = '" + one.asset.uuidString() + "';");
    store->checkpointMetadataHealthAssetFingerprints();
    EXPECT_TRUE(set().empty());
    // The untagged album's asset gets a fingerprint too, although its album is not selected.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_health_asset_fingerprints;"), "3");

    db.exec("UPDATE assets SET modification_time = 0.002 WHERE id = '" + one.asset.uuidString() + "';");
    EXPECT_TRUE(set().empty()); // exactly 0.002 s is no change
    // One album changes only in time, far beyond the tolerance, and the other only in size, from
    // 100 to 101 bytes. Either change is enough.
    db.exec("UPDATE assets SET modification_time = 50.01 WHERE id = '" + one.asset.uuidString() + "';");
    db.exec("UPDATE assets SET byte_count = 101 WHERE id = '" + two.asset.uuidString() + "';");
    EXPECT_EQ(set(), (std::unordered_set<UUID>{one.album, two.album}));

    // An album whose tracks lack the album artist comes in only through its open or failed items.
    store->checkpointMetadataHealthAssetFingerprints();
    // The checkpoint just before this clears the two changed albums from the selection, so the
    // open item is the only reason left for any album to appear.
    const auto run = store->beginMetadataHealthRun("incremental");
    item(run, untagged.album, "Three", std::nullopt, 0.9);
    EXPECT_EQ(set(), std::unordered_set<UUID>{untagged.album});

    // A deleted asset loses its fingerprint at the next checkpoint.
    db.exec("DELETE FROM assets WHERE id = '" + two.asset.uuidString() + "';");
    store->checkpointMetadataHealthAssetFingerprints();
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_health_asset_fingerprints WHERE asset_id = '" +
                       two.asset.uuidString() + "';"),
              "0");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_health_asset_fingerprints;"), "2");
}

TEST_F(MetadataHealthStoreTest, ScanCandidatesCapArtistsAndAlbumsApart) {
    for (int i = 0; i < 5; ++i)
        db.exec("INSERT INTO artists (id, name) VALUES ('" + UUID::random().uuidString() + "', 'Artist " +
                std::to_string(i) + "');");
    std::vector<UUID> albums;
    for (int i = 0; i < 4; ++i) {
        albums.push_back(UUID::random());
        db.exec("INSERT INTO albums (id, title) VALUES ('" + albums.back().uuidString() + "', 'Album " +
                std::to_string(i) + "');");
    }
    // The plain gap list cuts artists and albums together; the scan's list does not.
    EXPECT_EQ(store->metadataGapCandidates(3).size(), 3u);
    // A null filter means no restriction. The limit applies to each kind, giving three artists and
    // three albums, with the artists first.
    const auto all = store->metadataHealthCandidates(3, nullptr);
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.back().entityType, "album");
    // The filter applies before the album cap.
    const std::unordered_set<UUID> changed{albums[3]};
    // With a cap of 1, cutting before filtering could keep a different album and then drop it,
    // leaving none. The filter concerns albums only: one artist is still returned although the set
    // holds no artist.
    const auto filtered = store->metadataHealthCandidates(1, &changed);
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_EQ(filtered[1].entityID, albums[3]);
}
