#pragma once

#include <algorithm>
#include <string_view>

namespace tolvar {

// True for the name of a folder that holds one disc of an album ("Disc 1", "CD2", "disk_03"): "disc",
// "disk" or "cd" in any case, then one space, dot, dash or underscore or nothing, then a number, and
// nothing else. The album's cover usually lies in its parent folder. Any thread (pure).
inline bool isDiscFolderName(std::string_view name) {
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
        return false;
    if (!rest.empty() && std::string_view(" .-_").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(),
                                        [](char character) { return character >= '0' && character <= '9'; });
}

} // namespace tolvar
