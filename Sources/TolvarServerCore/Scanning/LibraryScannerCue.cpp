/*
 * Links each cue sheet of a scan to an audio file and turns the sheet's entries into virtual
 * tracks, which are time segments of that file. The pass indexes the assets by folder and name
 * once, sorts the sheets, then reads, parses and links them one after another into a single
 * result. The text of a sheet is used twice: the parser takes the tracks from it, and the look-up
 * here scans its FILE lines for a name. A sheet that cannot be read, parsed or linked adds no
 * tracks, and the pass goes on with the next one.
 */
#include "Model/DiscFolders.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Platform/Text.hpp"
#include "Scanning/CueParser.hpp"
#include "Scanning/LibraryScannerInternals.hpp"
#include "Scanning/ScanTextParsing.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tolvar::scanner_detail {

namespace {

constexpr char kUnitSeparator = '\x1F';

struct SplitPath {
    std::string directory;
    std::string name;
};

// "/a/b.flac" gives "/a" and "b.flac", while "/b.flac" gives "/" rather than an empty folder, so
// the folder part has the same form as a standardised path and can serve as an index key.
SplitPath split(const std::string& standardized) {
    const auto slash = standardized.rfind('/');
    if (slash == std::string::npos) return {"", standardized};
    return {slash == 0 ? "/" : standardized.substr(0, slash), standardized.substr(slash + 1)};
}

// Standardising resolves dots in the name: "/m/cd1" with "../x.flac" gives "/m/x.flac". A name
// with a leading slash still lands under the folder, since the doubled slash collapses.
std::string joined(const std::string& directory, std::string_view name) {
    return standardizedPath(directory + "/" + std::string(name));
}

// The audio files of the scan by folder and lower-cased name, for matching names in any case and for
// finding the only audio file of a folder.
class CueAssetIndex {
public:
    // Stores pointers to the map's values, so the map must outlive the index and its elements must
    // stay in place.
    CueAssetIndex(const std::string& rootPath,
                  const std::unordered_map<std::string, PhysicalAsset>& assetsByPath) {
        for (const auto& [relative, asset] : assetsByPath) {
            const auto parts = split(joined(rootPath, relative));
            auto& folder = folders_[parts.directory];
            // Two names that differ only in case: one of them is kept.
            folder.emplace(text::lowercased(parts.name), &asset);
        }
    }

    // Only the name is matched in any case; the folder must match exactly, in standardised form.
    const PhysicalAsset* find(const std::string& directory, const std::string& name) const {
        const auto folder = folders_.find(directory);
        if (folder == folders_.end()) return nullptr;
        const auto found = folder->second.find(text::lowercased(name));
        return found == folder->second.end() ? nullptr : found->second;
    }

    // The asset when `directory` holds exactly one audio file of the scan.
    const PhysicalAsset* only(const std::string& directory) const {
        const auto folder = folders_.find(directory);
        if (folder == folders_.end() || folder->second.size() != 1) return nullptr;
        return folder->second.begin()->second;
    }

private:
    std::unordered_map<std::string, std::map<std::string, const PhysicalAsset*>> folders_;
};

// Splits at every newline character, as the FILE look-up reads a sheet.
std::vector<std::string> newlineSeparated(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (const char32_t scalar : text::toUTF32(text)) {
        // CR LF counts as two breaks and yields an extra empty line, which the FILE look-up skips.
        if ((scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            text::appendUTF8(current, scalar);
        }
    }
    // The text after the last break is a line too, so empty text gives one empty line.
    lines.push_back(std::move(current));
    return lines;
}

std::optional<std::string> fileName(const std::string& line) {
    const auto trimmedLine = text::trimmed(line);
    // The keyword matches in any case, and a short prefix is enough to test it.
    const auto upper = text::uppercased(trimmedLine.substr(0, std::min<std::size_t>(trimmedLine.size(), 16)));
    if (upper.rfind("FILE ", 0) != 0) return std::nullopt;
    const auto rest = text::trimmed(scantext::droppingCharacters(trimmedLine, 5));
    if (!rest.empty() && rest.front() == '"') {
        // FILE "My Album.flac" WAVE gives My Album.flac. Without a closing quote the whole
        // remainder is taken.
        const auto after = rest.substr(1);
        const auto quote = after.find('"');
        if (quote != std::string::npos) return after.substr(0, quote);
        return text::trimmed(after);
    }
    // Covers a name whose opening quote is missing: it ends at the quote that is there.
    if (const auto quote = rest.find('"'); quote != std::string::npos) return rest.substr(0, quote);
    // With no quotes the first word is the name: FILE album.flac WAVE gives album.flac.
    const auto words = text::splitOnWhiteSpace(rest);
    if (words.empty()) return std::nullopt;
    return words.front();
}

// Tries three matches for each FILE line, from strictest to loosest, before going to the next
// line. The result points into `assets`, or is null when no line leads to a file.
const PhysicalAsset* linkedAsset(const std::string& sheetText, const std::string& cuePath,
                                 const std::string& rootPath,
                                 const std::unordered_map<std::string, PhysicalAsset>& assets,
                                 const CueAssetIndex& index) {
    const auto sheetDirectory = split(cuePath).directory;
    for (const auto& line : newlineSeparated(sheetText)) {
        const auto name = fileName(line);
        if (!name || name->empty()) continue;
        const auto candidate = joined(sheetDirectory, *name);
        // The map is keyed by paths relative to the root, so the candidate is made relative first.
        if (const auto exact = assets.find(LibraryScanner::relativePath(candidate, rootPath));
            exact != assets.end())
            return &exact->second;
        const auto parts = split(candidate);
        if (const auto* anyCase = index.find(parts.directory, parts.name)) return anyCase;
        // Lets a sheet naming album.wav link to a lone album.flac beside it. It needs a FILE line
        // with a name, and looks in the sheet's own folder even when the name points elsewhere.
        if (const auto* only = index.only(standardizedPath(sheetDirectory))) return only;
    }
    return nullptr;
}

} // namespace

CuePassResult runCuePass(const std::string& rootPath, std::vector<std::string> cuePaths,
                         const std::unordered_map<std::string, PhysicalAsset>& assetsByPath) {
    CuePassResult result;
    if (cuePaths.empty()) return result;
    const CueAssetIndex index(rootPath, assetsByPath);
    // Makes the order of tracks and diagnostics follow the paths, not the order in which the
    // sheets were passed in.
    std::stable_sort(cuePaths.begin(), cuePaths.end(), [](const std::string& a, const std::string& b) {
        return text::compareCanonical(a, b) < 0;
    });

    for (const auto& cuePath : cuePaths) {
        const auto relative = LibraryScanner::relativePath(cuePath, rootPath);
        std::string sheetText;
        CueParser::Sheet sheet;
        try {
            sheetText = MetadataNormalizer::readCUE(cuePath);
            sheet = CueParser::parseSheet(sheetText);
        } catch (const std::exception& error) {
            // A sheet whose folder went away while the scan ran is not known to be gone: what it cut
            // cannot be told, so the scan must not be committed.
            if (vanishedWithItsFolder(cuePath)) {
                result.vanishedSheets.push_back(relative);
                continue;
            }
            result.diagnostics.push_back("CUE parse failed for " + relative + ": " + error.what());
            continue;
        }
        const auto* asset = linkedAsset(sheetText, cuePath, rootPath, assetsByPath, index);
        if (asset == nullptr) {
            result.diagnostics.push_back("CUE has no matching physical asset: " + relative);
            continue;
        }
        // Several sheets may link to the same asset: its ID is held once, yet each sheet still
        // adds its own tracks.
        result.cueBackedAssetIDs.insert(asset->id);
        result.linkedCuePaths.push_back(cuePath);
        const auto& entries = sheet.entries;
        const auto& metadata = sheet.metadata;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            LogicalTrack track;
            // The ID is new on every pass, so it cannot be used to recognise a track from an
            // earlier scan.
            track.id = UUID::random();
            track.assetID = asset->id;
            // A sheet names no disc; its file's disc folder may.
            track.discNumber = folderDiscNumber(asset->relativePath).value_or(0);
            track.trackNumber = entries[i].number;
            track.title = entries[i].title;
            track.performer = entries[i].performer ? entries[i].performer : metadata.albumArtist;
            track.albumTitle = metadata.albumTitle;
            track.albumArtist = metadata.albumArtist;
            track.releaseYear = metadata.releaseYear;
            track.genre = metadata.genre;
            track.segmentStartSeconds = entries[i].startSeconds;
            // A track ends where the next entry starts: starts of 0, 200 and 450 give 0 to 200,
            // 200 to 450, and a last track with no end set here. The entries are used in the
            // parser's order, without sorting.
            if (i + 1 < entries.size()) track.segmentEndSeconds = entries[i + 1].startSeconds;
            track.isVirtual = true;
            result.virtualTracks.push_back(std::move(track));
        }
    }
    return result;
}

} // namespace tolvar::scanner_detail
