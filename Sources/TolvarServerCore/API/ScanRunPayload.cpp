#include "API/ScanRunPayload.hpp"

#include <algorithm>

namespace tolvar {

namespace {

json::Json dateOrNull(const std::optional<Date>& date) {
    if (!date) return nullptr;
    return dates::iso8601Milliseconds(*date);
}

// A span that is negative (a clock change) or not a number counts as no time at all.
double nonNegative(double seconds) { return seconds >= 0 ? seconds : 0; }

} // namespace

json::Json scanRunPayload(const ScanRunRecord& run, Date now) {
    const Date end = run.finishedAt.value_or(now);
    const double elapsed = nonNegative(end.secondsSince1970 - run.startedAt.secondsSince1970);
    const auto processed = static_cast<double>(run.processedCount);
    const auto total = static_cast<double>(run.totalCount);
    const double rate = elapsed > 0 ? processed / elapsed : 0;

    json::Json progress = nullptr;
    if (run.totalCount > 0) progress = std::min(processed * 100 / total, 100.0);
    // The counts are written as the scan goes and the last ones may trail its end (an unchanged root
    // stops after the inventory): a completed run did all its work. A failed one keeps its figure.
    if (run.status == "completed") progress = 100.0;

    json::Json remaining = nullptr;
    if (run.status == "running" && elapsed > 0 && rate > 0 && run.processedCount < run.totalCount)
        remaining = (total - processed) / rate;

    const Date phaseStart = run.phaseStartedAt.value_or(run.startedAt);
    const double phaseElapsed = nonNegative(end.secondsSince1970 - phaseStart.secondsSince1970);

    json::Json payload = json::Json::object();
    payload["id"] = run.id.uuidString();
    payload["rootID"] = run.rootID.uuidString();
    payload["status"] = run.status;
    payload["phase"] = run.phase;
    payload["phaseStartedAt"] = dateOrNull(run.phaseStartedAt);
    payload["phaseElapsedSeconds"] = phaseElapsed;
    payload["startedAt"] = dates::iso8601Milliseconds(run.startedAt);
    payload["finishedAt"] = dateOrNull(run.finishedAt);
    payload["assetCount"] = run.assetCount;
    payload["trackCount"] = run.trackCount;
    payload["processedCount"] = run.processedCount;
    payload["totalCount"] = run.totalCount;
    payload["elapsedSeconds"] = elapsed;
    payload["itemsPerSecond"] = elapsed > 0 ? json::Json(rate) : json::Json(nullptr);
    payload["progressPercent"] = progress;
    payload["estimatedRemainingSeconds"] = remaining;
    payload["diagnostics"] = run.diagnostics;
    return payload;
}

} // namespace tolvar
