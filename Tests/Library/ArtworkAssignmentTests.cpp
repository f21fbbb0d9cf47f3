// Folder covers offered to the albums of many files at once: the same albums get the same covers as
// offering them one file at a time.

#include "Library/LibraryTestSupport.hpp"

#include <utility>
#include <vector>

using namespace tolvar;
using namespace tolvar::testing;

namespace {

class ArtworkAssignmentTest : public LibraryStoreTest {
protected:
    // Alpha spans two folders, folder X holds two albums, Gamma already has a cover.
    void SetUp() override {
        commit(scan()
                   .song("X/1.flac", "a", "Alpha", "Band", 1)
                   .song("X/2.flac", "b", "Beta", "Band", 1)
                   .song("Y/1.flac", "c", "Alpha", "Band", 2)
                   .song("Z/1.flac", "d", "Gamma", "Band", 1));
        for (const auto& [artwork, path] :
             {std::pair{x, "X/cover.jpg"}, {y, "Y/cover.jpg"}, {z, "Z/cover.jpg"}, {g, "G/cover.jpg"}})
            store.storeArtwork(ArtworkRecord{artwork, root, path, "image/jpeg", 1, false});
    }

    void clearCovers() {
        db.exec("UPDATE albums SET artwork_id = NULL;");
        db.exec("UPDATE albums SET artwork_id = '" + g.uuidString() + "' WHERE title = 'Gamma';");
    }

    // Y's cover is offered first, so Alpha takes it rather than X's.
    std::vector<std::pair<UUID, UUID>> offers() {
        std::vector<std::pair<UUID, UUID>> offers;
        for (const auto& [artwork, path] :
             {std::pair{y, "Y/1.flac"}, {x, "X/1.flac"}, {x, "X/2.flac"}, {z, "Z/1.flac"}})
            offers.emplace_back(artwork, *UUID::parse(assetID(path)));
        return offers;
    }

    std::string covers() {
        return rows("SELECT al.title, COALESCE(ar.relative_path, 'NULL') FROM albums al "
                    "LEFT JOIN artworks ar ON ar.id = al.artwork_id ORDER BY al.title");
    }

    UUID x = UUID::random(), y = UUID::random(), z = UUID::random(), g = UUID::random();
};

} // namespace

TEST_F(ArtworkAssignmentTest, ManyAtOnceEqualsOneAtATime) {
    clearCovers();
    for (const auto& [artwork, asset] : offers())
        store.assignArtworkToUnresolvedAlbums(artwork, asset);
    const auto oneAtATime = covers();
    EXPECT_EQ(oneAtATime, "Alpha|Y/cover.jpg\nBeta|X/cover.jpg\nGamma|G/cover.jpg");

    clearCovers();
    store.transaction([&] { store.assignArtworkToUnresolvedAlbums(offers()); });
    EXPECT_EQ(covers(), oneAtATime);
    store.assignArtworkToUnresolvedAlbums(std::vector<std::pair<UUID, UUID>>{});
    EXPECT_EQ(covers(), oneAtATime);
}
