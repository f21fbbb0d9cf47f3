/*
 * Checks how the server answers a player that asks in which form to fetch a track: original bytes,
 * a live lossy transcode, a FLAC made beforehand, or a refusal. The fixture commits seven assets
 * whose container and codec facts drive the choice, and two services on the same store differ in
 * whether a transcoder counts as available. Tests pass quality, codec, bitrate, capabilities and
 * start in the request, parse the JSON reply and compare it, then look into the cache folder where
 * a file should or should not exist.
 */
#include "Media/MediaTestSupport.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using tolvar::json::Json;

namespace {

class PlaybackDecision : public MediaFixture {
protected:
    // Both share the store, activity and throttle, so a difference between their replies comes
    // from the last argument alone.
    MediaDeliveryService withTool{store, activity, sessionThrottle, true};
    MediaDeliveryService withoutTool{store, activity, sessionThrottle, false};
    // Filled in SetUp, as the identifiers come from the committed rows.
    UUID flac{}, dsf{}, mp3{}, wav{}, aacM4A{}, alacM4A{}, bare{};

    void SetUp() override {
        MediaFixture::SetUp();
        // Filler is enough here: the files must exist for addAsset to take their size, but no test
        // needs them to decode.
        for (const char* name : {"a.flac", "b.dsf", "c.mp3", "e.m4a", "f.m4a", "g.flac"})
            writeFile(music / name, std::string(100, 'x'));
        // The one real recording, since the lossless test has it converted.
        makeTone(music / "d.wav", 1, {"-c:a", "pcm_s16le"});
        // The 61.5 seconds come back as durationHint. They are stated for d.wav too, though that
        // tone lasts one second.
        const auto technical = [](const char* codec) {
            return AudioTechnicalMetadata{codec, 61.5, std::nullopt, 44100, 2, 16};
        };
        // The capitals let ReplyFormAndSourceFacts see the codec come back lower-cased.
        flac = addAsset("a.flac", AudioContainer::flac, technical("FLAC"));
        dsf = addAsset("b.dsf", AudioContainer::dsf, technical("dsd_lsbf_planar"));
        mp3 = addAsset("c.mp3", AudioContainer::mp3, technical("mp3"));
        wav = addAsset("d.wav", AudioContainer::wav, technical("pcm_s16le"));
        // The same container with two codecs: the first plays with the aac capability, while the
        // second is refused with aac,mp4, so the codec has to decide and not the container.
        aacM4A = addAsset("e.m4a", AudioContainer::alac, technical("aac"));
        alacM4A = addAsset("f.m4a", AudioContainer::alac, technical("alac"));
        // No technical facts, so sourceCodec and durationHint come back as null.
        bare = addAsset("g.flac", AudioContainer::flac);
    }

    // Passes the identifier in lower case, while replies carry the uuidString form. A refusal to
    // play is still a 200, told apart by mode; the 404 and the throw are tested without this
    // helper.
    Json decide(MediaDeliveryService& media, const UUID& asset, QueryMap query, HeaderMap headers = {}) {
        const auto response = media.webPlaybackResponse(
            asset.lowercaseString(), request("GET", "/p", std::move(headers), std::move(query)));
        EXPECT_EQ(response.status, 200);
        return Json::parse(response.body);
    }
};

const std::string kAudio = "/tolvar/v1/audio/assets/";
const std::string kWeb = "/tolvar/v1/web/audio/";

} // namespace

// Covers the order of the choice. Without a tool, high falls back to a playable original and gives
// a reason, but transcode has no such fallback, so the same playable FLAC is refused. A lossy
// source asked for as lossless is not turned into FLAC: the MP3 is served as it is, or as Opus at
// 160 when only Opus plays.
TEST_F(PlaybackDecision, DecisionTable) {
    struct Case {
        const char* name;
        UUID* asset;
        bool available;
        // Values are read loosely: HIGH and AAC work in capitals, foo acts like auto and an
        // infinite start is dropped. A finite start is printed with three decimals, so 12.5
        // becomes start=12.500.
        QueryMap query;
        // Precedence differs by setting: capabilities from the header beat the query, while
        // quality from the query beats the header. The bitrate header counts when the query's
        // number does not parse, as with 12x.
        HeaderMap headers;
        Json expected; // the keys compared; "url" is written with the identifier as "{id}"
    };
    const Json noCodec = {{"codec", nullptr}, {"bitrate", nullptr}};
    // Expected reply for a live transcode. Opus travels in webm, and the other outputs name their
    // own container, so m4a gives container m4a with audio/mp4. Seeking in such a stream means
    // asking again with a new start, not fetching a byte range.
    const auto lossy = [](const char* codec, int bitrate, std::string url, std::string reason) {
        const std::string container = std::string(codec) == "opus" ? "webm" : codec;
        const std::string mime = std::string(codec) == "opus"  ? "audio/webm; codecs=opus"
                                 : std::string(codec) == "mp3" ? "audio/mpeg"
                                                               : "audio/mp4";
        return Json{{"mode", "transcodedLossy"}, {"codec", codec},
                    {"bitrate", bitrate},        {"url", url},
                    {"container", container},    {"mimeType", mime},
                    {"streaming", true},         {"seekMode", "restartFromTime"},
                    {"reason", reason}};
    };
    // The container is the asset's stored one, so the AAC file expects alac here, with audio/mp4.
    // A reason is given only in the row where the original stands in for a transcode.
    const auto direct = [](std::string container, std::string mime, Json reason = nullptr) {
        return Json{{"mode", "directOriginal"}, {"url", kAudio + "{id}"},  {"codec", nullptr},
                    {"bitrate", nullptr},       {"container", container},  {"mimeType", mime},
                    {"streaming", false},       {"seekMode", "byteRange"}, {"reason", reason}};
    };
    // The null url leaves the player nothing to fetch, and the container is unknown whatever the
    // source was.
    const auto unsupported = [](std::string reason) {
        return Json{
            {"mode", "unsupported"}, {"url", nullptr},          {"codec", nullptr},
            {"bitrate", nullptr},    {"container", "unknown"},  {"mimeType", "application/octet-stream"},
            {"streaming", false},    {"seekMode", "byteRange"}, {"reason", reason}};
    };
    // Without a given bitrate, level and codec decide: high gives MP3 320 and Opus 192, balanced
    // gives Opus 128, data gives M4A 96, and with no level Opus gets 160 and M4A 320. A given
    // number overrides the level, as 200 does under balanced, and is held between 8 and 512: -5
    // becomes 8, and 9999 from the header becomes 512.
    const Case cases[] = {
        {"original, playable",
         &flac,
         true,
         {{"quality", "original"}, {"capabilities", "flac"}},
         {},
         direct("flac", "audio/flac")},
        {"original, unplayable",
         &flac,
         true,
         {{"quality", "original"}},
         {},
         unsupported("This browser cannot play the original format. Choose MP3 or Opus to transcode it.")},
        {"DSF by default",
         &dsf,
         true,
         {{"capabilities", "opus, mp3"}},
         {},
         lossy("opus", 160, kWeb + "{id}?output=opus&bitrate=160&stream=1",
               "Realtime 160 kbps OPUS transcode.")},
        {"start appended",
         &dsf,
         true,
         {{"capabilities", "opus"}, {"start", "12.5"}},
         {},
         lossy("opus", 160, kWeb + "{id}?output=opus&bitrate=160&stream=1&start=12.500",
               "Realtime 160 kbps OPUS transcode.")},
        {"start not finite",
         &dsf,
         true,
         {{"capabilities", "opus"}, {"start", "inf"}},
         {},
         lossy("opus", 160, kWeb + "{id}?output=opus&bitrate=160&stream=1",
               "Realtime 160 kbps OPUS transcode.")},
        {"high mp3",
         &dsf,
         true,
         {{"quality", "high"}, {"codec", "mp3"}},
         {},
         lossy("mp3", 320, kWeb + "{id}?output=mp3&bitrate=320&stream=1",
               "Realtime high stream · 320 kbps MP3.")},
        {"high opus",
         &dsf,
         true,
         {{"quality", "HIGH"}, {"codec", "opus"}},
         {},
         lossy("opus", 192, kWeb + "{id}?output=opus&bitrate=192&stream=1",
               "Realtime high stream · 192 kbps OPUS.")},
        {"data aac",
         &dsf,
         true,
         {{"quality", "data"}, {"codec", "aac"}},
         {},
         lossy("m4a", 96, kWeb + "{id}?output=m4a&bitrate=96&stream=1",
               "Realtime data stream · 96 kbps M4A.")},
        {"balanced, bitrate given",
         &dsf,
         true,
         {{"quality", "balanced"}, {"bitrate", "200"}},
         {},
         lossy("mp3", 200, kWeb + "{id}?output=mp3&bitrate=200&stream=1",
               "Realtime balanced stream · 200 kbps MP3.")},
        {"balanced opus",
         &dsf,
         true,
         {{"quality", "balanced"}, {"codec", "opus"}},
         {},
         lossy("opus", 128, kWeb + "{id}?output=opus&bitrate=128&stream=1",
               "Realtime balanced stream · 128 kbps OPUS.")},
        {"AAC in capitals",
         &dsf,
         true,
         {{"codec", "AAC"}},
         {},
         lossy("m4a", 320, kWeb + "{id}?output=m4a&bitrate=320&stream=1",
               "Realtime 320 kbps M4A transcode.")},
        {"bitrate clamped",
         &dsf,
         true,
         {{"codec", "mp3"}, {"bitrate", "-5"}},
         {},
         lossy("mp3", 8, kWeb + "{id}?output=mp3&bitrate=8&stream=1", "Realtime 8 kbps MP3 transcode.")},
        {"bad query bitrate falls back to the header",
         &dsf,
         true,
         {{"codec", "mp3"}, {"bitrate", "12x"}},
         {{"X-Tolvar-Web-Bitrate", "9999"}},
         lossy("mp3", 512, kWeb + "{id}?output=mp3&bitrate=512&stream=1",
               "Realtime 512 kbps MP3 transcode.")},
        {"lossless, lossy source playable",
         &mp3,
         true,
         {{"quality", "lossless"}, {"capabilities", "mp3"}},
         {},
         direct("mp3", "audio/mpeg")},
        {"lossless, lossy source, opus only",
         &mp3,
         true,
         {{"quality", "lossless"}, {"capabilities", "opus"}},
         {},
         lossy("opus", 160, kWeb + "{id}?output=opus&bitrate=160&stream=1",
               "Realtime 160 kbps OPUS transcode.")},
        {"AAC m4a plays directly as aac",
         &aacM4A,
         true,
         {{"capabilities", "aac"}},
         {},
         direct("alac", "audio/mp4")},
        {"ALAC m4a needs alac",
         &alacM4A,
         false,
         {{"capabilities", "aac,mp4"}},
         {},
         unsupported("This browser cannot play the original format and no transcoder is available.")},
        {"no tool, level, playable",
         &flac,
         false,
         {{"quality", "high"}, {"capabilities", "flac"}},
         {},
         direct("flac", "audio/flac", "Transcoding unavailable; using original bytes.")},
        {"no tool, level, unplayable",
         &flac,
         false,
         {{"quality", "high"}},
         {},
         unsupported("Transcoding is unavailable in this Server installation.")},
        {"no tool, transcode",
         &flac,
         false,
         {{"quality", "transcode"}, {"capabilities", "flac"}},
         {},
         unsupported("Transcoding is unavailable in this Server installation.")},
        {"no tool, default",
         &dsf,
         false,
         {},
         {},
         unsupported("This browser cannot play the original format and no transcoder is available.")},
        {"header capabilities win",
         &flac,
         true,
         {{"capabilities", "mp3"}},
         {{"x-tolvar-web-capabilities", " FLAC\t"}},
         direct("flac", "audio/flac")},
        {"query quality wins",
         &flac,
         true,
         {{"quality", "original"}, {"capabilities", "flac"}},
         {{"X-Tolvar-Web-Quality", "transcode"}},
         direct("flac", "audio/flac")},
        {"unknown quality decides like auto",
         &flac,
         true,
         {{"quality", "foo"}, {"capabilities", "flac"}},
         {},
         direct("flac", "audio/flac")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& media = c.available ? withTool : withoutTool;
        const Json reply = decide(media, *c.asset, c.query, c.headers);
        // The count catches a key added or dropped, which comparing the nine expected keys would
        // miss.
        EXPECT_EQ(reply.size(), 15u);
        EXPECT_EQ(reply["assetID"], c.asset->uuidString());
        EXPECT_EQ(reply["encoderProfile"], "v1");
        for (const auto& [key, value] : c.expected.items()) {
            Json expected = value;
            if (key == "url" && expected.is_string()) {
                std::string url = expected.get<std::string>();
                // Each url in the table that is not null must hold {id}; without it find gives
                // npos and replace throws.
                url.replace(url.find("{id}"), 4, c.asset->uuidString());
                expected = url;
            }
            EXPECT_EQ(reply[key], expected) << key;
        }
    }
    // Runs after the last row, so a conversion in one of them would show up as a cache folder. The
    // lossless rows do not break this, as their source is an MP3.
    EXPECT_TRUE(withTool.webTranscodes().directory().empty() ||
                !fs::exists(withTool.webTranscodes().directory()))
        << "no decision but the lossless one makes a file";
}

TEST_F(PlaybackDecision, ReplyFormAndSourceFacts) {
    const auto response =
        withTool.webPlaybackResponse(flac.uuidString(), request("GET", "/p", {}, {{"capabilities", "flac"}}));
    // Looks at the raw body because parsing turns the escaped slashes back into plain ones and
    // would hide the escaping.
    EXPECT_NE(response.body.find(R"("url":"\/tolvar\/v1\/audio\/assets\/)"), std::string::npos)
        << response.body;
    const Json reply = Json::parse(response.body);
    EXPECT_EQ(reply["sourceCodec"], "flac") << "lower-cased";
    EXPECT_EQ(reply["durationHint"], 61.5);
    EXPECT_EQ(reply["quality"], "auto");

    const Json bareReply = decide(withTool, bare, {{"capabilities", "flac"}});
    EXPECT_TRUE(bareReply["sourceCodec"].is_null());
    EXPECT_TRUE(bareReply["durationHint"].is_null());

    // Two kinds of failure: an identifier with an extension is answered with 404, whereas a
    // well-formed but unknown one throws.
    EXPECT_EQ(withTool.webPlaybackResponse(flac.uuidString() + ".flac", request("GET", "/p")).status, 404);
    EXPECT_ANY_THROW(withTool.webPlaybackResponse(UUID::random().uuidString(), request("GET", "/p")));
}

TEST_F(PlaybackDecision, CachedLossyFileIsFetchedWithRanges) {
    const auto resolved = AssetFileResolver(store).resolve(dsf);
    fs::create_directories(withTool.webTranscodes().directory());
    // A file at the path for this asset, output and bitrate is enough to count as cached, even
    // though its text is not audio. The 160 has to match the Opus default, since the request below
    // names no bitrate.
    writeFile(withTool.webTranscodes().targetURL(resolved, WebOutput::opus, 160), "cached");
    const Json reply = decide(withTool, dsf, {{"capabilities", "opus"}, {"start", "3"}});
    // There is no stream=1 now, as a finished file can be served in ranges. The start is still
    // passed on, with 3 written as 3.000.
    EXPECT_EQ(reply["url"], kWeb + dsf.uuidString() + "?output=opus&bitrate=160&start=3.000");
    EXPECT_EQ(reply["streaming"], false);
    EXPECT_EQ(reply["seekMode"], "byteRange");
}

TEST_F(PlaybackDecision, LosslessLeavesTheFLACInTheCache) {
    // The conversion runs inside this call: the FLAC is on disk when the reply arrives, so the url
    // points to a finished file and has no stream=1.
    const Json reply = decide(withTool, wav, {{"quality", "lossless"}, {"capabilities", "flac"}});
    EXPECT_EQ(reply["mode"], "transcodedLossless");
    EXPECT_EQ(reply["url"], kWeb + wav.uuidString() + "?output=flac");
    EXPECT_EQ(reply["codec"], "flac");
    EXPECT_TRUE(reply["bitrate"].is_null());
    EXPECT_EQ(reply["streaming"], false);
    EXPECT_EQ(reply["reason"], "Converted to lossless FLAC.");
    const auto resolved = AssetFileResolver(store).resolve(wav);
    // FLAC takes no bitrate, so the path is asked for with nullopt, in line with the null in the
    // reply.
    const auto cached = withTool.webTranscodes().targetURL(resolved, WebOutput::flac, std::nullopt);
    ASSERT_TRUE(fs::exists(cached));
    // Measured from the file itself: the tone's one second, not the 61.5 in the stored facts.
    EXPECT_NEAR(probedDuration(cached), 1.0, 0.1);

    // When the conversion fails the reply is the short unsupported form.
    useFailingTool();
    // Uses a source with no FLAC in the cache, as wav already has the one just made. The failing
    // script took the old one's path, so withTool meets it without being rebuilt.
    const Json failed = decide(withTool, alacM4A, {{"quality", "lossless"}, {"capabilities", "flac"}});
    // Compares the whole object, so keys of the full reply such as codec or streaming must be
    // absent.
    EXPECT_EQ(failed, (Json{{"assetID", alacM4A.uuidString()},
                            {"sourceContainer", "alac"},
                            {"mode", "unsupported"},
                            {"url", nullptr},
                            {"reason", "The server transcoder could not create the requested stream."}}));
}
