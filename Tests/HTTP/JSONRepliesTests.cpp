/*
 * Pins the exact bytes of the API's JSON replies: replies::json, encoded, error and internalError
 * build a response, and attachRequestID then adds the request's ID to it. Bodies are compared as
 * whole strings, so key order, escaping and spacing are all part of what is checked.
 */
#include "HTTP/JSONReplies.hpp"

#include <gtest/gtest.h>

using namespace tolvar;

namespace {

// Parsed from lower case but expected in upper case, so the tests also fix how an ID is written.
const UUID kID = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const std::string kIDText = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

PrivateAPIResponse reply(std::string contentTypeName, std::string contentType, std::string body) {
    PrivateAPIResponse response;
    response.headers.emplace(std::move(contentTypeName), std::move(contentType));
    response.body = std::move(body);
    return response;
}

// A minimal type for replies::encoded, which goes through toJSON(); its optional field shows that
// an absent value leaves no key behind, not even a null.
struct Record {
    std::string path;
    std::optional<std::string> note;
    json::Json toJSON() const {
        json::Json object = json::Json::object();
        json::put(object, "path", path);
        json::put(object, "note", note);
        return object;
    }
};

} // namespace

// In sorted order "requestID" would come after "code" and "message"; it has to lead all the same.
// The header count shows that nothing but the content type and the ID is sent.
TEST(JSONRepliesTest, ErrorEnvelopeReachesClientWithRequestIDFirst) {
    const auto tagged =
        attachRequestID(replies::error(405, "methodNotAllowed", "Only POST is available."), kID);
    EXPECT_EQ(tagged.status, 405);
    EXPECT_EQ(tagged.body, "{\"requestID\":\"" + kIDText +
                               "\",\"code\":\"methodNotAllowed\",\"message\":\"Only POST is available.\"}");
    EXPECT_EQ(tagged.headers.at("X-Request-ID"), kIDText);
    EXPECT_EQ(tagged.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(tagged.headers.size(), 2u);
}

// The body is tagged only when the content type is JSON, in any letter case, and the text starts
// with "{". An empty object gets no trailing comma, and a leading space is enough to leave the
// body alone. The header is set in every case, tagged body or not.
TEST(JSONRepliesTest, AttachRequestIDCases) {
    struct Case {
        const char* name;
        PrivateAPIResponse response;
        std::string body;
    };
    const Case cases[] = {
        {"array untouched", reply("Content-Type", "application/json", "[1]"), "[1]"},
        {"lower-case name, mixed-case value",
         reply("content-type", "Application/JSON; charset=utf-8", "{\"a\":1}"),
         "{\"requestID\":\"" + kIDText + "\",\"a\":1}"},
        {"html not tagged", reply("Content-Type", "text/html", "{x}"), "{x}"},
        {"empty object", reply("Content-Type", "application/json", "{}"),
         "{\"requestID\":\"" + kIDText + "\"}"},
        {"leading space", reply("Content-Type", "application/json", " {}"), " {}"},
        {"empty body", reply("Content-Type", "application/json", ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tagged = attachRequestID(c.response, kID);
        EXPECT_EQ(tagged.body, c.body);
        EXPECT_EQ(tagged.headers.at("X-Request-ID"), kIDText);
    }
    auto own = reply("Content-Type", "text/plain", "x");
    // An ID that the handler set itself is replaced, so the header always names the request being
    // answered.
    own.headers["X-Request-ID"] = "handler's own";
    EXPECT_EQ(attachRequestID(own, kID).headers.at("X-Request-ID"), kIDText);
}

TEST(JSONRepliesTest, WireFormSortsKeysEscapesSlashesAndLeavesOutAbsentOptionals) {
    // Keys are given out of order at both levels, so sorting must reach nested objects as well.
    const auto response = replies::json(200, {{"b", "a/b"}, {"a", true}, {"c", {{"z", 1}, {"y", 1.5}}}});
    EXPECT_EQ(response.body, "{\"a\":true,\"b\":\"a\\/b\",\"c\":{\"y\":1.5,\"z\":1}}");
    EXPECT_EQ(replies::encoded(201, Record{"/music/x", std::nullopt}).body, "{\"path\":\"\\/music\\/x\"}");
    // Text that is not UTF-8 cannot be written: json falls back to "{}", encoded to the 500 envelope.
    EXPECT_EQ(replies::json(200, {{"bad", "\xff"}}).body, "{}");
    const auto failed = replies::encoded(200, Record{"\xff", std::nullopt});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"code\":\"internalError\",\"message\":\"Internal server error.\"}");
}

TEST(JSONRepliesTest, WireDates) {
    // The fraction is written with three digits, even when it is zero. The two times differ by
    // 25689 seconds, which is 7 h 8 min 9 s, the time of day in the first.
    EXPECT_EQ(wireDate(Date{1709622489.123}), "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(wireDate(Date{1709596800}), "2024-03-05T00:00:00.000Z");
}

TEST(JSONRepliesTest, InternalErrorLineEscapesControlCharacters) {
    ::testing::internal::CaptureStderr();
    // The newline and the escape character are written as visible text, so one message stays one
    // log line and cannot control the terminal; only the final newline is real.
    const auto response = replies::internalError("disk\nfull\x1b[31m");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[API][ERROR] disk\\nfull\\x1B[31m\n");
    EXPECT_EQ(response.status, 500);
}

// Strings can be written directly or through the general JSON writer, and both must give the same
// bytes, or a reply would depend on the path that built it. The texts cover quotes, slashes, short
// and hexadecimal escapes, and multi-byte characters.
TEST(JSONRepliesTest, DirectStringWriterMatchesTheGeneralWriter) {
    const std::string texts[] = {"",
                                 "plain",
                                 "quote \" and \\ backslash",
                                 "a/b//c",
                                 "\b\f\n\r\t",
                                 "\x01\x1f\x7f",
                                 "Ærø — 東京 🎵",
                                 "</script>"};
    for (const auto& text : texts) {
        // appendWireString adds to what the string already holds, so each text starts with a new
        // one.
        std::string direct;
        replies::appendWireString(direct, text);
        EXPECT_EQ(direct, replies::wireJSON(json::Json(text))) << text;
        EXPECT_EQ(replies::error(400, text, text).body,
                  replies::json(400, {{"code", text}, {"message", text}}).body);
    }
    // Invalid UTF-8 in one field discards the whole envelope, including the valid code, just as
    // replies::json does.
    EXPECT_EQ(replies::error(400, "bad", "\xff").body, "{}");
}
