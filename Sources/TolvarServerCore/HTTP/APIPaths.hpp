#pragma once

#include <array>
#include <optional>
#include <string_view>

// Every path the server answers, in one place: the router, the tests, the API reference and the web
// player use these spellings. "Prefix" constants end with "/" and are followed by an identifier;
// every other constant is compared with the whole path. Comparison is byte for byte.
namespace tolvar::APIPaths {

// Open to the local network without a token.
inline constexpr std::string_view kHealth = "/healthz";
inline constexpr std::string_view kPair = "/tolvar/v1/pair";

// The web player's page files.
inline constexpr std::string_view kWebRoot = "/";
inline constexpr std::string_view kWebIndex = "/index.html";
inline constexpr std::string_view kWebAppScript = "/web/app.js";
inline constexpr std::string_view kWebLastFMScript = "/web/lastfm.js";
inline constexpr std::string_view kWebStyleSheet = "/web/app.css";
inline constexpr std::string_view kFavicon = "/favicon.png";
inline constexpr std::string_view kWebLogo = "/web/tolvar-logo.png";
inline constexpr std::array<std::string_view, 7> kWebFiles = {
    kWebRoot, kWebIndex, kWebAppScript, kWebLastFMScript, kWebStyleSheet, kFavicon, kWebLogo};

// Need a token, never signature-checked.
inline constexpr std::string_view kWebLastFMPrefix = "/tolvar/v1/web/lastfm/";
inline constexpr std::string_view kWebLogout = "/tolvar/v1/web/logout";
inline constexpr std::string_view kTokenRefresh = "/tolvar/v1/auth/refresh";
inline constexpr std::string_view kPlaybackSessions = "/tolvar/v1/playback/sessions";

// Paths under these prefixes need the administration scope. The last one has no trailing "/", so it
// covers "/tolvar/v2/metadata-health/..." too.
inline constexpr std::string_view kAdministrationPrefix = "/tolvar/v1/admin/";
inline constexpr std::string_view kMetadataPrefix = "/tolvar/v1/metadata/";
inline constexpr std::string_view kMetadataV2Prefix = "/tolvar/v2/metadata";
inline constexpr std::array<std::string_view, 3> kAdministrationPrefixes = {
    kAdministrationPrefix, kMetadataPrefix, kMetadataV2Prefix};

inline constexpr std::string_view kLibraryBootstrap = "/tolvar/v1/library/bootstrap";

// Metadata curation.
inline constexpr std::string_view kMetadataOverview = "/tolvar/v1/metadata/overview";
inline constexpr std::string_view kMetadataGaps = "/tolvar/v1/metadata/gaps";
inline constexpr std::string_view kMetadataFill = "/tolvar/v1/metadata/fill";
inline constexpr std::string_view kMetadataCorrectionsPreview = "/tolvar/v1/metadata/corrections/preview";
inline constexpr std::string_view kMetadataCorrectionsApply = "/tolvar/v1/metadata/corrections/apply";
inline constexpr std::string_view kMetadataRollbackPrefix = "/tolvar/v1/metadata/rollback/";
inline constexpr std::string_view kMetadataWrite = "/tolvar/v2/metadata/write";
inline constexpr std::string_view kMetadataHealthSettings = "/tolvar/v2/metadata-health/settings";
inline constexpr std::string_view kMetadataHealthScan = "/tolvar/v2/metadata-health/scan";
inline constexpr std::string_view kMetadataHealthRun = "/tolvar/v2/metadata-health/run";
inline constexpr std::string_view kMetadataHealthCurrent = "/tolvar/v2/metadata-health/current";
inline constexpr std::string_view kMetadataHealthControl = "/tolvar/v2/metadata-health/control";
inline constexpr std::string_view kMetadataHealthItems = "/tolvar/v2/metadata-health/items";
inline constexpr std::string_view kMetadataHealthApply = "/tolvar/v2/metadata-health/apply";
inline constexpr std::string_view kMetadataHealthArtwork = "/tolvar/v2/metadata-health/artwork";

// Administration.
inline constexpr std::string_view kAdminLibraryRescan = "/tolvar/v1/admin/library/rescan";
inline constexpr std::string_view kAdminScanSchedule = "/tolvar/v1/admin/library/scan-schedule";
inline constexpr std::string_view kAdminLibraryRoots = "/tolvar/v1/admin/library/roots";
inline constexpr std::string_view kAdminDiagnostics = "/tolvar/v1/admin/diagnostics";

// Media.
inline constexpr std::string_view kAudioAssetsPrefix = "/tolvar/v1/audio/assets/";
inline constexpr std::string_view kWebAudioPrefix = "/tolvar/v1/web/audio/";
inline constexpr std::string_view kWebPlaybackPrefix = "/tolvar/v1/web/playback/";
inline constexpr std::string_view kArtworkPrefix = "/tolvar/v1/artwork/";

// Library reads.
inline constexpr std::string_view kCapabilities = "/tolvar/v1/capabilities";
inline constexpr std::string_view kLibraryStatus = "/tolvar/v1/library/status";
inline constexpr std::string_view kLibraryChanges = "/tolvar/v1/library/changes";
inline constexpr std::string_view kLibrarySnapshot = "/tolvar/v1/library/snapshot";
inline constexpr std::string_view kArtists = "/tolvar/v1/library/artists";
inline constexpr std::string_view kAlbums = "/tolvar/v1/library/albums";
inline constexpr std::string_view kAlbumDetailPrefix = "/tolvar/v1/library/albums/";
inline constexpr std::string_view kTracksBatch = "/tolvar/v1/library/tracks";
inline constexpr std::string_view kSearch = "/tolvar/v1/library/search";
inline constexpr std::string_view kArtistDetailPrefix = "/tolvar/v1/library/artists/";
inline constexpr std::string_view kFacets = "/tolvar/v1/library/facets";
inline constexpr std::string_view kTrackPrefix = "/tolvar/v1/library/tracks/";
inline constexpr std::string_view kServerInfo = "/tolvar/v1/server/info";

// The rest of `path` after `prefix`, unchanged (not decoded, possibly empty), when the path begins
// with it.
inline std::optional<std::string_view> remainder(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

} // namespace tolvar::APIPaths
