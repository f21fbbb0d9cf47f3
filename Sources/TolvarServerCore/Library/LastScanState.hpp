#pragma once

#include "Model/LibraryModels.hpp"
#include "Model/ParsedAudioMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tolvar {

// The last scan's file states and tag cache of one root, keyed by the stored relative path: what
// lets the next scan skip unchanged files.
// Any thread (plain value).
struct SQLiteLibraryStore::LastScanState {
    std::unordered_map<std::string, LibraryAssetFileState> knownAssets;
    std::unordered_map<std::string, ParsedAudioMetadata> metadataCache;
    // The cue sheets that the last whole-root scan linked, and the files whose tracks they all cut
    // (those with technical data only: a failed read is tried again).
    std::unordered_map<std::string, LibraryAssetFileState> cueSheets;
    std::unordered_set<std::string> cueBackedPaths;
    // Filled by lastScanFileStates only: the known files without trusted cached tags (no technical
    // data, or no tags of their own because a sheet cuts all their tracks).
    std::unordered_set<std::string> untrustedPaths;
};

} // namespace tolvar
