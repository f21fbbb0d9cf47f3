/*
 * Checks how tags and technical data are obtained from ffprobe, from the parsing of a reply up to
 * the real program. The static functions are fed reply texts, date strings and small hand-built
 * files. FakeProbe then puts a shell script in ffprobe's place through an environment variable, so
 * that arguments, failures, time limits and log lines can be provoked at will. The last test makes
 * files with ffmpeg and reads them with the real tool, which shows whether the replies assumed
 * earlier hold in practice.
 */
#include "Scanning/AudioMetadataReader.hpp"

#include "Scanning/ScanningFixtures.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

using testing::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

// Fills the optional technical member even when the value given is empty. A reply with tags alone
// is therefore expected to carry an empty technical record, not a missing one.
ParsedAudioMetadata withTechnical(AudioTechnicalMetadata technical) {
    ParsedAudioMetadata metadata;
    metadata.technical = std::move(technical);
    return metadata;
}

TEST(FFprobeMetadataReader, ReadsProbeReplies) {
    struct Case {
        const char* name;
        const char* reply;
        std::optional<ParsedAudioMetadata> expected;
    };
    // Starts from an empty technical record, so a case names only the fields its tags should set.
    auto tagged = [](auto change) {
        ParsedAudioMetadata metadata = withTechnical({});
        change(metadata);
        return std::optional<ParsedAudioMetadata>(metadata);
    };
    // Track and disc numbers come from the first non-empty piece between slashes, and that piece
    // must be an integer as a whole: "/12" gives 12, while "3 / 12" fails on the space after the
    // 3. Technical values may be JSON text or JSON numbers, but a tag must be text. The values
    // given to withTechnical are, in order, codec, duration, bit rate, sample rate, channels and
    // bits per sample; the raw sample size goes before the plain one, so "24" wins over 0. A title
    // or a duration is enough for a result, but a disc number with a bit rate is not.
    const Case cases[] = {
        {"keys in any case; album artist has no fallback",
         R"({"format":{"tags":{"TITLE":" Song ","ARTIST":"Blue Lake","Album":"Night","DISC":"2/3","Genre":"Jazz"}}})",
         tagged([](auto& m) {
             m.title = "Song";
             m.performer = "Blue Lake";
             m.albumTitle = "Night";
             m.discNumber = 2;
             m.genre = "Jazz";
         })},
        {"performer when there is no artist", R"({"format":{"tags":{"performer":"P","artist":"  "}}})",
         tagged([](auto& m) { m.performer = "P"; })},
        {"track 3/12", R"({"format":{"tags":{"track":"3/12"}}})", tagged([](auto& m) { m.trackNumber = 3; })},
        {"track /12", R"({"format":{"tags":{"track":"/12"}}})", tagged([](auto& m) { m.trackNumber = 12; })},
        {"track +3", R"({"format":{"tags":{"track":"+3"}}})", tagged([](auto& m) { m.trackNumber = 3; })},
        {"track -1", R"({"format":{"tags":{"track":"-1"}}})", tagged([](auto& m) { m.trackNumber = -1; })},
        {"track 3 / 12 gives nothing", R"({"format":{"tags":{"track":"3 / 12","title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"lone slash", R"({"format":{"tags":{"track":"/","title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"numeric track value is no text", R"({"format":{"tags":{"track":3,"title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"date 2019-04-01", R"({"format":{"tags":{"date":"2019-04-01"}}})",
         tagged([](auto& m) { m.releaseYear = 2019; })},
        {"date 19.07.1985", R"({"format":{"tags":{"date":"19.07.1985"}}})",
         tagged([](auto& m) { m.releaseYear = 1907; })},
        {"date 2100", R"({"format":{"tags":{"date":"2100"}}})",
         tagged([](auto& m) { m.releaseYear = 2100; })},
        {"dates out of range", R"({"format":{"tags":{"date":"1899","title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"placeholder genre", R"({"format":{"tags":{"genre":"Unknown","title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"technical data from the first audio stream",
         R"({"streams":[{"codec_type":"video","codec_name":"mjpeg"},{"codec_type":"audio","codec_name":"flac",
            "sample_rate":"44100","channels":2,"bits_per_raw_sample":"24","bits_per_sample":0}],
            "format":{"duration":"215.400000","bit_rate":"900000"}})",
         withTechnical({"flac", 215.4, 900000, 44100, 2, 24})},
        {"bits_per_sample 0 stays 0; N/A duration",
         R"({"streams":[{"codec_type":"audio","codec_name":"mp3","sample_rate":44100.0,"bits_per_sample":0}],
            "format":{"duration":"N/A","bit_rate":""}})",
         withTechnical({"mp3", {}, {}, 44100, {}, 0})},
        {"only a duration", R"({"format":{"duration":"1.5"}})", withTechnical({{}, 1.5, {}, {}, {}, {}})},
        {"nan, inf and negative values are absent",
         R"({"streams":[{"codec_type":"audio","codec_name":"flac","sample_rate":"-44100","channels":-2,
            "bits_per_raw_sample":"nan"}],"format":{"duration":"nan","bit_rate":"-5"}})",
         withTechnical({"flac", {}, {}, {}, {}, {}})},
        {"infinite and negative durations", R"({"format":{"duration":"inf","tags":{"title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"negative duration", R"({"format":{"duration":"-3.5","tags":{"title":"t"}}})",
         tagged([](auto& m) { m.title = "t"; })},
        {"only disc number and bit rate", R"({"format":{"bit_rate":"1000","tags":{"disc":"1"}}})",
         std::nullopt},
        {"no audio stream", R"({"streams":[{"codec_type":"video","codec_name":"png"}],"format":{"tags":{}}})",
         std::nullopt},
        {"format not an object", R"({"format":[]})", std::nullopt},
        {"no format", R"({"streams":[]})", std::nullopt},
        {"top level not an object", R"([1])", std::nullopt},
        {"not JSON", "ffprobe: garbage {", std::nullopt},
        {"empty reply", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FFprobeMetadataReader::parseProbeReply(c.reply), c.expected);
    }
}

TEST(FFprobeMetadataReader, TellsWhetherAPictureStreamWasListed) {
    // value() throws on an empty result, so each reply below carries a duration to make it count
    // as metadata.
    const auto picture = [](const char* reply) {
        return FFprobeMetadataReader::parseProbeReply(reply).value().hasPictureStream;
    };
    EXPECT_EQ(picture(R"({"streams":[{"codec_type":"video","codec_name":"mjpeg"},{"codec_type":"audio",
        "codec_name":"flac"}],"format":{"duration":"1"}})"),
              true);
    // The picture comes after the audio here, so the search for it cannot stop at the first audio
    // stream.
    EXPECT_EQ(picture(R"({"streams":[{"codec_type":"audio","codec_name":"flac"},{"codec_type":"video",
        "codec_name":"png"}],"format":{"duration":"1"}})"),
              true);
    EXPECT_EQ(picture(R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"1"}})"),
              false);
    // Streams without types, or none listed: nothing is known.
    EXPECT_EQ(picture(R"({"streams":[{"codec_name":"mp3"}],"format":{"duration":"1"}})"), std::nullopt);
    EXPECT_EQ(picture(R"({"format":{"duration":"1"}})"), std::nullopt);
}

TEST(FFprobeMetadataReader, ExtractsYears) {
    // Digits are gathered across other characters and the first four make the year: 19.07.1985
    // becomes 19071985 and so 1907. They must also come early in the text: "c. 1985" has its
    // fourth digit at character 7 and is read, while "abcdefg 2001" has it at character 12 and is
    // not. 1850 falls below the accepted range, 2100 is still inside it, and digits of other
    // scripts do not count.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2019-04-01", 2019}, {"c. 1985", 1985},      {"19.07.1985", 1907},           {"1850", std::nullopt},
        {"85", std::nullopt}, {"١٩٨٥", std::nullopt}, {"abcdefg 2001", std::nullopt}, {"2100", 2100},
    };
    for (const auto& [text, year] : cases)
        EXPECT_EQ(FFprobeMetadataReader::extractYear(text), year) << text;
}

TEST(FFprobeMetadataReader, LabelsContainersForDiagnostics) {
    TemporaryDirectory dir;
    // RIFF stores sizes as four bytes, lowest first: 16 becomes 10 00 00 00 in hex.
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    };
    const std::string fmt = "fmt " + le32(16) + std::string(16, '\0');
    // The size field says 5 although 6 bytes follow, because RIFF pads chunks to an even length
    // without counting the pad. In a.wav the id3 chunk comes right after it, so a walk that
    // forgets the pad lands one byte early and misses that chunk.
    const std::string info = "LIST" + le32(5) + "INFOx" + std::string(1, '\0'); // odd size, one pad byte
    const std::string id3 = "id3 " + le32(4) + "ID3x";
    // The RIFF size leaves out its own eight-byte header but counts the four bytes of "WAVE",
    // hence 4 plus the chunks.
    auto wav = [&](const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; };
    // The last two are cut short: e.wav has 11 bytes where the RIFF header needs 12, and f.wav has
    // a full header but only 4 bytes where a chunk header needs 8.
    const std::pair<std::string, std::string> files[] = {
        {"a.wav", wav(fmt + info + id3)}, {"b.wav", wav(fmt + info)},
        {"c.WAVE", wav(fmt + id3)},       {"d.wav", wav(fmt)},
        {"e.wav", "RIFF1234WAV"},         {"f.wav", "RIFF" + le32(8) + "WAVE1234"},
    };
    for (const auto& [name, bytes] : files)
        testing::writeFile(dir / name, bytes);
    // The last three names are not created on disk. Only the wav one becomes unreadable; the
    // others get their label from the extension alone, in lower case, without being opened.
    const std::pair<std::string, std::string> cases[] = {
        {"a.wav", "wav.riffInfo+id3"},
        {"b.wav", "wav.riffInfo"},
        {"c.WAVE", "wav.id3"},
        {"d.wav", "wav.noKnownTagChunk"},
        {"e.wav", "wav.nonRiff"},
        {"f.wav", "wav.noKnownTagChunk"},
        {"missing.wav", "wav.unreadable"},
        {"song.FLAC", "flac.unprobed"},
        {"noextension", "unknown.unprobed"},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(FFprobeMetadataReader::metadataContainerKind(dir / name), label) << name;

    // A FIFO put where the probed file was is not waited on. Should it be, a writer comes after 3 s.
    const auto fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Keeps a failing test from hanging: a reader blocked in open() on the FIFO can be released
    // only by a writer. Once the 3 s are over the thread tries up to 100 times, 20 ms apart, until
    // done is set.
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, 3s, [&] { return done; })) return;
        for (int i = 0; i < 100 && !done; ++i) {
            // With O_NONBLOCK, opening a FIFO for writing fails while nobody is reading it, so a
            // negative descriptor just means there is no one to release yet. Closing at once gives
            // a waiting reader its end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            finished.wait_for(lock, 20ms);
        }
    });
    const auto started = Clock::now();
    EXPECT_EQ(FFprobeMetadataReader::metadataContainerKind(fifo), "wav.unreadable");
    // The limit lies below the writer's 3 s delay, so a call that had to be released by the writer
    // cannot pass.
    EXPECT_LT(Clock::now() - started, 2s);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that the writer cannot miss it between testing the predicate and
        // going to sleep. The thread uses locals of this test by reference and must be joined
        // before they go.
        done = true;
    }
    finished.notify_all();
    writer.join();
}

// The probe tool found through TOLVAR_MEDIA_TOOLS_PATH, as the server finds it.
class FakeProbe : public ::testing::Test {
protected:
    // Takes the body of a shell script. A test may call it again to replace the tool, as
    // FailuresGiveNothing does for each case.
    void install(const std::string& body) {
        testing::makeTool(dir_.path() / "tools", "ffprobe", body);
        ::setenv("TOLVAR_MEDIA_TOOLS_PATH", (dir_.path() / "tools").c_str(), 1);
    }
    // The variable belongs to the whole process. Left set, it would send the real-tool test below
    // to the fake's folder.
    void TearDown() override { ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH"); }
    // One byte of content is enough, since the fake tools do not read the file they are given.
    std::filesystem::path file(const std::string& name) {
        testing::writeFile(dir_ / name, "x");
        return dir_ / name;
    }

    TemporaryDirectory dir_;
    // Short limits keep the hanging tools quick: 0.3 s until the tool is told to stop and up to
    // 0.5 s more before it is killed, 0.8 s in all. The elapsed-time checks below are derived from
    // these numbers. The reader exists before install() sets the variable, so the tool has to be
    // looked up when read() is called.
    FFprobeMetadataReader reader_{"ffprobe", {.timeoutSeconds = 0.3, .terminationWaitSeconds = 0.5}};
};

TEST_F(FakeProbe, PassesTheArgumentVectorAndReadsTheReply) {
    // Writes each argument on a line of its own, into a file beside the script. The noise on
    // stderr comes before the reply, so a tool blocked there would never get to print it.
    install("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
            "head -c 200000 /dev/zero >&2\n" // more than a pipe holds, on the stream nobody reads
            "echo '{\"format\":{\"duration\":\"2.5\",\"tags\":{\"title\":\"From fake\"}}}'");
    // A shell would split this name at the space and semicolon and run the part in parentheses.
    // Passed as one entry of the argument vector, it arrives unchanged.
    const auto song = file("a song; $(rm -rf x).flac");
    const auto metadata = reader_.read(song);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->title, "From fake");
    EXPECT_EQ(metadata->technical->durationSeconds, 2.5);
    // ffprobe prints only the entries asked for, so a field that the parser reads must also be in
    // this list. The file path comes last.
    EXPECT_EQ(testing::readFile(dir_ / "tools/arguments"),
              "-v\nerror\n-show_entries\nformat=duration,bit_rate:format_tags=title,artist,performer,track,"
              "disc,album,"
              "album_artist,date,genre:stream=codec_type,codec_name,sample_rate,channels,bits_per_raw_sample,"
              "bits_per_sample\n-of\njson\n" +
                  song.string() + "\n");
}

TEST_F(FakeProbe, FailuresGiveNothing) {
    // The first case prints a reply that would parse, so the exit status must be judged as well as
    // the output. In the last one $$ is the script's own shell, which thus ends by a signal and
    // has no exit code.
    const std::pair<const char*, const char*> cases[] = {
        {"exit 1 after a good reply", "echo '{\"format\":{\"duration\":\"1\"}}'; exit 1"},
        {"garbage", "echo 'Input #0, garbage {'"},
        {"nothing at all", "exit 0"},
        {"killed by a signal", "kill -9 $$"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        install(body);
        EXPECT_FALSE(reader_.read(file("a.flac")));
    }
    ::setenv("TOLVAR_MEDIA_TOOLS_PATH", "/nonexistent", 1);
    // No tool can be found under this name, and that must give an empty result, not an exception.
    EXPECT_FALSE(FFprobeMetadataReader("no-such-probe-tool").read(file("a.flac")));
}

TEST_F(FakeProbe, HangingToolTimesOutAndIsTerminated) {
    // exec replaces the shell with sleep under the same process ID, so the ID written to the file
    // is that of the process to be terminated.
    install("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
    const auto song = file("slow.flac");
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EXPECT_FALSE(reader_.read(song));
    const auto elapsed = Clock::now() - start;
    const auto output = ::testing::internal::GetCapturedStdout();
    // The limit and a full termination wait would take 0.3 + 0.5 = 0.8 s. Staying under 0.7 s
    // shows that the wait ends as soon as the child is gone.
    EXPECT_LT(elapsed, std::chrono::milliseconds(700)) << "a terminated child is not waited for longer";
    EXPECT_NE(output.find("[SCAN][TIMEOUT] ffprobe exceeded 0.3s: " + song.string()), std::string::npos)
        << output;
    const auto pid = testing::readFile(dir_ / "tools/pid");
    // A dead child that nobody has waited for still has its /proc entry, so this shows that it was
    // reaped as well as ended.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

TEST_F(FakeProbe, ToolIgnoringTerminationIsStillEnded) {
    // The empty trap makes the shell ignore SIGTERM, and its sleeps inherit that, so SIGKILL is
    // needed. Short sleeps in a loop leave no long-lived child behind when the shell is killed.
    install("echo $$ > \"$(dirname \"$0\")/pid\"; trap '' TERM; while :; do sleep 0.05; done");
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EXPECT_FALSE(reader_.read(file("stubborn.flac")));
    ::testing::internal::GetCapturedStdout();
    // The full 0.3 + 0.5 = 0.8 s should pass before the kill; 750 ms leaves a little room for
    // timing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(750)) << "the termination wait is kept";
    const auto pid = testing::readFile(dir_ / "tools/pid");
    const auto proc = "/proc/" + pid.substr(0, pid.find('\n'));
    // The process may vanish only after read() has returned, so it is given up to 100 times 20 ms,
    // or 2 s.
    for (int i = 0; i < 100 && std::filesystem::exists(proc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(proc)) << "no probe process is left behind";
}

TEST_F(FakeProbe, ReplacementCharacterIsReportedWithTheContainerLabel) {
    // The shell prints the JSON escape as it is, and the parser decodes it to U+FFFD, in UTF-8 the
    // bytes EF BF BD. The text is kept in the result; the damage is only reported.
    install("echo '{\"format\":{\"tags\":{\"album\":\"Bad \\ufffd text\"}}}'");
    ::testing::internal::CaptureStdout();
    const auto metadata = reader_.read(file("x.FLAC"));
    const auto output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->albumTitle, "Bad \xEF\xBF\xBD text");
    EXPECT_NE(output.find("[SCAN] [METADATA_ENCODING] stage=ffprobeJSON result=replacementCharacter "
                          "container=flac.unprobed"),
              std::string::npos)
        << output;
}

// Real ffprobe on files of every container, made by ffmpeg.
TEST(FFprobeMetadataReader, ReadsEveryContainerWithTheRealTool) {
    TemporaryDirectory dir;
    // Accents and Chinese characters would show any harm done to UTF-8 on the way through the
    // tools and the JSON. Track and date still have to be cut down, to 3 and 1999.
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"TITLE", "Été 月亮"},         {"ARTIST", "Sigur Rós"}, {"album", "Ágætis byrjun"},
        {"album_artist", "Sigur Rós"}, {"track", "3/12"},       {"disc", "2/2"},
        {"date", "1999-06-12"},        {"genre", "Post-Rock"},
    };
    struct Case {
        std::string codec, name;
        std::string expectedCodec;
        std::optional<std::int64_t> bits;
        bool hasDisc;
    };
    // MP3 has no fixed sample size, and ffprobe's 0 is expected to come through as 0, not as
    // absent. Despite its name, hasDisc also decides whether the album artist is checked.
    const Case cases[] = {
        {"flac", "a.flac", "flac", 16, true},     {"mp3", "a.mp3", "mp3", 0, true},
        {"wav", "a.wav", "pcm_s16le", 16, false}, {"aiff", "a.aiff", "pcm_s16be", 16, true},
        {"alac", "a.m4a", "alac", 16, true},
    };
    FFprobeMetadataReader reader("ffprobe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::makeAudio(dir / c.name, {.codec = c.codec, .tags = tags, .seconds = 1});
        const auto metadata = reader.read(dir / c.name);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->title, "Été 月亮");
        EXPECT_EQ(metadata->performer, "Sigur Rós");
        EXPECT_EQ(metadata->albumTitle, "Ágætis byrjun");
        EXPECT_EQ(metadata->trackNumber, 3);
        EXPECT_EQ(metadata->releaseYear, 1999);
        EXPECT_EQ(metadata->genre, "Post-Rock");
        if (c.hasDisc) {
            EXPECT_EQ(metadata->albumArtist, "Sigur Rós");
            EXPECT_EQ(metadata->discNumber, 2);
        }
        ASSERT_TRUE(metadata->technical);
        EXPECT_EQ(metadata->technical->codec, c.expectedCodec);
        EXPECT_EQ(metadata->technical->sampleRate, 44100);
        EXPECT_EQ(metadata->technical->channels, 1);
        EXPECT_EQ(metadata->technical->bitsPerSample, c.bits);
        ASSERT_TRUE(metadata->technical->durationSeconds);
        // MP3 is stored in whole frames of 1152 samples, so its length need not be exactly one
        // second.
        EXPECT_NEAR(*metadata->technical->durationSeconds, 1.0, 0.1);
        EXPECT_TRUE(metadata->technical->bitrate);
    }

    // A picture track ahead of the audio must not be taken for the audio.
    testing::makeAudio(dir / "picture-first.m4a",
                       {.codec = "alac", .tags = {{"title", "P"}}, .pictureFirst = true});
    const auto metadata = reader.read(dir / "picture-first.m4a");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->technical->codec, "alac");
    EXPECT_EQ(metadata->technical->sampleRate, 44100);
}

} // namespace
} // namespace tolvar
