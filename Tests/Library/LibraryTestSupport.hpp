/*
 * Turns short lists of tags into the assets and tracks of a scan result, and gives library tests a
 * store on a fresh database file with one root already registered. A test takes a builder from the
 * fixture's scan(), chains file() or song() calls on it and passes it to commit(), which stores
 * what has been gathered under that root. The outcome can then be checked through the store itself
 * or through a raw connection to the same file, which also lets a test change rows behind the
 * store's back.
 */
#pragma once

#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::testing {

// Builds scan results the way the scanner hands them over: every asset and track with a fresh
// random identifier, so that identifier stability is the commit's doing.
class ScanBuilder {
public:
    explicit ScanBuilder(UUID rootID) : rootID_(rootID) {}

    // Tests fill this by position, as in {"Part 1"} or {"Song", "Nova", "Album", {}, 2001}, so a
    // field that moves shifts the values of those lists.
    struct Tags {
        std::string title{};
        std::optional<std::string> performer{};
        std::optional<std::string> albumTitle{};
        std::optional<std::string> albumArtist{};
        std::optional<std::int64_t> year{};
        std::optional<std::string> genre{};
        std::int64_t disc = 1;
        std::int64_t track = 1;
    };

    // One file with one regular track per tag set (several make a cue-like split, all virtual).
    ScanBuilder& file(const std::string& path, std::vector<Tags> tracks, double modified = 1000,
                      std::int64_t bytes = 4096) {
        PhysicalAsset asset;
        asset.id = UUID::random();
        asset.rootID = rootID_;
        asset.relativePath = path;
        asset.container = AudioContainer::flac;
        asset.byteCount = bytes;
        asset.modificationDate = Date{modified};
        asset.technical = AudioTechnicalMetadata{"flac", 200.0, std::nullopt, 44100, 2, 16};
        // An empty tag list also counts as unsplit: the asset is stored without tracks.
        const bool split = tracks.size() > 1;
        double start = 0;
        for (const auto& tags : tracks) {
            LogicalTrack track;
            track.id = UUID::random();
            track.assetID = asset.id;
            track.discNumber = tags.disc;
            track.trackNumber = tags.track;
            track.title = tags.title;
            track.performer = tags.performer;
            track.albumTitle = tags.albumTitle;
            track.albumArtist = tags.albumArtist;
            track.releaseYear = tags.year;
            track.genre = tags.genre;
            track.segmentStartSeconds = start;
            // Three tag sets get the segments 0 to 60, 60 to 120 and 120 to 180 seconds; a lone
            // track starts at 0 and has no end.
            if (split) track.segmentEndSeconds = start + 60;
            track.isVirtual = split;
            start += 60;
            result_.logicalTracks.push_back(std::move(track));
        }
        asset.cueBacked = split;
        result_.assets.push_back(std::move(asset));
        return *this;
    }

    ScanBuilder& song(const std::string& path, const std::string& title, const std::string& album,
                      const std::string& artist, std::int64_t number = 1, double modified = 1000) {
        // The artist is performer and album artist alike, and year, genre and disc are fixed, so
        // songs of one album differ just in path, title and number.
        return file(path, {Tags{title, artist, album, artist, 2001, "Rock", 1, number}}, modified);
    }

    const LibraryScanResult& result() const { return result_; }
    // Lets a test alter what file() derived, such as the virtual flag of one track, before the
    // commit.
    LibraryScanResult& result() { return result_; }

private:
    UUID rootID_;
    LibraryScanResult result_;
};

// A store in a fresh folder with one registered root.
class LibraryStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: the path needs the folder, the raw connection comes
    // after the store that sets up the file, and the root needs the store. Destruction runs the
    // other way, so both connections go before the folder.
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "library.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};
    UUID root = store.rootID(folder / "music");

    ScanBuilder scan() const { return ScanBuilder(root); }

    SQLiteLibraryStore::ScanCommitCoreResult
    commit(const LibraryScanResult& result, std::optional<UUID> rootID, bool merge = false,
           std::optional<std::vector<LibraryAffectedScope>> scopes = {}) {
        auto summary = store.commitScanSummary(result, rootID, merge, scopes);
        return {summary.revision, summary.changes};
    }
    // Commits under the fixture's root; a builder made for another root needs the overload that
    // takes the identifier.
    SQLiteLibraryStore::ScanCommitCoreResult commit(const ScanBuilder& builder) {
        return commit(builder.result(), root);
    }

    // Columns come back joined by "|", with NULL spelled out.
    std::string rows(const std::string& sql) { return db.query(sql); }
    std::int64_t count(const std::string& table) {
        return std::stoll(db.query("SELECT COUNT(*) FROM " + table));
    }

    // The stored identifier of a path, or of a track title.
    std::string assetID(const std::string& path) {
        return db.query("SELECT id FROM assets WHERE relative_path = '" + path + "'");
    }
    std::string trackID(const std::string& title) {
        return db.query("SELECT id FROM logical_tracks WHERE title = '" + title + "'");
    }
};

inline std::vector<LibraryChange> ofKind(const std::vector<LibraryChange>& changes, LibraryEntityType type,
                                         LibraryChangeOperation operation) {
    std::vector<LibraryChange> selected;
    std::copy_if(changes.begin(), changes.end(), std::back_inserter(selected),
                 [&](const LibraryChange& change) {
                     return change.entityType == type && change.operation == operation;
                 });
    return selected;
}

} // namespace tolvar::testing
