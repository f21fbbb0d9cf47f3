#pragma once

#include "Model/LibraryModels.hpp"
#include "Model/ParsedAudioMetadata.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <string>
#include <unordered_map>

namespace tolvar {

// The last scan's file states and tag cache of one root, keyed by the stored relative path: what
// lets the next scan skip unchanged files.
// Any thread (plain value).
struct SQLiteLibraryStore::LastScanState {
    std::unordered_map<std::string, LibraryAssetFileState> knownAssets;
    std::unordered_map<std::string, ParsedAudioMetadata> metadataCache;
};

} // namespace tolvar
