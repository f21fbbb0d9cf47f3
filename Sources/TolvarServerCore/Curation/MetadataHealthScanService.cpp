/*
 * Scans the library for metadata gaps in background tasks and records what it finds as items of a
 * run. For each candidate it asks the enrichment service, writes a found cover or a confident year
 * into the files when the settings allow, and otherwise records the gap; proposed year corrections
 * follow as suspicious items. Pausing, resuming and cancelling only change shared sets under
 * `mutex_` and the stored status, and the scanning task notices them at its checkpoints. The tasks
 * use this object directly, so the destructor stops them and waits.
 */
#include "Curation/MetadataHealthScanService.hpp"

#include "Curation/CoverWriteback.hpp"
#include "Curation/MusicBrainzProvider.hpp"

#include <charconv>
#include <chrono>
#include <stdexcept>

namespace tolvar {

namespace {

// The longest a paused run sleeps before it looks at its state again, even if no notification
// comes.
constexpr auto kPausedLook = std::chrono::milliseconds(200);

// Keeps only a pointer, so the settings must outlive the rule; it is used within a single
// scanCandidate call.
struct FieldRule {
    const MetadataHealthSettings* settings;
    bool fillSwitch(const std::string& field) const {
        if (field == "cover") return settings->fillArtwork;
        if (field == "releaseYear") return settings->fillReleaseYear;
        if (field == "genre") return settings->fillGenre;
        if (field == "albumArtist") return settings->fillAlbumArtist;
        // A field without a switch counts as off, so its gap is recorded as needing attention.
        return false;
    }
};

std::string categoryOf(const std::string& field) { return field == "cover" ? "artwork" : "metadata"; }

// Items store text, so a year of 1994 becomes "1994". The result is empty without a suggestion,
// for a field the suggestion leaves open, and for "cover", whose image is looked up separately.
std::optional<std::string>
valueOf(const std::string& field, const std::optional<MetadataEnrichmentService::MissingFieldSuggestion>& s) {
    if (!s) return std::nullopt;
    if (field == "releaseYear" && s->year) return std::to_string(*s->year);
    if (field == "genre") return s->genre;
    if (field == "albumArtist") return s->albumArtist;
    return std::nullopt;
}

std::optional<std::int64_t> decimal(const std::string& text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    // The whole text must be a number: "1994" passes, while "1994a" stops before the end and gives
    // nothing. Empty text and values too large for 64 bits are refused as well.
    if (error != std::errc() || rest != end || text.empty()) return std::nullopt;
    return value;
}

} // namespace

// Collaborators passed as null are replaced by defaults built on the same store. Members are
// initialised in the order the class declares them, so `store_` must stay declared ahead of those
// whose defaults use it.
MetadataHealthScanService::MetadataHealthScanService(
    std::shared_ptr<SQLiteLibraryStore> store, std::shared_ptr<MetadataEnrichmentService> enrichment,
    WritebackCallback onWriteback, CoverWriteback coverWriteback,
    std::shared_ptr<MetadataWritebackService> metadataWriteback)
    : store_(std::move(store)), enrichment_(enrichment ? std::move(enrichment)
                                                       : std::make_shared<MetadataEnrichmentService>(
                                                             store_, MusicBrainzProvider::fromEnvironment())),
      artworkWriteback_(coverWriteback ? std::move(coverWriteback) : makeCoverWriteback(store_)),
      metadataWriteback_(metadataWriteback ? std::move(metadataWriteback)
                                           : std::make_shared<MetadataWritebackService>(
                                                 store_, std::make_shared<OriginalFileWritePolicy>(store_))),
      onWriteback_(std::move(onWriteback)) {}

MetadataHealthScanService::~MetadataHealthScanService() {
    {
        // Set under the lock so that a task cannot miss it between testing its state and starting
        // to wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Must run without the lock, since each task takes it to sign off, and before the members go,
    // since the tasks still use them.
    tasks_.waitAll();
}

void MetadataHealthScanService::run(const UUID& runID, const std::string& mode) {
    {
        // Registered before the task starts, so isScanning() is already true when this method
        // returns.
        std::lock_guard lock(mutex_);
        scanningRuns_.insert(runID);
    }
    try {
        // The ID and mode are copied into the task because the caller's references may be gone by
        // the time it runs.
        tasks_.start([this, runID, mode] {
            scan(runID, mode);
            // Always reached, because scan() lets no exception out.
            std::lock_guard lock(mutex_);
            scanningRuns_.erase(runID);
        });
    } catch (...) {
        // No task was started that could remove the ID, so it is taken out here.
        std::lock_guard lock(mutex_);
        scanningRuns_.erase(runID);
        throw;
    }
}

// A paused run still counts, since its task is waiting and has not ended.
bool MetadataHealthScanService::isScanning() {
    std::lock_guard lock(mutex_);
    return !scanningRuns_.empty();
}

void MetadataHealthScanService::recordProgress(const UUID& runID, const Counts& counts) {
    store_->recordMetadataHealthRunProgress(runID, counts.missing + counts.suspicious + counts.attention,
                                            counts.missing, counts.suspicious, counts.attention);
}

// Takes effect at the next checkpoint; the candidate or search under way is finished first.
void MetadataHealthScanService::pause(const UUID& runID) {
    {
        std::lock_guard lock(mutex_);
        pausedRuns_.insert(runID);
    }
    // Written after the lock is released, so a slow store call does not hold up the checkpoints of
    // other runs.
    store_->updateMetadataHealthRunStatus(runID, "paused");
}

void MetadataHealthScanService::resume(const UUID& runID) {
    {
        std::lock_guard lock(mutex_);
        pausedRuns_.erase(runID);
    }
    // Wakes the waiting task at once instead of leaving it to its next timed look.
    changed_.notify_all();
    store_->updateMetadataHealthRunStatus(runID, "running");
}

void MetadataHealthScanService::cancel(const UUID& runID) {
    {
        std::lock_guard lock(mutex_);
        // Joining the cancelled set and leaving the paused one happen under one lock, so no
        // checkpoint sees a state in between.
        cancelledRuns_.insert(runID);
        pausedRuns_.erase(runID);
    }
    changed_.notify_all();
    store_->updateMetadataHealthRunStatus(runID, "cancelled");
}

void MetadataHealthScanService::checkpoint(const UUID& runID) {
    std::unique_lock lock(mutex_);
    while (true) {
        // Tested before the pause, so that a paused run can still be cancelled or shut down. The
        // exception unwinds to scan(), which closes the run as cancelled.
        if (stopping_ || cancelledRuns_.contains(runID)) throw Cancelled{};
        if (!pausedRuns_.contains(runID)) return;
        // The wait gives up the lock, without which resume() and cancel() could never get in. An
        // early wake-up does no harm, as the loop tests everything again.
        changed_.wait_for(lock, kPausedLook);
    }
}

void MetadataHealthScanService::scan(const UUID& runID, const std::string& mode) {
    // Both are declared outside the try block so that the handlers can still report what was
    // counted before the scan broke off.
    Counts counts;
    OnlineRequestTally requests;
    try {
        const auto settings = store_->metadataHealthSettings();
        std::optional<std::unordered_set<UUID>> changedAlbums;
        // Any other mode leaves this empty and the null pointer passed below stands for no album
        // filter. An incremental scan without changes passes an empty set, which is not the same.
        if (mode == "incremental") changedAlbums = store_->incrementalMetadataHealthAlbumIDs();
        // Artists and albums are capped apart, so a library with many unidentified artists still has
        // its albums looked at.
        const auto candidates =
            store_->metadataHealthCandidates(10000, changedAlbums ? &*changedAlbums : nullptr);
        for (const auto& candidate : candidates) {
            checkpoint(runID);
            scanCandidate(runID, settings, candidate, counts, requests);
            recordProgress(runID, counts);
        }
        // Each proposal costs a search at the provider's pace, so a pause or cancel is honoured
        // before each search, not only once all of them are done.
        const auto proposals =
            enrichment_->proposeYearCorrections(10000, &requests, [&] { checkpoint(runID); });
        // By now all the searches are done. A proposal is only recorded for a decision; no file is
        // changed here.
        for (const auto& proposal : proposals) {
            checkpoint(runID);
            store_->appendMetadataHealthItem(
                runID, proposal.albumID, "metadata", "suspicious", "releaseYear", proposal.title,
                proposal.artistName,
                proposal.tagYear ? std::optional(std::to_string(*proposal.tagYear)) : std::nullopt,
                proposal.suggestedYear ? std::optional(std::to_string(*proposal.suggestedYear))
                                       : std::nullopt,
                proposal.confidence, std::string(kSuspiciousReason), std::string("musicbrainz"));
            // Raised after the item is stored, so the count does not run ahead of the items.
            ++counts.suspicious;
            recordProgress(runID, counts);
        }
        // A run that could reach the provider for none of its questions found nothing: it fails with
        // the provider's error, and the albums stay due for the next incremental scan.
        if (requests.allFailed()) throw std::runtime_error(requests.lastError);
        // Comes after every checkpoint, so a cancelled run never gets this far and leaves the
        // fingerprints as they were.
        store_->checkpointMetadataHealthAssetFingerprints();
        store_->finishMetadataHealthRun(runID, counts.missing + counts.suspicious + counts.attention,
                                        counts.missing, counts.suspicious, counts.attention, std::nullopt,
                                        requests.partialFailureNote());
    } catch (const Cancelled&) {
        // A store error is swallowed here and in the handlers below, since it would otherwise
        // escape from the background task.
        try {
            store_->cancelMetadataHealthRun(runID, counts.missing + counts.suspicious + counts.attention,
                                            counts.missing, counts.suspicious, counts.attention);
        } catch (...) {
        }
    } catch (const std::exception& failure) {
        // The failure itself adds one to the attention count, so 2 open gaps are reported as 3,
        // and its message is kept with the run.
        try {
            store_->finishMetadataHealthRun(runID, counts.missing + counts.suspicious + counts.attention,
                                            counts.missing, counts.suspicious, counts.attention + 1,
                                            std::string(failure.what()));
        } catch (...) {
        }
    } catch (...) {
        // Catches exceptions not derived from std::exception, which carry no message to pass on.
        try {
            store_->finishMetadataHealthRun(runID, counts.missing + counts.suspicious + counts.attention,
                                            counts.missing, counts.suspicious, counts.attention + 1,
                                            std::string("unknown error"));
        } catch (...) {
        }
    }
}

std::optional<std::pair<std::vector<UUID>, std::string>>
MetadataHealthScanService::albumAssets(const UUID& albumID) {
    const auto album = store_->album(albumID);
    // The tracks are looked up by album title and artist name, so an album without a known artist
    // gives nothing. One without tracks gives an empty list instead.
    if (!album || !album->artistID) return std::nullopt;
    const auto artist = store_->artist(*album->artistID);
    if (!artist) return std::nullopt;
    std::vector<UUID> assetIDs;
    for (const auto& track : store_->tracks(album->title, artist->name))
        assetIDs.push_back(track.assetID);
    return std::pair{std::move(assetIDs), artist->name};
}

// Each missing field ends in one item unless an exception breaks off the scan: a cover written, a
// year written, or a plain record of the gap. The first two leave the loop turn early, and
// whatever they cannot handle falls through to the third.
void MetadataHealthScanService::scanCandidate(const UUID& runID, const MetadataHealthSettings& settings,
                                              const MetadataGapCandidate& candidate, Counts& counts,
                                              OnlineRequestTally& requests) {
    const bool isAlbum = candidate.entityType == "album";
    const FieldRule rules{&settings};
    // The same search gives the same answer, so an album is asked once for all its fields.
    bool asked = false;
    std::optional<MetadataEnrichmentService::MissingFieldSuggestion> suggestion;

    for (const auto& field : candidate.missingFields) {
        // Writing to files needs both the general switch and the one for covers.
        if (field == "cover" && settings.automaticEnrichment && settings.fillArtwork) {
            std::optional<MetadataEnrichmentService::ArtworkSuggestion> artwork;
            try {
                artwork = enrichment_->artworkSuggestion(candidate.entityID);
                requests.succeeded();
            } catch (const std::exception& failure) {
                // A failed look-up is only counted; the cover is then recorded as a gap like any
                // other.
                requests.failedWith(failure);
            }
            if (artwork) {
                if (const auto assets = albumAssets(candidate.entityID)) {
                    const auto roots = artworkWriteback_(assets->first, artwork->data, std::nullopt);
                    // The callback learns of the changed roots before the item is stored, so a
                    // store error afterwards cannot keep that news back.
                    if (onWriteback_) onWriteback_(roots);
                    store_->appendMetadataHealthItem(runID, candidate.entityID, "artwork", "missing", "cover",
                                                     candidate.title, assets->second, std::nullopt,
                                                     std::nullopt, artwork->confidence,
                                                     std::string(kCoverWrittenReason), artwork->source);
                    ++counts.missing;
                    continue;
                }
            }
        }

        if (isAlbum && !asked) {
            // Set before the search, so a failed one is not repeated for the album's other fields;
            // they all go on without a suggestion. Artists never get here and have no value to
            // offer.
            asked = true;
            try {
                suggestion = enrichment_->missingFieldSuggestion(candidate.entityID);
                requests.succeeded();
            } catch (const std::exception& failure) {
                requests.failedWith(failure);
            }
        }
        const auto value = valueOf(field, suggestion);
        std::optional<double> confidence;
        std::optional<std::string> source;
        // These are kept even if the suggestion lacks this particular field: with a year but no
        // genre, the genre item has no value yet still names its source and confidence.
        if (suggestion && (field == "releaseYear" || field == "genre" || field == "albumArtist")) {
            confidence = suggestion->confidence;
            source = suggestion->source;
        }

        // The test of `value` must come before the confidence, because a value exists only when
        // there is a suggestion to read from.
        if (field == "releaseYear" && settings.automaticEnrichment && settings.fillReleaseYear && value &&
            suggestion->confidence >= kAutomaticYearConfidence) {
            if (const auto year = decimal(*value)) {
                if (const auto assets = albumAssets(candidate.entityID)) {
                    ServerMetadataPatch patch;
                    patch.year = *year;
                    // Filled by the write-back and declared outside the try block, so the handler
                    // can see which files changed before a failure.
                    std::unordered_set<UUID> rewritten;
                    try {
                        metadataWriteback_->apply(assets->first, patch, std::nullopt, &rewritten);
                    } catch (...) {
                        // The files changed before the failure still need their rescan.
                        if (!rewritten.empty() && onWriteback_)
                            onWriteback_(std::set<UUID>(rewritten.begin(), rewritten.end()));
                        // Ends the whole run through the handlers in scan(), unlike a failed
                        // search, which costs only its answer.
                        throw;
                    }
                    if (onWriteback_) onWriteback_(std::set<UUID>(rewritten.begin(), rewritten.end()));
                    store_->appendMetadataHealthItem(runID, candidate.entityID, "metadata", "missing",
                                                     "releaseYear", candidate.title, assets->second,
                                                     std::nullopt, std::nullopt, suggestion->confidence,
                                                     std::string(kYearWrittenReason), suggestion->source);
                    store_->recordMetadataHealthApplied(runID);
                    ++counts.missing;
                    continue;
                }
            }
        }

        // A found value counts as missing only if its field may be filled. With genre filling off,
        // a found "Jazz" is recorded as needing attention, though the value is still stored with
        // the item.
        const bool missing = rules.fillSwitch(field) && value.has_value();
        // Only albums pass their ID; an item about an artist is stored without one and is known by
        // its title.
        store_->appendMetadataHealthItem(runID, isAlbum ? std::optional(candidate.entityID) : std::nullopt,
                                         categoryOf(field), missing ? "missing" : "needsAttention", field,
                                         candidate.title, std::nullopt, std::nullopt, value, confidence,
                                         std::string(value ? kFoundReason : kNotFoundReason), source);
        // The conditional yields the counter itself, not a copy, so exactly one of the two is
        // raised to match the status just stored.
        ++(missing ? counts.missing : counts.attention);
    }
}

} // namespace tolvar
