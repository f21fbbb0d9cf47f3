/*
 * Feeds whole cue sheets to CueParser::parseSheet as string literals and compares the entries, the
 * album metadata or the thrown CueError with what is expected. The sheets show the parser as a
 * line-by-line state machine: values before the first numbered TRACK line belong to the album,
 * later ones to the current track, and an INDEX 01 line turns the current track into an entry. The
 * order of lines in a literal is therefore part of each case. Two tests loop over tables, with the
 * case name traced so that a failure can be told apart.
 */
#include "Scanning/CueParser.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using CueParser::CueError;
using CueParser::Entry;

// The sheet uses CRLF line ends and indented lines, so a stray carriage return or leading space
// left in a value would show up in the comparisons below.
TEST(CueParser, TypicalSheetWithAlbumValuesAndFrames) {
    const auto sheet = CueParser::parseSheet("REM GENRE Rock\r\n"
                                             "REM DATE 1999\r\n"
                                             "REM DATE 2001\r\n"
                                             "PERFORMER \"Blue Lake\"\r\n"
                                             "TITLE \"Night Songs\"\r\n"
                                             "FILE \"album.flac\" WAVE\r\n"
                                             "  TRACK 01 AUDIO\r\n"
                                             "    TITLE \"Intro\"\r\n"
                                             "    PERFORMER \"Guest\"\r\n"
                                             "    INDEX 00 00:00:00\r\n"
                                             "    INDEX 01 00:00:00\r\n"
                                             "  TRACK 02 AUDIO\r\n"
                                             "    TITLE \"Main\"\r\n"
                                             "    INDEX 02 05:00:00\r\n"
                                             "    INDEX 01 03:25:60\r\n");
    // This has to stop the test on a wrong count, because the next lines index the entries
    // directly.
    ASSERT_EQ(sheet.entries.size(), 2u);
    EXPECT_EQ(sheet.entries[0], (Entry{1, "Intro", "Guest", 0}));
    EXPECT_EQ(sheet.entries[1].number, 2);
    EXPECT_EQ(sheet.entries[1].title, "Main");
    // The second track names no performer and stays without one; neither the album's "Blue Lake"
    // nor the first track's "Guest" is carried over.
    EXPECT_FALSE(sheet.entries[1].performer);
    // A second has 75 frames, so 03:25:60 is 3 * 60 + 25 + 60 / 75 = 205.8. The INDEX 02 line
    // stands earlier in the track and would give 300 if it counted as the start.
    EXPECT_DOUBLE_EQ(sheet.entries[1].startSeconds, 205.8);
    // Of the two REM DATE lines the first, 1999, is kept. The track titles and the guest performer
    // leave the album's own values alone.
    EXPECT_EQ(sheet.metadata, (CueParser::SheetMetadata{"Night Songs", "Blue Lake", 1999, "Rock"}));
}

TEST(CueParser, KeywordAndValueRules) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<Entry> entries;
        CueParser::SheetMetadata metadata;
    };
    // Metadata is listed as title, performer, year and genre, with empty braces for an unset
    // value. In the time case 01:02:03:xx, the result is 60 + 2 + 3 / 75 = 62.04 and the fourth
    // piece is dropped. In the years case 99 is passed over, 2001-05-04 gives 2001, and 1990 comes
    // too late to replace it; the genre line without a value is passed over in the same way before
    // "Jazz" is taken.
    const Case cases[] = {
        {"lower-case keywords", "track 01 audio\ntitle \"a\"\nindex 01 00:01:00", {{1, "a", {}, 1}}, {}},
        {"second album title wins",
         "TITLE \"x\"\nTITLE \"y\"\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}},
         {"y", {}, {}, {}}},
        {"unquoted album title clears it",
         "TITLE \"x\"\nTITLE y\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}},
         {}},
        {"empty quoted title", "TRACK 1 AUDIO\nTITLE \"\"\nINDEX 01 00:00:00", {{1, "", {}, 0}}, {}},
        {"index before title ignored",
         "TRACK 1 AUDIO\nINDEX 01 00:00:00\nTITLE \"a\"\nINDEX 01 00:02:00",
         {{1, "a", {}, 2}},
         {}},
        {"unquoted track title ignores its index",
         "TRACK 1 AUDIO\nTITLE Intro\nINDEX 01 00:00:00\nTRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00",
         {{2, "b", {}, 1}},
         {}},
        {"track without number: title goes to the album",
         "TRACK AA AUDIO\nTITLE \"x\"\nINDEX 01 00:00:00\nTRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:00:00",
         {{2, "b", {}, 0}},
         {"x", {}, {}, {}}},
        {"second INDEX 01 adds a second entry",
         "TRACK 3 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\nINDEX 01 00:01:00",
         {{3, "a", {}, 0}, {3, "a", {}, 1}},
         {}},
        {"two file sections in one list",
         "FILE \"a.wav\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\nFILE \"b.wav\" WAVE\nTRACK 2 "
         "AUDIO\nTITLE \"b\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}, {2, "b", {}, 0}},
         {}},
        {"fourth time piece that does not convert",
         "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 01:02:03:xx",
         {{1, "a", {}, 62.04}},
         {}},
        {"tab after keyword matches nothing",
         "TRACK 1 AUDIO\nTITLE\t\"x\"\nTITLE \"a\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}},
         {}},
        {"years and genres",
         "REM DATE 99\nREM DATE 2001-05-04\nREM DATE 1990\nREM GENRE\nREM GENRE \"Jazz\"\nREM GENRE "
         "Pop\nTRACK 1 "
         "AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}},
         {{}, {}, 2001, "Jazz"}},
        {"year out of range and quoted date",
         "REM DATE 2101\nREM DATE \"1999\"\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00",
         {{1, "a", {}, 0}},
         {}},
        {"accents and CJK kept",
         "PERFORMER \"Sigur Rós\"\nTRACK 1 AUDIO\nTITLE \"月亮代表我的心\"\nINDEX 01 00:00:00",
         {{1, "月亮代表我的心", {}, 0}},
         {{}, "Sigur Rós", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sheet = CueParser::parseSheet(c.text);
        // The loop runs over the expected count, so a shorter result must end the test before it
        // is indexed.
        ASSERT_EQ(sheet.entries.size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(sheet.entries[i].number, c.entries[i].number);
            EXPECT_EQ(sheet.entries[i].title, c.entries[i].title);
            EXPECT_EQ(sheet.entries[i].performer, c.entries[i].performer);
            // Frames divided by 75 seldom have an exact binary form, hence the small tolerance.
            EXPECT_NEAR(sheet.entries[i].startSeconds, c.entries[i].startSeconds, 1e-9);
        }
        EXPECT_EQ(sheet.metadata, c.metadata);
    }
}

TEST(CueParser, Errors) {
    struct Case {
        const char* name;
        const char* text;
        CueError expected;
    };
    // The error carries the offending line with its outer blanks trimmed, as the bad time case
    // shows. The negative minute case adds up to -60 + 70 = 10 seconds, a valid sum, so the sign
    // of a single piece has to be enough to refuse it. In the overflow case 1e308 * 60 exceeds the
    // range of a double and becomes infinite.
    const Case cases[] = {
        {"empty text", "", CueError::noIndexedTracks()},
        {"no INDEX 01", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 00 00:00:00", CueError::noIndexedTracks()},
        {"no quoted titles", "TRACK 1 AUDIO\nTITLE a\nINDEX 01 00:00:00", CueError::noIndexedTracks()},
        {"bad time", "TRACK 1 AUDIO\nTITLE \"a\"\n  INDEX 01 xx  ", CueError::invalidIndex("INDEX 01 xx")},
        {"two pieces", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 1:2", CueError::invalidIndex("INDEX 01 1:2")},
        // A start that is not a finite, non-negative number cannot be stored.
        {"nan minutes", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 nan:00:00",
         CueError::invalidIndex("INDEX 01 nan:00:00")},
        {"infinite seconds", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:inf:00",
         CueError::invalidIndex("INDEX 01 00:inf:00")},
        {"negative minute", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 -1:70:00",
         CueError::invalidIndex("INDEX 01 -1:70:00")},
        {"overflowing minutes", "TRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 1e308:00:00",
         CueError::invalidIndex("INDEX 01 1e308:00:00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CueParser::parseSheet(c.text);
            // A sheet that parses without an error is recorded as a failure, and the loop still
            // goes on to the remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const CueError& error) {
            EXPECT_EQ(error, c.expected);
            EXPECT_STREQ(error.what(), c.expected.what());
        }
    }
    EXPECT_STREQ(CueError::invalidIndex("INDEX 01 xx").what(), "Invalid CUE index: INDEX 01 xx");
}

} // namespace
} // namespace tolvar
