#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// Copies the picture embedded in an audio file into an image file with the media tool "ffmpeg",
// without re-encoding it. Never logs or throws: every failure yields nothing.
// Any thread: no state; concurrent calls use distinct temporary files.
namespace EmbeddedArtworkExtractor {

// The picture file that was written.
struct ExtractedArtwork {
    // The destination, its extension replaced by the one of the picture's real format.
    std::filesystem::path url;
    std::string mimeType;
    std::int64_t byteCount = 0;

    friend bool operator==(const ExtractedArtwork&, const ExtractedArtwork&) = default;
};

// Writes the picture of `source` at `destination` (whose extension is replaced when the picture's
// bytes are not JPEG, so a PNG is named and typed as PNG). Nothing when `source` is no regular file
// (checked without waiting on it), no tool is found, the tool fails or takes longer than
// `timeoutSeconds`, nothing was written, or the final name already exists; an existing file is never
// replaced. The temporary file beside the destination is always removed.
std::optional<ExtractedArtwork> extract(const std::filesystem::path& source,
                                        const std::filesystem::path& destination, double timeoutSeconds = 60);

// The image format of the first bytes of a file: its MIME type and file-name extension (without the
// dot); JPEG when the bytes are of no known kind.
struct ImageKind {
    std::string mimeType;
    std::string pathExtension;
};
ImageKind imageKind(std::string_view leadingBytes);

} // namespace EmbeddedArtworkExtractor

} // namespace tolvar
