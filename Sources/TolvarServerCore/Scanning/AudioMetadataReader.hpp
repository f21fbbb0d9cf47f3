#pragma once

#include "Model/LibraryModels.hpp"
#include "Model/ParsedAudioMetadata.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// Reads one audio file's tags. Synchronous; never throws: every failure is an absent result.
// Implementations are called from several threads at once.
class AudioMetadataReading {
public:
    virtual ~AudioMetadataReading() = default;
    virtual std::optional<ParsedAudioMetadata> read(const std::filesystem::path& url) const = 0;
};

// Reads tags by running the probe tool on the file and reading its JSON reply.
// Any thread: immutable after construction.
class FFprobeMetadataReader final : public AudioMetadataReading {
public:
    // How long a probe may run, and how long a terminated probe is waited for.
    struct Timing {
        double timeoutSeconds = 15;
        double terminationWaitSeconds = 5;
        double pollIntervalSeconds = 0.1;
    };

    // `executable`: a bare tool name (searched for) or a path.
    explicit FFprobeMetadataReader(std::string executable)
        : FFprobeMetadataReader(std::move(executable), Timing{}) {}
    FFprobeMetadataReader(std::string executable, Timing timing)
        : executable_(std::move(executable)), timing_(timing) {}

    const std::string& executable() const noexcept { return executable_; }

    std::optional<ParsedAudioMetadata> read(const std::filesystem::path& url) const override;

    // The record a probe reply describes, or nothing when the reply is unusable or holds nothing useful.
    static std::optional<ParsedAudioMetadata> parseProbeReply(std::string_view reply);
    // The year in the first ten characters of a date tag, 1900...2100.
    static std::optional<std::int64_t> extractYear(std::string_view text);
    static bool hasReplacementCharacter(const ParsedAudioMetadata& metadata);
    // A label of the file's container for diagnostics: "flac.unprobed", or for WAV files the tag chunks
    // they hold ("wav.riffInfo+id3", "wav.riffInfo", "wav.id3", "wav.noKnownTagChunk", "wav.nonRiff",
    // "wav.unreadable").
    static std::string metadataContainerKind(const std::filesystem::path& url);

private:
    std::string executable_;
    Timing timing_;
};

} // namespace tolvar
