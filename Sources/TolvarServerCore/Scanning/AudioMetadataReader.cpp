/*
 * Runs ffprobe as a child process on one audio file and turns its JSON reply into tags and
 * technical values. `read` finds the tool, waits for it within a time limit and passes its output
 * to `parseProbeReply`, which needs no process or file and picks the audio stream, cleans the tags
 * and drops a reply that says nothing useful. Failures along the way give an empty result, not an
 * exception. When a text holds a replacement character, the metadata is still returned, and
 * `metadataContainerKind` looks at the file once more only to label the log line.
 */
#include "Scanning/AudioMetadataReader.hpp"

#include "Model/EncodingNormalizer.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Json.hpp"
#include "Platform/RegularFiles.hpp"
#include "Platform/Text.hpp"
#include "Scanning/ExternalToolResolver.hpp"
#include "Scanning/ScanTextParsing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <system_error>

namespace tolvar {

namespace {

// Stream entries: codec_type picks the first audio stream (stream 0 is often a cover picture).
constexpr const char* kShowEntries =
    "format=duration,bit_rate:format_tags=title,artist,performer,track,disc,album,album_artist,date,genre:"
    "stream=codec_type,codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample";

// Accepts a number written as text as well as a JSON number, since a probe reply may hold either.
// Anything that does not fit a signed 64-bit integer exactly counts as absent.
std::optional<std::int64_t> anyIntegerValue(const json::Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return scantext::parseInteger(value->get_ref<const std::string&>());
    // `is_number_integer` also holds for unsigned values, so those are excluded here and get their
    // own range check below.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Only whole numbers pass: 44100.0 gives 44100, 44100.5 gives nothing. The bounds stay
        // just under the 64-bit limit of about 9.22e18, because casting a larger double would be
        // undefined.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<double> anyRealValue(const json::Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return scantext::parseReal(value->get_ref<const std::string&>());
    if (value->is_number()) return value->get<double>();
    return std::nullopt;
}

// Probe values are sizes, rates and counts: a negative one counts as absent, as do "nan" and "inf".
std::optional<std::int64_t> integerValue(const json::Json* value) {
    const auto number = anyIntegerValue(value);
    if (!number || *number < 0) return std::nullopt;
    return number;
}

std::optional<double> realValue(const json::Json* value) {
    const auto number = anyRealValue(value);
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    return number;
}

// Returns a pointer into `object`, or null when it is not an object or lacks the key. The parsed
// document must outlive the pointer.
const json::Json* member(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The first member whose key matches ignoring case; only a text value counts, trimmed, not empty.
std::optional<std::string> tag(const json::Json& tags, std::string_view wanted) {
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (!scantext::equalsIgnoringASCIICase(it.key(), wanted)) continue;
        // The first matching key decides even when its value is unusable: a later key that differs
        // only in case is not tried.
        if (!it.value().is_string()) return std::nullopt;
        auto value = text::trimmed(it.value().get_ref<const std::string&>());
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// "3/12" gives 3, "/12" gives 12, "3 / 12" and "A1" give nothing.
std::optional<std::int64_t> leadingNumber(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // The first non-empty piece between slashes.
    std::string_view text = *value;
    // For "/12" the leading slash is dropped and "12" remains; for "3/12" the piece ends before
    // the slash. Text made of slashes alone has no piece.
    const auto start = text.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    return scantext::parseInteger(text.substr(0, text.find('/')));
}

std::optional<std::string> normalized(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return MetadataNormalizer::normalize(*value);
}

// File names may hold line breaks, so control characters are escaped to keep one message on one
// line. The flush makes it appear at once even when stdout is a buffered pipe.
void writeConsoleLine(const std::string& line) {
    const std::string out = text::escapedControlCharacters(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string secondsText(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

} // namespace

std::optional<ParsedAudioMetadata> FFprobeMetadataReader::read(const std::filesystem::path& url) const {
    // The tool is looked up on every call. Without it the file simply has no probed metadata.
    const auto executable = ExternalToolResolver::executableURL(executable_);
    if (!executable) return std::nullopt;

    // An absolute path can never be taken for an option or a protocol.
    const auto file = url.is_absolute() ? url : std::filesystem::absolute(url);
    std::unique_ptr<ChildProcess> child;
    try {
        child =
            ChildProcess::launch(executable->string(),
                                 {"-v", "error", "-show_entries", kShowEntries, "-of", "json", file.string()},
                                 {.standardErrorLimit = 0, .waitsOnCaller = true});
    } catch (const std::exception&) {
        return std::nullopt;
    }

    // A false result means the time limit passed. The child is first asked to end and given a
    // second, separate wait; the outcome of that wait is not needed, as the reply is given up
    // either way.
    if (!ExternalProcessLifecycle::waitsForExit(*child, timing_.timeoutSeconds,
                                                timing_.pollIntervalSeconds)) {
        writeConsoleLine("[SCAN][TIMEOUT] ffprobe exceeded " + secondsText(timing_.timeoutSeconds) +
                         "s: " + file.string());
        // The child may have ended by itself between the last poll and this point.
        if (child->isRunning()) {
            child->terminate();
            ExternalProcessLifecycle::waitsForExit(*child, timing_.terminationWaitSeconds,
                                                   timing_.pollIntervalSeconds);
        }
        // A child that ignored the request is killed and reaped when `child` is released.
        return std::nullopt;
    }
    // A failed run is dropped whole, even if it printed part of a reply.
    if (child->exitStatus() != 0) return std::nullopt;

    auto metadata = parseProbeReply(child->standardOutput());
    if (metadata && hasReplacementCharacter(*metadata))
        ServerLog::log(ServerLog::Category::scan,
                       "[METADATA_ENCODING] stage=ffprobeJSON result=replacementCharacter container=" +
                           metadataContainerKind(file));
    return metadata;
}

std::optional<ParsedAudioMetadata> FFprobeMetadataReader::parseProbeReply(std::string_view reply) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line rejects together with a reply that is not an object.
    const auto top = json::Json::parse(reply.begin(), reply.end(), nullptr, false);
    if (top.is_discarded() || !top.is_object()) return std::nullopt;
    const auto* format = member(top, "format");
    if (format == nullptr || !format->is_object()) return std::nullopt;
    // Static so that the reference `tags` has an empty object to bind to when the reply has no
    // tags; every tag look-up then finds nothing.
    static const json::Json noTags = json::Json::object();
    const auto* tagsMember = member(*format, "tags");
    const json::Json& tags = tagsMember != nullptr && tagsMember->is_object() ? *tagsMember : noTags;

    // The first audio stream; a reply whose streams say nothing of their type offers its first.
    const json::Json* stream = nullptr;
    // Two flags because there are three answers: a picture, no picture, or unknown when no stream
    // states its type. In the last case `hasPictureStream` is left unset.
    bool pictureKnown = false;
    bool hasPicture = false;
    if (const auto* streams = member(top, "streams"); streams != nullptr && streams->is_array()) {
        bool anyTyped = false;
        for (const auto& candidate : *streams) {
            if (!candidate.is_object()) continue;
            const auto* type = member(candidate, "codec_type");
            // The mere presence of a type counts, even one that is not text, and rules out the
            // fallback to the first stream. For a cover picture followed by audio, `hasPicture`
            // becomes true and `stream` points to the second entry.
            anyTyped = anyTyped || type != nullptr;
            if (type == nullptr || !type->is_string()) continue;
            if (type->get_ref<const std::string&>() == "video") hasPicture = true;
            if (stream == nullptr && type->get_ref<const std::string&>() == "audio") stream = &candidate;
        }
        if (anyTyped) pictureKnown = true;
        if (stream == nullptr && !anyTyped && !streams->empty() && streams->front().is_object())
            stream = &streams->front();
    }

    AudioTechnicalMetadata technical;
    if (stream != nullptr) {
        if (const auto* codec = member(*stream, "codec_name"); codec != nullptr && codec->is_string())
            technical.codec = codec->get<std::string>();
        technical.sampleRate = integerValue(member(*stream, "sample_rate"));
        technical.channels = integerValue(member(*stream, "channels"));
        // The second key is asked only when the first is missing or unusable.
        technical.bitsPerSample = integerValue(member(*stream, "bits_per_raw_sample"));
        if (!technical.bitsPerSample)
            technical.bitsPerSample = integerValue(member(*stream, "bits_per_sample"));
    }
    // Duration and bit rate come from the container, so they are read even when no stream was
    // chosen.
    technical.durationSeconds = realValue(member(*format, "duration"));
    technical.bitrate = integerValue(member(*format, "bit_rate"));

    ParsedAudioMetadata metadata;
    metadata.trackNumber = leadingNumber(tag(tags, "track"));
    metadata.title = normalized(tag(tags, "title"));
    auto performer = tag(tags, "artist");
    // The choice falls on the raw tag, before normalisation: "performer" is used only when
    // "artist" is missing, blank or not text.
    if (!performer) performer = tag(tags, "performer");
    metadata.performer = normalized(performer);
    metadata.discNumber = leadingNumber(tag(tags, "disc"));
    metadata.albumTitle = normalized(tag(tags, "album"));
    metadata.albumArtist = normalized(tag(tags, "album_artist"));
    if (const auto date = tag(tags, "date")) metadata.releaseYear = extractYear(*date);
    metadata.genre = MetadataNormalizer::nonPlaceholderGenre(normalized(tag(tags, "genre")));
    metadata.technical = technical;
    if (pictureKnown) metadata.hasPictureStream = hasPicture;

    // Disc number, bit rate, sample rate, channels, sample size and the picture flag do not count:
    // a reply holding only those is treated as no metadata.
    const bool empty = !metadata.title && !metadata.performer && !metadata.trackNumber &&
                       !metadata.albumTitle && !metadata.albumArtist && !metadata.releaseYear &&
                       !metadata.genre && !technical.codec && !technical.durationSeconds;
    if (empty) return std::nullopt;
    return metadata;
}

// Takes the first four numeric characters among the first ten, wherever they stand. "2004-05-01"
// and "(P) 1999" give 2004 and 1999, while "05/2004" collects "0520", which is out of range and
// gives nothing.
std::optional<std::int64_t> FFprobeMetadataReader::extractYear(std::string_view text) {
    const auto clusters = text::graphemeClusters(text);
    std::vector<std::string> digits;
    for (std::size_t i = 0; i < clusters.size() && i < 10; ++i) {
        const auto scalars = text::toUTF32(clusters[i]);
        if (!scalars.empty() && text::isNumeric(scalars.front())) digits.push_back(clusters[i]);
    }
    if (digits.size() < 4) return std::nullopt;
    std::string firstFour;
    for (std::size_t i = 0; i < 4; ++i)
        firstFour += digits[i];
    // A numeric character that is not a plain ASCII digit was collected above and is not skipped
    // here: it makes the whole text give nothing.
    for (const char c : firstFour)
        if (c < '0' || c > '9') return std::nullopt;
    const auto year = scantext::parseInteger(firstFour);
    if (!year || *year < 1900 || *year > 2100) return std::nullopt;
    return year;
}

bool FFprobeMetadataReader::hasReplacementCharacter(const ParsedAudioMetadata& metadata) {
    return MetadataNormalizer::containsReplacementCharacter(metadata.title) ||
           MetadataNormalizer::containsReplacementCharacter(metadata.performer) ||
           MetadataNormalizer::containsReplacementCharacter(metadata.albumTitle) ||
           MetadataNormalizer::containsReplacementCharacter(metadata.albumArtist) ||
           MetadataNormalizer::containsReplacementCharacter(metadata.genre);
}

// Builds a short label for the log, not a file type to act on. Only the extensions "wav" and
// "wave" lead to a look inside; "Song.FLAC" gives "flac.unprobed" and a name without extension
// "unknown.unprobed".
std::string FFprobeMetadataReader::metadataContainerKind(const std::filesystem::path& url) {
    auto extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = text::lowercased(extension);
    if (extension != "wav" && extension != "wave")
        return (extension.empty() ? "unknown" : extension) + ".unprobed";

    // Read only when it is a regular file: the file the probe just read may have been swapped for a
    // FIFO, whose open would wait for a writer.
    const int descriptor = files::openRegularFileForReading(url);
    if (descriptor < 0) return "wav.unreadable";
    const files::ClosingDescriptor closer(descriptor);
    // Reads at an absolute offset, so no file position is kept between calls. A short read counts
    // as failure, which ends the chunk walk at a truncated file.
    const auto readAt = [&](std::int64_t offset, void* into, std::size_t count) {
        return ::pread(descriptor, into, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    };
    char header[12];
    if (!readAt(0, header, 12) || std::string_view(header, 4) != "RIFF" ||
        std::string_view(header + 8, 4) != "WAVE")
        return "wav.nonRiff";
    struct stat status {};
    // 20 bytes are the 12-byte RIFF header plus one 8-byte chunk header; a smaller file has no
    // chunk to visit.
    if (::fstat(descriptor, &status) != 0 || status.st_size < 20) return "wav.noKnownTagChunk";
    const std::int64_t size = status.st_size;

    bool info = false, id3 = false;
    std::int64_t offset = 12;
    for (;;) {
        unsigned char chunk[8];
        if (!readAt(offset, chunk, 8)) break;
        const std::string_view identifier(reinterpret_cast<const char*>(chunk), 4);
        // The size is little-endian: bytes 16, 0, 0, 0 give 16. The top byte is widened to
        // unsigned first, as shifting a value of 128 or more into the sign bit of an int would go
        // wrong.
        const std::uint32_t chunkSize =
            chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<std::uint32_t>(chunk[7]) << 24);
        if (identifier == "ID3 " || identifier == "id3 ") id3 = true;
        if (identifier == "LIST") {
            char type[4];
            // LIST chunks of other types exist, so the four bytes after the chunk header must say
            // INFO.
            if (readAt(offset + 8, type, 4) && std::string_view(type, 4) == "INFO") info = true;
        }
        // Chunks are padded to an even length: one at offset 12 with size 5 is followed by one at
        // 12 + 8 + 5 + 1 = 26. The sum is 64-bit, so a huge size cannot wrap around, and each step
        // moves at least 8 bytes forward, so the loop ends.
        const std::int64_t next = offset + 8 + chunkSize + (chunkSize % 2);
        if (next + 8 > size) break;
        offset = next;
    }
    // The combined case comes first, as either single test would also match it.
    if (info && id3) return "wav.riffInfo+id3";
    if (info) return "wav.riffInfo";
    if (id3) return "wav.id3";
    return "wav.noKnownTagChunk";
}

} // namespace tolvar
