#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Date.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <functional>
#include <string>

namespace tolvar {

// The administration endpoints: rescan, daily scan time, library roots and diagnostics. Each decides
// its own methods. No failure stores anything or runs a callback.
// Any thread: keeps no state of its own; the callbacks must only hand work to other queues.
class AdministrationAPI final {
public:
    using Callback = std::function<void()>;

    static constexpr int kDiagnosticScanRuns = 10;
    static constexpr int kDiagnosticLogLines = 60;

    AdministrationAPI(SQLiteLibraryStore& store, std::string serverVersion, Date startedAt,
                      bool webTranscodingAvailable, const PlaybackActivityTracker& playbackActivity,
                      Callback onLibraryRescan, Callback onDailyScanTimeChanged);

    PrivateAPIResponse rescanResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse scanScheduleResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse rootsResponse(const PrivateAPIRequest& request);
    PrivateAPIResponse diagnosticsResponse(const PrivateAPIRequest& request);

private:
    PrivateAPIResponse addRoot(const PrivateAPIRequest& request);

    SQLiteLibraryStore& store_;
    std::string serverVersion_;
    Date startedAt_;
    bool webTranscodingAvailable_;
    const PlaybackActivityTracker& playbackActivity_;
    Callback onLibraryRescan_;
    Callback onDailyScanTimeChanged_;
};

} // namespace tolvar
