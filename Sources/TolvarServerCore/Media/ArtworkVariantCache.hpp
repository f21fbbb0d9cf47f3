#pragma once

#include "Platform/UUID.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvar {

// Resized covers kept on disk. A variant file's name carries the source's size and modification time,
// so a replaced cover gets new files and the old ones are never served again. Files appear under their
// final name only complete (written under a hidden name, then renamed), and an empty file counts as
// missing, so a crash in the middle of a write never spoils a variant for good.
// Any thread: `generationLock_` guards the gate map; each gate guards its own outcome.
class ArtworkVariantCache {
public:
    static constexpr int kSmallWidth = 300;
    static constexpr int kMediumWidth = 800;
    static constexpr int kLargeWidth = 1600;
    static constexpr std::array<int, 3> kWidths{kSmallWidth, kMediumWidth, kLargeWidth};
    // Sources whose decoded size would exceed this many pixels are refused before decoding.
    static constexpr std::int64_t kMaximumSourcePixels = 100'000'000;

    // Any thread (plain value).
    struct Variant {
        std::string data;
        std::string contentType; // "image/webp" or "image/jpeg"

        friend bool operator==(const Variant&, const Variant&) = default;
    };

    // A stored variant file, for sending without reading it into memory. Any thread (plain value).
    struct VariantFile {
        std::filesystem::path url;
        std::int64_t byteCount = 0;
        std::string contentType;
    };

    // Any thread (plain value).
    class VariantError : public std::runtime_error {
    public:
        enum class Code { unsupported, encodingFailed };
        explicit VariantError(Code code);
        Code code() const noexcept { return code_; }

    private:
        Code code_;
    };

    // One generation in flight; its waiters sleep on `condition_` until `finish` publishes the outcome.
    // Any thread: guarded by `mutex_`.
    class GenerationGate {
    public:
        void finish(std::optional<Variant> variant, std::exception_ptr error);
        // Blocks until the generation ended. Throws its error, or VariantError::encodingFailed when
        // it ended with neither result nor error.
        Variant wait();

    private:
        std::mutex mutex_;
        std::condition_variable condition_;
        bool isFinished_ = false;
        std::optional<Variant> result_;
        std::exception_ptr failure_;
    };

    // Touches nothing on disk.
    explicit ArtworkVariantCache(std::filesystem::path directory);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Below 1: nothing (the original); otherwise the smallest width not below the request, or the largest.
    static std::optional<int> resolvedWidth(std::int64_t requestedWidth) noexcept;
    // The WebP quality (0-100) for a width; the JPEG fallback always uses kJPEGQuality.
    static int webPQuality(int width) noexcept;
    static constexpr int kJPEGQuality = 85;

    // The stored variant for the source as it is now; never generates. Throws
    // std::filesystem::filesystem_error when the source's properties cannot be read.
    std::optional<Variant> cachedVariant(const std::filesystem::path& source, const UUID& artworkID,
                                         int width) const;
    // Like cachedVariant, but only the file: its name, size and type. Variant files never change once
    // they hold bytes (a changed source gets new names), so the file can be sent later as it is.
    // Throws std::filesystem::filesystem_error when the source's properties cannot be read.
    std::optional<VariantFile> cachedVariantFile(const std::filesystem::path& source, const UUID& artworkID,
                                                 int width) const;
    // The variant of one width, generated if needed; concurrent callers for the same file name share
    // one generation and its outcome. Throws VariantError, std::filesystem::filesystem_error.
    Variant variant(const std::filesystem::path& source, const UUID& artworkID, int width);
    // Generates every listed width that has no non-empty file. Throws VariantError,
    // std::filesystem::filesystem_error.
    void ensureVariants(const std::filesystem::path& source, const UUID& artworkID,
                        const std::vector<int>& widths);
    // ensureVariants, then the files read back. Throws VariantError, std::filesystem::filesystem_error.
    std::map<int, Variant> variants(const std::filesystem::path& source, const UUID& artworkID,
                                    const std::vector<int>& widths);

    // "<size>-<whole seconds of the modification time>". Throws std::filesystem::filesystem_error.
    static std::string fingerprint(const std::filesystem::path& source);
    // "<UUID>-<fingerprint>-<width>", the file name without its extension.
    static std::string generationKey(const UUID& artworkID, const std::string& fingerprint, int width);

private:
    std::optional<Variant> readVariant(const std::string& stem) const;
    bool hasVariant(const std::string& stem) const;

    std::filesystem::path directory_;
    std::mutex generationLock_;
    std::unordered_map<std::string, std::shared_ptr<GenerationGate>> generationGates_;
};

} // namespace tolvar
