/*
 * Covers audio delivery from the range parser up to complete replies and the creation of playback
 * sessions. A request names an asset, is noted as playback, and then gets a 304 if its entity tag
 * matches, or else a whole or partial reply. That reply normally describes a slice of the file for
 * the receiver to send, and carries the bytes only when the receiver takes no slices. The tests of
 * the service share a 1000-byte file with a fixed modification time, which makes offsets and tags
 * predictable.
 */
#include "Media/ByteRange.hpp"
#include "Media/MediaTestSupport.hpp"

#include <utime.h>

using namespace tolvar;
using namespace tolvar::testing;

TEST(ByteRange, Grammar) {
    // There are three outcomes: a range with both ends inclusive, nothing for the whole file, or a
    // RangeError.
    struct Case {
        std::optional<std::string> header;
        std::int64_t total;
        std::optional<ByteRange> expected; // nothing: whole file
        bool invalid;
    };
    // A suffix counts from the end, so -100 of 1000 starts at 900, and one longer than the file
    // starts at 0. An end past the file is cut to 999, but a start of 1000 is an error because the
    // last byte is 999. The unit is case-sensitive and is checked before the comma that marks
    // several ranges. Text that is no number at the end counts as an open end, as in "+5-x".
    const Case cases[] = {
        {std::nullopt, 1000, std::nullopt, false},
        {std::nullopt, 0, std::nullopt, false},
        {"bytes=0-99", 1000, ByteRange{0, 99}, false},
        {"bytes=990-", 1000, ByteRange{990, 999}, false},
        {"bytes=-100", 1000, ByteRange{900, 999}, false},
        {"bytes=-5000", 1000, ByteRange{0, 999}, false},
        {"bytes=500-5000", 1000, ByteRange{500, 999}, false},
        {"bytes=+5-x", 1000, ByteRange{5, 999}, false},
        {"bytes=999-999", 1000, ByteRange{999, 999}, false},
        {"bytes=1000-", 1000, std::nullopt, true},
        // Several ranges: the whole file, even when one of them could not be served alone.
        {"bytes=0-99,200-299", 1000, std::nullopt, false},
        {"bytes=2000-3000,4000-", 1000, std::nullopt, false},
        {"bytes=0-0,1-1", 0, std::nullopt, false},
        {"Bytes=0-99,200-299", 1000, std::nullopt, true},
        {"bytes=abc", 1000, std::nullopt, true},
        {"Bytes=0-99", 1000, std::nullopt, true},
        {"bytes=5-2", 1000, std::nullopt, true},
        {"bytes= 0-99", 1000, std::nullopt, true},
        {"bytes=-0", 1000, std::nullopt, true},
        {"bytes=-", 1000, std::nullopt, true},
        {"bytes=10--5", 1000, std::nullopt, true},
        {"bytes=-1-", 1000, std::nullopt, true},
        {"bytes=99999999999999999999-", 1000, std::nullopt, true},
        {"bytes=0-0", 0, std::nullopt, true},
        {"", 1000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)") + " of " + std::to_string(c.total));
        if (c.invalid) {
            EXPECT_THROW(byteRange(c.header, c.total), RangeError);
        } else {
            EXPECT_EQ(byteRange(c.header, c.total), c.expected);
        }
    }
}

namespace {

class AudioDelivery : public MediaFixture {
protected:
    // Built from members of the base fixture, so the tests can observe through the store and the
    // activity object what a request changed.
    MediaDeliveryService media{store, activity, sessionThrottle, true};
    UUID asset{};
    fs::path file = music / "a.flac";

    // The base set-up must be called explicitly, since the test framework runs only this override.
    // Size and time are fixed here because etag() relies on both.
    void SetUp() override {
        MediaFixture::SetUp();
        writeFile(file, std::string(1000, 'x'));
        setModified(file, 1'600'000'000);
        asset = addAsset("a.flac", AudioContainer::flac);
    }

    static void setModified(const fs::path& path, time_t seconds) {
        utimbuf times{seconds, seconds};
        ::utime(path.c_str(), &times);
    }

    // Built from constants, not from the file, so it keeps giving the original tag after a test
    // changes the file's time.
    std::string etag() const { return "\"" + asset.uuidString() + "-1000-1600000000\""; }
    // The asset is named by the first argument, and the path in the request is only a filler.
    PrivateAPIResponse get(HeaderMap headers = {}, std::string method = "GET") {
        return media.audioResponse(asset.uuidString(), request(method, "/x", std::move(headers)));
    }
};

} // namespace

TEST_F(AudioDelivery, RangesStatusesAndHeaders) {
    struct Case {
        const char* name;
        HeaderMap headers;
        int status;
        std::optional<std::string> contentRange;
        std::int64_t offset, length;
    };
    // The length is last minus first plus one, so 990-999 gives 10. A header that asks for several
    // ranges gets status 200 and the whole file, with no Content-Range.
    const Case cases[] = {
        {"no range", {}, 200, std::nullopt, 0, 1000},
        {"first hundred", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 0, 100},
        {"open end", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", 990, 10},
        {"suffix", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", 900, 100},
        {"suffix past the start", {{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", 0, 1000},
        {"end past the file", {{"Range", "bytes=500-5000"}}, 206, "bytes 500-999/1000", 500, 500},
        {"lower-case header name", {{"range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 0, 100},
        {"several ranges", {{"Range", "bytes=0-99,200-299"}}, 200, std::nullopt, 0, 1000},
        {"other entity tag",
         {{"If-None-Match", "\"nope\""}, {"Range", "bytes=0-99"}},
         206,
         "bytes 0-99/1000",
         0,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = get(c.headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(response.header("ETag"), etag());
        EXPECT_EQ(response.header("Content-Type"), "audio/flac");
        EXPECT_EQ(response.contentLength, c.length);
        // Must be an ASSERT, because the lines below dereference the stream.
        ASSERT_TRUE(response.fileStream);
        EXPECT_EQ(response.fileStream->url, file);
        EXPECT_EQ(response.fileStream->offset, c.offset);
        EXPECT_EQ(response.fileStream->length, c.length);
        EXPECT_TRUE(response.body.empty()) << "the handler never reads the audio itself";
    }

    for (const char* bad :
         {"bytes=1000-", "bytes=abc", "Bytes=0-99", "bytes=5-2", "bytes= 0-99", "bytes=-0"}) {
        SCOPED_TRACE(bad);
        try {
            get({{"Range", bad}});
            ADD_FAILURE() << "served";
        } catch (const RangeError& error) {
            // The error leaves the service as an exception and carries the file size, which a 416
            // reply states in its Content-Range header.
            EXPECT_EQ(error.total(), 1000);
        }
    }
}

TEST_F(AudioDelivery, ConditionalRequestsAndHead) {
    // Only the exact quoted tag gets 304, even with a range; the header name is matched in any case.
    auto notModified = get({{"IF-NONE-MATCH", etag()}, {"Range", "bytes=0-99"}});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.contentLength, 0);
    EXPECT_EQ(notModified.header("ETag"), etag());
    EXPECT_FALSE(notModified.fileStream);
    // Drops the first and last character, which are the quotes.
    const std::string unquoted = etag().substr(1, etag().size() - 2);
    EXPECT_EQ(get({{"If-None-Match", unquoted}}).status, 200);

    // A new modification time gives a new tag; the old one then gets the full reply.
    setModified(file, 1'600'000'100);
    // etag() still returns the tag for the old time here, so this request is a stale one.
    const auto touched = get({{"If-None-Match", etag()}});
    EXPECT_EQ(touched.status, 200);
    EXPECT_EQ(touched.header("ETag"), "\"" + asset.uuidString() + "-1000-1600000100\"");

    // HEAD gives the status and headers of the matching GET. The length of 100 describes what a
    // GET would send, while neither a stream nor a body is present.
    const auto head = get({{"Range", "bytes=0-99"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(head.contentLength, 100);
    EXPECT_FALSE(head.fileStream);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(AudioDelivery, ReadsTheSliceWhenTheReceiverTakesNoFileSlices) {
    // The values repeat every 251 bytes, so a read from a nearby wrong offset gives different
    // bytes. Byte 990 holds 990 - 3 * 251 = 237.
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    writeFile(file, bytes);
    auto withoutSlices = request("GET", "/x", {{"Range", "bytes=990-"}});
    withoutSlices.preferFileStream = false;
    const auto response = media.audioResponse(asset.uuidString(), withoutSlices);
    EXPECT_EQ(response.status, 206);
    EXPECT_FALSE(response.fileStream);
    EXPECT_EQ(response.body, bytes.substr(990));
}

TEST_F(AudioDelivery, IdentifiersAndEmptyFiles) {
    // The last component without its extension names the asset, leading segments are ignored.
    for (const std::string& rest :
         {asset.uuidString(), asset.lowercaseString() + ".mp3", "x/y/" + asset.uuidString() + ".flac"}) {
        SCOPED_TRACE(rest);
        EXPECT_EQ(media.audioResponse(rest, request("GET", "/x")).status, 200);
    }
    const auto notAnID = media.audioResponse("not-a-uuid", request("GET", "/x"));
    EXPECT_EQ(notAnID.status, 404);
    EXPECT_EQ(notAnID.body, R"({"code":"notFound","message":"Unknown audio asset."})");
    // A well-formed identifier that names nothing fails the request (the router answers 500).
    EXPECT_ANY_THROW(media.audioResponse(UUID::random().uuidString(), request("GET", "/x")));

    writeFile(music / "empty.wav", "");
    const UUID empty = addAsset("empty.wav", AudioContainer::wav);
    // An empty file can be served whole, but it has no byte 0, so even the open range "0-" cannot
    // be satisfied.
    const auto whole = media.audioResponse(empty.uuidString(), request("GET", "/x"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentLength, 0);
    EXPECT_EQ(whole.header("Content-Type"), "audio/wav");
    EXPECT_THROW(media.audioResponse(empty.uuidString(), request("GET", "/x", {{"Range", "bytes=0-"}})),
                 RangeError);
}

TEST_F(AudioDelivery, EveryServedRequestCountsAsPlayback) {
    // The idle checks have to come first, because once a request has counted as playback the
    // activity stays on for the rest of the test.
    EXPECT_FALSE(activity.isActive(120));
    media.audioResponse("not-a-uuid", request("GET", "/x"));
    EXPECT_FALSE(activity.isActive(120)) << "a request that names no asset is no playback";
    // The range is malformed, so playback must be noted before the range is parsed.
    EXPECT_THROW(get({{"Range", "bytes=5-2"}}), RangeError);
    EXPECT_TRUE(activity.isActive(120)) << "even a 416 counts";
}

TEST_F(AudioDelivery, SessionTouchIsThrottledPerHeaderValue) {
    const auto session = store->createPlaybackSession(asset, std::nullopt);
    // Returns -1 if the session is gone, so that a lost session fails the comparison instead of
    // passing unnoticed.
    const auto playCount = [&] {
        for (const auto& each : store->playbackSessions())
            if (each.id == session.id) return each.playCount;
        return std::int64_t{-1};
    };
    // Sets the clock to a fixed start plus the given seconds, so times are absolute within the
    // test and no waiting is needed. The audio must be served whatever the session header holds.
    const auto at = [&](double seconds, const std::string& value, const char* name = "X-Tolvar-Session") {
        clock = Date{1'700'000'000 + seconds};
        EXPECT_EQ(get({{name, value}}).status, 200);
    };
    const std::string upper = session.id.uuidString();
    // A new session starts with a count of 1, so the first touch makes it 2.
    at(0, upper);
    EXPECT_EQ(playCount(), 2);
    at(3, upper);
    EXPECT_EQ(playCount(), 2) << "within 10 s of the last touch";
    // Exactly 10 s after the touch at 0 is enough. The ignored request at 3 did not restart the
    // wait, or the next touch would be due only at 13.
    at(10, upper, "x-tolvar-session");
    EXPECT_EQ(playCount(), 3) << "10 s later, header name in lower case";
    // Only 1 s after the last touch, yet it counts, because the throttle keeps its times by the
    // header text and not by the parsed ID.
    at(11, session.id.lowercaseString());
    EXPECT_EQ(playCount(), 4) << "another spelling is another key";
    // Neither a malformed value nor an ID without a session disturbs the request or the existing
    // count.
    at(30, "not-a-uuid");
    at(31, UUID::random().uuidString());
    EXPECT_EQ(playCount(), 4);
}

TEST_F(AudioDelivery, PlaybackSessionCreation) {
    const auto post = [&](std::string body, std::string method = "POST") {
        return media.playbackSessionCreateResponse(request(method, "/s", {}, {}, std::move(body)));
    };
    const auto created = post(R"({"assetID":")" + asset.lowercaseString() + R"("})");
    EXPECT_EQ(created.status, 201);
    const auto reply = json::Json::parse(created.body);
    // Sent in lower case but returned in the usual spelling, so the reply is made from the parsed
    // ID and does not echo the input.
    EXPECT_EQ(reply["assetID"], asset.uuidString());
    EXPECT_EQ(reply["playCount"], 1);
    // A client that was not given is left out of the reply, not sent as null.
    EXPECT_FALSE(reply.contains("clientID"));
    EXPECT_TRUE(UUID::parse(reply["sessionID"].get<std::string>()));
    EXPECT_TRUE(dates::parseISO8601(reply["createdAt"].get<std::string>()));

    const UUID client = UUID::random();
    // The extra field "other" is ignored.
    const auto withClient = post(R"({"assetID":")" + asset.uuidString() + R"(","clientID":")" +
                                 client.lowercaseString() + R"(","other":1})");
    EXPECT_EQ(withClient.status, 201);
    EXPECT_EQ(json::Json::parse(withClient.body)["clientID"], client.uuidString());
    EXPECT_EQ(store->playbackSessions().size(), 2u);

    const std::string invalid =
        R"({"code":"invalidRequest","message":"Expected assetID (and optional clientID) JSON fields."})";
    struct Case {
        const char* name;
        std::string method, body;
        int status;
        std::string reply;
    };
    // The method is checked before the body: PUT with an empty object gets 405, not 400. An
    // optional client ID of the wrong type rejects the whole request. An unknown asset is a 404
    // reply here, whereas audioResponse throws for one.
    const Case cases[] = {
        {"GET", "GET", "", 405, R"({"code":"methodNotAllowed","message":"Only POST is available."})"},
        {"PUT", "PUT", "{}", 405, R"({"code":"methodNotAllowed","message":"Only POST is available."})"},
        {"empty body", "POST", "", 400, invalid},
        {"empty object", "POST", "{}", 400, invalid},
        {"not a UUID", "POST", R"({"assetID":"abc"})", 400, invalid},
        {"client not a UUID", "POST", R"({"assetID":")" + asset.uuidString() + R"(","clientID":7})", 400,
         invalid},
        {"unknown asset", "POST", R"({"assetID":")" + UUID::random().uuidString() + R"("})", 404,
         R"({"code":"notFound","message":"Unknown audio asset."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = post(c.body, c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.reply);
    }

    // The asset is still in the store but its file is gone, which is reported as a 500 reply and
    // not as an exception or a 404.
    fs::remove(file);
    const auto missing = post(R"({"assetID":")" + asset.uuidString() + R"("})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(json::Json::parse(missing.body)["code"], "internalError");
    // Still the two sessions from the successful calls, so the rejected requests in the table
    // stored nothing either.
    EXPECT_EQ(store->playbackSessions().size(), 2u) << "a failed creation stores nothing";
}
