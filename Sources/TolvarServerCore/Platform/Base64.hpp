#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 with the standard alphabet and padding, and the URL-safe alphabet without padding.
// Any thread.
namespace tolvar::base64 {

std::string encode(std::string_view bytes);
// Nothing for text outside the alphabet or with a wrong length or padding.
std::optional<std::string> decode(std::string_view text);

std::string encodeURL(std::string_view bytes);
// Accepts the unpadded URL-safe form (padding is tolerated).
std::optional<std::string> decodeURL(std::string_view text);
// A page or sync cursor as clients send it: either alphabet (even mixed), padding optional.
std::optional<std::string> decodeCursorToken(std::string_view text);

} // namespace tolvar::base64
