#pragma once

#include "Platform/HTTPClient.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// Cover images fetched from outside: bounded in size and redirects, and only kept when they are
// what they claim to be.
namespace ImageDownload {

inline constexpr std::size_t kMaximumBytes = 20 * 1024 * 1024;
inline constexpr int kMaximumRedirects = 5;

// JPEG, PNG, WebP or GIF by their first bytes.
bool hasImageSignature(std::string_view bytes);
// Absent, or a type "image/..." (any case, parameters allowed).
bool isImageContentType(const std::string* contentType);

// GETs `url` with the user agent (none when empty) and time limit. Gives the reply only when it has a
// status from 200 to 299, an image content type or none, and a non-empty body with an image
// signature; a refused URL or redirect and a body over 20 MiB give nothing.
// Throws HTTPClient::TransportError.
std::optional<HTTPReply> fetch(const HTTPClient& client, const std::string& url, const std::string& userAgent,
                               double timeoutSeconds);

} // namespace ImageDownload

} // namespace tolvar
