/*
 * Writes snapshot and entity list replies as JSON text without first building a tree of their
 * records, then wraps the text in an HTTP response. A reply call goes through replyWith to encode,
 * which reserves one string and lets a Writer append to it while the write overloads walk the
 * nested records. Commas depend on a single flag in the Writer, so each member must start with
 * key() and each array item with element(), and every open needs its close. A failure midway
 * leaves partial text in a local string, which is dropped as the exception leaves encode.
 */
#include "API/WireEncoding.hpp"

#include "HTTP/JSONReplies.hpp"
#include "Platform/Text.hpp"

#include <charconv>
#include <cmath>

namespace tolvar::wire {

namespace {

// Appends JSON text. Members must be written in ascending byte order of their keys, the order the
// tree writer sorts them into; the tests compare both writers on every member.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Setting the flag keeps a comma away from the first member. Closing clears it, so the next
    // sibling gets its comma even after an empty object or array.
    void open() { out_ += '{', first_ = true; }
    void close() { out_ += '}', first_ = false; }
    void openArray() { out_ += '[', first_ = true; }
    void closeArray() { out_ += ']', first_ = false; }
    void element() {
        if (!first_) out_ += ',';
        first_ = false;
    }

    // The name is copied without escaping or a UTF-8 check, so it must be plain text with no
    // quotes, backslashes or control characters.
    void key(std::string_view name) {
        element();
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    // Checks the whole text before adding the opening quote. For AC/DC the loop copies "AC",
    // writes the escaped slash and moves run to 3, and the last append adds "DC".
    void string(std::string_view text) {
        if (!text::isValidUTF8(text)) throw json::JsonError("invalid UTF-8 text");
        out_ += '"';
        // Runs that need no escape go in whole.
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // The cast matters where char is signed: the bytes of a multi-byte character would be
            // negative there, count as below 0x20 and be escaped as controls. With it they pass
            // through unchanged.
            if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
            out_.append(text.data() + run, i - run);
            run = i + 1;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            // JSON also allows a bare slash, but leaving it unescaped would change the bytes
            // compared with the tree writer's.
            case '/': out_ += "\\/"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += kHex[(c >> 4) & 0xF];
                out_ += kHex[c & 0xF];
            }
            }
        }
        // Adds what follows the last escape, which is the whole text when nothing was escaped and
        // nothing when the text is empty.
        out_.append(text.data() + run, text.size() - run);
        out_ += '"';
    }

    void integer(std::int64_t value) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and its error code needs no check. No terminator is written,
        // hence the append by range.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.append(buffer, end);
    }
    // The tree writer's own number format (shortest round trip, "1.0" for whole numbers, null for NaN).
    void number(double value) {
        // Whole numbers below 10^15 (most segment starts) are their digits and ".0" there too.
        if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
            // Exact, since the bound keeps the value well inside 64 bits. Negative zero would lose
            // its sign here, NaN fails the equality and infinity fails the bound, so all three go
            // to the tree writer below.
            integer(static_cast<std::int64_t>(value));
            out_ += ".0";
            return;
        }
        out_ += json::Json(value).dump();
    }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    // Skips the check and escaping of string(), relying on uuidString() to give characters that
    // need neither.
    void uuid(const UUID& id) {
        out_ += '"';
        out_ += id.uuidString();
        out_ += '"';
    }

    // The argument's type picks the overload. A string literal would choose bool over string_view
    // and print true, and a plain int is ambiguous, so pass std::string, string_view or
    // std::int64_t.
    void member(std::string_view name, std::string_view value) { key(name), string(value); }
    void member(std::string_view name, std::int64_t value) { key(name), integer(value); }
    void member(std::string_view name, double value) { key(name), number(value); }
    void member(std::string_view name, bool value) { key(name), boolean(value); }
    void member(std::string_view name, const UUID& value) { key(name), uuid(value); }
    // An absent value never reaches key(), so it leaves no name and no comma, and the next member
    // present may still be the first.
    template <class T> void member(std::string_view name, const std::optional<T>& value) {
        if (value) member(name, *value);
    }

private:
    std::string& out_;
    // One flag serves all nesting levels, because on return to an outer level something has
    // already been written there and the answer is false.
    bool first_ = true;
};

void write(Writer& w, const AlbumSnapshot& album) {
    w.open();
    w.member("addedAt", album.addedAt);
    w.member("artistID", album.artistID);
    w.member("artistName", album.artistName);
    w.member("artworkID", album.artworkID);
    w.member("discCount", album.discCount);
    w.member("enrichedArtworkID", album.enrichedArtworkID);
    w.member("enrichedFlags", album.enrichedFlags);
    w.member("enrichedReleaseYear", album.enrichedReleaseYear);
    w.member("genre", album.genre);
    w.member("id", album.id);
    w.member("mbid", album.mbid);
    w.member("releaseYear", album.releaseYear);
    w.member("suggestionFlags", album.suggestionFlags);
    w.member("title", album.title);
    w.close();
}

void write(Writer& w, const ArtistSnapshot& artist) {
    w.open();
    w.member("albumCount", artist.albumCount);
    w.member("avatarArtworkID", artist.avatarArtworkID);
    w.member("canonicalName", artist.canonicalName);
    w.member("enrichedFlags", artist.enrichedFlags);
    w.member("enrichedImageID", artist.enrichedImageID);
    w.member("id", artist.id);
    w.member("isCollectionCredit", artist.isCollectionCredit);
    w.member("mbid", artist.mbid);
    w.member("name", artist.name);
    w.close();
}

void write(Writer& w, const TrackSnapshot& track) {
    w.open();
    w.member("albumArtistID", track.albumArtistID);
    w.member("albumID", track.albumID);
    w.member("albumTitle", track.albumTitle);
    w.member("artworkID", track.artworkID);
    w.member("discNumber", track.discNumber);
    w.member("enrichedArtworkID", track.enrichedArtworkID);
    w.member("id", track.id);
    w.member("isVirtual", track.isVirtual);
    w.member("performer", track.performer);
    w.member("playbackAssetID", track.playbackAssetID);
    // The end comes before the start because E sorts before S.
    w.member("segmentEndSeconds", track.segmentEndSeconds);
    w.member("segmentStartSeconds", track.segmentStartSeconds);
    w.member("title", track.title);
    w.member("trackArtistID", track.trackArtistID);
    w.member("trackNumber", track.trackNumber);
    w.close();
}

void write(Writer& w, const AudioTechnicalMetadata& technical) {
    w.open();
    w.member("bitrate", technical.bitrate);
    w.member("bitsPerSample", technical.bitsPerSample);
    w.member("channels", technical.channels);
    w.member("codec", technical.codec);
    w.member("durationSeconds", technical.durationSeconds);
    w.member("sampleRate", technical.sampleRate);
    w.close();
}

void write(Writer& w, const AssetSnapshot& asset) {
    w.open();
    w.member("byteCount", asset.byteCount);
    w.member("container", asset.container.rawValue());
    w.member("cueBacked", asset.cueBacked);
    w.member("id", asset.id);
    // The key is written inside the check because a nested object does not go through member(); a
    // key without a value would break the JSON.
    if (asset.technical) {
        w.key("technical");
        write(w, *asset.technical);
    }
    w.close();
}

void write(Writer& w, const SnapshotFacets& facets) {
    w.open();
    // Genres go first by byte order, although the record declares years first. Empty facets give
    // {"genres":[],"years":[]}.
    w.key("genres");
    w.openArray();
    for (const auto& row : facets.genres) {
        // Places the comma between rows; open() then resets the flag for the row's own members,
        // and close() clears it so the next row gets its comma.
        w.element();
        w.open();
        w.member("count", row.count);
        w.member("genre", row.genre);
        w.close();
    }
    w.closeArray();
    w.key("years");
    w.openArray();
    for (const auto& row : facets.years) {
        w.element();
        w.open();
        w.member("count", row.count);
        w.member("year", row.year);
        w.close();
    }
    w.closeArray();
    w.close();
}

// An empty list still writes its name and []. A list that should be absent has to be skipped by
// the caller.
template <class Record> void array(Writer& w, std::string_view name, const std::vector<Record>& records) {
    w.key(name);
    w.openArray();
    for (const auto& record : records) {
        w.element();
        write(w, record);
    }
    w.closeArray();
}

// The body is assigned only once encode has finished, so a failed encoding sends no partial JSON.
// The exception becomes the internal error reply, and the requested status is dropped with the
// response under construction.
template <class Record> PrivateAPIResponse replyWith(int status, const Record& record) {
    try {
        PrivateAPIResponse response;
        response.status = status;
        response.headers.emplace("Content-Type", replies::kJSONContentType);
        response.body = encode(record);
        return response;
    } catch (const std::exception& failure) {
        return replies::internalError(failure);
    }
}

} // namespace

std::string encode(const SnapshotResponse& response) {
    std::string out;
    // A size estimate to limit regrowth, not a limit. For 500 tracks, 500 assets and 50 albums and
    // artists together it reserves 512 + 260000 + 130000 + 15000 = 405512 bytes; longer text just
    // grows the string.
    out.reserve(512 + response.tracks.size() * 520 + response.assets.size() * 260 +
                (response.albums.size() + response.artists.size()) * 300);
    Writer w(out);
    w.open();
    array(w, "albums", response.albums);
    array(w, "artists", response.artists);
    array(w, "assets", response.assets);
    if (response.facets) {
        w.key("facets");
        write(w, *response.facets);
    }
    w.member("nextPageCursor", response.nextPageCursor);
    // Tests whether the list is set, not whether it has rows, so a set but empty list is written
    // as [].
    if (response.recentlyAddedAlbums) array(w, "recentlyAddedAlbums", *response.recentlyAddedAlbums);
    w.member("serverRevision", response.serverRevision);
    w.member("syncCursor", response.syncCursor);
    array(w, "tracks", response.tracks);
    w.close();
    return out;
}

std::string encode(const EntityListResponse& response) {
    std::string out;
    out.reserve(256 + (response.albums.size() + response.artists.size()) * 300);
    Writer w(out);
    w.open();
    array(w, "albums", response.albums);
    array(w, "artists", response.artists);
    w.member("serverRevision", response.serverRevision);
    w.member("totalAlbums", response.totalAlbums);
    w.member("totalArtists", response.totalArtists);
    w.close();
    return out;
}

// These overloads are the way in to replyWith, which is local to this file. Another reply type
// needs its own encode and an overload here.
PrivateAPIResponse reply(int status, const SnapshotResponse& response) { return replyWith(status, response); }
PrivateAPIResponse reply(int status, const EntityListResponse& response) { return replyWith(status, response); }

} // namespace tolvar::wire
