#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar {

// The number in the name of a folder that holds one disc of an album ("Disc 1", "CD2", "disk_03"):
// "disc", "disk" or "cd" in any case, then one space, dot, dash or underscore or nothing, then a
// number of one to three digits, and nothing else; nothing for any other name. Four digits name a
// year ("CD 2024"), not a disc. Any thread (pure).
inline std::optional<std::int64_t> discFolderNumber(std::string_view name) {
    const auto startsWithWord = [&](std::string_view word) {
        return name.size() >= word.size() &&
               std::equal(word.begin(), word.end(), name.begin(), [](char lower, char character) {
                   return lower == (character >= 'A' && character <= 'Z' ? character - 'A' + 'a' : character);
               });
    };
    std::string_view rest;
    if (startsWithWord("disc") || startsWithWord("disk"))
        rest = name.substr(4);
    else if (startsWithWord("cd"))
        rest = name.substr(2);
    else
        return std::nullopt;
    if (!rest.empty() && std::string_view(" .-_").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 3) return std::nullopt;
    std::int64_t number = 0;
    for (const char character : rest) {
        if (character < '0' || character > '9') return std::nullopt;
        number = number * 10 + (character - '0');
    }
    return number;
}

// True for the name of a disc folder (above). The album's cover usually lies in its parent folder.
inline bool isDiscFolderName(std::string_view name) { return discFolderNumber(name).has_value(); }

// The disc number that the folder a file lies in gives its tracks when they carry no disc tag ("Music/
// Album/Disc 2/01.flac" gives 2), or nothing: the folder is no disc folder, or its number is 0, which
// stands for no disc. `path` is relative or absolute, '/'-separated.
inline std::optional<std::int64_t> folderDiscNumber(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const auto folderEnd = slash;
    const auto before = path.rfind('/', folderEnd - 1);
    const auto folder = path.substr(before == std::string_view::npos ? 0 : before + 1,
                                    folderEnd - (before == std::string_view::npos ? 0 : before + 1));
    const auto number = discFolderNumber(folder);
    if (!number || *number == 0) return std::nullopt;
    return number;
}

} // namespace tolvar
