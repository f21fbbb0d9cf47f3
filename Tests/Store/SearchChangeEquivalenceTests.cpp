/*
 * Checks two reading paths of the store against a plainer way of getting the same answer. For
 * search rows, one library state fills two index files; one file then takes the changes through
 * applySearchChanges, the other through a DELETE and, for an upsert, an INSERT per change, and the
 * full row dumps must agree. The two files have to start equal, or the last comparison would prove
 * nothing. For identifiers, what a statement column yields is held against UUID::parse on the same
 * text.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Both identifiers are random, so a test has to read them off the returned track; artist and album
// identifiers, in contrast, can be worked out again from names.
LogicalTrack makeTrack(std::string title, std::optional<std::string> performer,
                       std::optional<std::string> album) {
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = UUID::random();
    track.title = std::move(title);
    track.performer = std::move(performer);
    track.albumTitle = std::move(album);
    return track;
}

// Puts the text between quotes as it stands, which suits the quote-free titles, names and
// identifiers used here.
std::string sqlText(std::string_view text) { return "'" + std::string(text) + "'"; }

// One index file per form of applying changes.
struct IndexFile {
    // Members are built in declaration order, so the store has already opened the file when the
    // raw connection does.
    explicit IndexFile(const std::filesystem::path& path) : file(path), store(path), db(path) {}
    std::filesystem::path file;
    SQLiteLibraryStore store;
    RawDatabase db;

    std::string rows() {
        // With the rowid in the dump, a row that was deleted and inserted again can be told from
        // one left in place, and the order of inserts counts too.
        return db.query("SELECT rowid, entity_id, entity_type, title, artists, album, terms FROM search_fts "
                        "ORDER BY rowid;");
    }
};

// Applying a commit's changes finds the rows of all changed documents in one pass; it must leave
// exactly the rows (row identifiers included) that deleting each document by its identifier and
// type and inserting its new form leaves.
TEST(SearchChangeEquivalenceTest, ChangesLeaveTheRowsOfDeletingAndInsertingEachDocument) {
    TemporaryDirectory folder;
    IndexFile fast(folder / "fast.sqlite");
    IndexFile plain(folder / "plain.sqlite");

    LibraryScanResult state;
    auto kept = makeTrack("Kept", "P", "A");
    auto renamed = makeTrack("Old", "P", "A");
    const auto gone = makeTrack("Gone", "Q", "B");
    state.logicalTracks = {kept, renamed, gone};
    for (auto* index : {&fast, &plain}) {
        index->store.transaction(
            [&] { index->store.replaceSearchDocumentRows(SQLiteLibraryStore::searchDocuments(state)); });
        // A second row of one document, the same identifier in lower case (another text), and the
        // identifier under another type: only exact text of both columns matches.
        index->db.exec(
            "INSERT INTO search_fts (entity_id, entity_type, title, artists, album, terms) VALUES (" +
            sqlText(renamed.id.uuidString()) +
            ", 'track', 'Copy', '', NULL, '');"
            "INSERT INTO search_fts (entity_id, entity_type, title, artists, album, terms) VALUES (" +
            sqlText(renamed.id.lowercaseString()) +
            ", 'track', 'Lower', '', NULL, '');"
            "INSERT INTO search_fts (entity_id, entity_type, title, artists, album, terms) VALUES (" +
            sqlText(renamed.id.uuidString()) + ", 'album', 'Other type', '', NULL, '');");
    }
    // Stops the test here if the starting rows differ, since a later mismatch could then not be
    // blamed on the changes.
    ASSERT_EQ(fast.rows(), plain.rows());

    renamed.title = "New";
    state.logicalTracks = {kept, renamed};
    using Op = LibraryChangeOperation;
    // The removed track was the only one by Q and on B, so both lose their documents. Album A is
    // still derived from the remaining tracks with the same text; its upsert changes nothing but
    // the rowid.
    const auto artistQ = CanonicalMetadata::artistID("Q");
    const auto albumB = CanonicalMetadata::albumID("B", std::string("Q"));
    const auto albumA = CanonicalMetadata::albumID("A", std::string("P"));
    const std::vector<LibraryChange> changes = {
        {0, LibraryEntityType::track, renamed.id, Op::upsert},
        {0, LibraryEntityType::track, gone.id, Op::delete_},
        {0, LibraryEntityType::album, albumB, Op::delete_},
        {0, LibraryEntityType::artist, artistQ, Op::delete_},
        {0, LibraryEntityType::album, albumA, Op::upsert},
        {0, LibraryEntityType::track, renamed.id, Op::upsert},     // again: its row of the first upsert goes
        {0, LibraryEntityType::track, UUID::random(), Op::upsert}, // in no snapshot and no row
        {0, LibraryEntityType::asset, kept.assetID, Op::delete_},
    };
    fast.store.transaction([&] { fast.store.applySearchChanges(changes, state); });

    const auto documents = SQLiteLibraryStore::searchDocuments(state);
    for (const auto& change : changes) {
        std::string type;
        switch (change.entityType) {
        case LibraryEntityType::track: type = "track"; break;
        case LibraryEntityType::album: type = "album"; break;
        case LibraryEntityType::artist: type = "artist"; break;
        // This continue belongs to the for loop, not the switch: an asset has no search row, so
        // its change leaves the plain file as it is.
        default: continue;
        }
        // Goes change by change in the given order, because a new row's rowid depends on the rows
        // present at that moment. The first delete for the renamed track takes both 'Old' and
        // 'Copy'.
        plain.db.exec("DELETE FROM search_fts WHERE entity_id = " + sqlText(change.entityID.uuidString()) +
                      " AND entity_type = " + sqlText(type) + ";");
        if (change.operation != Op::upsert) continue;
        // An upsert whose identifier is in no document, like the random one, finds nothing here
        // and so amounts to a delete.
        for (const auto& document : documents) {
            if (document.entityID != change.entityID || document.entityType.rawValue() != type) continue;
            std::string artists;
            for (const auto& artist : document.artists)
                artists += (artists.empty() ? "" : "\x1F") + artist;
            // A missing album is written as NULL rather than empty text, as the dump shows the two
            // differently.
            plain.db.exec("INSERT INTO search_fts (entity_id, entity_type, title, artists, album, terms) "
                          "VALUES (" +
                          sqlText(change.entityID.uuidString()) + ", " + sqlText(type) + ", " +
                          sqlText(document.title) + ", " + sqlText(artists) + ", " +
                          (document.album ? sqlText(*document.album) : std::string("NULL")) + ", '');");
            break;
        }
    }
    EXPECT_EQ(fast.rows(), plain.rows());
    EXPECT_NE(fast.rows().find("Lower"), std::string::npos);
    EXPECT_NE(fast.rows().find("Other type"), std::string::npos);
    EXPECT_EQ(fast.rows().find("Copy"), std::string::npos);
}

// Identifiers read from rows: the forms that parse and the texts that read as absent.
TEST(StatementUUIDTest, ReadsAsTheIdentifierParserDoes) {
    TemporaryDirectory folder;
    RawDatabase db(folder / "ids.sqlite");
    // Besides wrong lengths and misplaced hyphens, the list has characters that border the hex
    // digits in ASCII: ':' follows '9', '@' precedes 'A' and 'G' follows 'F', so a range check off
    // by one would show.
    const std::vector<std::string> texts = {
        "0123ABCD-4567-89EF-AbCd-0123456789ef",  "00000000-0000-0000-0000-000000000000",
        "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",  "0123ABCD-4567-89EF-ABCD-0123456789E",
        "0123ABCD-4567-89EF-ABCD-0123456789EF0", "0123ABCD_4567-89EF-ABCD-0123456789EF",
        "0123ABCD-4567-89EF-ABCD-0123456789EG",  "G123ABCD-4567-89EF-ABCD-0123456789EF",
        "0123ABCD-4567-89EF-ABCD-0123456789:F",  "0123ABCD-4567-89EF-ABCD-01234567-9EF",
        "0123ABCD-4567-89EF-ABCD-0123456789E@",  "",
    };
    for (const auto& text : texts) {
        sqlite::Statement select(db.handle(), "SELECT ?, NULL;");
        select.bind(1, text);
        ASSERT_TRUE(select.step());
        // The expected value comes from the parser itself, so this pins agreement between the two,
        // not which texts are valid. Parameters count from 1 and columns from 0.
        EXPECT_EQ(select.uuid(0), UUID::parse(text)) << text;
        EXPECT_EQ(select.uuid(1), std::nullopt);
    }
}

} // namespace
