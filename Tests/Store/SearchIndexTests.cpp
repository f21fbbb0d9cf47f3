/*
 * Drives the search index from library states and looks at the stored rows through a second, raw
 * connection to the same file. A state is turned into documents by searchDocuments, which
 * replaceSearchDocumentRows writes as a whole or applySearchChanges writes in part, both inside a
 * transaction of the caller. The tests pin which rows a state gives, which rows a list of changes
 * touches, that a throw brings the old rows back, and that a search running beside an open
 * replacement does not leave stale results behind.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

LogicalTrack makeTrack(std::string title, std::optional<std::string> performer,
                       std::optional<std::string> album,
                       std::optional<std::string> albumArtist = std::nullopt) {
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = UUID::random();
    track.title = std::move(title);
    track.performer = std::move(performer);
    track.albumTitle = std::move(album);
    track.albumArtist = std::move(albumArtist);
    return track;
}

class SearchIndexTest : public ::testing::Test {
protected:
    // The order of these members matters: the path needs the folder, and both connections need the
    // path. Destruction runs the other way, so the connections go before the folder.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};

    std::string rows() {
        // The separator between artists is the unprintable character 31, swapped for '|' to keep
        // expected texts readable. Rowids are left out, so these tests do not depend on insertion
        // order.
        return db.query("SELECT entity_type, title, replace(artists, char(31), '|'), album, terms, entity_id "
                        "FROM search_fts ORDER BY entity_type, title;");
    }
    void replace(const LibraryScanResult& state) {
        store.transaction(
            [&] { store.replaceSearchDocumentRows(SQLiteLibraryStore::searchDocuments(state)); });
    }
};

TEST_F(SearchIndexTest, RowsOfALibraryState) {
    LibraryScanResult state;
    const auto plain = makeTrack("T", "P", "A");
    const auto credited = makeTrack("U", "Q", "B", "Blue Lake");
    const auto bare = makeTrack("V", std::nullopt, std::nullopt);
    state.logicalTracks = {plain, credited, bare};
    replace(state);
    const auto albumA = CanonicalMetadata::albumID("A", std::string("P")).uuidString();
    const auto albumB = CanonicalMetadata::albumID("B", std::string("Blue Lake")).uuidString();
    // Seven rows come from three tracks. The album artist 'Blue Lake' owns album B and gets the
    // artist row, while performer Q appears only on its track row. The track with neither
    // performer nor album adds just itself.
    EXPECT_EQ(rows(), "album|A|P|A||" + albumA + "\n" +             //
                          "album|B|Blue Lake|B||" + albumB + "\n" + //
                          "artist|Blue Lake|Blue Lake|NULL||" +
                          CanonicalMetadata::artistID("Blue Lake").uuidString() + "\n" + "artist|P|P|NULL||" +
                          CanonicalMetadata::artistID("P").uuidString() + "\n" + //
                          "track|T|P|A||" + plain.id.uuidString() + "\n" +       //
                          "track|U|Q|B||" + credited.id.uuidString() + "\n" +    //
                          "track|V||NULL||" + bare.id.uuidString());

    replace(LibraryScanResult{});
    EXPECT_EQ(rows(), "");
}

TEST_F(SearchIndexTest, ChangesRewriteOrDeleteOnlyTheirRows) {
    LibraryScanResult state;
    auto kept = makeTrack("Kept", "P", "A");
    auto renamed = makeTrack("Old", "P", "A");
    const auto gone = makeTrack("Gone", "P", "A");
    state.logicalTracks = {kept, renamed, gone};
    replace(state);

    renamed.title = "New";
    state.logicalTracks = {kept, renamed};
    const auto artist = CanonicalMetadata::artistID("P");
    const auto album = CanonicalMetadata::albumID("A", std::string("P"));
    using Op = LibraryChangeOperation;
    // Five rows exist before: three tracks, one album, one artist. A delete is obeyed even if the
    // snapshot still yields the document, and an upsert without a document deletes. The artwork
    // change carries the album's identifier, yet the album row must still be there afterwards.
    const std::vector<LibraryChange> changes = {
        {0, LibraryEntityType::track, renamed.id, Op::upsert},
        {0, LibraryEntityType::track, renamed.id, Op::upsert}, // twice: still one row
        {0, LibraryEntityType::track, gone.id, Op::upsert},    // not in the snapshot: deleted
        {0, LibraryEntityType::artist, artist, Op::delete_},   // deleted although still derived
        {0, LibraryEntityType::asset, kept.assetID, Op::delete_},
        {0, LibraryEntityType::artwork, album, Op::upsert},
    };
    store.transaction([&] { store.applySearchChanges(changes, state); });
    EXPECT_EQ(db.query("SELECT entity_type, title FROM search_fts ORDER BY entity_type, title;"),
              "album|A\ntrack|Kept\ntrack|New");
}

TEST_F(SearchIndexTest, AFailedReplacementRollsBackWithTheCallersTransaction) {
    LibraryScanResult state;
    state.logicalTracks = {makeTrack("First", "P", std::nullopt)};
    replace(state);
    const auto before = rows();
    // The replacement has already emptied the index when the throw comes, so the rows can only
    // return if the transaction undoes it and passes the error on.
    EXPECT_THROW(store.transaction([&] {
        store.replaceSearchDocumentRows({});
        throw StoreError::sqlite("later step failed");
    }),
                 StoreError);
    EXPECT_EQ(rows(), before);
}

TEST_F(SearchIndexTest, ASearchDuringAReplacementNeverLeavesTheOldRowsCached) {
    LibraryScanResult before;
    before.logicalTracks = {makeTrack("Morning", "P", std::nullopt)};
    replace(before);
    ASSERT_EQ(store.search("Morning", 10).size(), 1u);

    // The same number of rows, so the new rows get the old row ids. A search on another thread while
    // the replacement is open sees (and may cache) the committed, old rows.
    LibraryScanResult after;
    after.logicalTracks = {makeTrack("Evening", "P", std::nullopt)};
    std::vector<SearchResult> during;
    store.transaction([&] {
        store.replaceSearchDocumentRows(SQLiteLibraryStore::searchDocuments(after));
        // It takes another thread because a search on the transaction's own thread would see the
        // uncommitted rows. Joining inside the transaction means the search must finish without
        // waiting for the commit, or the test would hang; it also makes reading the result
        // afterwards free of a race.
        std::thread([&] { during = store.search("Morning", 10); }).join();
    });
    EXPECT_EQ(during.size(), 1u);

    // Either check alone could miss a stale cache: the new title must be found and the old one
    // must be gone.
    EXPECT_EQ(store.search("Evening", 10).size(), 1u);
    EXPECT_TRUE(store.search("Morning", 10).empty());
}

} // namespace
