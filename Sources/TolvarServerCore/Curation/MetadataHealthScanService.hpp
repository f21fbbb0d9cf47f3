#pragma once

#include "Curation/BackgroundTasks.hpp"
#include "Curation/MetadataEnrichmentService.hpp"
#include "Curation/MetadataWritebackService.hpp"
#include "Media/OriginalFileWritePolicy.hpp"
#include "Platform/UUID.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvar {

// Writes a cover image into the folder of the first asset and returns that asset's root.
using CoverWriteback =
    std::function<std::set<UUID>(const std::vector<UUID>& assetIDs, const std::string& jpegData,
                                 const std::optional<OriginalFileWriteAuthorization>&)>;

// Walks the library's metadata gaps for a run the endpoints began: one finding per missing field with
// an online suggestion, automatic cover and year writes when switched on (through the write policy),
// the release-year proposals as suspicious findings, and the fingerprints for the next incremental
// scan. Runs stop or wait only at their checkpoints, before each candidate and each proposal.
// Any thread: `mutex_` guards the paused and cancelled sets and is never held across a store call or
// an online request, so pause, resume and cancel never wait behind a scan.
class MetadataHealthScanService final {
public:
    using WritebackCallback = std::function<void(const std::set<UUID>& rootIDs)>;

    static constexpr std::string_view kCoverWrittenReason =
        "Artwork downloaded and written to the album folder; index refresh is pending.";
    static constexpr std::string_view kYearWrittenReason =
        "Release year was automatically written to source files; index refresh is pending.";
    static constexpr std::string_view kFoundReason =
        "Online match found; review or automatic enrichment can write this field.";
    static constexpr std::string_view kNotFoundReason = "No safe online match is available for this field.";
    static constexpr std::string_view kSuspiciousReason =
        "Exact album and artist match disagrees with the current release year.";
    static constexpr double kAutomaticYearConfidence = 0.85;

    // Without an enrichment service, one of its own with a MusicBrainz client from the environment.
    // `coverWriteback` and `metadataWriteback` default to services over the store with its policy.
    MetadataHealthScanService(std::shared_ptr<SQLiteLibraryStore> store,
                              std::shared_ptr<MetadataEnrichmentService> enrichment,
                              WritebackCallback onWriteback, CoverWriteback coverWriteback = nullptr,
                              std::shared_ptr<MetadataWritebackService> metadataWriteback = nullptr);
    // Cancels every run that still works and waits for it.
    ~MetadataHealthScanService();
    MetadataHealthScanService(const MetadataHealthScanService&) = delete;
    MetadataHealthScanService& operator=(const MetadataHealthScanService&) = delete;

    // Starts the scan of a run that the store began and returns at once. "incremental" limits it to
    // changed albums; any other mode scans every candidate.
    void run(const UUID& runID, const std::string& mode);
    // Whether a scan started here still works (a paused one included).
    bool isScanning();
    // The sets change first, then the stored status; throws StoreError (the sets stay changed).
    void pause(const UUID& runID);
    void resume(const UUID& runID);
    void cancel(const UUID& runID);

    // The scan of one run on the calling thread (what run() starts in the background).
    void scan(const UUID& runID, const std::string& mode);

private:
    struct Counts {
        std::int64_t missing = 0;
        std::int64_t suspicious = 0;
        std::int64_t attention = 0;
    };
    struct Cancelled {};

    // Throws Cancelled for a cancelled run; waits, looking every 200 ms, while it is paused.
    void checkpoint(const UUID& runID);
    void scanCandidate(const UUID& runID, const MetadataHealthSettings& settings,
                       const MetadataGapCandidate& candidate, Counts& counts, OnlineRequestTally& requests);
    void recordProgress(const UUID& runID, const Counts& counts);
    // The album's track assets and artist name, when the album and its artist exist.
    std::optional<std::pair<std::vector<UUID>, std::string>> albumAssets(const UUID& albumID);

    std::shared_ptr<SQLiteLibraryStore> store_;
    std::shared_ptr<MetadataEnrichmentService> enrichment_;
    CoverWriteback artworkWriteback_;
    std::shared_ptr<MetadataWritebackService> metadataWriteback_;
    WritebackCallback onWriteback_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<UUID> pausedRuns_;
    std::unordered_set<UUID> cancelledRuns_;
    std::unordered_set<UUID> scanningRuns_;
    bool stopping_ = false;
    BackgroundTasks tasks_; // last: joined before the members above go away
};

} // namespace tolvar
