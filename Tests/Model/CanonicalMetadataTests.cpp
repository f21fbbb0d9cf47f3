#include "Model/CanonicalMetadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar {
namespace {

using namespace CanonicalMetadata;

TEST(CanonicalMetadataTests, StableIdentifiersAreTheFirstHalfOfTheSHA256OfTheKeyText) {
    // Expected values are SHA-256 digests computed outside this code base.
    // SHA-256("artist:theexampleband")
    EXPECT_EQ(artistID("The Example Band").uuidString(), "3181C362-8DC8-F250-86B4-10729ECA6D98");
    // SHA-256("album:slow water:theexampleband"): the title keeps its space, the artist loses it.
    EXPECT_EQ(albumID("Slow  Water", std::string("The Example Band")).uuidString(),
              "AA8AE1C1-C2AD-5E02-1DCE-39DC24B0FFBC");
    // SHA-256("album:slow water:"): no artist and an empty artist both end after the second colon.
    EXPECT_EQ(albumID("Slow Water", std::nullopt).uuidString(), "4927E3BF-E62E-D153-04B3-ECC61263AE34");
    EXPECT_EQ(albumID("Slow Water", std::string()), albumID("Slow Water", std::nullopt));
}

TEST(CanonicalMetadataTests, SpellingsOfOneNameShareTheArtistIdentifier) {
    const UUID expected = artistID("The Example Band");
    const std::vector<std::string> spellings = {
        "THE EXAMPLE BAND",
        "the  example band",
        "TheExampleBand",
        "  The\tExample\nBand ",
        "Th\u00E9 Ex\u00E4mple B\u00E1nd", // precomposed accents
        "The Exa\u0301mple Band",          // combining accent
        "\uFF34\uFF48\uFF45\u3000\uFF25\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45 "
        "\uFF22\uFF41\uFF4E\uFF44", // full width
    };
    for (const auto& spelling : spellings)
        EXPECT_EQ(artistID(spelling), expected) << spelling;

    EXPECT_NE(artistID("The Example Bands"), expected);
    EXPECT_EQ(albumID("Slow Water", std::string("THE  EXAMPLE BAND")),
              albumID("slow water", std::string("The Example Band")));
    EXPECT_NE(albumID("Slow Water", std::string("Other Band")),
              albumID("Slow Water", std::string("The Example Band")));
}

TEST(CanonicalMetadataTests, CanonicalKeys) {
    struct Case {
        std::string name;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"  The   Example  Band ", "the example band"},
        {"Artist Featuring Other", "artist feat. other"},
        {"A ft B", "a feat. b"},
        {"A Ft. B", "a feat. b"},
        {"A feat B", "a feat. b"},
        {"A vs. B", "a vs b"},
        {"A x B", "a & b"},
        {"A with B", "a & b"},
        {"A and B", "a & b"},
        {"A \u00D7 B", "a & b"},
        {"Defeaturing", "defeat."}, // replacements apply inside words
        {"A\u3001B", "a,b"},
        {"A\uFF0CB", "a,b"},
        {"\u300CTitle\u300D", "title"},
        {"\u3010Live\u3011 Set", "live set"},
        {"A\u30FBB\u00B7C", "a b c"},
        {"A\u3003B", "a\u3003b"}, // not in the punctuation table
        {"Bj\u00F6rk", "bjork"},
        {"M\u00FCller", "muller"},                    // genuine Latin-1 text is not re-read as GB 18030
        {"Mu\u0308ller", "muller"},                   // decomposed form
        {"\u00D6\u00D0\u00CE\u00C4", "\u4E2D\u6587"}, // GB 18030 bytes D6 D0 CE C4 read as Latin-1
        {"\uFF21\uFF22\uFF23", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key(c.name), c.key) << c.name;
}

TEST(CanonicalMetadataTests, IdentityKeyDropsAllWhiteSpace) {
    EXPECT_EQ(identityKey("  The   Example  Band "), "theexampleband");
    EXPECT_EQ(identityKey("A\u3000B\u3002"), "ab");
    EXPECT_EQ(identityKey(" \t "), "");
}

TEST(CanonicalMetadataTests, CollectionCredits) {
    struct Case {
        std::string name;
        bool isCollection;
    };
    const std::vector<Case> cases = {
        {"Alpha and Beta", true},
        {"Red, Green & Blue", true},
        {"A feat. B", true},
        {"Artist Featuring Other", true},
        {"A \u00D7 B", true},
        {"\u5468\u6770\u4F26\u3001\u8D39\u7389\u6E05", true},
        {"Sun/Moon", false},
        {"A,", false},
        {"", false},
        {"Sigur R\u00F3s", false},
        {"Andromeda", false}, // separators need their spaces
    };
    for (const auto& c : cases)
        EXPECT_EQ(isCollectionCredit(c.name), c.isCollection) << c.name;
}

TEST(CanonicalMetadataTests, CreditSplits) {
    struct Case {
        std::string credit;
        std::string main;
        std::optional<std::string> featured;
    };
    const std::vector<Case> cases = {
        {"A feat. B & C", "A", "B & C"},
        {"A & B feat. C", "A", "B feat. C"}, // the earliest separator wins
        {"A FEAT. B", "A", "B"},
        {"A featuring B", "A", "B"},
        {", A", ", A", std::nullopt}, // the winning separator leaves main empty: no other is tried
        {"  A  ", "A", std::nullopt},
        {"", "", std::nullopt},
        {"Solo Artist", "Solo Artist", std::nullopt},
        {"Zo\u00EB F\u00C9AT. Ann", "Zo\u00EB", "Ann"},                  // diacritic-insensitive
        {"\uFF21 \uFF26\uFF25\uFF21\uFF34. \uFF22", "\uFF21", "\uFF22"}, // width-insensitive, widths kept
        {"A\uFF0CB", "A", "B"},
        {"\u5468\u6770\u4F26\u3001\u8D39\u7389\u6E05", "\u5468\u6770\u4F26", "\u8D39\u7389\u6E05"},
        {"Caf\u00E9 x Bar", "Caf\u00E9", "Bar"},
        {"A x\u0301 B", "A", "B"}, // the accent is ignored, the whole letter matched
        {"A & B", "A", "B"},
        {"A &", "A &", std::nullopt}, // separators need the space after them
    };
    for (const auto& c : cases) {
        const CreditSplit split = splitCredit(c.credit);
        EXPECT_EQ(split.main, c.main) << c.credit;
        EXPECT_EQ(split.featured, c.featured) << c.credit;
    }
}

} // namespace
} // namespace tolvar
