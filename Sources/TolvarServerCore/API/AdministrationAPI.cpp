/*
 * Answers administration requests by checking the method, then the body, then the values, and only
 * then touching the library store. A change runs its callback after the store has accepted it, so
 * the work the callback starts finds the new state. Expected failures become error replies with a
 * status and a short code. Store exceptions while listing roots, adding a root or collecting
 * diagnostics are not caught here and pass to the caller. Diagnostics gathers store records, log
 * lines and live system values into one document.
 */
#include "API/AdministrationAPI.hpp"

#include "API/ScanRunPayload.hpp"
#include "HTTP/JSONReplies.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Json.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace tolvar {

namespace {

using json::Json;

// Used for a stored time that cannot be read, for values out of range and for a store that refuses
// the new time.
constexpr std::string_view kInvalidScheduleMessage = "The scan time must be a valid local time.";
// One text covers a relative path, an embedded NUL, something that is not a directory and a folder
// without read permission.
constexpr std::string_view kRootUnavailableMessage =
    "The folder must be an absolute, readable directory available to Tolvar Server.";
// Old log files may still hold the pairing code from before it became console-only; it is a secret.
constexpr std::string_view kPairingCodeLine = "Pairing code: ";

// access() judges by the real user ID and follows symbolic links. It tests permission only, so
// callers that need a directory check that separately.
bool isReadable(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// The stored spelling of a folder: "." and ".." resolved without touching the disk, no trailing "/".
std::string standardizedPath(const std::string& path) {
    // "/music/./old/../new/" becomes "/music/new/" and then "/music/new". The size test in the
    // loop keeps the root folder "/" from becoming an empty string.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Joins the distribution name and the kernel as "name (kernel)". If one of them is missing the
// other stands alone, and if both are missing the result is "Linux".
std::string operatingSystemVersion() {
    std::string pretty;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // The prefix is 12 characters long. Quotes are removed only as a pair, so a value with a
        // single stray quote is kept as it is.
        pretty = line.substr(12);
        if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
            pretty = pretty.substr(1, pretty.size() - 2);
    }
    struct utsname names {};
    std::string kernel;
    if (::uname(&names) == 0) kernel = std::string(names.sysname) + " " + names.release;
    if (pretty.empty()) return kernel.empty() ? "Linux" : kernel;
    return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

// Readability is tested at each call, so a volume that was unmounted since the root was added
// shows up at once.
Json rootObject(const LibraryRoot& root) {
    return Json{{"id", root.id.uuidString()}, {"path", root.url.string()}, {"readable", isReadable(root.url)}};
}

} // namespace

AdministrationAPI::AdministrationAPI(SQLiteLibraryStore& store, std::string serverVersion, Date startedAt,
                                     bool webTranscodingAvailable, const PlaybackActivityTracker& playbackActivity,
                                     Callback onLibraryRescan, Callback onDailyScanTimeChanged)
    : store_(store), serverVersion_(std::move(serverVersion)), startedAt_(startedAt),
      webTranscodingAvailable_(webTranscodingAvailable), playbackActivity_(playbackActivity),
      onLibraryRescan_(std::move(onLibraryRescan)), onDailyScanTimeChanged_(std::move(onDailyScanTimeChanged)) {}

PrivateAPIResponse AdministrationAPI::rescanResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to request a library rescan.");
    // A run could not even be recorded: the rescan is refused rather than queued to fail unseen.
    if (const auto reason = store_.readOnlyReason()) return replies::error(503, "databaseReadOnly", *reason);
    // The callback may be empty. The reply is 202 because the scan has only been requested and its
    // outcome is not known here.
    if (onLibraryRescan_) onLibraryRescan_();
    return replies::json(202, Json{{"status", "queued"}});
}

PrivateAPIResponse AdministrationAPI::scanScheduleResponse(const PrivateAPIRequest& request) {
    if (request.method == "GET") {
        int minutes = 0;
        try {
            minutes = store_.dailyScanTimeMinutes();
        } catch (const std::exception&) {
            return replies::error(422, "invalidSchedule", kInvalidScheduleMessage);
        }
        // The store keeps minutes since midnight: 150 is returned as hour 2, minute 30.
        return replies::json(200, Json{{"hour", minutes / 60}, {"minute", minutes % 60}});
    }
    if (request.method != "PUT")
        return replies::error(405, "methodNotAllowed", "Use GET or PUT for the daily scan schedule.");

    // Read in 64 bits, so that no value wraps into the valid range before it is checked.
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    // Malformed JSON, a missing field and a field of the wrong type all raise JsonError and end as
    // 400. Well-formed numbers outside the clock's range get 422 further down.
    try {
        const Json body = json::parse(request.body);
        hour = json::required<std::int64_t>(body, "hour");
        minute = json::required<std::int64_t>(body, "minute");
    } catch (const json::JsonError&) {
        return replies::error(400, "invalidSchedule", "hour and minute are required.");
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return replies::error(422, "invalidSchedule", kInvalidScheduleMessage);
    try {
        // The range check comes first, so neither cast can lose digits.
        store_.setDailyScanTime(static_cast<int>(hour), static_cast<int>(minute));
    } catch (const std::exception&) {
        return replies::error(422, "invalidSchedule", kInvalidScheduleMessage);
    }
    // Reached only when the store took the new time; the error branches above return before it.
    if (onDailyScanTimeChanged_) onDailyScanTimeChanged_();
    return replies::json(200, Json{{"hour", hour}, {"minute", minute}});
}

PrivateAPIResponse AdministrationAPI::rootsResponse(const PrivateAPIRequest& request) {
    if (request.method == "POST") return addRoot(request);
    if (request.method != "GET") return replies::error(405, "methodNotAllowed", "Use GET or POST for library roots.");
    Json roots = Json::array();
    for (const auto& root : store_.libraryRoots()) roots.push_back(rootObject(root));
    return replies::json(200, Json{{"roots", std::move(roots)}});
}

PrivateAPIResponse AdministrationAPI::addRoot(const PrivateAPIRequest& request) {
    std::string sent;
    try {
        sent = json::required<std::string>(json::parse(request.body), "path");
    } catch (const json::JsonError&) {
        return replies::error(400, "invalidRoot", "A folder path is required.");
    }
    // A NUL would cut the path short in every system call, so the folder checked would not be the
    // folder stored.
    if (sent.empty() || sent.front() != '/' || sent.find('\0') != std::string::npos)
        return replies::error(422, "rootUnavailable", kRootUnavailableMessage);
    // Normalizing comes before the checks, so the text that is tested, compared with other roots,
    // stored and returned is the same one.
    const std::string path = standardizedPath(sent);
    // With an error code, a missing or unreachable path yields false instead of an exception.
    std::error_code failure;
    if (!std::filesystem::is_directory(path, failure) || !isReadable(path))
        return replies::error(422, "rootUnavailable", kRootUnavailableMessage);

    // A folder inside a root, or around one, would index the same files twice.
    const auto added = store_.addRoot(path);
    // A missing id means the store refused the folder as overlapping. Its explanation becomes the
    // message, or an empty text if it gave none.
    if (!added.id) return replies::error(409, "rootOverlaps", added.overlap.value_or(""));
    const UUID id = *added.id;
    // The root is already stored at this point, so a scan started by the callback can find it.
    if (onLibraryRescan_) onLibraryRescan_();
    return replies::json(201, Json{{"id", id.uuidString()}, {"path", path}, {"status", "scanQueued"}});
}

PrivateAPIResponse AdministrationAPI::diagnosticsResponse(const PrivateAPIRequest& request) {
    if (request.method != "GET") return replies::error(405, "methodNotAllowed", "Use GET for diagnostics.");

    const auto runs = store_.latestScanRuns(kDiagnosticScanRuns);
    const auto roots = store_.libraryRoots();
    const auto replacement = store_.metadataReplacementCharacterCounts();
    // One instant serves both the uptime and generatedAt, so the two agree within a document.
    const Date now = Date::now();

    Json server = Json::object();
    server["version"] = serverVersion_;
    // The fraction is dropped: 12.9 seconds are reported as 12.
    server["uptimeSeconds"] = static_cast<std::int64_t>(std::trunc(now.secondsSince1970 - startedAt_.secondsSince1970));
    server["operatingSystem"] = operatingSystemVersion();
    server["processorCount"] = static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    server["playbackActive"] = playbackActivity_.isActive(120);
    server["transcodingAvailable"] = webTranscodingAvailable_;

    Json rootList = Json::array();
    for (const auto& root : roots) {
        Json object = rootObject(root);
        // A failed stat() short-circuits the test, so an unreachable root is reported as not being
        // a directory and the rest of the document is still built.
        struct stat status {};
        object["isDirectory"] = ::stat(root.url.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        // Free space is the blocks open to unprivileged users times the fragment size, so 1000
        // blocks of 4096 give 4096000 bytes. Both factors are widened before multiplying, which
        // avoids a 32-bit overflow. A failed call gives null, which stays distinct from a full
        // volume's 0.
        struct statvfs volume {};
        if (::statvfs(root.url.c_str(), &volume) == 0)
            object["availableCapacity"] =
                static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
        else
            object["availableCapacity"] = nullptr;
        rootList.push_back(std::move(object));
    }

    Json logs = Json::object();
    for (const auto category : ServerLog::kAllCategories) {
        Json lines = Json::array();
        // Lines are filtered after the fetch, so a category can return fewer than
        // kDiagnosticLogLines even when its log holds more.
        for (auto& line : ServerLog::recentLines(category, kDiagnosticLogLines))
            if (line.find(kPairingCodeLine) == std::string::npos) lines.push_back(std::move(line));
        logs[std::string(ServerLog::rawValue(category))] = std::move(lines);
    }

    Json scanRuns = Json::array();
    for (const auto& run : runs) scanRuns.push_back(scanRunPayload(run, Date::now()));

    Json integrity = Json::object();
    integrity["replacementCharacterTrackCount"] = replacement.tracks;
    integrity["fields"] = Json{{"title", replacement.title},
                               {"performer", replacement.performer},
                               {"albumTitle", replacement.albumTitle},
                               {"albumArtist", replacement.albumArtist},
                               {"genre", replacement.genre}};

    Json document = Json::object();
    document["generatedAt"] = dates::iso8601Milliseconds(now);
    document["server"] = std::move(server);
    document["roots"] = std::move(rootList);
    document["logs"] = std::move(logs);
    document["scanRuns"] = std::move(scanRuns);
    document["metadataTextIntegrity"] = std::move(integrity);
    return replies::json(200, document);
}

} // namespace tolvar
