#include "Model/LibraryModels.hpp"
#include "Model/PairingCredentials.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/CurlRequest.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace tolvar;
using tolvar::testing::curl;
using tolvar::testing::HTTPResult;
using tolvar::testing::makeTone;
using tolvar::testing::noProcessMentions;
using tolvar::testing::probedDuration;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::ServerProcess;
using tolvar::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

std::string toolsFolder() {
    const char* value = std::getenv("TOLVAR_MEDIA_TOOLS_PATH");
    return value ? value : "";
}

// The converter the server would find without the stand-in.
std::string realConverter() {
    const auto lean = toolsFolder() + "/ffmpeg";
    return !toolsFolder().empty() && fs::exists(lean) ? lean : "/usr/bin/ffmpeg";
}

// A DSD stream file of `seconds` of digital silence, stereo at 2.8224 MHz, in 4096-byte blocks.
void writeDSF(const fs::path& path, int seconds) {
    const auto le = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    constexpr std::uint64_t kBlock = 4096, kChannels = 2, kRate = 2822400;
    const std::uint64_t blocks = (kRate / 8 * seconds + kBlock - 1) / kBlock;
    const std::uint64_t perChannel = blocks * kBlock;
    std::string format = "fmt ";
    le(format, 52, 8);
    le(format, 1, 4); // format version
    le(format, 0, 4); // raw DSD
    le(format, 2, 4); // stereo
    le(format, kChannels, 4);
    le(format, kRate, 4);
    le(format, 1, 4);              // bits per sample, least significant bit first
    le(format, perChannel * 8, 8); // samples per channel
    le(format, kBlock, 4);
    le(format, 0, 4);
    std::string data = "data";
    le(data, 12 + perChannel * kChannels, 8);
    data.append(perChannel * kChannels, static_cast<char>(0x69)); // the silence pattern
    std::string file = "DSD ";
    le(file, 28, 8);
    le(file, 28 + format.size() + data.size(), 8);
    le(file, 0, 8); // no metadata chunk
    fs::create_directories(path.parent_path());
    tolvar::testing::writeFile(path, file + format + data);
}

long residentKilobytes(pid_t pid) {
    std::istringstream in(
        tolvar::testing::readProcFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A live stream read with Python's http.client: the head, whether the body was chunked, and the body
// (all of it, or only `limit` bytes before the client hangs up).
constexpr const char* kLiveClient = R"PY(
import http.client, sys
port, token, path, limit, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
connection.request("GET", path, headers={"Authorization": "Bearer " + token})
reply = connection.getresponse()
print(reply.status)
for name in ("Content-Type", "Cache-Control", "X-Tolvar-Stream", "X-Tolvar-Stream-Start", "Transfer-Encoding", "Content-Length"):
    print(name + "=" + str(reply.getheader(name)))
try:
    body = reply.read(limit) if limit > 0 else reply.read()
    print("complete" if limit <= 0 else "partial")
except http.client.IncompleteRead as failure:
    body = failure.partial
    print("truncated")
open(out, "wb").write(body)
connection.sock.close()
)PY";

// A library with the fixtures, committed through the store, a credential, and a stand-in "ffmpeg"
// that logs its arguments and runs the real converter.
class MediaEndToEnd : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    fs::path music = folder / "music";
    fs::path odd = folder / "odd";
    fs::path database = folder / "library.sqlite";
    fs::path tools = folder / "tools";
    fs::path toolLog = folder / "ffmpeg.log";
    fs::path cache = folder / ".tolvar-web-transcodes";
    std::map<std::string, UUID> ids;
    std::string token;

    void SetUp() override {
        // Real audio, indexed the way a user indexes a folder.
        ASSERT_EQ(runProgram("/usr/bin/python3",
                             {tolvar::testing::repositoryFile("Scripts/make-test-library").string(),
                              music.string(), "--albums", "5", "--tracks", "1", "--jobs", "2"})
                      .exitStatus,
                  0);
        makeTone(music / "Fixtures" / "tone.flac", 3, {"-c:a", "flac"});
        makeTone(music / "Fixtures" / "long.flac", 600, {"-c:a", "flac", "-compression_level", "0"}, 8000);
        makeTone(music / "Fixtures" / "aac.m4a", 2, {"-c:a", "aac", "-b:a", "96k"});
        makeTone(music / "Fixtures" / "high.flac", 1, {"-c:a", "flac"}, 352800);
        writeDSF(music / "Fixtures" / "dsd.dsf", 2);
        const auto scan =
            runProgram(serverBinary(), {"--scan", music.string(), "--database", database.string()});
        ASSERT_EQ(scan.exitStatus, 0) << scan.standardError;

        // Files no probe reads, committed through the store under a root of their own.
        fs::create_directories(odd);
        tolvar::testing::writeFile(odd / "bytes.flac", [] {
            std::string bytes(1000, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>('a' + i % 26);
            return bytes;
        }());
        tolvar::testing::writeFile(odd / "empty.wav", "");
        { std::ofstream big(odd / "big.flac"); }
        fs::resize_file(odd / "big.flac", std::int64_t{2} << 30);
        {
            SQLiteLibraryStore store(database);
            const UUID root = store.rootID(odd);
            LibraryScanResult result;
            for (const auto& [path, container] :
                 {std::pair{"bytes.flac", AudioContainer::flac}, std::pair{"empty.wav", AudioContainer::wav},
                  std::pair{"big.flac", AudioContainer::flac}}) {
                PhysicalAsset asset;
                asset.id = UUID::random();
                asset.rootID = root;
                asset.relativePath = path;
                asset.container = container;
                asset.byteCount = static_cast<std::int64_t>(fs::file_size(odd / path));
                asset.modificationDate = Date{1000};
                result.assets.push_back(asset);
                LogicalTrack track;
                track.id = UUID::random();
                track.assetID = asset.id;
                track.title = path;
                track.albumTitle = "Odd files";
                track.albumArtist = "Tolvar";
                result.logicalTracks.push_back(track);
            }
            store.commitScanSummary(result, root, false, std::nullopt);
            // Recorded as scanned, so the server does not rescan them at start.
            store.finishScanRun(store.beginScanRun(root), "completed", 3, 3, {});
            ASSERT_TRUE(store.hasCompletedScan(root));
        }
        tolvar::testing::RawDatabase db(database);
        std::istringstream rows(db.query("SELECT relative_path, id FROM assets"));
        for (std::string row; std::getline(rows, row);) {
            const auto bar = row.find('|');
            ids[fs::path(row.substr(0, bar)).filename().string()] = *UUID::parse(row.substr(bar + 1));
        }
        for (const char* name :
             {"tone.flac", "long.flac", "aac.m4a", "high.flac", "dsd.dsf", "bytes.flac", "big.flac"})
            ASSERT_TRUE(ids.contains(name)) << name;

        const auto created =
            runProgram(serverBinary(), {"--create-admin", database.string(), "--label", "e2e"});
        std::smatch match;
        ASSERT_TRUE(std::regex_search(created.standardOutput, match, std::regex("token=(\\S+)")))
            << created.standardOutput << created.standardError;
        token = match[1].str();

        fs::create_directories(tools);
        useTool("printf '%s\\n' \"$*\" >> '" + toolLog.string() + "'\nexec '" + realConverter() + "' \"$@\"");
    }

    void useTool(const std::string& body) {
        tolvar::testing::writeFile(tools / "ffmpeg", "#!/bin/sh\n" + body + "\n");
        ::chmod((tools / "ffmpeg").c_str(), 0755);
    }

    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(
            database, std::vector<std::string>{},
            std::map<std::string, std::string>{{"TOLVAR_MEDIA_TOOLS_PATH", tools.string()}});
    }

    HTTPResult get(const ServerProcess& server, const std::string& path,
                   std::vector<std::string> options = {}) {
        options.insert(options.end(), {"-H", "Authorization: Bearer " + token});
        return curl(server.baseURL() + path, options);
    }

    std::vector<std::string> toolRuns() {
        std::vector<std::string> lines;
        std::ifstream in(toolLog);
        for (std::string line; std::getline(in, line);)
            if (line != "-version") lines.push_back(line); // the availability check at start
        return lines;
    }

    std::vector<std::string> cacheNames() {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(cache, error))
            names.push_back(entry.path().filename());
        return names;
    }

    struct LiveResult {
        std::vector<std::string> lines;
        std::string body;
    };
    LiveResult live(const ServerProcess& server, const std::string& path, int limit = 0) {
        const auto script = folder / "live.py";
        tolvar::testing::writeFile(script, kLiveClient);
        const auto out = folder / "live.body";
        const auto run = runProgram("/usr/bin/python3", {script.string(), std::to_string(server.port()),
                                                         token, path, std::to_string(limit), out.string()});
        LiveResult result;
        std::istringstream lines(run.standardOutput);
        for (std::string line; std::getline(lines, line);)
            result.lines.push_back(line);
        result.body = tolvar::testing::readFile(out);
        return result;
    }
};

} // namespace

TEST_F(MediaEndToEnd, OriginalAudioWithRangesOverCurl) {
    auto server = start();
    const std::string path = "/tolvar/v1/audio/assets/" + ids["bytes.flac"].uuidString();
    const std::string body(tolvar::testing::readFile(odd / "bytes.flac"));

    const auto whole = get(*server, path);
    ASSERT_EQ(whole.status, 200) << whole.head << whole.body;
    const auto etag = whole.header("ETag");
    ASSERT_TRUE(etag);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::optional<std::string> contentRange, contentLength;
        std::string body;
    };
    const Case cases[] = {
        {"no range", {}, 200, std::nullopt, "1000", body},
        {"first hundred", {"-H", "Range: bytes=0-99"}, 206, "bytes 0-99/1000", "100", body.substr(0, 100)},
        {"open end", {"-H", "range: bytes=990-"}, 206, "bytes 990-999/1000", "10", body.substr(990)},
        {"suffix", {"-H", "Range: bytes=-100"}, 206, "bytes 900-999/1000", "100", body.substr(900)},
        {"suffix past the start", {"-H", "Range: bytes=-5000"}, 206, "bytes 0-999/1000", "1000", body},
        {"end past the file",
         {"-H", "Range: bytes=500-5000"},
         206,
         "bytes 500-999/1000",
         "500",
         body.substr(500)},
        {"exact tag",
         {"-H", "If-None-Match: " + *etag, "-H", "Range: bytes=0-99"},
         304,
         std::nullopt,
         std::nullopt,
         ""},
        {"tag without quotes",
         {"-H", "If-None-Match: " + etag->substr(1, etag->size() - 2)},
         200,
         std::nullopt,
         "1000",
         body},
        {"HEAD with a range", {"-I", "-H", "Range: bytes=0-99"}, 206, "bytes 0-99/1000", "100", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = get(*server, path, c.options);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        if (c.contentLength) {
            EXPECT_EQ(reply.header("Content-Length"), c.contentLength);
        }
        EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(reply.header("ETag"), etag);
        EXPECT_EQ(reply.header("Content-Type"), "audio/flac");
        EXPECT_EQ(reply.body, c.body);
    }
    for (const char* bad : {"bytes=1000-", "Bytes=0-99", "bytes=-0"}) {
        SCOPED_TRACE(bad);
        const auto reply = get(*server, path, {"-H", std::string("Range: ") + bad});
        EXPECT_EQ(reply.status, 416);
        EXPECT_NE(reply.body.find(
                      R"("code":"rangeNotSatisfiable","message":"The requested byte range is invalid.")"),
                  std::string::npos)
            << reply.body;
        EXPECT_FALSE(reply.header("Accept-Ranges"));
        EXPECT_FALSE(reply.header("ETag"));
        EXPECT_EQ(reply.header("Content-Range"), "bytes */1000");
    }
    // Several ranges: the whole file, as a server may ignore Range.
    const auto several = get(*server, path, {"-H", "Range: bytes=0-99,200-299"});
    EXPECT_EQ(several.status, 200);
    EXPECT_EQ(several.body.size(), 1000u);
    EXPECT_FALSE(several.header("Content-Range"));

    // A new modification time gives a new tag.
    const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    ::utimensat(AT_FDCWD, (odd / "bytes.flac").c_str(), later, 0);
    const auto touched = get(*server, path, {"-H", "If-None-Match: " + *etag});
    EXPECT_EQ(touched.status, 200);
    EXPECT_NE(touched.header("ETag"), etag);

    const auto empty = get(*server, "/tolvar/v1/audio/assets/" + ids["empty.wav"].uuidString());
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(
        get(*server, "/tolvar/v1/audio/assets/" + ids["empty.wav"].uuidString(), {"-H", "Range: bytes=0-"})
            .status,
        416);

    // 2 GiB go out as file slices: the server's memory stays flat.
    const long before = residentKilobytes(server->pid());
    const auto big = runProgram(
        "/usr/bin/curl",
        {"-s", "-f", "-o", "/dev/null", "-w", "%{size_download}", "-H", "Authorization: Bearer " + token,
         server->baseURL() + "/tolvar/v1/audio/assets/" + ids["big.flac"].uuidString()});
    EXPECT_EQ(big.standardOutput, std::to_string(std::int64_t{2} << 30));
    const long after = residentKilobytes(server->pid());
    EXPECT_LT(after - before, 64 * 1024)
        << "resident memory grew from " << before << " kB to " << after << " kB";
}

TEST_F(MediaEndToEnd, TranscodesCachedAndLive) {
    auto server = start();
    const std::string tone = ids["tone.flac"].uuidString();

    // A file transcode runs the tool once, then the cache serves it.
    const auto mp3 = get(*server, "/tolvar/v1/web/audio/" + tone + "?output=mp3");
    ASSERT_EQ(mp3.status, 200) << mp3.head << mp3.body;
    EXPECT_EQ(mp3.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(mp3.header("ETag")->starts_with("\"web-mp3-0-" + tone + "-"));
    EXPECT_EQ(get(*server, "/tolvar/v1/web/audio/" + tone + "?output=mp3", {"-H", "Range: bytes=0-9"}).status,
              206);
    EXPECT_EQ(toolRuns().size(), 1u);
    const auto names = cacheNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(tone + "-\\d+-\\d+-profile-v1-mp3\\.mp3"))) << names[0];
    EXPECT_NEAR(probedDuration(cache / names[0]), 3.0, 0.1);

    // A live Opus stream: chunked, then its copy is the cached file and ranges work.
    const std::string opusPath = "/tolvar/v1/web/audio/" + tone + "?output=opus&bitrate=96&stream=1";
    const auto opus = live(*server, opusPath);
    ASSERT_GE(opus.lines.size(), 8u);
    EXPECT_EQ(opus.lines[0], "200");
    EXPECT_EQ(opus.lines[1], "Content-Type=audio/webm; codecs=opus");
    EXPECT_EQ(opus.lines[2], "Cache-Control=no-store");
    EXPECT_EQ(opus.lines[3], "X-Tolvar-Stream=1");
    EXPECT_EQ(opus.lines[4], "X-Tolvar-Stream-Start=0.000");
    EXPECT_EQ(opus.lines[5], "Transfer-Encoding=chunked");
    EXPECT_EQ(opus.lines[7], "complete");
    const auto opusFile =
        cache / (names[0].substr(0, names[0].find("-profile-")) + "-profile-v1-opus-96.webm");
    ASSERT_TRUE(fs::exists(opusFile));
    EXPECT_EQ(tolvar::testing::readFile(opusFile), opus.body);
    EXPECT_NEAR(probedDuration(opusFile), 3.0, 0.1);
    const auto ranged = get(*server, opusPath, {"-H", "Range: bytes=0-99"});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, opus.body.substr(0, 100));
    EXPECT_EQ(toolRuns().size(), 2u);

    // From an offset: "-ss" before "-i", no cache file. (A cached file would be served instead.)
    const auto offset =
        live(*server, "/tolvar/v1/web/audio/" + tone + "?output=mp3&bitrate=128&stream=1&start=1");
    EXPECT_EQ(offset.lines[4], "X-Tolvar-Stream-Start=1.000");
    ASSERT_EQ(toolRuns().size(), 3u);
    EXPECT_TRUE(toolRuns()[2].starts_with("-v error -ss 1.000 -i ")) << toolRuns()[2];
    EXPECT_EQ(cacheNames().size(), 2u);

    // Only a source above 192 kHz is resampled.
    const auto high = get(*server, "/tolvar/v1/web/audio/" + ids["high.flac"].uuidString() + "?output=flac");
    EXPECT_EQ(high.status, 200);
    ASSERT_EQ(toolRuns().size(), 4u);
    EXPECT_NE(toolRuns()[3].find("-compression_level 8 -ar 192000 "), std::string::npos) << toolRuns()[3];

    // A client that hangs up mid-stream leaves no tool, no temporary and no cache file. The stream's
    // thread removes its copy once it has collected the ended converter, which on a busy machine may
    // be a good while after the converter is gone: the copy is waited for to go, and then no cache
    // file may have taken its place.
    const auto longSource = (music / "Fixtures" / "long.flac").string();
    const auto cut =
        live(*server, "/tolvar/v1/web/audio/" + ids["long.flac"].uuidString() + "?output=mp3&stream=1", 4096);
    EXPECT_EQ(cut.lines.back(), "partial");
    EXPECT_TRUE(noProcessMentions(longSource, 5s)) << "the converter must end";
    const auto copyLeft = [&] {
        const auto present = cacheNames();
        return std::any_of(present.begin(), present.end(),
                           [](const std::string& name) { return name.starts_with("streaming-tmp-"); });
    };
    EXPECT_TRUE(eventually([&] { return !copyLeft(); }, 10s)) << "the stream's copy must go";
    for (const auto& name : cacheNames())
        EXPECT_EQ(name.find(ids["long.flac"].uuidString()), std::string::npos) << name;
}

// The real converter slowed to the track's own pace (-re): a file transcode of the 600-second
// track then runs for minutes, long enough to watch what waits on it.
std::string slowConverter(const fs::path& log) {
    return "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" + realConverter() + "' -re \"$@\"";
}

std::string bearerGet(const std::string& target, const std::string& bearer) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
}

// Without "output" a web-audio request takes a slot of the transcode lane and is answered 400 at once;
// it is answered 503 while the client's conversions on their way to the converter's waiting room hold
// the client's half of the lane. A conversion sent once this answers 400 is refused, if at all, by the
// waiting room alone.
bool laneHasRoom(const ServerProcess& server, const std::string& assetID, const std::string& bearer) {
    tolvar::testing::RawHTTPClient probe(server.port());
    probe.send(bearerGet("/tolvar/v1/web/audio/" + assetID, bearer));
    const auto response = probe.readResponse(false, 5s);
    return response && response->status == 400;
}

// Reads the refusals as they come, until `expected` have come or `within` has passed. Every refusal must
// be 503 "serverBusy".
int countRefusals(std::vector<std::unique_ptr<tolvar::testing::RawHTTPClient>>& clients,
                  std::vector<bool>& answered, int expected, std::chrono::milliseconds within) {
    return static_cast<int>(tolvar::testing::collectReplies(
        clients, answered, static_cast<std::size_t>(expected), within, [](const auto& response) {
            EXPECT_EQ(response.status, 503) << response.body;
            EXPECT_NE(response.body.find("\"serverBusy\""), std::string::npos) << response.body;
        }));
}

// Sixty file transcodes of one long track at distinct bitrates from one client: past the one that
// converts and the client's half of the converter's waiting room they are refused at once, the library
// API answers meanwhile, and when the waiting clients leave, the running converter ends and no waiting
// one starts. Each is sent once the client's half of the lane has a free slot, so every refusal
// counted is the waiting room's.
TEST_F(MediaEndToEnd, WaitingTranscodesLeaveTheLibraryAnsweringAndEndWithTheirClients) {
    useTool(slowConverter(toolLog));
    auto server = start();
    const auto id = ids.at("long.flac").uuidString();
    std::vector<std::unique_ptr<tolvar::testing::RawHTTPClient>> clients;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(eventually([&] { return laneHasRoom(*server, id, token); }, 10s)) << i;
        clients.push_back(std::make_unique<tolvar::testing::RawHTTPClient>(server->port()));
        clients.back()->send(
            bearerGet("/tolvar/v1/web/audio/" + id + "?output=mp3&bitrate=" + std::to_string(64 + i), token));
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return toolRuns().size() == 1; }, 10s));
        }
    }

    constexpr int kRefused = 60 - 1 - 6;
    std::vector<bool> answered;
    EXPECT_EQ(countRefusals(clients, answered, kRefused, 20s), kRefused) << "one converts, six wait";
    for (std::size_t i = 0; i < clients.size(); ++i)
        if (!answered[i]) {
            EXPECT_FALSE(clients[i]->readResponse(false, 10ms)) << "still converting or waiting";
        }

    for (const char* path : {"/tolvar/v1/library/albums", "/tolvar/v1/capabilities"}) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(get(*server, path).status, 200) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << path;
    }

    clients.clear();
    EXPECT_TRUE(noProcessMentions(cache.string(), 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(toolRuns().size(), 2u);
    for (const auto& name : cacheNames())
        EXPECT_FALSE(name.starts_with("tmp-")) << name;
}

// One device converting twelve files of a long track (one at a time, at its pace) holds neither the
// converter's whole waiting room nor the transcode lane: another device's playback decisions and live
// streams are answered meanwhile. Each conversion is sent once the device's half of the lane has a
// free slot, so every refusal counted is the waiting room's.
TEST_F(MediaEndToEnd, OneDevicesConversionsLeaveOtherDevicesPlaying) {
    useTool(slowConverter(toolLog));
    const std::string otherToken = PairingCredentials::token();
    {
        SQLiteLibraryStore store(database);
        store.storePairedClient(UUID::random(), "tablet", otherToken, PairingCredentials::signingKey(),
                                SQLiteLibraryStore::AccessScope::music);
    }
    auto server = start();
    const auto id = ids.at("long.flac").uuidString();
    std::vector<std::unique_ptr<tolvar::testing::RawHTTPClient>> conversions;
    for (const int bitrate : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224}) {
        ASSERT_TRUE(eventually([&] { return laneHasRoom(*server, id, token); }, 10s)) << bitrate;
        conversions.push_back(std::make_unique<tolvar::testing::RawHTTPClient>(server->port()));
        conversions.back()->send(bearerGet(
            "/tolvar/v1/web/audio/" + id + "?output=mp3&bitrate=" + std::to_string(bitrate), token));
        if (bitrate == 32) {
            ASSERT_TRUE(eventually([&] { return toolRuns().size() == 1; }, 10s));
        }
    }
    // The refusals come at once; the converting request and the waiting ones stay unanswered.
    constexpr int kRefused = 12 - 1 - 6;
    std::vector<bool> answered;
    EXPECT_EQ(countRefusals(conversions, answered, kRefused, 20s), kRefused) << "one converts, six wait";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tolvar::testing::RawHTTPClient decision(server->port()), stream(server->port());
        decision.send(bearerGet("/tolvar/v1/web/playback/" + id + "?capabilities=mp3,opus", otherToken));
        const auto decided = decision.readResponse(false, 5s);
        ASSERT_TRUE(decided);
        EXPECT_EQ(decided->status, 200) << decided->body;
        stream.send(
            bearerGet("/tolvar/v1/web/audio/" + id + "?output=mp3&stream=1&start=" + std::to_string(round),
                      otherToken));
        const auto head = stream.readHead(5s);
        ASSERT_TRUE(head);
        EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    }
    for (std::size_t i = 0; i < conversions.size(); ++i)
        if (!answered[i]) {
            EXPECT_FALSE(conversions[i]->readResponse(false, 10ms)) << "still converting or waiting";
        }
    conversions.clear();
    EXPECT_TRUE(noProcessMentions(cache.string(), 5s));
}

// A flood of web-audio requests with made-up or no tokens, each answered 401, never takes the
// transcode lane from a paired client.
TEST_F(MediaEndToEnd, UnpairedRequestsNeverTakeAPairedClientsLane) {
    auto server = start();
    const auto id = ids.at("tone.flac").uuidString();
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 32; ++i)
        flood.emplace_back([&, i] {
            tolvar::testing::RawHTTPClient client(server->port());
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int n = 0; n < 5000 && !stop && std::chrono::steady_clock::now() < deadline; ++n) {
                const std::string bearer =
                    i % 4 == 0 ? "" : "Authorization: Bearer " + PairingCredentials::token() + "\r\n";
                client.send("GET /tolvar/v1/web/audio/" + id +
                            "?output=mp3&stream=1 HTTP/1.1\r\nHost: t\r\n" + bearer + "\r\n");
                const auto response = client.readResponse(false, 10s);
                if (!response) break;
                if (response->status == 401) ++refused;
            }
        });
    ASSERT_TRUE(eventually([&] { return refused > 200; }, 20s));

    // Missing "output": a quick 400 from the endpoint itself, past the gates.
    tolvar::testing::RawHTTPClient paired(server->port());
    std::map<int, int> statuses;
    for (int i = 0; i < 400; ++i) {
        paired.send("GET /tolvar/v1/web/audio/" + id + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                    token + "\r\n\r\n");
        const auto response = paired.readResponse(false, 10s);
        ASSERT_TRUE(response);
        ++statuses[response->status];
    }
    stop = true;
    for (auto& thread : flood)
        thread.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{400, 400}}));
}

// SIGTERM while a file transcode and a live stream run: the server ends both converters and removes
// their temporary files before it exits; at start it removes what an earlier process left.
TEST_F(MediaEndToEnd, StoppingEndsTheConvertersAndRemovesTheirTemporaryFiles) {
    useTool(slowConverter(toolLog));
    fs::create_directories(cache);
    for (const char* name : {"tmp-0A1B2C3D.mp3", "streaming-tmp-0A1B2C3D.webm", "kept-profile-v1-mp3.mp3"})
        tolvar::testing::writeFile(cache / name, "x");
    auto server = start();
    EXPECT_EQ(cacheNames(), std::vector<std::string>{"kept-profile-v1-mp3.mp3"});

    const auto id = ids.at("long.flac").uuidString();
    tolvar::testing::RawHTTPClient file(server->port()), live(server->port());
    const std::string bearer = " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    file.send("GET /tolvar/v1/web/audio/" + id + "?output=mp3" + bearer);
    live.send("GET /tolvar/v1/web/audio/" + id + "?output=opus&stream=1" + bearer);
    ASSERT_TRUE(eventually(
        [&] {
            int temporaries = 0;
            for (const auto& name : cacheNames())
                temporaries += name.starts_with("tmp-") || name.starts_with("streaming-tmp-");
            return temporaries == 2;
        },
        10s));

    EXPECT_EQ(server->stop(SIGTERM, 10s), 0);
    EXPECT_TRUE(noProcessMentions(cache.string(), 500ms));
    EXPECT_EQ(cacheNames(), std::vector<std::string>{"kept-profile-v1-mp3.mp3"});
}

// The cache holds the library's audio: beside a database in a shared folder, its folder and files are
// the user's alone like everything else there, whatever the umask; a folder and files an earlier
// version made open to all are closed at the next start.
TEST_F(MediaEndToEnd, TheTranscodeCacheIsTheUsersAlone) {
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    const auto previousMask = ::umask(022);
    auto server = start();
    const std::string tone = ids["tone.flac"].uuidString();
    ASSERT_EQ(get(*server, "/tolvar/v1/web/audio/" + tone + "?output=mp3").status, 200);
    ASSERT_EQ(live(*server, "/tolvar/v1/web/audio/" + tone + "?output=opus&stream=1").lines.back(),
              "complete");
    EXPECT_EQ(modeOf(cache), 0700u);
    ASSERT_EQ(cacheNames().size(), 2u);
    for (const auto& name : cacheNames())
        EXPECT_EQ(modeOf(cache / name), 0600u) << name;

    ASSERT_EQ(server->stop(SIGTERM, 10s), 0);
    fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const auto& name : cacheNames())
        fs::permissions(cache / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    server = start();
    ::umask(previousMask);
    EXPECT_EQ(modeOf(cache), 0700u);
    for (const auto& name : cacheNames())
        EXPECT_EQ(modeOf(cache / name), 0600u) << name;
}

TEST_F(MediaEndToEnd, WithoutAWorkingConverter) {
    useTool("exit 1");
    auto server = start();
    const std::string aac = ids["aac.m4a"].uuidString();
    struct Case {
        std::string query;
        std::string mode, reason;
    };
    const Case cases[] = {
        {"quality=high&capabilities=aac", "directOriginal", "Transcoding unavailable; using original bytes."},
        {"quality=high", "unsupported", "Transcoding is unavailable in this Server installation."},
        {"capabilities=opus", "unsupported",
         "This browser cannot play the original format and no transcoder is available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto reply = get(*server, "/tolvar/v1/web/playback/" + aac + "?" + c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << reply.body;
    }
    const auto direct = get(*server, "/tolvar/v1/web/playback/" + aac + "?capabilities=aac");
    EXPECT_NE(direct.body.find(R"("url":"\/tolvar\/v1\/audio\/assets\/)" + aac + "\""), std::string::npos)
        << direct.body;

    EXPECT_EQ(get(*server, "/tolvar/v1/web/audio/" + aac + "?output=mp3").status, 500);
    const auto stream = live(*server, "/tolvar/v1/web/audio/" + aac + "?output=opus&stream=1");
    ASSERT_FALSE(stream.lines.empty());
    EXPECT_EQ(stream.lines[0], "200");
    EXPECT_EQ(stream.lines.back(), "truncated") << "the connection closes without a finished body";
    EXPECT_TRUE(cacheNames().empty());
}

TEST_F(MediaEndToEnd, PlaybackSessions) {
    auto server = start();
    const std::string sessions = "/tolvar/v1/playback/sessions";
    const auto post = [&](const std::string& body) {
        return get(*server, sessions, {"-X", "POST", "-H", "Content-Type: application/json", "--data", body});
    };
    const auto created = post(R"({"assetID":")" + ids["tone.flac"].uuidString() + R"("})");
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_NE(created.body.find("\"playCount\":1"), std::string::npos);
    EXPECT_EQ(created.body.find("clientID"), std::string::npos);
    EXPECT_EQ(get(*server, sessions).status, 405);
    EXPECT_EQ(post("{}").status, 400);
    EXPECT_EQ(post(R"({"assetID":")" + UUID::random().uuidString() + R"("})").status, 404);
    fs::remove(odd / "bytes.flac");
    EXPECT_EQ(post(R"({"assetID":")" + ids["bytes.flac"].uuidString() + R"("})").status, 500);
}

TEST_F(MediaEndToEnd, EveryIndexedFilePlays) {
    auto server = start();
    tolvar::testing::RawDatabase db(database);
    std::istringstream rows(db.query(
        "SELECT assets.id, assets.container, library_roots.path || '/' || assets.relative_path FROM assets "
        "JOIN library_roots ON library_roots.id = assets.root_id WHERE assets.byte_count < 100000000"));
    const std::map<std::string, std::string> capability = {{"flac", "flac"}, {"alac", "alac,aac"},
                                                           {"wav", "wav"},   {"aiff", "aiff"},
                                                           {"mp3", "mp3"},   {"dsf", "flac"}};
    int files = 0;
    for (std::string row; std::getline(rows, row); ++files) {
        std::vector<std::string> columns;
        std::istringstream fields(row);
        for (std::string field; std::getline(fields, field, '|');)
            columns.push_back(field);
        ASSERT_EQ(columns.size(), 3u) << row;
        SCOPED_TRACE(columns[2]);
        const auto original =
            get(*server, "/tolvar/v1/audio/assets/" + columns[0], {"-o", "/dev/null", "-D", "-"});
        EXPECT_EQ(original.status, 200);
        EXPECT_EQ(original.header("Content-Length"), std::to_string(fs::file_size(columns[2])));

        const auto decision = get(*server, "/tolvar/v1/web/playback/" + columns[0] +
                                               "?capabilities=" + capability.at(columns[1]) + ",opus");
        EXPECT_EQ(decision.status, 200);
        const std::string mode = columns[1] == "dsf" ? "transcodedLossy" : "directOriginal";
        EXPECT_NE(decision.body.find("\"mode\":\"" + mode + "\""), std::string::npos) << decision.body;
    }
    EXPECT_GE(files, 10);

    // DSD reaches a browser as a live Opus stream that decodes to the source's length.
    const auto dsd = live(*server, "/tolvar/v1/web/audio/" + ids["dsd.dsf"].uuidString() +
                                       "?output=opus&bitrate=160&stream=1");
    ASSERT_GE(dsd.lines.size(), 8u);
    EXPECT_EQ(dsd.lines[0], "200");
    EXPECT_EQ(dsd.lines[7], "complete");
    const auto copy = folder / "dsd.webm";
    tolvar::testing::writeFile(copy, dsd.body);
    EXPECT_NEAR(probedDuration(copy), 2.0, 0.1);
}
