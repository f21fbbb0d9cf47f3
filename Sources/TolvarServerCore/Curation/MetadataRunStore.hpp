#pragma once

#include "Curation/MetadataEnrichmentService.hpp"
#include "Platform/UUID.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvar {

// The finished results of fill runs and correction previews, by run identifier, for as long as the
// server runs. A run without an entry has not finished yet.
// Any thread: guarded by `mutex_`, held for one map read or write only.
class MetadataRunStore final {
public:
    struct FillResult {
        std::vector<MetadataEnrichmentService::FillRunItem> items;
        std::optional<std::string> error; // the failure that ended the run early
        std::optional<std::string> note;  // how many searches failed in a run that completed
    };
    struct CorrectionsResult {
        std::vector<MetadataEnrichmentService::YearProposal> proposals;
        std::optional<std::string> error;
        std::optional<std::string> note;
    };

    std::optional<FillResult> fill(const UUID& runID) {
        std::lock_guard lock(mutex_);
        const auto found = fillRuns_.find(runID);
        if (found == fillRuns_.end()) return std::nullopt;
        return found->second;
    }
    std::optional<CorrectionsResult> corrections(const UUID& runID) {
        std::lock_guard lock(mutex_);
        const auto found = correctionPreviews_.find(runID);
        if (found == correctionPreviews_.end()) return std::nullopt;
        return found->second;
    }
    void recordFill(FillResult result, const UUID& runID) {
        std::lock_guard lock(mutex_);
        fillRuns_[runID] = std::move(result);
    }
    void recordCorrections(CorrectionsResult result, const UUID& runID) {
        std::lock_guard lock(mutex_);
        correctionPreviews_[runID] = std::move(result);
    }

private:
    std::mutex mutex_;
    std::unordered_map<UUID, CorrectionsResult> correctionPreviews_;
    std::unordered_map<UUID, FillResult> fillRuns_;
};

} // namespace tolvar
