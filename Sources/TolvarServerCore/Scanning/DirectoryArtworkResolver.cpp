/*
 * Picks a cover by listing a folder, keeping entries that pass checks on extension, file type and
 * size, and ranking them by the score of their name. bestImage does this for one folder, with
 * mimeType as its name filter and preferenceScore as its sort key. resolve calls it for the audio
 * file's own folder and, depending on the `listed` flag and the folder's name, once more for the
 * parent.
 */
#include "Scanning/DirectoryArtworkResolver.hpp"

#include "Model/DiscFolders.hpp"
#include "Platform/Text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tolvar {

namespace {

struct ScoredStem {
    std::string_view stem;
    int score;
};

// Stems must be lowercase here, because the name is lowercased before the comparison. They match
// whole names only: "Cover.jpg" scores 100, but "cover-large.jpg" is not in the table. The array
// size has to grow with the entries.
constexpr std::array<ScoredStem, 20> kScoredStems{{
    {"front", 100},  {"cover", 100},        {"folder", 100},       {"album", 100}, {"artwork", 100},
    {"jacket", 100}, {"\u5c01\u9762", 100}, {"\u5c01\u5957", 100}, {"scan", 50},   {"booklet", 50},
    {"insert", 50},  {"inside", 50},        {"inner", 50},         {"back", 0},    {"tray", 0},
    {"disc", 0},     {"label", 0},          {"thumbnail", 0},      {"thumb", 0},   {"icon", 0},
}};

// Lies between booklet pages and backs, so "photo.jpg" beats "back.jpg" but loses to "scan.jpg".
constexpr int kOtherStemScore = 25;

std::string lastComponent(const std::filesystem::path& url) {
    std::string path = url.string();
    // Without this, "/a/b/" would yield an empty name instead of "b". The size check leaves a bare
    // "/" alone.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (auto& character : lowered)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return lowered;
}

} // namespace

int DirectoryArtworkResolver::preferenceScore(const std::filesystem::path& url) {
    std::string name = lastComponent(url);
    // Only the text after the final dot is the extension.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    const std::string stem = text::lowercased(name);
    for (const auto& entry : kScoredStems)
        if (entry.stem == stem) return entry.score;
    return kOtherStemScore;
}

std::optional<std::string> DirectoryArtworkResolver::mimeType(std::string_view pathExtension) {
    const auto extension = asciiLowercased(pathExtension);
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "png") return "image/png";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

std::optional<DirectoryArtworkCandidate>
DirectoryArtworkResolver::resolve(const std::filesystem::path& audioFile) const {
    const auto folder = audioFile.parent_path();
    bool listed = false;
    if (auto best = bestImage(folder, listed)) return best;
    // A disc of a box set: the album's cover lies beside the disc folders. A folder that cannot be
    // listed may hold images of its own, so it is not taken for one without.
    if (listed && isDiscFolderName(folder.filename().string()) && folder.has_parent_path())
        return bestImage(folder.parent_path(), listed);
    return std::nullopt;
}

std::optional<DirectoryArtworkCandidate>
DirectoryArtworkResolver::bestImage(const std::filesystem::path& folder, bool& listed) {
    DIR* stream = ::opendir(folder.c_str());
    // Tells the caller an unreadable folder from one without images, as both return nothing.
    listed = stream != nullptr;
    if (stream == nullptr) return std::nullopt;

    std::vector<DirectoryArtworkCandidate> candidates;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.') continue; // hidden entries, "." and ".."
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos) continue;
        const auto kind = mimeType(name.substr(dot + 1));
        // Decided by name alone, before the stat call, so other files cost no further system call.
        // The image's bytes are not looked at.
        if (!kind) continue;

        const auto url = folder / std::string(name);
        struct stat status {};
        // A link to an image counts as that image; the caller checks where it really lies.
        if (::stat(url.c_str(), &status) != 0) continue;
        // A directory named "cover.jpg" passes the name check and is dropped here.
        if (!S_ISREG(status.st_mode)) continue;
        const std::int64_t size = status.st_size;
        // Empty files are dropped; a file of exactly `maximumBytes` is still accepted.
        if (size < 1 || size > maximumBytes) continue;
        candidates.push_back({url, *kind, size});
    }
    ::closedir(stream);

    // Stability keeps equal scores in the order readdir gave, which is not sorted by name: of
    // "cover.jpg" and "folder.png", both 100, the one listed first wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DirectoryArtworkCandidate& a, const DirectoryArtworkCandidate& b) {
                         return preferenceScore(a.url) > preferenceScore(b.url);
                     });
    // front() on an empty vector is undefined, so this check has to come first.
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

} // namespace tolvar
