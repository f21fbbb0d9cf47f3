#pragma once

#include "Model/LibraryModels.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What an audio file holds besides its audio, read from the container's own structures rather than
// from what the media tool reports (the tool folds repeated comments into one, keeps only the first
// of several ID3 values and never shows chunks it does not know). The tag write-back compares these
// before and after a rewrite.
// Any thread (pure functions over the file's bytes).
namespace tolvar::containerMetadata {

// One item a container holds: a Vorbis comment, an ID3 frame, an ID3v1 field, an MP4 metadata item or
// atom, a RIFF INFO text, a FLAC metadata block, a RIFF/AIFF chunk, or the bytes between an MP3 file's
// tags and its audio.
struct Entry {
    std::string kind;  // "Vorbis comment", "ID3 frame", "ID3v1", "APE tag", "MP4 item", "MP4 atom", "INFO",
                       // "FLAC block", "WAV chunk", "AIFF chunk", "MP3 data"
    std::string id;    // "ARTIST" (upper case), "TPE1", "TXXX:MOOD", "©alb", "moov/udta/Xtra", "IPRD",
                       // "APPLICATION", "smpl", "tag" (an ID3v1 tag is there)
    std::string value; // every value, separated by NUL; binary data of some size as its SHA-256 digest

    std::string name() const { return id.empty() ? kind : kind + " " + id; }
    friend bool operator==(const Entry&, const Entry&) = default;
};

// A file's structures may hold no more entries than this, or take more bytes to read than
// kMaxMetadataBytes, or more than four reads an entry (padding included); past any of these the file
// counts as damaged.
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxMetadataBytes = 128u << 20;

// Everything `file` holds besides its audio data, in file order. Padding, a FLAC seek table (an index
// of the audio), the Vorbis vendor text (the writing program's name) and the MP4 atoms the muxer builds
// from the streams (headers, sample tables) are left out. Nothing when its
// structures are damaged: a size that runs past the end of the file or its parent, an impossible
// header, too many entries. Throws std::filesystem::filesystem_error when the file cannot be opened.
std::optional<std::vector<Entry>> read(const std::filesystem::path& file, AudioContainer container);

// The names of the entries that differ between a file before and after a rewrite into `container`,
// once the `patched` tags ("album", "album_artist", "genre", "date", with their new values) are
// allowed to change: each of them must then hold exactly its new value. Entries are compared one by
// one; entries with different names may change places, entries of one name may not. The tool's
// own "encoder" stamp (a value starting "Lavf") may be written or renewed; other stamps must stay. An
// MP3 file's ID3v1 tag follows the patched album and date (and genre); text chunks that the AIFF
// muxer adds count as kept when they repeat the rewritten ID3 chunk.
std::vector<std::string> differences(const std::vector<Entry>& before, const std::vector<Entry>& after,
                                     const std::map<std::string, std::string>& patched,
                                     AudioContainer container);

} // namespace tolvar::containerMetadata
