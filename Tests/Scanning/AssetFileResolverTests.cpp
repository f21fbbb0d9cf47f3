/*
 * Turns a scanned asset's ID back into a file on disk and checks what is handed out or refused.
 * The fixture reconciles one five-byte file and keeps its ID; the tests then alter the disk or the
 * stored rows and resolve again without another scan. Refusals by the resolver arrive as
 * ResolverError codes, which failure() turns into values.
 */
#include "Scanning/AssetFileResolver.hpp"

#include "Scanning/ReconcilerTestSupport.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using testing::RawDatabase;
using testing::ReconcilerFixture;
using testing::writeFile;
namespace fs = std::filesystem;
using Code = AssetFileResolver::ResolverError::Code;

struct ResolverFixture : ReconcilerFixture {
    UUID assetID;
    AssetFileResolver resolver{store};

    ResolverFixture() {
        addFile("a/x.flac", "12345");
        reconciler()->requestReconcile(root, rootID, std::nullopt, false);
        // The reconcile above has to run first, as it creates the row. With a single file in the
        // root the query needs no WHERE.
        assetID = *UUID::parse(query("SELECT id FROM assets;"));
    }

    // Bypasses the reconciler. The path is pasted into the SQL as it stands, so it must not
    // contain a single quote.
    void setPath(const std::string& relativePath) {
        RawDatabase(store->databaseURL())
            .exec("UPDATE assets SET relative_path = '" + relativePath + "' WHERE id = '" +
                  assetID.uuidString() + "';");
    }
};

// Gives nullopt when the resolve succeeds. A filesystem_error is not caught here and fails the
// calling test.
std::optional<Code> failure(const ResolverFixture& fixture, const UUID& id) {
    try {
        fixture.resolver.resolve(id);
        return std::nullopt;
    } catch (const AssetFileResolver::ResolverError& error) {
        return error.code();
    }
}

TEST(AssetFileResolverTest, ResolvesTheFileWithItsCurrentSizeAndTime) {
    ResolverFixture fixture;
    auto resolved = fixture.resolver.resolve(fixture.assetID);
    EXPECT_EQ(resolved.url, fixture.root / "a/x.flac");
    EXPECT_EQ(resolved.byteCount, 5);
    EXPECT_EQ(resolved.asset.relativePath, "a/x.flac");

    // Rewritten since the scan: the current facts sit beside the stored ones.
    writeFile(fixture.root / "a/x.flac", "1234567");
    resolved = fixture.resolver.resolve(fixture.assetID);
    EXPECT_EQ(resolved.byteCount, 7);
    EXPECT_EQ(resolved.asset.byteCount, 5);

    // A path that stays inside the root comes back standardised.
    fixture.setPath("a/./b/../x.flac");
    // There is no folder b, so this works only if "b/.." is cancelled in the text before the file
    // is looked up.
    EXPECT_EQ(fixture.resolver.resolve(fixture.assetID).url, fixture.root / "a/x.flac");
}

TEST(AssetFileResolverTest, RefusesWhatIsNotAFileInsideItsRoot) {
    ResolverFixture fixture;
    writeFile(fixture.folder / "outside.flac", "secret");
    fs::create_symlink(fixture.folder / "outside.flac", fixture.root / "a/link.flac");
    fs::create_directories(fixture.folder / "elsewhere");
    writeFile(fixture.folder / "elsewhere/y.flac", "secret");
    fs::create_directory_symlink(fixture.folder / "elsewhere", fixture.root / "door");

    // The two symlink cases have harmless text and are refused for where the links lead.
    const struct {
        const char* relativePath;
        Code code;
    } cases[] = {
        {"../outside.flac", Code::invalidPath},
        {"a/../../outside.flac", Code::invalidPath},
        {"", Code::invalidPath},
        {".", Code::invalidPath},
        {"a", Code::notFound},
        {"a/link.flac", Code::invalidPath},
        {"door/y.flac", Code::invalidPath},
    };
    for (const auto& test : cases) {
        fixture.setPath(test.relativePath);
        EXPECT_EQ(failure(fixture, fixture.assetID), test.code) << test.relativePath;
    }
    EXPECT_EQ(failure(fixture, UUID::random()), Code::notFound);
    EXPECT_EQ(std::string(AssetFileResolver::ResolverError(Code::notFound).what()),
              "Audio asset is unavailable.");
}

TEST(AssetFileResolverTest, MissingFileAndRemovedRootAreReportedApart) {
    ResolverFixture fixture;
    fs::remove(fixture.root / "a/x.flac");
    EXPECT_THROW(fixture.resolver.resolve(fixture.assetID), fs::filesystem_error);

    RawDatabase(fixture.store->databaseURL()).exec("DELETE FROM library_roots;");
    // The file is still missing too, so the lost root takes precedence over it.
    EXPECT_EQ(failure(fixture, fixture.assetID), Code::rootUnavailable);
    EXPECT_EQ(std::string(AssetFileResolver::ResolverError(Code::rootUnavailable).what()),
              "The music root is unavailable.");
    EXPECT_EQ(std::string(AssetFileResolver::ResolverError(Code::invalidPath).what()),
              "Audio asset path is invalid.");
}

} // namespace
} // namespace tolvar
