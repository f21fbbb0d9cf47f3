#pragma once

#include "Platform/UUID.hpp"

#include <string>
#include <vector>

namespace tolvar {

// The part of a library root that a change touches: one file, one directory, one directory with
// everything below it, or the whole root. Paths are relative to the root, components separated
// by "/"; `relativePath` is empty for `full`.
// Any thread (plain value).
struct LibraryAffectedScope {
    enum class Kind { file, directory, subtree, full };

    Kind kind = Kind::full;
    std::string relativePath{};

    static LibraryAffectedScope file(std::string relativePath) {
        return {Kind::file, std::move(relativePath)};
    }
    static LibraryAffectedScope directory(std::string relativePath) {
        return {Kind::directory, std::move(relativePath)};
    }
    static LibraryAffectedScope subtree(std::string relativePath) {
        return {Kind::subtree, std::move(relativePath)};
    }
    static LibraryAffectedScope full() { return {Kind::full, {}}; }

    // `full`, or e.g. `file(relativePath: "x/a.flac")` with the path escaped; coalesced lists are
    // sorted by this text.
    std::string description() const;

    // Same case and, for the path cases, canonically equivalent paths (letter case counting).
    friend bool operator==(const LibraryAffectedScope& a, const LibraryAffectedScope& b);
};

// One root's pending change: its scopes, always coalesced, and whether a full reconcile is due.
// The flag and the scopes do not adjust each other.
// Any thread (plain value).
struct LibraryChangeSet {
    UUID rootID{};
    std::vector<LibraryAffectedScope> scopes{};
    bool requiresFullReconcile = false;

    // Stores coalesce(scopes).
    LibraryChangeSet(UUID rootID, std::vector<LibraryAffectedScope> scopes, bool requiresFullReconcile);

    // One short, ordered, non-redundant list: `full` swallows everything; a kept scope that covers a
    // later one drops it; a later directory or subtree removes the kept scopes it absorbs; the result
    // is sorted by description().
    static std::vector<LibraryAffectedScope> coalesce(const std::vector<LibraryAffectedScope>& scopes);

    friend bool operator==(const LibraryChangeSet&, const LibraryChangeSet&) = default;
};

} // namespace tolvar
