/*
 * Checks how a list of changed places in a library is reduced to a short, sorted list without
 * overlaps, and how it is held together with its root and a flag. A scope is the whole library, or
 * a file, directory or subtree with a relative path. The tests go from the text form and equality
 * of one scope, through merging lists, to the change set whose constructor does the merging. Input
 * order matters, because an earlier scope can win over a later one with the same path.
 */
#include "Model/LibraryChangeSet.hpp"

#include <gtest/gtest.h>

namespace tolvar {

// Lets failing expectations show scope lists readably.
static void PrintTo(const LibraryAffectedScope& scope, std::ostream* out) { *out << scope.description(); }

namespace {

using Scope = LibraryAffectedScope;
using Scopes = std::vector<LibraryAffectedScope>;

TEST(LibraryAffectedScopeTest, TextForm) {
    EXPECT_EQ(Scope::full().description(), "full");
    EXPECT_EQ(Scope::file("x/a.flac").description(), R"(file(relativePath: "x/a.flac"))");
    EXPECT_EQ(Scope::directory("x").description(), R"(directory(relativePath: "x"))");
    EXPECT_EQ(Scope::subtree("").description(), R"(subtree(relativePath: ""))");
    // Quotes, backslashes and control characters cannot end the quoted path or break the line.
    EXPECT_EQ(Scope::file("a\"b\\c\nd").description(), R"(file(relativePath: "a\"b\\c\nd"))");
    // The escape \x01 ends before the z, which is no hex digit, so the path holds one control
    // character between two letters. It is printed by its number in braces.
    EXPECT_EQ(Scope::file("a\x01z").description(), R"(file(relativePath: "a\u{1}z"))");
}

TEST(LibraryAffectedScopeTest, Equality) {
    EXPECT_EQ(Scope::full(), Scope::full());
    // Composed and decomposed accents name the same path, while the kind of scope and the letter
    // case, checked below, keep scopes apart.
    EXPECT_EQ(Scope::file("Caf\xC3\xA9"), Scope::file("Cafe\xCC\x81"));
    EXPECT_NE(Scope::file("x"), Scope::directory("x"));
    EXPECT_NE(Scope::subtree("x"), Scope::directory("x"));
    EXPECT_NE(Scope::file("X"), Scope::file("x"));
}

TEST(LibraryChangeSetTest, Coalesce) {
    struct Case {
        const char* name;
        Scopes input;
        Scopes expected;
    };
    // In these cases a scope drops out when an earlier one has its path or lies above it. A later
    // directory also removes earlier files below it, and a later subtree removes earlier files and
    // directories, but {x/y, x} of one kind stays as two. "Above" means that the path continues
    // with a slash, so x covers x/a.flac but not xy/1.flac. The result is sorted by kind, then by
    // path as if each ended in a slash: a space (20) sorts before a slash (2F), so "Album 2"
    // precedes "Album", while "Album/Disc 1" follows it.
    const Case cases[] = {
        {"empty", {}, {}},
        {"full anywhere wins",
         {Scope::file("a"), Scope::subtree("b"), Scope::full(), Scope::file("c")},
         {Scope::full()}},
        {"same file twice", {Scope::file("x/a.flac"), Scope::file("x/a.flac")}, {Scope::file("x/a.flac")}},
        {"directory absorbs an earlier file",
         {Scope::file("x/a.flac"), Scope::directory("x")},
         {Scope::directory("x")}},
        {"directory covers a later file",
         {Scope::directory("x"), Scope::file("x/a.flac")},
         {Scope::directory("x")}},
        {"directory keeps a deeper directory",
         {Scope::directory("x/y"), Scope::directory("x")},
         {Scope::directory("x"), Scope::directory("x/y")}},
        {"subtree keeps a deeper subtree",
         {Scope::subtree("x/y"), Scope::subtree("x")},
         {Scope::subtree("x"), Scope::subtree("x/y")}},
        {"subtree absorbs a deeper directory",
         {Scope::directory("x/y"), Scope::subtree("x")},
         {Scope::subtree("x")}},
        {"subtree absorbs a deep file",
         {Scope::file("x/y/z/1.flac"), Scope::subtree("x")},
         {Scope::subtree("x")}},
        {"directory covers at any depth",
         {Scope::directory("x"), Scope::subtree("x/y/z")},
         {Scope::directory("x")}},
        {"earlier directory wins over subtree, same path",
         {Scope::directory("x"), Scope::subtree("x")},
         {Scope::directory("x")}},
        {"earlier subtree wins over directory, same path",
         {Scope::subtree("x"), Scope::directory("x")},
         {Scope::subtree("x")}},
        {"earlier file wins over directory, same path",
         {Scope::file("x"), Scope::directory("x")},
         {Scope::file("x")}},
        {"prefix must continue with a slash",
         {Scope::directory("x"), Scope::file("xy/1.flac")},
         {Scope::directory("x"), Scope::file("xy/1.flac")}},
        {"empty path covers only empty or slash-led paths",
         {Scope::directory(""), Scope::file("a.flac"), Scope::file("/a.flac"), Scope::file("")},
         {Scope::directory(""), Scope::file("a.flac")}},
        {"sorted by case then path",
         {Scope::file("b"), Scope::directory("a"), Scope::file("a")},
         {Scope::directory("a"), Scope::file("b")}},
        {"cases order directory, file, subtree",
         {Scope::subtree("a"), Scope::file("b"), Scope::directory("c")},
         {Scope::directory("c"), Scope::file("b"), Scope::subtree("a")}},
        {"a path sorts after its extension with a space",
         {Scope::directory("Album"), Scope::directory("Album 2")},
         {Scope::directory("Album 2"), Scope::directory("Album")}},
        {"a path sorts before its extension with a slash",
         {Scope::directory("Album/Disc 1"), Scope::directory("Album")},
         {Scope::directory("Album"), Scope::directory("Album/Disc 1")}},
        {"canonically equivalent paths are one path",
         {Scope::directory("Caf\xC3\xA9"), Scope::file("Cafe\xCC\x81/1.flac")},
         {Scope::directory("Caf\xC3\xA9")}},
        {"letter case counts",
         {Scope::directory("x"), Scope::file("X/1.flac")},
         {Scope::directory("x"), Scope::file("X/1.flac")}},
    };
    for (const auto& c : cases) {
        const Scopes result = LibraryChangeSet::coalesce(c.input);
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(LibraryChangeSetTest, CoalescingIsIdempotent) {
    // Directory a comes before a/1.flac and subtree c before c/d, so both deeper scopes drop out.
    // The two files in b have no scope above them, so they stay and are put in order.
    const Scopes input = {Scope::file("b/2.flac"), Scope::subtree("c"),     Scope::directory("a"),
                          Scope::file("a/1.flac"), Scope::directory("c/d"), Scope::file("b/1.flac")};
    const Scopes once = LibraryChangeSet::coalesce(input);
    EXPECT_EQ(once, (Scopes{Scope::directory("a"), Scope::file("b/1.flac"), Scope::file("b/2.flac"),
                            Scope::subtree("c")}));
    // The first result is already sorted and free of overlaps, so a second pass must return it
    // unchanged. A list can then be coalesced again on its way without harm to its content.
    EXPECT_EQ(LibraryChangeSet::coalesce(once), once);
}

TEST(LibraryChangeSetTest, ConstructionCoalescesButKeepsTheFlag) {
    UUID root;
    // Gives the root bytes of its own, so that the comparison with UUID{} below can tell the two
    // roots apart.
    root.bytes.fill(7);
    const LibraryChangeSet withFull(root, {Scope::file("a"), Scope::full()}, false);
    // The full scope swallows the file, yet the flag stays false. The two are independent: whoever
    // reads a change set has to look at the scopes as well as at requiresFullReconcile.
    EXPECT_EQ(withFull.scopes, Scopes{Scope::full()});
    EXPECT_FALSE(withFull.requiresFullReconcile);

    const LibraryChangeSet flagged(root, {Scope::file("a"), Scope::file("a")}, true);
    EXPECT_EQ(flagged.scopes, Scopes{Scope::file("a")});
    EXPECT_TRUE(flagged.requiresFullReconcile);

    // Equality works on the coalesced scopes, so a set built from a repeated file equals one built
    // from a single mention. The three comparisons after it change the flag, the root and the
    // scopes in turn, each alone.
    EXPECT_EQ(flagged, LibraryChangeSet(root, {Scope::file("a")}, true));
    EXPECT_NE(flagged, LibraryChangeSet(root, {Scope::file("a")}, false));
    EXPECT_NE(flagged, LibraryChangeSet(UUID{}, {Scope::file("a")}, true));
    EXPECT_NE(flagged, LibraryChangeSet(root, {Scope::file("a"), Scope::file("b")}, true));
}

} // namespace
} // namespace tolvar
