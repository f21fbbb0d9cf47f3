// The artwork work after a commit, narrowed to what the commit touched once the root's work had
// completed, leaves exactly the rows and files that the work over the whole library leaves.

#include "Model/CanonicalMetadata.hpp"
#include "Scanning/ReconcilerTestSupport.hpp"
#include "Scanning/ScanningFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace tolvar {
namespace {

using testing::RawDatabase;
using testing::TemporaryDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// Tags from the path ("<album artist>/<album>/<title>.flac") unless the table gives the album of a
// path; only files named "pictured.flac" list a picture stream, so no other file is ever extracted.
class TagTableReader final : public AudioMetadataReading {
public:
    explicit TagTableReader(fs::path root) : root_(std::move(root)) {}

    std::optional<ParsedAudioMetadata> read(const fs::path& url) const override {
        ParsedAudioMetadata tags;
        tags.title = url.stem().string();
        tags.albumTitle = url.parent_path().filename().string();
        tags.albumArtist = url.parent_path().parent_path().filename().string();
        {
            std::lock_guard lock(mutex_);
            if (const auto album = albums_.find(url.lexically_relative(root_).string());
                album != albums_.end())
                tags.albumTitle = album->second;
        }
        tags.trackNumber = 1;
        tags.hasPictureStream = url.filename() == "pictured.flac";
        tags.technical = AudioTechnicalMetadata{"flac", 1.5, 1000, 44100, 2, 16};
        return tags;
    }

    void setAlbum(const std::string& relativePath, const std::string& album) {
        std::lock_guard lock(mutex_);
        albums_[relativePath] = album;
    }

private:
    fs::path root_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> albums_;
};

// One library folder, store and reconciler.
struct Library {
    TemporaryDirectory folder;
    fs::path root = folder / "Music";
    std::shared_ptr<TagTableReader> reader = std::make_shared<TagTableReader>(root);
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "data" / "db.sqlite");
    UUID rootID;
    std::shared_ptr<LibraryReconciler> reconciler;

    Library() {
        fs::create_directories(root);
        rootID = store->rootID(root);
        reconciler = std::make_shared<LibraryReconciler>(store, LibraryScanner(reader));
    }

    void scan() { reconciler->requestReconcile(root, rootID, std::nullopt, false); }

    std::string query(const std::string& sql) const { return RawDatabase(store->databaseURL()).query(sql); }

    // Artwork rows, albums' artwork and assets' picture flags, with extracted pictures named by
    // their bytes instead of their random names.
    std::string state() const {
        std::ostringstream out;
        const auto coverName =
            "CASE ar.is_cache WHEN 1 THEN 'extracted ' || ar.byte_count ELSE ar.relative_path END";
        out << "artworks:\n"
            << query("SELECT " + std::string(coverName) +
                     ", ar.mime_type, ar.byte_count FROM artworks ar ORDER BY 1, 2, 3;")
            << "\nalbums:\n"
            << query(
                   "SELECT al.title, COALESCE(" + std::string(coverName) +
                   ", 'NULL') FROM albums al LEFT JOIN artworks ar ON ar.id = al.artwork_id ORDER BY al.id;")
            << "\nassets:\n"
            << query("SELECT relative_path, embedded_artwork_tried, embedded_artwork_id IS NOT NULL FROM "
                     "assets "
                     "ORDER BY relative_path;")
            << "\ncache files: " << cacheFiles();
        return out.str();
    }

    std::size_t cacheFiles() const {
        std::error_code error;
        const auto cache = store->artworkCacheDirectory();
        if (!fs::exists(cache, error)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(cache), fs::directory_iterator()));
    }
};

// A FLAC file holding a 16x16 picture, made once and copied wherever a case wants one.
const fs::path& picturedFile() {
    static TemporaryDirectory folder;
    static const fs::path file = testing::makePictured(folder / "pictured.flac", "mjpeg");
    return file;
}

// The library both twins start from: an album with a folder cover, one without any artwork, and one
// whose only artwork is the picture in its file.
void addStartingLibrary(Library& library) {
    for (const auto* path :
         {"Blue Lake/First/1.flac", "Blue Lake/First/2.flac", "Nora/Second/1.flac", "Nora/Second/2.flac"})
        writeFile(library.root / path, "audio");
    writeFile(library.root / "Blue Lake/First/cover.jpg", "cover");
    fs::create_directories(library.root / "Pale/Third");
    fs::copy_file(picturedFile(), library.root / "Pale/Third/pictured.flac");
}

struct Change {
    const char* name;
    std::function<void(Library&)> apply;
};

// A file rewritten with other bytes, so that the rescan reads it again.
void touch(Library& library, const std::string& path) { writeFile(library.root / path, "changed audio"); }

TEST(ArtworkStepScopeTest, NarrowedWorkLeavesWhatTheWholeWorkLeaves) {
    const std::vector<Change> changes = {
        {"a track moves to a new album without artwork",
         [](Library& library) {
             library.reader->setAlbum("Nora/Second/2.flac", "Fresh");
             touch(library, "Nora/Second/2.flac");
         }},
        {"a track moves to a new album in a folder with a cover",
         [](Library& library) {
             library.reader->setAlbum("Blue Lake/First/2.flac", "Fresh");
             touch(library, "Blue Lake/First/2.flac");
         }},
        {"an album gets a folder cover",
         [](Library& library) {
             writeFile(library.root / "Nora/Second/folder.png", "png cover");
             writeFile(library.root / "Nora/Second/3.flac", "audio");
         }},
        {"a cover comes with a file of another album into the folder of an album without artwork",
         [](Library& library) {
             writeFile(library.root / "Nora/Second/cover.jpg", "cover");
             writeFile(library.root / "Nora/Second/bonus.flac", "audio");
             library.reader->setAlbum("Nora/Second/bonus.flac", "Bonus");
         }},
        {"a new file of an album without artwork holds a picture",
         [](Library& library) { fs::copy_file(picturedFile(), library.root / "Nora/Second/pictured.flac"); }},
        {"a track with a picture moves to an album without artwork",
         [](Library& library) {
             library.reader->setAlbum("Nora/Later/pictured.flac", "Second");
             fs::remove(library.root / "Pale/Third/pictured.flac");
             fs::create_directories(library.root / "Nora/Later");
             fs::copy_file(picturedFile(), library.root / "Nora/Later/pictured.flac");
         }},
        {"an album loses its artwork: its files take another album title, its cover goes",
         [](Library& library) {
             fs::remove(library.root / "Blue Lake/First/cover.jpg");
             for (const auto* path : {"Blue Lake/First/1.flac", "Blue Lake/First/2.flac"}) {
                 library.reader->setAlbum(path, "First Edition");
                 touch(library, path);
             }
         }},
        {"another spelling of an album's title",
         [](Library& library) {
             writeFile(library.root / "Nora/More/1.flac", "audio");
             writeFile(library.root / "Nora/More/front.jpg", "front");
             library.reader->setAlbum("Nora/More/1.flac", " SECOND");
         }},
        {"a file and its album go away", [](Library& library) { fs::remove_all(library.root / "Pale"); }},
    };

    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        Library narrowed;
        Library whole;
        for (auto* library : {&narrowed, &whole}) {
            addStartingLibrary(*library);
            library->scan();
            ASSERT_TRUE(library->store->artworkCompletedRevision(library->rootID));
            change.apply(*library);
        }
        // Without a completed earlier run the whole library is looked at.
        RawDatabase(whole.store->databaseURL()).exec("UPDATE library_roots SET artwork_revision = NULL;");
        narrowed.scan();
        whole.scan();
        EXPECT_EQ(narrowed.state(), whole.state());
        EXPECT_TRUE(narrowed.store->artworkCompletedRevision(narrowed.rootID));
    }
}

} // namespace
} // namespace tolvar

namespace tolvar {
namespace {

// With many folder covers the stored rows are read at once: a cover stored before keeps its row.
TEST(ArtworkStepScopeTest, CoversStoredAgainKeepTheirRows) {
    Library library;
    for (int album = 0; album < 20; ++album) {
        const auto folder = "Band/Album " + std::to_string(album);
        writeFile(library.root / folder / "1.flac", "audio");
        writeFile(library.root / folder / "cover.jpg", "cover " + std::to_string(album));
    }
    library.scan();
    const auto rows = [&] {
        return library.query("SELECT id, relative_path, byte_count FROM artworks ORDER BY 2;");
    };
    const auto first = rows();
    EXPECT_EQ(library.query("SELECT COUNT(*) FROM artworks;"), "20");

    // The whole library is looked at again, and a cover has grown.
    RawDatabase(library.store->databaseURL()).exec("UPDATE library_roots SET artwork_revision = NULL;");
    writeFile(library.root / "Band/Album 3/cover.jpg", "a larger cover 3");
    writeFile(library.root / "Band/Album 7/2.flac", "audio");
    library.scan();
    auto expected = first;
    const auto grown = expected.find("Band/Album 3/cover.jpg|7");
    ASSERT_NE(grown, std::string::npos);
    expected.replace(grown, std::string("Band/Album 3/cover.jpg|7").size(), "Band/Album 3/cover.jpg|16");
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(library.query("SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL;"), "0");
}

} // namespace
} // namespace tolvar
