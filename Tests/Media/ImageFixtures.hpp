#pragma once

// Cover images made by the tests themselves, and the read-back of encoded variants.

#include <vips/vips.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar::testing {

inline void startVips() {
    static const bool started = VIPS_INIT("tolvar-tests") == 0;
    if (!started) throw std::runtime_error("libvips did not start");
}

// An RGB image whose left half is white and right half black, saved by the file's extension. With
// an `orientation`, the EXIF orientation tag is written too (JPEG only).
inline void writePatternImage(const std::filesystem::path& path, int width, int height,
                              std::optional<int> orientation = std::nullopt, int quality = 90) {
    startVips();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int band = 0; band < 3; ++band)
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + band] = x < width / 2 ? 255 : 0;
    VipsImage* image =
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("cannot make an image");
    image->Type = VIPS_INTERPRETATION_sRGB;
    if (orientation) vips_image_set_int(image, "orientation", *orientation);
    const auto extension = path.extension().string();
    int status = 0;
    if (extension == ".jpg" || extension == ".jpeg")
        status = vips_jpegsave(image, path.c_str(), "Q", quality, nullptr);
    else
        status = vips_image_write_to_file(image, path.c_str(), nullptr);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error("cannot save " + path.string() + ": " + vips_error_buffer());
}

// A one-band black image made without holding its pixels, so a huge one costs little memory.
inline void writeBlankImage(const std::filesystem::path& path, int width, int height) {
    startVips();
    VipsImage* image = nullptr;
    if (vips_black(&image, width, height, nullptr) != 0) throw std::runtime_error("cannot make an image");
    VipsImage* bytes = nullptr;
    const int status = vips_cast_uchar(image, &bytes, nullptr) != 0
                           ? -1
                           : vips_image_write_to_file(bytes, path.c_str(), nullptr);
    g_object_unref(image);
    if (bytes) g_object_unref(bytes);
    if (status != 0) throw std::runtime_error("cannot save " + path.string() + ": " + vips_error_buffer());
}

struct DecodedImage {
    int width = 0;
    int height = 0;
    double topMean = 0;  // mean of the upper half
    double leftMean = 0; // mean of the left half
};

// Decodes encoded bytes; nothing when they are not an image.
inline std::optional<DecodedImage> decodeImage(const std::string& bytes) {
    startVips();
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) {
        vips_error_clear();
        return std::nullopt;
    }
    DecodedImage decoded{vips_image_get_width(image), vips_image_get_height(image), 0, 0};
    VipsImage* top = nullptr;
    VipsImage* left = nullptr;
    if (vips_extract_area(image, &top, 0, 0, decoded.width, decoded.height / 2, nullptr) == 0)
        vips_avg(top, &decoded.topMean, nullptr);
    if (vips_extract_area(image, &left, 0, 0, decoded.width / 2, decoded.height, nullptr) == 0)
        vips_avg(left, &decoded.leftMean, nullptr);
    if (top) g_object_unref(top);
    if (left) g_object_unref(left);
    g_object_unref(image);
    return decoded;
}

// A 2x2 portable pixmap: only loaders that libvips marks unsafe for untrusted input read it.
inline void writePortablePixmap(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary) << "P6\n2 2\n255\n" << std::string(12, '\x80');
}

} // namespace tolvar::testing
