// The lean ffprobe and ffmpeg of Scripts/build-media-tools against Debian's own programs: the same
// probe replies, the same embedded pictures, and every tool run of the server working with the lean
// build. The lean programs are found through TOLVAR_MEDIA_TOOLS_PATH.
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runProgram;
using testing::TemporaryDirectory;
using testing::writeFile;

// Runs two builds of ffprobe and ffmpeg as child processes over one small library of generated
// audio files and compares exit codes, output text and output bytes. The library is built once for
// the suite by the Debian converter, except for two DSD files that are assembled byte by byte. The
// tests share its folder, so what they write there uses names other than the fixtures' own. Setup
// problems are kept in static strings, and SetUp turns them into a skip or a failure before a test
// body can touch the folder.
const std::string kDebianProbe = "/usr/bin/ffprobe";
const std::string kDebianConverter = "/usr/bin/ffmpeg";

// The probe's argument list of the metadata reader, without the file.
const std::vector<std::string> kProbeArguments = {
    "-v",
    "error",
    "-show_entries",
    "format=duration,bit_rate:format_tags=title,artist,performer,track,disc,album,album_artist,date,genre:"
    "stream=codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample",
    "-of",
    "json",
};

// Output options, so they must stand after the inputs and before the output file name. The tests
// search for parts of these values: the end of the title in the probe replies, and the artist
// after a tag write-back that leaves it alone.
const std::vector<std::string> kTags = {
    "-metadata", "title=Café del Mar – 東京の夜",
    "-metadata", "artist=Björk Guðmundsdóttir",
    "-metadata", "album=Ünïcødé 专辑 — Ālbum",
    "-metadata", "album_artist=Sigur Rós",
    "-metadata", "track=3/12",
    "-metadata", "disc=1/2",
    "-metadata", "date=2019-04-01",
    "-metadata", "genre=Électronique",
};

// Little- and big-endian integers for the hand-made DSD files, which no encoder writes.
std::string littleEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// Counts down from the highest byte, so the same rate 0x2B1100 in four bytes becomes 00 2B 11 00.
std::string bigEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::string syncSafe(std::uint32_t value) {
    std::string out;
    for (int shift = 21; shift >= 0; shift -= 7)
        out.push_back(static_cast<char>((value >> shift) & 0x7F));
    return out;
}

// An ID3v2.4 tag with UTF-8 text frames and, when given, a front-cover JPEG.
std::string id3Tag(const std::string& jpeg) {
    std::string frames;
    // The frame size counts the payload alone, not the ten bytes of identifier, size and flags.
    // The two zero bytes are the flags.
    const auto frame = [&frames](const std::string& id, const std::string& payload) {
        frames += id + syncSafe(static_cast<std::uint32_t>(payload.size())) + std::string(2, '\0') + payload;
    };
    // The leading byte 3 declares the text as UTF-8, which the non-ASCII values below depend on.
    const auto text = [&frame](const std::string& id, const std::string& value) {
        frame(id, "\x03" + value);
    };
    text("TIT2", "Dsd Nocturne — 夜想曲");
    text("TPE1", "Zoë Ångström");
    text("TALB", "Ölmusik 音楽");
    text("TPE2", "Ensemble Öst");
    text("TRCK", "07");
    text("TPOS", "2");
    text("TDRC", "1985");
    text("TCON", "Klassik");
    // The explicit length 14 is needed because the literal holds zero bytes, at which a plain C
    // string would end. It counts the encoding byte, ten characters of MIME type, its terminator,
    // picture type 3 (front cover) and the terminator of an empty description. The MIME type is
    // fixed, so the picture passed in has to be a JPEG.
    if (!jpeg.empty()) frame("APIC", std::string("\x03image/jpeg\0\x03\0", 14) + jpeg);
    // The size in the tag header leaves out the ten header bytes themselves, so it is exactly the
    // length of the frames.
    return "ID3" + std::string("\x04\x00\x00", 3) + syncSafe(static_cast<std::uint32_t>(frames.size())) +
           frames;
}

constexpr std::uint32_t kDsdRate = 2822400;
constexpr std::size_t kDsdBlock = 4096; // bytes per channel and block, as DSF requires

// Lays out the 28-byte DSD header, the format chunk, the audio chunk and then the tag, which the
// header finds by its absolute offset. DSF integers are little-endian, and its chunk sizes include
// the chunk's own 12-byte header, unlike those of DFF.
std::string dsfFile(const std::string& tag) {
    const std::string audio(2 * 2 * kDsdBlock, '\x69'); // two stereo blocks of DSD silence
    // The size 52 covers the whole chunk: 12 bytes of header, eight 4-byte fields and the 8-byte
    // sample count. That count is per channel and in one-bit samples: 2 blocks * 4096 bytes * 8 =
    // 65536, about 23 ms at this rate. Changing the audio length means changing this count too.
    const std::string format = "fmt " + littleEndian(52, 8) + littleEndian(1, 4) + littleEndian(0, 4) +
                               littleEndian(2, 4) + littleEndian(2, 4) + littleEndian(kDsdRate, 4) +
                               littleEndian(1, 4) + littleEndian(2 * kDsdBlock * 8, 8) +
                               littleEndian(kDsdBlock, 4) + littleEndian(0, 4);
    const std::string data = "data" + littleEndian(12 + audio.size(), 8) + audio;
    // With 16384 audio bytes the data chunk is 16396 bytes long, so the tag starts at 28 + 52 +
    // 16396 = 16476. The total file size in the header is this offset plus the tag length.
    const std::uint64_t tagOffset = 28 + format.size() + data.size();
    return "DSD " + littleEndian(28, 8) + littleEndian(tagOffset + tag.size(), 8) +
           littleEndian(tagOffset, 8) + format + data + tag;
}

// Builds the nested chunks from the inside out, since an outer size can be written only once its
// body is complete. Integers are big-endian here.
std::string dffFile(const std::string& tag) {
    // The stored size excludes both the 12-byte header and the pad byte that brings an odd body to
    // an even length. The pad still counts towards the size of the enclosing chunk, because it is
    // part of the string returned.
    const auto chunk = [](const std::string& id, const std::string& body) {
        return id + bigEndian(body.size(), 8) + body + (body.size() % 2 == 1 ? std::string(1, '\0') : "");
    };
    // The byte 0x0E is the length, 14, of the text after it, so the two must change together. This
    // makes the CMPR body 4 + 1 + 14 = 19 bytes, which is odd and gets a pad byte.
    const std::string properties =
        "SND " + chunk("FS  ", bigEndian(kDsdRate, 4)) + chunk("CHNL", bigEndian(2, 2) + "SLFTSRGT") +
        chunk("CMPR", "DSD " + std::string(1, '\x0E') + "not compressed") + chunk("ID3 ", tag);
    const std::string body = "DSD " + chunk("FVER", bigEndian(0x01050000, 4)) + chunk("PROP", properties) +
                             chunk("DSD ", std::string(2 * kDsdBlock, '\x69'));
    return chunk("FRM8", body);
}

// One library file together with what the tests expect of it. An empty encoding excludes it from
// the ffmpeg generation and from the write-back test; an empty cover excludes it from the picture
// test.
struct Fixture {
    std::string name;
    std::vector<std::string> encoding; // ffmpeg arguments after the sine input; empty for hand-made files
    std::string cover;                 // "cover.jpg", "cover.png" or empty
    // The rate ffprobe is expected to report. The default is that of ffmpeg's sine source. For the
    // DSD files it is the bit rate divided by eight, 2822400 / 8 = 352800, as ffprobe counts bytes
    // per channel there.
    int sampleRate = 44100;
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"tagged.flac", {"-c:a", "flac"}, "cover.jpg"},
        {"hires.flac",
         {"-ar", "96000", "-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"},
         "cover.png",
         96000},
        {"id3v23.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"}, "cover.png"},
        {"id3v24.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, "cover.jpg"},
        {"pcm24.wav", {"-c:a", "pcm_s24le"}, ""},
        {"float.wav", {"-ac", "2", "-c:a", "pcm_f32le"}, ""},
        {"tagged.aiff", {"-c:a", "pcm_s16be", "-write_id3v2", "1"}, "cover.jpg"},
        {"alac.m4a", {"-c:a", "alac"}, "cover.png"},
        {"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}, "cover.jpg"},
        {"handmade.dsf", {}, "cover.jpg", static_cast<int>(kDsdRate / 8)},
        {"handmade.dff", {}, "", static_cast<int>(kDsdRate / 8)},
    };
    return all;
}

// Thread affinity: the test thread only.
class MediaToolsTest : public ::testing::Test {
protected:
    // Returns early with a reason when the folder or one of the four programs is absent, leaving
    // library_ null. SetUp then skips each test, so file() is not called without a library.
    static void SetUpTestSuite() {
        const char* folder = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
        if (folder == nullptr || *folder == '\0') {
            skipReason_ =
                "TOLVAR_MEDIA_TOOLS_PATH is not set (build the tools with Scripts/build-media-tools)";
            return;
        }
        leanProbe_ = (fs::path(folder) / "ffprobe").string();
        leanConverter_ = (fs::path(folder) / "ffmpeg").string();
        for (const auto& tool : {leanProbe_, leanConverter_, kDebianProbe, kDebianConverter}) {
            if (!fs::exists(tool)) {
                skipReason_ = tool + " is missing";
                return;
            }
        }
        library_ = std::make_unique<TemporaryDirectory>();
        makeLibrary();
    }

    static void TearDownTestSuite() { library_.reset(); }

    // A skip or a fatal failure here keeps the test body from running. Checking the strings for
    // each test makes a problem found once during suite setup show up in every test's result.
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(libraryError_.empty()) << libraryError_;
    }

    static fs::path file(const std::string& name) { return library_->path() / name; }

    static void makeLibrary() {
        // Global options go to the front, ahead of the inputs. After a failure the remaining
        // conversions still run, but only the first error is kept, as later ones may merely follow
        // from it.
        const auto convert = [](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), {"-v", "error", "-nostdin", "-y"});
            const auto result = runProgram(kDebianConverter, arguments);
            if (result.exitStatus != 0 && libraryError_.empty())
                libraryError_ = "making a fixture failed: " + result.standardError;
        };
        // The covers come first because the fixtures below take them as a second input.
        convert({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", file("cover.jpg").string()});
        convert({"-f", "lavfi", "-i", "testsrc2=size=32x32", "-frames:v", "1", file("cover.png").string()});
        for (const auto& fixture : fixtures()) {
            if (fixture.encoding.empty()) continue;
            std::vector<std::string> arguments = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
            if (!fixture.cover.empty()) {
                // Input 0 is the sine and input 1 the picture. Copying the video stream instead of
                // encoding it keeps the picture's bytes unchanged, which the byte comparison with
                // the cover file relies on.
                arguments.insert(arguments.end(), {"-i", file(fixture.cover).string(), "-map", "0", "-map",
                                                   "1", "-c:v", "copy", "-disposition:v", "attached_pic"});
            }
            arguments.insert(arguments.end(), fixture.encoding.begin(), fixture.encoding.end());
            arguments.insert(arguments.end(), kTags.begin(), kTags.end());
            arguments.push_back(file(fixture.name).string());
            convert(arguments);
        }
        // The DSF tag embeds cover.jpg, so the hand-made files are attempted only once the
        // conversions have succeeded.
        if (!libraryError_.empty()) return;
        writeFile(file("handmade.dsf"), dsfFile(id3Tag(readFile(file("cover.jpg")))));
        writeFile(file("handmade.dff"), dffFile(id3Tag("")));
    }

    static testing::ProgramResult probe(const std::string& tool, const fs::path& path) {
        auto arguments = kProbeArguments;
        arguments.push_back(path.string());
        return runProgram(tool, arguments);
    }

    // The first stream's codec name in Debian's probe reply ("" when there is none); the lean probe
    // reads only the library's containers, not WebM.
    static std::string firstCodec(const fs::path& path) {
        const auto reply = probe(kDebianProbe, path).standardOutput;
        const auto key = reply.find("\"codec_name\": \"");
        if (key == std::string::npos) return "";
        const auto start = key + 15;
        return reply.substr(start, reply.find('"', start) - start);
    }

    static inline std::string skipReason_;
    static inline std::string libraryError_;
    static inline std::string leanProbe_;
    static inline std::string leanConverter_;
    static inline std::unique_ptr<TemporaryDirectory> library_;
};

TEST_F(MediaToolsTest, LeanProbeRepliesLikeDebiansProbeForEveryContainer) {
    for (const auto& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const auto debian = probe(kDebianProbe, file(fixture.name));
        const auto lean = probe(leanProbe_, file(fixture.name));
        // A failure of the reference program ends the test, since there would be nothing to
        // compare with. The checks on the lean program only record a failure and let the remaining
        // fixtures run.
        ASSERT_EQ(debian.exitStatus, 0) << debian.standardError;
        EXPECT_EQ(lean.exitStatus, 0) << lean.standardError;
        EXPECT_EQ(lean.standardOutput, debian.standardOutput);
        EXPECT_EQ(lean.standardError, "");
        // Both replies carry the tags and the technical data, so the comparison is not of two empty replies.
        EXPECT_NE(
            debian.standardOutput.find("\"sample_rate\": \"" + std::to_string(fixture.sampleRate) + "\""),
            std::string::npos)
            << debian.standardOutput;
        // Hand-made files carry the title from id3Tag, the others the one from kTags.
        const std::string title = fixture.encoding.empty() ? "夜想曲" : "東京の夜";
        EXPECT_NE(debian.standardOutput.find(title), std::string::npos) << debian.standardOutput;
    }
}

TEST_F(MediaToolsTest, LeanProbeTreatsDamagedAndMissingFilesLikeDebiansProbe) {
    writeFile(file("text.flac"), "not audio at all\n");
    writeFile(file("empty.m4a"), "");
    writeFile(file("truncated.mp3"), readFile(file("id3v24.mp3")).substr(0, 600));
    // This fixture is written without faststart, so its index follows the audio data and is lost
    // when only the beginning is kept.
    writeFile(file("truncated.m4a"), readFile(file("alac.m4a")).substr(0, 2000));
    for (const auto& name : {"text.flac", "empty.m4a", "truncated.mp3", "truncated.m4a", "missing.wav"}) {
        SCOPED_TRACE(name);
        const auto debian = probe(kDebianProbe, file(name));
        const auto lean = probe(leanProbe_, file(name));
        EXPECT_EQ(lean.exitStatus, debian.exitStatus);
        EXPECT_EQ(lean.standardOutput, debian.standardOutput);
    }
    // Equal exit codes alone would also hold if both programs reported success, so the failure is
    // checked on its own.
    EXPECT_NE(probe(leanProbe_, file("missing.wav")).exitStatus, 0);
}

TEST_F(MediaToolsTest, EmbeddedPicturesAreCopiedOutByteForByte) {
    for (const auto& fixture : fixtures()) {
        if (fixture.cover.empty()) continue;
        SCOPED_TRACE(fixture.name);
        const std::string original = readFile(file(fixture.cover));
        for (const auto& [tool, output] : {std::pair{kDebianConverter, "debian-picture.jpg"},
                                           std::pair{leanConverter_, "lean-picture.jpg"}}) {
            const auto result = runProgram(tool, {"-v", "error", "-i", file(fixture.name).string(), "-an",
                                                  "-vcodec", "copy", "-y", file(output).string()});
            EXPECT_EQ(result.exitStatus, 0) << tool << ": " << result.standardError;
        }
        const std::string debian = readFile(file("debian-picture.jpg"));
        EXPECT_EQ(readFile(file("lean-picture.jpg")), debian);
        // Comparing with the cover file as well rules out that both converters change the picture
        // in the same way. The output is named .jpg even for PNG covers; stream copy writes the
        // packet as it is.
        EXPECT_EQ(debian, original);
        // Removed so that the next fixture cannot be compared with pictures left over from this
        // one.
        fs::remove(file("debian-picture.jpg"));
        fs::remove(file("lean-picture.jpg"));
    }
}

TEST_F(MediaToolsTest, LeanConverterFailsWhenThereIsNoPicture) {
    // The WAV fixture has no cover and -an drops its audio, so no stream remains to be written.
    const auto result = runProgram(leanConverter_, {"-v", "error", "-i", file("pcm24.wav").string(), "-an",
                                                    "-vcodec", "copy", "-y", file("none.jpg").string()});
    EXPECT_NE(result.exitStatus, 0);
}

TEST_F(MediaToolsTest, LeanConverterMakesEveryWebTranscodeOfEveryContainer) {
    struct Output {
        std::string extension;
        std::vector<std::string> codec;
        std::string codecName;
    };
    const std::vector<Output> outputs = {
        {"flac", {"-c:a", "flac", "-compression_level", "8"}, "flac"},
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}, "mp3"},
        {"webm", {"-c:a", "libopus", "-b:a", "96k", "-vbr", "on"}, "opus"},
        {"m4a", {"-c:a", "aac", "-b:a", "320k", "-movflags", "+faststart"}, "aac"},
    };
    for (const auto& fixture : fixtures()) {
        for (const auto& output : outputs) {
            SCOPED_TRACE(fixture.name + " -> " + output.extension);
            const fs::path target = file("transcode." + output.extension);
            std::vector<std::string> arguments = {"-v",   "error", "-y", "-i", file(fixture.name).string(),
                                                  "-map", "0:a:0", "-vn"};
            arguments.insert(arguments.end(), output.codec.begin(), output.codec.end());
            // Only the two DSD fixtures, at 352800 Hz, exceed this limit; the 96000 Hz file keeps
            // its rate. The lossy encoders need no such option, because ffmpeg resamples to a rate
            // they support.
            if (output.extension == "flac" && fixture.sampleRate > 192000)
                arguments.insert(arguments.end(), {"-ar", "192000"});
            arguments.push_back(target.string());
            const auto result = runProgram(leanConverter_, arguments);
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(firstCodec(target), output.codecName);
            // The target name repeats for each fixture, so a leftover file could otherwise satisfy
            // the codec check after a failed run.
            fs::remove(target);
        }
    }
}

TEST_F(MediaToolsTest, LeanConverterStreamsMp3AndOpusFromAnOffset) {
    // The format name must stay last and the encoder second: the loop uses codec.back() as file
    // extension and codec[1] to choose the expected codec. The format is given explicitly because
    // a pipe has no extension to derive it from.
    const std::vector<std::vector<std::string>> streams = {
        {"-c:a", "libmp3lame", "-b:a", "320k", "-f", "mp3"},
        {"-c:a", "libopus", "-b:a", "160k", "-vbr", "on", "-f", "webm"},
    };
    for (const auto& codec : streams) {
        SCOPED_TRACE(codec.back());
        // Placed before -i, -ss seeks in the input, so about half of the one-second fixture is
        // left to encode.
        std::vector<std::string> arguments = {
            "-v", "error", "-ss", "0.500", "-i", file("hires.flac").string(), "-map", "0:a:0", "-vn"};
        arguments.insert(arguments.end(), codec.begin(), codec.end());
        arguments.insert(arguments.end(), {"-flush_packets", "1", "pipe:1"});
        const auto result = runProgram(leanConverter_, arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_GT(result.standardOutput.size(), 1000U);
        writeFile(file("stream." + codec.back()), result.standardOutput);
        EXPECT_EQ(firstCodec(file("stream." + codec.back())), codec[1] == "libopus" ? "opus" : "mp3");
    }
}

TEST_F(MediaToolsTest, TagWriteBackByStreamCopyMatchesDebiansConverter) {
    for (const auto& fixture : fixtures()) {
        if (fixture.encoding.empty()) continue; // DSD files are never written back
        SCOPED_TRACE(fixture.name);
        const std::string extension = fs::path(fixture.name).extension().string();
        for (const auto& [tool, output] :
             {std::pair{kDebianConverter, "debian-written"}, std::pair{leanConverter_, "lean-written"}}) {
            // All streams and tags are taken over first, then three tags are replaced. Keeping the
            // source's extension keeps the container, so the streams can be copied without
            // encoding.
            const auto result =
                runProgram(tool, {"-v", "error", "-nostdin", "-y", "-i", file(fixture.name).string(), "-map",
                                  "0", "-map_metadata", "0", "-c", "copy", "-metadata",
                                  "album=Neues Album 新しい", "-metadata", "genre=Jazz", "-metadata",
                                  "date=2024", file(output + extension).string()});
            EXPECT_EQ(result.exitStatus, 0) << tool << ": " << result.standardError;
        }
        // Comparing whole files covers the audio, the cover and the container's own fields, not
        // just the tags that were changed.
        EXPECT_EQ(readFile(file("lean-written" + extension)), readFile(file("debian-written" + extension)));
        if (extension == ".aiff") continue; // the AIFF writer keeps only the title without -write_id3v2
        const auto written = probe(leanProbe_, file("lean-written" + extension)).standardOutput;
        EXPECT_NE(written.find("Neues Album 新しい"), std::string::npos) << written;
        // The artist is not among the replaced tags, so finding it shows that the untouched ones
        // survive the rewrite.
        EXPECT_NE(written.find("Björk Guðmundsdóttir"), std::string::npos) << written;
    }
}

} // namespace
} // namespace tolvar
