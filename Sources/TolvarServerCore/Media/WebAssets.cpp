#include "Media/WebAssets.hpp"

#include "HTTP/APIPaths.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace tolvar::WebAssets {

namespace {

struct Served {
    std::string_view path;
    std::string_view file;
    std::string_view contentType;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";
constexpr std::string_view kPNG = "image/png";

constexpr Served kServed[] = {
    {APIPaths::kWebRoot, "index.html", kHTML},
    {APIPaths::kWebIndex, "index.html", kHTML},
    {APIPaths::kWebAppScript, "app.js", kScript},
    {APIPaths::kWebLastFMScript, "lastfm.js", kScript},
    {APIPaths::kWebStyleSheet, "app.css", "text/css; charset=utf-8"},
    {APIPaths::kFavicon, "tolvar-logo.png", kPNG},
    {APIPaths::kWebLogo, "tolvar-logo.png", kPNG},
};

// A page file as last read, with what identifies that version of it on disk.
struct Copy {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::shared_ptr<const std::string> data;

    bool matches(const struct stat& status) const {
        return device == status.st_dev && inode == status.st_ino && size == status.st_size &&
               modified.tv_sec == status.st_mtim.tv_sec && modified.tv_nsec == status.st_mtim.tv_nsec &&
               changed.tv_sec == status.st_ctim.tv_sec && changed.tv_nsec == status.st_ctim.tv_nsec;
    }
};

// One copy of each file for every reply that sends it, so that clients slow to take a file hold a
// share of it rather than a copy each. A file that changes on disk is read again.
class Copies {
public:
    // The file's bytes; nothing when it is no regular file or cannot be read.
    std::shared_ptr<const std::string> get(const std::filesystem::path& file) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = copies_.find(file);
                found != copies_.end() && found->second.matches(status))
                return found->second.data;
        }
        std::ifstream input(file, std::ios::binary);
        if (!input) return nullptr;
        auto data = std::make_shared<const std::string>(std::istreambuf_iterator<char>(input),
                                                        std::istreambuf_iterator<char>());
        if (input.bad()) return nullptr;
        // Kept under the identity seen before the read: a file changed while it was read is read
        // again next time.
        std::lock_guard lock(mutex_);
        copies_[file] =
            Copy{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim, data};
        return data;
    }

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, Copy> copies_; // guarded by mutex_
};

Copies& copies() {
    static Copies shared;
    return shared;
}

PrivateAPIResponse unavailable() {
    PrivateAPIResponse response;
    response.status = 500;
    response.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    response.body = "Web interface is unavailable.";
    return response;
}

std::optional<std::filesystem::path> findResourceFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || program.empty()) return std::nullopt;
    const auto folder = program.parent_path();
    for (const auto& candidate :
         {folder / kBundleName, (folder / ".." / "share" / "tolvar" / kBundleName).lexically_normal()}) {
        if (std::filesystem::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

} // namespace

const std::optional<std::filesystem::path>& resourceFolder() {
    static const auto folder = findResourceFolder();
    return folder;
}

std::optional<PrivateAPIResponse> response(std::string_view path, std::string_view method) {
    return response(path, method, resourceFolder());
}

std::optional<PrivateAPIResponse> response(std::string_view path, std::string_view method,
                                           const std::optional<std::filesystem::path>& folder) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    const Served* served = nullptr;
    for (const auto& entry : kServed)
        if (entry.path == path) served = &entry;
    if (!served) return std::nullopt;
    if (!folder) return unavailable();

    auto data = copies().get(*folder / served->file);
    if (!data) return unavailable();

    PrivateAPIResponse response;
    response.status = 200;
    response.headers.emplace("Content-Type", served->contentType);
    response.headers.emplace("Cache-Control", "no-cache");
    response.headers.emplace("X-Content-Type-Options", "nosniff");
    response.contentLength = static_cast<std::int64_t>(data->size());
    if (method == "GET") response.sharedBody = std::move(data);
    return response;
}

} // namespace tolvar::WebAssets
