/*
 * Keeps a folder of transcodes under a byte limit by unlinking the least recently used files that
 * no reply holds. Holds are counted per path string, and trim looks up the same strings, so a file
 * must be held under the path that listing the folder yields. Reservations for live copies are
 * counted apart from the files on disk, and a granted one runs trim.
 */
#include "Media/TranscodeCacheBudget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace tolvar {

namespace fs = std::filesystem;

TranscodeCacheBudget::TranscodeCacheBudget(fs::path directory, std::uint64_t limitBytes)
    : directory_(std::move(directory)), limitBytes_(limitBytes) {}

std::uint64_t TranscodeCacheBudget::configuredLimitBytes(const std::optional<std::string>& variable) {
    std::uint64_t megabytes = kDefaultLimitMB;
    if (variable && !variable->empty()) {
        std::uint64_t parsed = 0;
        const char* end = variable->data() + variable->size();
        const auto [stop, error] = std::from_chars(variable->data(), end, parsed);
        // The whole text must be digits, and the bound keeps the shift below from losing high
        // bits: "512" gives 536870912 bytes, while "512MB" stops early and leaves the default.
        if (error == std::errc() && stop == end && parsed <= (UINT64_MAX >> 20)) megabytes = parsed;
    }
    return megabytes << 20;
}

bool TranscodeCacheBudget::isTemporaryName(std::string_view name) {
    return name.starts_with("tmp-") || name.starts_with("streaming-tmp-");
}

std::shared_ptr<const void> TranscodeCacheBudget::hold(const fs::path& file) {
    std::string key = file.string();
    {
        std::lock_guard lock(mutex_);
        // Counted, since several replies may hold one file; it stays protected until the last lets
        // go.
        ++holds_[key];
        // Only the access time moves: the modification time is part of the file's entity tag.
        const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, key.c_str(), times, 0);
    }
    // The result keeps the budget alive, so a reply may outlive the cache that made it.
    struct Hold {
        Hold(std::shared_ptr<TranscodeCacheBudget> owner_, std::string path_)
            : owner(std::move(owner_)), path(std::move(path_)) {}
        // A copy would release the same hold twice.
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { owner->release(path); }
        std::shared_ptr<TranscodeCacheBudget> owner;
        std::string path;
    };
    return std::make_shared<Hold>(shared_from_this(), std::move(key));
}

void TranscodeCacheBudget::release(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = holds_.find(path);
    if (found != holds_.end() && --found->second == 0) holds_.erase(found);
}

bool TranscodeCacheBudget::reserveCopy(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Compared by subtraction so that no sum can overflow; the first test keeps the
        // subtraction from wrapping. With a limit of 100 and 70 reserved, 40 is refused because 70
        // > 60.
        if (bytes > limitBytes_ || copyBytes_ > limitBytes_ - bytes) return false;
        copyBytes_ += bytes;
    }
    // Called after the lock is released, because trim takes the same non-recursive mutex.
    trim();
    return true;
}

void TranscodeCacheBudget::releaseCopy(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    copyBytes_ -= std::min(copyBytes_, bytes);
}

void TranscodeCacheBudget::trim() {
    struct File {
        std::string path;
        std::uint64_t size;
        struct timespec used;
        bool removable;
    };
    std::vector<File> files;
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        struct stat status {};
        // lstat does not follow links, so symbolic links are neither counted nor removed, and a
        // file that vanished since the listing is skipped.
        if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(status.st_size);
        // Temporaries count too, so a growing one can push out finished files although it is never
        // a candidate itself.
        total += size;
        files.push_back({entry->path().string(), size, status.st_atim,
                         !isTemporaryName(entry->path().filename().string())});
    }
    if (total <= limitBytes_) return;

    std::erase_if(files, [](const File& file) { return !file.removable; });
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
        if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec < b.used.tv_nsec;
        // Equal access times fall back to the path, which keeps the order definite.
        return a.path < b.path;
    });
    for (const auto& file : files) {
        if (total <= limitBytes_) break;
        // Checked and removed under the lock, so no hold can start in between.
        std::lock_guard lock(mutex_);
        if (holds_.contains(file.path)) continue;
        // A file already gone has freed its space as well. With a limit of 100 and files of 60, 50
        // and 30, oldest first, removing the first leaves 80 and the loop ends.
        if (::unlink(file.path.c_str()) == 0 || errno == ENOENT) total -= std::min(total, file.size);
    }
}

} // namespace tolvar
