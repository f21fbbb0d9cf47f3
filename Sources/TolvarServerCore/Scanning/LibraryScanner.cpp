#include "Scanning/LibraryScanner.hpp"

#include "Model/DiscFolders.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/Text.hpp"
#include "Scanning/DirectoryArtworkResolver.hpp"
#include "Scanning/LibraryScannerInternals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

namespace tolvar {

using namespace scanner_detail;

namespace {

constexpr double kUnchangedTolerance = 0.001;
constexpr auto kGateWaitStep = std::chrono::milliseconds(50);
constexpr std::int64_t kReservedPendingCapacity = 4096;
// Listed entries whose statuses the walk reads ahead of handling them: the state a probe is checked
// against is read shortly before the probe, as when each status was read on its own.
constexpr std::size_t kStatusReadAhead = 2048;
constexpr std::size_t kFirstStatusStretch = 16;
constexpr const char* kReadQueueLabel = "app.tolvar.server.scanner.metadata";

bool isUnchanged(const LibraryAssetFileState& known, const LibraryAssetFileState& now) {
    return known.byteCount == now.byteCount &&
           std::fabs(known.modificationDate.secondsSince1970 - now.modificationDate.secondsSince1970) <
               kUnchangedTolerance;
}

// Tags that a read really produced carry technical data (every probed audio stream has a codec). A
// cache entry without any comes from a read that failed (tool missing, time-out, bad reply): such a file
// is read again instead of keeping its empty result for ever.
bool isTrustedCacheEntry(const ParsedAudioMetadata& metadata) {
    return metadata.technical && !metadata.technical->isEmpty();
}

// The lower-cased extension of the last path component (ASCII letters only are folded: every audio
// and cue extension is ASCII, and AudioContainer folds any case itself).
std::string lowercasedExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= path.size())
        return {};
    if (dot == (slash == std::string::npos ? 0 : slash + 1)) return {}; // ".name" has no extension
    std::string extension = path.substr(dot + 1);
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::optional<AudioContainer> audioContainer(const std::string& extension) {
    if (extension.empty() || extension.size() > 6) return std::nullopt;
    return AudioContainer::fromPathExtension(extension);
}

LibraryAssetFileState stateOf(const LibraryScanner::FileStatus& status) {
    return {status.byteCount.value_or(0), status.modificationDate.value_or(Date::distantPast())};
}

struct PendingAudioInput {
    std::string url;
    std::string relativePath;
    LibraryAssetFileState state;
    AudioContainer container;
    std::int64_t byteCount = 0;
    // The trusted cache entry of an unchanged file and its remembered modification date; both
    // live in the scanner's state, which outlives the scan.
    const ParsedAudioMetadata* cachedMetadata = nullptr;
    const Date* knownModificationDate = nullptr;
};

// One file's tag read, queued for a work item; its batch's group counts it until it is done.
struct ReadJob {
    std::string url;
    std::string relativePath;
    AudioContainer container;
    std::shared_ptr<DispatchGroup> group;
};

// Shared with the tag-read work items of one scan. `lock` guards everything else.
struct ScanBox {
    std::mutex lock;
    std::unordered_map<std::string, ParsedAudioMetadata> metadataByPath;
    std::int64_t processedCount = 0;
    std::int64_t readCount = 0;
    std::map<std::string, std::int64_t> replacementFieldCounts;
    // Files whose tags could not be read because they could not be opened.
    std::unordered_set<std::string> unopenedPaths;
};

// Lets at most the provider's current limit of tag reads run at once; the limit is asked again at every
// wake-up, so a lowered limit holds back new reads at once and a raised one frees waiting reads within
// one wait step.
// Any thread: `mutex_` guards `active_`.
class DynamicReadGate {
public:
    explicit DynamicReadGate(std::function<int()> limitProvider) : limitProvider_(std::move(limitProvider)) {}

    void enter() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (active_ < std::max(1, limitProvider_())) break;
            condition_.wait_for(lock, kGateWaitStep);
        }
        ++active_;
    }

    void leave() {
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::function<int()> limitProvider_;
    int active_ = 0;
};

std::vector<std::string> replacementFields(const std::optional<ParsedAudioMetadata>& metadata) {
    std::vector<std::string> fields;
    if (!metadata) return fields;
    const std::pair<const char*, const std::optional<std::string>*> candidates[] = {
        {"title", &metadata->title},           {"performer", &metadata->performer},
        {"albumTitle", &metadata->albumTitle}, {"albumArtist", &metadata->albumArtist},
        {"genre", &metadata->genre},
    };
    for (const auto& [name, value] : candidates)
        if (MetadataNormalizer::containsReplacementCharacter(*value)) fields.emplace_back(name);
    return fields;
}

// Random (version 4) identifiers for the many assets and tracks of one scan, drawn from the secure
// source a few kilobytes at a time instead of one call per identifier. One thread.
class IdentifierSource {
public:
    UUID next() {
        if (used_ == buffer_.size()) {
            crypto::secureRandomBytes(buffer_.data(), buffer_.size());
            used_ = 0;
        }
        UUID id;
        std::memcpy(id.bytes.data(), buffer_.data() + used_, id.bytes.size());
        used_ += id.bytes.size();
        id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
        id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
        return id;
    }

private:
    std::array<std::uint8_t, 16 * 256> buffer_{};
    std::size_t used_ = buffer_.size();
};

LogicalTrack regularTrack(const PhysicalAsset& asset, const ParsedAudioMetadata* tags,
                          IdentifierSource& ids) {
    LogicalTrack track;
    track.id = ids.next();
    track.assetID = asset.id;
    if (tags != nullptr) {
        track.discNumber = tags->discNumber.value_or(0);
        track.trackNumber = tags->trackNumber.value_or(0);
        track.title = tags->title.value_or("");
        track.performer = tags->performer;
        track.albumTitle = tags->albumTitle;
        track.albumArtist = tags->albumArtist;
        track.releaseYear = tags->releaseYear;
        track.genre = tags->genre;
    }
    // A disc tag wins; without one (0 is stored for none), a disc folder names the disc.
    if (track.discNumber == 0) track.discNumber = folderDiscNumber(asset.relativePath).value_or(0);
    track.segmentStartSeconds = 0;
    track.isVirtual = false;
    return track;
}

// Asset indexes ordered by relative path (code-point order of the NFC forms), stable.
std::vector<std::size_t> orderByRelativePath(const std::vector<PhysicalAsset>& assets) {
    std::vector<std::string> keys;
    keys.reserve(assets.size());
    for (const auto& asset : assets)
        keys.push_back(text::isASCII(asset.relativePath) ? asset.relativePath
                                                         : text::nfc(asset.relativePath));
    std::vector<std::size_t> order(assets.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

std::string rootRelative(const std::string& path, const std::string& rootPath) {
    // Entries come from walking the standardised root, so the prefix test is all that is needed;
    // under the root "/" every path stays absolute, as relativePath(of:under:) has it.
    if (rootPath != "/" && path.size() > rootPath.size() + 1 &&
        path.compare(0, rootPath.size(), rootPath) == 0 && path[rootPath.size()] == '/')
        return path.substr(rootPath.size() + 1);
    return LibraryScanner::relativePath(path, rootPath);
}

bool entryExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Tells whether a symbolic link leads outside the root, by real locations (links resolved).
// One scan's thread.
class LinkCheck {
public:
    explicit LinkCheck(std::string rootPath) : rootPath_(std::move(rootPath)) {}

    bool leadsOutside(const std::string& path) {
        if (!realRootPrefix_) {
            auto root = realPath(rootPath_).value_or(rootPath_);
            realRootPrefix_ = root == "/" ? root : root + "/";
        }
        const auto target = realPath(path);
        if (!target) return false; // a dangling link is no file; the status read passes it over
        return target->size() <= realRootPrefix_->size() ||
               target->compare(0, realRootPrefix_->size(), *realRootPrefix_) != 0;
    }

private:
    static std::optional<std::string> realPath(const std::string& path) {
        const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real) return std::nullopt;
        return std::string(real.get());
    }

    std::string rootPath_;
    std::optional<std::string> realRootPrefix_;
};

// True when a file whose tags could not be read cannot even be opened (no permission, I/O error, its
// folder or root gone): its stored state is kept rather than replaced by an empty read. Only a file
// gone from a folder still there is read as deleted.
bool cannotBeOpened(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return !goneFromPresentFolder(path);
    ::close(descriptor);
    return false;
}

struct Target {
    std::string path;
    bool isFile = false;
};

void listRoot(const std::string& rootPath, LibraryScanner::RootInventory& into) {
    into.rootPath = rootPath;
    enumerate(
        rootPath,
        [&](const std::string& path, EntryKind kind) {
            ++into.entryCount;
            const auto extension = lowercasedExtension(path);
            const bool isCue = extension == "cue";
            if (isCue || audioContainer(extension))
                into.entries.push_back({path, kind, isCue, false, std::nullopt});
            else if (LibraryScanner::namesCoverImage(path))
                into.entries.push_back({path, kind, false, true, std::nullopt});
        },
        [&](const std::string& folder) { into.unreadableFolders.push_back(folder); });
}

// Reads the statuses of the listed entries at `indexes` in runs; one that went unanswered stays
// unread, so that it is asked again.
void readListedStatuses(LibraryScanner::RootInventory& listing, const std::vector<std::size_t>& indexes) {
    std::vector<std::string> paths;
    paths.reserve(indexes.size());
    for (const auto index : indexes)
        paths.push_back(listing.entries[index].path);
    auto statuses = readStatuses(std::move(paths), LibraryScanner::kStatusTimeLimit);
    for (std::size_t i = 0; i < indexes.size(); ++i)
        if (statuses[i].outcome != StatusOutcome::unseen)
            listing.entries[indexes[i]].status = std::move(statuses[i]);
}

std::string standardizedRoot(const std::filesystem::path& root) {
    return standardizedPath(root.is_absolute() ? root.string() : std::filesystem::absolute(root).string());
}

} // namespace

LibraryScanner::LibraryScanner(std::shared_ptr<const AudioMetadataReading> metadataReader)
    : metadataReader_(std::move(metadataReader)), knownAssets_(std::make_shared<KnownAssets>()),
      metadataCache_(std::make_shared<MetadataCache>()), cueSheets_(std::make_shared<CueSheetStates>()),
      coverImages_(std::make_shared<CueSheetStates>()), cueBackedPaths_(std::make_shared<CueBackedPaths>()),
      metadataReadQueue_(std::make_shared<ConcurrentQueue>(kReadQueueLabel)) {}

bool LibraryScanner::namesCoverImage(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // Hidden entries are never listed, nor taken for covers.
    if (name.empty() || name.front() == '.' || dot == std::string_view::npos) return false;
    return DirectoryArtworkResolver::mimeType(name.substr(dot + 1)).has_value();
}

LibraryScanner LibraryScanner::withIncrementalState(KnownAssets knownAssets, MetadataCache metadataCache,
                                                    ProgressCallback onProgress, CueSheetStates cueSheets,
                                                    CueBackedPaths cueBackedPaths) const {
    LibraryScanner copy(metadataReader_);
    copy.knownAssets_ = std::make_shared<const KnownAssets>(std::move(knownAssets));
    copy.metadataCache_ = std::make_shared<const MetadataCache>(std::move(metadataCache));
    CueSheetStates coverImages;
    for (auto entry = cueSheets.begin(); entry != cueSheets.end();) {
        if (!namesCoverImage(entry->first)) {
            ++entry;
            continue;
        }
        coverImages.insert(*entry);
        entry = cueSheets.erase(entry);
    }
    copy.cueSheets_ = std::make_shared<const CueSheetStates>(std::move(cueSheets));
    copy.coverImages_ = std::make_shared<const CueSheetStates>(std::move(coverImages));
    copy.cueBackedPaths_ = std::make_shared<const CueBackedPaths>(std::move(cueBackedPaths));
    copy.onProgress_ = std::move(onProgress);
    return copy;
}

struct LibraryScanner::LazyMetadataCache {
    std::mutex mutex;
    MetadataCacheLoader load;
    std::shared_ptr<const MetadataCache> loaded; // guarded by `mutex`
};

LibraryScanner LibraryScanner::withLazyIncrementalState(KnownAssets knownAssets,
                                                        UntrustedPaths untrustedPaths,
                                                        MetadataCacheLoader loadMetadataCache,
                                                        ProgressCallback onProgress, CueSheetStates cueSheets,
                                                        CueBackedPaths cueBackedPaths) const {
    auto copy = withIncrementalState(std::move(knownAssets), {}, std::move(onProgress), std::move(cueSheets),
                                     std::move(cueBackedPaths));
    copy.untrustedPaths_ = std::make_shared<const UntrustedPaths>(std::move(untrustedPaths));
    copy.lazyMetadataCache_ = std::make_shared<LazyMetadataCache>();
    copy.lazyMetadataCache_->load = std::move(loadMetadataCache);
    return copy;
}

LibraryScanner LibraryScanner::narrowingToSoleChange() const {
    auto copy = *this;
    copy.narrowsToSoleChange_ = true;
    return copy;
}

std::shared_ptr<const LibraryScanner::MetadataCache> LibraryScanner::loadedMetadataCache() const {
    if (!lazyMetadataCache_) return metadataCache_;
    std::lock_guard lock(lazyMetadataCache_->mutex);
    if (!lazyMetadataCache_->loaded)
        lazyMetadataCache_->loaded = std::make_shared<const MetadataCache>(
            lazyMetadataCache_->load ? lazyMetadataCache_->load() : MetadataCache{});
    return lazyMetadataCache_->loaded;
}

namespace {

// One run of `scanIncremental`: its inputs, the state its steps share, and the steps in the order
// they run. One scan's thread, except the tag reads (see `startRead`).
class IncrementalScan {
public:
    struct Inputs {
        const LibraryScanner::KnownAssets& knownAssets;
        // Replaced by the loaded cache after the fast path when the cache is lazy.
        const LibraryScanner::MetadataCache* metadataCache;
        // Set when the tag cache is lazy: what the fast path asks instead of the cache.
        const LibraryScanner::UntrustedPaths* untrustedPaths;
        const LibraryScanner::CueSheetStates& knownCueSheets;
        const LibraryScanner::CueSheetStates& knownCoverImages;
        const LibraryScanner::CueBackedPaths& cueBackedPaths;
        const std::shared_ptr<const AudioMetadataReading>& metadataReader;
        ConcurrentQueue& readQueue;
        const LibraryScanner::ProgressCallback& onProgress;
        const LibraryScanner::BatchCallback& onBatch;
        UUID rootID;
        int metadataReadConcurrency;
        std::int64_t batchSize;
    };

    IncrementalScan(Inputs inputs, std::string rootPath, std::function<int()> readLimit)
        : in_(std::move(inputs)), rootPath_(std::move(rootPath)), links_(rootPath_),
          gate_(std::move(readLimit)), batchSize_(std::max<std::int64_t>(1, in_.batchSize)) {
        pending_.reserve(static_cast<std::size_t>(std::min(batchSize_, kReservedPendingCapacity)));
    }

    // Reads still under way (the scan ended by an error) and work items not yet stopped refer to
    // this scan: they finish first.
    ~IncrementalScan() {
        pendingReads_->wait();
        if (readingReads_) readingReads_->wait();
        std::unique_lock lock(readJobsMutex_);
        readWorkersStopped_.wait(lock, [this] { return readWorkers_ == 0; });
    }
    IncrementalScan(const IncrementalScan&) = delete;
    IncrementalScan& operator=(const IncrementalScan&) = delete;

    // The files to look at: the whole root, or the scopes' files and folders.
    void chooseTargets(const std::optional<std::vector<LibraryAffectedScope>>& scopes) {
        wholeRoot_ = !scopes || scopes->empty() ||
                     std::any_of(scopes->begin(), scopes->end(), [](const LibraryAffectedScope& scope) {
                         return scope.kind == LibraryAffectedScope::Kind::full;
                     });
        if (wholeRoot_) {
            targets_.push_back({rootPath_, false});
            return;
        }
        for (const auto& scope : *scopes)
            targets_.push_back({standardizedPath(rootPath_ + "/" + scope.relativePath),
                                scope.kind == LibraryAffectedScope::Kind::file});
    }

    // Takes over an inventory of the whole root taken before the scan. Without known files the
    // statuses are dropped: a first scan reads each one shortly before the probe it is checked
    // against, not at the start of a long scan.
    void adoptInventory(const std::shared_ptr<LibraryScanner::RootInventory>& inventory) {
        if (!wholeRoot_ || !inventory || inventory->rootPath != rootPath_) return;
        listing_ = std::move(*inventory);
        *inventory = {};
        if (in_.knownAssets.empty())
            for (auto& entry : listing_.entries)
                entry.status.reset();
        listedEntries_ = listing_.entryCount;
    }

    void useMetadataCache(const LibraryScanner::MetadataCache& cache) { in_.metadataCache = &cache; }

    bool fastPathAllowed(const std::optional<std::vector<LibraryAffectedScope>>& scopes) const {
        return (!scopes || (wholeRoot_ && !scopes->empty())) && !in_.knownAssets.empty();
    }

    // The unchanged fast path: every audio file matches its remembered state and cached tags (or,
    // for a file cut by a sheet, its remembered technical data), and the cue sheets are exactly those
    // the last whole-root scan linked, each with its remembered size and time (a sheet added, changed
    // or removed beside unchanged audio must be seen). True when nothing changed.
    // With `allowSoleChange`, a single known audio file whose state changed, with nothing else
    // changed, is named by `soleChange`: the same audio files and cue sheets, every other file as the
    // fast path accepts it, no sheet cutting the file (the sheets and the set of files are those of the
    // last scan, so each sheet links the file it linked then), and nothing the whole pass would
    // report. A scan of that file alone then gives what the whole pass would commit.
    // What the fast path listed and read stays for the walk when it finds a change.
    bool inventoryUnchanged(bool allowSoleChange) {
        if (!listedEntries_) listWholeRoot();
        bool narrowable = allowSoleChange && listing_.unreadableFolders.empty();
        std::vector<std::size_t> sheets;
        std::vector<std::size_t> covers;
        std::vector<std::size_t> audio;
        audio.reserve(listing_.entries.size());
        for (std::size_t index = 0; index < listing_.entries.size(); ++index) {
            const auto& entry = listing_.entries[index];
            if (entry.isCoverImage) {
                if (text::isValidUTF8(entry.path)) covers.push_back(index);
            } else if (entry.isCue) {
                // A sheet the last scan did not link ends the fast path before any status is read.
                if (in_.knownCueSheets.empty() || !text::isValidUTF8(entry.path)) return false;
                sheets.push_back(index);
            } else if (text::isValidUTF8(entry.path) &&
                       !(entry.kind == EntryKind::link && links_.leadsOutside(entry.path))) {
                audio.push_back(index);
            } else {
                narrowable = false; // the whole pass reports such a name
            }
        }
        readUnreadStatuses(sheets);
        readUnreadStatuses(covers);
        readUnreadStatuses(audio);
        std::size_t sheetsMatched = 0;
        if (!sheetsUnchanged(sheets, sheetsMatched) || !coverImagesUnchanged(covers)) return false;
        std::optional<std::string> changed;
        if (audioUnchanged(audio, sheetsMatched, narrowable ? &changed : nullptr) != in_.knownAssets.size())
            return false;
        if (!changed) return true;
        soleChange_ = std::move(changed);
        return false;
    }

    const std::optional<std::string>& soleChange() const { return soleChange_; }

    // After a scan of the sole changed file: true when the file stayed as it was read. One that
    // changed again or went away is left to the whole pass.
    bool readStably() const { return dropped_.empty() && revertedPaths_.empty() && assets_.size() == 1; }

    // The inventory total, for progress reports only. The fast path's listing covers the one target,
    // the whole root.
    void countInventory() {
        if (!in_.onProgress) return;
        if (wholeRoot_ && !listedEntries_) listWholeRoot();
        if (listedEntries_) {
            total_ = *listedEntries_;
            return;
        }
        for (const auto& target : targets_) {
            if (target.isFile)
                total_ += entryExists(target.path) ? 1 : 0;
            else
                enumerate(target.path, [&](const std::string&, EntryKind) { ++total_; });
        }
    }

    // The walk: every audio file and cue sheet of the targets, audio files read in batches. After the
    // fast path it goes over that listing of the whole root (the one target) and the statuses it read.
    void walk() {
        mayOverlap_ = targets_.size() > 1;
        const auto visit = [this](const std::string& path, EntryKind kind) { handleEntry(path, kind); };
        std::vector<std::string> unreadableFolders;
        if (wholeRoot_) {
            if (!listedEntries_) listWholeRoot();
            // The first stretches are short, so that the first probes start at once.
            std::size_t stretch = kFirstStatusStretch;
            for (std::size_t start = 0; start < listing_.entries.size();
                 start += stretch, stretch = std::min(2 * stretch, kStatusReadAhead)) {
                const auto end = std::min(listing_.entries.size(), start + stretch);
                // Statuses the fast path did not read are read a stretch ahead of the entries, in
                // runs; links and names that are not UTF-8 are left to the checks of `handleEntry`.
                std::vector<std::size_t> unread;
                for (auto index = start; index < end; ++index)
                    if (!listing_.entries[index].status && listing_.entries[index].kind != EntryKind::link &&
                        text::isValidUTF8(listing_.entries[index].path))
                        unread.push_back(index);
                readListedStatuses(listing_, unread);
                for (auto index = start; index < end; ++index) {
                    const auto& entry = listing_.entries[index];
                    handleEntry(entry.path, entry.kind, entry.status ? &*entry.status : nullptr);
                }
            }
            unreadableFolders = std::move(listing_.unreadableFolders);
            listing_ = {};
        } else {
            for (const auto& target : targets_) {
                if (target.isFile) {
                    struct stat status {};
                    if (::lstat(target.path.c_str(), &status) == 0)
                        visit(target.path, S_ISLNK(status.st_mode) ? EntryKind::link : EntryKind::other);
                } else {
                    enumerate(target.path, visit,
                              [&](const std::string& folder) { unreadableFolders.push_back(folder); });
                }
            }
        }
        closeBatch();
        finishBatch();
        keepFilesOfUnreadableFolders(unreadableFolders);
        carryForwardUnseenFiles();
    }

    // Tag-encoding diagnostics, then the cue sheets read, parsed and linked to their files.
    void linkCueSheets() {
        {
            std::lock_guard lock(box_.lock);
            for (const auto& [key, count] : box_.replacementFieldCounts)
                diagnostics_.push_back("[METADATA_ENCODING] stage=reader output=replacementCharacter field=" +
                                       key + " count=" + std::to_string(count));
        }
        cue_ = runCuePass(rootPath_, std::move(cuePaths_), assetsByPath_);
        diagnostics_.insert(diagnostics_.end(), cue_.diagnostics.begin(), cue_.diagnostics.end());
    }

    // Stability re-check: a file that changed while it was read must not be stored with a stale
    // state. One that is gone is dropped; one that changed or did not answer keeps its known state and
    // cached tags when it has them (dropping it would delete it and give it new identifiers next time).
    // Files served from the tag cache were not read, so there is nothing their state could have
    // gone stale against; only the files read this time are looked at again.
    void checkStability() {
        order_ = orderByRelativePath(assets_);
        std::vector<std::size_t> recheck;
        std::vector<std::string> paths;
        for (const auto index : order_) {
            if (!readThisTime_[index]) continue;
            const auto& relative = assets_[index].relativePath;
            recheck.push_back(index);
            // Outside the root (or under "/") the relative path is the absolute one.
            paths.push_back(!relative.empty() && relative.front() == '/' ? relative
                                                                         : rootPath_ + "/" + relative);
        }
        const auto statuses = readStatuses(paths, LibraryScanner::kStatusTimeLimit);
        for (std::size_t position = 0; position < recheck.size(); ++position) {
            const auto index = recheck[position];
            auto& asset = assets_[index];
            const auto& before = statesRead_[index];
            const auto& now = statuses[position];
            const bool nowRegular =
                now.outcome == StatusOutcome::read && now.status.isRegularFile.value_or(false);
            const bool stable = nowRegular && before == stateOf(now.status);
            if (stable) continue;
            diagnostics_.push_back("Skipped unstable file during scan: " + asset.relativePath);
            const auto known = in_.knownAssets.find(asset.relativePath);
            // A failed re-check means deleted only when the file's folder is still there: a root or
            // folder that went away (an unplugged drive) says nothing about its files.
            const bool gone =
                (now.outcome == StatusOutcome::failed && goneFromPresentFolder(paths[position])) ||
                (now.outcome == StatusOutcome::read && !nowRegular);
            if (gone || known == in_.knownAssets.end()) {
                dropped_.insert(asset.id);
                continue;
            }
            asset.byteCount = known->second.byteCount;
            asset.modificationDate = known->second.modificationDate;
            asset.technical = cachedTechnical(asset.relativePath);
            revertedPaths_.insert(asset.relativePath);
        }
        // Files that went away since are not reported as unread.
        for (const auto& path : unreadFiles_)
            if (const auto asset = assetsByPath_.find(path);
                asset != assetsByPath_.end() && dropped_.count(asset->second.id) == 0)
                diagnostics_.push_back("Could not read audio file during scan: " + path);
        diagnostics_.insert(diagnostics_.end(), skippedNameDiagnostics_.begin(),
                            skippedNameDiagnostics_.end());
    }

    // A sheet whose folder vanished (as its status was read, or as it was read) fails the scan; the
    // root itself was confirmed before.
    void confirmCueSheets() const {
        const auto& vanished = !vanishedCueSheets_.empty() ? vanishedCueSheets_ : cue_.vanishedSheets;
        if (!vanished.empty()) {
            const auto& sheet = vanished.front();
            const auto slash = sheet.rfind('/');
            throw LibraryScanner::ScanError::folderVanished(
                slash == std::string::npos ? sheet : sheet.substr(0, slash));
        }
    }

    // Tracks: the virtual ones first, then one regular track per asset that no sheet cuts.
    LibraryScanResult result() {
        LibraryScanResult result;
        for (auto& track : cue_.virtualTracks)
            if (dropped_.count(track.assetID) == 0) result.logicalTracks.push_back(std::move(track));
        result.assets.reserve(assets_.size());
        for (const auto index : order_) {
            const auto& asset = assets_[index];
            if (dropped_.count(asset.id) != 0) continue;
            if (cue_.cueBackedAssetIDs.count(asset.id) == 0) {
                const ParsedAudioMetadata* tags = nullptr;
                const bool reverted = revertedPaths_.count(asset.relativePath) != 0;
                if (const auto fresh = freshTags_.find(asset.relativePath);
                    !reverted && fresh != freshTags_.end())
                    tags = &fresh->second;
                else if (const auto cached = in_.metadataCache->find(asset.relativePath);
                         cached != in_.metadataCache->end())
                    tags = &cached->second;
                result.logicalTracks.push_back(regularTrack(asset, tags, ids_));
            }
            result.assets.push_back(asset);
        }
        result.diagnostics = std::move(diagnostics_);
        result.isUnchanged = false;
        result.pathsWithoutPicture = std::move(withoutPicture_);
        // Only sheets that linked cleanly are remembered: one with a diagnostic keeps the root on the
        // full pass, which reports it again.
        for (const auto& path : cue_.linkedCuePaths)
            if (const auto state = cueStates_.find(rootRelative(path, rootPath_)); state != cueStates_.end())
                result.cueSheetStates.insert(*state);
        // Only a walk of the whole root saw every image.
        if (wholeRoot_) {
            result.changedCoverFolders = changedCoverFolders();
            result.coverImageStates = std::move(coverImages_);
        }
        return result;
    }

private:
    // --- Fast path ---

    void listWholeRoot() {
        listing_.entries.reserve(in_.knownAssets.size() + in_.knownCueSheets.size());
        listRoot(rootPath_, listing_);
        listedEntries_ = listing_.entryCount;
    }

    // Reads the statuses of the listed entries at `indexes` not read yet.
    void readUnreadStatuses(std::vector<std::size_t> indexes) {
        std::erase_if(indexes, [&](std::size_t index) { return listing_.entries[index].status.has_value(); });
        readListedStatuses(listing_, indexes);
    }

    bool sheetsUnchanged(const std::vector<std::size_t>& sheets, std::size_t& sheetsMatched) {
        for (const auto index : sheets) {
            if (!listing_.entries[index].status) return false; // unanswered
            const auto& read = *listing_.entries[index].status;
            // The walk passes such an entry over too.
            if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false)) continue;
            const auto known = in_.knownCueSheets.find(rootRelative(listing_.entries[index].path, rootPath_));
            if (known == in_.knownCueSheets.end() || !isUnchanged(known->second, stateOf(read.status)))
                return false;
            ++sheetsMatched;
        }
        return sheetsMatched == in_.knownCueSheets.size();
    }

    // A cover image added, changed or removed gives an album another cover: the folder must be looked
    // at again, so the root is not unchanged.
    bool coverImagesUnchanged(const std::vector<std::size_t>& covers) {
        std::size_t matched = 0;
        for (const auto index : covers) {
            if (!listing_.entries[index].status) return false; // unanswered
            const auto& read = *listing_.entries[index].status;
            if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false)) continue;
            const auto known =
                in_.knownCoverImages.find(rootRelative(listing_.entries[index].path, rootPath_));
            if (known == in_.knownCoverImages.end() || !isUnchanged(known->second, stateOf(read.status)))
                return false;
            ++matched;
        }
        return matched == in_.knownCoverImages.size();
    }

    // The number of audio files that match, or 0 at the first that does not (and there are known
    // files, so 0 never counts as a match). With `changed`, one known file whose state changed and
    // that no sheet cuts counts as matched and is named there; a second one, or a file that went
    // unanswered beside it, gives 0.
    std::size_t audioUnchanged(const std::vector<std::size_t>& audio, std::size_t sheetsMatched,
                               std::optional<std::string>* changed = nullptr) {
        std::size_t matched = 0;
        bool answered = true;
        for (const auto index : audio) {
            if (!listing_.entries[index].status) { // unanswered
                answered = false;
                continue;
            }
            const auto& read = *listing_.entries[index].status;
            if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false)) continue;
            auto relative = rootRelative(listing_.entries[index].path, rootPath_);
            const auto known = in_.knownAssets.find(relative);
            if (known == in_.knownAssets.end()) return 0;
            if (!isUnchanged(known->second, stateOf(read.status))) {
                if (!changed || *changed || in_.cueBackedPaths.count(relative) != 0) return 0;
                *changed = std::move(relative);
                ++matched;
                continue;
            }
            const bool trusted =
                in_.untrustedPaths ? in_.untrustedPaths->count(relative) == 0 : trustedInCache(relative);
            // Sheets matched above, so a file they cut last time is cut the same way again.
            if (!trusted && (sheetsMatched == 0 || in_.cueBackedPaths.count(relative) == 0)) return 0;
            ++matched;
        }
        if (changed && *changed && !answered) return 0;
        return matched;
    }

    bool trustedInCache(const std::string& relative) const {
        const auto cached = in_.metadataCache->find(relative);
        return cached != in_.metadataCache->end() && isTrustedCacheEntry(cached->second);
    }

    // --- Walk ---

    void reportProgress() {
        if (in_.onProgress) in_.onProgress(box_.processedCount + box_.readCount, total_);
    }

    // `listedStatus` is the status the fast path already read for the entry, if any.
    void handleEntry(const std::string& path, EntryKind kind, const StatusRead* listedStatus = nullptr) {
        const auto extension = lowercasedExtension(path);
        const bool isCue = extension == "cue";
        const auto container = isCue ? std::nullopt : audioContainer(extension);
        const bool isCover = !isCue && !container && LibraryScanner::namesCoverImage(path);
        if (!isCue && !container && !isCover) return;
        if (mayOverlap_ && !seen_.insert(path).second) return;
        const auto relative = rootRelative(path, rootPath_);
        if (isCover) {
            noteCoverImage(path, relative, listedStatus);
            return;
        }
        // Such a path can be neither stored nor sent.
        if (!text::isValidUTF8(path)) {
            skippedNameDiagnostics_.push_back("Skipped file whose path is not valid UTF-8: " +
                                              text::repairedUTF8(relative));
            return;
        }
        // Such a file could be listed but never played: the file resolver refuses it.
        if (container && kind == EntryKind::link && links_.leadsOutside(path)) {
            skippedNameDiagnostics_.push_back("Skipped link to a file outside the music root: " + relative);
            return;
        }
        const auto read = listedStatus ? *listedStatus : readStatus(path, LibraryScanner::kStatusTimeLimit);
        // A known file that did not answer, or whose status failed while it is not known to be gone
        // (its folder went with it), keeps what the last scan stored.
        if (read.outcome == StatusOutcome::unseen ||
            (read.outcome == StatusOutcome::failed && container && in_.knownAssets.count(relative) != 0 &&
             !goneFromPresentFolder(path))) {
            if (container && in_.knownAssets.count(relative) != 0)
                unseenKnownFiles_.emplace_back(relative, *container);
            return;
        }
        // A sheet whose folder went away as its status was read is not known to be gone: what it cut
        // cannot be told, so the scan fails rather than read its file as one plain track.
        if (isCue && read.outcome == StatusOutcome::failed && vanishedWithItsFolder(path)) {
            vanishedCueSheets_.push_back(relative);
            return;
        }
        if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false)) return;
        if (isCue) {
            cuePaths_.push_back(path);
            cueStates_.insert_or_assign(relative, stateOf(read.status));
            std::lock_guard lock(box_.lock);
            ++box_.processedCount;
            reportProgress();
            return;
        }
        PendingAudioInput input;
        input.url = path;
        input.relativePath = relative;
        input.state = stateOf(read.status);
        input.container = *container;
        input.byteCount = input.state.byteCount;
        if (const auto known = in_.knownAssets.find(relative);
            known != in_.knownAssets.end() && isUnchanged(known->second, input.state))
            if (const auto cached = in_.metadataCache->find(relative);
                cached != in_.metadataCache->end() && isTrustedCacheEntry(cached->second)) {
                input.cachedMetadata = &cached->second;
                input.knownModificationDate = &known->second.modificationDate;
            }
        if (!input.cachedMetadata) startRead(input);
        pending_.push_back(std::move(input));
        if (static_cast<std::int64_t>(pending_.size()) >= batchSize_) closeBatch();
    }

    // The state of a cover image, for the next inventory. One that did not answer, or whose status
    // failed while it is not known to be gone (its folder went with it), keeps the known one, as a
    // known audio file does.
    void noteCoverImage(const std::string& path, const std::string& relative,
                        const StatusRead* listedStatus) {
        if (!text::isValidUTF8(path)) return;
        const auto read = listedStatus ? *listedStatus : readStatus(path, LibraryScanner::kStatusTimeLimit);
        if (read.outcome == StatusOutcome::unseen ||
            (read.outcome == StatusOutcome::failed && in_.knownCoverImages.count(relative) != 0 &&
             !goneFromPresentFolder(path))) {
            if (const auto known = in_.knownCoverImages.find(relative); known != in_.knownCoverImages.end())
                coverImages_.insert(*known);
            return;
        }
        if (read.outcome == StatusOutcome::read && read.status.isRegularFile.value_or(false))
            coverImages_.insert_or_assign(relative, stateOf(read.status));
    }

    // The folders whose images differ from the known ones: added, changed or removed.
    std::vector<std::string> changedCoverFolders() const {
        std::set<std::string> folders;
        const auto folderOf = [](const std::string& relative) {
            const auto slash = relative.rfind('/');
            return slash == std::string::npos ? std::string() : relative.substr(0, slash);
        };
        for (const auto& [relative, state] : coverImages_)
            if (const auto known = in_.knownCoverImages.find(relative);
                known == in_.knownCoverImages.end() || !isUnchanged(known->second, state))
                folders.insert(folderOf(relative));
        for (const auto& [relative, state] : in_.knownCoverImages)
            if (coverImages_.count(relative) == 0) folders.insert(folderOf(relative));
        return {folders.begin(), folders.end()};
    }

    // --- Probe batches ---
    //
    // A file's read starts as soon as the walk finds it, so the probes never wait for a batch to
    // fill or for the one before to be assembled. A full batch is assembled once the next batch is
    // full (its reads have long finished by then) while that batch's reads go on, so the read slots
    // stay busy across batch boundaries. Batches are still assembled and sent one after another,
    // in walk order.

    // The filled batch waits for its assembly; the one before it is assembled first.
    void closeBatch() {
        finishBatch();
        if (pending_.empty()) return;
        reading_.swap(pending_);
        pending_.clear();
        pending_.reserve(reading_.capacity());
        readingReads_ = std::exchange(pendingReads_, std::make_shared<DispatchGroup>());
        const auto readsNeeded =
            std::count_if(reading_.begin(), reading_.end(),
                          [](const PendingAudioInput& input) { return !input.cachedMetadata; });
        ServerLog::log(ServerLog::Category::scan, batchLabel() + " files=" + std::to_string(reading_.size()) +
                                                      " readsNeeded=" + std::to_string(readsNeeded));
    }

    // Waits for the closed batch's reads, then turns it into assets.
    void finishBatch() {
        if (!readingReads_) return;
        readingReads_->wait();
        readingReads_.reset();
        const auto batch = std::move(reading_);
        reading_.clear();
        {
            std::lock_guard lock(box_.lock);
            ServerLog::log(ServerLog::Category::scan,
                           batchLabel() + " readsDone totalProcessed=" +
                               std::to_string(box_.processedCount + box_.readCount));
        }
        assetsOfBatch(batch);
        {
            std::lock_guard lock(box_.lock);
            // Reads of the next batch may already have written theirs.
            for (const auto& input : batch)
                box_.metadataByPath.erase(input.relativePath);
        }
        ServerLog::log(ServerLog::Category::scan, batchLabel() + " committed");
        ++batchCounter_;
    }

    std::string batchLabel() const { return "batch " + std::to_string(batchCounter_); }

    // Queues the file's read without waiting, so the walk runs ahead in one burst instead of one
    // status read per finished probe (which would keep the status workers spinning all through the
    // probes). At most `metadataReadConcurrency` work items take queued reads one after another; the
    // gate's limit decides how many of them read at once.
    void startRead(const PendingAudioInput& input) {
        pendingReads_->enter();
        bool startWorker = false;
        {
            std::lock_guard lock(readJobsMutex_);
            readJobs_.push_back({input.url, input.relativePath, input.container, pendingReads_});
            if (readWorkers_ < std::max(1, in_.metadataReadConcurrency)) {
                ++readWorkers_;
                startWorker = true;
            }
        }
        if (startWorker) in_.readQueue.async([this] { readQueuedFiles(); });
    }

    // A work item: reads queued files until none is left. A job's group is left only once the next
    // job is taken (or the item has stopped touching the scan), since leaving the last one may let
    // the scan end.
    void readQueuedFiles() {
        std::optional<ReadJob> job = takeReadJob();
        while (job) {
            readFile(*job);
            auto group = std::move(job->group);
            job = takeReadJob();
            group->leave();
        }
    }

    std::optional<ReadJob> takeReadJob() {
        std::lock_guard lock(readJobsMutex_);
        if (readJobs_.empty()) {
            // Notified under the lock: past it the item no longer touches the scan.
            if (--readWorkers_ == 0) readWorkersStopped_.notify_all();
            return std::nullopt;
        }
        auto job = std::move(readJobs_.front());
        readJobs_.pop_front();
        return job;
    }

    // Writes only into the box, under its lock; never throws.
    void readFile(const ReadJob& job) noexcept {
        try {
            gate_.enter();
            std::optional<ParsedAudioMetadata> tags;
            try {
                if (in_.metadataReader) tags = in_.metadataReader->read(job.url);
            } catch (...) {
                // Readers report failures as no tags; nothing may escape a work item.
            }
            const bool unopened = (!tags || !isTrustedCacheEntry(*tags)) && cannotBeOpened(job.url);
            {
                std::lock_guard lock(box_.lock);
                if (unopened) box_.unopenedPaths.insert(job.relativePath);
                if (tags)
                    box_.metadataByPath.insert_or_assign(job.relativePath, *tags);
                else
                    box_.metadataByPath.erase(job.relativePath);
                for (const auto& field : replacementFields(tags))
                    ++box_.replacementFieldCounts[std::string(job.container.rawValue()) + "." + field];
                ++box_.readCount;
                reportProgress();
            }
            gate_.leave();
        } catch (...) {
        }
    }

    void assetsOfBatch(const std::vector<PendingAudioInput>& batch) {
        std::unordered_map<std::string, ParsedAudioMetadata> batchMap;
        std::vector<PhysicalAsset> batchAssets;
        for (const auto& input : batch) {
            // Cached tags are used in place; only freshly read ones are copied out of the box.
            std::optional<ParsedAudioMetadata> readTags;
            if (!input.cachedMetadata) {
                std::lock_guard lock(box_.lock);
                if (const auto found = box_.metadataByPath.find(input.relativePath);
                    found != box_.metadataByPath.end())
                    readTags = found->second;
            }
            // A known file that could not be opened keeps its stored state and tags until it can.
            bool keptStored = false;
            {
                std::lock_guard lock(box_.lock);
                keptStored = box_.unopenedPaths.count(input.relativePath) != 0;
            }
            const auto known = keptStored ? in_.knownAssets.find(input.relativePath) : in_.knownAssets.end();
            keptStored = known != in_.knownAssets.end();
            const ParsedAudioMetadata* keptTags = nullptr;
            if (keptStored) {
                readTags.reset();
                if (const auto cached = in_.metadataCache->find(input.relativePath);
                    cached != in_.metadataCache->end())
                    keptTags = &cached->second;
            }
            const ParsedAudioMetadata* tags = input.cachedMetadata ? input.cachedMetadata
                                              : readTags           ? &*readTags
                                                                   : keptTags;
            Date modificationDate = input.state.modificationDate;
            if (input.knownModificationDate) modificationDate = *input.knownModificationDate;
            if (in_.onBatch) {
                if (tags)
                    batchMap.insert_or_assign(input.relativePath, *tags);
                else
                    batchMap.erase(input.relativePath);
            }
            PhysicalAsset asset;
            asset.id = ids_.next();
            asset.rootID = in_.rootID;
            asset.relativePath = input.relativePath;
            asset.container = input.container;
            asset.byteCount = keptStored ? known->second.byteCount : input.byteCount;
            asset.modificationDate = keptStored ? known->second.modificationDate : modificationDate;
            if (tags && tags->technical && !tags->technical->isEmpty()) asset.technical = tags->technical;
            asset.cueBacked = false;
            // A file read this time whose read gave no audio stream or no length (empty, not audio at
            // all) stays indexed as before, and the user is told which one it is.
            if (!input.cachedMetadata && !keptStored &&
                !(readTags && isTrustedCacheEntry(*readTags) && readTags->technical->durationSeconds))
                unreadFiles_.push_back(input.relativePath);
            // Tags differ from the cached ones only where a read found some.
            if (readTags && readTags->hasPictureStream == false)
                withoutPicture_.push_back(input.relativePath);
            if (readTags) freshTags_.insert_or_assign(input.relativePath, std::move(*readTags));
            assets_.push_back(asset);
            if (in_.onBatch) batchAssets.push_back(asset);
            statesRead_.push_back(input.state);
            readThisTime_.push_back(input.cachedMetadata == nullptr);
            assetsByPath_.insert_or_assign(input.relativePath, std::move(asset));
        }
        if (in_.onBatch) emitBatch(batchAssets, batchMap);
    }

    void emitBatch(const std::vector<PhysicalAsset>& batchAssets,
                   const std::unordered_map<std::string, ParsedAudioMetadata>& batchMap) {
        LibraryScanResult partial;
        partial.assets = batchAssets;
        for (const auto index : orderByRelativePath(batchAssets)) {
            const auto& asset = batchAssets[index];
            const auto tags = batchMap.find(asset.relativePath);
            partial.logicalTracks.push_back(
                regularTrack(asset, tags == batchMap.end() ? nullptr : &tags->second, ids_));
        }
        in_.onBatch(partial);
    }

    // --- Files the walk did not read ---

    // A folder that could not be listed keeps its known files: an unreadable folder is not an empty one.
    // Its known images are kept alike, so that its albums keep their covers (and their identifiers).
    void keepFilesOfUnreadableFolders(const std::vector<std::string>& unreadableFolders) {
        for (const auto& folder : unreadableFolders) {
            const auto relativeFolder = rootRelative(folder, rootPath_);
            skippedNameDiagnostics_.push_back("Skipped unreadable folder during scan: " + relativeFolder);
            const auto prefix = relativeFolder + "/";
            for (const auto& [relative, state] : in_.knownAssets) {
                if (relative.compare(0, prefix.size(), prefix) != 0) continue;
                if (const auto container = audioContainer(lowercasedExtension(relative)))
                    unseenKnownFiles_.emplace_back(relative, *container);
            }
            for (const auto& known : in_.knownCoverImages)
                if (known.first.compare(0, prefix.size(), prefix) == 0) coverImages_.insert(known);
        }
    }

    // Files that did not answer keep what the last scan stored instead of disappearing from the library.
    void carryForwardUnseenFiles() {
        for (const auto& [relative, container] : unseenKnownFiles_) {
            if (assetsByPath_.count(relative) != 0) continue;
            const auto& known = in_.knownAssets.at(relative);
            PhysicalAsset asset;
            asset.id = ids_.next();
            asset.rootID = in_.rootID;
            asset.relativePath = relative;
            asset.container = container;
            asset.byteCount = known.byteCount;
            asset.modificationDate = known.modificationDate;
            asset.technical = cachedTechnical(relative);
            statesRead_.push_back(known);
            readThisTime_.push_back(false);
            assets_.push_back(asset);
            assetsByPath_.insert_or_assign(relative, std::move(asset));
        }
    }

    // The technical data of a file's cached tags, when a read produced any.
    std::optional<AudioTechnicalMetadata> cachedTechnical(const std::string& relative) const {
        if (const auto cached = in_.metadataCache->find(relative); cached != in_.metadataCache->end() &&
                                                                   cached->second.technical &&
                                                                   !cached->second.technical->isEmpty())
            return cached->second.technical;
        return std::nullopt;
    }

    Inputs in_;
    const std::string rootPath_;
    LinkCheck links_;
    std::vector<Target> targets_;
    bool wholeRoot_ = false;
    bool mayOverlap_ = false;
    // The number of entries under the root when the fast path listed it whole: the progress total.
    std::optional<std::int64_t> listedEntries_;
    // The whole root's listing with the statuses read so far (see RootInventory).
    LibraryScanner::RootInventory listing_;
    std::int64_t total_ = 0;

    ScanBox box_;
    DynamicReadGate gate_;
    // Reads waiting for a work item, and the number of work items running; under `readJobsMutex_`.
    std::mutex readJobsMutex_;
    std::deque<ReadJob> readJobs_;
    int readWorkers_ = 0;
    std::condition_variable readWorkersStopped_;
    IdentifierSource ids_;
    const std::int64_t batchSize_;
    // The batch being filled and its reads; the closed batch waiting for assembly and its reads.
    std::vector<PendingAudioInput> pending_;
    std::shared_ptr<DispatchGroup> pendingReads_ = std::make_shared<DispatchGroup>();
    std::vector<PendingAudioInput> reading_;
    std::shared_ptr<DispatchGroup> readingReads_;
    std::int64_t batchCounter_ = 0;
    std::unordered_set<std::string> seen_;

    std::unordered_map<std::string, ParsedAudioMetadata> freshTags_;
    std::vector<std::string> withoutPicture_;
    std::vector<PhysicalAsset> assets_;
    std::unordered_map<std::string, PhysicalAsset> assetsByPath_;
    // By index of `assets_`: the state the walk read, and whether the file's tags were read this
    // time (not served from the cache, not carried forward).
    std::vector<LibraryAssetFileState> statesRead_;
    std::vector<bool> readThisTime_;
    std::vector<std::string> cuePaths_;
    // Sheets (relative paths) whose folder went away as their status was read.
    std::vector<std::string> vanishedCueSheets_;
    LibraryScanner::CueSheetStates cueStates_;
    LibraryScanner::CueSheetStates coverImages_;
    std::vector<std::string> skippedNameDiagnostics_;
    // Files read this time whose read gave no audio stream or no length, by relative path.
    std::vector<std::string> unreadFiles_;
    // Known files whose status could not be read this time: carried forward from their known state.
    std::vector<std::pair<std::string, AudioContainer>> unseenKnownFiles_;

    std::vector<std::string> diagnostics_;
    CuePassResult cue_;
    std::vector<std::size_t> order_;
    std::unordered_set<UUID> dropped_;
    std::unordered_set<std::string> revertedPaths_;
    std::optional<std::string> soleChange_;
};

} // namespace

LibraryScanResult LibraryScanner::scanIncremental(
    const std::filesystem::path& root, const UUID& rootID,
    const std::optional<std::vector<LibraryAffectedScope>>& scopes, std::int64_t batchSize,
    int metadataReadConcurrency, const BatchCallback& onBatch,
    const ConcurrencyProvider& metadataReadConcurrencyProvider, const PhaseCallback& onPhase,
    const std::shared_ptr<RootInventory>& inventory) const {
    const std::string rootPath = standardizedRoot(root);
    // The root must be a folder that can be listed.
    if (DIR* stream = ::opendir(rootPath.c_str())) {
        ::closedir(stream);
    } else {
        throw ScanError::rootUnreadable(rootPath);
    }
    const auto phase = [&](const char* name) {
        if (onPhase) onPhase(name);
    };
    const std::function<int()> readLimit =
        metadataReadConcurrencyProvider
            ? metadataReadConcurrencyProvider
            : std::function<int()>([limit = std::max(1, metadataReadConcurrency)] { return limit; });
    const IncrementalScan::Inputs inputs{*knownAssets_,
                                         metadataCache_.get(),
                                         untrustedPaths_.get(),
                                         *cueSheets_,
                                         *coverImages_,
                                         *cueBackedPaths_,
                                         metadataReader_,
                                         *metadataReadQueue_,
                                         onProgress_,
                                         onBatch,
                                         rootID,
                                         metadataReadConcurrency,
                                         batchSize};
    IncrementalScan scan(inputs, rootPath, readLimit);
    const auto rootIdentity = listableFolderIdentity(rootPath);
    // What the scan read stands for the root only while the root is the folder it started in.
    const auto confirmRoot = [&] {
        if (!rootIdentity || listableFolderIdentity(rootPath) != rootIdentity)
            throw ScanError::rootUnreadable(rootPath);
    };

    // The walk and what follows it, for the whole scan or for the one changed file.
    const auto readAndLink = [&](IncrementalScan& pass) {
        pass.countInventory();
        phase("metadata");
        pass.walk();
        phase("cue");
        pass.linkCueSheets();
        pass.checkStability();
        confirmRoot();
        pass.confirmCueSheets();
    };

    phase("inventory");
    scan.chooseTargets(scopes);
    scan.adoptInventory(inventory);
    if (scan.fastPathAllowed(scopes)) {
        if (scan.inventoryUnchanged(narrowsToSoleChange_)) {
            ServerLog::log(ServerLog::Category::scan,
                           "inventory unchanged; skipped metadata, snapshot load, and commit");
            LibraryScanResult unchanged;
            unchanged.isUnchanged = true;
            return unchanged;
        }
        if (const auto& changed = scan.soleChange()) {
            // The tag cache is not needed: the one file is read again.
            static const MetadataCache kNoCachedTags;
            IncrementalScan fileScan(inputs, rootPath, readLimit);
            fileScan.useMetadataCache(kNoCachedTags);
            fileScan.chooseTargets(std::vector{LibraryAffectedScope::file(*changed)});
            readAndLink(fileScan);
            if (fileScan.readStably()) {
                ServerLog::log(ServerLog::Category::scan,
                               "inventory changed in one file; read it alone: " + *changed);
                auto result = fileScan.result();
                result.soleChangedPath = *changed;
                // Every sheet was matched, and links what it linked before.
                result.cueSheetStates.insert(cueSheets_->begin(), cueSheets_->end());
                result.coverImageStates.insert(coverImages_->begin(), coverImages_->end());
                return result;
            }
        }
    }
    const auto metadataCache = loadedMetadataCache();
    scan.useMetadataCache(*metadataCache);
    readAndLink(scan);
    return scan.result();
}

std::shared_ptr<LibraryScanner::RootInventory>
LibraryScanner::takeInventory(const std::filesystem::path& root, bool readStatuses) {
    auto inventory = std::make_shared<RootInventory>();
    listRoot(standardizedRoot(root), *inventory);
    if (!readStatuses) return inventory;
    // Links are left to the scan, which first checks where they lead.
    std::vector<std::size_t> indexes;
    indexes.reserve(inventory->entries.size());
    for (std::size_t index = 0; index < inventory->entries.size(); ++index)
        if (inventory->entries[index].kind != EntryKind::link &&
            text::isValidUTF8(inventory->entries[index].path))
            indexes.push_back(index);
    readListedStatuses(*inventory, indexes);
    return inventory;
}

} // namespace tolvar
