/*
 * Defines the plain values and the abstract interface through which an online source answers
 * metadata lookups. The lookups can be chained: an artist match's identifier can narrow a release
 * search, and a release match's group identifier is what the artwork lookup takes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {

// Any thread (plain values).
struct MetadataArtistMatch {
    std::string mbid;
    std::string name;
    double score = 0; // 0...1

    // Compares the score exactly too, so one artist found with 0.9 and again with 0.95 gives
    // unequal values.
    friend bool operator==(const MetadataArtistMatch&, const MetadataArtistMatch&) = default;
};

struct MetadataReleaseMatch {
    std::string releaseGroupID;
    std::string releaseID;
    std::string title;
    std::string artistName;
    // An absent year equals only another absent year, never 0.
    std::optional<std::int64_t> releaseYear;
    std::optional<std::string> genre;
    double score = 0; // 0...1

    friend bool operator==(const MetadataReleaseMatch&, const MetadataReleaseMatch&) = default;
};

struct MetadataArtworkOffer {
    std::string url; // absolute
    std::optional<std::string> mimeType;

    friend bool operator==(const MetadataArtworkOffer&, const MetadataArtworkOffer&) = default;
};

// An online metadata source. Calls block their thread until the source has answered.
// Implementations may be called from several threads at once.
class MetadataProvider {
public:
    // Virtual so that an implementation can be deleted through a pointer to this interface.
    virtual ~MetadataProvider() = default;

    virtual std::string providerName() const = 0;
    virtual std::vector<MetadataArtistMatch> searchArtist(const std::string& normalizedName) = 0;
    virtual std::vector<MetadataReleaseMatch>
    searchRelease(const std::string& title, const std::string& artistName,
                  const std::optional<std::string>& artistMBID,
                  const std::optional<std::int64_t>& releaseYear) = 0;
    virtual std::vector<MetadataArtworkOffer> artwork(const std::string& releaseGroupID) = 0;
};

} // namespace tolvar
