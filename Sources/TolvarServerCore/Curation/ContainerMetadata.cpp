#include "Curation/ContainerMetadata.hpp"

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <system_error>

namespace tolvar::containerMetadata {

namespace {

namespace fs = std::filesystem;

// Thrown wherever the structures turn out damaged; read() answers nothing for it.
struct Damaged {};

// Values above this size are kept as their digest.
constexpr std::size_t kLargeValue = 256;

// Reads of one file: a few for each entry it may hold, padding included.
constexpr std::size_t kMaxReads = 4 * kMaxEntries;

// How far past its leading tags an MP3 file's first audio frame may lie.
constexpr std::uint64_t kMaxLeadingBytes = 1u << 20;

std::string digestOf(std::string_view bytes) {
    if (bytes.size() <= kLargeValue) return std::string(bytes);
    return "sha256:" + crypto::sha256Hex(bytes);
}

std::uint64_t bigEndianValue(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

std::uint32_t littleEndianValue(std::string_view bytes) {
    std::uint32_t value = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        value = (value << 8) | static_cast<unsigned char>(*it);
    return value;
}

// A syncsafe integer: seven bits a byte; a byte with its top bit set is no syncsafe integer.
std::optional<std::uint32_t> syncsafeValue(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes) {
        if ((static_cast<unsigned char>(byte) & 0x80) != 0) return std::nullopt;
        value = (value << 7) | static_cast<unsigned char>(byte);
    }
    return value;
}

std::string upperASCII(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// A whole-file reader that never reads past the end, never more than kMaxMetadataBytes in all and
// never more than kMaxReads times: a file of empty padding blocks would otherwise be read a few bytes a
// step.
class FileBytes {
public:
    explicit FileBytes(const fs::path& file) : descriptor_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (descriptor_ < 0)
            throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) {
            const int error = errno;
            ::close(descriptor_);
            throw fs::filesystem_error("cannot read", file, std::error_code(error, std::generic_category()));
        }
        size_ = static_cast<std::uint64_t>(status.st_size);
    }
    ~FileBytes() { ::close(descriptor_); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::uint64_t size() const noexcept { return size_; }

    // Exactly `count` bytes at `offset`, or Damaged.
    std::string at(std::uint64_t offset, std::uint64_t count) {
        if (offset > size_ || count > size_ - offset) throw Damaged{};
        if (count > kMaxMetadataBytes - spent_ || reads_ >= kMaxReads) throw Damaged{};
        spent_ += count;
        ++reads_;
        std::string bytes(static_cast<std::size_t>(count), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::pread(descriptor_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Damaged{};
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }
    // True when `expected` lies at `offset`.
    bool has(std::uint64_t offset, std::string_view expected) {
        return offset <= size_ && expected.size() <= size_ - offset &&
               at(offset, expected.size()) == expected;
    }

private:
    int descriptor_;
    std::uint64_t size_ = 0;
    std::uint64_t spent_ = 0;
    std::size_t reads_ = 0;
};

class Entries {
public:
    void add(std::string kind, std::string id, std::string value) {
        if (list_.size() >= kMaxEntries) throw Damaged{};
        list_.push_back({std::move(kind), std::move(id), std::move(value)});
    }
    std::vector<Entry>& list() { return list_; }

private:
    std::vector<Entry> list_;
};

// --- ID3v2 ---

std::string withoutUnsynchronisation(std::string_view bytes) {
    std::string restored;
    restored.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        restored.push_back(bytes[i]);
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == '\0') ++i;
    }
    return restored;
}

bool isWide(char encoding) { return encoding == 1 || encoding == 2; }

// The text of one value in the frame's encoding, as UTF-8; the bytes themselves when they do not decode.
std::string decodedText(std::string_view bytes, char encoding) {
    std::optional<std::string> decoded;
    switch (encoding) {
    case 0: decoded = text::latin1ToUTF8(bytes); break;
    case 1: decoded = text::decode(bytes, text::Encoding::utf16); break;
    case 2: decoded = text::decode(bytes, text::Encoding::utf16BE); break;
    default: decoded = std::string(bytes); break;
    }
    return decoded ? *decoded : std::string(bytes);
}

// Where the NUL that ends a text in `bytes` starts, from `from`; npos when there is none.
std::size_t terminator(std::string_view bytes, std::size_t from, char encoding) {
    if (!isWide(encoding)) return bytes.find('\0', from);
    for (std::size_t i = from; i + 1 < bytes.size(); i += 2)
        if (bytes[i] == '\0' && bytes[i + 1] == '\0') return i;
    return std::string_view::npos;
}

// Every NUL-separated value of a text, decoded and joined with NUL; one final terminator is no value.
std::string textValues(std::string_view bytes, char encoding) {
    const std::size_t width = isWide(encoding) ? 2 : 1;
    std::vector<std::string> values;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto end = terminator(bytes, start, encoding);
        if (end == std::string_view::npos) {
            values.push_back(decodedText(bytes.substr(start), encoding));
            break;
        }
        values.push_back(decodedText(bytes.substr(start, end - start), encoding));
        start = end + width;
    }
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i)
        joined += (i == 0 ? "" : std::string(1, '\0')) + values[i];
    return joined;
}

// Version 2.2 frames under the names their version 2.4 counterparts have, so that a tag written
// anew in version 2.4 compares with the old one.
std::string modernFrameID(const std::string& id) {
    static const std::map<std::string, std::string> names = {
        {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TAL", "TALB"},
        {"TRK", "TRCK"}, {"TPA", "TPOS"}, {"TCO", "TCON"}, {"TYE", "TDRC"}, {"TCM", "TCOM"},
        {"TEN", "TENC"}, {"TCR", "TCOP"}, {"TXX", "TXXX"}, {"TSS", "TSSE"}, {"PIC", "APIC"},
    };
    const auto found = names.find(id);
    return found == names.end() ? id : found->second;
}

void addFrame(Entries& entries, std::string id, std::string_view data, bool legacyPicture) {
    id = modernFrameID(id);
    if (id == "TXXX" && !data.empty()) {
        const char encoding = data[0];
        const auto rest = data.substr(1);
        const auto end = terminator(rest, 0, encoding);
        const auto description = end == std::string_view::npos ? rest : rest.substr(0, end);
        const auto value = end == std::string_view::npos ? std::string_view()
                                                         : rest.substr(end + (isWide(encoding) ? 2 : 1));
        entries.add("ID3 frame", "TXXX:" + decodedText(description, encoding), textValues(value, encoding));
        return;
    }
    if (id.front() == 'T' && !data.empty()) {
        entries.add("ID3 frame", id, textValues(data.substr(1), data[0]));
        return;
    }
    if (id == "APIC" && !data.empty()) {
        // The picture's type, description and bytes; its format name follows from the bytes.
        const char encoding = data[0];
        std::size_t position = 1;
        if (legacyPicture) {
            position += 3;
        } else {
            const auto mimeEnd = data.find('\0', position);
            position = mimeEnd == std::string_view::npos ? data.size() : mimeEnd + 1;
        }
        if (position < data.size()) {
            const char type = data[position++];
            const auto rest = data.substr(position);
            const auto end = terminator(rest, 0, encoding);
            if (end != std::string_view::npos) {
                const auto description = decodedText(rest.substr(0, end), encoding);
                const auto picture = rest.substr(end + (isWide(encoding) ? 2 : 1));
                entries.add("ID3 frame", id,
                            std::string(1, type) + description + '\0' +
                                "sha256:" + crypto::sha256Hex(picture));
                return;
            }
        }
    }
    entries.add("ID3 frame", id, digestOf(data));
}

// The frames of one tag body, each header `headerSize` bytes; false when a frame runs past the end.
bool readFrames(std::string_view frames, int major, bool syncsafeSizes, bool unsynchronised, Entries& found) {
    const std::size_t idSize = major == 2 ? 3 : 4;
    const std::size_t headerSize = major == 2 ? 6 : 10;
    std::size_t position = 0;
    while (position + headerSize <= frames.size()) {
        if (frames[position] == '\0') break; // padding
        const std::string id(frames.substr(position, idSize));
        for (const char c : id)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        const auto sizeBytes = frames.substr(position + idSize, major == 2 ? 3 : 4);
        std::uint64_t size = bigEndianValue(sizeBytes);
        if (syncsafeSizes) {
            const auto safe = syncsafeValue(sizeBytes);
            if (!safe) return false;
            size = *safe;
        }
        if (size > frames.size() - position - headerSize) return false;
        std::string_view data = frames.substr(position + headerSize, static_cast<std::size_t>(size));
        std::string restored;
        bool opaque = false;
        if (major == 3) {
            const auto flags = static_cast<unsigned char>(frames[position + 9]);
            opaque = (flags & 0xC0) != 0; // compressed or encrypted
            if ((flags & 0x20) != 0 && !opaque) data.remove_prefix(std::min<std::size_t>(1, data.size()));
        } else if (major == 4) {
            const auto flags = static_cast<unsigned char>(frames[position + 9]);
            opaque = (flags & 0x0C) != 0;
            if (!opaque) {
                if ((flags & 0x40) != 0) data.remove_prefix(std::min<std::size_t>(1, data.size()));
                if ((flags & 0x01) != 0) data.remove_prefix(std::min<std::size_t>(4, data.size()));
                if (unsynchronised || (flags & 0x02) != 0) {
                    restored = withoutUnsynchronisation(data);
                    data = restored;
                }
            }
        }
        if (opaque)
            found.add("ID3 frame", id + " (encoded)", digestOf(data));
        else
            addFrame(found, id, data, major == 2);
        position += headerSize + static_cast<std::size_t>(size);
    }
    return true;
}

// A version 2.3 date is spread over a year frame and a day frame; version 2.4 keeps it whole in one.
void joinLegacyDate(std::vector<Entry>& frames) {
    auto frame = [&](const char* id) {
        return std::find_if(frames.begin(), frames.end(),
                            [&](const Entry& e) { return e.kind == "ID3 frame" && e.id == id; });
    };
    const auto year = frame("TYER");
    if (year == frames.end()) return;
    Entry date{"ID3 frame", "TDRC", year->value};
    const auto day = frame("TDAT");
    if (day != frames.end() && day->value.size() == 4 && date.value.size() == 4) {
        date.value += "-" + day->value.substr(2, 2) + "-" + day->value.substr(0, 2);
        frames.erase(day);
    }
    *frame("TYER") = date;
}

// One whole ID3v2 tag, header included.
void readID3(std::string_view tag, Entries& entries) {
    if (tag.size() < 10 || tag.substr(0, 3) != "ID3") throw Damaged{};
    const int major = static_cast<unsigned char>(tag[3]);
    const auto flags = static_cast<unsigned char>(tag[5]);
    const auto size = syncsafeValue(tag.substr(6, 4));
    if (major < 2 || major > 4 || !size || tag.size() < 10 + static_cast<std::size_t>(*size)) throw Damaged{};
    std::string body(tag.substr(10, *size));
    if ((flags & 0x80) != 0 && major < 4) body = withoutUnsynchronisation(body);
    std::string_view frames = body;
    if ((flags & 0x40) != 0) {
        if (major == 2) { // compressed, which nothing reads
            entries.add("ID3 frame", "(compressed tag)", digestOf(body));
            return;
        }
        if (frames.size() < 4) throw Damaged{};
        std::uint64_t extended = 0;
        if (major == 3) {
            extended = 4 + bigEndianValue(frames.substr(0, 4));
        } else {
            const auto safe = syncsafeValue(frames.substr(0, 4));
            if (!safe) throw Damaged{};
            extended = *safe;
        }
        if (extended > frames.size()) throw Damaged{};
        frames.remove_prefix(static_cast<std::size_t>(extended));
    }
    const bool unsynchronised = major == 4 && (flags & 0x80) != 0;
    // Some writers put plain sizes into version 4 tags; such a tag reads whole only that way.
    Entries found;
    bool whole = readFrames(frames, major, major == 4, unsynchronised, found);
    if (!whole && major == 4) {
        found = Entries();
        whole = readFrames(frames, major, false, unsynchronised, found);
    }
    if (!whole) throw Damaged{};
    if (major < 4) joinLegacyDate(found.list());
    for (auto& entry : found.list())
        entries.add(std::move(entry.kind), std::move(entry.id), std::move(entry.value));
}

// The size of the ID3v2 tag at `offset`, footer included, or nothing when none starts there.
std::optional<std::uint64_t> id3TagSize(FileBytes& file, std::uint64_t offset) {
    if (!file.has(offset, "ID3")) return std::nullopt;
    const auto header = file.at(offset, 10);
    const auto size = syncsafeValue(std::string_view(header).substr(6, 4));
    if (!size) throw Damaged{};
    const bool footer =
        static_cast<unsigned char>(header[3]) == 4 && (static_cast<unsigned char>(header[5]) & 0x10);
    return 10 + static_cast<std::uint64_t>(*size) + (footer ? 10 : 0);
}

// The ID3v2 tags one after the other from `offset`; returns where the first non-tag byte lies.
std::uint64_t readLeadingID3(FileBytes& file, std::uint64_t offset, Entries& entries) {
    for (int tags = 0; tags < 64; ++tags) {
        const auto size = id3TagSize(file, offset);
        if (!size) return offset;
        readID3(file.at(offset, *size), entries);
        offset += *size;
    }
    throw Damaged{};
}

// --- FLAC ---

void readVorbisComments(std::string_view block, Entries& entries) {
    std::size_t position = 0;
    auto length = [&] {
        if (block.size() - position < 4) throw Damaged{};
        const auto value = littleEndianValue(block.substr(position, 4));
        position += 4;
        if (value > block.size() - position) throw Damaged{};
        return static_cast<std::size_t>(value);
    };
    position += length(); // the vendor text: the name of whatever wrote the block last
    if (block.size() - position < 4) throw Damaged{};
    const auto count = littleEndianValue(block.substr(position, 4));
    position += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto size = length();
        const auto comment = block.substr(position, size);
        position += size;
        const auto equals = comment.find('=');
        // Field names are case-insensitive.
        if (equals == std::string_view::npos)
            entries.add("Vorbis comment", upperASCII(comment), "");
        else
            entries.add("Vorbis comment", upperASCII(comment.substr(0, equals)),
                        std::string(comment.substr(equals + 1)));
    }
}

// A picture by its type, description and bytes; its format name, dimensions and depth follow from
// the bytes, and writers fill them in differently.
std::string flacPicture(std::string_view block) {
    std::size_t position = 0;
    auto number = [&] {
        if (block.size() - position < 4) throw Damaged{};
        const auto value = bigEndianValue(block.substr(position, 4));
        position += 4;
        return value;
    };
    auto field = [&] {
        const auto size = number();
        if (size > block.size() - position) throw Damaged{};
        const auto value = block.substr(position, static_cast<std::size_t>(size));
        position += static_cast<std::size_t>(size);
        return value;
    };
    const auto type = number();
    field(); // format name
    const auto description = field();
    for (int i = 0; i < 4; ++i)
        number(); // width, height, depth, colours
    const auto picture = field();
    return std::to_string(type) + '\0' + std::string(description) + '\0' +
           "sha256:" + crypto::sha256Hex(picture);
}

void readFLAC(FileBytes& file, Entries& entries) {
    std::uint64_t offset = readLeadingID3(file, 0, entries);
    if (!file.has(offset, "fLaC")) throw Damaged{};
    offset += 4;
    for (;;) {
        const auto header = file.at(offset, 4);
        const auto flags = static_cast<unsigned char>(header[0]);
        const int type = flags & 0x7F;
        const auto size = bigEndianValue(std::string_view(header).substr(1, 3));
        const auto block = file.at(offset + 4, size);
        switch (type) {
        case 0: entries.add("FLAC block", "STREAMINFO", block); break;
        case 1: break; // padding
        case 2: entries.add("FLAC block", "APPLICATION", digestOf(block)); break;
        case 3: break; // the seek table, an index of the audio frames
        case 4: readVorbisComments(block, entries); break;
        case 5: entries.add("FLAC block", "CUESHEET", digestOf(block)); break;
        case 6: entries.add("FLAC block", "PICTURE", flacPicture(block)); break;
        case 127: throw Damaged{};
        default: entries.add("FLAC block", "type " + std::to_string(type), digestOf(block)); break;
        }
        offset += 4 + size;
        if ((flags & 0x80) != 0) return;
    }
}

// --- MP3 ---

void readID3v1(std::string_view tag, Entries& entries) {
    entries.add("ID3v1", "tag", ""); // even when every field is empty
    auto field = [&](const char* name, std::size_t at, std::size_t size) {
        auto value = tag.substr(at, size);
        while (!value.empty() && (value.back() == '\0' || value.back() == ' '))
            value.remove_suffix(1);
        if (!value.empty()) entries.add("ID3v1", name, digestOf(value));
    };
    field("title", 3, 30);
    field("artist", 33, 30);
    field("album", 63, 30);
    field("year", 93, 4);
    const bool hasTrack = tag[125] == '\0' && tag[126] != '\0';
    field("comment", 97, hasTrack ? 28 : 30);
    if (hasTrack) entries.add("ID3v1", "track", std::to_string(static_cast<unsigned char>(tag[126])));
    if (static_cast<unsigned char>(tag[127]) != 0xFF)
        entries.add("ID3v1", "genre", std::to_string(static_cast<unsigned char>(tag[127])));
}

// An MPEG audio frame header: the sync bits, then a version, layer, bit rate and sample rate that exist.
bool isFrameHeader(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    return bytes.size() >= 4 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0 && ((byte(1) >> 3) & 3) != 1 &&
           ((byte(1) >> 1) & 3) != 0 && (byte(2) >> 4) != 0xF && ((byte(2) >> 2) & 3) != 3;
}

// What lies between the leading tags and the first audio frame: zero bytes are padding, an ID3v2 tag
// after them is read like the leading ones (readers that stop at the padding never see it), and any
// other bytes are kept as they are.
void readUpToFirstFrame(FileBytes& file, std::uint64_t offset, std::uint64_t end, Entries& entries) {
    constexpr std::uint64_t kWindow = 64 * 1024;
    const std::uint64_t start = offset;
    std::string other;
    for (;;) {
        if (offset - start > kMaxLeadingBytes || end - offset < 4) throw Damaged{};
        const auto window = file.at(offset, std::min(kWindow, end - offset));
        const std::string_view bytes = window;
        std::size_t i = 0;
        bool tag = false;
        for (; i + 4 <= bytes.size(); ++i) {
            if (bytes[i] == '\0') continue;
            if (isFrameHeader(bytes.substr(i))) {
                if (!other.empty()) entries.add("MP3 data", "before the audio", digestOf(other));
                return;
            }
            if (bytes.substr(i, 3) == "ID3") {
                offset = readLeadingID3(file, offset + i, entries);
                tag = true;
                break;
            }
            other.push_back(bytes[i]);
        }
        if (!tag) offset += i;
    }
}

void readMP3(FileBytes& file, Entries& entries) {
    std::uint64_t end = file.size();
    const bool hasID3v1 = end >= 128 && file.has(end - 128, "TAG");
    readUpToFirstFrame(file, readLeadingID3(file, 0, entries), hasID3v1 ? end - 128 : end, entries);
    if (hasID3v1) {
        readID3v1(file.at(end - 128, 128), entries);
        end -= 128;
    }
    // An APE tag ends in a 32-byte footer whose size covers the items and the footer.
    if (end >= 32 && file.has(end - 32, "APETAGEX")) {
        const auto footer = file.at(end - 32, 32);
        const auto size = littleEndianValue(std::string_view(footer).substr(12, 4));
        if (size < 32 || size > end) throw Damaged{};
        entries.add("APE tag", "", digestOf(file.at(end - size, size)));
    }
}

// --- RIFF and AIFF ---

void readInfoList(std::string_view list, Entries& entries) {
    std::size_t position = 4; // "INFO"
    while (position + 8 <= list.size()) {
        const std::string id(list.substr(position, 4));
        const auto size = littleEndianValue(list.substr(position + 4, 4));
        if (size > list.size() - position - 8) throw Damaged{};
        auto value = list.substr(position + 8, size);
        while (!value.empty() && value.back() == '\0')
            value.remove_suffix(1);
        entries.add("INFO", id, digestOf(value));
        position += 8 + size + (size & 1);
    }
}

void readChunks(FileBytes& file, bool bigEndian, Entries& entries) {
    const auto header = file.at(0, 12);
    const auto declared = 8 + (bigEndian ? bigEndianValue(std::string_view(header).substr(4, 4))
                                         : littleEndianValue(std::string_view(header).substr(4, 4)));
    // Streamed files leave the size of the whole at zero or at its largest value.
    const std::uint64_t end = declared < 12 || declared > file.size() ? file.size() : declared;
    const std::string kind = bigEndian ? "AIFF chunk" : "WAV chunk";
    const std::string audio = bigEndian ? "SSND" : "data";
    std::uint64_t offset = 12;
    while (offset + 8 <= end) {
        const auto chunk = file.at(offset, 8);
        const std::string id = chunk.substr(0, 4);
        const std::uint64_t size = bigEndian ? bigEndianValue(std::string_view(chunk).substr(4, 4))
                                             : littleEndianValue(std::string_view(chunk).substr(4, 4));
        if (id == audio) {
            if (size > end - offset - 8) break; // the audio of a streamed file runs to its end
        } else if (id == "ID3 " || id == "id3 ") {
            readID3(file.at(offset + 8, size), entries);
        } else if (id == "LIST" && !bigEndian && file.has(offset + 8, "INFO")) {
            readInfoList(file.at(offset + 8, size), entries);
        } else if (id != "JUNK" && id != "junk" && id != "PAD " && id != "FLLR") {
            entries.add(kind, id, digestOf(file.at(offset + 8, size)));
        }
        if (size > end - offset - 8) throw Damaged{};
        offset += 8 + size + (size & 1);
    }
    // Bytes after the last chunk (a tag some programs append) are part of what the file holds; zero
    // bytes there are padding.
    if (end < file.size()) {
        const auto rest = file.at(end, file.size() - end);
        if (rest.find_first_not_of('\0') != std::string::npos)
            entries.add(kind, "(after the last chunk)", digestOf(rest));
    }
}

// --- MP4 ---

struct Atom {
    std::string type;
    std::uint64_t body; // offset of the body
    std::uint64_t size; // size of the body
};

// The atoms between `offset` and `end`.
std::vector<Atom> atoms(FileBytes& file, std::uint64_t offset, std::uint64_t end) {
    std::vector<Atom> list;
    while (offset + 8 <= end) {
        const auto header = file.at(offset, 8);
        std::uint64_t size = bigEndianValue(std::string_view(header).substr(0, 4));
        std::uint64_t headerSize = 8;
        if (size == 1) {
            size = bigEndianValue(file.at(offset + 8, 8));
            headerSize = 16;
        } else if (size == 0) {
            size = end - offset;
        }
        if (size < headerSize || size > end - offset) throw Damaged{};
        if (list.size() >= kMaxEntries) throw Damaged{};
        list.push_back({header.substr(4, 4), offset + headerSize, size - headerSize});
        offset += size;
    }
    return list;
}

std::optional<Atom> child(const std::vector<Atom>& list, std::string_view type) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Atom& a) { return a.type == type; });
    if (found == list.end()) return std::nullopt;
    return *found;
}

std::string itemName(const std::string& type) {
    std::string name;
    for (const char c : type)
        name += static_cast<unsigned char>(c) == 0xA9 ? std::string("\xC2\xA9") : std::string(1, c);
    return name;
}

void readItems(FileBytes& file, const Atom& ilst, Entries& entries) {
    for (const auto& item : atoms(file, ilst.body, ilst.body + ilst.size)) {
        std::string id = itemName(item.type);
        std::string value;
        std::string mean;
        std::string name;
        for (const auto& part : atoms(file, item.body, item.body + item.size)) {
            if (part.size < 4) throw Damaged{};
            const auto bytes = file.at(part.body, part.size);
            if (part.type == "mean") mean = bytes.substr(4);
            if (part.type == "name") name = bytes.substr(4);
            if (part.type != "data") continue;
            if (bytes.size() < 8) throw Damaged{};
            const auto type = bigEndianValue(std::string_view(bytes).substr(1, 3));
            const auto payload = std::string_view(bytes).substr(8);
            if (!value.empty()) value.push_back('\0');
            value +=
                type == 1 ? std::string(payload) : "type " + std::to_string(type) + ":" + digestOf(payload);
        }
        if (item.type == "----") id += ":" + mean + ":" + name;
        entries.add("MP4 item", id, digestOf(value));
    }
}

// Atoms the muxer writes anew from the streams: the file type, the movie and track headers, the
// track's timing and sample tables (whose offsets move with every rewrite; the tool's stream listing
// compares what they describe) and the handler of a metadata atom.
bool isRebuiltAtom(const std::string& path) {
    static const std::set<std::string> rebuilt = {
        "ftyp", "moov/mvhd", "moov/iods", "moov/trak/tkhd", "moov/trak/edts", "moov/trak/mdia",
    };
    return rebuilt.contains(path) || path.ends_with("/meta/hdlr");
}

// Every atom between `begin` and `end` other than the audio, padding and what the muxer rebuilds: the
// metadata items one by one, any other atom as a whole under its path ("moov/udta/Xtra", "uuid").
void readAtoms(FileBytes& file, std::uint64_t begin, std::uint64_t end, const std::string& parent,
               Entries& entries) {
    if (std::count(parent.begin(), parent.end(), '/') > 8) throw Damaged{};
    for (const auto& atom : atoms(file, begin, end)) {
        const std::string path = parent.empty() ? atom.type : parent + "/" + atom.type;
        if (atom.type == "mdat" || atom.type == "free" || atom.type == "skip" || atom.type == "wide" ||
            isRebuiltAtom(path))
            continue;
        if (atom.type == "ilst") {
            readItems(file, atom, entries);
        } else if (path == "moov" || path == "moov/trak" || atom.type == "udta") {
            readAtoms(file, atom.body, atom.body + atom.size, path, entries);
        } else if (atom.type == "meta" && atom.size >= 8) {
            // The MP4 form of the atom starts with a version and flags; the QuickTime form goes
            // straight to its children, the first of them a handler.
            const std::uint64_t children = file.has(atom.body + 4, "hdlr") ? atom.body : atom.body + 4;
            readAtoms(file, children, atom.body + atom.size, path, entries);
        } else {
            entries.add("MP4 atom", itemName(path), digestOf(file.at(atom.body, atom.size)));
        }
    }
}

void readMP4(FileBytes& file, Entries& entries) {
    if (!child(atoms(file, 0, file.size()), "moov")) throw Damaged{};
    readAtoms(file, 0, file.size(), "", entries);
}

// --- Comparison ---

struct FieldNames {
    const char* field;
    const char* kind;
    std::vector<std::string> ids;
};

// Where each tag the rewrite writes lives in each tag format; the first name is the one written.
const std::vector<FieldNames>& fieldNames() {
    static const std::vector<FieldNames> names = {
        {"album", "Vorbis comment", {"ALBUM"}},
        {"album", "ID3 frame", {"TALB"}},
        {"album",
         "MP4 item",
         {"\xC2\xA9"
          "alb"}},
        {"album", "INFO", {"IPRD"}},
        {"album_artist", "Vorbis comment", {"ALBUMARTIST", "ALBUM_ARTIST", "ALBUM ARTIST"}},
        {"album_artist", "ID3 frame", {"TPE2"}},
        {"album_artist", "MP4 item", {"aART"}},
        {"genre", "Vorbis comment", {"GENRE"}},
        {"genre", "ID3 frame", {"TCON"}},
        {"genre",
         "MP4 item",
         {"\xC2\xA9"
          "gen",
          "gnre"}},
        {"genre", "INFO", {"IGNR"}},
        {"date", "Vorbis comment", {"DATE"}},
        {"date", "ID3 frame", {"TDRC", "TYER", "TDAT"}},
        {"date",
         "MP4 item",
         {"\xC2\xA9"
          "day"}},
        {"date", "INFO", {"ICRD"}},
        {"album", "ID3v1", {"album"}},
        {"date", "ID3v1", {"year"}},
        {"genre", "ID3v1", {"genre"}},
        {"encoder", "Vorbis comment", {"ENCODER"}},
        {"encoder", "ID3 frame", {"TSSE"}},
        {"encoder",
         "MP4 item",
         {"\xC2\xA9"
          "too"}},
        {"encoder", "INFO", {"ISFT"}},
    };
    return names;
}

// The tag format the rewrite writes into each container.
const char* tagKind(AudioContainer container) {
    switch (container.kind) {
    case AudioContainer::flac: return "Vorbis comment";
    case AudioContainer::alac: return "MP4 item";
    case AudioContainer::wav: return "INFO";
    default: return "ID3 frame";
    }
}

const std::vector<std::string>* idsOf(const std::string& field, const char* kind) {
    for (const auto& names : fieldNames())
        if (names.field == field && std::string_view(names.kind) == kind) return &names.ids;
    return nullptr;
}

// Moves the entries of `kind` named by `ids` out of `list`.
std::vector<Entry> takeOut(std::vector<Entry>& list, const char* kind, const std::vector<std::string>& ids) {
    std::vector<Entry> taken;
    auto named = [&](const Entry& e) {
        return e.kind == kind && std::find(ids.begin(), ids.end(), e.id) != ids.end();
    };
    std::copy_if(list.begin(), list.end(), std::back_inserter(taken), named);
    list.erase(std::remove_if(list.begin(), list.end(), named), list.end());
    return taken;
}

// The NUL-separated values of an entry.
std::vector<std::string> splitValues(const std::string& value) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (;;) {
        const auto end = value.find('\0', start);
        values.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return values;
        start = end + 1;
    }
}

// What an ID3v1 field holds once `value` is written into it: its first bytes, without trailing spaces.
std::string id3v1Field(const std::string& value, const std::string& field) {
    auto cut = value.substr(0, field == "date" ? 4 : 30);
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\0'))
        cut.pop_back();
    return cut;
}

// The names of the entries found to differ, each once, in the order they were found.
struct Differing {
    std::vector<std::string> names;
    std::set<std::string> noted;

    void note(const std::string& name) {
        if (noted.insert(name).second) names.push_back(name);
    }
};

// Each patched tag holds exactly its new value, under any of its names; large values are held as their
// digest. The patched entries leave both lists, so that only what was not patched is compared later.
void takeOutPatchedTags(const std::map<std::string, std::string>& patched, const char* kind, bool hasID3v1,
                        std::vector<Entry>& expected, std::vector<Entry>& actual, Differing& differing) {
    for (const auto& [field, value] : patched) {
        const auto* ids = idsOf(field, kind);
        if (ids == nullptr) {
            differing.note(field);
            continue;
        }
        takeOut(expected, kind, *ids);
        const auto written = takeOut(actual, kind, *ids);
        if (written.size() != 1 ||
            (written.front().value != value && written.front().value != digestOf(value)))
            differing.note(std::string(kind) + " " + ids->front());
        // The ID3v1 tag at the end of an MP3 file is written again from the new values, cut to its
        // fields' widths; the genre is a number the tool picks from the name.
        if (const auto* v1 = idsOf(field, "ID3v1"); v1 != nullptr && hasID3v1) {
            takeOut(expected, "ID3v1", *v1);
            const auto echoed = takeOut(actual, "ID3v1", *v1);
            if (field != "genre" && (echoed.size() != 1 || echoed.front().value != id3v1Field(value, field)))
                differing.note("ID3v1 " + v1->front());
        }
    }
}

// A file tagged only by ID3v1 gets an ID3v2 tag that repeats it (the genre by its name): such frames
// are no change, and leave `actual`.
void dropID3v2RepeatsOfID3v1(const std::vector<Entry>& before, std::vector<Entry>& actual) {
    static const std::vector<std::pair<std::string, std::string>> repeats = {
        {"title", "TIT2"}, {"artist", "TPE1"},          {"year", "TDRC"},
        {"track", "TRCK"}, {"comment", "TXXX:comment"}, {"genre", "TCON"},
    };
    for (const auto& [field, frame] : repeats) {
        const auto named = [](std::string entryKind, std::string id) {
            return [entryKind, id](const Entry& e) { return e.kind == entryKind && e.id == id; };
        };
        const auto v1 = std::find_if(before.begin(), before.end(), named("ID3v1", field));
        if (v1 == before.end() || std::any_of(before.begin(), before.end(), named("ID3 frame", frame)))
            continue;
        const auto added = std::find_if(actual.begin(), actual.end(), named("ID3 frame", frame));
        if (added != actual.end() && (field == "genre" || added->value == text::latin1ToUTF8(v1->value)))
            actual.erase(added);
    }
}

// The tool's own "encoder" stamp ("Lavf" and its version) may be written or renewed; any other
// program's stamp must stay, even when it shares an entry with the tool's. Takes the tool's values out
// of the stamp entries of `list`, and the entries that held nothing else.
void dropToolStamps(std::vector<Entry>& list, const char* kind) {
    const auto* stampIDs = idsOf("encoder", kind);
    std::vector<Entry> kept;
    for (auto& e : list) {
        if (e.kind == kind && std::find(stampIDs->begin(), stampIDs->end(), e.id) != stampIDs->end()) {
            std::vector<std::string> others;
            for (auto& each : splitValues(e.value))
                if (!each.starts_with("Lavf")) others.push_back(std::move(each));
            if (others.empty()) continue;
            e.value = others.front();
            for (std::size_t i = 1; i < others.size(); ++i)
                e.value += '\0' + others[i];
        }
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
}

// Text chunks the AIFF muxer adds from the tags (title, copyright, comment, author) are kept when they
// hold what the rewritten ID3 chunk holds: such chunks leave `actual`.
void dropAIFFChunkEchoes(const std::vector<Entry>& before, const std::vector<Entry>& after,
                         std::vector<Entry>& actual) {
    static const std::map<std::string, std::string> echoes = {
        {"NAME", "TIT2"}, {"(c) ", "TCOP"}, {"ANNO", "TXXX:comment"}, {"AUTH", "TXXX:author"}};
    std::erase_if(actual, [&](const Entry& e) {
        const auto echo = echoes.find(e.id);
        if (e.kind != "AIFF chunk" || echo == echoes.end()) return false;
        const auto named = [&](const Entry& other) { return other.name() == e.name(); };
        if (std::any_of(before.begin(), before.end(), named)) return false;
        return std::any_of(after.begin(), after.end(), [&](const Entry& other) {
            return other.kind == "ID3 frame" && other.id == echo->second && other.value == e.value;
        });
    });
}

// Entries of one name keep their order; names may come in any order.
void compareByName(const std::vector<Entry>& expected, const std::vector<Entry>& actual,
                   Differing& differing) {
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> byName;
    for (const auto& e : expected)
        byName[e.name()].first.push_back(e.value);
    for (const auto& e : actual)
        byName[e.name()].second.push_back(e.value);
    for (const auto& [name, values] : byName)
        if (values.first != values.second) differing.note(name);
}

} // namespace

std::optional<std::vector<Entry>> read(const std::filesystem::path& file, AudioContainer container) {
    FileBytes bytes(file);
    Entries entries;
    try {
        switch (container.kind) {
        case AudioContainer::flac: readFLAC(bytes, entries); break;
        case AudioContainer::mp3: readMP3(bytes, entries); break;
        case AudioContainer::alac: readMP4(bytes, entries); break;
        case AudioContainer::wav:
            if (!bytes.has(0, "RIFF") && !bytes.has(0, "RF64")) throw Damaged{};
            if (!bytes.has(8, "WAVE")) throw Damaged{};
            readChunks(bytes, false, entries);
            break;
        case AudioContainer::aiff:
            if (!bytes.has(0, "FORM") || !(bytes.has(8, "AIFF") || bytes.has(8, "AIFC"))) throw Damaged{};
            readChunks(bytes, true, entries);
            break;
        default: throw Damaged{};
        }
    } catch (const Damaged&) {
        return std::nullopt;
    }
    return std::move(entries.list());
}

std::vector<std::string> differences(const std::vector<Entry>& before, const std::vector<Entry>& after,
                                     const std::map<std::string, std::string>& patched,
                                     AudioContainer container) {
    // Each step takes out of what the file held (`expected`) and what it holds now (`actual`) the
    // entries a rewrite may change; what is left must match.
    Differing differing;
    std::vector<Entry> expected = before;
    std::vector<Entry> actual = after;
    const char* kind = tagKind(container);
    const bool hasID3v1 =
        std::any_of(before.begin(), before.end(), [](const Entry& e) { return e.kind == "ID3v1"; });

    takeOutPatchedTags(patched, kind, hasID3v1, expected, actual, differing);
    if (hasID3v1) dropID3v2RepeatsOfID3v1(before, actual);
    dropToolStamps(expected, kind);
    dropToolStamps(actual, kind);
    if (container == AudioContainer::aiff) dropAIFFChunkEchoes(before, after, actual);
    compareByName(expected, actual, differing);
    return std::move(differing.names);
}

} // namespace tolvar::containerMetadata
