#pragma once

#include "Curation/BackgroundTasks.hpp"
#include "Curation/MetadataEnrichmentService.hpp"
#include "Curation/MetadataHealthScanService.hpp"
#include "Curation/MetadataRunStore.hpp"
#include "Curation/MetadataWritebackService.hpp"
#include "HTTP/PrivateAPIRecords.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tolvar {

// The administration endpoints of metadata curation and metadata health. Work that takes long (fill
// runs, correction previews, health scans and their control) runs on background threads; the reply
// says 202 at once and clients poll with the run identifier. The enrichment and scan services are
// made on first use, once, whichever connection comes first.
// Any thread: the lazily made services are guarded by `servicesMutex_`, the run results by their
// own store.
class MetadataCurationEndpoints final {
public:
    using EnrichmentFactory = std::function<std::shared_ptr<MetadataEnrichmentService>()>;

    // Without a factory, the enrichment service gets a MusicBrainz client from the environment with a
    // rate limiter of its own. Without a cover write-back, one over the store.
    MetadataCurationEndpoints(std::shared_ptr<SQLiteLibraryStore> store,
                              MetadataHealthScanService::WritebackCallback onMetadataWriteback,
                              EnrichmentFactory makeEnrichment = nullptr,
                              CoverWriteback coverWriteback = nullptr);
    // Waits for the background work that is still running.
    ~MetadataCurationEndpoints();
    MetadataCurationEndpoints(const MetadataCurationEndpoints&) = delete;
    MetadataCurationEndpoints& operator=(const MetadataCurationEndpoints&) = delete;

    // Each answers every method; a store failure throws (the router's internal-error reply).
    PrivateAPIResponse metadataOverviewResponse();
    PrivateAPIResponse metadataGapsResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataFillResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataCorrectionsPreviewResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataCorrectionsApplyResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataRollbackResponse(const PrivateAPIRequest& request, std::string_view id);
    PrivateAPIResponse metadataWritebackResponse(const PrivateAPIRequest& request);
    // Writes `patch` into the assets' files; the roots of the files rewritten. A failure still
    // reports the roots rewritten before it, then propagates.
    std::set<UUID> applyWriteback(const std::vector<UUID>& assetIDs, const ServerMetadataPatch& patch);

    PrivateAPIResponse metadataHealthSettingsResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthScanResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthRunResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthCurrentResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthControlResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthItemsResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthApplyResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse metadataHealthArtworkResponse(const PrivateAPIRequest& request);

    MetadataRunStore& metadataRuns() { return metadataRuns_; }
    std::shared_ptr<MetadataEnrichmentService> metadataEnrichment();
    std::shared_ptr<MetadataHealthScanService> metadataHealthScan();

private:
    std::shared_ptr<SQLiteLibraryStore> store_;
    MetadataHealthScanService::WritebackCallback onMetadataWriteback_;
    EnrichmentFactory makeEnrichment_;
    CoverWriteback artworkWriteback_;
    std::shared_ptr<MetadataWritebackService> metadataWriteback_;
    MetadataRunStore metadataRuns_;

    std::mutex servicesMutex_;
    std::mutex scanStartMutex_;
    std::shared_ptr<MetadataEnrichmentService> metadataEnrichment_;
    std::shared_ptr<MetadataHealthScanService> metadataHealthScan_;
    BackgroundTasks tasks_; // last: joined before the services above go away
};

} // namespace tolvar
