/*
 * Turns HTTP requests into store reads, background provider runs and file rewrites, and turns the
 * outcomes into JSON replies. A fill or preview request draws a run ID and starts a task; the task
 * collects into a local result, weighs it against its request tally and records it in
 * `metadataRuns_`, where a later GET with that ID finds it. Health scans keep their runs in the
 * store instead. Tag edits go through `applyWriteback`, and the roots it returns are handed to
 * `onMetadataWriteback_`. Applied year corrections are snapshotted under a run ID first, which is
 * the ID a rollback takes.
 */
#include "Curation/MetadataCurationEndpoints.hpp"

#include "Curation/CoverWriteback.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "HTTP/JSONReplies.hpp"
#include "Platform/Base64.hpp"
#include "Scanning/AssetFileResolver.hpp"
#include "Store/StoreError.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvar {

namespace {

constexpr int kFillArtistLimit = 40;
constexpr int kFillAlbumLimit = 40;
// The three defaults apply when `queryInt` yields nothing for `limit`.
constexpr int kDefaultGapsLimit = 100;
constexpr int kDefaultPreviewLimit = 8;
constexpr int kDefaultItemsLimit = 50;
// An apply request is read for album ID and year only, so the confidence shown in the preview is
// not at hand there; this fixed value goes to the store with each correction instead.
constexpr double kCorrectionConfidence = 0.8;

// In the fill and preview endpoints this decides between the two roles of one handler: GET and
// HEAD ask about a run, while every other method starts a new one.
bool isPoll(const PrivateAPIRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

// An integer query item, saturated to 32 bits so that a huge value is never read as a negative one.
std::optional<int> queryInt(const PrivateAPIRequest& request, std::string_view name) {
    const auto value = request.queryInteger(name);
    if (!value) return std::nullopt;
    // For example 3000000000 becomes 2147483647, where a bare narrowing would give -1294967296.
    // The explicit `std::int64_t` is needed because the limits are `int` and the value is not, so
    // `clamp` could not deduce one type.
    return static_cast<int>(
        std::clamp<std::int64_t>(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A missing item and text that is no UUID both come back as nothing, so callers answer the two
// cases with one and the same 400.
std::optional<UUID> queryUUID(const PrivateAPIRequest& request, std::string_view name) {
    const auto text = request.queryItem(name);
    return text ? UUID::parse(*text) : std::nullopt;
}

PrivateAPIResponse policyRefusal(const OriginalFileWritePolicy::PolicyError& refusal) {
    return replies::error(403, "originalFileWriteRefused", refusal.what());
}

json::Json fillItemJSON(const MetadataEnrichmentService::FillRunItem& item) {
    return json::Json{{"entityType", item.entityType},
                      {"entityID", item.entityID.uuidString()},
                      {"title", item.title},
                      {"fields", item.fields}};
}

// Absent optionals become "" or 0, so all six members are present in each proposal and a client
// reads year 0 as "no year".
json::Json proposalJSON(const MetadataEnrichmentService::YearProposal& proposal) {
    return json::Json{{"albumID", proposal.albumID.uuidString()},
                      {"title", proposal.title},
                      {"artistName", proposal.artistName.value_or("")},
                      {"tagYear", proposal.tagYear.value_or(0)},
                      {"suggestedYear", proposal.suggestedYear.value_or(0)},
                      {"confidence", proposal.confidence}};
}

// A poll of a background run: its status word (`working` until its result is recorded, then
// `failed` or `done`), its items under `key` and the failure text of a failed run.
struct RunWords {
    // Filled by position from brace lists such as {"running", "completed", "applied"}. All three
    // have the same type, so swapping two of them still compiles and only changes the replies.
    const char* working;
    const char* done;
    const char* key;
};
// `items` is a pointer to the member that holds the run's list, so one body serves both
// `FillResult::items` and `CorrectionsResult::proposals`. A new result type also needs optional
// `error` and `note` members.
template <class Result, class Items, class ToJSON>
PrivateAPIResponse runPollReply(const UUID& runID, const std::optional<Result>& result, Items Result::*items,
                                const RunWords& words, ToJSON toJSON) {
    auto list = json::Json::array();
    // Without a result the list stays an empty array, so the `words.key` member is there from the
    // first poll on.
    if (result)
        for (const auto& item : (*result).*items)
            list.push_back(toJSON(item));
    // An empty `result` is all this function sees of an unfinished run, so it cannot tell one from
    // an ID that was never handed out; both get the working word. A failed run still lists the
    // items its result holds.
    json::Json body{{"runID", runID.uuidString()},
                    {"status", !result         ? words.working
                               : result->error ? "failed"
                                               : words.done},
                    {words.key, list}};
    if (result && result->error) body["error"] = *result->error;
    // A completed run whose searches partly failed says so in the same message member.
    if (result && !result->error && result->note) body["error"] = *result->note;
    return replies::json(200, body);
}

// Runs `work`, keeping the text of a failure that ends it in `error`.
template <class Work> void recordingFailure(std::optional<std::string>& error, Work&& work) {
    // Nothing thrown by `work` leaves this function, so the task goes on to record its run. If an
    // exception got past, no result would be stored and polls would keep answering with the
    // working word.
    try {
        work();
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown error";
    }
}

// A run that reached the provider for none of its searches failed with the provider's error; one in
// which only some searches failed still completes, and its message says how many failed.
template <class Result> void judgeRequests(Result& result, const OnlineRequestTally& requests) {
    // A failure that ended the run itself is already in `error` and takes precedence over whatever
    // the tally says about single searches.
    if (result.error) return;
    if (requests.allFailed())
        result.error = requests.lastError;
    else
        result.note = requests.partialFailureNote();
}

// The whole text has to be one number. "1994" gives 1994; "1994a" stops before the end, "" holds
// no digits, and a value beyond 64 bits reports an error, so these give nothing. Leading spaces
// and a plus sign are refused too, since `from_chars` accepts neither.
std::optional<std::int64_t> decimal(const std::string& text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || rest != end) return std::nullopt;
    return value;
}

// A JSON null counts as missing. The result refers into `object`, which therefore has to outlive
// it. Callers sit inside a try block whose handler turns the exception into a 400.
const json::Json& member(const json::Json& object, std::string_view key) {
    json::requireObject(object);
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        throw json::JsonError("missing member \"" + std::string(key) + "\"");
    return *found;
}

std::vector<UUID> uuidList(const json::Json& body, std::string_view key) {
    return json::required<std::vector<UUID>>(body, key);
}

} // namespace

// `store` is moved from in the first initializer, so the later ones have to use `store_`. That
// works because `store_` is declared first in the class, and members are initialized in
// declaration order, whatever order is written here.
MetadataCurationEndpoints::MetadataCurationEndpoints(
    std::shared_ptr<SQLiteLibraryStore> store,
    MetadataHealthScanService::WritebackCallback onMetadataWriteback, EnrichmentFactory makeEnrichment,
    CoverWriteback coverWriteback)
    : store_(std::move(store)), onMetadataWriteback_(std::move(onMetadataWriteback)),
      makeEnrichment_(std::move(makeEnrichment)),
      artworkWriteback_(coverWriteback ? std::move(coverWriteback) : makeCoverWriteback(store_)),
      metadataWriteback_(std::make_shared<MetadataWritebackService>(
          store_, std::make_shared<OriginalFileWritePolicy>(store_))) {}

// Fill and preview tasks capture `this` and write to `metadataRuns_`, so they have to finish while
// all members are still alive.
MetadataCurationEndpoints::~MetadataCurationEndpoints() { tasks_.waitAll(); }

// The mutex stays held while the service is made, so simultaneous first callers get the same
// instance. The factory must not call back into this method or `metadataHealthScan`: the mutex is
// not recursive. If making the service throws, the pointer stays empty and the next call tries
// again.
std::shared_ptr<MetadataEnrichmentService> MetadataCurationEndpoints::metadataEnrichment() {
    std::lock_guard lock(servicesMutex_);
    if (!metadataEnrichment_)
        metadataEnrichment_ =
            makeEnrichment_
                ? makeEnrichment_()
                : std::make_shared<MetadataEnrichmentService>(store_, MusicBrainzProvider::fromEnvironment());
    return metadataEnrichment_;
}

std::shared_ptr<MetadataHealthScanService> MetadataCurationEndpoints::metadataHealthScan() {
    // Fetched before the lock is taken, because `metadataEnrichment` locks the same mutex and
    // would deadlock if called below it.
    auto enrichment = metadataEnrichment();
    std::lock_guard lock(servicesMutex_);
    if (!metadataHealthScan_)
        metadataHealthScan_ = std::make_shared<MetadataHealthScanService>(
            store_, std::move(enrichment), onMetadataWriteback_, artworkWriteback_, metadataWriteback_);
    return metadataHealthScan_;
}

// --- Curation ---

PrivateAPIResponse MetadataCurationEndpoints::metadataOverviewResponse() {
    // One store read supplies both groups. `yearCandidates` is the number of albums with a local
    // year, so it is available before a preview run has asked the provider anything.
    const auto counts = store_->metadataGapCounts();
    return replies::json(200, json::Json{{"gaps",
                                          {{"artistsMissingMBID", counts.artistsMissingMBID},
                                           {"albumsMissingMBID", counts.albumsMissingMBID},
                                           {"albumsMissingYear", counts.albumsMissingYear},
                                           {"albumsMissingCover", counts.albumsMissingCover}}},
                                         {"corrections", {{"yearCandidates", counts.albumsWithLocalYear}}}});
}

PrivateAPIResponse MetadataCurationEndpoints::metadataGapsResponse(const PrivateAPIRequest& request) {
    auto items = json::Json::array();
    for (const auto& candidate :
         store_->metadataGapCandidates(queryInt(request, "limit").value_or(kDefaultGapsLimit)))
        items.push_back(json::Json{{"entityType", candidate.entityType},
                                   {"entityID", candidate.entityID.uuidString()},
                                   {"title", candidate.title},
                                   {"missingFields", candidate.missingFields}});
    return replies::json(200, json::Json{{"items", items}});
}

// Both halves of a fill run: a GET or HEAD reports on the run named by `runID`, another method
// starts one and answers 202 with the ID to poll for.
PrivateAPIResponse MetadataCurationEndpoints::metadataFillResponse(const PrivateAPIRequest& request) {
    if (isPoll(request)) {
        const auto runID = queryUUID(request, "runID");
        if (!runID) return replies::error(400, "invalidRunID", "runID is required.");
        return runPollReply(*runID, metadataRuns_.fill(*runID), &MetadataRunStore::FillResult::items,
                            {"running", "completed", "applied"}, fillItemJSON);
    }
    const auto runID = UUID::random();
    // Only informs the client, so a failed count leaves it at 0 and the run starts anyway. It adds
    // up missing MBIDs alone: 12 artists and 30 albums without one give 42, whatever years or
    // covers are missing.
    std::int64_t gapsBefore = 0;
    try {
        const auto counts = store_->metadataGapCounts();
        gapsBefore = counts.artistsMissingMBID + counts.albumsMissingMBID;
    } catch (const std::exception&) {
    }
    // Made on the request's thread, so a failure to create the service fails this request instead
    // of a run the client was already told about. The task then holds its own shared pointer to
    // it.
    auto enrichment = metadataEnrichment();
    tasks_.start([this, enrichment, runID] {
        MetadataRunStore::FillResult result;
        OnlineRequestTally requests;
        recordingFailure(result.error, [&] {
            // The pass writes through a pointer to `result.items`, so what it has put there before
            // throwing is still reported with the failed run.
            enrichment->runFillPassWithSnapshots(runID, kFillArtistLimit, kFillAlbumLimit, &result.items,
                                                 &requests);
        });
        // The verdict has to come before recording: `recordFill` takes the result by move, and
        // from then on polls can see it.
        judgeRequests(result, requests);
        metadataRuns_.recordFill(std::move(result), runID);
    });
    return replies::json(
        202, json::Json{{"runID", runID.uuidString()}, {"status", "started"}, {"gapsBefore", gapsBefore}});
}

PrivateAPIResponse
MetadataCurationEndpoints::metadataCorrectionsPreviewResponse(const PrivateAPIRequest& request) {
    if (isPoll(request)) {
        const auto runID = queryUUID(request, "runID");
        if (!runID) return replies::error(400, "invalidRunID", "runID is required.");
        return runPollReply(*runID, metadataRuns_.corrections(*runID),
                            &MetadataRunStore::CorrectionsResult::proposals,
                            {"working", "ready", "proposals"}, proposalJSON);
    }
    const auto runID = UUID::random();
    // Read now and copied into the task, since `request` is only borrowed for the length of this
    // call and the task may run after it.
    const int limit = queryInt(request, "limit").value_or(kDefaultPreviewLimit);
    auto enrichment = metadataEnrichment();
    tasks_.start([this, enrichment, runID, limit] {
        MetadataRunStore::CorrectionsResult result;
        OnlineRequestTally requests;
        // The proposals arrive as a return value, so a pass that throws leaves the list empty,
        // unlike a fill run with its out-pointer.
        recordingFailure(result.error,
                         [&] { result.proposals = enrichment->proposeYearCorrections(limit, &requests); });
        judgeRequests(result, requests);
        metadataRuns_.recordCorrections(std::move(result), runID);
    });
    return replies::json(202, json::Json{{"runID", runID.uuidString()}, {"status", "started"}});
}

PrivateAPIResponse
MetadataCurationEndpoints::metadataCorrectionsApplyResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to apply metadata corrections.");
    struct Proposal {
        UUID albumID;
        std::int64_t year;
    };
    std::vector<Proposal> proposals;
    try {
        const auto body = json::Json::parse(request.body);
        const auto list = member(body, "proposals");
        if (!list.is_array()) throw json::JsonError("proposals must be an array");
        // The complete list is converted before the first store call, so one malformed element
        // rejects the request with nothing applied.
        for (const auto& element : list)
            proposals.push_back(
                {json::required<UUID>(element, "albumID"), json::required<std::int64_t>(element, "year")});
    } catch (const std::exception&) {
        return replies::error(400, "invalidMetadataCorrection",
                              "The metadata correction request is invalid.");
    }
    // Checked before anything is stored, so a bad year leaves no half-applied request.
    for (const auto& proposal : proposals)
        if (proposal.year < 1000 || proposal.year > 9999)
            return replies::error(400, "invalidMetadataCorrection", "Year must be a four-digit value.");

    // One ID covers all corrections of this request, so a rollback with it addresses them
    // together.
    const auto runID = UUID::random();
    std::int64_t applied = 0;
    for (const auto& proposal : proposals) {
        // An album that is no longer in the store is passed over without an error; the client
        // notices only because `applied` is smaller than the number of proposals sent.
        const auto album = store_->album(proposal.albumID);
        if (!album) continue;
        // The snapshot holds the album as read above and has to be stored before the change. In
        // the reverse order, a failure between the two calls would leave a corrected year that no
        // rollback could undo.
        store_->insertMetadataSnapshot(runID, "album", album->id,
                                       MetadataEnrichmentService::albumSnapshotPayload(*album));
        if (store_->applyAlbumYearCorrection(album->id, proposal.year, "musicbrainz", kCorrectionConfidence))
            ++applied;
    }
    return replies::json(200, json::Json{{"runID", runID.uuidString()}, {"applied", applied}});
}

PrivateAPIResponse MetadataCurationEndpoints::metadataRollbackResponse(const PrivateAPIRequest& request,
                                                                       std::string_view id) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to roll back a metadata run.");
    const auto runID = UUID::parse(id);
    if (!runID) return replies::error(400, "invalidRunID", "Invalid run ID.");
    // Takes an ID such as the one `metadataCorrectionsApplyResponse` returns. A well-formed ID
    // goes to the store without an existence check here, and the reply passes on the count the
    // store gives.
    const auto restored = store_->restoreMetadataRun(*runID);
    return replies::json(200, json::Json{{"runID", runID->uuidString()}, {"restored", restored}});
}

// On success the callback is left to the caller, which gets the roots to pass on; on failure it is
// called here, as the return value is lost. A caller that also notified after an exception would
// announce the same roots twice.
std::set<UUID> MetadataCurationEndpoints::applyWriteback(const std::vector<UUID>& assetIDs,
                                                         const ServerMetadataPatch& patch) {
    // Handed to `apply` as an out-parameter because it has to be readable in the handler below,
    // where a return value would not exist.
    std::unordered_set<UUID> rewritten;
    try {
        metadataWriteback_->apply(assetIDs, patch, std::nullopt, &rewritten);
    } catch (...) {
        // Roots whose files were rewritten before the failure still need their rescan.
        if (!rewritten.empty() && onMetadataWriteback_)
            onMetadataWriteback_(std::set<UUID>(rewritten.begin(), rewritten.end()));
        // Rethrows the original exception with its type intact; `metadataWritebackResponse` picks
        // its status code by that type.
        throw;
    }
    return std::set<UUID>(rewritten.begin(), rewritten.end());
}

PrivateAPIResponse MetadataCurationEndpoints::metadataWritebackResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST for metadata writeback.");
    std::vector<UUID> assetIDs;
    ServerMetadataPatch patch;
    try {
        const auto body = json::Json::parse(request.body);
        assetIDs = uuidList(body, "assetIDs");
        patch = ServerMetadataPatch::fromJSON(member(body, "patch"));
    } catch (const std::exception&) {
        return replies::error(400, "invalidMetadataWriteback", "The metadata writeback request is invalid.");
    }
    try {
        const auto rewritten = applyWriteback(assetIDs, patch);
        // Unreachable while no request carries an authorization; kept honest should one ever do.
        if (onMetadataWriteback_) onMetadataWriteback_(rewritten);
        auto roots = json::Json::array();
        for (const auto& root : rewritten)
            roots.push_back(root.uuidString());
        return replies::json(200, json::Json{{"updatedAssetCount", assetIDs.size()},
                                             {"affectedRootIDs", roots},
                                             {"reindexQueued", !rewritten.empty()}});
    } catch (const MetadataWritebackService::WritebackError& failure) {
        // Handlers are tried from top to bottom, so the specific types have to stay ahead of
        // `std::exception`; moved up, that one would turn policy refusals and store failures into
        // a 404 as well.
        return replies::error(422, "metadataWritebackRejected", failure.what());
    } catch (const OriginalFileWritePolicy::PolicyError& refusal) {
        return policyRefusal(refusal);
    } catch (const StoreError& failure) {
        return replies::internalError(failure);
    } catch (const std::exception&) {
        return replies::error(404, "metadataWritebackTargetNotFound",
                              "One or more source tracks could not be resolved.");
    }
}

// --- Metadata health ---

PrivateAPIResponse
MetadataCurationEndpoints::metadataHealthSettingsResponse(const PrivateAPIRequest& request) {
    if (request.method == "GET") return replies::json(200, store_->metadataHealthSettings().toJSON());
    if (request.method != "PUT")
        return replies::error(405, "methodNotAllowed", "Use GET or PUT for Metadata Health settings.");
    // Parsed in full before the store is touched, so an invalid body leaves the saved settings as
    // they were. The reply is built from the parsed settings, not echoed from the body, and so
    // shows what was handed to the store.
    MetadataHealthSettings settings;
    try {
        settings = MetadataHealthSettings::fromJSON(json::Json::parse(request.body));
    } catch (const std::exception&) {
        return replies::error(400, "invalidMetadataHealthSettings", "Metadata Health settings are invalid.");
    }
    store_->updateMetadataHealthSettings(settings);
    return replies::json(200, settings.toJSON());
}

PrivateAPIResponse MetadataCurationEndpoints::metadataHealthScanResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to start a Metadata Health scan.");
    // The body is optional: an empty or unparsable one, or one without `mode`, starts an
    // incremental scan. A mode that was read but is neither of the two words is refused, and the
    // comparison is case-sensitive.
    std::string mode = "incremental";
    try {
        const auto body = json::Json::parse(request.body);
        if (const auto given = json::optional<std::string>(body, "mode")) mode = *given;
    } catch (const std::exception&) {
    }
    if (mode != "incremental" && mode != "full")
        return replies::error(400, "invalidScanMode", "Scan mode must be incremental or full.");
    // One scan at a time: the check and the start happen under one lock, so two requests at once
    // cannot both start one.
    std::lock_guard startLock(scanStartMutex_);
    // Takes `servicesMutex_` while `scanStartMutex_` is held. Code that needs both has to lock
    // them in this order, or two threads could block each other.
    auto scanService = metadataHealthScan();
    if (scanService->isScanning())
        return replies::error(409, "metadataHealthScanRunning", "A Metadata Health scan is already running.");
    // The store issues the ID before the scan starts, so the scan works under the same ID the
    // client receives for polling, pausing or cancelling.
    const auto runID = store_->beginMetadataHealthRun(mode);
    scanService->run(runID, mode);
    return replies::json(202,
                         json::Json{{"runID", runID.uuidString()}, {"status", "started"}, {"mode", mode}});
}

PrivateAPIResponse MetadataCurationEndpoints::metadataHealthRunResponse(const PrivateAPIRequest& request) {
    const auto runID = queryUUID(request, "runID");
    if (request.method != "GET" || !runID) return replies::error(400, "invalidRunID", "runID is required.");
    std::optional<json::Json> run;
    try {
        run = store_->metadataHealthRun(*runID);
    } catch (const std::exception&) {
    }
    if (!run) return replies::error(404, "runNotFound", "Metadata Health run was not found.");
    return replies::json(200, *run);
}

PrivateAPIResponse
MetadataCurationEndpoints::metadataHealthCurrentResponse(const PrivateAPIRequest& request) {
    if (request.method != "GET")
        return replies::error(405, "methodNotAllowed", "Use GET for the active Metadata Health task.");
    // Having no active run is a normal answer: 200 with `run` set to null, not a 404.
    const auto run = store_->currentMetadataHealthRun();
    return replies::json(200, json::Json{{"run", run ? *run : json::Json()}});
}

PrivateAPIResponse
MetadataCurationEndpoints::metadataHealthControlResponse(const PrivateAPIRequest& request) {
    const auto runID = queryUUID(request, "runID");
    const auto action = request.queryItem("action");
    if (request.method != "POST" || !runID || !action)
        return replies::error(400, "invalidHealthControl", "runID and action are required.");
    std::optional<json::Json> run;
    try {
        run = store_->metadataHealthRun(*runID);
    } catch (const std::exception&) {
    }
    if (!run) return replies::error(404, "runNotFound", "Metadata Health run was not found.");
    // Checked after the run lookup, so an unknown run gives 404 even when the action is wrong too.
    if (*action != "pause" && *action != "resume" && *action != "cancel")
        return replies::error(400, "invalidHealthControl", "action must be pause, resume, or cancel.");
    auto scanService = metadataHealthScan();
    // The 202 only says the action was accepted. Exceptions are dropped in the task, so a client
    // learns the effect by polling the run. ID and verb are captured by value because the locals
    // are gone once the reply is returned.
    tasks_.start([scanService, id = *runID, verb = *action] {
        try {
            // The check above lets only three words through, so the last branch can take "cancel"
            // for granted. A new action needs a branch of its own here, or it would cancel the
            // run.
            if (verb == "pause")
                scanService->pause(id);
            else if (verb == "resume")
                scanService->resume(id);
            else
                scanService->cancel(id);
        } catch (...) {
        }
    });
    return replies::json(202, json::Json{{"runID", runID->uuidString()}, {"action", *action}});
}

PrivateAPIResponse MetadataCurationEndpoints::metadataHealthItemsResponse(const PrivateAPIRequest& request) {
    const auto runID = queryUUID(request, "runID");
    if (request.method != "GET" || !runID) return replies::error(400, "invalidRunID", "runID is required.");
    // A limit of 0 becomes 1 and 1000 becomes 200. The lower bound also keeps paging finite: with
    // a limit of 0, an empty page would count as full and return its own cursor again.
    const std::int64_t limit = std::clamp(queryInt(request, "limit").value_or(kDefaultItemsLimit), 1, 200);
    const std::int64_t cursor = std::max(queryInt(request, "cursor").value_or(0), 0);
    const auto items =
        store_->metadataHealthItems(*runID, request.queryItem("issueKind"), request.queryItem("category"),
                                    request.queryItem("search"), cursor, limit);
    // A full page is taken as a sign of more. With cursor 100 and limit 50, 50 items give the next
    // cursor "150" and 30 items give null. When the last page happens to be exactly full, the
    // client fetches one empty page more.
    const auto count = static_cast<std::int64_t>(items.size());
    return replies::json(
        200, json::Json{{"items", items},
                        {"nextPageCursor",
                         count == limit ? json::Json(std::to_string(cursor + limit)) : json::Json()},
                        {"totalCount", cursor + count}});
}

PrivateAPIResponse MetadataCurationEndpoints::metadataHealthApplyResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to apply selected suggestions.");
    std::vector<UUID> itemIDs;
    try {
        itemIDs = uuidList(json::Json::parse(request.body), "itemIDs");
    } catch (const std::exception&) {
        return replies::error(400, "invalidMetadataHealthApply", "The apply request is invalid.");
    }
    // Drops repeated IDs but keeps the order of first mention, so an item is written, reported and
    // counted once per request.
    std::vector<UUID> unique;
    for (const auto& id : itemIDs)
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);

    auto results = json::Json::array();
    // Items stand alone: a failure is noted on its item and the loop moves on. The reply is
    // therefore 200 even when some or all items failed, and clients have to read each status.
    for (const auto& itemID : unique) {
        try {
            const auto item = store_->metadataHealthItem(itemID);
            // Each lookup depends on the one before, and a missing link carries through as
            // nothing. The single test of `artist` thus also covers a missing item or album, which
            // is why both may be dereferenced below.
            const auto album = item ? store_->album(item->albumID) : std::nullopt;
            const auto artist = album && album->artistID ? store_->artist(*album->artistID) : std::nullopt;
            if (!artist) throw MetadataWritebackService::WritebackError::emptyPatch();
            ServerMetadataPatch patch;
            // One item changes one field, so a single member of `patch` is set. Suggestions are
            // stored as text, and only the year needs converting; a field name outside these three
            // fails the item.
            if (item->field == "releaseYear") {
                const auto year = decimal(item->suggestedValue);
                if (!year) throw MetadataWritebackService::WritebackError::invalidYear();
                patch.year = *year;
            } else if (item->field == "genre") {
                patch.genre = item->suggestedValue;
            } else if (item->field == "albumArtist") {
                patch.albumArtist = item->suggestedValue;
            } else {
                throw MetadataWritebackService::WritebackError::emptyPatch();
            }
            std::vector<UUID> assetIDs;
            // Tracks are looked up by album title and artist name, not by album ID, which is why
            // an album without a known artist cannot be applied.
            for (const auto& track : store_->tracks(album->title, artist->name))
                assetIDs.push_back(track.assetID);
            const auto rewritten = applyWriteback(assetIDs, patch);
            // Only reachable with an authorization, which no request carries.
            store_->resolveMetadataHealthItem(itemID);
            if (onMetadataWriteback_) onMetadataWriteback_(rewritten);
            results.push_back(json::Json{{"id", itemID.uuidString()}, {"status", "applied"}});
        } catch (const std::exception& failure) {
            // Noting the failure can itself throw, for instance when the store caused it. That
            // second exception is dropped so that the item still gets its entry in `results` and
            // the remaining items get their turn.
            try {
                store_->failMetadataHealthItem(itemID, failure.what());
            } catch (...) {
            }
            results.push_back(
                json::Json{{"id", itemID.uuidString()}, {"status", "failed"}, {"error", failure.what()}});
        }
    }
    // Each comparison adds 1 or 0, so two applied items and one failed item give 2.
    std::int64_t applied = 0;
    for (const auto& result : results)
        applied += result["status"] == "applied";
    return replies::json(
        200, json::Json{{"applied", applied}, {"results", results}, {"reindexQueued", applied > 0}});
}

PrivateAPIResponse
MetadataCurationEndpoints::metadataHealthArtworkResponse(const PrivateAPIRequest& request) {
    if (request.method != "POST")
        return replies::error(405, "methodNotAllowed", "Use POST to write artwork.");
    std::vector<UUID> assetIDs;
    std::string encodedImage;
    try {
        const auto body = json::Json::parse(request.body);
        assetIDs = uuidList(body, "assetIDs");
        encodedImage = json::required<std::string>(body, "jpegBase64");
    } catch (const std::exception&) {
        return replies::error(400, "invalidArtwork", "The artwork request is invalid.");
    }
    // Decoded before the write-back is called, so bad base64 is answered with 400 while no file
    // has been touched.
    const auto image = base64::decode(encodedImage);
    if (!image) return replies::error(400, "invalidArtwork", "Artwork must be base64 JPEG data.");
    try {
        const auto roots = artworkWriteback_(assetIDs, *image, std::nullopt);
        // Called even when `roots` is empty, so the callback has to accept an empty set. Only a
        // policy refusal is turned into a reply below; other exceptions pass on to the caller.
        if (onMetadataWriteback_) onMetadataWriteback_(roots);
        auto rootIDs = json::Json::array();
        for (const auto& root : roots)
            rootIDs.push_back(root.uuidString());
        return replies::json(200,
                             json::Json{{"affectedRootIDs", rootIDs}, {"reindexQueued", !roots.empty()}});
    } catch (const OriginalFileWritePolicy::PolicyError& refusal) {
        return policyRefusal(refusal);
    }
}

} // namespace tolvar
