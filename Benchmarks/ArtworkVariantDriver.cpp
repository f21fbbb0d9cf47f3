// Helper of Benchmarks/artwork-variants.
//   ArtworkVariantDriver make <folder> <count>            writes <count> photo-like 3000x3000 JPEG covers
//   ArtworkVariantDriver run <width> <cache> <covers...>  makes one variant of each cover through
//                                                          ArtworkVariantCache; one line of nanoseconds each
#include "Media/ArtworkVariantCache.hpp"

#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tolvar;

namespace {

// Three bands of Perlin noise with fine grain on top: decodes and encodes like a photograph.
int makeCovers(const std::string& folder, int count) {
    if (VIPS_INIT("artwork-bench") != 0) return 1;
    for (int index = 0; index < count; ++index) {
        VipsImage* bands[3] = {};
        // Every band gets its own seed and cell size: cover 2 uses seeds 6, 7 and 8 with cells of
        // 150, 190 and 230 pixels.
        for (int band = 0; band < 3; ++band)
            if (vips_perlin(&bands[band], 3000, 3000, "cell_size", 150 + 40 * band, "uchar", TRUE, "seed",
                            index * 3 + band, nullptr) != 0)
                return 1;
        VipsImage* colour = nullptr;
        VipsImage* noise = nullptr;
        VipsImage* sum = nullptr;
        VipsImage* out = nullptr;
        // The one-band noise is added to all three colour bands, and the cast clips the sums to 0
        // to 255. libvips only sets up the steps here; the pixels are computed when the JPEG is
        // saved.
        if (vips_bandjoin(bands, &colour, 3, nullptr) != 0 ||
            vips_gaussnoise(&noise, 3000, 3000, "sigma", 3.0, "mean", 0.0, "seed", index, nullptr) != 0 ||
            vips_add(colour, noise, &sum, nullptr) != 0 || vips_cast_uchar(sum, &out, nullptr) != 0)
            return 1;
        out->Type = VIPS_INTERPRETATION_sRGB;
        char name[64];
        std::snprintf(name, sizeof name, "/cover-%03d.jpg", index);
        if (vips_jpegsave(out, (folder + name).c_str(), "Q", 90, nullptr) != 0) return 1;
        // The calls above each handed over a reference that must be dropped, and this waits until
        // the save has finished with the images.
        for (auto* image : {bands[0], bands[1], bands[2], colour, noise, sum, out})
            g_object_unref(image);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "make") return makeCovers(argv[2], std::atoi(argv[3]));
    if (argc < 5 || std::string(argv[1]) != "run") {
        std::fprintf(stderr, "usage: %s make <folder> <count> | run <width> <cache> <covers...>\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]);
    // One cache serves all covers and is made before the first clock reading.
    ArtworkVariantCache cache(argv[3]);
    for (int index = 4; index < argc; ++index) {
        const auto start = std::chrono::steady_clock::now();
        try {
            // A new random id per cover, so no two calls ask for the same one.
            cache.variant(argv[index], UUID::random(), width);
        } catch (const std::exception& error) {
            // The first failure ends the run, so the output then holds only the times of the
            // covers before it.
            std::fprintf(stderr, "%s: %s\n", argv[index], error.what());
            return 1;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(elapsed).count()));
    }
    return 0;
}
