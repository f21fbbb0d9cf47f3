#include "Model/CueError.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Platform/Text.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>
#include <system_error>
#include <vector>

namespace tolvar {
namespace {

using namespace MetadataNormalizer;

// The bytes of a text in a legacy encoding, through ICU's own converter.
std::string encoded(std::string_view utf8, const char* encoding) {
    const icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    std::string bytes(utf8.size() * 4 + 16, '\0');
    const int32_t length = s.extract(0, s.length(), bytes.data(), uint32_t(bytes.size()), encoding);
    bytes.resize(std::size_t(length));
    return bytes;
}

// What a tag reader makes of those bytes when it takes them for Latin-1.
std::string misreadAsLatin1(std::string_view utf8, const char* encoding) {
    return text::latin1ToUTF8(encoded(utf8, encoding));
}

TEST(EncodingNormalizerTests, GenuineLatinTextComesBackUnchanged) {
    const std::vector<std::string> names = {
        "",
        "Plain ASCII Title",
        "M\u00FCller",
        "Bj\u00F6rk",
        "Mot\u00F6rhead",
        "Sigur R\u00F3s",
        "Se\u00F1or",
        "Die \u00C4rzte",
        "\u00C9dith Piaf",
        "\u00DCber Alles",
        "Caf\u00E9",
        "Beyonc\u00E9 Knowles",
        "Mot\u00F6rhead \u20AC",           // a scalar above U+00FF: never re-read
        "\u00D6\u00D0\u00CE\u00C4 \u20AC", // even when the rest looks mis-decoded
        "\u00A9\u00AE",                    // valid GB 18030 (one character) but below U+3000
        "\u4E2D\u6587",                    // already proper text
        // Two adjacent accented letters beside an ASCII letter form one valid GB 18030 character.
        "Can\u00E7\u00E3o do Mar",
        "Cora\u00E7\u00E3o",
        "Revolu\u00E7\u00E3o",
        "Gr\u00F6\u00DFe",
        "\u00CD\u00F1igo",
        "\u00DE\u00F3r",
        "\u00D0\u00F3ra",
        "H\u00E5\u00F8ya",
    };
    for (const auto& name : names)
        EXPECT_EQ(normalize(name), name) << name;
}

TEST(EncodingNormalizerTests, ChineseTitlesReadAsLatin1AreRepaired) {
    EXPECT_EQ(normalize("\u00D6\u00D0\u00CE\u00C4"), "\u4E2D\u6587");

    const std::vector<std::string> titles = {
        "七里香",
        "东风破",
        "青花瓷",
        "稻香",
        "夜曲",
        "月亮代表我的心",
        "甜蜜蜜",
        "童话",
        "后来",
        "晴天",
        "光辉岁月",
        "海阔天空",
        "红豆",
        "传奇",
        "十年",
        "平凡之路",
        "小幸运",
        "告白气球",
        "千千阙歌",
        "吻别",
        "周杰伦 - 七里香",
        "2004 十一月的萧邦",
        "Jay Chou 叶惠美",
        "月亮代表我的心 (Live)",
        "聽海",
        "後來",
        "當愛已成往事",
        "愛情轉移", // one pair has an ASCII second byte; its bytes from 80 to 9F vouch for it
        "𠀀字",     // a four-byte character
    };
    for (const auto& title : titles) {
        const std::string misread = misreadAsLatin1(title, "GB18030");
        ASSERT_NE(misread, title);
        EXPECT_EQ(normalize(misread), title) << title;
    }
}

TEST(EncodingNormalizerTests, ShiftJISIsTheFallbackWhenGB18030Fails) {
    // The half-width katakana leave GB 18030 with a lone lead byte before the space.
    const std::string title = "\uFF71\uFF86\uFF92 \u30BD\u30F3\u30B0";
    EXPECT_EQ(normalize(misreadAsLatin1(title, "Shift_JIS")), title);
}

TEST(EncodingNormalizerTests, PlaceholderGenres) {
    struct Case {
        std::optional<std::string> genre;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"N/A", std::nullopt},
        {"NONE", std::nullopt},       {" ? ", std::nullopt},
        {"0", std::nullopt},          {"   ", std::nullopt},
        {" UnKnown\n", std::nullopt}, {"", std::nullopt},
        {" Rock ", "Rock"},           {"00", "00"},
        {"None Such", "None Such"},   {"\u00C9lectro", "\u00C9lectro"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nonPlaceholderGenre(c.genre), c.expected) << c.genre.value_or("<absent>");
}

TEST(EncodingNormalizerTests, ReplacementCharacter) {
    EXPECT_FALSE(containsReplacementCharacter(std::nullopt));
    EXPECT_FALSE(containsReplacementCharacter(std::string()));
    EXPECT_FALSE(containsReplacementCharacter(std::string("Caf\u00E9")));
    EXPECT_TRUE(containsReplacementCharacter(std::string("Caf\uFFFD")));
}

class ReadCUETests : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        const auto path = directory_ / ("sheet" + std::to_string(++count_) + ".cue");
        testing::writeFile(path, bytes);
        return path;
    }

    testing::TemporaryDirectory directory_;
    int count_ = 0;
};

TEST_F(ReadCUETests, DecodesTheEncodingsSheetsComeIn) {
    const std::string sheet = "PERFORMER \"\u5468\u6770\u4F26\"\nTITLE \"Caf\u00E9\"\n";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"UTF-8", sheet},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + sheet},
        {"UTF-16LE with a byte-order mark", "\xFF\xFE" + encoded(sheet, "UTF-16LE")},
        {"UTF-16BE with a byte-order mark", "\xFE\xFF" + encoded(sheet, "UTF-16BE")},
        {"GB 18030", encoded(sheet, "GB18030")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MetadataNormalizer::readCUE(write(c.bytes)), sheet) << c.name;
}

TEST_F(ReadCUETests, UTF16WithoutAByteOrderMarkIsNeverReadAsUTF16) {
    // ASCII in UTF-16 is valid UTF-8 (with NULs), and that reading wins.
    const std::string ascii = encoded("TITLE \"A\"", "UTF-16LE");
    EXPECT_EQ(MetadataNormalizer::readCUE(write(ascii)), ascii);
    // "é" as E9 00 is neither UTF-8 nor GB 18030.
    EXPECT_THROW(MetadataNormalizer::readCUE(write(encoded("Caf\u00E9", "UTF-16LE"))), CueParser::CueError);
}

TEST_F(ReadCUETests, Failures) {
    try {
        MetadataNormalizer::readCUE(write(""));
        FAIL() << "an empty sheet was read";
    } catch (const CueParser::CueError& error) {
        EXPECT_EQ(error, CueParser::CueError::unreadable());
        EXPECT_STREQ(error.what(), "CUE text could not be decoded as UTF-8, UTF-16, or GB18030.");
    }
    EXPECT_THROW(MetadataNormalizer::readCUE(write("\xFF\xFF\xFF\xFF")), CueParser::CueError);
    // A file that cannot be read reports the read error, not undecodable text.
    EXPECT_THROW(MetadataNormalizer::readCUE(directory_ / "missing.cue"), std::system_error);
    EXPECT_THROW(MetadataNormalizer::readCUE(directory_.path()), std::system_error);
}

} // namespace
} // namespace tolvar
