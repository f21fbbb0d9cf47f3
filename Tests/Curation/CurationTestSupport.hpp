#pragma once

#include "Curation/MusicBrainzProvider.hpp"
#include "Support/StandInHTTPServer.hpp"

#include <memory>
#include <string>

namespace tolvar::testing {

// A tiny but real PNG and JPEG (signature and a little more), as a cover service would send them.
inline const std::string kPNGBytes = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(64, 'p');
// The length is given because the literal holds a zero byte, at which a plain C string would end:
// six bytes and the four letters make 10.
inline const std::string kJPEGBytes = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10) + std::string(64, 'j');

inline MusicBrainzConfiguration standInConfiguration(const StandInHTTPServer& server) {
    return MusicBrainzConfiguration::fromEnvironment(
        {{"TOLVAR_MUSICBRAINZ_URL", server.origin()},
         {"TOLVAR_COVER_ART_URL", server.origin()},
         {"TOLVAR_MUSICBRAINZ_CONTACT", "mailto:owner@example.org"}});
}

// Each provider gets a rate limiter of its own, so two providers do not share a waiting time; the
// HTTP client is the shared one.
inline std::shared_ptr<MusicBrainzProvider> standInProvider(const StandInHTTPServer& server,
                                                            double interval = 0) {
    const auto configuration = standInConfiguration(server);
    return std::make_shared<MusicBrainzProvider>(HTTPClient::shared(), configuration.userAgent(),
                                                 std::make_shared<MusicBrainzRateLimiter>(interval),
                                                 configuration);
}

} // namespace tolvar::testing
