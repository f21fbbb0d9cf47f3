/*
 * Checks the platform helpers for identifiers, digests, Base64, dates, JSON and Unicode text
 * against fixed expected results. There is no fixture, and no test leaves state that another one
 * needs. Parsers and decoders are tested on bad input too: those that return an optional must come
 * back empty, while the JSON readers must throw JsonError. The random identifier test differs from
 * the rest, since it draws from two threads and a forked child and compares what they got.
 */
#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/Date.hpp"
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UUID.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

namespace tolvar {
namespace {

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
    const auto id = UUID::parse("0123abcd-4567-89ef-0123-456789ABCDEF");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "0123ABCD-4567-89EF-0123-456789ABCDEF");
    EXPECT_EQ(id->lowercaseString(), "0123abcd-4567-89ef-0123-456789abcdef");
    // The third string has the right length and hyphens, so only its last character, which is not
    // a hexadecimal digit, can cause the refusal. The others fail on length or layout: empty, no
    // hyphens, one digit too many, braces.
    for (const char* bad : {"", "0123abcd456789ef0123456789abcdef", "0123abcd-4567-89ef-0123-456789abcdeg",
                            "0123abcd-4567-89ef-0123-456789abcdef0", "{0123abcd-4567-89ef-0123-456789abcde}"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
    EXPECT_NE(UUID::random(), UUID::random());
}

// Identifiers come from a per-thread reserve of random bytes: across refills and threads no value may
// repeat, every one is version 4, and a forked child must not hand out the parent's next value.
TEST(UUIDTest, RandomIdentifiersNeverRepeat) {
    std::set<UUID> seen;
    std::mutex mutex;
    // Both threads run this one lambda, which captures the set and the mutex by reference, so the
    // thread must be joined before they go out of scope.
    auto draw = [&] {
        // At 16 bytes each, 700 identifiers use 11,200 random bytes per thread.
        for (int i = 0; i < 700; ++i) { // several refills of the reserve
            const auto id = UUID::random();
            // The high half of byte 6 holds the version and the top two bits of byte 8 hold the
            // variant, binary 10. A byte 8 of 0xBF passes, as 0xBF & 0xC0 is 0x80.
            EXPECT_EQ(id.bytes[6] >> 4, 4);
            EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
            // Locked only after the draw, so the two threads can really generate at the same time;
            // the mutex protects the set alone.
            std::lock_guard lock(mutex);
            EXPECT_TRUE(seen.insert(id).second);
        }
    };
    std::thread other(draw);
    draw();
    other.join();

    // Opened before the fork so that both processes hold the same pipe.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // This thread has already drawn 700 identifiers, so the child starts with a copy of a
    // generator in use. The second thread has been joined by now.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and the rest of the test run it
    // inherited from the parent.
    if (child == 0) {
        const auto id = UUID::random();
        const auto written = ::write(channel[1], id.bytes.data(), id.bytes.size());
        ::_exit(written == 16 ? 0 : 1);
    }
    // Drawn after the fork, as the child's is: a reserve copied unchanged would give both
    // processes the same value here.
    const auto parentNext = UUID::random();
    UUID childFirst;
    // Blocks until the child has written. Sixteen bytes is far below the pipe's atomic write
    // limit, so they arrive in one piece.
    EXPECT_EQ(::read(channel[0], childFirst.bytes.data(), 16), 16);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(channel[0]);
    ::close(channel[1]);
    EXPECT_NE(childFirst, parentNext);
}

TEST(CryptoTest, KnownDigests) {
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    const auto mac = crypto::hmacSHA256("key", "The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(crypto::hexString(mac.data(), mac.size()),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    // A key longer than a block is hashed first (RFC 4231, case 6); an empty key is a key too, and a
    // call never reuses the previous call's key.
    const auto longKey =
        crypto::hmacSHA256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First");
    // The key is 131 bytes and a SHA-256 block is 64, so this takes the path where the key is
    // hashed.
    EXPECT_EQ(crypto::hexString(longKey.data(), longKey.size()),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // Runs straight after a call with another key, so a key left over from that call would change
    // this digest.
    const auto emptyKey = crypto::hmacSHA256("", "");
    EXPECT_EQ(crypto::hexString(emptyKey.data(), emptyKey.size()),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Base64Test, StandardAndURLForms) {
    // Input lengths 0 to 3 cover both amounts of padding and none. The last row reaches the two
    // characters on which the alphabets differ: FB FF splits into the six-bit values 62, 63 and
    // 60, written "+/8" or "-_8".
    struct Case {
        std::string bytes, standard, url;
    } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                 {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encodeURL(c.bytes), c.url);
        EXPECT_EQ(base64::decode(c.standard), c.bytes);
        EXPECT_EQ(base64::decodeURL(c.url), c.bytes);
    }
    EXPECT_FALSE(base64::decode("Zg"));    // padding required
    EXPECT_FALSE(base64::decode("Z*==")); // outside the alphabet
    EXPECT_FALSE(base64::decodeURL("Z"));  // impossible length
}

TEST(DateTest, ISO8601RoundTrip) {
    const Date date{1709662062.123};
    EXPECT_EQ(dates::iso8601Milliseconds(date), "2024-03-05T18:07:42.123Z");
    EXPECT_EQ(dates::iso8601Seconds(date), "2024-03-05T18:07:42Z");
    // The year must be padded to four digits.
    EXPECT_EQ(dates::iso8601Seconds(Date::distantPast()), "0001-01-01T00:00:00Z");
    // Half a second before the epoch lies in second -1, with 500 ms left over. Rounding towards
    // zero would give 00:00:00 of the next day.
    EXPECT_EQ(dates::iso8601Milliseconds(Date{-0.5}), "1969-12-31T23:59:59.500Z");
    const auto parsed = dates::parseISO8601("2024-03-05T18:07:42.123Z");
    ASSERT_TRUE(parsed);
    // Doubles of this size are about 2.4e-7 apart, so the fraction is compared with a tolerance.
    // The whole second further down can be compared exactly.
    EXPECT_NEAR(parsed->secondsSince1970, 1709662062.123, 1e-6);
    EXPECT_EQ(dates::parseISO8601("2024-03-05T20:07:42+02:00"), Date{1709662062});
    EXPECT_FALSE(dates::parseISO8601("2024-03-05 18:07:42Z"));
    EXPECT_FALSE(dates::parseISO8601("2024-13-05T18:07:42Z"));
}

TEST(JsonTest, StrictTypedReads) {
    // The value of "big" is 2^64 - 1, which does not fit in a signed 64-bit integer and must be
    // refused rather than wrapped.
    const auto object = json::parse(R"({"n": 3, "f": 1.5, "s": "x", "b": true, "null": null, "big": 18446744073709551615})");
    EXPECT_EQ(json::required<std::int64_t>(object, "n"), 3);
    // An integer may be read as a double, but 1.5 may not be read as an integer.
    EXPECT_EQ(json::required<double>(object, "n"), 3.0);
    EXPECT_THROW(json::required<std::int64_t>(object, "f"), json::JsonError);
    EXPECT_THROW(json::required<std::int64_t>(object, "big"), json::JsonError);
    EXPECT_THROW(json::required<std::string>(object, "n"), json::JsonError);
    EXPECT_THROW(json::required<bool>(object, "null"), json::JsonError);
    EXPECT_THROW(json::required<bool>(object, "missing"), json::JsonError);
    EXPECT_FALSE(json::optional<bool>(object, "null"));
    EXPECT_FALSE(json::optional<bool>(object, "missing"));
    // Optional covers only null and missing members; a value of the wrong type is still an error.
    EXPECT_THROW(json::optional<bool>(object, "s"), json::JsonError);
    EXPECT_THROW(json::parse("{"), json::JsonError);

    json::Json out = json::Json::object();
    // An empty optional adds no member at all, not even a null. The dump also shows "a" before "b"
    // although "b" was put first.
    json::put(out, "z", std::optional<std::string>{});
    json::put(out, "b", std::string("x"));
    json::put(out, "a", std::int64_t{1});
    EXPECT_EQ(json::dump(out), R"({"a":1,"b":"x"})");
}

TEST(TextTest, NormalisationAndEquality) {
    const std::string composed = "Caf\u00e9";
    const std::string decomposed = "Cafe\u0301";
    EXPECT_TRUE(text::canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(text::canonicallyEqual("cafe", "Cafe"));
    EXPECT_EQ(text::nfc(decomposed), composed);
    // Full-width letters are compatibility forms, which NFKC replaces and NFC would keep.
    EXPECT_EQ(text::nfkc("\uFF21\uFF22"), "AB");
    EXPECT_EQ(text::compareCanonical(decomposed, composed), 0);
}

TEST(TextTest, FoldingCaseDiacriticsAndWidth) {
    // Folding removes the voiced mark as it does an accent, so the katakana row ends as plain ka,
    // U+30AB, not as ga, U+30AC.
    struct Case {
        const char* input;
        const char* folded;
    } cases[] = {{"The Band", "the band"},
                 {"Caf\u00e9", "cafe"},
                 {"\u00c9DITH", "edith"},
                 {"\uFF34\uFF45\uFF53\uFF54", "test"},       // full-width Latin
                 {"\uFF76\uFF9E", "\u30AB"},                 // half-width katakana ka + voiced mark
                 {"\u4E2D\u6587", "\u4E2D\u6587"}};
    for (const auto& c : cases) EXPECT_EQ(text::fold(c.input), c.folded) << c.input;
}

TEST(TextTest, WhiteSpaceAndProperties) {
    EXPECT_EQ(text::trimmed(" \u3000\n a b \t"), "a b");
    EXPECT_EQ(text::trimmed("   "), "");
    // The no-break space counts as white space here, so the whole run around it becomes one space.
    EXPECT_EQ(text::collapsedWhiteSpace("  Slow \u00a0  Water\n"), "Slow Water");
    EXPECT_EQ(text::splitOnWhiteSpace("a\u2003b  c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(text::isAlphabetic(U'\u4E2D'));
    EXPECT_TRUE(text::isNumeric(U'\u2163')); // roman numeral four
    EXPECT_FALSE(text::isAlphanumeric(U'-'));
    EXPECT_TRUE(text::isAlphanumeric(U'\u0301')); // a mark
    // Three code points but two clusters, because the accent belongs to the "e".
    EXPECT_EQ(text::graphemeClusters("e\u0301x").size(), 2u);
}

TEST(TextTest, TraditionalToSimplified) {
    // Only the first character has a different simplified form; the second stays as it is.
    EXPECT_EQ(text::traditionalToSimplified("\u6F22\u5B57"), "\u6C49\u5B57");
    EXPECT_EQ(text::traditionalToSimplified("plain"), "plain");
}

TEST(TextTest, StrictDecoding) {
    using text::Encoding;
    EXPECT_EQ(text::decode("\xD6\xD0\xCE\xC4", Encoding::gb18030), "\u4E2D\u6587");
    EXPECT_FALSE(text::decode("\xD6", Encoding::gb18030));          // incomplete
    EXPECT_FALSE(text::decode("caf\xE9", Encoding::utf8));
    EXPECT_FALSE(text::decode("\xED\xA0\x80", Encoding::utf8));     // encoded surrogate
    // The same bytes fail as UTF-8 above, where E9 opens a sequence that never finishes.
    EXPECT_EQ(text::decode("caf\xE9", Encoding::latin1), "caf\u00e9");
    // The length is passed because the text contains a zero byte. The literal is split so that "A"
    // is not read as another digit of \xFE. The byte order mark picks the byte order and is not
    // part of the result.
    EXPECT_EQ(text::decode(std::string("\xFF\xFE" "A\0", 4), Encoding::utf16), "A");
    EXPECT_EQ(text::decode(std::string("\xFE\xFF\0A", 4), Encoding::utf16), "A");
    // The second byte of each pair, such as 0x65, is also an ASCII letter, so decoding byte by
    // byte would go wrong.
    EXPECT_EQ(text::decode("\x83\x65\x83\x58\x83\x67", Encoding::shiftJIS), "\u30C6\u30B9\u30C8");
    EXPECT_FALSE(text::decode(std::string("\xFF\xFE" "A", 3), Encoding::utf16)); // odd byte count
}

TEST(TextTest, ControlCharactersAreEscaped) {
    // Control characters without a short escape become \x and two upper-case digits, while the
    // accented letter passes through.
    EXPECT_EQ(text::escapedControlCharacters("a\nb\r\tc\x01\x7F\u00e9"), "a\\nb\\r\\tc\\x01\\x7F\u00e9");
}

} // namespace
} // namespace tolvar
