// Folder covers offered to the albums of many files at once: the same albums get the same covers as
// offering them one file at a time.

#include "Library/LibraryTestSupport.hpp"
#include "Model/CanonicalMetadata.hpp"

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

// One read of the albums' files serves a whole artwork run, and a run narrowed to some albums reads
// their files by title, every spelling of it included: the covers are those of fresh whole reads.
TEST_F(ArtworkAssignmentTest, RunReadsGiveWhatWholeReadsGive) {
    commit(scan()
               .song("X/1.flac", "a", "Alpha", "Band", 1)
               .song("X/2.flac", "b", "Beta", "Band", 1)
               .song("Y/1.flac", "c", "Alpha", "Band", 2)
               .song("Z/1.flac", "d", "Gamma", "Band", 1)
               .song("W/1.flac", "e", " ALPHA", "Band", 3)
               .song("V/1.flac", "f", "Delta", "Band", 1));
    store.storeArtwork(ArtworkRecord{UUID::random(), root, "W/front.jpg", "image/jpeg", 1, false});
    store.storeArtwork(ArtworkRecord{UUID::random(), root, "V/cover.png", "image/png", 1, false});
    const auto score = [](const std::filesystem::path& url) { return url.extension() == ".png" ? 2 : 1; };
    const auto allOffers = offers();
    const std::vector firstOffers(allOffers.begin(), allOffers.begin() + 2);
    const std::vector laterOffers(allOffers.begin() + 2, allOffers.end());
    const auto run = [&](const SQLiteLibraryStore::ArtworkScope* scope, bool shared) {
        clearCovers();
        SQLiteLibraryStore::ArtworkRunFiles runFiles(scope);
        auto* files = shared ? &runFiles : nullptr;
        store.transaction([&] { store.assignArtworkToUnresolvedAlbums(firstOffers, files); });
        store.transaction([&] { store.assignArtworkToUnresolvedAlbums(laterOffers, files); });
        store.bindStoredDirectoryArtworkToUnresolvedAlbums(score, scope, files);
        return covers();
    };

    const auto whole = run(nullptr, false);
    EXPECT_EQ(whole, "ALPHA|Y/cover.jpg\nBeta|X/cover.jpg\nDelta|V/cover.png\nGamma|G/cover.jpg");
    EXPECT_EQ(run(nullptr, true), whole);

    // Narrowed to the albums that can gain: Alpha (whose tracks spell it two ways), Beta and Delta.
    SQLiteLibraryStore::ArtworkScope scope;
    for (const auto* title : {"Alpha", "Beta", "Delta"})
        scope.albums.insert(CanonicalMetadata::albumID(title, std::string("Band")));
    EXPECT_EQ(run(&scope, true), whole);
    EXPECT_EQ(run(&scope, false), whole);

    // Without the images of X and Y, Alpha takes the one beside its other spelling in W.
    db.exec(
        "UPDATE albums SET artwork_id = NULL; DELETE FROM artworks WHERE relative_path IN ('X/cover.jpg', "
        "'Y/cover.jpg');");
    store.bindStoredDirectoryArtworkToUnresolvedAlbums(score, &scope);
    EXPECT_EQ(rows("SELECT ar.relative_path FROM albums al JOIN artworks ar ON ar.id = al.artwork_id "
                   "WHERE lower(al.title) = 'alpha'"),
              "W/front.jpg");
}
