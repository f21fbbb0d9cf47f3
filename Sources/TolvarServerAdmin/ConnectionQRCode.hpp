#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace tolvar {

// QR images of connection URLs for client apps to scan.
// Any thread (no shared state).
struct ConnectionQRCode {
    static constexpr int kScale = 10;

    // The UTF-8 bytes of `text` at error-correction level M, each module kScale by kScale pixels,
    // black on white, without a quiet zone; nothing when no symbol can hold the text.
    static std::optional<QImage> image(const QString& text);
};

} // namespace tolvar
