/*
 * Answers a request for a cover with the original, a resized variant or an error.
 * `artworkResponse` goes from identifier to record to base folder, then `readArtwork` fills an
 * `ArtworkContent` that `artworkReply` turns into a body, a file stream or a 304. A variant is
 * sought in steps of rising cost: the table of files resolved earlier, the cache on disk, and last
 * a job on the serial queue that the request waits on. The table serves only requests that prefer
 * a file stream; each job shares one outcome object with its request.
 */
#include "Media/ArtworkEndpoint.hpp"

#include "HTTP/JSONReplies.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/RegularFiles.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace tolvar {

namespace {

// Shared by one waiting request and its queued job; the job outlives a request that gave up.
struct GenerationOutcome {
    std::mutex mutex;
    std::condition_variable condition;
    // Set together with the result under `mutex` and read by the wait's predicate, so a job that
    // ends before the request starts to wait is still noticed.
    bool isFinished = false;
    std::optional<ArtworkVariantCache::Variant> variant;
    std::exception_ptr error;
};

std::string lowercased(std::string text) {
    for (auto& character : text)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return text;
}

// Absolute, "." and ".." removed, no trailing separator; links are kept.
std::string standardized(const std::filesystem::path& path) {
    // Works on the text alone: "/covers/a/../b/" becomes "/covers/b/" here and loses its last
    // separator below. The size check there keeps "/" itself.
    auto text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool liesInside(const std::string& path, const std::string& folder) {
    // The added separator stops "/covers2/a.jpg" from counting as inside "/covers"; the root
    // already ends in one.
    const auto prefix = folder == "/" ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The readable regular file at `relativePath` under `base`, whose written and real paths (links
// resolved) both stay inside `base`; nothing otherwise (a FIFO, socket or folder there is no cover).
std::optional<std::filesystem::path> containedReadableFile(const std::filesystem::path& base,
                                                           const std::string& relativePath) {
    const auto basePath = standardized(base);
    // An absolute `relativePath` replaces the base in this join, and ".." parts are folded away,
    // so the check that follows sees where the written path leads.
    const auto filePath = standardized(std::filesystem::path(basePath) / relativePath);
    if (!liesInside(filePath, basePath) || !files::isReadableRegularFile(filePath)) return std::nullopt;
    std::error_code error;
    // The base is resolved too, since it may itself be reached through a link, and the real file
    // would then not start with the written base.
    const auto realBase = std::filesystem::canonical(basePath, error);
    if (error) return std::nullopt;
    const auto realFile = std::filesystem::canonical(filePath, error);
    if (error || !liesInside(realFile.string(), realBase.string())) return std::nullopt;
    return std::filesystem::path(filePath);
}

// The whole file; nothing when it is no longer a regular file. Throws on a read error.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = files::openRegularFileForReading(path);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // Saved first, because `close` may overwrite `errno`.
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("Cannot read the artwork file", path,
                                                    std::error_code(error, std::generic_category()));
        }
        if (count == 0) break;
        data.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return data;
}

long long elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Used alike for a malformed identifier, a missing record and a record without a base folder.
// `unavailableArtwork` means that the record was found but its file could not be had.
PrivateAPIResponse unknownArtwork() { return replies::error(404, "notFound", "Unknown artwork."); }
PrivateAPIResponse unavailableArtwork() { return replies::error(404, "notFound", "Artwork is unavailable."); }

} // namespace

// `queue` must not be null, as it is used at once. The priority job goes in ahead of the jobs this
// endpoint adds; on Linux `setpriority` with a thread ID affects that thread, and threads it
// creates later inherit the value.
ArtworkEndpoint::ArtworkEndpoint(std::shared_ptr<SQLiteLibraryStore> store,
                                 std::shared_ptr<ArtworkVariantCache> variants,
                                 std::shared_ptr<SerialQueue> queue, double variantTimeout)
    : store_(std::move(store)), variants_(std::move(variants)), queue_(std::move(queue)),
      variantTimeout_(variantTimeout) {
    // Background priority for the queue's thread and the image library's workers it starts, so
    // resizing never holds up request handling.
    queue_->async([] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); });
}

// Keywords match in any letter case, and numbers are moved to a supported width by
// `resolvedWidth`. "LARGE" gives `kLargeWidth`, while "0", "-5" and "abc" give nothing and so the
// original.
std::optional<int> ArtworkEndpoint::requestedWidth(const std::optional<std::string>& variant) {
    if (!variant) return std::nullopt;
    const auto keyword = lowercased(*variant);
    if (keyword.empty() || keyword == "original") return std::nullopt;
    if (keyword == "small") return ArtworkVariantCache::kSmallWidth;
    if (keyword == "medium") return ArtworkVariantCache::kMediumWidth;
    if (keyword == "large") return ArtworkVariantCache::kLargeWidth;
    // A whole number with an optional sign; anything else, or too large for 64 bits, is the original.
    const auto value = parseWholeInteger(*variant);
    return value ? ArtworkVariantCache::resolvedWidth(*value) : std::nullopt;
}

// What goes out: a stored variant's file, or bytes in memory.
struct ArtworkEndpoint::ArtworkContent {
    std::optional<ArtworkVariantCache::VariantFile> file;
    std::string body;
    std::string contentType;
};

PrivateAPIResponse ArtworkEndpoint::artworkResponse(const std::string& id, const PrivateAPIRequest& request) {
    const auto artworkID = UUID::parse(id);
    if (!artworkID) return unknownArtwork();
    const auto record = store_->artwork(*artworkID);
    if (!record) return unknownArtwork();
    const auto base = artworkBase(*record);
    if (!base) return unknownArtwork();

    // Nothing here means the original, which is read into memory even when the request prefers a
    // file stream.
    const auto width = requestedWidth(request.queryItem("variant"));
    // A stored variant goes out straight from its file, without a copy through memory.
    const bool sendsStoredFile = width && request.preferFileStream;
    // The key says nothing about the source's contents, so an entry is good only after
    // `reusedVariant` has checked it against the files.
    const auto key = sendsStoredFile ? artworkID->uuidString() + "-" + std::to_string(*width) : std::string();
    ArtworkContent content;
    if (sendsStoredFile) content.file = reusedVariant(key, base->string(), record->relativePath);
    if (!content.file) {
        // A value is the finished error reply; nothing means that `content` has been filled.
        if (auto failed =
                readArtwork(*base, *record, *artworkID, width, sendsStoredFile ? &key : nullptr, content))
            return std::move(*failed);
    } else {
        content.contentType = content.file->contentType;
    }
    return artworkReply(request, *artworkID, width, std::move(content));
}

// The root is looked up first: with a known root, a cached record lies in the cache folder and any
// other in the root itself. Without one, only a cached record whose `rootID` names an album is
// accepted.
std::optional<std::filesystem::path> ArtworkEndpoint::artworkBase(const ArtworkRecord& record) {
    if (const auto rootURL = store_->rootURL(record.rootID))
        return record.isCache ? store_->artworkCacheDirectory() : *rootURL;
    // Covers fetched for an album are filed under the album's identifier, not a root's.
    if (record.isCache && store_->album(record.rootID)) return store_->artworkCacheDirectory();
    return std::nullopt;
}

std::optional<PrivateAPIResponse>
ArtworkEndpoint::readArtwork(const std::filesystem::path& base, const ArtworkRecord& record,
                             const UUID& artworkID, std::optional<int> width, const std::string* fileKey,
                             ArtworkContent& content) {
    const auto source = containedReadableFile(base, record.relativePath);
    if (!source) return unavailableArtwork();
    // `artworkResponse` passes a key only together with a width, so `*width` holds a value in this
    // branch.
    if (fileKey) {
        // Taken before the variant's name is derived from the source, so a source replaced in
        // between leaves an identity that no longer matches rather than a stale entry.
        const auto sourceIdentity = files::regularFileIdentityOf(*source);
        // A failed look-up is treated as a miss: the steps below try again through memory instead
        // of failing the request.
        try {
            content.file = variants_->cachedVariantFile(*source, artworkID, *width);
        } catch (const std::exception&) {
            content.file.reset();
        }
        // Without both identities the file is still sent but not remembered, so the next request
        // looks it up again.
        if (content.file && sourceIdentity)
            if (const auto fileIdentity = files::regularFileIdentityOf(content.file->url))
                rememberVariant(*fileKey, ResolvedVariant{base.string(), record.relativePath, *source,
                                                          *sourceIdentity, *content.file, *fileIdentity});
    }
    if (content.file) {
        content.contentType = content.file->contentType;
    } else if (width) {
        std::optional<ArtworkVariantCache::Variant> variant;
        try {
            variant = variants_->cachedVariant(*source, artworkID, *width);
        } catch (const std::exception&) {
            variant.reset();
        }
        if (!variant) variant = awaitGeneratedVariant(*source, artworkID, *width);
        // Failure and timeout give the same reply. After a timeout the job still runs, so a retry
        // may find the variant in the cache.
        if (!variant)
            return replies::error(502, "artworkVariantUnavailable",
                                  "The artwork variant is temporarily unavailable. Retry shortly.");
        content.body = std::move(variant->data);
        content.contentType = std::move(variant->contentType);
    } else {
        // The file may have gone since the containment check: that gives 404, while a read error
        // is thrown to the caller.
        auto whole = readWholeFile(*source);
        if (!whole) return unavailableArtwork();
        content.body = std::move(*whole);
        content.contentType = record.mimeType;
    }
    return std::nullopt;
}

PrivateAPIResponse ArtworkEndpoint::artworkReply(const PrivateAPIRequest& request, const UUID& artworkID,
                                                 std::optional<int> width, ArtworkContent content) {
    const auto byteCount =
        content.file ? content.file->byteCount : static_cast<std::int64_t>(content.body.size());
    // The tag joins identifier, width and size, with width 0 for the original: an original of 5120
    // bytes gets a tag ending in "-0-5120".
    const auto entityTag = "\"" + artworkID.uuidString() + "-" + std::to_string(width.value_or(0)) + "-" +
                           std::to_string(byteCount) + "\"";
    PrivateAPIResponse response;
    response.headers.emplace("Content-Type", content.contentType);
    response.headers.emplace("Cache-Control", kCacheControl);
    response.headers.emplace("ETag", entityTag);
    // Compared as one whole string; without the header, or with other text in it, the full reply
    // goes out. The headers set above are part of the 304 too.
    if (request.header("If-None-Match") == entityTag) {
        response.status = 304;
        response.contentLength = 0;
        return response;
    }
    response.status = 200;
    response.contentLength = byteCount;
    if (content.file)
        response.fileStream = PrivateAPIFileStream{content.file->url, 0, byteCount};
    else
        response.body = std::move(content.body);
    return response;
}

std::optional<ArtworkVariantCache::VariantFile>
ArtworkEndpoint::reusedVariant(const std::string& key, const std::string& base,
                               const std::string& relativePath) {
    // Copied under the lock, so the file checks below run without it and another thread may empty
    // the table meanwhile.
    std::optional<ResolvedVariant> entry;
    {
        std::lock_guard lock(resolvedMutex_);
        if (const auto found = resolved_.find(key); found != resolved_.end()) entry = found->second;
    }
    // The same record, and a source and variant that are still the very files checked before: the
    // containment and readability found then still hold, and the variant still matches the source.
    if (!entry || entry->base != base || entry->relativePath != relativePath ||
        files::regularFileIdentityOf(entry->source) != entry->sourceIdentity ||
        files::regularFileIdentityOf(entry->file.url) != entry->fileIdentity)
        return std::nullopt;
    return entry->file;
}

void ArtworkEndpoint::rememberVariant(const std::string& key, ResolvedVariant resolved) {
    std::lock_guard lock(resolvedMutex_);
    // Only a new key can empty the table: with 8192 entries, replacing a known key keeps them all,
    // while another key leaves just itself.
    if (resolved_.size() >= kMaximumResolvedVariants && !resolved_.contains(key)) resolved_.clear();
    resolved_.insert_or_assign(key, std::move(resolved));
}

std::optional<ArtworkVariantCache::Variant>
ArtworkEndpoint::awaitGeneratedVariant(const std::filesystem::path& source, const UUID& artworkID,
                                       int width) {
    // Taken before queuing, so time spent behind other jobs counts against the timeout and in the
    // logged figures.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = std::make_shared<GenerationOutcome>();
    // The job holds what it needs, never the endpoint.
    queue_->async([variants = variants_, outcome, source, artworkID, width] {
        std::optional<ArtworkVariantCache::Variant> variant;
        std::exception_ptr error;
        // Every exception is carried over to the waiting request, which logs it, instead of
        // escaping into the queue.
        try {
            variant = variants->variant(source, artworkID, width);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(outcome->mutex);
            outcome->variant = std::move(variant);
            outcome->error = error;
            outcome->isFinished = true;
        }
        outcome->condition.notify_all();
    });

    // Fractions of a second count: a timeout of 2.5 puts the deadline 2500 ms after `start`.
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(variantTimeout_));
    std::unique_lock lock(outcome->mutex);
    // The predicate is checked before sleeping and again at the deadline, so early finishes and
    // spurious wake-ups are handled.
    if (!outcome->condition.wait_until(lock, deadline, [&] { return outcome->isFinished; })) {
        lock.unlock();
        ServerLog::log(ServerLog::Category::api, "[ARTWORK][VARIANT_TIMEOUT] width=" + std::to_string(width) +
                                                     " ms=" + std::to_string(elapsedMilliseconds(start)));
        return std::nullopt;
    }
    // Moving is possible because the job does not touch the result again after setting
    // `isFinished`.
    auto variant = std::move(outcome->variant);
    const auto error = outcome->error;
    lock.unlock();

    if (!variant) {
        std::string description = "unknown error";
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            description = failure.what();
        } catch (...) {
        }
        ServerLog::log(ServerLog::Category::api,
                       "[ARTWORK][VARIANT_FAILED] width=" + std::to_string(width) + " error=" + description);
        return std::nullopt;
    }
    const auto milliseconds = elapsedMilliseconds(start);
    // Only slow generations are logged, time in the queue included: 250 ms or less leaves no
    // entry.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(250))
        ServerLog::log(ServerLog::Category::api,
                       "[ARTWORK][VARIANT_GENERATED] width=" + std::to_string(width) + " ms=" +
                           std::to_string(milliseconds) + " bytes=" + std::to_string(variant->data.size()));
    return variant;
}

} // namespace tolvar
