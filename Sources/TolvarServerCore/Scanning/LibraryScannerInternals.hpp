#pragma once

#include "Scanning/LibraryScanner.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Pieces of the library scanner shared by its source files.
namespace tolvar::scanner_detail {

enum class StatusOutcome {
    read,   // the platform answered
    failed, // the platform reported an error: the entry is gone or cannot be read
    unseen, // no answer in time, or the gate was full: nothing is known about the entry
};

struct StatusRead {
    StatusOutcome outcome = StatusOutcome::failed;
    LibraryScanner::FileStatus status;
};

// The status read behind LibraryScanner::resourceValuesWithTimeout, telling a failed read from one
// that was never answered. Any thread.
StatusRead readStatus(const std::string& path, double timeout);

// The statuses of many paths, in their order, each read with `timeout` as `readStatus` would read it;
// the reads are handed to the gate's workers in runs rather than one at a time. Any thread.
std::vector<StatusRead> readStatuses(std::vector<std::string> paths, double timeout);

// What the gate's workers call to read one status; tests replace it to stand for a volume that does
// not answer. Returns the one it replaces. Any thread.
using StatusReader = StatusRead (*)(const std::string& path);
StatusReader replaceStatusReaderForTesting(StatusReader reader);

// True when the entry at `path` is gone while its folder is still there: a file deleted or moved
// away (or a link whose file did). An entry whose folder went too (a root or folder renamed away, a drive
// unplugged) is not known to be gone, so the scan keeps what it knew of it. Any thread.
bool goneFromPresentFolder(const std::string& path);

// True when the entry at `path` is missing together with its folder: a folder renamed away or a drive
// unplugged while the scan ran, which says nothing about the entry itself. Any thread.
bool vanishedWithItsFolder(const std::string& path);

// An absolute path with empty and "." segments removed and ".." applied; "/" for the root folder.
std::string standardizedPath(std::string_view path);

enum class EntryKind { folder, link, other };

// Walks a folder recursively, skipping hidden entries (names beginning with "."), without following
// symbolic links to folders. `visit` gets every entry's path and kind. A folder that is gone is passed
// over; one that exists but cannot be listed (no permission, I/O error), even part-way, goes to
// `unreadable` when given, so that its known files are not taken for deleted ones.
void enumerate(const std::string& directory, const std::function<void(const std::string&, EntryKind)>& visit,
               const std::function<void(const std::string&)>& unreadable = {});

// An audio file or cue sheet found by listing a root, with its status once one was read.
struct ListedEntry {
    std::string path;
    EntryKind kind = EntryKind::other;
    bool isCue = false;
    bool isCoverImage = false; // an image a folder cover may be taken from
    std::optional<StatusRead> status;
};

struct CuePassResult {
    std::vector<LogicalTrack> virtualTracks;
    std::unordered_set<UUID> cueBackedAssetIDs;
    // The sheets (absolute paths) that were read, parsed and linked to a file.
    std::vector<std::string> linkedCuePaths;
    std::vector<std::string> diagnostics;
    // Sheets (relative paths) that could not be read because their folder went away.
    std::vector<std::string> vanishedSheets;
};

// Reads, parses and links the scan's cue sheets. `rootPath` is standardised.
CuePassResult runCuePass(const std::string& rootPath, std::vector<std::string> cuePaths,
                         const std::unordered_map<std::string, PhysicalAsset>& assetsByPath);

} // namespace tolvar::scanner_detail

namespace tolvar {

// The audio files, cue sheets and cover images under a root in listing order (depth first, as `enumerate`
// goes), the folders that could not be listed and the number of entries listed.
struct LibraryScanner::RootInventory {
    std::string rootPath; // standardised
    std::vector<scanner_detail::ListedEntry> entries;
    std::vector<std::string> unreadableFolders;
    std::int64_t entryCount = 0;
};

} // namespace tolvar
