/*
 * Checks that cover artwork is written beside the right audio file and nowhere else, by comparing
 * snapshots of two music roots taken around each call. The fixture indexes three files, and the
 * tests pass their IDs to the service with the image data and an authorization obtained from the
 * policy. The policy switch is shared state: obtaining an authorization through the fixture turns
 * it on, so a test that wants it off must do that afterwards.
 */
#include "Media/ArtworkWritebackService.hpp"

#include "Scanning/ReconcilerTestSupport.hpp"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

using testing::readFile;
using testing::ReconcilerFixture;
using testing::writeFile;
namespace fs = std::filesystem;

// Two albums in one root, one in a second root, all indexed.
struct WritebackFixture : ReconcilerFixture {
    fs::path otherRoot = folder / "More";
    UUID otherRootID;
    UUID firstAsset, secondAsset, otherAsset;
    // Base class members are initialised first, so the store is ready when the policy takes it.
    OriginalFileWritePolicy policy{store};

    // The order matters: files first, then indexing of both roots, then the ID lookups, which read
    // what indexing stored.
    WritebackFixture() {
        addFile("Artist/One/a.flac");
        addFile("Artist/Two/b.flac");
        writeFile(otherRoot / "Band/Three/c.flac", "audio");
        otherRootID = store->rootID(otherRoot);
        reconciler()->requestReconcile(root, rootID, std::nullopt, false);
        reconciler()->requestReconcile(otherRoot, otherRootID, std::nullopt, false);
        firstAsset = assetID("Artist/One/a.flac");
        secondAsset = assetID("Artist/Two/b.flac");
        otherAsset = assetID("Band/Three/c.flac");
    }

    // The parse result is used unchecked, so the path must already be indexed. The query does not
    // filter by root, so a path has to be unique across both.
    UUID assetID(const std::string& relativePath) const {
        return *UUID::parse(query("SELECT id FROM assets WHERE relative_path = '" + relativePath + "';"));
    }

    // Leaves the policy switched on after returning.
    std::optional<OriginalFileWriteAuthorization> enabledAuthorization() {
        policy.setEnabled(true);
        return policy.authorize(true);
    }

    // Every file under both roots, with its content.
    std::map<std::string, std::string> files() const {
        // Folders are recorded too, so a directory that was created or removed shows up as a
        // difference.
        std::map<std::string, std::string> contents;
        for (const auto& base : {root, otherRoot})
            for (const auto& entry : fs::recursive_directory_iterator(base))
                contents[entry.path().string()] =
                    entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
        return contents;
    }
};

TEST(ArtworkWritebackServiceTest, RefusesInTheGatesOrderAndTouchesNothing) {
    WritebackFixture fixture;
    const auto before = fixture.files();
    ArtworkWritebackService service(fixture.store);
    // Deleted after indexing, so the store still lists an asset whose file is gone.
    fs::remove(fixture.root / "Artist/Two/b.flac");
    const auto afterRemoval = fixture.files();
    const UUID unknown = UUID::random();

    // Some rows break more than one gate, and the message shows which one answered first: the
    // switch comes before the data check, and the data check before the list check. In the last
    // row a valid asset follows the unknown one, so the service must not fall back to it.
    const struct {
        const char* name;
        bool enabled;
        bool authorized;
        std::vector<UUID> assets;
        std::string data;
        std::string message;
    } cases[] = {
        {"switched off, even with empty data and list",
         false,
         true,
         {},
         "",
         "Original file modifications are disabled by the Server administrator."},
        {"no authorization",
         true,
         false,
         {fixture.firstAsset},
         "jpeg",
         "This original file modification requires explicit confirmation."},
        {"empty data before the empty list", true, true, {}, "", "Artwork data is empty."},
        {"empty list", true, true, {}, "jpeg", "No source assets are available."},
        {"unknown asset", true, true, {unknown, fixture.firstAsset}, "jpeg", "Audio asset is unavailable."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<OriginalFileWriteAuthorization> authorization;
        // This must come before the switch is set, because it turns the policy on. The first row
        // therefore holds an authorization granted while writing was enabled, and must still be
        // refused.
        if (test.authorized) authorization = fixture.enabledAuthorization();
        fixture.policy.setEnabled(test.enabled);
        try {
            service.write(test.assets, test.data, authorization);
            ADD_FAILURE() << "the write went ahead";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }
    // A first asset whose file was deleted: the resolver's error, nothing written.
    EXPECT_THROW(service.write({fixture.secondAsset}, "jpeg", fixture.enabledAuthorization()),
                 fs::filesystem_error);
    EXPECT_EQ(fixture.files(), afterRemoval);
    // Guards the comparison above: the deleted file was in the first snapshot, and its folder
    // stayed.
    EXPECT_EQ(before.size(), afterRemoval.size() + 1);
}

TEST(ArtworkWritebackServiceTest, WritesIntoTheFirstAssetsFolderOnlyAndReplacesTheCover) {
    WritebackFixture fixture;
    ArtworkWritebackService service(AssetFileResolver(fixture.store), fixture.policy);
    auto expected = fixture.files();

    // The list order decides: the asset from the second root comes first, so only that root is
    // reported and the other asset's folder stays untouched.
    const auto roots = service.write({fixture.otherAsset, fixture.firstAsset}, "first cover",
                                     fixture.enabledAuthorization());
    EXPECT_EQ(roots, std::set<UUID>{fixture.otherRootID});
    const auto cover = fixture.otherRoot / "Band/Three/tolvar-cover.jpg";
    expected[cover.string()] = "first cover";
    EXPECT_EQ(fixture.files(), expected);

    // Same path as before, so the expected map changes one value and gains no entry.
    EXPECT_EQ(service.write({fixture.otherAsset}, "second", fixture.enabledAuthorization()), roots);
    expected[cover.string()] = "second";
    EXPECT_EQ(fixture.files(), expected);
}

TEST(ArtworkWritebackServiceTest, AFailedMoveLeavesNoTemporaryFile) {
    WritebackFixture fixture;
    ArtworkWritebackService service(fixture.store, fixture.policy);
    // A folder in the cover's place cannot be replaced by a file, not even by root.
    fs::create_directories(fixture.root / "Artist/One/tolvar-cover.jpg");
    // Taken with the blocking folder in place, so any difference afterwards would come from the
    // failed write.
    const auto before = fixture.files();
    EXPECT_THROW(service.write({fixture.firstAsset}, "cover", fixture.enabledAuthorization()),
                 fs::filesystem_error);
    EXPECT_EQ(fixture.files(), before);
}

} // namespace
} // namespace tolvar
