/*
 * Puts one ArtworkWritebackService behind a callable that forwards its arguments unchanged.
 */
#include "Curation/CoverWriteback.hpp"

#include "Media/ArtworkWritebackService.hpp"

namespace tolvar {

CoverWriteback makeCoverWriteback(const std::shared_ptr<SQLiteLibraryStore>& store) {
    auto service = std::make_shared<ArtworkWritebackService>(store, OriginalFileWritePolicy(store));
    // Capturing the shared pointer by value keeps the service alive as long as the callable.
    return [service](const std::vector<UUID>& assetIDs, const std::string& jpegData,
                     const std::optional<OriginalFileWriteAuthorization>& authorization) {
        return service->write(assetIDs, jpegData, authorization);
    };
}

} // namespace tolvar
