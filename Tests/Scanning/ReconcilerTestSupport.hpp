#pragma once

#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryReconciler.hpp"
#include "Scanning/LibraryScanner.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"
#include "Support/TestSupport.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A library folder, a real store and a reconciler whose tag reader makes tags up from the paths, for
// the tests of the reconciler, the schedule and the watchers.
namespace tolvar::testing {

// Tags from the path: "<album artist>/<album>/<title>.flac", or "<album artist>/<album>/Disc <n>/
// <title>.flac" for disc <n> of a box set. Counts reads and concurrent reads; a hook runs inside each
// read.
class PathTagReader final : public AudioMetadataReading {
public:
    std::optional<ParsedAudioMetadata> read(const std::filesystem::path& url) const override {
        const int now = ++running_;
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        if (hook) hook(url);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        --running_;
        ++reads_;
        ParsedAudioMetadata tags;
        tags.title = url.stem().string();
        auto album = url.parent_path();
        if (const auto folder = album.filename().string(); folder.rfind("Disc ", 0) == 0) {
            if (discTags) tags.discNumber = std::stoi(folder.substr(5));
            album = album.parent_path();
        }
        tags.albumTitle = album.filename().string();
        tags.albumArtist = album.parent_path().filename().string();
        tags.trackNumber = 1;
        if (genreFromBytes) tags.genre = readFile(url);
        tags.technical = AudioTechnicalMetadata{"flac", 1.5, 1000, 44100, 2, 16};
        return tags;
    }

    int reads() const { return reads_; }
    int mostAtOnce() const { return most_; }
    void resetCounts() {
        reads_ = 0;
        most_ = 0;
    }

    std::function<void(const std::filesystem::path&)> hook;
    std::chrono::milliseconds delay{0};
    // The file's bytes become its genre, so that rewriting a file changes a tag.
    bool genreFromBytes = false;
    // Whether a file in "Disc <n>" is tagged disc <n>.
    bool discTags = true;

private:
    mutable std::atomic<int> running_{0};
    mutable std::atomic<int> most_{0};
    mutable std::atomic<int> reads_{0};
};

struct ReconcilerFixture {
    TemporaryDirectory folder;
    std::filesystem::path root = folder / "Music";
    std::shared_ptr<PathTagReader> reader = std::make_shared<PathTagReader>();
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "data" / "library.sqlite");
    UUID rootID;

    ReconcilerFixture() {
        std::filesystem::create_directories(root);
        rootID = store->rootID(root);
    }

    std::shared_ptr<LibraryReconciler>
    reconciler(LibraryReconciler::PlaybackActiveProvider provider = {}) const {
        return std::make_shared<LibraryReconciler>(store, LibraryScanner(reader), std::move(provider));
    }

    // A small file with an audio extension; the fake reader supplies its tags.
    void addFile(const std::string& relativePath, const std::string& bytes = "audio") const {
        const auto path = root / relativePath;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, bytes);
    }

    std::string query(const std::string& sql) const {
        RawDatabase database(store->databaseURL());
        return database.query(sql);
    }
};

// Polls `condition` until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& condition, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

} // namespace tolvar::testing
