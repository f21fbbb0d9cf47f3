// Embedded covers after a scan: extractions run side by side, files known to hold no picture are
// never opened, and the stored result is that of one extraction after another.

#include "Library/LibraryTestSupport.hpp"

#include <mutex>
#include <set>

using namespace tolvar;
using namespace tolvar::testing;

namespace {

class EmbeddedArtworkBackfillTest : public LibraryStoreTest {
protected:
    // Twelve albums of two files; the files of even albums hold a picture.
    void SetUp() override {
        auto builder = scan();
        for (int album = 0; album < 12; ++album)
            for (int track = 1; track <= 2; ++track)
                builder.song("A" + std::to_string(album) + "/" + std::to_string(track) + ".flac", "t",
                             "Album " + std::to_string(album), "Band", track);
        commit(builder);
    }

    // Extracts a three-byte "picture" from files of even albums, recording every file it is asked for.
    SQLiteLibraryStore::PictureExtractor extractor() {
        return [this](const std::filesystem::path& source, const std::filesystem::path& destination)
                   -> std::optional<SQLiteLibraryStore::ExtractedPicture> {
            {
                std::lock_guard lock(mutex);
                asked.insert(source.lexically_relative(folder / "music").string());
            }
            const auto album = std::stoi(source.parent_path().filename().string().substr(1));
            if (album % 2 != 0) return std::nullopt;
            writeFile(destination, "pic");
            return SQLiteLibraryStore::ExtractedPicture{destination, "image/jpeg", 3};
        };
    }

    void backfill(int concurrency) {
        store.backfillEmbeddedAlbumArtwork(store.loadSnapshot().assets, folder / "music", folder / "cache",
                                           extractor(), concurrency);
    }

    std::string covers() {
        return rows("SELECT al.title, ar.is_cache, ar.byte_count FROM albums al LEFT JOIN artworks ar "
                    "ON ar.id = al.artwork_id ORDER BY al.title");
    }

    std::mutex mutex;
    std::set<std::string> asked;
};

} // namespace

TEST_F(EmbeddedArtworkBackfillTest, ParallelExtractionsStoreWhatOneAtATimeStores) {
    backfill(1);
    const auto oneAtATime = covers();
    const auto triedOneAtATime = rows("SELECT relative_path, embedded_artwork_tried, "
                                      "embedded_artwork_id IS NOT NULL FROM assets ORDER BY relative_path");
    const auto askedOneAtATime = asked;

    // The same library again, extracted six at a time.
    db.exec("UPDATE albums SET artwork_id = NULL; DELETE FROM artworks; UPDATE assets SET "
            "embedded_artwork_tried = 0, embedded_artwork_id = NULL;");
    asked.clear();
    backfill(6);
    EXPECT_EQ(covers(), oneAtATime);
    EXPECT_EQ(
        rows("SELECT relative_path, embedded_artwork_tried, embedded_artwork_id IS NOT NULL FROM assets "
             "ORDER BY relative_path"),
        triedOneAtATime);
    EXPECT_EQ(asked, askedOneAtATime);
    // Even albums: the first file's picture; odd albums: both files tried, no cover.
    EXPECT_EQ(asked.size(), 18u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM artworks WHERE is_cache = 1"), "6");
}

TEST_F(EmbeddedArtworkBackfillTest, FilesWithoutAPictureStreamAreNeverOpened) {
    std::vector<std::string> withoutPicture;
    for (int album = 1; album < 12; album += 2)
        for (int track = 1; track <= 2; ++track)
            withoutPicture.push_back("A" + std::to_string(album) + "/" + std::to_string(track) + ".flac");
    store.markEmbeddedArtworkAbsent(root, withoutPicture);
    backfill(4);

    EXPECT_EQ(asked.size(), 6u); // one file of each even album, none of the odd ones
    for (const auto& path : asked)
        EXPECT_EQ(std::stoi(path.substr(1, path.find('/') - 1)) % 2, 0) << path;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), "6");
}
