#include "Library/LibraryTestSupport.hpp"

#include <chrono>
#include <future>
#include <thread>

using namespace tolvar;
using namespace tolvar::testing;
using Type = LibraryEntityType;
using Op = LibraryChangeOperation;
using Tags = ScanBuilder::Tags;

namespace {

// A library of two albums; single-file rescans arrive as merges scoped to that file.
class FastPathTest : public LibraryStoreTest {
protected:
    void SetUp() override {
        auto builder = scan();
        builder.file("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}})
            .file("a/2.flac", {{"Two", "Nova", "First", "Nova", 2001, "Rock", 1, 2}})
            .file("b/cue.flac", {{"Part A", "Kite", "Second", "Kite", 1990, {}, 1, 1},
                                 {"Part B", "Kite", "Second", "Kite", 1990, {}, 1, 2}});
        commit(builder);
    }

    SQLiteLibraryStore::ScanCommitCoreResult rescan(const std::string& path, std::vector<Tags> tags,
                                                    double modified = 1000, bool quiet = true) {
        auto builder = scan();
        builder.file(path, std::move(tags), modified);
        if (quiet) ::testing::internal::CaptureStdout();
        auto result = commit(builder.result(), root, true, std::vector{LibraryAffectedScope::file(path)});
        if (quiet) lastOutput = ::testing::internal::GetCapturedStdout();
        return result;
    }

    std::string untouched() {
        return rows("SELECT id, title, genre FROM logical_tracks ORDER BY id") +
               rows("SELECT id, title, genre, added_at FROM albums ORDER BY id") +
               rows("SELECT id, name FROM artists");
    }

    std::string lastOutput;
};

} // namespace

TEST_F(FastPathTest, TouchedFileUpdatesOnlyItsAssetRow) {
    const auto before = untouched();
    const auto id = assetID("a/1.flac");
    db.exec("UPDATE assets SET embedded_artwork_tried = 1 WHERE id = '" + id + "'");

    // Within the tolerance nothing is written, not even a transaction.
    auto result = rescan("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}}, 1000.0015);
    EXPECT_EQ(result.revision, 1);
    EXPECT_TRUE(result.changes.empty());

    result = rescan("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}}, 1001);
    EXPECT_EQ(lastOutput, ""); // the fast path prints no "[COMMIT]" lines
    EXPECT_EQ(result.revision, 2);
    ASSERT_EQ(result.changes.size(), 1u);
    EXPECT_EQ(result.changes[0].entityID.uuidString(), id);
    EXPECT_EQ(result.changes[0].operation, Op::upsert);
    EXPECT_EQ(rows("SELECT modification_time, embedded_artwork_tried FROM assets WHERE id = '" + id + "'"),
              "1001.0|1");
    EXPECT_EQ(untouched(), before); // albums keep their dates: derived rows are not touched here
    EXPECT_EQ(rows("SELECT revision, entity_id FROM library_changes WHERE revision = 2"), "2|" + id);
}

TEST_F(FastPathTest, ReorderedCueTracksStillPair) {
    auto builder = scan();
    builder.file("b/cue.flac",
                 {{"Part A", "Kite", "Second", "Kite", 1990, {}, 1, 1},
                  {"Part B", "Kite", "Second", "Kite", 1990, {}, 1, 2}},
                 1005);
    auto& tracks = builder.result().logicalTracks;
    std::reverse(tracks.begin(), tracks.end());
    ::testing::internal::CaptureStdout();
    const auto result =
        commit(builder.result(), root, true, std::vector{LibraryAffectedScope::file("b/cue.flac")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Only the asset: the reversed list pairs up after sorting by disc, number and title.
    ASSERT_EQ(result.changes.size(), 1u);
    EXPECT_EQ(result.changes[0].entityType, Type::asset);
}

TEST_F(FastPathTest, TagChangesKeepIdentifiersThroughTheNeighbourhood) {
    const auto asset = assetID("a/1.flac");
    const auto track = trackID("One");
    const auto result = rescan("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Jazz", 1, 1}});
    EXPECT_EQ(lastOutput, "");
    EXPECT_EQ(assetID("a/1.flac"), asset);
    EXPECT_EQ(trackID("One"), track);
    EXPECT_EQ(ofKind(result.changes, Type::track, Op::upsert).size(), 1u);
    // The first track of the album now gives it another genre.
    EXPECT_EQ(ofKind(result.changes, Type::album, Op::upsert).size(), 1u);
    EXPECT_EQ(rows("SELECT genre FROM albums WHERE title = 'First'"), "Jazz");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM search_fts WHERE entity_id = '" + track + "'"), "1");

    // A retitle replaces the track identifier.
    const auto retitled = rescan("a/1.flac", {{"Uno", "Nova", "First", "Nova", 2001, "Jazz", 1, 1}});
    ASSERT_EQ(ofKind(retitled.changes, Type::track, Op::delete_).size(), 1u);
    EXPECT_EQ(ofKind(retitled.changes, Type::track, Op::delete_)[0].entityID.uuidString(), track);
    EXPECT_NE(trackID("Uno"), track);
}

TEST_F(FastPathTest, ChangesBeyondTheNeighbourhoodGoToTheFullCommit) {
    // Moving the only file of an artist's album to a new album artist removes an artist: the full
    // commit takes over (it prints its lines) and everything ends consistent.
    const auto result = rescan("b/cue.flac", {{"Part A", "Kite", "Second", "Nova", 1990, {}, 1, 1},
                                              {"Part B", "Kite", "Second", "Nova", 1990, {}, 1, 2}});
    EXPECT_NE(lastOutput.find("[COMMIT] done revision=2"), std::string::npos);
    EXPECT_EQ(ofKind(result.changes, Type::artist, Op::delete_).size(), 1u);
    EXPECT_EQ(rows("SELECT name FROM artists"), "Nova");
    EXPECT_EQ(
        rows("SELECT a.title, r.name FROM albums a JOIN artists r ON r.id = a.artist_id ORDER BY a.title"),
        "First|Nova\nSecond|Nova");
}

TEST_F(FastPathTest, IneligibleShapesFallThrough) {
    // A file that is not stored yet is inserted by the full commit.
    auto result = rescan("c/new.flac", {{"New", "Nova", "First", "Nova", 2001, "Rock", 1, 3}});
    EXPECT_NE(lastOutput.find("[COMMIT]"), std::string::npos);
    EXPECT_EQ(ofKind(result.changes, Type::asset, Op::upsert).size(), 1u);

    // A scope path that differs from the scanned path in letter case: both decline.
    auto builder = scan();
    builder.file("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}}, 1001);
    ::testing::internal::CaptureStdout();
    commit(builder.result(), root, true, std::vector{LibraryAffectedScope::file("A/1.flac")});
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[COMMIT]"), std::string::npos);

    // A vanished file (no asset in the result) is deleted by the full commit.
    ::testing::internal::CaptureStdout();
    result = commit(LibraryScanResult{}, root, true, std::vector{LibraryAffectedScope::file("a/2.flac")});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ofKind(result.changes, Type::asset, Op::delete_).size(), 1u);
    EXPECT_EQ(assetID("a/2.flac"), "");
}

TEST_F(FastPathTest, AFailedFastPathWriteRollsBack) {
    const auto before =
        untouched() + rows("SELECT * FROM assets ORDER BY id") + rows("SELECT revision FROM library_state");
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON library_changes BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    for (const auto& tags :
         std::vector<std::vector<Tags>>{{{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}},
                                        {{"One", "Nova", "First", "Nova", 2001, "Jazz", 1, 1}}}) {
        EXPECT_THROW(rescan("a/1.flac", tags, 1001, false), StoreError);
        EXPECT_EQ(untouched() + rows("SELECT * FROM assets ORDER BY id") +
                      rows("SELECT revision FROM library_state"),
                  before);
    }
}

// Another process (a second store on the same file) removes a file's rows while a one-file rescan of
// it arrives: the rescan reads the stored rows only once it holds the write transaction, so it sees
// the removal and stores the file again instead of updating rows that are gone.
TEST_F(FastPathTest, AnotherProcessChangeBeforeTheWriteTransactionIsNotOverwritten) {
    SQLiteLibraryStore other{file};
    const auto id = assetID("a/1.flac");
    std::promise<void> removed;
    std::thread otherProcess([&] {
        other.transaction([&] {
            other.execute("DELETE FROM logical_tracks WHERE asset_id = '" + id + "';");
            other.execute("DELETE FROM assets WHERE id = '" + id + "';");
            removed.set_value();
            // Long enough for the rescan below to reach its reads while this transaction is open.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
    });
    removed.get_future().wait();
    rescan("a/1.flac", {{"One", "Nova", "First", "Nova", 2001, "Rock", 1, 1}}, 1001);
    otherProcess.join();

    EXPECT_EQ(rows("SELECT relative_path, modification_time FROM assets WHERE relative_path = 'a/1.flac'"),
              "a/1.flac|1001.0");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM logical_tracks t JOIN assets a ON a.id = t.asset_id "
                   "WHERE a.relative_path = 'a/1.flac'"),
              "1");
}
