#include "ConnectionQRCode.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace tolvar {

std::optional<QImage> ConnectionQRCode::image(const QString& text) {
    const auto bytes = text.toUtf8();
    if (bytes.isEmpty()) return std::nullopt;
    // Eight-bit data of the exact bytes; version 0 lets the library pick the smallest symbol.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    const int width = code->width;
    QImage symbol(width * kScale, width * kScale, QImage::Format_Grayscale8);
    symbol.fill(255);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lowest bit of each module byte says whether it is dark.
            if (!(code->data[y * width + x] & 1)) continue;
            for (int row = y * kScale; row < (y + 1) * kScale; ++row) {
                auto* line = symbol.scanLine(row);
                std::fill(line + x * kScale, line + (x + 1) * kScale, uchar(0));
            }
        }
    }
    return symbol;
}

} // namespace tolvar
