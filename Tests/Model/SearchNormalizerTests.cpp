/*
 * Checks how search text is folded and how the search types compare and travel as JSON. Input is
 * normalised first, then split into tokens, and from these come the query text and the compact
 * form, so one table can follow an input through all three. Normalising stops at a fixed number of
 * characters to bound its cost. The document and result tests build on one sample document and
 * change single members of its JSON or of a copy.
 */
#include "Model/SearchContracts.hpp"
#include "Model/SearchNormalizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tolvar {
namespace {

using Strings = std::vector<std::string>;

TEST(SearchNormalizerTests, NormalizedForms) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Folding covers case, runs of white space including line breaks and the ideographic space,
    // accents, full-width and other compatibility forms, and Traditional characters. Text that is
    // already Simplified comes out unchanged.
    const std::vector<Case> cases = {
        {"", ""},
        {"  Slow   Water  ", "slow water"},
        {"Caf\u00E9", "cafe"},
        {"Cafe\u0301", "cafe"},
        {"\uFF33\uFF4C\uFF4F\uFF57\u3000\uFF37\uFF41\uFF54\uFF45\uFF52", "slow water"}, // full width
        {"\u6F22\u5B57", "\u6C49\u5B57"}, // Traditional to Simplified
        {"\u6C49\u5B57", "\u6C49\u5B57"},
        {"\u611B\u60C5\u8F49\u79FB", "\u7231\u60C5\u8F6C\u79FB"},
        {"Line\r\nBreak\tTab", "line break tab"},
        {"\uFB01ne \u2460", "fine 1"},                // compatibility forms
        {"\u30D0\u30F3\u30C9", "\u30CF\u30F3\u30C8"}, // voiced marks fold away with the other diacritics
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchNormalizer::normalized(c.input), c.expected) << c.input;

    // Spellings that fold alike meet in one form.
    EXPECT_EQ(SearchNormalizer::normalized("\u6F22\u5B57 \uFF23\uFF41\uFF46\u00E9"),
              SearchNormalizer::normalized("\u6C49\u5B57 cafe"));
}

TEST(SearchNormalizerTests, TokensQueriesAndCompactForms) {
    struct Case {
        std::string input;
        Strings tokens;
        // Absent when the input yields no token, so a caller can tell that there is nothing to
        // search for without inspecting an empty string.
        std::optional<std::string> query;
        std::string compact;
    };
    // Punctuation separates tokens and is dropped. "Rock-n-Roll 2" gives rock, n, roll and 2; the
    // query quotes each one, adds a star for prefix matching and joins them with AND; the compact
    // form runs them together as rocknroll2. An apostrophe splits as well, so the s of a
    // possessive becomes a token.
    const std::vector<Case> cases = {
        {"Rock-n-Roll 2",
         {"rock", "n", "roll", "2"},
         R"("rock"* AND "n"* AND "roll"* AND "2"*)",
         "rocknroll2"},
        {"Salt & Pepper", {"salt", "pepper"}, R"("salt"* AND "pepper"*)", "saltpepper"},
        {"Hello, World", {"hello", "world"}, R"("hello"* AND "world"*)", "helloworld"},
        {"!!!", {}, std::nullopt, ""},
        {"", {}, std::nullopt, ""},
        {"Beyonc\u00E9's \u2018Halo\u2019",
         {"beyonce", "s", "halo"},
         R"("beyonce"* AND "s"* AND "halo"*)",
         "beyonceshalo"},
        {"\u6F22\u5B57\u3001\u97F3\u6A02",
         {"\u6C49\u5B57", "\u97F3\u4E50"},
         "\"\u6C49\u5B57\"* AND \"\u97F3\u4E50\"*",
         "\u6C49\u5B57\u97F3\u4E50"},
        {"\uFF21\uFF22\uFF23\uFF11", {"abc1"}, R"("abc1"*)", "abc1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SearchNormalizer::tokens(c.input), c.tokens) << c.input;
        EXPECT_EQ(SearchNormalizer::ftsQuery(c.input), c.query) << c.input;
        EXPECT_EQ(SearchNormalizer::compact(c.input), c.compact) << c.input;
    }
}

// The members are given by position, so reordering the fields of SearchDocument would break this
// or change its meaning. The ID is parsed from lower case on purpose, since the JSON test expects
// it in upper case.
SearchDocument sampleDocument() {
    return {*UUID::parse("3181c362-8dc8-f250-86b4-10729eca6d98"),
            SearchEntityType::track,
            "Slow Water",
            {"Blue Lake", "Other"},
            "The Album",
            {"slow water", "blue lake"}};
}

// Runs of combining marks make normalisation quadratic: only the first 1,024 characters count, so a
// huge value or query costs no more than a long title; shorter text is untouched.
TEST(SearchNormalizerTests, OnlyTheFirstThousandCharactersAreNormalized) {
    // The two marks belong to different combining classes, one above the letter and one below, so
    // canonical ordering has to sort the whole run. The loop produces 80,000 marks in 160,000
    // bytes.
    std::string marks;
    for (int i = 0; i < 40000; ++i)
        marks += "\u0301\u0316";
    const std::string huge = "a" + marks + " tail";
    // One letter and 1,023 marks make up the limit. The huge text must give the same result as
    // this prefix, so its " tail" never shows up.
    const std::string first = "a" + marks.substr(0, 2 * 1023); // 1,024 characters, two bytes each mark
    EXPECT_EQ(SearchNormalizer::normalized(huge), SearchNormalizer::normalized(first));
    EXPECT_EQ(SearchNormalizer::normalized(first).substr(0, 1), "a");
    EXPECT_EQ(SearchNormalizer::tokens(huge), SearchNormalizer::tokens(first));
    EXPECT_EQ(SearchNormalizer::compact(huge), SearchNormalizer::compact(first));

    // Four characters are left for the space and the accented word, which brings the text exactly
    // to the limit. It is two bytes longer than that, so the final e survives only if characters
    // are counted rather than bytes.
    const std::string exactly(SearchNormalizer::kMaximumLength - 4, 'x');
    EXPECT_EQ(SearchNormalizer::normalized(exactly + " \u00C9t\u00E9"), exactly + " ete");
    EXPECT_EQ(SearchNormalizer::normalized(std::string(5000, 'B')),
              std::string(SearchNormalizer::kMaximumLength, 'b'));
}

TEST(SearchContractsTests, EnumerationsReadOnlyTheirExactRawValues) {
    EXPECT_EQ(SearchEntityType::fromRawValue("track"), SearchEntityType(SearchEntityType::track));
    EXPECT_EQ(SearchEntityType::fromRawValue("Artist"), std::nullopt);
    EXPECT_EQ(SearchMatchKind::fromRawValue("partial"), SearchMatchKind(SearchMatchKind::partial));
    EXPECT_EQ(SearchMatchKind::fromRawValue("Exact"), std::nullopt);
    // Every case must survive encoding and decoding, so a newly added one is covered without
    // touching this test.
    for (const auto type : SearchEntityType::allCases())
        EXPECT_EQ(json::decode<SearchEntityType>(json::encode(type)), type);
    for (const auto kind : SearchMatchKind::allCases())
        EXPECT_EQ(json::decode<SearchMatchKind>(json::encode(kind)), kind);
    EXPECT_EQ(json::encode(SearchMatchKind(SearchMatchKind::prefix)), "\"prefix\"");
    EXPECT_THROW(json::decode<SearchEntityType>("\"Track\""), json::JsonError);
    // A number is refused and not taken as the position of a case.
    EXPECT_THROW(json::decode<SearchMatchKind>("1"), json::JsonError);
}

TEST(SearchContractsTests, DocumentJSON) {
    SearchDocument document = sampleDocument();
    const json::Json j = document.toJSON();
    EXPECT_EQ(j.at("entityID"), "3181C362-8DC8-F250-86B4-10729ECA6D98");
    EXPECT_EQ(j.at("entityType"), "track");
    EXPECT_EQ(j.at("album"), "The Album");
    EXPECT_EQ(SearchDocument::fromJSON(j), document);

    // The album is the only member removed without harm: it leaves the JSON when absent, while
    // every member in the loop below is required.
    document.album.reset();
    const json::Json withoutAlbum = document.toJSON();
    EXPECT_FALSE(withoutAlbum.contains("album"));
    EXPECT_EQ(SearchDocument::fromJSON(withoutAlbum), document);

    for (const char* member : {"entityID", "entityType", "title", "artists", "normalizedTerms"}) {
        json::Json missing = j;
        missing.erase(member);
        EXPECT_THROW(SearchDocument::fromJSON(missing), json::JsonError) << member;
    }
    json::Json wrongType = j;
    // A single string is not accepted as a list of one artist.
    wrongType["artists"] = "Blue Lake";
    EXPECT_THROW(SearchDocument::fromJSON(wrongType), json::JsonError);
    json::Json unknownMember = j;
    unknownMember["extra"] = 1;
    // Compared with a new sample because the local document has lost its album by now, while j was
    // written before that. The unknown member is ignored.
    EXPECT_EQ(SearchDocument::fromJSON(unknownMember), sampleDocument());
}

TEST(SearchContractsTests, ResultJSONAndEquality) {
    const SearchResult result{sampleDocument(), SearchMatchKind::prefix, {"title", "artists"}, 0.75, 3};
    const json::Json j = result.toJSON();
    EXPECT_TRUE(j.at("document").is_object());
    EXPECT_EQ(j.at("matchKind"), "prefix");
    EXPECT_EQ(j.at("rank"), 3);
    EXPECT_EQ(SearchResult::fromJSON(j), result);
    json::Json fractionalRank = j;
    // A fractional rank fails the read instead of being cut down to 3.
    fractionalRank["rank"] = 3.5;
    EXPECT_THROW(SearchResult::fromJSON(fractionalRank), json::JsonError);

    SearchResult other = result;
    other.rank = 4;
    EXPECT_NE(other, result);
    // Resetting the copy before each change keeps the earlier difference from hiding the next
    // result.
    other = result;
    other.document.title = "Slow Wa\u0074er"; // same text
    EXPECT_EQ(other, result);
    // Equality does not fold case as the normaliser does, so two titles that search alike can
    // still make unequal results.
    other.document.title = "SLOW WATER";
    EXPECT_NE(other, result);
    other = result;
    other.score = std::nan("");
    // A NaN score makes a result unequal even to itself.
    EXPECT_NE(other, other);

    // Texts compare by canonical equivalence.
    SearchDocument composed = sampleDocument();
    SearchDocument decomposed = sampleDocument();
    composed.artists = {"Caf\u00E9"};
    decomposed.artists = {"Cafe\u0301"};
    EXPECT_EQ(composed, decomposed);
    // A longer list differs although its first element still matches.
    decomposed.artists.push_back("More");
    EXPECT_NE(composed, decomposed);
}

} // namespace
} // namespace tolvar
