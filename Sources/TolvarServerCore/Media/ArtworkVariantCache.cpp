/*
 * Makes resized covers with libvips and keeps them as files in one directory. A file's name holds
 * the artwork's identifier, a fingerprint of the source's size and modification time, and the
 * width, so a cover whose fingerprint changes gets new files. The `cached` look-ups only read that
 * directory; `variant` generates what is missing, with one gate per name so that concurrent
 * callers share one run. Below it, `variants` calls `ensureVariants`, which encodes WebP or else
 * JPEG, and then reads the stored files back.
 */
#include "Media/ArtworkVariantCache.hpp"

#include "Platform/PrivateFiles.hpp"
#include "Platform/RegularFiles.hpp"

#include <vips/vips.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace tolvar {

namespace {

constexpr std::string_view kWebPExtension = ".webp";
constexpr std::string_view kJPEGExtension = ".jpg";

// libvips is set up once per process. Covers are outside input: the loaders libvips itself marks as
// unsafe for untrusted files are blocked, and its operation cache is off, since every variant is
// made once and a cached load would outlive a cover replaced on disk.
bool startImageLibrary() {
    // A local static is initialised once even with concurrent callers. A failed start is kept as
    // well, so `encodedThumbnail` then returns nothing for the rest of the process.
    static const bool started = [] {
        if (VIPS_INIT("tolvar") != 0) return false;
        vips_block_untrusted_set(TRUE);
        vips_cache_set_max(0);
        return true;
    }();
    return started;
}

struct ImageReference {
    VipsImage* image = nullptr;
    ~ImageReference() {
        if (image) g_object_unref(image);
    }
};

enum class Encoding { webP, jpeg };

// libwebp's fastest method: about half the encoding time of its default for files some 8% larger at
// the same quality; variants are made while a client waits.
constexpr int kWebPEffort = 0;

// The encoded thumbnail of the first page of `source`, its longer side at most `width` pixels and
// rotated upright; nothing when the file cannot be decoded or encoded.
std::optional<std::string> encodedThumbnail(const std::filesystem::path& source, int width, Encoding encoding,
                                            int quality) {
    if (!startImageLibrary()) return std::nullopt;
    // The image library opens files by name: it gets this descriptor's own name, so it reads the
    // regular file checked here and never waits on a FIFO put in its place.
    const int fd = files::openRegularFileForReading(source);
    if (fd < 0) return std::nullopt;
    // The descriptor must stay open until the encoding is done, because libvips reads pixels on
    // demand through the name built from it. Declared before the images, it is closed after they
    // are released.
    const files::ClosingDescriptor closeDescriptor(fd);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    {
        // The header alone gives the size, so a small file that declares a huge image is refused
        // before any pixel is decoded.
        ImageReference header;
        header.image = vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        if (!header.image) {
            vips_error_clear();
            return std::nullopt;
        }
        // Widened before multiplying: 100000 by 100000 pixels is 10000000000, more than 32 bits
        // hold.
        const auto pixels = static_cast<std::int64_t>(vips_image_get_width(header.image)) *
                            static_cast<std::int64_t>(vips_image_get_height(header.image));
        if (pixels <= 0 || pixels > ArtworkVariantCache::kMaximumSourcePixels) return std::nullopt;
    }
    ImageReference thumbnail;
    // Equal width and height make a square box, and `VIPS_SIZE_DOWN` never enlarges: with `width`
    // 300, a 1200 by 800 cover becomes 300 by 200 and a 200 by 100 one keeps its size.
    if (vips_thumbnail(name.c_str(), &thumbnail.image, width, "height", width, "size", VIPS_SIZE_DOWN,
                       nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status =
        encoding == Encoding::webP
            ? vips_webpsave_buffer(thumbnail.image, &buffer, &length, "Q", quality, "effort", kWebPEffort,
                                   "strip", TRUE, nullptr)
            : vips_jpegsave_buffer(thumbnail.image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
    if (status != 0 || !buffer || length == 0) {
        vips_error_clear();
        g_free(buffer);
        return std::nullopt;
    }
    std::string data(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return data;
}

// Writes under a hidden name in the same folder, then renames, so a reader sees the whole file or none.
bool writeAtomically(const std::filesystem::path& target, const std::string& data) {
    // The random part keeps two writers of one target apart, and staying in the same folder keeps
    // the rename within one file system, where it replaces the target in one step.
    const auto temporary = target.parent_path() /
                           ("." + target.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t written = 0;
    bool ok = true;
    while (written < data.size()) {
        const auto count = ::write(fd, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A count of zero is a failure too, or the loop might not end.
        if (count <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // `close` can report a late write error, so it is checked before the rename.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::optional<std::string> readNonEmptyFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad() || data.empty()) return std::nullopt;
    return data;
}

bool isNonEmptyFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool isSupported(int width) {
    return std::find(ArtworkVariantCache::kWidths.begin(), ArtworkVariantCache::kWidths.end(), width) !=
           ArtworkVariantCache::kWidths.end();
}

} // namespace

ArtworkVariantCache::VariantError::VariantError(Code code)
    : std::runtime_error(code == Code::unsupported ? "The artwork variant width is not supported."
                                                   : "The artwork variant could not be encoded."),
      code_(code) {}

// Called once by the owner in `variant`. Result and flag change under one lock, so a waiter that
// sees `isFinished_` also sees the outcome.
void ArtworkVariantCache::GenerationGate::finish(std::optional<Variant> variant, std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(variant);
        failure_ = std::move(error);
        isFinished_ = true;
    }
    condition_.notify_all();
}

ArtworkVariantCache::Variant ArtworkVariantCache::GenerationGate::wait() {
    std::optional<Variant> result;
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return isFinished_; });
        // Copied, not moved, because several callers may wait on the same gate.
        result = result_;
        failure = failure_;
    }
    if (result) return std::move(*result);
    if (failure) std::rethrow_exception(failure);
    throw VariantError(VariantError::Code::encodingFailed);
}

ArtworkVariantCache::ArtworkVariantCache(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

// Rounds up to the next supported width; whatever exceeds `kMediumWidth` gets `kLargeWidth`, even
// when it is larger still. Zero and negative numbers give nothing, which the endpoint treats as
// the original.
std::optional<int> ArtworkVariantCache::resolvedWidth(std::int64_t requestedWidth) noexcept {
    if (requestedWidth < 1) return std::nullopt;
    if (requestedWidth <= kSmallWidth) return kSmallWidth;
    if (requestedWidth <= kMediumWidth) return kMediumWidth;
    return kLargeWidth;
}

// Wider variants get higher quality: 300 gives 80, 301 and 800 give 85, 801 gives 90.
int ArtworkVariantCache::webPQuality(int width) noexcept {
    if (width < 301) return 80;
    if (width < 801) return 85;
    return 90;
}

// Joins the size and the whole seconds of the modification time: 5120 bytes changed at
// 1700000000.9 give "5120-1700000000". Throws when the source cannot be examined, which also ends
// the look-ups that call it.
std::string ArtworkVariantCache::fingerprint(const std::filesystem::path& source) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
        throw std::filesystem::filesystem_error("Cannot read the artwork file's properties", source,
                                                std::error_code(errno, std::generic_category()));
    // Whole seconds truncated toward zero, also before 1970.
    auto seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    // Times before 1970 are stored with a positive nanosecond part: -1.5 s is -2 s plus 500000000
    // ns, and adding one gives -1.
    if (seconds < 0 && status.st_mtim.tv_nsec > 0) seconds += 1;
    return std::to_string(static_cast<std::int64_t>(status.st_size)) + "-" + std::to_string(seconds);
}

// Serves both as the file name without extension and as the key of the generation gates, so
// callers share a gate only when they want the same file.
std::string ArtworkVariantCache::generationKey(const UUID& artworkID, const std::string& fingerprint,
                                               int width) {
    return artworkID.uuidString() + "-" + fingerprint + "-" + std::to_string(width);
}

std::optional<ArtworkVariantCache::Variant> ArtworkVariantCache::readVariant(const std::string& stem) const {
    if (auto data = readNonEmptyFile(directory_ / (stem + std::string(kWebPExtension))))
        return Variant{std::move(*data), "image/webp"};
    if (auto data = readNonEmptyFile(directory_ / (stem + std::string(kJPEGExtension))))
        return Variant{std::move(*data), "image/jpeg"};
    return std::nullopt;
}

bool ArtworkVariantCache::hasVariant(const std::string& stem) const {
    return isNonEmptyFile(directory_ / (stem + std::string(kWebPExtension))) ||
           isNonEmptyFile(directory_ / (stem + std::string(kJPEGExtension)));
}

std::optional<ArtworkVariantCache::Variant>
ArtworkVariantCache::cachedVariant(const std::filesystem::path& source, const UUID& artworkID,
                                   int width) const {
    return readVariant(generationKey(artworkID, fingerprint(source), width));
}

std::optional<ArtworkVariantCache::VariantFile>
ArtworkVariantCache::cachedVariantFile(const std::filesystem::path& source, const UUID& artworkID,
                                       int width) const {
    const auto stem = generationKey(artworkID, fingerprint(source), width);
    for (const auto& [extension, contentType] :
         {std::pair{kWebPExtension, "image/webp"}, std::pair{kJPEGExtension, "image/jpeg"}}) {
        auto url = directory_ / (stem + std::string(extension));
        struct stat status {};
        // The endpoint streams this path later, so readability is checked as well, and the size
        // found here becomes the announced length.
        if (::stat(url.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
            ::access(url.c_str(), R_OK) == 0)
            return VariantFile{std::move(url), static_cast<std::int64_t>(status.st_size), contentType};
    }
    return std::nullopt;
}

ArtworkVariantCache::Variant ArtworkVariantCache::variant(const std::filesystem::path& source,
                                                          const UUID& artworkID, int width) {
    // A source that cannot be examined throws here, before a gate exists, so nobody is left
    // waiting on one.
    const auto key = generationKey(artworkID, fingerprint(source), width);
    std::shared_ptr<GenerationGate> gate;
    bool isOwner = false;
    {
        std::lock_guard lock(generationLock_);
        // `operator[]` adds a null pointer for an unknown key; whoever finds it null creates the
        // gate and becomes the owner.
        auto& entry = generationGates_[key];
        if (!entry) {
            entry = std::make_shared<GenerationGate>();
            isOwner = true;
        }
        gate = entry;
    }
    // Waits without `generationLock_`, so other keys can start and the owner can remove its entry.
    if (!isOwner) return gate->wait();

    std::optional<Variant> result;
    std::exception_ptr failure;
    // Every exception is caught, since leaving early would skip `finish` and the waiters would not
    // wake.
    try {
        auto made = variants(source, artworkID, {width});
        if (const auto entry = made.find(width); entry != made.end())
            result = std::move(entry->second);
        else
            failure = std::make_exception_ptr(VariantError(VariantError::Code::encodingFailed));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Removed before `finish`, after failures too, so the outcome is not kept: a later caller
        // gets a new gate and finds a stored file or tries again.
        std::lock_guard lock(generationLock_);
        generationGates_.erase(key);
    }
    gate->finish(result, failure);
    if (result) return std::move(*result);
    std::rethrow_exception(failure);
}

std::map<int, ArtworkVariantCache::Variant> ArtworkVariantCache::variants(const std::filesystem::path& source,
                                                                          const UUID& artworkID,
                                                                          const std::vector<int>& widths) {
    ensureVariants(source, artworkID, widths);
    // Taken again after the files were made: a source that changed meanwhile leads to other names,
    // and if no files exist under those the call ends in `encodingFailed`.
    const auto sourceFingerprint = fingerprint(source);
    std::map<int, Variant> result;
    for (const int width : widths) {
        if (auto found = readVariant(generationKey(artworkID, sourceFingerprint, width)))
            result.emplace(width, std::move(*found));
    }
    // The map holds one entry per width, so a width listed twice must count once here.
    const std::set<int> distinct(widths.begin(), widths.end());
    if (result.size() < distinct.size()) throw VariantError(VariantError::Code::encodingFailed);
    return result;
}

void ArtworkVariantCache::ensureVariants(const std::filesystem::path& source, const UUID& artworkID,
                                         const std::vector<int>& widths) {
    // The whole list is checked before anything is written; an empty list passes and makes
    // nothing.
    if (!std::all_of(widths.begin(), widths.end(), isSupported))
        throw VariantError(VariantError::Code::unsupported);
    const auto sourceFingerprint = fingerprint(source);
    files::createPrivateDirectories(directory_);

    std::vector<int> missing;
    for (const int width : widths) {
        if (!hasVariant(generationKey(artworkID, sourceFingerprint, width)) &&
            std::find(missing.begin(), missing.end(), width) == missing.end())
            missing.push_back(width);
    }
    for (const int width : missing) {
        const auto stem = generationKey(artworkID, sourceFingerprint, width);
        // JPEG is the fallback both when WebP cannot be encoded and when its file cannot be
        // written.
        if (const auto webP = encodedThumbnail(source, width, Encoding::webP, webPQuality(width));
            webP && writeAtomically(directory_ / (stem + std::string(kWebPExtension)), *webP))
            continue;
        if (const auto jpeg = encodedThumbnail(source, width, Encoding::jpeg, kJPEGQuality))
            writeAtomically(directory_ / (stem + std::string(kJPEGExtension)), *jpeg);
    }
    // A failed JPEG encoding or write comes to light here as an exception. Widths stored before
    // the failure stay on disk, so a retry with an unchanged source encodes only the rest.
    for (const int width : widths) {
        if (!hasVariant(generationKey(artworkID, sourceFingerprint, width)))
            throw VariantError(VariantError::Code::encodingFailed);
    }
}

} // namespace tolvar
