#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Media/MediaDeliveryService.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/ChildProcess.hpp"
#include "Scanning/ExternalToolResolver.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvar::testing {

namespace fs = std::filesystem;

// The real ffmpeg: the lean build when TOLVAR_MEDIA_TOOLS_PATH names it, else the system's.
inline fs::path realFFmpeg() {
    static const fs::path path = [] {
        const auto found = ExternalToolResolver::executableURL("ffmpeg", processEnvironment());
        return found ? *found : fs::path("/usr/bin/ffmpeg");
    }();
    return path;
}

// A store with one music root, assets committed through the scan commit, and a stand-in "ffmpeg" in
// TOLVAR_MEDIA_TOOLS_PATH that logs each argument list (one line) before running the real tool.
class MediaFixture : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    fs::path music = folder / "music";
    fs::path tools = folder / "tools";
    fs::path toolLog = folder / "ffmpeg.log";
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    UUID root = store->rootID(music);
    PlaybackActivityTracker activity;
    // A hand-set clock: sessionThrottle reads it through the lambda, so assigning it moves the
    // throttle's time with no waiting.
    Date clock = Date{1'700'000'000};
    WriteThrottle sessionThrottle{[this] { return clock; }};
    std::string savedToolsPath;

    void SetUp() override {
        fs::create_directories(music);
        // Called for its side effect: it fixes the real tool's path while the variable still has
        // its outer value.
        realFFmpeg();
        if (const char* value = std::getenv("TOLVAR_MEDIA_TOOLS_PATH")) savedToolsPath = value;
        useLoggingTool();
    }
    void TearDown() override {
        // Empty stands for unset, so a variable that was set to an empty value also ends up
        // removed.
        if (savedToolsPath.empty())
            ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
        else
            ::setenv("TOLVAR_MEDIA_TOOLS_PATH", savedToolsPath.c_str(), 1);
    }

    // Replaces the script at the same path each time, so a test can change the tool midway.
    void installTool(const std::string& body) {
        fs::create_directories(tools);
        writeFile(tools / "ffmpeg", "#!/bin/sh\n" + body + "\n");
        ::chmod((tools / "ffmpeg").c_str(), 0755);
        ::setenv("TOLVAR_MEDIA_TOOLS_PATH", tools.c_str(), 1);
    }
    void useLoggingTool() {
        // The log line joins the arguments with spaces, while the real tool gets them separate, as
        // they came. exec puts that tool in the shell's place, so its exit status and signals
        // reach the caller directly.
        installTool("printf '%s\\n' \"$*\" >> '" + toolLog.string() + "'\nexec '" + realFFmpeg().string() +
                    "' \"$@\"");
    }
    // Fails without writing to the log, so toolRuns does not count these runs.
    void useFailingTool() { installTool("exit 1"); }

    std::vector<std::string> toolRuns() {
        std::vector<std::string> lines;
        // A log that does not exist yet reads as no lines.
        std::ifstream in(toolLog);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Commits every asset given so far as one scan of the root; returns the new asset's identifier.
    std::vector<PhysicalAsset> assets_;
    // Needs the file on disk first, as file_size throws otherwise. The container and technical
    // facts are the caller's word and are not checked here against the bytes, so a dummy file can
    // pose as any codec.
    UUID addAsset(const std::string& relativePath, AudioContainer container,
                  std::optional<AudioTechnicalMetadata> technical = std::nullopt) {
        PhysicalAsset asset;
        asset.id = UUID::random();
        asset.rootID = root;
        asset.relativePath = relativePath;
        asset.container = container;
        asset.byteCount = static_cast<std::int64_t>(fs::file_size(music / relativePath));
        asset.modificationDate = Date{1000};
        asset.technical = technical;
        assets_.push_back(asset);
        LibraryScanResult result;
        // The earlier assets go in again, so after a third call the scan holds three assets, each
        // with a track made anew.
        for (const auto& each : assets_) {
            result.assets.push_back(each);
            LogicalTrack track;
            track.id = UUID::random();
            track.assetID = each.id;
            track.title = each.relativePath;
            track.albumTitle = "Album";
            track.albumArtist = "Artist";
            result.logicalTracks.push_back(track);
        }
        store->commitScanSummary(result, root, false, std::nullopt);
        RawDatabase db(folder / "library.sqlite");
        // Reads the identifier back from the row instead of relying on asset.id, so the result
        // names what the store holds. The path enters the SQL as it stands and must have no single
        // quote.
        const auto id =
            UUID::parse(db.query("SELECT id FROM assets WHERE relative_path = '" + relativePath + "'"));
        if (!id) throw std::runtime_error("asset not committed: " + relativePath);
        return *id;
    }

    static PrivateAPIRequest request(std::string method, std::string path, HeaderMap headers = {},
                                     QueryMap query = {}, std::string body = "") {
        return PrivateAPIRequest(std::move(method), std::move(path), std::move(query), std::move(headers),
                                 std::move(body), "127.0.0.1", RequestIngressContext::directHTTP,
                                 UUID::random(), true);
    }

    std::vector<fs::path> cacheFiles(const MediaDeliveryService& media) {
        std::vector<fs::path> files;
        std::error_code error;
        // With the error code, a folder that was never made gives an empty list instead of an
        // exception. The names are sorted below because directory order is unspecified.
        for (const auto& entry : fs::directory_iterator(
                 const_cast<MediaDeliveryService&>(media).webTranscodes().directory(), error))
            files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        return files;
    }
};

// A chunk sink whose receiver records what the producer sends; `blockWrites` holds every data chunk
// until the transport is cancelled, like a client that stopped reading. What it records is shared with
// the sink, so a producer that still ends its body after the recorder is gone writes into live memory.
class RecordingSink {
public:
    explicit RecordingSink(bool blockWrites = false) : record_(std::make_shared<Record>()) {
        record_->blockWrites = blockWrites;
        sink = std::make_shared<PrivateAPIChunkSink>(
            [record = record_](PrivateAPIChunk chunk) { record->receive(std::move(chunk)); });
    }

    std::shared_ptr<PrivateAPIChunkSink> sink;

    // Waits until the body finished or aborted; false when `timeout` passed first.
    bool waitForEnd(std::chrono::seconds timeout) {
        std::unique_lock lock(record_->mutex);
        return record_->condition.wait_for(lock, timeout, [&] { return record_->ended; });
    }
    // Also true when the body ended with no data, so the caller still has to look at data().
    bool waitForData(std::chrono::seconds timeout) {
        std::unique_lock lock(record_->mutex);
        return record_->condition.wait_for(lock, timeout,
                                           [&] { return !record_->data.empty() || record_->ended; });
    }
    void cancelFromTransport() {
        {
            // The flag is set before the wake-up so that a held receive sees it, and the mutex is
            // released before the sink is called, in case that call leads back into receive.
            std::lock_guard lock(record_->mutex);
            record_->cancelled = true;
        }
        record_->condition.notify_all();
        sink->cancelFromTransport();
    }
    std::string data() {
        std::lock_guard lock(record_->mutex);
        return record_->data;
    }
    bool finished() {
        std::lock_guard lock(record_->mutex);
        return record_->finished;
    }
    bool aborted() {
        std::lock_guard lock(record_->mutex);
        return record_->aborted;
    }

private:
    struct Record {
        void receive(PrivateAPIChunk chunk) {
            std::unique_lock lock(mutex);
            // The first finish or abort wins: later chunks are dropped, so finished and aborted
            // are never both true.
            if (ended) return;
            switch (chunk.kind) {
            case PrivateAPIChunk::Kind::data:
                data += chunk.bytes;
                condition.notify_all();
                // The chunk is already recorded and announced, so waitForData can return while the
                // producer is held. Waiting releases the mutex, which lets cancelFromTransport set
                // the flag; after 20 seconds the producer goes on anyway. Once cancelled, later
                // chunks pass without a pause.
                if (blockWrites)
                    condition.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled; });
                return;
            case PrivateAPIChunk::Kind::finish: finished = ended = true; break;
            case PrivateAPIChunk::Kind::abort: aborted = ended = true; break;
            }
            condition.notify_all();
        }

        bool blockWrites = false;
        std::mutex mutex;
        std::condition_variable condition;
        std::string data;
        bool finished = false, aborted = false, ended = false, cancelled = false; // guarded by mutex
    };
    std::shared_ptr<Record> record_;
};

} // namespace tolvar::testing
