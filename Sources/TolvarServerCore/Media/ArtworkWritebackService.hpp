#pragma once

#include "Media/OriginalFileWritePolicy.hpp"
#include "Platform/UUID.hpp"
#include "Scanning/AssetFileResolver.hpp"

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar {

class SQLiteLibraryStore;

// Puts a cover image into an album's folder as "tolvar-cover.jpg", behind the original-file write gate.
// The image is written under a hidden name in the same folder and renamed over the target, so the
// folder never holds a partly written cover.
// Any thread: keeps no state between calls.
class ArtworkWritebackService final {
public:
    static constexpr std::string_view kCoverFileName = "tolvar-cover.jpg";
    static constexpr std::string_view kTemporaryPrefix = ".tolvar-cover-";

    // Any thread (plain value).
    class Error : public std::runtime_error {
    public:
        enum class Code { emptyArtwork, noAssets };
        explicit Error(Code code);
        Code code() const noexcept { return code_; }

    private:
        Code code_;
    };

    // A resolver over the store, and the given gate or a new one over the same store.
    explicit ArtworkWritebackService(std::shared_ptr<SQLiteLibraryStore> store,
                                     std::optional<OriginalFileWritePolicy> policy = std::nullopt);
    ArtworkWritebackService(AssetFileResolver resolver, OriginalFileWritePolicy policy);

    // Writes `jpegData` as the cover file of the first asset's folder and returns that asset's root.
    // Checks in this order: the gate, the data, the list, the asset. Throws
    // OriginalFileWritePolicy::PolicyError, Error, AssetFileResolver::ResolverError, StoreError, or
    // std::filesystem::filesystem_error (nothing is left behind then).
    std::set<UUID> write(const std::vector<UUID>& assetIDs, const std::string& jpegData,
                         const std::optional<OriginalFileWriteAuthorization>& authorization);

private:
    AssetFileResolver resolver_;
    OriginalFileWritePolicy policy_;
};

} // namespace tolvar
