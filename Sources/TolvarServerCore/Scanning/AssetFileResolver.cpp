/*
 * Looks up an asset's record and its root in the store, joins the two paths and returns the file
 * with its size and time, or throws. The written paths are compared first, without touching the
 * file; then stat examines the file, and last the links are resolved and the real paths go through
 * the same test. Nothing is opened here, so the result describes the file only as it was at the
 * moment of the call.
 */
#include "Scanning/AssetFileResolver.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tolvar {

namespace {

const char* describe(AssetFileResolver::ResolverError::Code code) {
    switch (code) {
    case AssetFileResolver::ResolverError::Code::notFound: return "Audio asset is unavailable.";
    case AssetFileResolver::ResolverError::Code::rootUnavailable: return "The music root is unavailable.";
    case AssetFileResolver::ResolverError::Code::invalidPath: return "Audio asset path is invalid.";
    }
    return "Audio asset is unavailable.";
}

// Absolute, "." and ".." removed, no repeated or trailing separators; symbolic links are kept.
std::string standardized(const std::filesystem::path& path) {
    auto text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The root itself does not count as inside. The added separator keeps siblings apart: for root
// "/music" the prefix is "/music/", which "/music2/a.flac" does not start with. Root "/" already
// ends in its separator.
bool liesInside(const std::string& path, const std::string& root) {
    const auto prefix = root == "/" ? root : root + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

AssetFileResolver::ResolverError::ResolverError(Code code)
    : std::runtime_error(describe(code)), code_(code) {}

AssetFileResolver::AssetFileResolver(std::shared_ptr<SQLiteLibraryStore> store) : store_(std::move(store)) {}

ResolvedAsset AssetFileResolver::resolve(const UUID& assetID) const {
    using Code = ResolverError::Code;
    const auto asset = store_->asset(assetID);
    if (!asset) throw ResolverError(Code::notFound);
    const auto rootURL = store_->rootURL(asset->rootID);
    if (!rootURL) throw ResolverError(Code::rootUnavailable);

    const auto rootPath = standardized(*rootURL);
    // Joined as text because the path operator "/" would let an absolute right-hand side replace
    // the root.
    const auto filePath = standardized(std::filesystem::path(rootPath + "/" + asset->relativePath));
    if (!liesInside(filePath, rootPath)) throw ResolverError(Code::invalidPath);

    struct stat status {};
    if (::stat(filePath.c_str(), &status) != 0)
        throw std::filesystem::filesystem_error("Cannot read the file's properties", filePath,
                                                std::error_code(errno, std::generic_category()));

    // The real locations decide: a link inside the root must not lead outside it.
    std::error_code error;
    const auto realRoot = std::filesystem::canonical(rootPath, error);
    if (error) throw std::filesystem::filesystem_error("Cannot resolve the music root", rootPath, error);
    const auto realFile = std::filesystem::canonical(filePath, error);
    if (error) throw std::filesystem::filesystem_error("Cannot resolve the file", filePath, error);
    if (!liesInside(realFile.string(), realRoot.string())) throw ResolverError(Code::invalidPath);

    // Tested after containment, so a directory reached through a link that leads outside is
    // reported as invalidPath, not notFound.
    if (!S_ISREG(status.st_mode)) throw ResolverError(Code::notFound);
    const double seconds =
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    // The returned path is the written one, with its links kept, not the resolved `realFile`.
    return ResolvedAsset{*asset, std::filesystem::path(filePath), static_cast<std::int64_t>(status.st_size),
                         Date{seconds}};
}

} // namespace tolvar
