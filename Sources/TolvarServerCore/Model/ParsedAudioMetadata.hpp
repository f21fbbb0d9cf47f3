#pragma once

#include "Model/LibraryModels.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvar {

// The tags and technical data read from one audio file; the scanner's tag cache holds these records.
// Any thread (plain value). Texts compare by canonical equivalence.
struct ParsedAudioMetadata {
    std::optional<std::string> title;
    std::optional<std::string> performer;
    std::optional<std::int64_t> discNumber;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::string> albumTitle;
    std::optional<std::string> albumArtist;
    std::optional<std::int64_t> releaseYear;
    std::optional<std::string> genre;
    // Present on every record a reader returns, even when all its fields are absent.
    std::optional<AudioTechnicalMetadata> technical;
    // Whether the reply listed a stream of type video (an embedded picture); absent when its streams
    // gave no types. Not compared: it only spares picture extractions that would find nothing.
    std::optional<bool> hasPictureStream = std::nullopt;

    friend bool operator==(const ParsedAudioMetadata& a, const ParsedAudioMetadata& b);
};

} // namespace tolvar
