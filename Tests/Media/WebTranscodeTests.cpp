/*
 * Web audio requests go straight to a MediaDeliveryService, with no network between, and the tests
 * judge three things: the reply, the command lines logged by a substitute converter, and the names
 * in the cache folder. A request for a file converts before it is answered. A live request gets a
 * stream that runs the converter only once a sink is given to produce(), and a whole stream from
 * the beginning also ends up as a cached file. Later tests cover the size limit of the cache,
 * holds on files being served, and the bounds and turns of parallel conversions. Those use gates,
 * pausing sinks and polling, because the work runs on other threads.
 */
#include "Media/MediaTestSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <future>

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

// The base class sets up first: `source` is built from its music folder, and `media` shares its
// store and activity. A test that needs another cache limit makes its own service after setting
// the environment variable.
class WebTranscode : public MediaFixture {
protected:
    MediaDeliveryService media{store, activity, sessionThrottle, true};
    UUID flac{};
    fs::path source = music / "tone.flac";

    void SetUp() override {
        MediaFixture::SetUp();
        // The tone lasts two seconds, which is the duration the probes of converted files expect
        // to find again.
        makeTone(source, 2, {"-c:a", "flac"});
        flac = addAsset("tone.flac", AudioContainer::flac,
                        AudioTechnicalMetadata{"flac", 2.0, std::nullopt, 44100, 1, 16});
    }

    // Errors that the service throws, such as RangeError, reach the test as exceptions and not as
    // a reply with a status.
    PrivateAPIResponse get(const UUID& asset, QueryMap query, HeaderMap headers = {},
                           std::string method = "GET") {
        return media.webTranscodedAudioResponse(asset.uuidString(),
                                                request(method, "/w", std::move(headers), std::move(query)));
    }
    fs::path cacheDirectory() { return media.webTranscodes().directory(); }
    ResolvedAsset resolved(const UUID& asset) { return AssetFileResolver(store).resolve(asset); }

    // Names in the cache folder that begin with `prefix`.
    std::vector<std::string> cacheNames(const std::string& prefix = "") {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code given, a folder that does not exist yet yields no entries instead of
        // an exception, so tests can ask for names before anything was converted.
        for (const auto& entry : fs::directory_iterator(cacheDirectory(), error))
            if (entry.path().filename().string().starts_with(prefix))
                names.push_back(entry.path().filename());
        return names;
    }

    // The converter waits until the returned file exists (at most 30 s), then runs the real tool, so a
    // test can hold conversions in their turn.
    fs::path installGatedTool() {
        const fs::path go = folder / "go";
        // The arguments are logged before the wait, so toolRuns() already counts a conversion that
        // stands at the gate. 600 rounds of 0.05 s make the 30 s. The final exec turns the shell
        // into the real tool, so no extra process stays between it and the service.
        installTool("printf '%s\\n' \"$*\" >> '" + toolLog.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                    "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexec '" + realFFmpeg().string() +
                    "' \"$@\"");
        return go;
    }
};

// Opens the gate of installGatedTool() when the test ends, however it ends.
struct OpenGate {
    fs::path go;
    ~OpenGate() { writeFile(go, ""); }
};

// Polls every 10 ms for up to 10 s. The predicate is asked once more at the end and that answer is
// returned, so it runs at least twice and must have no side effects.
template <class Predicate> bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return predicate();
}

} // namespace

TEST_F(WebTranscode, FileTranscodeRunsOnceThenServesTheCacheWithRanges) {
    const auto first = get(flac, {{"output", "mp3"}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(first.header("Content-Type"), "audio/mpeg");
    ASSERT_TRUE(first.fileStream);
    const auto r = resolved(flac);
    // The cached name carries the size and the whole-second modification time of the source, so a
    // changed source leads to another name and an old conversion is not found for it.
    const std::string name = flac.uuidString() + "-" + std::to_string(r.byteCount) + "-" +
                             std::to_string(wholeSeconds(r.modificationDate)) + "-profile-v1-mp3.mp3";
    EXPECT_EQ(first.fileStream->url, cacheDirectory() / name);
    EXPECT_EQ(first.contentLength, static_cast<std::int64_t>(fs::file_size(cacheDirectory() / name)));
    // The request named no bitrate: the tag then holds 0 in its place, while the tool is run with
    // 320k.
    EXPECT_TRUE(first.header("ETag")->starts_with("\"web-mp3-0-" + flac.uuidString() + "-"));
    EXPECT_NEAR(probedDuration(cacheDirectory() / name), 2.0, 0.1);

    ASSERT_EQ(toolRuns().size(), 1u);
    // Only the start and the end of the command can be compared, because the tool writes to a
    // temporary name that differs from run to run. The finished file gets its final name
    // afterwards.
    const std::string expectedStart = "-v error -y -i " + source.string() +
                                      " -map 0:a:0 -vn -c:a libmp3lame -b:a 320k " +
                                      (cacheDirectory() / "tmp-").string();
    EXPECT_TRUE(toolRuns()[0].starts_with(expectedStart)) << toolRuns()[0];
    EXPECT_TRUE(toolRuns()[0].ends_with(".mp3"));

    // Both ends of a byte range count, so 0-9 is 10 bytes. The request also asks for a stream, but
    // a cached file is answered as a file, with ranges.
    const auto second = get(flac, {{"output", "mp3"}, {"stream", "true"}}, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(second.status, 206);
    EXPECT_EQ(second.contentLength, 10);
    EXPECT_EQ(toolRuns().size(), 1u) << "served from the cache without the tool";
    // Two seconds at 320 kbit/s are about 80,000 bytes, so this range starts far past the end.
    EXPECT_THROW(get(flac, {{"output", "mp3"}}, {{"Range", "bytes=999999-"}}), RangeError);
    EXPECT_EQ(cacheNames(), std::vector<std::string>{name}) << "no temporary file stays";
    EXPECT_TRUE(activity.isActive(120));

    // A replaced source (new time) converts again into a new file; the old one stays.
    utimbuf times{2'000'000'000, 2'000'000'000};
    ::utime(source.c_str(), &times);
    // The bytes of the source are the same as before, so only the time in the cached name tells
    // the two conversions apart.
    EXPECT_EQ(get(flac, {{"output", "mp3"}}).status, 200);
    EXPECT_EQ(toolRuns().size(), 2u);
    EXPECT_EQ(cacheNames().size(), 2u);
}

TEST_F(WebTranscode, RequestsThatNameNothingToMake) {
    struct Case {
        const char* name;
        std::string asset;
        QueryMap query;
        int status;
        std::string body;
    };
    const std::string invalid =
        R"({"code":"invalidWebOutput","message":"output must be flac, opus, mp3 or m4a."})";
    // The output name is compared exactly, so "MP3" is refused like a missing one. An asset must
    // be a bare identifier: even a known one followed by ".mp3" is unknown.
    const Case cases[] = {
        {"no output", flac.uuidString(), {}, 400, invalid},
        {"output in capitals", flac.uuidString(), {{"output", "MP3"}}, 400, invalid},
        {"not an identifier",
         "",
         {{"output", "mp3"}},
         404,
         R"({"code":"notFound","message":"Unknown audio asset."})"},
        {"identifier with extension",
         flac.uuidString() + ".mp3",
         {{"output", "mp3"}},
         404,
         R"({"code":"notFound","message":"Unknown audio asset."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is called directly here, since get() takes a UUID and could not pass these
        // malformed identifiers.
        const auto response = media.webTranscodedAudioResponse(c.asset, request("GET", "/w", {}, c.query));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    EXPECT_TRUE(toolRuns().empty());
}

TEST_F(WebTranscode, LiveOpusStreamBecomesTheCachedFile) {
    const QueryMap query = {{"output", "opus"}, {"bitrate", "96"}, {"stream", "1"}};
    // HEAD gets the same kind of reply as GET, with a stream object, but nobody calls produce() on
    // it.
    const auto head = get(flac, query, {}, "HEAD");
    EXPECT_TRUE(head.stream);
    EXPECT_TRUE(toolRuns().empty()) << "the tool starts only with the producer";

    const auto live = get(flac, query);
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.header("Content-Type"), "audio/webm; codecs=opus");
    EXPECT_EQ(live.header("Cache-Control"), "no-store");
    EXPECT_EQ(live.header("X-Tolvar-Stream"), "1");
    EXPECT_EQ(live.header("X-Tolvar-Stream-Start"), "0.000");
    // The size of a conversion is not known before it has run, so a live reply cannot state a
    // length.
    EXPECT_FALSE(live.contentLength);
    ASSERT_TRUE(live.stream);

    RecordingSink receiver;
    // Only from here on does the tool run, and its output goes to the sink.
    live.stream->produce(receiver.sink);
    ASSERT_TRUE(receiver.waitForEnd(30s));
    EXPECT_TRUE(receiver.finished());
    EXPECT_TRUE(receiver.data().starts_with("\x1a\x45\xdf\xa3")) << "a WebM stream";
    ASSERT_EQ(toolRuns().size(), 1u);
    // Unlike a file conversion, the live one writes to standard output and flushes after each
    // packet, so data reaches the client while the tool is still working.
    EXPECT_EQ(toolRuns()[0],
              "-v error -i " + source.string() +
                  " -map 0:a:0 -vn -c:a libopus -b:a 96k -vbr on -f webm -flush_packets 1 pipe:1");

    // The folder is read without polling: the copy must already have its final name when the sink
    // sees the end of the stream.
    const auto cached = cacheNames();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached[0].ends_with("-profile-v1-opus-96.webm"));
    EXPECT_EQ(readFile(cacheDirectory() / cached[0]), receiver.data()) << "the copy is the whole stream";
    EXPECT_NEAR(probedDuration(cacheDirectory() / cached[0]), 2.0, 0.1);

    // The query still says stream=1, but now the finished copy answers it, with ranges and an
    // entity tag that names the bitrate of 96.
    const auto fromCache = get(flac, query, {{"Range", "bytes=0-99"}});
    EXPECT_EQ(fromCache.status, 206);
    EXPECT_FALSE(fromCache.stream);
    EXPECT_TRUE(fromCache.header("ETag")->starts_with("\"web-opus-96-" + flac.uuidString() + "-"));
    EXPECT_EQ(toolRuns().size(), 1u);
}

TEST_F(WebTranscode, LiveStreamFromAnOffsetLeavesNoCacheFile) {
    const auto live = get(flac, {{"output", "mp3"}, {"stream", "1"}, {"start", "1"}});
    EXPECT_EQ(live.header("X-Tolvar-Stream-Start"), "1.000");
    RecordingSink receiver;
    live.stream->produce(receiver.sink);
    ASSERT_TRUE(receiver.waitForEnd(30s));
    EXPECT_TRUE(receiver.finished());
    ASSERT_EQ(toolRuns().size(), 1u);
    // The seek stands before the input and is written with three decimals, so "1" becomes 1.000.
    EXPECT_TRUE(toolRuns()[0].starts_with("-v error -ss 1.000 -i ")) << toolRuns()[0];
    EXPECT_NE(toolRuns()[0].find("-b:a 320k"), std::string::npos);
    // A stream from 1 s holds only the rest of the audio. Kept under the usual name it would later
    // be served as the whole file.
    EXPECT_TRUE(cacheNames().empty());
}

TEST_F(WebTranscode, AStartBeforeTheBeginningIsReportedAsTheBeginning) {
    // The tool gets no "-ss" for these: the stream starts at 0, and the header must say so.
    for (const char* start : {"-1e308", "-5", "-0", "-0.0004"}) {
        SCOPED_TRACE(start);
        // "-0.0004" is the subtle case: simply printed with three decimals it would read "-0.000".
        // HEAD is enough to see the header and starts no tool.
        const auto head = get(flac, {{"output", "mp3"}, {"stream", "1"}, {"start", start}}, {}, "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("X-Tolvar-Stream-Start"), "0.000");
    }
    EXPECT_TRUE(toolRuns().empty());
}

TEST_F(WebTranscode, DisconnectEndsTheToolAndLeavesNothing) {
    // Long enough that the tool is still writing when the client goes; the receiver stops reading
    // after the first block, so the tool blocks on a full pipe.
    const fs::path longSource = music / "long.flac";
    // Ten minutes of audio give far more output than a pipe can hold.
    makeTone(longSource, 600, {"-c:a", "flac", "-compression_level", "0"}, 8000);
    const UUID longAsset = addAsset("long.flac", AudioContainer::flac);
    const auto live = get(longAsset, {{"output", "mp3"}, {"stream", "1"}});
    RecordingSink receiver(true);
    live.stream->produce(receiver.sink);
    ASSERT_TRUE(receiver.waitForData(30s));
    EXPECT_FALSE(cacheNames("streaming-tmp-").empty()) << "a stream from the beginning copies itself";
    const auto start = std::chrono::steady_clock::now();
    // The clock starts just before the cancellation, so the 4 s checked below cover both the end
    // of the stream and the end of the tool.
    receiver.cancelFromTransport();
    ASSERT_TRUE(receiver.waitForEnd(5s));
    // The path of the source is part of the tool's command line, which is how its process is
    // recognised.
    EXPECT_TRUE(noProcessMentions(longSource.string(), 4s)) << "the tool must end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The worker removes its copy after the tool has ended.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!cacheNames("streaming-tmp-").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The full listing also shows that the broken-off copy was not kept under a final name.
    EXPECT_TRUE(cacheNames().empty());
}

TEST_F(WebTranscode, ParallelRequestsForOneFileRunTheToolOnce) {
    // Either request may come first. The later one must wait for the running conversion or find
    // its result, and not start a second one.
    auto a = std::async(std::launch::async, [&] { return get(flac, {{"output", "flac"}}); });
    auto b = std::async(std::launch::async, [&] { return get(flac, {{"output", "flac"}, {"stream", "1"}}); });
    const auto first = a.get();
    const auto second = b.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    EXPECT_FALSE(second.stream) << "FLAC is never streamed live";
    ASSERT_TRUE(first.fileStream && second.fileStream);
    EXPECT_EQ(first.fileStream->url, second.fileStream->url);
    EXPECT_EQ(toolRuns().size(), 1u);
    EXPECT_NEAR(probedDuration(first.fileStream->url), 2.0, 0.1);
}

// The Opus encoder takes at most 256 kbit/s per channel; a higher request is held to that.
TEST_F(WebTranscode, OpusBitrateIsHeldToWhatTheEncoderAcceptsPerChannel) {
    struct Case {
        std::optional<std::int64_t> channels;
        int requested;
        const char* expected;
    };
    // The limit is 256k times the channels: mono asking for 512 gets 256k, stereo gets its 512k,
    // and six channels could take 1536k, so 512 stands. With an unknown channel count the limit is
    // that of one channel, so 300 becomes 256k. A request below the limit, such as 96, is left
    // alone.
    const Case cases[] = {{1, 512, "-b:a 256k"},
                          {2, 512, "-b:a 512k"},
                          {std::nullopt, 300, "-b:a 256k"},
                          {6, 512, "-b:a 512k"},
                          {1, 96, "-b:a 96k"}};
    for (const auto& c : cases) {
        // Only the recorded metadata is changed. The arguments are built from it without running
        // the tool, so no files with these channel counts are needed.
        ResolvedAsset r = resolved(flac);
        r.asset.technical = AudioTechnicalMetadata{"flac", 2.0, std::nullopt, 44100, c.channels, 16};
        std::string joined;
        for (const auto& each :
             WebTranscodeCache::fileTranscodeArguments(r, WebOutput::opus, c.requested, "o"))
            joined += each + " ";
        EXPECT_NE(joined.find(c.expected), std::string::npos) << joined;
    }
    // The mono tone converts at the highest rate a client may ask for, as a file and as a stream.
    const auto file = get(flac, {{"output", "opus"}, {"bitrate", "512"}});
    EXPECT_EQ(file.status, 200);
    ASSERT_TRUE(file.fileStream);
    EXPECT_NEAR(probedDuration(file.fileStream->url), 2.0, 0.1);
}

TEST_F(WebTranscode, FLACIsResampledOnlyAbove192kHz) {
    // Joins the arguments with spaces, so that a search can also show which ones stand next to
    // each other.
    const auto arguments = [&](std::optional<std::int64_t> rate) {
        ResolvedAsset r = resolved(flac);
        r.asset.technical = AudioTechnicalMetadata{"flac", 2.0, std::nullopt, rate, 2, 24};
        std::string joined;
        for (const auto& each :
             WebTranscodeCache::fileTranscodeArguments(r, WebOutput::flac, 320, "out.flac"))
            joined += each + " ";
        return joined;
    };
    EXPECT_NE(arguments(352800).find("-c:a flac -compression_level 8 -ar 192000 out.flac"),
              std::string::npos);
    // The output name follows the compression level directly, which proves that no "-ar" stands
    // between them. Exactly 192000 is still allowed, and an unknown rate is left as it is. The
    // bitrate of 320 does not appear for FLAC.
    EXPECT_NE(arguments(192000).find("-c:a flac -compression_level 8 out.flac"), std::string::npos);
    EXPECT_NE(arguments(std::nullopt).find("-c:a flac -compression_level 8 out.flac"), std::string::npos);

    // A real 352.8 kHz source comes out at 192 kHz.
    makeTone(music / "high.flac", 1, {"-c:a", "flac"}, 352800);
    const UUID high = addAsset("high.flac", AudioContainer::flac,
                               AudioTechnicalMetadata{"flac", 1.0, std::nullopt, 352800, 1, 16});
    const auto response = get(high, {{"output", "flac"}});
    ASSERT_TRUE(response.fileStream);
    EXPECT_EQ(
        runTool(realFFprobe(), {"-v", "error", "-show_entries", "stream=sample_rate", "-of",
                                "default=noprint_wrappers=1:nokey=1", response.fileStream->url.string()}),
        "192000\n");
}

TEST_F(WebTranscode, WithoutAWorkingToolFilesFailAndStreamsAbort) {
    useFailingTool();
    EXPECT_FALSE(MediaDeliveryService::transcoderAvailable());
    // A file conversion fails before there is a reply, so the error is thrown to the caller.
    EXPECT_THROW(get(flac, {{"output", "mp3"}}), WebTranscodeCache::CacheError);
    const auto live = get(flac, {{"output", "opus"}, {"stream", "1"}});
    // A live reply has its status before the tool has run. The failure can then be told only by
    // aborting the stream, which here happens before any data was sent.
    EXPECT_EQ(live.status, 200);
    RecordingSink receiver;
    live.stream->produce(receiver.sink);
    ASSERT_TRUE(receiver.waitForEnd(10s));
    EXPECT_TRUE(receiver.aborted());
    EXPECT_TRUE(receiver.data().empty());
    EXPECT_TRUE(cacheNames().empty());

    useLoggingTool();
    // Availability follows the tool in place at the time of the call: the earlier failure is not
    // remembered.
    EXPECT_TRUE(MediaDeliveryService::transcoderAvailable());
}

TEST_F(WebTranscode, AToolThatFillsItsErrorPipeStillFinishes) {
    // Unread, 300 KB of complaints would stall the tool while it holds the transcode lock.
    installTool("head -c 300000 /dev/zero >&2\nexec '" + realFFmpeg().string() + "' \"$@\"");
    // The complaints come before the real tool starts and far exceed the 64 KiB that a Linux pipe
    // usually holds. The conversion can end only if they are taken away while the script runs.
    auto pending = std::async(std::launch::async, [&] {
        return get(flac, {{"output", "mp3"}, {"bitrate", "64"}});
    });
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get().status, 200);
}

namespace {

// Sets an environment variable for one scope.
struct ScopedVariable {
    // Only the pointer is kept, so the name must live as long as this object. The tests pass
    // constants.
    const char* name;
    ScopedVariable(const char* name_, const char* value) : name(name_) { ::setenv(name, value, 1); }
    // The variable is removed and not set back to an earlier value.
    ~ScopedVariable() { ::unsetenv(name); }
};

// Access and modification time are set separately, in whole seconds, so a test can give files a
// known order of use while their modification times stay equal.
void setTimes(const fs::path& path, time_t accessed, time_t modified) {
    const struct timespec times[2] = {{accessed, 0}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

TEST(TranscodeCacheBudgetTest, LimitFromTheEnvironment) {
    // The 64-bit type matters: 2048 times this is 2^31, one more than a 32-bit int can hold.
    const std::uint64_t mebibyte = 1 << 20;
    struct Case {
        std::optional<std::string> value;
        std::uint64_t bytes;
    };
    // Only a plain whole number of mebibytes counts. "512" gives 536,870,912 bytes, and "0" is a
    // real limit and not a missing one. A sign, a fraction, a unit or a leading space makes the
    // value fall back to 2048 MiB, like an unset or empty variable.
    const Case cases[] = {
        {std::nullopt, 2048 * mebibyte}, {"", 2048 * mebibyte},
        {"512", 512 * mebibyte},         {"0", 0},
        {"-1", 2048 * mebibyte},         {"1.5", 2048 * mebibyte},
        {"12MB", 2048 * mebibyte},       {" 5", 2048 * mebibyte},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscodeCacheBudget::configuredLimitBytes(c.value), c.bytes)
            << c.value.value_or("(unset)");
}

TEST(TranscodeCacheBudgetTest, TrimsLeastRecentlyUsedFilesButNeverHeldOnesOrTemporaries) {
    TemporaryDirectory folder;
    const auto file = [&](const std::string& name, time_t used) {
        writeFile(folder / name, std::string(100, 'x'));
        // All files get the same modification time, so only the access time can decide which go
        // first.
        setTimes(folder / name, used, 5000);
        return folder / name;
    };
    const auto old = file("old.mp3", 1000);
    const auto held = file("held.mp3", 1001);
    const auto middle = file("middle.webm", 1002);
    const auto newest = file("newest.flac", 1003);
    // The two temporaries are the oldest of all, so a trim that went by age alone would take them
    // first.
    const auto copying = file("streaming-tmp-1.webm", 900);
    const auto converting = file("tmp-2.m4a", 901);
    // 600 bytes against a limit of 400: the two oldest files that are neither held nor written go.
    auto budget = std::make_shared<TranscodeCacheBudget>(folder.path(), 400);
    {
        const auto hold = budget->hold(held);
        // 200 bytes must go. The temporaries count towards the total but are passed over, "old"
        // goes, "held" is skipped, and "middle" brings the sum down to exactly 400, so "newest"
        // stays.
        budget->trim();
        EXPECT_FALSE(fs::exists(old));
        EXPECT_TRUE(fs::exists(held));
        EXPECT_FALSE(fs::exists(middle));
        EXPECT_TRUE(fs::exists(newest));
        EXPECT_TRUE(fs::exists(copying));
        EXPECT_TRUE(fs::exists(converting));
    }
    struct stat status {};
    ASSERT_EQ(::stat(held.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 5000) << "a hold leaves the modification time (the entity tag) alone";
    EXPECT_GT(status.st_atim.tv_sec, 1003) << "and marks the file as just used";

    // Now the newest file is the least recently used one.
    const auto late = file("late.mp3", status.st_atim.tv_sec + 10);
    budget->trim();
    EXPECT_FALSE(fs::exists(newest));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(late));
}

TEST_F(WebTranscode, TheCacheKeepsToItsLimitAndNeverRemovesAFileBeingServed) {
    // A limit of 0 keeps only files in use: each reply holds its file until the listener opened it.
    const ScopedVariable limit(TranscodeCacheBudget::kLimitVariable, "0");
    // Built after the variable is set, so that it works with the limit of 0; the fixture's own
    // service was made before.
    MediaDeliveryService tiny{store, activity, sessionThrottle, true};
    const auto get = [&](const char* output) {
        return tiny.webTranscodedAudioResponse(flac.uuidString(),
                                               request("GET", "/w", {}, {{"output", output}}));
    };
    // The reply sits in an optional so that the test can destroy it early, and its hold on the
    // file with it.
    auto mp3 = std::make_optional(get("mp3"));
    ASSERT_EQ(mp3->status, 200);
    // The path is copied because the reply it comes from is destroyed before the last check.
    const fs::path mp3File = mp3->fileStream->url;
    const auto opus = get("opus");
    ASSERT_EQ(opus.status, 200);
    EXPECT_TRUE(fs::exists(mp3File)) << "still held by its reply";
    EXPECT_TRUE(fs::exists(opus.fileStream->url));
    mp3.reset();

    // Another conversion makes the cache trim again. The MP3 has no holder any more, while the
    // Opus reply is still alive and keeps its file.
    const auto m4a = get("m4a");
    ASSERT_EQ(m4a.status, 200);
    EXPECT_FALSE(fs::exists(mp3File)) << "released, so the newer file pushed it out";
    EXPECT_TRUE(fs::exists(opus.fileStream->url));
    EXPECT_TRUE(fs::exists(m4a.fileStream->url));
    EXPECT_EQ(cacheNames("tmp-"), std::vector<std::string>{});
}

namespace {

// A sink that takes data until `pauseAt` bytes have come, then holds the producer until resumed, like
// a client that stops reading for a while.
class PausingSink {
public:
    explicit PausingSink(std::size_t pauseAt) : pauseAt_(pauseAt) {
        // The callback captures `this`, so the object must stay in place and outlive the producer
        // that uses the sink.
        sink = std::make_shared<PrivateAPIChunkSink>(
            [this](PrivateAPIChunk chunk) { receive(std::move(chunk)); });
    }
    std::shared_ptr<PrivateAPIChunkSink> sink;

    bool waitForPause(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        // An early end of the stream wakes the wait too, but gives false, so a stream that is too
        // short fails at once and not after the whole timeout.
        return changed_.wait_for(lock, timeout, [&] { return paused_ || ended_; }) && paused_;
    }
    void resume() {
        std::lock_guard lock(mutex_);
        // The flag stays set, so the producer is not held again for later data.
        resumed_ = true;
        changed_.notify_all();
    }
    bool waitForEnd(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::size_t received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void receive(PrivateAPIChunk chunk) {
        std::unique_lock lock(mutex_);
        // Every chunk that is not data ends the stream, but only a finish counts as success.
        if (chunk.kind != PrivateAPIChunk::Kind::data) {
            finished_ = chunk.kind == PrivateAPIChunk::Kind::finish;
            ended_ = true;
            changed_.notify_all();
            return;
        }
        // The chunk is counted before the pause, so the total may lie somewhat above the pause
        // point.
        received_ += chunk.bytes.size();
        if (received_ >= pauseAt_ && !resumed_) {
            paused_ = true;
            changed_.notify_all();
            // Waiting releases the mutex, so the test can read the counters and resume. The time
            // limit frees this chunk if resume() is never called. Blocking inside the callback is
            // what holds up the producer.
            changed_.wait_for(lock, std::chrono::seconds(20), [&] { return resumed_; });
        }
    }

    std::size_t pauseAt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t received_ = 0;
    bool paused_ = false, resumed_ = false, finished_ = false, ended_ = false;
};

} // namespace

// The copy of a live stream counts against the cache's limit while it grows: one that would pass it
// is dropped at once, and the stream itself goes on to its end.
TEST_F(WebTranscode, ALiveCopyThatWouldPassTheCacheLimitIsDroppedWhileTheStreamGoesOn) {
    const ScopedVariable limit(TranscodeCacheBudget::kLimitVariable, "1");
    MediaDeliveryService small{store, activity, sessionThrottle, true};
    const fs::path longSource = music / "minutes.flac";
    // 100 s at 320 kbit/s are about 4,000,000 bytes: more than the limit of 1 MiB, and more than
    // the 3 MiB at which the receiver pauses.
    makeTone(longSource, 100, {"-c:a", "flac", "-compression_level", "0"});
    const UUID asset = addAsset("minutes.flac", AudioContainer::flac);
    const auto live = small.webTranscodedAudioResponse(
        asset.uuidString(),
        request("GET", "/w", {}, {{"output", "mp3"}, {"bitrate", "320"}, {"stream", "1"}}));
    ASSERT_TRUE(live.stream);

    // At 3 MiB a copy that had kept growing would be three times over the limit, and the pause
    // gives the test time to measure the folder in that state.
    PausingSink receiver(3 << 20);
    live.stream->produce(receiver.sink);
    ASSERT_TRUE(receiver.waitForPause(30s));
    std::uintmax_t copies = 0;
    for (const auto& name : cacheNames("streaming-tmp-"))
        copies += fs::file_size(cacheDirectory() / name);
    EXPECT_LE(copies, std::uintmax_t{1} << 20) << "the copies stay within the 1 MiB limit";

    receiver.resume();
    ASSERT_TRUE(receiver.waitForEnd(30s));
    EXPECT_TRUE(receiver.finished());
    // More data than at the pause point shows that the stream went on after its copy was dropped.
    EXPECT_GT(receiver.received(), std::size_t{3} << 20);
    EXPECT_TRUE(cacheNames().empty()) << "no copy left and no short file cached";
}

// Live conversions are bounded: one client runs a few at a time, the server about one per core. A
// stream's slot comes back once its tool has ended; HEAD requests start no tool and need none.
TEST_F(WebTranscode, LiveStreamsAreBoundedPerClientAndInAll) {
    const fs::path longSource = music / "long.flac";
    makeTone(longSource, 600, {"-c:a", "flac", "-compression_level", "0"}, 8000);
    const UUID asset = addAsset("long.flac", AudioContainer::flac);
    const auto start = [&](const std::string& client, const char* method = "GET") {
        return media.webTranscodedAudioResponse(
            asset.uuidString(), request(method, "/w", {}, {{"output", "mp3"}, {"stream", "1"}}),
            {client, nullptr});
    };
    std::vector<std::unique_ptr<RecordingSink>> running;
    // Declared after `running`, so it is destroyed first and can still reach the receivers, even
    // when an assertion ends the test early. It cancels them all and gives the tools up to 5 s to
    // end.
    struct EndAll {
        std::vector<std::unique_ptr<RecordingSink>>& running;
        std::string source;
        ~EndAll() {
            for (auto& receiver : running)
                receiver->cancelFromTransport();
            noProcessMentions(source, 5s);
        }
    } endAll{running, longSource.string()};
    const auto run = [&](const PrivateAPIResponse& response) {
        // Each receiver stops reading after its first block, so its tool stays blocked and its
        // slot taken. They are held by pointer so that a growing vector does not move one in use.
        running.push_back(std::make_unique<RecordingSink>(true));
        response.stream->produce(running.back()->sink);
    };

    for (std::size_t i = 0; i < WebTranscodeCache::kLiveStreamsPerClient; ++i) {
        const auto response = start("phone");
        ASSERT_TRUE(response.stream);
        run(response);
    }
    // The refusal comes with the reply itself, before any producer runs, so the client gets a
    // proper 503 and a time to retry.
    const auto refused = start("phone");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find(R"("code":"serverBusy")"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.header("Retry-After"), "2");
    EXPECT_FALSE(refused.stream);
    EXPECT_TRUE(start("phone", "HEAD").stream);

    // Each client has a new name and one stream, so a refusal here can come only from the total
    // bound. The count of 64 merely ends the loop.
    for (int other = 0; other < 64; ++other) {
        const auto response = start("browser-" + std::to_string(other));
        if (!response.stream) {
            EXPECT_EQ(response.status, 503);
            break;
        }
        run(response);
    }
    EXPECT_EQ(running.size(), WebTranscodeCache::maximumLiveStreams());
    EXPECT_GE(running.size(), std::size_t{4});

    // The first stream belongs to the phone, so its end frees a place under both the client's
    // bound and the total one.
    running.front()->cancelFromTransport();
    ASSERT_TRUE(running.front()->waitForEnd(5s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<PrivateAPIResponse> again;
    // The receiver may see the end before the tool is gone, and the slot comes back only after
    // that, so the request is repeated until it succeeds.
    while (std::chrono::steady_clock::now() < deadline) {
        again = start("phone");
        if (again->stream) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again && again->stream) << "the ended stream's slot is free again";
}

// File conversions run one at a time. A request waiting for its turn gives back its lane slot, so
// waiting conversions never fill the lane; one client holds at most half of the waiting room.
TEST_F(WebTranscode, AConversionWaitingForItsTurnHoldsNoLaneSlot) {
    const fs::path go = installGatedTool();
    const OpenGate release{go};
    auto lane = SharedSlots::halfPerClient(12);
    std::atomic<int> entered{0};
    std::vector<std::future<PrivateAPIResponse>> pending;
    const auto convert = [&](const std::string& client, int bitrate) {
        return std::async(std::launch::async, [this, lane, client, bitrate, &entered] {
            auto slot = lane->take(client);
            // Counted after the slot was asked for, so the test knows that the request has passed
            // that point.
            ++entered;
            if (!slot) return PrivateAPIResponse{};
            // The slot travels with the request, so the service can give it up while waiting. Each
            // bitrate makes a different file, so no two requests can share one conversion.
            return media.webTranscodedAudioResponse(
                flac.uuidString(),
                request("GET", "/w", {}, {{"output", "mp3"}, {"bitrate", std::to_string(bitrate)}}),
                {client, std::move(slot)});
        });
    };

    pending.push_back(convert("phone", 32));
    ASSERT_TRUE(eventually([&] { return toolRuns().size() == 1; })) << "the converter is busy";
    // Each waiting request gives its slot back: only the converting one holds a slot.
    for (const auto& [client, bitrate] : std::vector<std::pair<std::string, int>>{{"phone", 40},
                                                                                  {"phone", 48},
                                                                                  {"phone", 56},
                                                                                  {"phone", 64},
                                                                                  {"phone", 80},
                                                                                  {"phone", 96},
                                                                                  {"tablet", 128}}) {
        SCOPED_TRACE(bitrate);
        const int before = entered;
        pending.push_back(convert(client, bitrate));
        // Both conditions are needed: taken() is also 1 before the new thread has started. Only
        // together with the higher count does it show that the request took a slot and gave it
        // back.
        ASSERT_TRUE(eventually([&] { return entered == before + 1 && lane->taken() == 1; }));
    }
    // The phone has one conversion running and six waiting, so this would be its seventh in the
    // waiting room. The call returns although the gate is closed, because a refusal does not wait.
    const auto refused = convert("phone", 112).get();
    EXPECT_EQ(refused.status, 503) << "the phone holds half of the waiting room";
    EXPECT_NE(refused.body.find(R"("code":"serverBusy")"), std::string::npos) << refused.body;
    for (const auto& response : pending)
        EXPECT_NE(response.wait_for(0s), std::future_status::ready) << "still waiting for the converter";

    writeFile(go, "");
    for (auto& response : pending)
        EXPECT_EQ(response.get().status, 200);
    // The first conversion and the seven that waited make eight; the refused one never reached the
    // tool.
    EXPECT_EQ(toolRuns().size(), 8u);
    EXPECT_EQ(lane->taken(), 0u);
}

// Requests waiting for the converter take their turns in the order they came, and one that comes
// while others wait goes behind them, even when it comes just as a conversion ends.
TEST_F(WebTranscode, WaitingConversionsTakeTheirTurnsInArrivalOrder) {
    const fs::path go = installGatedTool();
    const OpenGate release{go};
    // A waiting request gives its lane slot back: that is how the test knows it waits.
    auto lane = std::make_shared<SharedSlots>(16, 16);
    const auto convert = [&](const std::string& client, int bitrate) {
        // The slot is taken on the test's own thread, before the request starts. The count is
        // therefore 2 until the request waits, and a return to 1 is proof enough without a second
        // counter.
        auto slot = lane->take(client);
        return std::async(std::launch::async, [this, client, bitrate, slot = std::move(slot)]() mutable {
            return media.webTranscodedAudioResponse(
                flac.uuidString(),
                request("GET", "/w", {}, {{"output", "mp3"}, {"bitrate", std::to_string(bitrate)}}),
                {client, std::move(slot)});
        });
    };

    std::vector<int> arrivals{32};
    std::vector<std::future<PrivateAPIResponse>> pending;
    pending.push_back(convert("phone", 32));
    ASSERT_TRUE(eventually([&] { return toolRuns().size() == 1; })) << "the converter is busy";
    // Two clients, each within its half of the waiting room.
    for (int k = 1; k <= 10; ++k) {
        // The bitrates run from 40 to 112 and mark each request in the log. Odd steps go to the
        // tablet and even ones to the phone, five each.
        const int bitrate = 32 + 8 * k;
        arrivals.push_back(bitrate);
        pending.push_back(convert(k % 2 ? "tablet" : "phone", bitrate));
        ASSERT_TRUE(eventually([&] { return lane->taken() == 1; })) << bitrate << " waits";
    }
    // The gate opens just before the last request is made, so that one meets a queue that is
    // already moving. Its 160 must still come last.
    writeFile(go, "");
    arrivals.push_back(160);
    pending.push_back(convert("phone", 160));
    for (auto& response : pending)
        EXPECT_EQ(response.get().status, 200);

    std::vector<int> turns;
    for (const auto& run : toolRuns()) {
        const auto at = run.find("-b:a ");
        // The marker is five characters long, and stoi stops at the "k", so "-b:a 40k" gives 40. A
        // run without a bitrate becomes 0 and so spoils the comparison below.
        turns.push_back(at == std::string::npos ? 0 : std::stoi(run.substr(at + 5)));
    }
    // The tool logs its arguments as it starts and only one conversion runs at a time, so the
    // order of the log is the order of the turns.
    EXPECT_EQ(turns, arrivals);
}
