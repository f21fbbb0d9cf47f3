#include "Media/WebAssets.hpp"

#include "HTTP/APIPaths.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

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

    const auto file = *folder / served->file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return unavailable();
    std::ifstream input(file, std::ios::binary);
    if (!input) return unavailable();
    std::string data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (input.bad()) return unavailable();

    PrivateAPIResponse response;
    response.status = 200;
    response.headers.emplace("Content-Type", served->contentType);
    response.headers.emplace("Cache-Control", "no-cache");
    response.headers.emplace("X-Content-Type-Options", "nosniff");
    response.contentLength = static_cast<std::int64_t>(data.size());
    if (method == "GET") response.body = std::move(data);
    return response;
}

} // namespace tolvar::WebAssets
