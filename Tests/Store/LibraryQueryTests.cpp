/*
 * Exercises the library store's read queries against a real SQLite file in a temporary folder.
 * Tests insert rows with plain SQL over a second connection to the same file, then read them back
 * through the store, so NULLs, malformed identifiers and odd years can be planted without passing
 * through the store's own writers. Fixture helpers build the inserts and return the new row's
 * identifier, and `titles` reduces results to names so that order and content are compared
 * together. The expectations pin down four kinds of rule: how columns decode, how limits and
 * offsets are clamped, how text is matched and how rows are sorted.
 */
#include "Model/CanonicalMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Turns an optional text into a SQL literal. A missing value becomes the bare word NULL while an
// empty string becomes '', a difference several tests depend on. Quotes inside the text are
// doubled, so O'Neil is written as 'O''Neil'.
std::string sqlText(const std::optional<std::string>& value) {
    if (!value) return "NULL";
    std::string out = "'";
    for (char c : *value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

class LibraryQueryTest : public ::testing::Test {
protected:
    // Member order matters: construction runs from top to bottom, so the folder exists before the
    // store opens the file, and the store is ready before the raw connection that inserts into its
    // tables. Destruction runs in reverse, so both database objects are gone before the folder
    // object is.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};

    // The canonical name defaults to the text "key", not to NULL. A test that wants the store to
    // work the key out from the name has to pass std::nullopt explicitly.
    UUID addArtist(const std::string& name, std::optional<std::string> mbid = std::nullopt,
                   std::optional<std::string> canonical = std::string("key"), bool collection = false) {
        const auto id = UUID::random();
        db.exec("INSERT INTO artists (id, name, canonical_name, mbid, is_collection_credit) VALUES ('" +
                id.uuidString() + "', " + sqlText(name) + ", " + sqlText(canonical) + ", " + sqlText(mbid) +
                ", " + (collection ? "1" : "0") + ");");
        return id;
    }
    // Tests fill this by position, so the field order is part of how they read. The strings are
    // not all treated alike: addedAt, year and enrichedYear go into the statement unquoted and
    // must be valid SQL numbers, while the others are quoted as text.
    struct AlbumRow {
        std::string title;
        std::optional<std::string> artistID = std::nullopt;
        std::optional<std::string> addedAt = std::nullopt;
        std::optional<std::string> year = std::nullopt;
        std::optional<std::string> genre = std::nullopt;
        std::optional<std::string> mbid = std::nullopt;
        std::optional<std::string> enrichedYear = std::nullopt;
        std::optional<std::string> artwork = std::nullopt;
        std::optional<std::string> enrichedArtwork = std::nullopt;
        // Replaces the identifier that is stored, which allows a malformed one. addAlbum still
        // returns its own random identifier, so that return value does not find such a row.
        std::optional<std::string> id = std::nullopt;
    };
    UUID addAlbum(const AlbumRow& row) {
        const auto id = UUID::random();
        // Pastes the value as it stands, so "1999" arrives as a number; through sqlText it would
        // arrive as the text '1999'.
        auto raw = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
        db.exec("INSERT INTO albums (id, title, artist_id, added_at, release_year, genre, mbid, "
                "enriched_release_year, artwork_id, enriched_artwork_id) VALUES (" +
                sqlText(row.id.value_or(id.uuidString())) + ", " + sqlText(row.title) + ", " +
                sqlText(row.artistID) + ", " + raw(row.addedAt) + ", " + raw(row.year) + ", " +
                sqlText(row.genre) + ", " + sqlText(row.mbid) + ", " + raw(row.enrichedYear) + ", " +
                sqlText(row.artwork) + ", " + sqlText(row.enrichedArtwork) + ");");
        return id;
    }
    // The asset identifier is random and no row is added to the assets table, so tracks made here
    // have no file behind them until a test points them at one. The disc is a string because it is
    // pasted in unquoted, which lets a caller pass "NULL".
    UUID addTrack(const std::string& title, std::optional<std::string> performer,
                  std::optional<std::string> album, std::optional<std::string> albumArtist, int number = 1,
                  std::string disc = "1") {
        const auto id = UUID::random();
        db.exec("INSERT INTO logical_tracks (id, asset_id, track_number, title, performer, album_title, "
                "album_artist, segment_start, is_virtual, disc_number) VALUES ('" +
                id.uuidString() + "', '" + UUID::random().uuidString() + "', " + std::to_string(number) +
                ", " + sqlText(title) + ", " + sqlText(performer) + ", " + sqlText(album) + ", " +
                sqlText(albumArtist) + ", 0, 0, " + disc + ");");
        return id;
    }
};

template <class Record> std::vector<std::string> titles(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
        // Artists carry a name where the other records carry a title. The choice has to be made at
        // compile time, because the branch not taken would not compile for that record type.
        if constexpr (std::is_same_v<Record, LibraryArtist>)
            out.push_back(record.name);
        else
            out.push_back(record.title);
    }
    return out;
}

// Each column has its own rule for a poor value: a NULL canonical name is computed from the name,
// an empty mbid stays an empty string and does not turn into a missing one, and a malformed
// artwork identifier reads as absent without failing the row.
TEST_F(LibraryQueryTest, ArtistRowsDecodeByTheirNullRules) {
    const auto derived = addArtist("Ólafur", std::string(""), std::nullopt);
    db.exec(
        "UPDATE artists SET enriched_artwork_id = 'not-a-uuid', enriched_flags = 9 WHERE name = 'Ólafur';");
    const auto artist = store.artist(derived);
    ASSERT_TRUE(artist);
    EXPECT_EQ(artist->canonicalName, CanonicalMetadata::key("Ólafur"));
    EXPECT_EQ(artist->mbid, "");
    EXPECT_FALSE(artist->enrichedArtworkID);
    EXPECT_EQ(artist->enrichedFlags, 9);

    EXPECT_FALSE(store.artist(UUID::random()));
    // Identifiers are compared as stored: a lower-case row is not found.
    const auto lower = UUID::random();
    db.exec("INSERT INTO artists (id, name) VALUES ('" + lower.lowercaseString() + "', 'lower');");
    EXPECT_FALSE(store.artist(lower));
    // Counting ignores the form of the identifier, so the lower-case row that the look-up above
    // could not reach is included.
    EXPECT_EQ(store.artistCount(), 2);
}

TEST_F(LibraryQueryTest, ArtistListsClampTheirLimits) {
    // Twelve artists named a to l, four each with an empty, a NULL and a present identifier. The
    // first two groups make up the eight counted as missing below.
    for (int i = 0; i < 12; ++i)
        addArtist("Artist " + std::string(1, static_cast<char>('a' + i)),
                  i % 3 == 0   ? std::optional<std::string>("")
                  : i % 3 == 1 ? std::nullopt
                               : std::optional<std::string>("m"));
    // Arguments are limit, then offset. The limit 0 is raised to 1 and the offset -5 to 0, which
    // leaves just the first artist by name.
    EXPECT_EQ(titles(store.artists(0, -5)), (std::vector<std::string>{"Artist a"}));
    EXPECT_EQ(store.artists(1000, 0).size(), 12u);
    // Offset 12 is one past the last of twelve rows (0 to 11), so the page is empty and no error
    // is raised.
    EXPECT_TRUE(store.artists(5, 12).empty());
    EXPECT_EQ(titles(store.artists()).front(), "Artist a");
    // Empty and NULL identifiers both count as missing; limit 0 serves one.
    EXPECT_EQ(store.artistsMissingMBID(100).size(), 8u);
    EXPECT_EQ(store.artistsMissingMBID(0).size(), 1u);
}

TEST_F(LibraryQueryTest, ArtistNamesByIdentifierSkipUnknownAndDuplicateIdentifiers) {
    const auto a = addArtist("Blue Lake");
    EXPECT_TRUE(store.artistNamesByID({}).empty());
    // Three identifiers go in and one entry comes out: the repeated one collapses into a single
    // map key, and the unknown one is left out altogether, with no empty name in its place.
    const auto names = store.artistNamesByID({a, a, UUID::random()});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.at(a), "Blue Lake");
}

TEST_F(LibraryQueryTest, ArtistNamesByIdentifierAgreeForFewAndManyIdentifiers) {
    std::vector<UUID> ids;
    for (int i = 0; i < 300; ++i)
        ids.push_back(addArtist("Artist " + std::to_string(i)));
    // An identifier stored in lower case is not the standard form that look-ups use.
    const auto lower = UUID::random();
    db.exec("INSERT INTO artists (id, name) VALUES ('" + lower.lowercaseString() + "', 'Lower');");
    // A small and a large request must obey the same rules. Each asks for two more identifiers
    // than can match, one unknown and one stored in lower case, so the result must have exactly 3
    // and then 300 entries.
    for (const std::size_t count : {3u, 300u}) {
        SCOPED_TRACE(count);
        std::vector<UUID> wanted(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
        wanted.push_back(UUID::random());
        wanted.push_back(lower);
        const auto names = store.artistNamesByID(wanted);
        ASSERT_EQ(names.size(), count);
        // Looks at the last known identifier of the request, "Artist 299" in the large case, which
        // a list cut short would lose.
        EXPECT_EQ(names.at(ids[count - 1]), "Artist " + std::to_string(count - 1));
        EXPECT_FALSE(names.contains(lower));
    }
}

TEST_F(LibraryQueryTest, AlbumRowsDecodeAndACorruptRowFailsTheList) {
    // The second value is the artist identifier. As it is not a UUID it decodes as no artist, and
    // the rest of the row stays readable. This look-up has to come before the broken row below is
    // added, since that row makes the full list throw.
    const auto id = addAlbum({"Night", std::string("garbage"), std::nullopt, std::string("1999")});
    const auto album = store.album(id);
    ASSERT_TRUE(album);
    EXPECT_FALSE(album->artistID);
    EXPECT_FALSE(album->addedAt);
    EXPECT_EQ(album->releaseYear, 1999);
    // The disc count is 0 because no track has been added for this album.
    EXPECT_EQ(album->discCount, 0);

    // The last value is the row's own identifier. Unlike a malformed artist reference, a malformed
    // primary identifier cannot be read as absent, so it fails the whole list and the good album
    // "Night" is not returned either.
    addAlbum({"Broken", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
              std::nullopt, std::nullopt, std::string("not-a-uuid")});
    // A plain try block is used because both the error code and the exact message are checked;
    // FAIL covers the case where nothing is thrown.
    try {
        store.albums();
        FAIL() << "expected a corrupt row";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
        EXPECT_STREQ(error.what(), "SQLite index contains an invalid row.");
    }
}

TEST_F(LibraryQueryTest, AlbumsByTitlesTrimAndMatchExactly) {
    addAlbum({"Night"});
    addAlbum({"night"});
    addAlbum({"Day"});
    // Titles that are blank after trimming are dropped, and a request with nothing left gives no
    // albums, not all of them.
    EXPECT_TRUE(store.albums(std::vector<std::string>{" ", ""}).empty());
    // " Night\n" and "Night" trim to the same title and must give one album, not two. "night"
    // stays out because case counts. The result is sorted here so that the test does not depend on
    // the order the store returns.
    auto found = titles(store.albums(std::vector<std::string>{" Night\n", "Night", "Day "}));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"Day", "Night"}));
}

// A local year counts only if it is above zero and no enriched year is stored. A (1998) and D
// (2001) qualify, B (0) and C (-4) do not, and E is out because 2003 is already there beside its
// local 2002. For the missing mbid list, E's empty string counts the same as NULL, so only D is
// left out.
TEST_F(LibraryQueryTest, EnrichmentWorkListsOfAlbums) {
    addAlbum({"A", std::nullopt, std::nullopt, std::string("1998")});
    addAlbum({"B", std::nullopt, std::nullopt, std::string("0")});
    addAlbum({"C", std::nullopt, std::nullopt, std::string("-4")});
    addAlbum({"D", std::nullopt, std::nullopt, std::string("2001"), std::nullopt, std::string("mb")});
    addAlbum({"E", std::nullopt, std::nullopt, std::string("2002"), std::nullopt, std::string(""),
              std::string("2003")});
    EXPECT_EQ(titles(store.albumsWithLocalYear(5000)), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(titles(store.albumsMissingMBID(10)), (std::vector<std::string>{"A", "B", "C", "E"}));
    EXPECT_EQ(store.albumsWithLocalYear(0).size(), 1u);
}

TEST_F(LibraryQueryTest, TrackRowsDecodeAndCorruptRowsFail) {
    // NULLs in NOT NULL columns need a copy of the table without its constraints.
    db.exec("CREATE TABLE t AS SELECT * FROM logical_tracks; DROP TABLE logical_tracks; "
            "ALTER TABLE t RENAME TO logical_tracks;");
    // The disc is stored as NULL and must read as 0, whereas the missing performer must stay
    // absent.
    const auto id = addTrack("Song", std::nullopt, std::nullopt, std::nullopt, 3, "NULL");
    const auto track = store.track(id);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->discNumber, 0);
    EXPECT_EQ(track->trackNumber, 3);
    EXPECT_FALSE(track->performer);

    // A missing title has no fallback: reading that one track throws, where a NULL disc did not.
    const auto broken = addTrack("x", std::nullopt, std::nullopt, std::nullopt);
    db.exec("UPDATE logical_tracks SET title = NULL WHERE id = '" + broken.uuidString() + "';");
    EXPECT_THROW(store.track(broken), StoreError);
    // The same identifier given twice yields one track. The broken row is still in the table but
    // does no harm, because only requested rows are decoded.
    EXPECT_EQ(store.tracks(std::vector<UUID>{id, id}).size(), 1u);
    EXPECT_TRUE(store.tracks(std::vector<UUID>{}).empty());
}

TEST_F(LibraryQueryTest, AlbumAndArtistTrackLookups) {
    addTrack("t2", std::string("P"), std::string("Album"), std::string("X"), 2);
    addTrack("t1", std::string("X"), std::string("Album"), std::string("Other"), 1);
    addTrack("t1b", std::string("Q"), std::string("Album"), std::nullopt, 1, "2");
    addTrack("t3", std::string("P"), std::string("Album"), std::nullopt, 3);
    // A given artist matches either the album artist or the performer: t2 has X as album artist,
    // and t1 has X as performer although its album artist is "Other". Track number puts t1 first.
    EXPECT_EQ(titles(store.tracks(std::string_view("Album"), std::string("X"))),
              (std::vector<std::string>{"t1", "t2"}));
    // Disc first: the second disc's first track follows the first disc's last.
    EXPECT_EQ(titles(store.tracks(std::string_view("Album"), std::nullopt)),
              (std::vector<std::string>{"t3", "t1b"}));
    // The rows go in out of order, so the expected sequence cannot come from insertion order.
    addTrack("2-1", std::string("D"), std::string("Two Discs"), std::string("D"), 1, "2");
    addTrack("1-2", std::string("D"), std::string("Two Discs"), std::string("D"), 2, "1");
    addTrack("2-2", std::string("D"), std::string("Two Discs"), std::string("D"), 2, "2");
    addTrack("1-1", std::string("D"), std::string("Two Discs"), std::string("D"), 1, "1");
    EXPECT_EQ(titles(store.tracks(std::string_view("Two Discs"), std::string("D"))),
              (std::vector<std::string>{"1-1", "1-2", "2-1", "2-2"}));
    // Album titles are compared with case, so "album" does not find "Album".
    EXPECT_TRUE(store.tracks(std::string_view("album"), std::nullopt).empty());
    // Equal numbers (discs told apart by folders only): the files' paths, then a file's own start.
    const auto onFile = [&](const UUID& track, const std::string& path, double start = 0) {
        const auto asset = UUID::random().uuidString();
        // Adds an asset only if none has this path yet, so two tracks given the same path share
        // one asset. The new identifier may therefore go unused, which is why the update below
        // finds the asset by path.
        db.exec("INSERT OR IGNORE INTO assets (id, root_id, relative_path, container, byte_count, "
                "modification_time) SELECT '" +
                asset + "', 'R', " + sqlText(path) +
                ", 'flac', 1, 0 WHERE NOT EXISTS (SELECT 1 FROM assets WHERE relative_path = " +
                sqlText(path) + ");");
        db.exec("UPDATE logical_tracks SET segment_start = " + std::to_string(start) +
                ", asset_id = (SELECT id FROM assets WHERE relative_path = " + sqlText(path) +
                ") WHERE id = '" + track.uuidString() + "';");
    };
    // All three tracks have disc 0 and number 1, so those cannot separate them. The path puts
    // "Disc 1" before "Disc 2", and within the shared file the start at 0 comes before the one at
    // 60.
    onFile(addTrack("late", std::string("F"), std::string("Folders"), std::string("F"), 1, "0"),
           "F/Disc 2/1.flac");
    onFile(addTrack("second", std::string("F"), std::string("Folders"), std::string("F"), 1, "0"),
           "F/Disc 1/1.wav", 60);
    onFile(addTrack("first", std::string("F"), std::string("Folders"), std::string("F"), 1, "0"),
           "F/Disc 1/1.wav");
    EXPECT_EQ(titles(store.tracks(std::string_view("Folders"), std::string("F"))),
              (std::vector<std::string>{"first", "second", "late"}));

    addTrack("é-lower", std::string("élan"), std::string("B"), std::nullopt);
    addTrack("ascii-case", std::string("p"), std::string("C"), std::nullopt);
    // The performer matches in either ASCII case, so "p" is found too. It comes last although
    // "ascii-case" would sort first by title, so the title does not lead the order here.
    EXPECT_EQ(titles(store.tracks(std::string_view("P"))),
              (std::vector<std::string>{"t2", "t3", "ascii-case"}));
    EXPECT_TRUE(store.tracks(std::string_view("ÉLAN")).empty()); // NOCASE folds ASCII letters only
}

TEST_F(LibraryQueryTest, CreditsOfAnArtist) {
    // Three separate identifiers show which columns are searched: the featured artist finds the
    // credit, while the identifier of the credited entity does not. Passing no artist returns
    // credits without that filter.
    const auto main = UUID::random(), featured = UUID::random(), entity = UUID::random();
    db.exec("INSERT INTO artist_credits (id, entity_type, entity_id, main_artist_id, featured_artist_id, "
            "credit_text, normalized_credit) VALUES ('" +
            UUID::random().uuidString() + "', 'track', '" + entity.uuidString() + "', '" + main.uuidString() +
            "', '" + featured.uuidString() + "', 'A feat. B', NULL);");
    EXPECT_EQ(store.artistCredits(std::nullopt).size(), 1u);
    const auto credits = store.artistCredits(featured);
    ASSERT_EQ(credits.size(), 1u);
    EXPECT_EQ(credits[0].mainArtistID, main);
    EXPECT_EQ(credits[0].creditText, "A feat. B");
    EXPECT_FALSE(credits[0].normalizedCredit);
    EXPECT_TRUE(store.artistCredits(entity).empty());
}

// --- Album pages and facets ---

TEST_F(LibraryQueryTest, AlbumPagesOrdersAndFilters) {
    const auto artist = addArtist("X");
    // The four rows differ in letter case, added time, year and genre spelling so that each order
    // and filter below gives its own result. A and D share the added time 30 to force a tie.
    addAlbum({"b", artist.uuidString(), std::string("10"), std::string("2000"), std::string("ROCK")});
    addAlbum({"A", std::nullopt, std::string("30"), std::string("0"), std::string("rock")});
    addAlbum({"c", artist.uuidString(), std::nullopt, std::nullopt, std::string("Rock ")});
    addAlbum({"D", std::nullopt, std::string("30"), std::string("2001"), std::string("Émo")});
    using V = std::vector<std::string>;
    EXPECT_EQ(titles(store.albums(0, -1)), V{"A"});
    // Title order ignores ASCII case; byte order would give A, D, b, c.
    EXPECT_EQ(titles(store.albums(20000, 0)), (V{"A", "b", "c", "D"}));
    EXPECT_TRUE(store.albums(10, 4).empty());
    // Newest first. A and D tie at 30 and fall back to the title, and c, which has no added time,
    // comes last.
    EXPECT_EQ(titles(store.albumsNewest(10, 0)), (V{"A", "D", "b", "c"}));
    // Latest year first. Year 0 is sorted as an ordinary number, so A still comes before c, which
    // has no year.
    EXPECT_EQ(titles(store.albumsByYear(10, 0)), (V{"D", "b", "A", "c"}));
    // Genres match in any ASCII case but are not trimmed, so "Rock " stays out. The next check
    // shows that É and é remain different letters.
    EXPECT_EQ(titles(store.albums(std::string_view("rock"), 10, 0)), (V{"A", "b"}));
    EXPECT_TRUE(store.albums(std::string_view("émo"), 10, 0).empty());
    // Both ends of the range are included, so a range from 2000 to 2000 finds that year.
    EXPECT_EQ(titles(store.albums(SQLiteLibraryStore::YearRange{2000, 2000}, 10, 0)), V{"b"});
    EXPECT_EQ(titles(store.albums(artist, 10, 0)), (V{"b", "c"}));
    // An offset of 2^40 must survive as 64 bits. Cut to 32 bits it would become 0, and the page
    // would wrongly show b and D.
    EXPECT_TRUE(store.albums(SQLiteLibraryStore::YearRange{1, 3000}, 10, std::int64_t{1} << 40).empty());

    // The random order has to be repeatable, or paging would skip or repeat albums. It comes from
    // sorting by the identifiers, which are random themselves, so two pages of two join up to
    // exactly the full list.
    const auto random = store.albumsRandom(10, 0);
    EXPECT_EQ(random, store.albumsRandom(10, 0));
    auto pages = store.albumsRandom(2, 0);
    const auto second = store.albumsRandom(2, 2);
    pages.insert(pages.end(), second.begin(), second.end());
    EXPECT_EQ(pages, random);
    EXPECT_TRUE(std::is_sorted(random.begin(), random.end(), [](const auto& a, const auto& b) {
        return a.id.uuidString() < b.id.uuidString();
    }));

    EXPECT_EQ(store.albumCount(), 4);
    const auto counts = store.albumCountsByArtistID();
    // Albums without an artist are not counted under any key: A and D have none, which leaves one
    // entry with b and c.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.at(artist), 2);
}

TEST_F(LibraryQueryTest, AlbumFacetsLeaveOutPlaceholdersAndImpossibleYears) {
    EXPECT_EQ(store.albumCount(), 0);
    EXPECT_TRUE(store.albumCountsByArtistID().empty());
    // Pairs of year and genre. Years from 1 to 2099 count, so 0, 2100 and NULL drop out and year 1
    // is left with eight albums. The placeholder genres are dropped from the genre list only;
    // their albums still count towards the year.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"0", "Jazz"}, {"2100", "jazz"}, {"1", "JAZZ"}, {"2099", "Pop"}, {"NULL", "pop"}, {"1", "Unknown"},
        {"1", "N/A"},  {"1", "none"},    {"1", "?"},    {"1", "0"},      {"1", ""},       {"1", "Ambient"}};
    int n = 0;
    for (const auto& [year, genre] : rows)
        addAlbum({"Album " + std::to_string(n++), std::nullopt, std::nullopt, year, genre});
    const auto facets = store.albumFacets();
    // Years are listed latest first, not by count: 2099 with one album precedes year 1 with eight.
    EXPECT_EQ(facets.years, (std::vector<YearCount>{{2099, 1}, {1, 8}}));
    ASSERT_EQ(facets.genres.size(), 3u);
    // Genres are grouped without regard to ASCII case and listed by falling count. Only the count
    // is checked for the mixed spellings, so the test does not fix which spelling represents the
    // group.
    EXPECT_EQ(facets.genres[0].count, 3); // Jazz, jazz, JAZZ
    EXPECT_EQ(facets.genres[1].count, 2); // Pop, pop
    EXPECT_EQ(facets.genres[2], (GenreCount{"Ambient", 1}));
}

} // namespace
