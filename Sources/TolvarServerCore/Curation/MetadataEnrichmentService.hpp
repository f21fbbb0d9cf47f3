#pragma once

#include "Curation/MetadataProvider.hpp"
#include "Platform/Date.hpp"
#include "Platform/HTTPClient.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvar {

// Any thread (plain value).
struct MetadataEnrichmentOptions {
    std::shared_ptr<HTTPClient> session;       // the shared client when empty
    std::optional<std::string> coverUserAgent; // from TOLVAR_MUSICBRAINZ_CONTACT when absent
    double downloadTimeout = 60;               // seconds, for each cover download
    std::function<Date()> clock;               // Date::now when empty
};

// How the online requests of one run went: a run whose every request failed learnt nothing and ends
// with the provider's error; one in which only some failed says how many.
// The thread of its run only (a plain value).
struct OnlineRequestTally {
    std::int64_t attempted = 0;
    std::int64_t failed = 0;
    std::string lastError;

    void succeeded() { ++attempted; }
    void failedWith(const std::exception& failure);
    bool allFailed() const noexcept { return attempted > 0 && failed == attempted; }
    // "N of M online requests failed: <the last error>" when some but not all failed.
    std::optional<std::string> partialFailureNote() const;
};

// Fills missing artist and album identifiers, release years and covers from an online source, in
// unattended background passes and in fill runs that can be rolled back; also offers per-album
// suggestions and release-year corrections.
// Any thread: only the gate (`isRunning_`, `nextRunAt_`) is state, guarded by `mutex_`, which is never
// held across a request or a store call; every other operation keeps its state on its own stack.
class MetadataEnrichmentService {
public:
    static constexpr int kArtistPassLimit = 40;
    static constexpr int kAlbumPassLimit = 40;
    static constexpr double kPassCooldown = 120;
    static constexpr double kArtistThreshold = 0.7;
    static constexpr double kReleaseThreshold = 0.6;
    static constexpr double kSuggestionThreshold = 0.7;
    static constexpr double kCoverConfidence = 0.9;

    struct BackgroundState {
        bool isRunning = false;
        bool isDormant = false;
        friend bool operator==(const BackgroundState&, const BackgroundState&) = default;
    };

    // One entity a fill run changed.
    struct FillRunItem {
        std::string entityType; // "artist" or "album"
        UUID entityID;
        std::string title;
        std::vector<std::string> fields; // "mbid", "releaseYear", "cover", in this order

        json::Json toJSON() const;
        static FillRunItem fromJSON(const json::Json& j); // throws json::JsonError
        friend bool operator==(const FillRunItem&, const FillRunItem&) = default;
    };

    struct YearProposal {
        UUID albumID;
        std::string title;
        std::optional<std::string> artistName;
        std::optional<std::int64_t> tagYear;
        std::optional<std::int64_t> suggestedYear;
        double confidence = 0;

        json::Json toJSON() const;
        static YearProposal fromJSON(const json::Json& j); // throws json::JsonError
        friend bool operator==(const YearProposal&, const YearProposal&) = default;
    };

    struct MissingFieldSuggestion {
        std::optional<std::int64_t> year;
        std::optional<std::string> genre;
        std::optional<std::string> albumArtist;
        double confidence = 0;
        std::string source;
        friend bool operator==(const MissingFieldSuggestion&, const MissingFieldSuggestion&) = default;
    };

    struct ArtworkSuggestion {
        std::string data;
        double confidence = 0;
        std::string source;
    };

    using Options = MetadataEnrichmentOptions;

    // Without a folder, covers go below the store's "artwork-variants" folder.
    MetadataEnrichmentService(std::shared_ptr<SQLiteLibraryStore> store,
                              std::shared_ptr<MetadataProvider> provider,
                              std::optional<std::filesystem::path> artworkCacheDirectory = std::nullopt,
                              Options options = {});

    const std::filesystem::path& artworkCacheDirectory() const noexcept { return artworkCacheDirectory_; }

    // Runs a background pass on the calling thread when the gate allows (not running, cooldown over)
    // and returns when it ends; returns at once otherwise. Never throws.
    void requestEnrichment();
    BackgroundState backgroundState();
    // One background pass now, past the gate. Throws StoreError when a list cannot be read.
    void runSynchronously();

    // Throws StoreError, the failures of the cover step, std::filesystem::filesystem_error.
    // `applied`, when given, holds the entities changed so far even when the pass fails later;
    // `tally`, when given, counts the searches and their failures.
    std::vector<FillRunItem> runFillPassWithSnapshots(const UUID& runID, int artistLimit, int albumLimit,
                                                      std::vector<FillRunItem>* applied = nullptr,
                                                      OnlineRequestTally* tally = nullptr);
    // Throw StoreError and the provider's and the download's failures.
    std::optional<MissingFieldSuggestion> missingFieldSuggestion(const UUID& albumID);
    std::optional<ArtworkSuggestion> artworkSuggestion(const UUID& albumID);
    // Throws StoreError; a failed search skips its album. `beforeSearch` runs before each album's
    // search, so that a caller can stop the walk there by throwing; `tally` counts the searches.
    std::vector<YearProposal> proposeYearCorrections(int limit, OnlineRequestTally* tally = nullptr,
                                                     const std::function<void()>& beforeSearch = nullptr);

    // The snapshot payloads that a rollback writes back.
    static std::string artistSnapshotPayload(const LibraryArtist& artist);
    static std::string albumSnapshotPayload(const LibraryAlbum& album);

private:
    // The entities a fill run has already snapshotted: only its first change to each is kept.
    struct RunSnapshots {
        UUID runID;
        std::unordered_set<UUID> artists;
        std::unordered_set<UUID> albums;
    };

    void runPass();
    // Whether a cover was stored. Within a fill run the album's snapshot is written in the cover's
    // own transaction. Throws StoreError, HTTPClient::TransportError, filesystem_error.
    bool fillAlbumCoverIfMissing(const UUID& albumID, const std::string& releaseGroupID,
                                 RunSnapshots* run = nullptr);
    void snapshotArtist(const std::optional<LibraryArtist>& artist, RunSnapshots& run);
    void snapshotAlbum(const std::optional<LibraryAlbum>& album, RunSnapshots& run);
    // The first hit of a release search for the album's artist, or nothing (no artist, no hit).
    std::optional<MetadataReleaseMatch> firstReleaseHit(const LibraryAlbum& album, bool withYear);
    Date now() const;

    std::shared_ptr<SQLiteLibraryStore> store_;
    std::shared_ptr<MetadataProvider> provider_;
    std::filesystem::path artworkCacheDirectory_;
    std::shared_ptr<HTTPClient> session_;
    std::string coverUserAgent_;
    double downloadTimeout_;
    std::function<Date()> clock_;

    std::mutex mutex_;
    bool isRunning_ = false;
    Date nextRunAt_ = Date::distantPast();
};

} // namespace tolvar
