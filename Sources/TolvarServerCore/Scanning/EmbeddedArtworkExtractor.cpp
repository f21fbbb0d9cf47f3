#include "Scanning/EmbeddedArtworkExtractor.hpp"

#include "Platform/ChildProcess.hpp"
#include "Platform/RegularFiles.hpp"
#include "Platform/UUID.hpp"
#include "Scanning/ExternalToolResolver.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace tolvar::EmbeddedArtworkExtractor {

namespace {

constexpr double kPollInterval = 0.1;
constexpr double kTerminateTimeout = 5;

// The temporary file goes away on every way out.
struct TemporaryFile {
    std::filesystem::path path;
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

std::string leadingBytes(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string bytes(16, '\0');
    const auto count = ::read(descriptor, bytes.data(), bytes.size());
    ::close(descriptor);
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
}

} // namespace

ImageKind imageKind(std::string_view bytes) {
    const auto startsWith = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (startsWith("\x89PNG\r\n\x1a\n")) return {"image/png", "png"};
    if (bytes.size() >= 12 && startsWith("RIFF") && bytes.substr(8, 4) == "WEBP")
        return {"image/webp", "webp"};
    if (startsWith("GIF87a") || startsWith("GIF89a")) return {"image/gif", "gif"};
    if (startsWith("BM")) return {"image/bmp", "bmp"};
    if (startsWith(std::string_view("II*\0", 4)) || startsWith(std::string_view("MM\0*", 4)))
        return {"image/tiff", "tiff"};
    return {"image/jpeg", "jpg"};
}

std::optional<ExtractedArtwork> extract(const std::filesystem::path& source,
                                        const std::filesystem::path& destination, double timeoutSeconds) {
    TemporaryFile temporary{destination.parent_path() /
                            (".tolvar-embedded-" + UUID::random().uuidString() + ".jpg")};

    const auto tool = ExternalToolResolver::executableURL("ffmpeg");
    if (!tool) return std::nullopt;
    // The file was listed as a regular file by an earlier scan, but anything may stand at its path
    // now: a FIFO would hold the tool in its open() for the whole time limit (SIGTERM does not end
    // it there), so only a regular file is handed over.
    if (!files::isReadableRegularFile(source)) return std::nullopt;

    std::unique_ptr<ChildProcess> process;
    try {
        ChildProcess::Options options;
        options.standardOutputLimit = 0;
        options.standardErrorLimit = 0; // the tool's complaints are not kept
        options.waitsOnCaller = true;   // it writes a file: nothing to drain while it runs
        process = ChildProcess::launch(
            tool->string(),
            {"-v", "error", "-i", source.string(), "-an", "-vcodec", "copy", "-y", temporary.path.string()},
            options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ExternalProcessLifecycle::waitsForExit(*process, timeoutSeconds, kPollInterval)) {
        if (process->isRunning()) {
            process->terminate();
            ExternalProcessLifecycle::waitsForExit(*process, kTerminateTimeout, kPollInterval);
        }
        return std::nullopt;
    }
    if (process->exitStatus() != 0) return std::nullopt;

    struct stat status {};
    if (::stat(temporary.path.c_str(), &status) != 0 || status.st_size <= 0) return std::nullopt;

    // The stream is copied as it is, so a PNG picture stays PNG: the name and type follow the bytes.
    const auto kind = imageKind(leadingBytes(temporary.path));
    auto finalURL = destination;
    finalURL.replace_extension("." + kind.pathExtension);
    // The move fails when the name exists, so an existing file is never replaced. A file system that
    // cannot move that way gets a hard link, which fails the same way; the temporary name goes anyway.
    if (::renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, finalURL.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        if (::link(temporary.path.c_str(), finalURL.c_str()) != 0) return std::nullopt;
    }
    return ExtractedArtwork{finalURL, kind.mimeType, static_cast<std::int64_t>(status.st_size)};
}

} // namespace tolvar::EmbeddedArtworkExtractor
