#pragma once

#include "Curation/ContainerMetadata.hpp"
#include "Media/OriginalFileWritePolicy.hpp"
#include "Platform/Json.hpp"
#include "Platform/UUID.hpp"
#include "Scanning/AssetFileResolver.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvar {

// An album-level tag change; an absent field leaves its tag as it is.
// Any thread (plain value).
struct ServerMetadataPatch {
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumArtist;
    std::optional<std::string> genre;
    std::optional<std::int64_t> year;

    bool isEmpty() const noexcept { return !albumTitle && !albumArtist && !genre && !year; }
    json::Json toJSON() const;
    // Absent and null read as absent; a wrong type throws json::JsonError.
    static ServerMetadataPatch fromJSON(const json::Json& j);
    friend bool operator==(const ServerMetadataPatch&, const ServerMetadataPatch&) = default;
};

// Any thread (plain value).
struct MetadataWritebackOptions {
    double toolTimeout = 300; // seconds for one ffmpeg run
};

// Writes album tags into the original audio files with ffmpeg (streams copied, only the named tags
// replaced), through a hidden temporary file beside each original that is checked before it takes
// the original's place: both as ffprobe lists it and as its container stores it (every comment, ID3
// frame value, MP4 item and atom, chunk), so that only the patched tags may differ, and the original
// must still be the file that was read. A symbolic link is written through (the file it names is
// replaced); a file with other hard links is refused. Reads the database, never writes it.
// Any thread: no state between calls; one file is rewritten at a time in the whole process, and a
// call blocks its thread while the tools run.
class MetadataWritebackService {
public:
    class WritebackError : public std::runtime_error {
    public:
        enum class Code { unsupportedContainer, writeFailed, emptyPatch, invalidYear };

        static WritebackError unsupportedContainer(const std::string& container);
        static WritebackError writeFailed(const std::string& reason);
        static WritebackError emptyPatch();
        static WritebackError invalidYear();

        Code code() const noexcept { return code_; }
        // The container name or the reason; empty for the other cases.
        const std::string& detail() const noexcept { return detail_; }
        friend bool operator==(const WritebackError& a, const WritebackError& b) {
            return a.code_ == b.code_ && a.detail_ == b.detail_;
        }

    private:
        WritebackError(Code code, std::string detail, const std::string& message)
            : std::runtime_error(message), code_(code), detail_(std::move(detail)) {}
        Code code_;
        std::string detail_;
    };

    using Options = MetadataWritebackOptions;

    // Without a policy, one over the same store.
    explicit MetadataWritebackService(std::shared_ptr<SQLiteLibraryStore> store,
                                      std::shared_ptr<OriginalFileWritePolicy> policy = nullptr,
                                      Options options = {});

    // Rewrites the files of the assets and returns the roots whose files changed. The policy is asked
    // first; then the request is checked before any file is touched: the patch, the assets, their
    // containers, the year, a WAV album artist, hard links, the metadata the tool is known to drop and
    // whether each file's metadata can be read at all. Each file's rewrite is then checked on its own,
    // after it is written and before it replaces the original, so a later file can still be refused
    // after earlier ones were replaced. Leftover temporaries of an ended process in a file's folder
    // are removed before its rewrite. `rewrittenRoots`, when given, holds the
    // roots changed so far even when a later file fails, so that the caller can rescan them. Throws
    // OriginalFileWritePolicy::PolicyError, WritebackError, AssetFileResolver::ResolverError, StoreError,
    // std::system_error (ffmpeg could not start), std::filesystem::filesystem_error.
    std::unordered_set<UUID> apply(const std::vector<UUID>& assetIDs, const ServerMetadataPatch& patch,
                                   const std::optional<OriginalFileWriteAuthorization>& authorization,
                                   std::unordered_set<UUID>* rewrittenRoots = nullptr);

    // What differs between two metadata listings of a file (format tags, streams and their tags,
    // chapters, attached-picture bytes) once the `patched` format tags take their new values; empty
    // when the rewrite kept everything. An "encoder" tag the tool stamped itself may be restamped.
    static std::vector<std::string> lostMetadata(const json::Json& before, const json::Json& after,
                                                 const std::map<std::string, std::string>& patched);

private:
    // What was read of one original before any file was touched: the file to replace (a link's
    // target), what identifies it, and what it holds as its container stores it.
    struct ReadOriginal;
    void rewrite(const ResolvedAsset& asset, const ServerMetadataPatch& patch, const ReadOriginal& read);

    std::shared_ptr<SQLiteLibraryStore> store_;
    AssetFileResolver resolver_;
    std::shared_ptr<OriginalFileWritePolicy> policy_;
    Options options_;
};

} // namespace tolvar
