/*
 * Draws connection addresses as QR codes, reads them back with the zbarimg program and compares
 * the result with the original text byte for byte. Each symbol gets a white border and goes
 * through a PNG in a temporary folder. Text that cannot be encoded must give no image.
 */
#include "AdminTestSupport.hpp"

#include "ConnectionQRCode.hpp"

#include <QPainter>

namespace tolvar::testing {
namespace {

// What a scanner reads from the image, given the quiet zone the page draws around it.
std::string decode(const QImage& symbol, const std::filesystem::path& file) {
    const int margin = 4 * ConnectionQRCode::kScale;
    QImage padded(symbol.width() + 2 * margin, symbol.height() + 2 * margin, QImage::Format_Grayscale8);
    padded.fill(255);
    // The painter is a temporary, so it has let go of the image before the next statement saves
    // it.
    QPainter(&padded).drawImage(margin, margin, symbol);
    EXPECT_TRUE(padded.save(QString::fromStdString(file.string()), "PNG"));
    const auto result = runProgram("/usr/bin/zbarimg", {"--quiet", "--raw", "-Sbinary", file.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    auto text = result.standardOutput;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(ConnectionQRCode, ScannersReadExactlyTheText) {
    TemporaryDirectory folder;
    const char* texts[] = {
        "http://192.168.1.20:45331", "http://[fd00::1]:45331", "https://music.example.com",
        "https://musik.example/K\xc3\xbc"
        "che/\xe9\x9f\xb3\xe6\xa5\xbd", // UTF-8 bytes, not Latin-1
    };
    int index = 0;
    for (const auto* text : texts) {
        SCOPED_TRACE(text);
        const auto image = ConnectionQRCode::image(QString::fromUtf8(text));
        ASSERT_TRUE(image);
        // Whole modules of 10 pixels; a symbol is 21 + 4n modules wide.
        EXPECT_EQ(image->width(), image->height());
        EXPECT_EQ(image->width() % ConnectionQRCode::kScale, 0);
        // With 10 pixels to a module, an image 250 pixels wide has 25 modules, and 25 - 21 = 4
        // passes.
        EXPECT_EQ((image->width() / ConnectionQRCode::kScale - 21) % 4, 0);
        EXPECT_EQ(decode(*image, folder / (std::to_string(index++) + ".png")), text);
    }
}

TEST(ConnectionQRCode, TextNoSymbolCanHoldGivesNoImage) {
    // The largest QR symbol holds 2953 bytes, so 3000 lowercase letters fit at no error correction
    // level.
    EXPECT_FALSE(ConnectionQRCode::image(QString(3000, 'a')));
    EXPECT_FALSE(ConnectionQRCode::image(QString()));
}

} // namespace
} // namespace tolvar::testing
