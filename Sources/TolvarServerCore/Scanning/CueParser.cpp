/*
 * Walks the sheet once, line by line, carrying a current track number, title and performer that an
 * INDEX 01 line turns into an entry. TITLE and PERFORMER fill the album values while no track
 * number is set and the track's values afterwards, so line order decides where a value lands.
 * Keywords are matched on an uppercased copy, while values are cut from the original line. The
 * helpers answer an unusable value with nothing; parseSheet decides whether that is ignored or
 * thrown.
 */
#include "Scanning/CueParser.hpp"

#include "Platform/Text.hpp"
#include "Scanning/ScanTextParsing.hpp"

#include <cmath>

namespace tolvar::CueParser {

namespace {

// Splits at every line-break character: LF, VT, FF, CR, NEL, LS and PS.
std::vector<std::string_view> lines(std::string_view text) {
    // The pieces are views into `text`, which must outlive them. CR LF counts as two breaks, so
    // "a\r\nb" gives "a", "" and "b"; parseSheet skips the empty piece.
    std::vector<std::string_view> result;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (byte >= 0x0A && byte <= 0x0D)
            width = 1;
        else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            width = 2;
        else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xA9))
            width = 3;
        if (width == 0) {
            ++i;
            continue;
        }
        result.push_back(text.substr(start, i - start));
        i += width;
        start = i;
    }
    result.push_back(text.substr(start));
    return result;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The text between a leading and a trailing double quote of `rest`; nothing when not quoted.
std::optional<std::string> quoted(const std::string& rest) {
    if (rest.empty() || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    // A lone quote is both the first and the last character; it counts as an empty value.
    if (rest.size() == 1) return std::string();
    return rest.substr(1, rest.size() - 2);
}

// TITLE and PERFORMER: only a quoted value counts.
std::optional<std::string> quotedValue(const std::string& line, std::string_view keyword) {
    return quoted(scantext::trimmedBlanks(scantext::droppingCharacters(line, keyword.size())));
}

// REM GENRE: quoted or not.
std::optional<std::string> unquotedValue(const std::string& line, std::string_view keyword) {
    const auto rest = scantext::trimmedBlanks(scantext::droppingCharacters(line, keyword.size()));
    // An empty pair of quotes gives a present but empty genre, whereas blank unquoted text gives
    // none.
    if (auto value = quoted(rest)) return value;
    auto value = text::trimmed(rest);
    if (value.empty()) return std::nullopt;
    return value;
}

// mm:ss:ff with 75 frames a second.
std::optional<double> timestampInSeconds(std::string_view text) {
    std::vector<double> numbers;
    std::size_t start = 0;
    // `<=` lets the loop visit the empty piece after a trailing colon.
    while (start <= text.size()) {
        const auto colon = text.find(':', start);
        const auto piece =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // "nan", "inf" and negative parts would give a start that cannot be stored.
        if (!piece.empty())
            if (const auto number = scantext::parseReal(piece);
                number && std::isfinite(*number) && *number >= 0)
                numbers.push_back(*number);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Unusable pieces were left out above, so the count decides: "04:xx:30" leaves two numbers and
    // fails, while "04::10:30" still has three.
    if (numbers.size() != 3) return std::nullopt;
    // "03:25:45" gives 180 + 25 + 0.6 = 205.6. Seconds and frames have no upper bound here.
    const double seconds = numbers[0] * 60 + numbers[1] + numbers[2] / 75;
    // Finite but huge minutes can still overflow to infinity when multiplied by 60.
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

// The first four characters of a year text with an optional sign, in 1900...2100.
std::optional<std::int64_t> remYear(const std::string& line) {
    // 8 is the length of "REM DATE"; the blank after it is trimmed.
    const auto rest = scantext::trimmedBlanks(scantext::droppingCharacters(line, 8));
    const auto clusters = text::graphemeClusters(rest);
    std::string firstFour;
    for (std::size_t i = 0; i < clusters.size() && i < 4; ++i)
        firstFour += clusters[i];
    // "2004-05-01" gives 2004. A sign uses up one of the four characters, so "+1999" is cut to
    // "+199" and rejected.
    const auto year = scantext::parseInteger(firstFour);
    if (!year || *year < 1900 || *year > 2100) return std::nullopt;
    return year;
}

} // namespace

Sheet parseSheet(std::string_view text) {
    Sheet sheet;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::string> title, performer;
    auto& metadata = sheet.metadata;

    for (const auto rawLine : lines(text)) {
        const auto line = text::trimmed(rawLine);
        if (line.empty()) continue;
        // Plain ASCII lines are uppercased in place of calling the general conversion. The copy
        // serves only for matching, since uppercasing can change a text's length and would spoil
        // the letter case of titles.
        const auto upper = text::isASCII(line) ? [&] {
            std::string copy(line);
            for (auto& c : copy)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            return copy;
        }()
                                               : text::uppercased(line);
        // The line is already trimmed, so a keyword with nothing after it lacks the final blank
        // and matches no branch.
        if (startsWith(upper, "TRACK ")) {
            const auto pieces = text::splitOnWhiteSpace(line);
            // "TRACK 01 AUDIO" gives 1. Clearing title and performer next keeps a track from
            // inheriting those of the one before.
            trackNumber = pieces.size() >= 2 ? scantext::parseInteger(pieces[1]) : std::nullopt;
            title.reset();
            performer.reset();
        } else if (startsWith(upper, "TITLE ")) {
            (trackNumber ? title : metadata.albumTitle) = quotedValue(line, "TITLE");
        } else if (startsWith(upper, "PERFORMER ")) {
            (trackNumber ? performer : metadata.albumArtist) = quotedValue(line, "PERFORMER");
        } else if (startsWith(upper, "REM DATE ")) {
            // The first usable year wins; a rejected one leaves the field empty for a later line
            // to fill.
            if (!metadata.releaseYear) metadata.releaseYear = remYear(line);
        } else if (startsWith(upper, "REM GENRE ")) {
            if (!metadata.genre) metadata.genre = unquotedValue(line, "REM GENRE");
        } else if (startsWith(upper, "INDEX 01 ")) {
            // Checked before the time is parsed, so a malformed time in an untitled track is
            // skipped and does not throw.
            if (!trackNumber || !title) continue;
            const auto seconds =
                timestampInSeconds(scantext::trimmedBlanks(scantext::droppingCharacters(line, 8)));
            // One bad time gives up the whole sheet, including entries already collected.
            if (!seconds) throw CueError::invalidIndex(line);
            // An absent performer stays absent; the album artist is not filled in.
            sheet.entries.push_back(Entry{*trackNumber, *title, performer, *seconds});
        }
    }
    // Album values alone do not make a usable sheet.
    if (sheet.entries.empty()) throw CueError::noIndexedTracks();
    return sheet;
}

std::vector<Entry> parse(std::string_view text) { return parseSheet(text).entries; }

} // namespace tolvar::CueParser
