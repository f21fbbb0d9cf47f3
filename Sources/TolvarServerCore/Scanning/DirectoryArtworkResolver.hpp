#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvar {

// An image file that may serve as an album cover.
// Any thread (plain value).
struct DirectoryArtworkCandidate {
    std::filesystem::path url; // the folder joined with the entry's name; links are not resolved
    std::string mimeType;      // "image/jpeg", "image/png" or "image/webp"
    std::int64_t byteCount = 0;

    friend bool operator==(const DirectoryArtworkCandidate&, const DirectoryArtworkCandidate&) = default;
};

// Finds the best cover image in the folder of an audio file. Looks only at that folder, never below
// it, and at its parent when it is a disc folder without a usable image of its own; never logs or
// throws: anything that cannot be read yields no candidate.
// Any thread: no state.
class DirectoryArtworkResolver {
public:
    // The largest accepted image file (10 MiB).
    static constexpr std::int64_t maximumBytes = 10485760;

    // The best image beside `audioFile`: highest preference score first, ties in listing order. When
    // the folder holds none and its name is a disc folder's (`isDiscFolderName`: "Disc 1", "CD2"),
    // the best image of the parent folder, ranked the same way.
    std::optional<DirectoryArtworkCandidate> resolve(const std::filesystem::path& audioFile) const;

    // 100 for names of a front cover ("cover", "folder", ...), 50 for booklet pages, 0 for backs,
    // discs and thumbnails, 25 for anything else. Only the last component of `url` counts.
    static int preferenceScore(const std::filesystem::path& url);

    // The MIME type of an image file-name extension (without the dot, any letter case), or nothing.
    static std::optional<std::string> mimeType(std::string_view pathExtension);

private:
    // The best image of `folder` itself; `listed` tells whether the folder could be listed.
    static std::optional<DirectoryArtworkCandidate> bestImage(const std::filesystem::path& folder,
                                                              bool& listed);
};

} // namespace tolvar
