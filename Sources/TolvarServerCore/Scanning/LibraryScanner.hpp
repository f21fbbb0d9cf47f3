#pragma once

#include "Model/LibraryChangeSet.hpp"
#include "Model/LibraryModels.hpp"
#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"
#include "Scanning/AudioMetadataReader.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvar {

class ConcurrentQueue;

// The version of the tag-cache format kept with the last scan; a cache of another version is dropped.
// 10: tag repair no longer turns accented Latin names into CJK, so tags cached by 9 are read again.
// 11: tracks without a disc tag take the number of their disc folder. Tags cached by 10 stand: each
// root's files in disc folders are only built into tracks again, once, from them (files that cue
// sheets cut, which keep no tags, are read again with their sheets), and the version is raised once a
// whole pass over every root has done so.
namespace MetadataCacheSchemaVersion {
inline constexpr int withoutDiscFolders = 10;
inline constexpr int current = 11;
} // namespace MetadataCacheSchemaVersion

// Turns one music root (or some scopes of it) into a LibraryScanResult: one asset per audio file and
// its tracks, regular or cut by a cue sheet. Incremental: files whose size and time match the last
// scan's state and whose tags are cached are not probed again, and a whole-root scan of an unchanged
// root ends after the inventory. Never writes anything.
// Any thread: a value that does not change while it scans; copies share the tag-read queue. A scan
// runs on its caller's thread, tag reads on the scanner's concurrent queue.
class LibraryScanner {
public:
    using KnownAssets = std::unordered_map<std::string, LibraryAssetFileState>;
    using MetadataCache = std::unordered_map<std::string, ParsedAudioMetadata>;
    // The cue sheets the last whole-root scan linked, by relative path, and the cover images it saw
    // (told apart by `namesCoverImage`), as the store remembers them together.
    using CueSheetStates = std::unordered_map<std::string, LibraryAssetFileState>;
    // The relative paths of the files whose tracks those sheets all cut, read with technical data.
    using CueBackedPaths = std::unordered_set<std::string>;
    // The known files whose cached tags are missing or untrusted (no technical data).
    using UntrustedPaths = std::unordered_set<std::string>;
    using MetadataCacheLoader = std::function<MetadataCache()>;
    // processed, total; called with the scan's counters locked, possibly from worker threads.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;
    // Receives each batch's partial result; an exception it throws ends the scan.
    using BatchCallback = std::function<void(const LibraryScanResult&)>;
    using ConcurrencyProvider = std::function<int()>;
    using PhaseCallback = std::function<void(const std::string&)>;

    // Any thread (plain value).
    class ScanError : public std::runtime_error {
    public:
        enum class Code { rootUnreadable, folderVanished };
        static ScanError rootUnreadable(std::string path) {
            return ScanError(Code::rootUnreadable, "Music root is unreadable: ", std::move(path));
        }
        // A folder under the root went away while its cue sheet was read: what the sheet cut is unknown.
        static ScanError folderVanished(std::string path) {
            return ScanError(Code::folderVanished, "Folder vanished during scan: ", std::move(path));
        }
        Code code() const noexcept { return code_; }
        const std::string& path() const noexcept { return path_; }

    private:
        ScanError(Code code, const char* message, std::string path)
            : std::runtime_error(message + path), code_(code), path_(std::move(path)) {}
        Code code_;
        std::string path_;
    };

    // A file's status as the scan reads it; each member absent when the platform reports none.
    struct FileStatus {
        std::optional<bool> isRegularFile;
        std::optional<std::int64_t> byteCount;
        std::optional<Date> modificationDate;
    };

    // Which folder a root is: a root renamed away and replaced, or a drive unmounted under its mount
    // point, gives another identity (or none).
    struct FolderIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
    };
    // The identity of `folder` when it is a folder that can be listed; nothing otherwise. Any thread.
    static std::optional<FolderIdentity> listableFolderIdentity(const std::filesystem::path& folder);

    // True for a path whose name a folder cover may have (an image extension the cover finder takes).
    static bool namesCoverImage(std::string_view path);

    static constexpr double kStatusTimeLimit = 2.0;
    static constexpr int kStatusGateCapacity = 16;

    explicit LibraryScanner(std::shared_ptr<const AudioMetadataReading> metadataReader);

    // A copy with the last scan's file states and tag cache, and a new read queue.
    LibraryScanner withIncrementalState(KnownAssets knownAssets, MetadataCache metadataCache,
                                        ProgressCallback onProgress, CueSheetStates cueSheets = {},
                                        CueBackedPaths cueBackedPaths = {}) const;

    // The same with the tag cache loaded only when a scan needs it: an unchanged root never does, its
    // fast path asks `untrustedPaths` instead. The loader runs at most once for the copy and its
    // copies; what it throws ends the scan that needed it.
    LibraryScanner withLazyIncrementalState(KnownAssets knownAssets, UntrustedPaths untrustedPaths,
                                            MetadataCacheLoader loadMetadataCache,
                                            ProgressCallback onProgress, CueSheetStates cueSheets,
                                            CueBackedPaths cueBackedPaths) const;

    // A copy whose whole-root scans, when the inventory shows a single known audio file changed
    // (same files, same cue sheets, the file cut by none, every other file as the unchanged fast path
    // accepts it), read that file alone and return it with `soleChangedPath` set. The result is to be
    // committed as a scan of that one file.
    LibraryScanner narrowingToSoleChange() const;

    const std::shared_ptr<const AudioMetadataReading>& metadataReader() const noexcept {
        return metadataReader_;
    }
    const KnownAssets& knownAssets() const noexcept { return *knownAssets_; }
    const MetadataCache& metadataCache() const noexcept { return *metadataCache_; }

    // The whole root listed, with the statuses of its audio files and cue sheets: where a whole-root
    // scan starts. Taken apart from the scan so that it can overlap other work, such as loading the
    // last scan's state. Any thread (plain value).
    struct RootInventory;
    // Never throws but for memory; an unreadable root gives an inventory the scan reports. Without
    // `readStatuses` only the listing is taken (a first scan reads each status just before its probe).
    static std::shared_ptr<RootInventory> takeInventory(const std::filesystem::path& root,
                                                        bool readStatuses = true);

    // `scopes` absent, empty or holding `full` means the whole root; only absent or `full` allows the
    // unchanged fast path. `batchSize` and `metadataReadConcurrency` below 1 count as 1. A whole-root
    // scan takes `inventory` over (it is left empty) when it was taken of the same root.
    // The root must still be the same listable folder when the scan ends: one that went away or was
    // replaced part-way fails the scan rather than passing its files off as deleted.
    // Throws ScanError, or what `onBatch` or a lazy tag-cache loader throws; nothing else.
    LibraryScanResult scanIncremental(const std::filesystem::path& root, const UUID& rootID,
                                      const std::optional<std::vector<LibraryAffectedScope>>& scopes,
                                      std::int64_t batchSize, int metadataReadConcurrency,
                                      const BatchCallback& onBatch = {},
                                      const ConcurrencyProvider& metadataReadConcurrencyProvider = {},
                                      const PhaseCallback& onPhase = {},
                                      const std::shared_ptr<RootInventory>& inventory = {}) const;

    // The whole root in one batch with 6 concurrent reads and no callbacks.
    LibraryScanResult scan(const std::filesystem::path& root, const UUID& rootID) const {
        return scanIncremental(root, rootID, std::nullopt, std::numeric_limits<std::int64_t>::max(), 6);
    }

    // The status of a file, read on a worker with a time limit; at most 16 reads are in flight in the
    // process. Nothing when the platform reports an error, the read takes longer than `timeout`
    // ("resourceValues timed out: " is logged) or the gate is full ("stat gate full, skipping: ").
    // Any thread; never throws.
    static std::optional<FileStatus> resourceValuesWithTimeout(const std::filesystem::path& url,
                                                               double timeout);

    // The path of `file` relative to `root` after both are standardised (dot segments and trailing
    // slashes removed); the standardised absolute path when it lies outside the root.
    static std::string relativePath(const std::filesystem::path& file, const std::filesystem::path& root);

private:
    struct LazyMetadataCache;
    // The tag cache, loaded first when it is lazy.
    std::shared_ptr<const MetadataCache> loadedMetadataCache() const;

    std::shared_ptr<const AudioMetadataReading> metadataReader_;
    std::shared_ptr<const KnownAssets> knownAssets_;
    std::shared_ptr<const MetadataCache> metadataCache_;
    std::shared_ptr<const CueSheetStates> cueSheets_;
    std::shared_ptr<const CueSheetStates> coverImages_;
    std::shared_ptr<const CueBackedPaths> cueBackedPaths_;
    // Both set for a lazy tag cache only.
    std::shared_ptr<const UntrustedPaths> untrustedPaths_;
    std::shared_ptr<LazyMetadataCache> lazyMetadataCache_;
    ProgressCallback onProgress_;
    std::shared_ptr<ConcurrentQueue> metadataReadQueue_;
    bool narrowsToSoleChange_ = false;
};

} // namespace tolvar
