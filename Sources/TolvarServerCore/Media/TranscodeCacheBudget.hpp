#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvar {

// The size cap of the transcode folder. Files are ranked by their last use (their access time, set
// on every use, so the order survives a restart; the modification time stays what the entity tags
// are made of), and the least recently used go first. A file held for a reply, and the temporary
// files that conversions and live copies are writing, are never removed; the live copies count
// against the limit while they grow, and one that would pass it is dropped.
// Any thread: guarded by `mutex_`.
class TranscodeCacheBudget : public std::enable_shared_from_this<TranscodeCacheBudget> {
public:
    static constexpr std::uint64_t kDefaultLimitMB = 2048;
    // Whole megabytes (MiB); 0 keeps only the files in use.
    static constexpr const char* kLimitVariable = "TOLVAR_WEB_TRANSCODE_CACHE_MB";

    // Made with std::make_shared: holds keep the budget alive.
    TranscodeCacheBudget(std::filesystem::path directory, std::uint64_t limitBytes);

    // The limit named by the environment variable in MiB, or the default when it is unset or not a
    // whole number.
    static std::uint64_t configuredLimitBytes(const std::optional<std::string>& variable);

    std::uint64_t limitBytes() const noexcept { return limitBytes_; }

    // Marks `file` as used now and keeps it from removal until the result is released. The file
    // need not exist yet. Never throws anything but allocation failures.
    std::shared_ptr<const void> hold(const std::filesystem::path& file);

    // Removes least recently used files until the folder's files come to at most the limit, or only
    // held files and temporaries are left. Never throws.
    void trim();

    // Room for `bytes` more of the live copies being written, which together stay within the limit:
    // true when they fit (older files are then trimmed to make room), false, with nothing counted,
    // when they would pass it. Never throws.
    bool reserveCopy(std::uint64_t bytes);
    // A copy's room given back once it has ended (moved into place or removed).
    void releaseCopy(std::uint64_t bytes);

    // Names that conversions write to before a file takes its cache name.
    static bool isTemporaryName(std::string_view name);

private:
    void release(const std::string& path);

    std::filesystem::path directory_;
    std::uint64_t limitBytes_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> holds_;
    std::uint64_t copyBytes_ = 0; // reserved by the live copies being written
};

} // namespace tolvar
