#include "Curation/CoverWriteback.hpp"

#include <stdexcept>

namespace tolvar {

CoverWriteback makeCoverWriteback(const std::shared_ptr<SQLiteLibraryStore>& store) {
    auto policy = std::make_shared<OriginalFileWritePolicy>(store);
    return [policy](const std::vector<UUID>&, const std::string&,
                    const std::optional<OriginalFileWriteAuthorization>& authorization) -> std::set<UUID> {
        policy->require(authorization);
        throw std::runtime_error("Cover write-back is not available.");
    };
}

} // namespace tolvar
