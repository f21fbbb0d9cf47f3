#pragma once

#include "Curation/MetadataHealthScanService.hpp"

namespace tolvar {

// The cover write-back over the store, behind its original-file write policy.
CoverWriteback makeCoverWriteback(const std::shared_ptr<SQLiteLibraryStore>& store);

} // namespace tolvar
