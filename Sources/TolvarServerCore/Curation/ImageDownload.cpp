/*
 * Fetches an image over HTTP and hands back the reply only if its status, content type and first
 * bytes all pass. fetch puts the limits on the request, then applies the two stateless checks.
 */
#include "Curation/ImageDownload.hpp"

#include <algorithm>
#include <cctype>

namespace tolvar::ImageDownload {

bool hasImageSignature(std::string_view bytes) {
    // substr stops at the end of the data, so a shorter body just compares unequal.
    auto startsWith = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (startsWith("\xFF\xD8\xFF")) return true;
    if (startsWith("\x89PNG\r\n\x1A\n")) return true;
    if (startsWith("GIF87a") || startsWith("GIF89a")) return true;
    // RIFF also holds WAV and AVI, so bytes 8 to 11 decide; the size test keeps substr from
    // throwing.
    return bytes.size() >= 12 && startsWith("RIFF") && bytes.substr(8, 4) == "WEBP";
}

bool isImageContentType(const std::string* contentType) {
    if (contentType == nullptr) return true;
    std::string lower = *contentType;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto start = lower.find_first_not_of(" \t");
    // Leading blanks are skipped: " Image/PNG; q=1" matches from index 1, while an empty or blank
    // value fails.
    return start != std::string::npos && lower.compare(start, 6, "image/") == 0;
}

std::optional<HTTPReply> fetch(const HTTPClient& client, const std::string& url, const std::string& userAgent,
                               double timeoutSeconds) {
    HTTPClient::Request request;
    if (!userAgent.empty()) request.headers.emplace_back("User-Agent", userAgent);
    request.timeoutSeconds = timeoutSeconds;
    request.maximumRedirects = kMaximumRedirects;
    request.maximumBodyBytes = kMaximumBytes;
    HTTPReply reply;
    try {
        reply = client.get(url, request);
    } catch (const HTTPClient::RefusedError&) {
        return std::nullopt;
    }
    if (reply.status < 200 || reply.status > 299 || reply.body.empty()) return std::nullopt;
    if (!isImageContentType(reply.header("content-type")) || !hasImageSignature(reply.body))
        return std::nullopt;
    return reply;
}

} // namespace tolvar::ImageDownload
