#include "Curation/MetadataBlocks.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace tolvar::metadataBlocks {

namespace {

namespace fs = std::filesystem;

std::uint32_t bigEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

std::uint32_t syncsafe(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes)
        value = (value << 7) | (static_cast<unsigned char>(byte) & 0x7F);
    return value;
}

// Reads `count` bytes at `offset`; fewer at the end of the file. A size read from a damaged header
// never makes it hold more than the file has.
std::string readAt(std::ifstream& in, std::uint64_t offset, std::size_t count) {
    in.clear();
    in.seekg(0, std::ios::end);
    const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (offset >= end) return {};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset));
    std::string bytes(count, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::ifstream openFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    return in;
}

// The whole ID3v2 tag that starts at `offset`, or nothing when none starts there.
std::optional<std::string> id3TagAt(std::ifstream& in, std::uint64_t offset) {
    const auto header = readAt(in, offset, 10);
    if (header.size() < 10 || header.compare(0, 3, "ID3") != 0) return std::nullopt;
    const std::size_t size = syncsafe(std::string_view(header).substr(6, 4));
    return readAt(in, offset, 10 + size);
}

// A text frame (T..., TXXX included) or a picture is carried over by the rewrite; nothing else is.
bool isKeptFrame(const std::string& id) { return id.front() == 'T' || id == "APIC" || id == "PIC"; }

std::optional<std::string> unkeptFrames(std::string_view tag) {
    const auto ids = id3FrameIDs(tag);
    if (!ids) return std::string("the ID3 tag cannot be read, so its frames would not be kept");
    std::string lost;
    for (const auto& id : *ids)
        if (!isKeptFrame(id) && lost.find(id) == std::string::npos) lost += (lost.empty() ? "" : ", ") + id;
    if (lost.empty()) return std::nullopt;
    return "ID3 frames would be lost: " + lost;
}

std::optional<std::string> flacBlocks(std::ifstream& in) {
    std::uint64_t offset = 0;
    if (id3TagAt(in, 0)) return std::string("the ID3 tag in front of the FLAC stream would be lost");
    if (readAt(in, offset, 4) != "fLaC") return std::nullopt; // not FLAC: the tool reports it
    offset += 4;
    for (;;) {
        const auto header = readAt(in, offset, 4);
        if (header.size() < 4) return std::nullopt;
        const auto type = static_cast<unsigned char>(header[0]) & 0x7F;
        // STREAMINFO, PADDING, SEEKTABLE, VORBIS_COMMENT and PICTURE are what the rewrite carries.
        if (type == 2) return std::string("the FLAC APPLICATION block would be lost");
        if (type == 5) return std::string("the FLAC CUESHEET block would be lost");
        if (type > 6) return "a FLAC metadata block of type " + std::to_string(type) + " would be lost";
        if ((static_cast<unsigned char>(header[0]) & 0x80) != 0) return std::nullopt;
        offset += 4 + bigEndian(std::string_view(header).substr(1, 3));
    }
}

std::optional<std::string> mp3Tags(std::ifstream& in) {
    std::uint64_t offset = 0;
    // Taggers sometimes leave several tags one after the other; the tool reads them all.
    while (const auto tag = id3TagAt(in, offset)) {
        if (auto lost = unkeptFrames(*tag)) return lost;
        offset += tag->size();
    }
    return std::nullopt;
}

std::optional<std::string> aiffTags(std::ifstream& in) {
    const auto form = readAt(in, 0, 12);
    if (form.size() < 12 || form.compare(0, 4, "FORM") != 0) return std::nullopt;
    const std::uint64_t end = 8 + static_cast<std::uint64_t>(bigEndian(std::string_view(form).substr(4, 4)));
    std::uint64_t offset = 12;
    while (offset + 8 <= end) {
        const auto header = readAt(in, offset, 8);
        if (header.size() < 8) break;
        const std::uint32_t size = bigEndian(std::string_view(header).substr(4, 4));
        if (header.compare(0, 4, "ID3 ") == 0 || header.compare(0, 4, "id3 ") == 0) {
            if (auto lost = unkeptFrames(readAt(in, offset + 8, size))) return lost;
        }
        offset += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// The identifiers of the frames in `frames`, each header `headerSize` bytes with an identifier of
// `idSize` characters and a size read by `sizeOf`; nothing when a frame runs past the end.
template <class SizeOf>
std::optional<std::vector<std::string>> frameIDs(std::string_view frames, std::size_t idSize,
                                                 std::size_t headerSize, SizeOf sizeOf) {
    std::vector<std::string> ids;
    std::size_t position = 0;
    while (position + headerSize <= frames.size()) {
        if (frames[position] == '\0') break; // padding
        const auto id = frames.substr(position, idSize);
        for (const char c : id)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
        const std::size_t size = sizeOf(frames.substr(position + idSize, headerSize == 6 ? 3 : 4));
        if (size > frames.size() - position - headerSize) return std::nullopt;
        ids.emplace_back(id);
        position += headerSize + size;
    }
    return ids;
}

} // namespace

std::optional<std::vector<std::string>> id3FrameIDs(std::string_view tag) {
    if (tag.size() < 10 || tag.substr(0, 3) != "ID3") return std::nullopt;
    const auto major = static_cast<unsigned char>(tag[3]);
    const auto flags = static_cast<unsigned char>(tag[5]);
    const std::size_t size = syncsafe(tag.substr(6, 4));
    if (major < 2 || major > 4 || tag.size() < 10 + size) return std::nullopt;
    std::string body(tag.substr(10, size));
    // Before version 4 unsynchronisation covers the whole tag, frame sizes included.
    if ((flags & 0x80) != 0 && major < 4) {
        std::string restored;
        for (std::size_t i = 0; i < body.size(); ++i) {
            restored.push_back(body[i]);
            if (static_cast<unsigned char>(body[i]) == 0xFF && i + 1 < body.size() && body[i + 1] == '\0')
                ++i;
        }
        body = std::move(restored);
    }
    std::string_view frames = body;
    if ((flags & 0x40) != 0) {
        if (major == 2) return std::nullopt; // compressed, which no reader supports
        if (frames.size() < 4) return std::nullopt;
        const std::size_t extended =
            major == 3 ? 4 + bigEndian(frames.substr(0, 4)) : syncsafe(frames.substr(0, 4));
        if (extended > frames.size()) return std::nullopt;
        frames.remove_prefix(extended);
    }
    if (major == 2) return frameIDs(frames, 3, 6, bigEndian);
    if (major == 3) return frameIDs(frames, 4, 10, bigEndian);
    // Some writers put plain sizes into version 4 tags; such a tag reads whole only that way.
    if (auto ids = frameIDs(frames, 4, 10, syncsafe)) return ids;
    return frameIDs(frames, 4, 10, bigEndian);
}

std::optional<std::string> unkeptMetadata(const std::filesystem::path& file, AudioContainer container) {
    if (container != AudioContainer::flac && container != AudioContainer::mp3 &&
        container != AudioContainer::aiff)
        return std::nullopt;
    auto in = openFile(file);
    if (container == AudioContainer::flac) return flacBlocks(in);
    if (container == AudioContainer::mp3) return mp3Tags(in);
    return aiffTags(in);
}

} // namespace tolvar::metadataBlocks
