#pragma once

#include "Model/LibraryModels.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::metadataBlocks {

// The tag rewrite copies what the media tool understands (streams, tags, chapters, pictures) and
// drops the rest. These read the original's own metadata structures to find what it would drop.
// Any thread (pure functions over the file's bytes).

// Why rewriting `file` would lose metadata, or nothing when it would not: for FLAC an APPLICATION,
// CUESHEET or unknown block, or an ID3 tag in front of the stream; for MP3 and AIFF an ID3 frame
// other than a text frame or a picture. Other containers give nothing. Throws
// std::filesystem::filesystem_error when the file cannot be read.
std::optional<std::string> unkeptMetadata(const std::filesystem::path& file, AudioContainer container);

// The frame identifiers of one ID3v2 tag (its 10-byte header first), in order; nothing when the
// bytes are no complete ID3v2 tag.
std::optional<std::vector<std::string>> id3FrameIDs(std::string_view tag);

} // namespace tolvar::metadataBlocks
