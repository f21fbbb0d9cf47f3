#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Media/ArtworkVariantCache.hpp"
#include "Platform/DispatchQueue.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvar {

class SQLiteLibraryStore;

// The artwork endpoint: an original cover or one of its resized variants, with a day of private
// caching and entity-tag revalidation. Cached variants are read on the request's own thread; a
// missing one is made on the shared serial artwork queue, which the request waits on for at most
// `variantTimeout` seconds (the job goes on and fills the cache for the next request).
// Any thread: keeps no per-request state; the cache and the queue guard their own.
class ArtworkEndpoint final {
public:
    static constexpr std::string_view kCacheControl = "private, max-age=86400";

    ArtworkEndpoint(std::shared_ptr<SQLiteLibraryStore> store, std::shared_ptr<ArtworkVariantCache> variants,
                    std::shared_ptr<SerialQueue> queue, double variantTimeout);

    // `id` is the path after the artwork prefix. Throws StoreError from the look-ups and
    // std::filesystem::filesystem_error when the original cannot be read.
    PrivateAPIResponse artworkResponse(const std::string& id, const PrivateAPIRequest& request);

    // Absent for the original; "small", "medium", "large" or a number otherwise.
    static std::optional<int> requestedWidth(const std::optional<std::string>& variant);

private:
    // The variant made on the queue, or nothing when it failed or the wait ran out (both logged).
    std::optional<ArtworkVariantCache::Variant> awaitGeneratedVariant(const std::filesystem::path& source,
                                                                      const UUID& artworkID, int width);

    std::shared_ptr<SQLiteLibraryStore> store_;
    std::shared_ptr<ArtworkVariantCache> variants_;
    std::shared_ptr<SerialQueue> queue_;
    double variantTimeout_;
};

} // namespace tolvar
