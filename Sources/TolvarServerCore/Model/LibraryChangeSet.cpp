/*
 * Reduces the changed parts of a library root to a short sorted list and gives each part a text
 * form. `coalesce` looks for a full scope first, then weighs each scope in input order against
 * those kept so far, and last sorts what remains by its text. Paths are compared in NFC, yet the
 * result keeps the caller's spelling. Since `description()` supplies the sort key, a change to its
 * wording or escaping also changes the order of coalesced lists.
 */
#include "Model/LibraryChangeSet.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <cstdio>

namespace tolvar {

namespace {

using Kind = LibraryAffectedScope::Kind;

const char* caseName(Kind kind) {
    switch (kind) {
    case Kind::file: return "file";
    case Kind::directory: return "directory";
    case Kind::subtree: return "subtree";
    case Kind::full: return "full";
    }
    return "full";
}

// Quote, backslash, apostrophe and control characters are escaped the way string literals write
// them; everything else stays as it is.
void appendEscaped(std::string& out, std::string_view path) {
    // Walks scalars, not bytes, so that the controls U+0080 to U+009F, two bytes each in UTF-8,
    // are recognised below.
    for (const char32_t scalar : text::toUTF32(path)) {
        switch (scalar) {
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        case U'\'': out += "\\'"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\t': out += "\\t"; continue;
        case U'\0': out += "\\0"; continue;
        default: break;
        }
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(scalar));
            out += buffer;
            continue;
        }
        text::appendUTF8(out, scalar);
    }
}

// A scope with its path in NFC, so that the path relations below are plain byte comparisons.
struct Entry {
    // Points into the vector passed to `coalesce`, so an entry must not outlive that call.
    const LibraryAffectedScope* scope;
    std::string path;
};

// The separator test keeps siblings apart: "a/bc" is not below "a/b", because the character at
// index 3 is 'c'. The size check must come first, as it keeps that index in range.
bool isEqualOrBelow(const std::string& path, const std::string& base) {
    if (path.size() == base.size()) return path == base;
    return path.size() > base.size() && path[base.size()] == '/' && path.compare(0, base.size(), base) == 0;
}

bool covers(const Entry& kept, const Entry& scope) {
    if (kept.scope->kind == Kind::file) return scope.path == kept.path;
    return isEqualOrBelow(scope.path, kept.path);
}

bool absorbs(const Entry& scope, const Entry& kept) {
    const Kind keptKind = kept.scope->kind;
    bool absorbable = false;
    switch (scope.scope->kind) {
    case Kind::directory: absorbable = keptKind == Kind::file; break;
    case Kind::subtree: absorbable = keptKind == Kind::file || keptKind == Kind::directory; break;
    case Kind::file:
    // `coalesce` has already returned when a full scope is present, so this case only completes
    // the switch.
    case Kind::full: break;
    }
    return absorbable && isEqualOrBelow(kept.path, scope.path);
}

} // namespace

std::string LibraryAffectedScope::description() const {
    if (kind == Kind::full) return "full";
    std::string out = caseName(kind);
    out += "(relativePath: \"";
    appendEscaped(out, relativePath);
    out += "\")";
    return out;
}

bool operator==(const LibraryAffectedScope& a, const LibraryAffectedScope& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::full || text::canonicallyEqual(a.relativePath, b.relativePath);
}

LibraryChangeSet::LibraryChangeSet(UUID rootID_, std::vector<LibraryAffectedScope> scopes_,
                                   bool requiresFullReconcile_)
    : rootID(rootID_), scopes(coalesce(scopes_)), requiresFullReconcile(requiresFullReconcile_) {}

std::vector<LibraryAffectedScope>
LibraryChangeSet::coalesce(const std::vector<LibraryAffectedScope>& scopes) {
    const bool hasFull =
        std::any_of(scopes.begin(), scopes.end(), [](const auto& scope) { return scope.kind == Kind::full; });
    if (hasFull) return {LibraryAffectedScope::full()};

    std::vector<Entry> kept;
    for (const auto& scope : scopes) {
        Entry entry{&scope, text::nfc(scope.relativePath)};
        // An exact duplicate ends here, so the first of two canonically equal spellings stays.
        if (std::any_of(kept.begin(), kept.end(), [&](const Entry& k) { return covers(k, entry); })) continue;
        // Given file "a/x.flac" and then directory "a", the file is removed and only the directory
        // remains.
        std::erase_if(kept, [&](const Entry& k) { return absorbs(entry, k); });
        kept.push_back(std::move(entry));
    }

    // Holds the key so that each description is built once, not at every comparison.
    struct Keyed {
        std::string key;
        const LibraryAffectedScope* scope;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(kept.size());
    // The description is built from the original path, so it needs its own NFC pass. Keys start
    // with the kind's name, which puts directories before files and files before subtrees.
    for (const auto& entry : kept)
        keyed.push_back({text::nfc(entry.scope->description()), entry.scope});
    // UTF-8 byte order of the NFC forms is Unicode scalar order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

    std::vector<LibraryAffectedScope> result;
    result.reserve(keyed.size());
    for (const auto& item : keyed)
        result.push_back(*item.scope);
    return result;
}

} // namespace tolvar
