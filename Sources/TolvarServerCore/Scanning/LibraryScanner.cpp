#include "Scanning/LibraryScanner.hpp"

#include "Model/EncodingNormalizer.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/Text.hpp"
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
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace tolvar {

using namespace scanner_detail;

namespace {

constexpr double kUnchangedTolerance = 0.001;
constexpr auto kGateWaitStep = std::chrono::milliseconds(50);
constexpr std::int64_t kReservedPendingCapacity = 4096;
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

struct InventoryChanged {};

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

// True when a file whose tags could not be read cannot even be opened (no permission, I/O error):
// its stored state is kept rather than replaced by an empty read.
bool cannotBeOpened(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno != ENOENT && errno != ENOTDIR;
    ::close(descriptor);
    return false;
}

struct Target {
    std::string path;
    bool isFile = false;
};

} // namespace

LibraryScanner::LibraryScanner(std::shared_ptr<const AudioMetadataReading> metadataReader)
    : metadataReader_(std::move(metadataReader)), knownAssets_(std::make_shared<KnownAssets>()),
      metadataCache_(std::make_shared<MetadataCache>()), cueSheets_(std::make_shared<CueSheetStates>()),
      cueBackedPaths_(std::make_shared<CueBackedPaths>()),
      metadataReadQueue_(std::make_shared<ConcurrentQueue>(kReadQueueLabel)) {}

LibraryScanner LibraryScanner::withIncrementalState(KnownAssets knownAssets, MetadataCache metadataCache,
                                                    ProgressCallback onProgress, CueSheetStates cueSheets,
                                                    CueBackedPaths cueBackedPaths) const {
    LibraryScanner copy(metadataReader_);
    copy.knownAssets_ = std::make_shared<const KnownAssets>(std::move(knownAssets));
    copy.metadataCache_ = std::make_shared<const MetadataCache>(std::move(metadataCache));
    copy.cueSheets_ = std::make_shared<const CueSheetStates>(std::move(cueSheets));
    copy.cueBackedPaths_ = std::make_shared<const CueBackedPaths>(std::move(cueBackedPaths));
    copy.onProgress_ = std::move(onProgress);
    return copy;
}

LibraryScanResult LibraryScanner::scanIncremental(
    const std::filesystem::path& root, const UUID& rootID,
    const std::optional<std::vector<LibraryAffectedScope>>& scopes, std::int64_t batchSize,
    int metadataReadConcurrency, const BatchCallback& onBatch,
    const ConcurrencyProvider& metadataReadConcurrencyProvider, const PhaseCallback& onPhase) const {
    const KnownAssets& knownAssets = *knownAssets_;
    const MetadataCache& metadataCache = *metadataCache_;
    const CueSheetStates& knownCueSheets = *cueSheets_;
    const CueBackedPaths& cueBackedPaths = *cueBackedPaths_;
    const std::string rootPath =
        standardizedPath(root.is_absolute() ? root.string() : std::filesystem::absolute(root).string());

    // 1. The root must be a folder that can be listed.
    if (DIR* stream = ::opendir(rootPath.c_str())) {
        ::closedir(stream);
    } else {
        throw ScanError::rootUnreadable(rootPath);
    }
    auto phase = [&](const char* name) {
        if (onPhase) onPhase(name);
    };
    phase("inventory");

    // 2. Targets.
    const bool wholeRoot = !scopes || scopes->empty() ||
                           std::any_of(scopes->begin(), scopes->end(), [](const LibraryAffectedScope& scope) {
                               return scope.kind == LibraryAffectedScope::Kind::full;
                           });
    std::vector<Target> targets;
    if (wholeRoot) {
        targets.push_back({rootPath, false});
    } else {
        for (const auto& scope : *scopes)
            targets.push_back({standardizedPath(rootPath + "/" + scope.relativePath),
                               scope.kind == LibraryAffectedScope::Kind::file});
    }

    // 3. The unchanged fast path: every audio file matches its remembered state and cached tags (or,
    // for a file cut by a sheet, its remembered technical data), and the cue sheets are exactly those
    // the last whole-root scan linked, each with its remembered size and time (a sheet added, changed
    // or removed beside unchanged audio must be seen).
    const bool fastPathAllowed = (!scopes || (wholeRoot && !scopes->empty())) && !knownAssets.empty();
    // The number of entries under the root when the fast path listed it whole: the progress total.
    std::optional<std::int64_t> listedEntries;
    LinkCheck links(rootPath);
    if (fastPathAllowed) {
        std::size_t matched = 0;
        try {
            // The listing first: a cue sheet the last scan did not link ends the fast path before any
            // status is read, and the walk below reads every status again anyway.
            std::vector<std::string> audioPaths;
            std::vector<std::string> sheetPaths;
            audioPaths.reserve(knownAssets.size());
            std::int64_t entries = 0;
            bool sawUnknownCueSheet = false;
            enumerate(rootPath, [&](const std::string& path, EntryKind kind) {
                ++entries;
                if (sawUnknownCueSheet) return;
                const auto extension = lowercasedExtension(path);
                if (extension == "cue") {
                    if (knownCueSheets.empty() || !text::isValidUTF8(path))
                        sawUnknownCueSheet = true;
                    else
                        sheetPaths.push_back(path);
                    return;
                }
                if (!audioContainer(extension)) return;
                if (!text::isValidUTF8(path)) return;
                if (kind == EntryKind::link && links.leadsOutside(path)) return;
                audioPaths.push_back(path);
            });
            listedEntries = entries;
            if (sawUnknownCueSheet) throw InventoryChanged{};
            std::size_t sheetsMatched = 0;
            for (const auto& path : sheetPaths) {
                const auto read = readStatus(path, kStatusTimeLimit);
                if (read.outcome == StatusOutcome::unseen) throw InventoryChanged{};
                // The walk passes such an entry over too.
                if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false))
                    continue;
                const auto known = knownCueSheets.find(rootRelative(path, rootPath));
                if (known == knownCueSheets.end() || !isUnchanged(known->second, stateOf(read.status)))
                    throw InventoryChanged{};
                ++sheetsMatched;
            }
            if (sheetsMatched != knownCueSheets.size()) throw InventoryChanged{};
            for (const auto& path : audioPaths) {
                const auto read = readStatus(path, kStatusTimeLimit);
                if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false))
                    continue;
                const auto relative = rootRelative(path, rootPath);
                const auto known = knownAssets.find(relative);
                if (known == knownAssets.end() || !isUnchanged(known->second, stateOf(read.status)))
                    throw InventoryChanged{};
                const auto cached = metadataCache.find(relative);
                const bool trusted = cached != metadataCache.end() && isTrustedCacheEntry(cached->second);
                // Sheets matched above, so a file they cut last time is cut the same way again.
                if (!trusted && (sheetsMatched == 0 || cueBackedPaths.count(relative) == 0))
                    throw InventoryChanged{};
                ++matched;
            }
            if (matched == knownAssets.size()) {
                ServerLog::log(ServerLog::Category::scan,
                               "inventory unchanged; skipped metadata, snapshot load, and commit");
                LibraryScanResult unchanged;
                unchanged.isUnchanged = true;
                return unchanged;
            }
        } catch (const InventoryChanged&) {
        }
    }

    // 4. The inventory total, for progress reports only. The fast path's listing covers the one
    // target, the whole root.
    std::int64_t total = 0;
    if (onProgress_ && listedEntries) {
        total = *listedEntries;
    } else if (onProgress_) {
        for (const auto& target : targets) {
            if (target.isFile)
                total += entryExists(target.path) ? 1 : 0;
            else
                enumerate(target.path, [&](const std::string&, EntryKind) { ++total; });
        }
    }

    // 5. Set-up.
    std::unordered_map<std::string, ParsedAudioMetadata> freshTags;
    std::vector<std::string> withoutPicture;
    std::vector<PhysicalAsset> assets;
    std::unordered_map<std::string, PhysicalAsset> assetsByPath;
    std::unordered_map<UUID, LibraryAssetFileState> statesByID;
    std::vector<std::string> cuePaths;
    CueSheetStates cueStates;
    std::vector<std::string> skippedNameDiagnostics;
    // Known files whose status could not be read this time: carried forward from their known state.
    std::vector<std::pair<std::string, AudioContainer>> unseenKnownFiles;
    ScanBox box;
    IdentifierSource ids;
    const std::function<int()> readLimit =
        metadataReadConcurrencyProvider
            ? metadataReadConcurrencyProvider
            : std::function<int()>([limit = std::max(1, metadataReadConcurrency)] { return limit; });
    DynamicReadGate gate(readLimit);
    const std::int64_t effectiveBatchSize = std::max<std::int64_t>(1, batchSize);
    std::vector<PendingAudioInput> pending;
    pending.reserve(static_cast<std::size_t>(std::min(effectiveBatchSize, kReservedPendingCapacity)));
    std::int64_t batchCounter = 0;
    phase("metadata");

    auto reportProgress = [&] {
        if (onProgress_) onProgress_(box.processedCount + box.readCount, total);
    };

    auto emitAudioBatch = [&](const std::vector<PhysicalAsset>& batchAssets,
                              const std::unordered_map<std::string, ParsedAudioMetadata>& batchMap) {
        LibraryScanResult partial;
        partial.assets = batchAssets;
        for (const auto index : orderByRelativePath(batchAssets)) {
            const auto& asset = batchAssets[index];
            const auto tags = batchMap.find(asset.relativePath);
            partial.logicalTracks.push_back(
                regularTrack(asset, tags == batchMap.end() ? nullptr : &tags->second, ids));
        }
        onBatch(partial);
    };

    auto processPendingAudioBatch = [&] {
        if (pending.empty()) return;
        std::vector<PendingAudioInput> batch;
        batch.swap(pending);
        pending.reserve(batch.capacity());
        const auto readsNeeded = std::count_if(
            batch.begin(), batch.end(), [](const PendingAudioInput& input) { return !input.cachedMetadata; });
        const std::string label = "batch " + std::to_string(batchCounter);
        ServerLog::log(ServerLog::Category::scan, label + " files=" + std::to_string(batch.size()) +
                                                      " readsNeeded=" + std::to_string(readsNeeded));

        CountingSemaphore permits(static_cast<std::size_t>(std::max(1, metadataReadConcurrency)));
        DispatchGroup group;
        for (const auto& input : batch) {
            if (input.cachedMetadata) continue;
            permits.acquire();
            group.enter();
            metadataReadQueue_->async([&, input = &input] {
                try {
                    gate.enter();
                    std::optional<ParsedAudioMetadata> tags;
                    try {
                        if (metadataReader_) tags = metadataReader_->read(input->url);
                    } catch (...) {
                        // Readers report failures as no tags; nothing may escape a work item.
                    }
                    const bool unopened =
                        (!tags || !isTrustedCacheEntry(*tags)) && cannotBeOpened(input->url);
                    {
                        std::lock_guard lock(box.lock);
                        if (unopened) box.unopenedPaths.insert(input->relativePath);
                        if (tags)
                            box.metadataByPath.insert_or_assign(input->relativePath, *tags);
                        else
                            box.metadataByPath.erase(input->relativePath);
                        for (const auto& field : replacementFields(tags))
                            ++box.replacementFieldCounts[std::string(input->container.rawValue()) + "." +
                                                         field];
                        ++box.readCount;
                        reportProgress();
                    }
                    gate.leave();
                } catch (...) {
                }
                permits.release();
                group.leave();
            });
        }
        group.wait();
        {
            std::lock_guard lock(box.lock);
            ServerLog::log(ServerLog::Category::scan, label + " readsDone totalProcessed=" +
                                                          std::to_string(box.processedCount + box.readCount));
        }

        std::unordered_map<std::string, ParsedAudioMetadata> batchMap;
        std::vector<PhysicalAsset> batchAssets;
        for (const auto& input : batch) {
            // Cached tags are used in place; only freshly read ones are copied out of the box.
            std::optional<ParsedAudioMetadata> readTags;
            if (!input.cachedMetadata) {
                std::lock_guard lock(box.lock);
                if (const auto found = box.metadataByPath.find(input.relativePath);
                    found != box.metadataByPath.end())
                    readTags = found->second;
            }
            // A known file that could not be opened keeps its stored state and tags until it can.
            bool keptStored = false;
            {
                std::lock_guard lock(box.lock);
                keptStored = box.unopenedPaths.count(input.relativePath) != 0;
            }
            const auto known = keptStored ? knownAssets.find(input.relativePath) : knownAssets.end();
            keptStored = known != knownAssets.end();
            const ParsedAudioMetadata* keptTags = nullptr;
            if (keptStored) {
                readTags.reset();
                if (const auto cached = metadataCache.find(input.relativePath); cached != metadataCache.end())
                    keptTags = &cached->second;
            }
            const ParsedAudioMetadata* tags = input.cachedMetadata ? input.cachedMetadata
                                              : readTags           ? &*readTags
                                                                   : keptTags;
            Date modificationDate = input.state.modificationDate;
            if (input.knownModificationDate) modificationDate = *input.knownModificationDate;
            if (onBatch) {
                if (tags)
                    batchMap.insert_or_assign(input.relativePath, *tags);
                else
                    batchMap.erase(input.relativePath);
            }
            PhysicalAsset asset;
            asset.id = ids.next();
            asset.rootID = rootID;
            asset.relativePath = input.relativePath;
            asset.container = input.container;
            asset.byteCount = keptStored ? known->second.byteCount : input.byteCount;
            asset.modificationDate = keptStored ? known->second.modificationDate : modificationDate;
            if (tags && tags->technical && !tags->technical->isEmpty()) asset.technical = tags->technical;
            asset.cueBacked = false;
            // Tags differ from the cached ones only where a read found some.
            if (readTags && readTags->hasPictureStream == false) withoutPicture.push_back(input.relativePath);
            if (readTags) freshTags.insert_or_assign(input.relativePath, std::move(*readTags));
            assets.push_back(asset);
            if (onBatch) batchAssets.push_back(asset);
            statesByID[asset.id] = input.state;
            assetsByPath.insert_or_assign(input.relativePath, std::move(asset));
        }
        if (onBatch) emitAudioBatch(batchAssets, batchMap);
        {
            std::lock_guard lock(box.lock);
            box.metadataByPath.clear();
        }
        ServerLog::log(ServerLog::Category::scan, label + " committed");
        ++batchCounter;
    };

    // 6. The walk.
    std::unordered_set<std::string> seen;
    const bool mayOverlap = targets.size() > 1;
    auto handle = [&](const std::string& path, EntryKind kind) {
        const auto extension = lowercasedExtension(path);
        const bool isCue = extension == "cue";
        const auto container = isCue ? std::nullopt : audioContainer(extension);
        if (!isCue && !container) return;
        if (mayOverlap && !seen.insert(path).second) return;
        const auto relative = rootRelative(path, rootPath);
        // Such a path can be neither stored nor sent.
        if (!text::isValidUTF8(path)) {
            skippedNameDiagnostics.push_back("Skipped file whose path is not valid UTF-8: " +
                                             text::repairedUTF8(relative));
            return;
        }
        // Such a file could be listed but never played: the file resolver refuses it.
        if (container && kind == EntryKind::link && links.leadsOutside(path)) {
            skippedNameDiagnostics.push_back("Skipped link to a file outside the music root: " + relative);
            return;
        }
        const auto read = readStatus(path, kStatusTimeLimit);
        if (read.outcome == StatusOutcome::unseen) {
            if (container && knownAssets.count(relative) != 0)
                unseenKnownFiles.emplace_back(relative, *container);
            return;
        }
        if (read.outcome != StatusOutcome::read || !read.status.isRegularFile.value_or(false)) return;
        if (isCue) {
            cuePaths.push_back(path);
            cueStates.insert_or_assign(relative, stateOf(read.status));
            std::lock_guard lock(box.lock);
            ++box.processedCount;
            reportProgress();
            return;
        }
        PendingAudioInput input;
        input.url = path;
        input.relativePath = relative;
        input.state = stateOf(read.status);
        input.container = *container;
        input.byteCount = input.state.byteCount;
        if (const auto known = knownAssets.find(relative);
            known != knownAssets.end() && isUnchanged(known->second, input.state))
            if (const auto cached = metadataCache.find(relative);
                cached != metadataCache.end() && isTrustedCacheEntry(cached->second)) {
                input.cachedMetadata = &cached->second;
                input.knownModificationDate = &known->second.modificationDate;
            }
        pending.push_back(std::move(input));
        if (static_cast<std::int64_t>(pending.size()) >= effectiveBatchSize) processPendingAudioBatch();
    };
    std::vector<std::string> unreadableFolders;
    for (const auto& target : targets) {
        if (target.isFile) {
            struct stat status {};
            if (::lstat(target.path.c_str(), &status) == 0)
                handle(target.path, S_ISLNK(status.st_mode) ? EntryKind::link : EntryKind::other);
        } else {
            enumerate(target.path, handle,
                      [&](const std::string& folder) { unreadableFolders.push_back(folder); });
        }
    }
    processPendingAudioBatch();

    // A folder that could not be listed keeps its known files: an unreadable folder is not an empty one.
    for (const auto& folder : unreadableFolders) {
        const auto relativeFolder = rootRelative(folder, rootPath);
        skippedNameDiagnostics.push_back("Skipped unreadable folder during scan: " + relativeFolder);
        const auto prefix = relativeFolder + "/";
        for (const auto& [relative, state] : knownAssets) {
            if (relative.compare(0, prefix.size(), prefix) != 0) continue;
            if (const auto container = audioContainer(lowercasedExtension(relative)))
                unseenKnownFiles.emplace_back(relative, *container);
        }
    }

    // Files that did not answer keep what the last scan stored instead of disappearing from the library.
    std::unordered_set<UUID> carriedForward;
    for (const auto& [relative, container] : unseenKnownFiles) {
        if (assetsByPath.count(relative) != 0) continue;
        const auto& known = knownAssets.at(relative);
        PhysicalAsset asset;
        asset.id = ids.next();
        asset.rootID = rootID;
        asset.relativePath = relative;
        asset.container = container;
        asset.byteCount = known.byteCount;
        asset.modificationDate = known.modificationDate;
        if (const auto cached = metadataCache.find(relative);
            cached != metadataCache.end() && cached->second.technical && !cached->second.technical->isEmpty())
            asset.technical = cached->second.technical;
        carriedForward.insert(asset.id);
        assets.push_back(asset);
        assetsByPath.insert_or_assign(relative, std::move(asset));
    }

    phase("cue");

    // 7. Tag-encoding diagnostics.
    std::vector<std::string> diagnostics;
    {
        std::lock_guard lock(box.lock);
        for (const auto& [key, count] : box.replacementFieldCounts)
            diagnostics.push_back("[METADATA_ENCODING] stage=reader output=replacementCharacter field=" +
                                  key + " count=" + std::to_string(count));
    }

    // 8. Cue sheets.
    auto cue = runCuePass(rootPath, std::move(cuePaths), assetsByPath);
    diagnostics.insert(diagnostics.end(), cue.diagnostics.begin(), cue.diagnostics.end());

    // 9. Stability re-check: a file that changed while it was read must not be stored with a stale
    // state. One that is gone is dropped; one that changed or did not answer keeps its known state and
    // cached tags when it has them (dropping it would delete it and give it new identifiers next time).
    const auto order = orderByRelativePath(assets);
    std::unordered_set<UUID> dropped;
    std::unordered_set<std::string> revertedPaths;
    for (const auto index : order) {
        auto& asset = assets[index];
        if (carriedForward.count(asset.id) != 0) continue;
        const auto before = statesByID.find(asset.id);
        // Outside the root (or under "/") the relative path is the absolute one.
        const auto now = readStatus(!asset.relativePath.empty() && asset.relativePath.front() == '/'
                                        ? asset.relativePath
                                        : rootPath + "/" + asset.relativePath,
                                    kStatusTimeLimit);
        const bool nowRegular =
            now.outcome == StatusOutcome::read && now.status.isRegularFile.value_or(false);
        const bool stable = before != statesByID.end() && nowRegular && before->second == stateOf(now.status);
        if (stable) continue;
        diagnostics.push_back("Skipped unstable file during scan: " + asset.relativePath);
        const auto known = knownAssets.find(asset.relativePath);
        const bool gone =
            now.outcome == StatusOutcome::failed || (now.outcome == StatusOutcome::read && !nowRegular);
        if (gone || known == knownAssets.end()) {
            dropped.insert(asset.id);
            continue;
        }
        asset.byteCount = known->second.byteCount;
        asset.modificationDate = known->second.modificationDate;
        asset.technical.reset();
        if (const auto cached = metadataCache.find(asset.relativePath);
            cached != metadataCache.end() && cached->second.technical && !cached->second.technical->isEmpty())
            asset.technical = cached->second.technical;
        revertedPaths.insert(asset.relativePath);
    }
    diagnostics.insert(diagnostics.end(), skippedNameDiagnostics.begin(), skippedNameDiagnostics.end());

    // 10. Tracks: the virtual ones first, then one regular track per asset that no sheet cuts.
    LibraryScanResult result;
    for (auto& track : cue.virtualTracks)
        if (dropped.count(track.assetID) == 0) result.logicalTracks.push_back(std::move(track));
    result.assets.reserve(assets.size());
    for (const auto index : order) {
        const auto& asset = assets[index];
        if (dropped.count(asset.id) != 0) continue;
        if (cue.cueBackedAssetIDs.count(asset.id) == 0) {
            const ParsedAudioMetadata* tags = nullptr;
            const bool reverted = revertedPaths.count(asset.relativePath) != 0;
            if (const auto fresh = freshTags.find(asset.relativePath); !reverted && fresh != freshTags.end())
                tags = &fresh->second;
            else if (const auto cached = metadataCache.find(asset.relativePath);
                     cached != metadataCache.end())
                tags = &cached->second;
            result.logicalTracks.push_back(regularTrack(asset, tags, ids));
        }
        result.assets.push_back(asset);
    }
    result.diagnostics = std::move(diagnostics);
    result.isUnchanged = false;
    result.pathsWithoutPicture = std::move(withoutPicture);
    // Only sheets that linked cleanly are remembered: one with a diagnostic keeps the root on the full
    // pass, which reports it again.
    for (const auto& path : cue.linkedCuePaths)
        if (const auto state = cueStates.find(rootRelative(path, rootPath)); state != cueStates.end())
            result.cueSheetStates.insert(*state);
    return result;
}

} // namespace tolvar
