/*
 * Finds missing artist and album identifiers, release years and covers through a metadata provider
 * and stores the answers that score high enough. The gated background pass and the fill run walk
 * in the same order, artists before albums, so an identifier just stored for an artist already
 * helps the search for its albums. The background pass writes straight to the store, while a fill
 * run pairs each change with a snapshot of the earlier values inside one transaction. Suggestions
 * and year proposals use the same searches but only return what they found. The mutex guards the
 * gate alone, so the state can be read while a pass is under way.
 */
#include "Curation/MetadataEnrichmentService.hpp"

#include "Curation/ImageDownload.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tolvar {

namespace {

void log(const std::string& message) { ServerLog::log(ServerLog::Category::enrichment, message); }

// An absent value becomes an explicit null, so a snapshot records that the field was empty instead
// of dropping the key.
json::Json optionalText(const std::optional<std::string>& value) {
    return value ? json::Json(*value) : json::Json(nullptr);
}

template <class T> json::Json optionalValue(const std::optional<T>& value) {
    return value ? json::Json(*value) : json::Json(nullptr);
}

// Falls back to an empty object instead of throwing, because snapshot payloads are built inside a
// fill's transaction, where an exception would cut the fill short.
std::string compact(const json::Json& object) {
    try {
        return object.dump();
    } catch (const json::Json::type_error&) {
        return "{}"; // text that is not UTF-8
    }
}

// Writes the whole file or nothing: a temporary file beside the target, flushed to disk, renamed over it.
void writeFileAtomically(const std::filesystem::path& target, const std::string& bytes) {
    // The temporary file sits in the target's own folder because rename works only within one file
    // system. The random part keeps two writers of the same target apart.
    const auto temporary =
        target.parent_path() / ("." + target.filename().string() + "." + UUID::random().uuidString());
    // O_EXCL makes the call fail if the name already exists instead of writing into another file,
    // and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw std::filesystem::filesystem_error("cannot create", temporary,
                                                std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    int error = 0;
    // One write call may take fewer bytes than asked: if 4 of 10 are taken, the next turn starts
    // at offset 4 with 6 left. Empty input skips the loop and yields an empty file.
    while (written < bytes.size()) {
        const auto n = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    // The descriptor is closed even after a failed write. Its error counts only when there is no
    // earlier one, so the first cause is the one reported.
    if (::close(descriptor) != 0 && error == 0) error = errno;
    // The rename replaces an existing target in one step, so a reader sees either the old file or
    // the whole new one.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    // The cause was copied out of errno at each step, since the unlink below may overwrite errno
    // before the exception is built.
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw std::filesystem::filesystem_error("cannot write", target,
                                                std::error_code(error, std::generic_category()));
    }
}

// An unset variable and an empty one are treated alike: both leave the configuration's own contact
// in place.
std::string contactUserAgent() {
    const char* contact = std::getenv("TOLVAR_MUSICBRAINZ_CONTACT");
    MusicBrainzConfiguration configuration;
    if (contact != nullptr && *contact != '\0') configuration.contact = contact;
    return configuration.userAgent();
}

// The album's own year goes before one filled in earlier. With neither, the search runs without a
// year.
std::optional<std::int64_t> searchYear(const LibraryAlbum& album) {
    return album.releaseYear ? album.releaseYear : album.enrichedReleaseYear;
}

} // namespace

// --- Records ---

void OnlineRequestTally::failedWith(const std::exception& failure) {
    // A failure also counts as an attempt, so `failed` can never exceed `attempted`. Only the
    // latest message is kept.
    ++attempted;
    ++failed;
    lastError = failure.what();
}

// With 12 attempts and 3 failures the note starts "3 of 12 online requests failed". With 0 or 12
// failures there is none, the latter being the case that allFailed() reports.
std::optional<std::string> OnlineRequestTally::partialFailureNote() const {
    if (failed == 0 || failed == attempted) return std::nullopt;
    return std::to_string(failed) + " of " + std::to_string(attempted) +
           " online requests failed: " + lastError;
}

json::Json MetadataEnrichmentService::FillRunItem::toJSON() const {
    return json::Json{{"entityType", entityType},
                      {"entityID", entityID.uuidString()},
                      {"title", title},
                      {"fields", fields}};
}

namespace {

// The returned reference points into `j`, which must outlive it. A key that is present with a null
// value passes here and is left to the caller's reader to judge.
const json::Json& requiredMember(const json::Json& j, const char* key) {
    const auto found = j.find(key);
    if (found == j.end()) throw json::JsonError(std::string("missing key ") + key);
    return *found;
}

} // namespace

// All four keys are required, unlike in YearProposal, where some may be absent. Other keys are
// ignored, and the text of entityType is not checked against the known kinds.
MetadataEnrichmentService::FillRunItem MetadataEnrichmentService::FillRunItem::fromJSON(const json::Json& j) {
    if (!j.is_object()) throw json::JsonError("expected an object");
    FillRunItem item;
    item.entityType = json::Coding<std::string>::read(requiredMember(j, "entityType"));
    item.entityID = json::Coding<UUID>::read(requiredMember(j, "entityID"));
    item.title = json::Coding<std::string>::read(requiredMember(j, "title"));
    item.fields = json::Coding<std::vector<std::string>>::read(requiredMember(j, "fields"));
    return item;
}

// Absent values are left out instead of written as null; fromJSON reads both forms as absent.
json::Json MetadataEnrichmentService::YearProposal::toJSON() const {
    json::Json j{{"albumID", albumID.uuidString()}, {"title", title}, {"confidence", confidence}};
    if (artistName) j["artistName"] = *artistName;
    if (tagYear) j["tagYear"] = *tagYear;
    if (suggestedYear) j["suggestedYear"] = *suggestedYear;
    return j;
}

MetadataEnrichmentService::YearProposal
MetadataEnrichmentService::YearProposal::fromJSON(const json::Json& j) {
    if (!j.is_object()) throw json::JsonError("expected an object");
    // Gives null both for a missing key and for a stored null. Otherwise the pointer leads into
    // `j` and is valid only as long as `j` is.
    auto optional = [&](const char* key) -> const json::Json* {
        const auto found = j.find(key);
        return found == j.end() || found->is_null() ? nullptr : &*found;
    };
    YearProposal proposal;
    proposal.albumID = json::Coding<UUID>::read(requiredMember(j, "albumID"));
    proposal.title = json::Coding<std::string>::read(requiredMember(j, "title"));
    if (const auto* v = optional("artistName")) proposal.artistName = json::Coding<std::string>::read(*v);
    if (const auto* v = optional("tagYear")) proposal.tagYear = json::Coding<std::int64_t>::read(*v);
    if (const auto* v = optional("suggestedYear"))
        proposal.suggestedYear = json::Coding<std::int64_t>::read(*v);
    const auto& confidence = requiredMember(j, "confidence");
    // Whole numbers pass this check too, so a confidence written as 1 is read as 1.0.
    if (!confidence.is_number()) throw json::JsonError("expected a number at confidence");
    proposal.confidence = confidence.get<double>();
    return proposal;
}

// Must be given the row as it was before the fill, since a rollback writes these values back.
std::string MetadataEnrichmentService::artistSnapshotPayload(const LibraryArtist& artist) {
    return compact(json::Json{{"mbid", optionalText(artist.mbid)}, {"enrichedFlags", artist.enrichedFlags}});
}

// Holds just the fields that enrichment fills, not the album's own release year. As with artists,
// the row must be the one read before the change.
std::string MetadataEnrichmentService::albumSnapshotPayload(const LibraryAlbum& album) {
    json::Json artworkID = nullptr;
    if (album.enrichedArtworkID) artworkID = album.enrichedArtworkID->uuidString();
    return compact(json::Json{{"mbid", optionalText(album.mbid)},
                              {"enrichedReleaseYear", optionalValue(album.enrichedReleaseYear)},
                              {"enrichedArtworkID", artworkID},
                              {"enrichedFlags", album.enrichedFlags}});
}

// --- Construction and the background gate ---

MetadataEnrichmentService::MetadataEnrichmentService(
    std::shared_ptr<SQLiteLibraryStore> store, std::shared_ptr<MetadataProvider> provider,
    std::optional<std::filesystem::path> artworkCacheDirectory, Options options)
    : store_(std::move(store)), provider_(std::move(provider)),
      artworkCacheDirectory_(artworkCacheDirectory ? std::move(*artworkCacheDirectory)
                                                   : store_->artworkCacheDirectory()),
      session_(options.session ? std::move(options.session) : HTTPClient::shared()),
      coverUserAgent_(options.coverUserAgent ? std::move(*options.coverUserAgent) : contactUserAgent()),
      downloadTimeout_(options.downloadTimeout), clock_(std::move(options.clock)) {}

// The gate takes its time from here in both places, so a clock passed in the options steers the
// cooldown and the reported state together.
Date MetadataEnrichmentService::now() const { return clock_ ? clock_() : Date::now(); }

void MetadataEnrichmentService::requestEnrichment() {
    {
        // Testing and setting happen under one lock, so two threads cannot both start a pass. The
        // lock ends before the pass begins, which lets backgroundState() answer meanwhile.
        std::lock_guard lock(mutex_);
        if (isRunning_) return;
        const Date current = now();
        if (current < nextRunAt_) return;
        // The cooldown runs from the start of a pass, not its end, and a failed pass uses it up
        // too. A pass started at second 1000 bars others until 1120; if it takes 150 seconds, the
        // next may follow at once.
        nextRunAt_ = Date::fromSeconds(current.secondsSince1970 + kPassCooldown);
        isRunning_ = true;
    }
    // No exception may get past this block, or `isRunning_` would stay set and the gate would
    // refuse every later request.
    try {
        runPass();
    } catch (...) {
        // A failed pass is dropped; the next request starts again from the top of both lists.
    }
    std::lock_guard lock(mutex_);
    isRunning_ = false;
}

// Three states come out of two flags: running, dormant (a request would start a pass now), and
// neither while the cooldown lasts.
MetadataEnrichmentService::BackgroundState MetadataEnrichmentService::backgroundState() {
    std::lock_guard lock(mutex_);
    if (isRunning_) return {true, false};
    return {false, now() >= nextRunAt_};
}

void MetadataEnrichmentService::runSynchronously() { runPass(); }

// Provider and store failures inside the loops cost only the current entity; a failure to read
// either list ends the pass.
void MetadataEnrichmentService::runPass() {
    const std::string source = provider_->providerName();
    log("background pass started");
    int applied = 0;
    for (const LibraryArtist& artist : store_->artistsMissingMBID(kArtistPassLimit)) {
        // A skipped artist still takes one of the places asked for with the limit.
        if (artist.isCollectionCredit) continue;
        try {
            const auto hits = provider_->searchArtist(artist.canonicalName);
            // Only the first hit is weighed, so the provider's order decides which one that is. A
            // score equal to the threshold is accepted.
            if (hits.empty() || hits.front().score < kArtistThreshold) continue;
            // The store reports whether it changed the row, and only then is the fill counted.
            if (store_->fillArtistMBID(artist.id, hits.front().mbid, source, hits.front().score)) ++applied;
        } catch (const std::exception&) {
            // A failed search or fill skips the artist.
        }
    }
    for (const LibraryAlbum& album : store_->albumsMissingMBID(kAlbumPassLimit)) {
        if (!album.artistID) continue;
        // Declared outside the try block because the cover step below needs its release group
        // after that block has ended.
        MetadataReleaseMatch hit;
        try {
            const auto artist = store_->artist(*album.artistID);
            if (!artist) continue;
            const auto hits =
                provider_->searchRelease(album.title, artist->name, artist->mbid, searchYear(album));
            if (hits.empty() || hits.front().score < kReleaseThreshold) continue;
            hit = hits.front();
            // A false result does not end the album's turn: the cover is still tried with this
            // release group.
            if (store_->fillAlbumMetadata(album.id, hit.releaseGroupID, hit.releaseYear, source, hit.score))
                ++applied;
        } catch (const std::exception&) {
            continue;
        }
        // A separate try block, so that a failed download cannot be mistaken for a failed metadata
        // fill.
        try {
            fillAlbumCoverIfMissing(album.id, hit.releaseGroupID);
        } catch (const std::exception&) {
            // The cover step of this album ends; its metadata fill stands.
        }
    }
    log("background pass applied " + std::to_string(applied));
}

// --- Covers ---

bool MetadataEnrichmentService::fillAlbumCoverIfMissing(const UUID& albumID,
                                                        const std::string& releaseGroupID,
                                                        RunSnapshots* run) {
    // The album is read afresh because the caller's row comes from a list made earlier. Either
    // kind of artwork, the album's own or an enriched one, ends the step before any request.
    const auto album = store_->album(albumID);
    if (!album || album->artworkID || album->enrichedArtworkID) return false;
    std::vector<MetadataArtworkOffer> offers;
    try {
        // Only a failure of this look-up is swallowed. Errors from the download, the file or the
        // store go on to the caller.
        offers = provider_->artwork(releaseGroupID);
    } catch (const std::exception&) {
        return false; // a failed look-up is no offer
    }
    if (offers.empty()) return false;
    // Just the first offer is tried; if it yields no reply, the others are not asked.
    const auto reply = ImageDownload::fetch(*session_, offers.front().url, coverUserAgent_, downloadTimeout_);
    if (!reply) return false;

    const auto* header = reply->header("content-type");
    // Without a header the image is taken for JPEG. The extension is png when the type contains
    // that text, as "image/png" does, and jpg otherwise.
    const std::string mimeType = header ? *header : "image/jpeg";
    const std::string extension = mimeType.find("png") != std::string::npos ? "png" : "jpg";
    // The name depends only on the album and the extension, so a repeated download replaces the
    // earlier file. The store receives this relative path, not the full one.
    const std::string relativePath = "enriched/" + albumID.uuidString() + "-cover." + extension;
    const auto target = artworkCacheDirectory_ / relativePath;
    files::createPrivateDirectories(target.parent_path());
    // The file is complete before the store hears of it, so a stored path does not point at a
    // cover still being written.
    writeFileAtomically(target, reply->body);

    const auto byteCount = static_cast<std::int64_t>(reply->body.size());
    const std::string source = provider_->providerName();
    if (run == nullptr)
        return store_->fillAlbumArtwork(albumID, mimeType, relativePath, byteCount, source, kCoverConfidence);
    // The download and the file write are already over, so the transaction spans no network wait.
    // The row is read inside it, before the fill, so the snapshot holds exactly what the fill
    // replaces.
    return store_->transaction([&] {
        const auto before = store_->album(albumID);
        if (!store_->fillAlbumArtwork(albumID, mimeType, relativePath, byteCount, source, kCoverConfidence))
            return false;
        snapshotAlbum(before, *run);
        return true;
    });
}

// --- Fill runs ---

void MetadataEnrichmentService::snapshotArtist(const std::optional<LibraryArtist>& artist,
                                               RunSnapshots& run) {
    // The insert reports false for an artist already in the set, so a second change in the same
    // run cannot overwrite the original values.
    if (!artist || !run.artists.insert(artist->id).second) return;
    store_->insertMetadataSnapshot(run.runID, "artist", artist->id, artistSnapshotPayload(*artist));
}

void MetadataEnrichmentService::snapshotAlbum(const std::optional<LibraryAlbum>& album, RunSnapshots& run) {
    // When a run fills an album's identifier and then its cover, this is called twice. The second
    // call stops here, so the snapshot shows the album before both changes.
    if (!album || !run.albums.insert(album->id).second) return;
    store_->insertMetadataSnapshot(run.runID, "album", album->id, albumSnapshotPayload(*album));
}

std::vector<MetadataEnrichmentService::FillRunItem>
MetadataEnrichmentService::runFillPassWithSnapshots(const UUID& runID, int artistLimit, int albumLimit,
                                                    std::vector<FillRunItem>* applied,
                                                    OnlineRequestTally* tally) {
    OnlineRequestTally ownTally;
    // Counting goes straight into the caller's tally when there is one, so the figures survive an
    // exception.
    auto& requests = tally ? *tally : ownTally;
    // The first 8 characters of the run's ID are enough to link its log lines.
    const std::string prefix = runID.uuidString().substr(0, 8);
    const std::string source = provider_->providerName();
    log("fill run " + prefix + " started");
    RunSnapshots run{runID, {}, {}};
    std::vector<FillRunItem> ownItems;
    // Entries the caller's vector already held also appear in the returned copy and in the logged
    // count.
    auto& items = applied ? *applied : ownItems;

    for (const LibraryArtist& artist : store_->artistsMissingMBID(artistLimit)) {
        if (artist.isCollectionCredit) continue;
        std::vector<MetadataArtistMatch> hits;
        // The try block covers the provider call alone, so the tally counts online failures only.
        // Unlike in the background pass, a store error ends the run.
        try {
            hits = provider_->searchArtist(artist.canonicalName);
            requests.succeeded();
        } catch (const std::exception& failure) {
            requests.failedWith(failure);
            continue;
        }
        // A weak or empty answer still counted as a successful request above; the tally measures
        // reachability, not matches.
        if (hits.empty() || hits.front().score < kArtistThreshold) continue;
        // The snapshot is written with the change, so a run that fails later stays restorable.
        const bool filled = store_->transaction([&] {
            // Read in the same transaction and ahead of the fill, since afterwards the old values
            // would be gone.
            const auto before = store_->artist(artist.id);
            if (!store_->fillArtistMBID(artist.id, hits.front().mbid, source, hits.front().score))
                return false;
            snapshotArtist(before, run);
            return true;
        });
        // Added only after the transaction has returned, so the list names no artist whose change
        // was not carried through.
        if (filled) items.push_back(FillRunItem{"artist", artist.id, artist.name, {"mbid"}});
    }

    for (const LibraryAlbum& album : store_->albumsMissingMBID(albumLimit)) {
        if (!album.artistID) continue;
        // Read from the store at this point, so the search uses an identifier that the artist loop
        // above may just have filled in.
        const auto artist = store_->artist(*album.artistID);
        if (!artist) continue;
        std::vector<MetadataReleaseMatch> hits;
        try {
            hits = provider_->searchRelease(album.title, artist->name, artist->mbid, searchYear(album));
            requests.succeeded();
        } catch (const std::exception& failure) {
            requests.failedWith(failure);
            continue;
        }
        if (hits.empty() || hits.front().score < kReleaseThreshold) continue;
        // Refers into `hits`, which therefore has to stay unchanged until the album's turn ends.
        const auto& hit = hits.front();
        const bool filled = store_->transaction([&] {
            const auto before = store_->album(album.id);
            if (!store_->fillAlbumMetadata(album.id, hit.releaseGroupID, hit.releaseYear, source, hit.score))
                return false;
            snapshotAlbum(before, run);
            return true;
        });
        std::vector<std::string> fields;
        if (filled) {
            fields.emplace_back("mbid");
            if (hit.releaseYear) fields.emplace_back("releaseYear");
        }
        // Tried even when the metadata fill changed nothing. It uses a transaction of its own, and
        // passing the run makes it take a snapshot if the album has none yet.
        if (fillAlbumCoverIfMissing(album.id, hit.releaseGroupID, &run)) fields.emplace_back("cover");
        if (!fields.empty()) items.push_back(FillRunItem{"album", album.id, album.title, std::move(fields)});
    }

    log("fill run " + prefix + " applied " + std::to_string(items.size()));
    return items;
}

// --- Suggestions and year proposals ---

std::optional<MetadataReleaseMatch> MetadataEnrichmentService::firstReleaseHit(const LibraryAlbum& album,
                                                                               bool withYear) {
    if (!album.artistID) return std::nullopt;
    const auto artist = store_->artist(*album.artistID);
    if (!artist) return std::nullopt;
    // The score is not checked here; each caller applies its own threshold.
    const auto hits = provider_->searchRelease(album.title, artist->name, artist->mbid,
                                               withYear ? searchYear(album) : std::nullopt);
    if (hits.empty()) return std::nullopt;
    return hits.front();
}

std::optional<MetadataEnrichmentService::MissingFieldSuggestion>
MetadataEnrichmentService::missingFieldSuggestion(const UUID& albumID) {
    const auto album = store_->album(albumID);
    if (!album) return std::nullopt;
    const auto hit = firstReleaseHit(*album, false);
    // Stricter than the fill passes: a hit scoring 0.65 is above their 0.6 and would be stored
    // there, but is not offered here.
    if (!hit || hit->score < kSuggestionThreshold) return std::nullopt;
    return MissingFieldSuggestion{hit->releaseYear, hit->genre, hit->artistName, hit->score,
                                  provider_->providerName()};
}

std::optional<MetadataEnrichmentService::ArtworkSuggestion>
MetadataEnrichmentService::artworkSuggestion(const UUID& albumID) {
    const auto album = store_->album(albumID);
    if (!album) return std::nullopt;
    const auto hit = firstReleaseHit(*album, false);
    if (!hit || hit->score < kSuggestionThreshold) return std::nullopt;
    // A failure here reaches the caller, whereas the cover fill treats it as no offer.
    const auto offers = provider_->artwork(hit->releaseGroupID);
    if (offers.empty()) return std::nullopt;
    auto reply = ImageDownload::fetch(*session_, offers.front().url, MusicBrainzProvider::kProductUserAgent,
                                      downloadTimeout_);
    if (!reply) return std::nullopt;
    // The image is handed over in memory; neither the cache folder nor the store is touched.
    return ArtworkSuggestion{std::move(reply->body), hit->score, provider_->providerName()};
}

std::vector<MetadataEnrichmentService::YearProposal>
MetadataEnrichmentService::proposeYearCorrections(int limit, OnlineRequestTally* tally,
                                                  const std::function<void()>& beforeSearch) {
    std::vector<YearProposal> proposals;
    for (const LibraryAlbum& album : store_->albumsWithLocalYear(limit)) {
        if (!album.artistID) continue;
        const auto artist = store_->artist(*album.artistID);
        if (!artist) continue;
        // Called outside the try block below, so an exception from it leaves the whole walk and is
        // not counted as a failed search.
        if (beforeSearch) beforeSearch();
        std::vector<MetadataReleaseMatch> hits;
        try {
            // The year is left out of the search because it is the very value in question and must
            // not steer the answer.
            hits = provider_->searchRelease(album.title, artist->name, artist->mbid, std::nullopt);
            if (tally) tally->succeeded();
        } catch (const std::exception& failure) {
            if (tally) tally->failedWith(failure);
            continue;
        }
        if (hits.empty()) continue;
        const auto& hit = hits.front();
        // An album tagged 2011 whose hit says 1994 with score 0.8 gives a proposal; a hit saying
        // 2011, or one scoring 0.5, gives none.
        if (hit.score < kReleaseThreshold || !hit.releaseYear || hit.releaseYear == album.releaseYear)
            continue;
        proposals.push_back(
            YearProposal{album.id, album.title, artist->name, album.releaseYear, hit.releaseYear, hit.score});
    }
    return proposals;
}

} // namespace tolvar
