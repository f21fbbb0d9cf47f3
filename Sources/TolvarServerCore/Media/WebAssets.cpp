#include "Media/WebAssets.hpp"

#include "HTTP/APIPaths.hpp"
#include "Platform/FileIdentity.hpp"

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

// One copy of each file for every reply that sends it, so that clients slow to take a file hold a
// share of it rather than a copy each. A file whose identity changes on disk (a rewrite, rename or
// chmod) is read again.
class Copies {
public:
    // The file's bytes; nothing when it is no regular file or cannot be read.
    std::shared_ptr<const std::string> get(const std::filesystem::path& file) {
        const auto identity = files::regularFileIdentityOf(file);
        if (!identity) return nullptr;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = copies_.find(file);
                found != copies_.end() && found->second.identity == *identity)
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
        copies_[file] = Copy{*identity, data};
        return data;
    }

private:
    struct Copy {
        files::FileIdentity identity;
        std::shared_ptr<const std::string> data;
    };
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
