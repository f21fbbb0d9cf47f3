#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Media/ArtworkVariantCache.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/FileIdentity.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvar {

class SQLiteLibraryStore;
struct ArtworkRecord;

// The artwork endpoint: an original cover or one of its resized variants, with a day of private
// caching and entity-tag revalidation. Cached variants are read on the request's own thread; a
// missing one is made on the shared serial artwork queue, which the request waits on for at most
// `variantTimeout` seconds (the job goes on and fills the cache for the next request).
// Any thread: keeps no per-request state; the cache, the queue and the table of resolved variants
// guard their own.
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

    // At most this many resolved variants are kept; a full table is emptied.
    static constexpr std::size_t kMaximumResolvedVariants = 8192;

private:
    // What serving a stored variant found on disk: the source the record led to (contained and
    // readable), the variant file for its current contents, and the identities of both.
    struct ResolvedVariant {
        std::string base;
        std::string relativePath;
        std::filesystem::path source;
        files::FileIdentity sourceIdentity;
        ArtworkVariantCache::VariantFile file;
        files::FileIdentity fileIdentity;
    };

    // The stored variant found earlier for the same record, while both of its files are still the
    // very same files; nothing otherwise (the full look-up then runs again).
    // The steps of `artworkResponse`.
    struct ArtworkContent;
    // The folder the record's path is relative to; nothing for a record of no known root or album.
    std::optional<std::filesystem::path> artworkBase(const ArtworkRecord& record);
    // Reads the original or a variant of it into `content`; with `fileKey`, a stored variant's file is
    // looked for first (and remembered under that key). An error reply when it cannot be had.
    std::optional<PrivateAPIResponse> readArtwork(const std::filesystem::path& base,
                                                  const ArtworkRecord& record, const UUID& artworkID,
                                                  std::optional<int> width, const std::string* fileKey,
                                                  ArtworkContent& content);
    // The reply for `content`, or 304 when the client holds it already.
    static PrivateAPIResponse artworkReply(const PrivateAPIRequest& request, const UUID& artworkID,
                                           std::optional<int> width, ArtworkContent content);

    std::optional<ArtworkVariantCache::VariantFile>
    reusedVariant(const std::string& key, const std::string& base, const std::string& relativePath);
    void rememberVariant(const std::string& key, ResolvedVariant resolved);

    // The variant made on the queue, or nothing when it failed or the wait ran out (both logged).
    std::optional<ArtworkVariantCache::Variant> awaitGeneratedVariant(const std::filesystem::path& source,
                                                                      const UUID& artworkID, int width);

    std::shared_ptr<SQLiteLibraryStore> store_;
    std::shared_ptr<ArtworkVariantCache> variants_;
    std::shared_ptr<SerialQueue> queue_;
    double variantTimeout_;
    std::mutex resolvedMutex_;
    std::unordered_map<std::string, ResolvedVariant> resolved_; // by artwork ID and width
};

} // namespace tolvar
