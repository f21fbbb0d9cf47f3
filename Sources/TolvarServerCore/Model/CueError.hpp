#pragma once

#include <stdexcept>
#include <string>

// The cue-sheet parser lives with the scanner; its error lives here because reading a sheet's text
// (MetadataNormalizer::readCUE) already raises it.
namespace tolvar::CueParser {

// Any thread (plain value).
class CueError : public std::runtime_error {
public:
    enum class Code { invalidIndex, noIndexedTracks, unreadable };

    static CueError invalidIndex(std::string line) { return CueError(Code::invalidIndex, std::move(line)); }
    static CueError noIndexedTracks() { return CueError(Code::noIndexedTracks, {}); }
    static CueError unreadable() { return CueError(Code::unreadable, {}); }

    Code code() const noexcept { return code_; }
    // The offending index line of invalidIndex; empty for the other cases.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const CueError& a, const CueError& b) {
        return a.code_ == b.code_ && (a.code_ != Code::invalidIndex || a.text_ == b.text_);
    }

private:
    CueError(Code code, std::string text) : std::runtime_error(describe(code, text)), code_(code), text_(std::move(text)) {}

    static std::string describe(Code code, const std::string& text) {
        switch (code) {
        case Code::invalidIndex: return "Invalid CUE index: " + text;
        case Code::noIndexedTracks: return "No INDEX 01 tracks found in CUE sheet.";
        case Code::unreadable: return "CUE text could not be decoded as UTF-8, UTF-16, or GB18030.";
        }
        return {};
    }

    Code code_;
    std::string text_;
};

} // namespace tolvar::CueParser
