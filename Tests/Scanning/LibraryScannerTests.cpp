/*
 * Runs a library scanner over small folder trees in a temporary directory and checks which files
 * it lists, which it reads and what it reports. A typical test writes files, scans them with a
 * fake tag reader, turns the result into remembered state with stateAfter, changes the tree and
 * scans again. The fixture shares the reader, the phases and the captured log: phases and log are
 * replaced by the next scan through the fixture, while the reader's counts keep adding up until a
 * new reader is put in. Those counts show whether the fast path or the tag cache did its work. The
 * last test uses the real ffprobe tool instead.
 */
#include "Scanning/LibraryScanner.hpp"

#include "Scanning/ScanningFixtures.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace tolvar {
namespace {

using testing::TemporaryDirectory;
namespace fs = std::filesystem;

// Tags made up from the file name; counts and records its reads. A hook runs inside each read.
class FakeReader final : public AudioMetadataReading {
public:
    std::optional<ParsedAudioMetadata> read(const fs::path& url) const override {
        const int now = ++running_;
        // Raises most_ to `now` unless another thread has already stored more. A failed exchange
        // reloads `seen`, so with most_ at 2 and `now` at 3 the loop tries again until it has
        // stored 3 or sees 3 or more.
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        // The hook and the delay both run before running_ goes down, so a read that waits in
        // either of them still counts as running at the same time as the others.
        if (hook) hook(url);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        --running_;
        ++reads_;
        {
            std::lock_guard lock(mutex_);
            readNames_.insert(url.filename().string());
        }
        const auto name = url.filename().string();
        // The read was counted and its name recorded above, so a failing file still shows up in
        // reads() and readNames().
        if (failing.count(name) != 0) return std::nullopt;
        ParsedAudioMetadata metadata;
        metadata.title = titles.count(name) != 0 ? titles.at(name) : "Title " + url.stem().string();
        metadata.performer = "Blue Lake";
        metadata.albumTitle = "Album";
        metadata.trackNumber = 1;
        if (genres.count(name) != 0) metadata.genre = genres.at(name);
        // The same technical data for whatever file is read, so the codec here says nothing about
        // the file's extension.
        metadata.technical = AudioTechnicalMetadata{"flac", 1.5, 1000, 44100, 2, 16};
        return metadata;
    }

    int reads() const { return reads_; }
    int mostAtOnce() const { return most_; }
    // Returns a copy made under the lock, so the caller can look through it while reads go on.
    std::set<std::string> readNames() const {
        std::lock_guard lock(mutex_);
        return readNames_;
    }

    // read() looks these up without a lock and possibly from several threads, so they have to be
    // filled or cleared between scans, not during one.
    std::map<std::string, std::string> titles, genres;
    std::set<std::string> failing;
    // Reads can overlap, so a hook that shares state between calls has to use atomics or a lock.
    std::function<void(const fs::path&)> hook;
    std::chrono::milliseconds delay{0};

private:
    // Mutable because read() is const in the interface and still has to count. The counts are
    // never reset, so a test that needs them from zero makes a new reader.
    mutable std::atomic<int> reads_{0}, running_{0}, most_{0};
    mutable std::mutex mutex_;
    mutable std::set<std::string> readNames_;
};

const UUID kRoot = UUID::random();

// Makes missing parent folders first. The default content is five bytes long, which tests use both
// as an expected size and as the size that longer texts such as "new audio" (nine bytes) differ
// from.
void touch(const fs::path& path, const std::string& bytes = "audio") {
    fs::create_directories(path.parent_path());
    testing::writeFile(path, bytes);
}

// Sets access and modification time alike and drops any fraction of a second, so the time read
// back is a whole number.
void setModificationTime(const fs::path& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The state the store would hand back after committing `result`.
std::pair<LibraryScanner::KnownAssets, LibraryScanner::MetadataCache>
stateAfter(const LibraryScanResult& result) {
    LibraryScanner::KnownAssets known;
    LibraryScanner::MetadataCache cache;
    for (const auto& asset : result.assets) {
        known[asset.relativePath] = {asset.byteCount, asset.modificationDate};
        for (const auto& track : result.logicalTracks) {
            // Virtual tracks carry the tags of a cue sheet, not of the file, so a file that has
            // been cut gets an entry in `known` but none in `cache`. Later scans therefore have no
            // tags to serve for it.
            if (track.assetID != asset.id || track.isVirtual) continue;
            // The values go in by position, so this list has to keep the order of the fields in
            // ParsedAudioMetadata.
            ParsedAudioMetadata metadata{track.title,       track.performer,  track.discNumber,
                                         track.trackNumber, track.albumTitle, track.albumArtist,
                                         track.releaseYear, track.genre,      {}};
            // After a failed read the asset has no technical data, and the cache entry is then
            // stored without it. FailedReadsAreReadAgainNextTime depends on such entries being
            // made.
            if (asset.technical) metadata.technical = asset.technical;
            cache[asset.relativePath] = metadata;
        }
    }
    return {known, cache};
}

std::vector<std::string> paths(const LibraryScanResult& result) {
    std::vector<std::string> out;
    for (const auto& asset : result.assets)
        out.push_back(asset.relativePath);
    return out;
}

// Gives the first track in result order, which for a cut file is its first virtual one, and null
// when the path is not listed or has no track. The pointer leads into `result`, so the result must
// be kept in a variable for as long as the track is used.
const LogicalTrack* trackOf(const LibraryScanResult& result, const std::string& relativePath) {
    for (const auto& asset : result.assets)
        if (asset.relativePath == relativePath)
            for (const auto& track : result.logicalTracks)
                if (track.assetID == asset.id) return &track;
    return nullptr;
}

class LibraryScannerTest : public ::testing::Test {
protected:
    // Scans with defaults that put a small tree in one batch. Tests that expect a throw call the
    // scanner directly instead, because the capture started here is ended by the line after the
    // scan.
    LibraryScanResult scan(const LibraryScanner& scanner,
                           const std::optional<std::vector<LibraryAffectedScope>>& scopes = std::nullopt,
                           std::int64_t batchSize = 2000, int concurrency = 6,
                           const std::shared_ptr<LibraryScanner::RootInventory>& inventory = {}) {
        // Cleared so that phases_ describes the latest scan alone.
        phases_.clear();
        ::testing::internal::CaptureStdout();
        auto result = scanner.scanIncremental(
            root(), kRoot, scopes, batchSize, concurrency, {}, {},
            [&](const std::string& phase) { phases_.push_back(phase); }, inventory);
        log_ = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Builds a scanner that remembers `previous`, using whichever reader reader_ holds at the
    // moment of the call. No cue sheet states are passed on, so a sheet in the root counts as a
    // change.
    LibraryScanner incremental(const LibraryScanResult& previous) {
        auto [known, cache] = stateAfter(previous);
        return LibraryScanner(reader_).withIncrementalState(known, cache, {});
    }
    fs::path root() const { return dir_.path() / "Music"; }
    // A new root of five files, one of them cut by `sheet` ("live/show.cue"), first scanned by a new
    // reader.
    LibraryScanResult firstScanWithSheet(const std::string& sheet) {
        // Removing the root and replacing the reader gives each case of a table a clean start: no
        // leftover files, counts at zero and no hook from the case before.
        fs::remove_all(root());
        for (auto name : {"a.flac", "b/c.flac", "b/d.flac", "live/show.flac", "z.wav"})
            touch(root() / name);
        touch(root() / "live/show.cue", sheet);
        reader_ = std::make_shared<FakeReader>();
        return scan(LibraryScanner(reader_));
    }

    TemporaryDirectory dir_;
    // Shared with the scanners, so a test can change titles, hook or delay after a scanner was
    // built and read the counts once it is done.
    std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
    std::vector<std::string> phases_;
    std::string log_;
};

// Extensions match in any letter case and a link to an audio file is listed like a file. Hidden
// files, files inside hidden folders, other extensions and a folder named like an audio file are
// left out.
TEST_F(LibraryScannerTest, FirstScanFindsAudioFilesAndGivesEachOneTrack) {
    touch(root() / "b.flac");
    touch(root() / "Sub/A.FLAC");
    touch(root() / "c.Mp3");
    touch(root() / "d.m4a");
    touch(root() / ".hidden.flac");
    touch(root() / ".hidden/e.flac");
    touch(root() / "notes.txt");
    touch(root() / "cover.jpg");
    fs::create_directories(root() / "folder.flac");
    ::symlink((root() / "b.flac").c_str(), (root() / "link.wav").c_str());

    const auto result = scan(LibraryScanner(reader_));
    // The order is by bytes, not by alphabet: the capital S of "Sub" comes before the small b. The
    // indices used below rest on this order.
    EXPECT_EQ(paths(result),
              (std::vector<std::string>{"Sub/A.FLAC", "b.flac", "c.Mp3", "d.m4a", "link.wav"}));
    EXPECT_FALSE(result.isUnchanged);
    EXPECT_EQ(phases_, (std::vector<std::string>{"inventory", "metadata", "cue"}));
    ASSERT_EQ(result.logicalTracks.size(), 5u);
    EXPECT_TRUE(result.diagnostics.empty());
    const auto& asset = result.assets[2];
    // The container does not come from the reader, which reports "flac" as the codec of this very
    // file.
    EXPECT_EQ(asset.container, AudioContainer::mp3);
    EXPECT_EQ(asset.rootID, kRoot);
    EXPECT_EQ(asset.byteCount, 5);
    EXPECT_EQ(asset.technical, (AudioTechnicalMetadata{"flac", 1.5, 1000, 44100, 2, 16}));
    EXPECT_EQ(result.assets[3].container, AudioContainer::alac);
    const auto* track = trackOf(result, "c.Mp3");
    ASSERT_TRUE(track);
    EXPECT_EQ(track->title, "Title c");
    EXPECT_EQ(track->performer, "Blue Lake");
    EXPECT_FALSE(track->isVirtual);
    EXPECT_EQ(track->segmentStartSeconds, 0);
    EXPECT_FALSE(track->segmentEndSeconds);

    // Without a reader: assets without technical data, tracks with an empty title and numbers 0.
    const auto bare = scan(LibraryScanner(nullptr));
    // The same five files are listed, so finding them does not depend on a reader.
    ASSERT_EQ(bare.assets.size(), 5u);
    EXPECT_FALSE(bare.assets[0].technical);
    EXPECT_EQ(bare.logicalTracks[0].title, "");
    EXPECT_EQ(bare.logicalTracks[0].trackNumber, 0);
    EXPECT_EQ(bare.logicalTracks[0].discNumber, 0);
}

// A missing root and a root that is a file both throw, while an empty folder is a valid root with
// an empty result.
TEST_F(LibraryScannerTest, RootChecks) {
    EXPECT_THROW(
        {
            try {
                LibraryScanner(reader_).scan(dir_.path() / "missing", kRoot);
            } catch (const LibraryScanner::ScanError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Music root is unreadable: " + (dir_.path() / "missing").string());
                // Thrown again so that the macro around it checks the type, while the lines above
                // have checked the message.
                throw;
            }
        },
        LibraryScanner::ScanError);
    touch(dir_.path() / "file.flac");
    EXPECT_THROW(LibraryScanner(reader_).scan(dir_.path() / "file.flac", kRoot), LibraryScanner::ScanError);
    fs::create_directories(root());
    const auto empty = scan(LibraryScanner(reader_));
    // An empty root without remembered state counts as a first scan, not as an unchanged one.
    EXPECT_FALSE(empty.isUnchanged);
    EXPECT_TRUE(empty.assets.empty());
}

// The first scan reads three files and the count has to stay at three through the scans up to the
// last check of it, whether they end on the fast path or are served from the cache.
TEST_F(LibraryScannerTest, UnchangedRootEndsAfterTheInventory) {
    for (auto name : {"a.flac", "b/c.flac", "b/d.wav"})
        touch(root() / name);
    const auto first = scan(LibraryScanner(reader_));
    ASSERT_EQ(reader_->reads(), 3);

    const auto scanner = incremental(first);
    const auto again = scan(scanner);
    EXPECT_TRUE(again.isUnchanged);
    EXPECT_TRUE(again.assets.empty() && again.logicalTracks.empty() && again.diagnostics.empty());
    EXPECT_EQ(phases_, std::vector<std::string>{"inventory"});
    // The test looks for this wording in the log, so a change to the scanner's message has to be
    // made here as well.
    EXPECT_NE(log_.find("inventory unchanged; skipped metadata, snapshot load, and commit"),
              std::string::npos);
    EXPECT_EQ(reader_->reads(), 3);
    // A lazy tag cache is never loaded for an unchanged root.
    int loads = 0;
    const auto [known, cache] = stateAfter(first);
    // The init-capture gives the structured binding a plain name, since a lambda could not capture
    // a binding directly before C++20. The comma expression counts the call and then returns a
    // copy of the cache.
    const auto lazy = LibraryScanner(reader_).withLazyIncrementalState(
        known, {}, [&, &cached = cache] { return ++loads, cached; }, {}, {}, {});
    EXPECT_TRUE(scan(lazy).isUnchanged);
    EXPECT_EQ(loads, 0);
    // A file without trusted tags ends the fast path; the walk then serves what the cache holds.
    const auto untrusted = LibraryScanner(reader_).withLazyIncrementalState(
        known, {"a.flac"}, [&, &cached = cache] { return ++loads, cached; }, {}, {}, {});
    EXPECT_FALSE(scan(untrusted).isUnchanged);
    // Loading the cache once is enough here: a.flac has cached tags with technical data, so no
    // file is read again and the read count below stays at three.
    EXPECT_EQ(loads, 1);
    // An inventory taken before the scan serves it; one of another folder is not used.
    EXPECT_TRUE(scan(scanner, std::nullopt, 2000, 6, LibraryScanner::takeInventory(root())).isUnchanged);
    EXPECT_TRUE(
        scan(scanner, std::nullopt, 2000, 6, LibraryScanner::takeInventory(root() / "b")).isUnchanged);

    // Scoped scans and an empty scope list never take the fast path, and read nothing unchanged.
    const std::vector<std::optional<std::vector<LibraryAffectedScope>>> scoped = {
        std::vector<LibraryAffectedScope>{},
        std::vector{LibraryAffectedScope::file("a.flac")},
        std::vector{LibraryAffectedScope::directory("b"), LibraryAffectedScope::subtree("b")},
    };
    for (const auto& scopes : scoped) {
        const auto result = scan(scanner, scopes);
        EXPECT_FALSE(result.isUnchanged);
        EXPECT_FALSE(result.assets.empty());
    }
    EXPECT_EQ(reader_->reads(), 3);
    // Overlapping scopes reach b/c.flac twice but list it once; `full` among others walks the root once.
    EXPECT_EQ(paths(scan(scanner, std::vector{LibraryAffectedScope::subtree("b"),
                                              LibraryAffectedScope::file("b/c.flac")})),
              (std::vector<std::string>{"b/c.flac", "b/d.wav"}));
    // With `full` in the list the scan behaves like one without scopes, so the fast path is open
    // to it again.
    EXPECT_TRUE(scan(scanner, std::vector{LibraryAffectedScope::file("a.flac"), LibraryAffectedScope::full()})
                    .isUnchanged);
    EXPECT_EQ(paths(scan(LibraryScanner(reader_),
                         std::vector{LibraryAffectedScope::file("a.flac"), LibraryAffectedScope::full()})),
              (std::vector<std::string>{"a.flac", "b/c.flac", "b/d.wav"}));
    // A scope naming a file that does not exist gives an empty result and no exception.
    EXPECT_TRUE(scan(scanner, std::vector{LibraryAffectedScope::file("missing.flac")}).assets.empty());
}

// Each case starts from a fresh two-file root, scans it, makes one change and scans again. The
// second scan may read the files the change touched and must take the others from the cache.
TEST_F(LibraryScannerTest, ChangesThatEndTheFastPath) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // Names read by the second scan. Empty means that the change is noticed although no tags
        // have to be read for it.
        std::set<std::string> expectedReads;
    };
    const Case cases[] = {
        {"new file", [](const fs::path& r) { touch(r / "new.flac"); }, {"new.flac"}},
        {"changed size", [](const fs::path& r) { touch(r / "a.flac", "longer audio"); }, {"a.flac"}},
        {"removed file", [](const fs::path& r) { fs::remove(r / "a.flac"); }, {}},
        {"cue sheet added beside unchanged audio",
         [](const fs::path& r) {
             touch(r / "a.cue", "FILE \"a.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"x\"\nINDEX 01 00:00:00\n");
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        touch(root() / "a.flac");
        touch(root() / "b.flac");
        reader_ = std::make_shared<FakeReader>();
        const auto first = scan(LibraryScanner(reader_));
        // Built before the change, so its remembered state describes the old tree.
        auto scanner = incremental(first);
        reader_->failing.clear();
        c.change(root());
        const auto result = scan(scanner);
        EXPECT_FALSE(result.isUnchanged);
        // Two reads belong to the first scan. For a changed a.flac this makes 2 + 1 = 3, and for a
        // removed file it stays at 2.
        EXPECT_EQ(reader_->reads(), 2 + static_cast<int>(c.expectedReads.size()));
        for (const auto& name : c.expectedReads)
            EXPECT_EQ(reader_->readNames().count(name), 1u);
    }
    // The cue sheet turns a.flac into a cue-backed file.
    const auto withSheet = scan(incremental(scan(LibraryScanner(reader_))));
    const auto* track = trackOf(withSheet, "a.flac");
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->isVirtual);
}

// A result with its identifiers taken out: each asset with its tracks in result order.
std::vector<std::pair<PhysicalAsset, std::vector<LogicalTrack>>>
withoutIdentifiers(const LibraryScanResult& result) {
    std::vector<std::pair<PhysicalAsset, std::vector<LogicalTrack>>> out;
    for (auto asset : result.assets) {
        std::vector<LogicalTrack> tracks;
        for (auto track : result.logicalTracks)
            if (track.assetID == asset.id) {
                // These are copies, so `result` keeps its identifiers. A track is matched by its
                // asset's identifier, which is why the asset's own is blanked after this loop and
                // not before it.
                track.id = track.assetID = UUID();
                tracks.push_back(track);
            }
        asset.id = UUID();
        out.emplace_back(asset, tracks);
    }
    return out;
}

// Once the fast path has met a change, the walk goes on from its listing and statuses: the result
// must be what a pass without the fast path gives, and each changed file is read once. The same
// with the listing and statuses taken before the scan.
TEST_F(LibraryScannerTest, FastPathMissGivesWhatAFullPassGives) {
    const std::string sheet = "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n"
                              "TRACK 2 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // Reads the change itself causes. The cut file is left out here and added where the count
        // is checked.
        int reads;
    };
    const Case cases[] = {
        {"first listed file changed", [](const fs::path& r) { touch(r / "a.flac", "new audio"); }, 1},
        {"last listed file changed", [](const fs::path& r) { touch(r / "z.wav", "new audio"); }, 1},
        {"file added and file removed",
         [](const fs::path& r) {
             touch(r / "b/new.flac");
             fs::remove(r / "b/c.flac");
         },
         1},
        {"cue sheet rewritten", [&](const fs::path& r) { touch(r / "live/show.cue", sheet + "REM x\n"); }, 0},
        {"file rewritten while it is read",
         [this](const fs::path& r) {
             touch(r / "b/d.flac", "new audio");
             // The random number makes the content vary from read to read. The hook stays in place
             // for the comparison scans below, so they meet an unstable file too, and the single
             // expected read shows that the scan does not try again.
             reader_->hook = [](const fs::path& url) {
                 if (url.filename() == "d.flac") touch(url, "newer audio " + std::to_string(std::rand()));
             };
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = firstScanWithSheet(sheet);
        auto [known, cache] = stateAfter(first);
        // live/show.flac has no cached tags, because its tracks are virtual. Naming it as
        // cue-backed and handing over the sheet states lets the root still count as unchanged,
        // which the assertion below requires before the change is made.
        const auto scanner = LibraryScanner(reader_).withIncrementalState(
            known, cache, {}, first.cueSheetStates, LibraryScanner::CueBackedPaths{"live/show.flac"});
        ASSERT_TRUE(scan(scanner).isUnchanged);
        const int readsBefore = reader_->reads();

        c.change(root());
        const auto missed = scan(scanner);
        EXPECT_FALSE(missed.isUnchanged);
        // The cut file has no cached tags and is read on every pass that is not skipped.
        EXPECT_EQ(reader_->reads() - readsBefore, c.reads + 1);
        // An empty scope list walks the whole root without the fast path, which makes it the
        // yardstick for the other ways of scanning.
        const auto full = scan(scanner, std::vector<LibraryAffectedScope>{});
        const auto fromInventory =
            scan(scanner, std::nullopt, 2000, 6, LibraryScanner::takeInventory(root()));
        // A lazy tag cache is loaded once, when the fast path misses, and gives the same result.
        int loads = 0;
        const auto lazy = LibraryScanner(reader_).withLazyIncrementalState(
            known, {"live/show.flac"}, [&, &cached = cache] { return ++loads, cached; }, {},
            first.cueSheetStates, {"live/show.flac"});
        const auto fromLazy = scan(lazy);
        // The second scan misses the fast path as well and uses the cache loaded by the first, so
        // `loads` stays at 1.
        scan(lazy);
        EXPECT_EQ(loads, 1);
        for (const auto* other : {&full, &fromInventory, &fromLazy}) {
            // Identifiers are taken out because they may differ from scan to scan. Everything else
            // has to be equal, including the order of the assets and of their tracks.
            EXPECT_EQ(withoutIdentifiers(missed), withoutIdentifiers(*other));
            EXPECT_EQ(missed.diagnostics, other->diagnostics);
            EXPECT_EQ(missed.cueSheetStates, other->cueSheetStates);
            EXPECT_EQ(missed.pathsWithoutPicture, other->pathsWithoutPicture);
        }
    }
}

// A scanner that narrows reads a single changed file alone, and only when nothing else could differ
// from the whole pass; what it returns for that file is what the whole pass gives for it.
TEST_F(LibraryScannerTest, OneChangedFileIsReadAlone) {
    const std::string sheet = "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // The path expected to be read alone, or nothing when the scanner has to fall back to the
        // whole pass.
        std::optional<std::string> alone;
        // The cut file has no cached tags, so it is untrusted in each case. Being cue-backed as
        // well, it does not stop the narrowing, whereas an uncut file in this set does.
        LibraryScanner::UntrustedPaths untrusted{"live/show.flac"};
    };
    const Case cases[] = {
        {"first listed file changed", [](const fs::path& r) { touch(r / "a.flac", "new audio"); }, "a.flac"},
        {"file in a folder changed", [](const fs::path& r) { setModificationTime(r / "b/d.flac", 1e9); },
         "b/d.flac"},
        {"file changed beside another without trusted tags",
         [](const fs::path& r) { touch(r / "a.flac", "new audio"); },
         std::nullopt,
         {"live/show.flac", "z.wav"}},
        {"two files changed",
         [](const fs::path& r) {
             touch(r / "a.flac", "new audio");
             touch(r / "z.wav", "new audio");
         },
         std::nullopt},
        {"file added", [](const fs::path& r) { touch(r / "b/new.flac"); }, std::nullopt},
        {"file changed and another removed",
         [](const fs::path& r) {
             touch(r / "a.flac", "new audio");
             fs::remove(r / "b/c.flac");
         },
         std::nullopt},
        {"file cut by a sheet changed", [](const fs::path& r) { touch(r / "live/show.flac", "new"); },
         std::nullopt},
        {"file changed and a sheet rewritten",
         [&](const fs::path& r) {
             touch(r / "a.flac", "new audio");
             touch(r / "live/show.cue", sheet + "REM x\n");
         },
         std::nullopt},
        {"file rewritten while it is read",
         [this](const fs::path& r) {
             touch(r / "b/d.flac", "new audio");
             // The file no longer matches what was seen before the read, so the narrowed read
             // cannot be used and the whole pass has to follow.
             reader_->hook = [](const fs::path& url) {
                 if (url.filename() == "d.flac") touch(url, "newer audio " + std::to_string(std::rand()));
             };
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = firstScanWithSheet(sheet);
        const auto [known, cache] = stateAfter(first);
        int loads = 0;
        // The sheet states and the cue-backed path are needed here too: without them the sheet
        // would be a second difference and nothing would be narrowed.
        const auto scanner = LibraryScanner(reader_)
                                 .withLazyIncrementalState(known, c.untrusted,
                                                           [&, &cached = cache] { return ++loads, cached; },
                                                           {}, first.cueSheetStates, {"live/show.flac"})
                                 .narrowingToSoleChange();
        c.change(root());
        const int readsBefore = reader_->reads();
        const auto result = scan(scanner);
        EXPECT_FALSE(result.isUnchanged);
        EXPECT_EQ(result.soleChangedPath, c.alone);
        // Removed so that the full pass below reads files that hold still.
        reader_->hook = {};
        const auto full = scan(LibraryScanner(reader_).withIncrementalState(
            known, cache, {}, first.cueSheetStates, {"live/show.flac"}));
        EXPECT_FALSE(full.soleChangedPath);
        // After falling back, the result has to cover the same files as a full pass. The checks
        // further down apply to a narrowed result alone.
        if (!c.alone) {
            EXPECT_EQ(paths(result), paths(full));
            continue;
        }
        // Neither the tag cache nor any other file, the cut one included, was needed.
        EXPECT_EQ(loads, 0);
        // The full pass reads the changed file and also live/show.flac, for which there are no
        // cached tags.
        EXPECT_EQ(reader_->reads() - readsBefore, 1 + 2); // the narrowed read, then the full pass's two
        EXPECT_EQ(paths(result), std::vector<std::string>{*c.alone});
        auto wanted = withoutIdentifiers(full);
        // Cuts the full result down to the one file, so that the narrowed result can be compared
        // with it field by field.
        std::erase_if(wanted, [&](const auto& entry) { return entry.first.relativePath != *c.alone; });
        EXPECT_EQ(withoutIdentifiers(result), wanted);
        EXPECT_TRUE(result.diagnostics.empty());
        // The sheets stay remembered as the last whole pass linked them.
        EXPECT_EQ(result.cueSheetStates, full.cueSheetStates);
    }
}

// A remembered time counts as equal while it is less than 0.001 s from the real one: 0.0009 passes
// and 0.001 itself does not.
TEST_F(LibraryScannerTest, TimeToleranceAndRememberedTimes) {
    touch(root() / "a.flac");
    setModificationTime(root() / "a.flac", 0); // whole seconds keep the offsets below exact
    const auto first = scan(LibraryScanner(reader_));
    auto [known, cache] = stateAfter(first);
    // Zero matters here because doubles near 1.7e9 lie about 2.4e-7 apart. An offset of 0.001
    // added to a present-day time would be rounded and could land on either side of the limit.
    const double actual = known["a.flac"].modificationDate.secondsSince1970;
    for (const auto& [offset, unchanged] :
         std::vector<std::pair<double, bool>>{{0.0009, true}, {0.001, false}}) {
        SCOPED_TRACE(offset);
        known["a.flac"].modificationDate = Date{actual + offset};
        const int reads = reader_->reads();
        const auto scanner = LibraryScanner(reader_).withIncrementalState(known, cache, {});
        EXPECT_EQ(scan(scanner).isUnchanged, unchanged);
        // A scoped scan serves the cached file with the remembered time, not the time just read.
        const auto scoped = scan(scanner, std::vector<LibraryAffectedScope>{});
        ASSERT_EQ(scoped.assets.size(), 1u);
        EXPECT_EQ(scoped.assets[0].modificationDate.secondsSince1970, unchanged ? actual + offset : actual);
        // When the time is out of tolerance both scans above read the file, because the scanner
        // goes on comparing with the state it was given. That makes two reads, or none within the
        // tolerance.
        EXPECT_EQ(reader_->reads(), reads + (unchanged ? 0 : 2));
    }
}

// A file whose tags cannot be read is still listed, with an empty title and no technical data, and
// its next scan tries again although size and time are the same.
TEST_F(LibraryScannerTest, FailedReadsAreReadAgainNextTime) {
    touch(root() / "a.flac");
    touch(root() / "b.flac");
    reader_->failing = {"b.flac"};
    const auto first = scan(LibraryScanner(reader_));
    ASSERT_EQ(first.assets.size(), 2u);
    EXPECT_FALSE(first.assets[1].technical);
    EXPECT_EQ(trackOf(first, "b.flac")->title, "");

    reader_->failing.clear();
    const auto second = scan(incremental(first));
    EXPECT_FALSE(second.isUnchanged) << "an empty read must not count as cached tags";
    // Two reads in the first scan and one in the second: b.flac is tried again and a.flac comes
    // from the cache.
    EXPECT_EQ(reader_->reads(), 3);
    EXPECT_EQ(trackOf(second, "b.flac")->title, "Title b");
    EXPECT_TRUE(scan(incremental(second)).isUnchanged);
}

// Seven files in batches of three give 3, 3 and 1, numbered from 0.
TEST_F(LibraryScannerTest, BatchesAreLoggedInOrder) {
    for (int i = 0; i < 7; ++i)
        touch(root() / ("t" + std::to_string(i) + ".flac"));
    scan(LibraryScanner(reader_), std::nullopt, 3);
    for (const auto& line : {"batch 0 files=3 readsNeeded=3", "batch 1 files=3 readsNeeded=3",
                             "batch 2 files=1 readsNeeded=1", "batch 2 committed"})
        EXPECT_NE(log_.find(line), std::string::npos) << line;
    // The space after the number belongs to the pattern and ends it, so this looks for batch 3 and
    // nothing longer.
    EXPECT_EQ(log_.find("batch 3 "), std::string::npos);
    scan(LibraryScanner(reader_), std::nullopt, 0);
    // A batch size of 0 acts like 1, so the seven files make batches 0 to 6 with one file in each.
    EXPECT_NE(log_.find("batch 6 files=1 readsNeeded=1"), std::string::npos);
}

// Batches arrive with 2, 2 and 1 of the five files, and an exception thrown by the batch callback
// leaves scanIncremental unchanged in type.
TEST_F(LibraryScannerTest, BatchCallbackAndProgress) {
    for (int i = 0; i < 5; ++i)
        touch(root() / ("t" + std::to_string(i) + ".flac"));
    touch(root() / "notes.txt");
    std::vector<std::size_t> batches;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::mutex mutex;
    const auto scanner =
        LibraryScanner(reader_).withIncrementalState({}, {}, [&](std::int64_t done, std::int64_t total) {
            // The lock keeps the list whole even if reports come from more than one thread.
            std::lock_guard lock(mutex);
            progress.emplace_back(done, total);
        });
    ::testing::internal::CaptureStdout();
    scanner.scanIncremental(root(), kRoot, std::nullopt, 2, 6, [&](const LibraryScanResult& partial) {
        // There is no cue sheet in this root, so files and tracks match one to one in each batch.
        EXPECT_EQ(partial.assets.size(), partial.logicalTracks.size());
        batches.push_back(partial.assets.size());
    });
    EXPECT_THROW(scanner.scanIncremental(root(), kRoot, std::nullopt, 2, 6,
                                         [](const LibraryScanResult&) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(batches, (std::vector<std::size_t>{2, 2, 1}));
    ASSERT_FALSE(progress.empty());
    // The list also holds what the second, stopped scan reported. The total is 6 with notes.txt in
    // the root beside the five audio files, and the highest done count is 5.
    EXPECT_EQ(progress.back().second, 6);
    // Pairs compare by their first value, so the largest one holds the highest done count.
    EXPECT_EQ(std::max_element(progress.begin(), progress.end())->first, 5);
}

// The first scan is limited by its concurrency argument. The second allows 6 but passes a callback
// that returns 1, and the lower number wins.
TEST_F(LibraryScannerTest, ReadConcurrencyIsLimited) {
    for (int i = 0; i < 12; ++i)
        touch(root() / ("t" + std::to_string(i) + ".flac"));
    // Without a delay a read could end before the next one starts, and the peak might never reach
    // the limit of 3.
    reader_->delay = std::chrono::milliseconds(20);
    scan(LibraryScanner(reader_), std::nullopt, 2000, 3);
    EXPECT_EQ(reader_->mostAtOnce(), 3);

    // A new reader is needed because the peak of the first scan would otherwise remain.
    auto limited = std::make_shared<FakeReader>();
    limited->delay = std::chrono::milliseconds(20);
    ::testing::internal::CaptureStdout();
    LibraryScanner(limited).scanIncremental(root(), kRoot, std::nullopt, 2000, 6, {}, [] { return 1; });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(limited->mostAtOnce(), 1);
}

TEST_F(LibraryScannerTest, ReadsRunAcrossBatchBoundariesWithinTheLimit) {
    for (int i = 0; i < 9; ++i)
        touch(root() / ("t" + std::to_string(i) + ".flac"));
    // The first three reads wait (at most 5 s) until all three run at once. With batches of two the
    // third belongs to the next batch, so they meet only when a batch's reads need not all end before
    // the next batch's begin.
    std::atomic<int> entered{0};
    reader_->hook = [&](const fs::path&) {
        // Reads after the third pass straight through, as the meeting of the first three is all
        // that has to be shown.
        if (++entered > 3) return;
        // The deadline turns a scanner that never runs three reads together into a failed check on
        // mostAtOnce() instead of a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (entered.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<std::size_t> sizes;
    std::set<std::string> sent;
    ::testing::internal::CaptureStdout();
    const auto result = LibraryScanner(reader_).scanIncremental(
        root(), kRoot, std::nullopt, 2, 3, [&](const LibraryScanResult& partial) {
            // Neither `sizes` nor `sent` has a lock, so the test counts on batch callbacks coming
            // one after another.
            sizes.push_back(partial.assets.size());
            // Each batch carries the tags of its own files.
            for (const auto& asset : partial.assets) {
                EXPECT_EQ(trackOf(partial, asset.relativePath)->title,
                          "Title " + fs::path(asset.relativePath).stem().string());
                sent.insert(asset.relativePath);
            }
        });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reader_->mostAtOnce(), 3);
    EXPECT_EQ(reader_->reads(), 9);
    // Nine files in batches of two: four full batches and one with the last file. Overlapping
    // reads must not change the sizes or their order.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2, 2, 1}));
    EXPECT_EQ(sent.size(), 9u);
    ASSERT_EQ(result.assets.size(), 9u);
    for (const auto& asset : result.assets)
        EXPECT_EQ(trackOf(result, asset.relativePath)->title,
                  "Title " + fs::path(asset.relativePath).stem().string());

    // A batch callback that fails while the next batch's reads are still running ends the scan once
    // those reads are done.
    reader_->hook = {};
    // Slow reads make it likely that the next batch is still being read when the callback throws.
    reader_->delay = std::chrono::milliseconds(30);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(LibraryScanner(reader_).scanIncremental(
                     root(), kRoot, std::nullopt, 2, 3,
                     [](const LibraryScanResult&) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    ::testing::internal::GetCapturedStdout();
}

// Titles and genres holding U+FFFD, written here as its three UTF-8 bytes, are counted by
// container and field and not by file. Two bad FLAC titles make one line with count=2, and the
// genre line comes before it although its file is listed later. Clean tags, as in d.mp3, add
// nothing.
TEST_F(LibraryScannerTest, ReplacementCharacterDiagnostics) {
    const std::string bad = "Bad \xEF\xBF\xBD";
    touch(root() / "a.flac");
    touch(root() / "b.flac");
    touch(root() / "c.flac");
    touch(root() / "d.mp3");
    reader_->titles = {{"a.flac", bad}, {"b.flac", bad}};
    reader_->genres = {{"c.flac", bad}};
    const auto result = scan(LibraryScanner(reader_));
    EXPECT_EQ(result.diagnostics,
              (std::vector<std::string>{
                  "[METADATA_ENCODING] stage=reader output=replacementCharacter field=flac.genre count=1",
                  "[METADATA_ENCODING] stage=reader output=replacementCharacter field=flac.title count=2"}));
}

// A read is used only if the file is the same afterwards as before. If it is not, a file known
// from the last scan keeps its old entry, and one that is gone or was never known is left out.
// Each such file gets a diagnostic.
TEST_F(LibraryScannerTest, FileChangedDuringTheScan) {
    touch(root() / "a.flac");
    touch(root() / "b.flac");
    touch(root() / "c.flac");
    const auto first = scan(LibraryScanner(reader_));

    // New state of b is read while b is rewritten; c is deleted while it is read.
    touch(root() / "b.flac", "new audio");
    // Both files grow from five to nine bytes so that the second scan has to read them, since the
    // hook runs inside reads alone.
    touch(root() / "c.flac", "new audio");
    reader_->hook = [&](const fs::path& url) {
        if (url.filename() == "b.flac") touch(url, "newer audio!");
        if (url.filename() == "c.flac") fs::remove(url);
    };
    // If the tags of the interrupted read were used, this title would show up in the result.
    reader_->titles = {{"b.flac", "Half written"}};
    const auto result = scan(incremental(first));
    // b keeps what the last scan stored; c is gone.
    EXPECT_EQ(paths(result), (std::vector<std::string>{"a.flac", "b.flac"}));
    // b.flac went from 5 to 9 bytes before the scan and to 12 during it. The entry still says 5,
    // so size, time and tags all belong to the same earlier state.
    EXPECT_EQ(result.assets[1].byteCount, first.assets[1].byteCount);
    EXPECT_EQ(result.assets[1].modificationDate, first.assets[1].modificationDate);
    EXPECT_EQ(trackOf(result, "b.flac")->title, "Title b");
    EXPECT_EQ(result.diagnostics, (std::vector<std::string>{"Skipped unstable file during scan: b.flac",
                                                            "Skipped unstable file during scan: c.flac"}));

    // A new file that changes while it is read is left out.
    reader_->hook = [&](const fs::path& url) { touch(url, "changing " + std::to_string(std::rand())); };
    touch(root() / "d.flac");
    // The scope keeps a.flac and b.flac out of this scan. The scanner has no remembered state, so
    // there is no older entry of d.flac to fall back on.
    const auto fresh = scan(LibraryScanner(reader_), std::vector{LibraryAffectedScope::file("d.flac")});
    EXPECT_TRUE(fresh.assets.empty());
    EXPECT_TRUE(fresh.logicalTracks.empty());
    EXPECT_EQ(fresh.diagnostics, std::vector<std::string>{"Skipped unstable file during scan: d.flac"});
}

// The byte FF never occurs in valid UTF-8. The file is left out of the assets, and its diagnostic
// shows U+FFFD in place of the bad byte so that the message itself is valid. The test needs a file
// system that accepts such names.
TEST_F(LibraryScannerTest, PathsThatAreNotUTF8AreSkipped) {
    touch(root() / "ok.flac");
    touch(root() / "bad\xFF.flac");
    const auto result = scan(LibraryScanner(reader_));
    EXPECT_EQ(paths(result), std::vector<std::string>{"ok.flac"});
    EXPECT_EQ(result.diagnostics,
              std::vector<std::string>{"Skipped file whose path is not valid UTF-8: bad\xEF\xBF\xBD.flac"});
}

// Each folder stands for one way a sheet can meet its audio file: by exact name, by name in other
// letter case, as the folder's sole audio file, or not at all. The last two folders test the text
// encodings.
TEST_F(LibraryScannerTest, CueSheetsLinkAndCutVirtualTracks) {
    const std::string body = "REM DATE 1999\nREM GENRE Live\nPERFORMER \"Blue Lake\"\nTITLE \"Live\"\n"
                             "TRACK 01 AUDIO\nTITLE \"One\"\nPERFORMER \"Guest\"\nINDEX 01 00:00:00\n"
                             "TRACK 02 AUDIO\nTITLE \"Two\"\nINDEX 01 03:25:60\n";
    // exact name
    touch(root() / "exact/album.flac");
    // The second audio file rules out a link made just because album.flac is the folder's sole
    // audio file.
    touch(root() / "exact/other.flac");
    touch(root() / "exact/album.cue", "FILE \"album.flac\" WAVE\n" + body);
    // by letter case
    touch(root() / "case/album.flac");
    touch(root() / "case/notes.flac");
    touch(root() / "case/Disc.Cue", "file \"Album.FLAC\" WAVE\n" + body);
    // the only audio file of the folder
    touch(root() / "only/recording.wav");
    // Audio in a subfolder does not count, so recording.wav is still the sole audio file of its
    // own folder.
    touch(root() / "only/sub/extra.flac");
    touch(root() / "only/x.cue", "FILE missing.wav WAVE\n" + body);
    // two audio files and a missing name: no link
    touch(root() / "none/a.flac");
    touch(root() / "none/b.flac");
    touch(root() / "none/x.cue", "FILE \"missing.flac\" WAVE\n" + body);
    // The frame part "xx" is not a number, so parsing fails and this sheet is reported for that
    // alone, although its folder has no audio file either.
    touch(root() / "broken/x.cue", "FILE \"a.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 xx\n");
    // UTF-16 with a byte-order mark and GB 18030
    std::string utf16 = "\xFF\xFE";
    // The loop also visits the literal's closing zero, which the break leaves out. Each ASCII
    // character becomes its own byte followed by a zero byte, which is the little-endian order
    // announced by the mark FF FE.
    for (char c : "FILE \"u.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"Hi\"\nINDEX 01 00:01:00\n") {
        if (c == 0) break;
        utf16 += c;
        utf16 += '\0';
    }
    touch(root() / "utf16/u.flac");
    touch(root() / "utf16/u.flac.cue", utf16);
    touch(root() / "gb/g.flac");
    touch(root() / "gb/g.cue",
          "FILE \"g.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"\xD6\xD0\xCE\xC4\"\nINDEX 01 00:00:00\n");

    const auto result = scan(LibraryScanner(reader_));
    // The sheets that found a file leave no message. The two that did not are listed in path
    // order.
    EXPECT_EQ(result.diagnostics, (std::vector<std::string>{
                                      "CUE parse failed for broken/x.cue: Invalid CUE index: INDEX 01 xx",
                                      "CUE has no matching physical asset: none/x.cue",
                                  }));
    for (const auto* linked : {"exact/album.flac", "case/album.flac", "only/recording.wav"}) {
        SCOPED_TRACE(linked);
        std::vector<const LogicalTrack*> tracks;
        for (const auto& asset : result.assets)
            if (asset.relativePath == linked)
                for (const auto& track : result.logicalTracks)
                    if (track.assetID == asset.id) tracks.push_back(&track);
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_TRUE(tracks[0]->isVirtual);
        // Title, album, year and genre come from the sheet and replace what the reader gave, which
        // was "Title album" and "Album" for album.flac.
        EXPECT_EQ(tracks[0]->title, "One");
        EXPECT_EQ(tracks[0]->performer, "Guest");
        // The second track names no performer, so it takes the one given for the whole sheet, and
        // "Guest" must not carry over from the first.
        EXPECT_EQ(tracks[1]->performer, "Blue Lake");
        EXPECT_EQ(tracks[0]->albumTitle, "Live");
        EXPECT_EQ(tracks[0]->releaseYear, 1999);
        EXPECT_EQ(tracks[0]->genre, "Live");
        EXPECT_EQ(tracks[0]->discNumber, 0);
        EXPECT_EQ(tracks[0]->segmentStartSeconds, 0);
        // Cue times are minutes, seconds and frames at 75 frames a second: 03:25:60 is 3 * 60 + 25
        // + 60 / 75 = 205.8. The first track ends where the second begins, and the last one has no
        // end.
        EXPECT_NEAR(*tracks[0]->segmentEndSeconds, 205.8, 1e-9);
        EXPECT_NEAR(tracks[1]->segmentStartSeconds, 205.8, 1e-9);
        EXPECT_FALSE(tracks[1]->segmentEndSeconds);
    }
    // Unlinked files keep their regular track; virtual tracks come first.
    EXPECT_FALSE(trackOf(result, "exact/other.flac")->isVirtual);
    EXPECT_FALSE(trackOf(result, "none/a.flac")->isVirtual);
    EXPECT_EQ(trackOf(result, "utf16/u.flac")->title, "Hi");
    EXPECT_EQ(trackOf(result, "gb/g.flac")->title, "中文");
    EXPECT_TRUE(result.logicalTracks.front().isVirtual);
    EXPECT_FALSE(result.logicalTracks.back().isVirtual);
    // Three files cut into two tracks, one virtual track each for u.flac and g.flac, and five
    // regular tracks for other.flac, notes.flac, extra.flac and the two files in "none".
    EXPECT_EQ(result.logicalTracks.size(), 2u * 3 + 2 + 5);
}

// The whole path with the real probe tool on files of every container, cue sheet included.
TEST(LibraryScannerRealTool, ScansGeneratedFilesWithFFprobe) {
    TemporaryDirectory dir;
    const auto root = dir / "Music";
    // Accented Latin and Chinese text show that tags outside ASCII pass through the tool unharmed.
    const std::vector<std::pair<std::string, std::string>> tags = {{"title", "Été"}, {"artist", "周杰倫"}};
    testing::makeAudio(root / "a.flac", {.codec = "flac", .tags = tags});
    testing::makeAudio(root / "b.mp3", {.codec = "mp3", .tags = tags});
    testing::makeAudio(root / "c.wav", {.codec = "wav", .tags = tags});
    testing::makeAudio(root / "d.aiff", {.codec = "aiff", .tags = tags});
    testing::makeAudio(root / "e.m4a", {.codec = "alac", .tags = tags});
    // Two seconds long, so that the sheet's second track, which starts at 00:01:00 or one second,
    // lies inside the file.
    testing::makeAudio(root / "live/show.flac", {.codec = "flac", .tags = {}, .seconds = 2});
    testing::writeFile(root / "live/show.cue",
                       "FILE \"show.flac\" WAVE\nTRACK 1 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\nTRACK 2 "
                       "AUDIO\nTITLE \"b\"\nINDEX 01 00:01:00\n");
    ::testing::internal::CaptureStdout();
    // The tool is named without a path, so ffprobe has to be installed where it can be found by
    // name.
    const auto result = LibraryScanner(std::make_shared<FFprobeMetadataReader>("ffprobe")).scan(root, kRoot);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.assets.size(), 6u);
    // Five files with one track each, and two tracks cut from show.flac.
    EXPECT_EQ(result.logicalTracks.size(), 7u);
    EXPECT_TRUE(result.diagnostics.empty());
    // In path order, matching the assets by index. WAV stores its 16-bit samples little-endian and
    // AIFF big-endian, hence the two PCM names.
    const std::string codecs[] = {"flac", "mp3", "pcm_s16le", "pcm_s16be", "alac", "flac"};
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(result.assets[i].technical) << result.assets[i].relativePath;
        EXPECT_EQ(result.assets[i].technical->codec, codecs[i]);
    }
    for (const auto& name : {"a.flac", "b.mp3", "c.wav", "d.aiff", "e.m4a"}) {
        EXPECT_EQ(trackOf(result, name)->title, "Été") << name;
        EXPECT_EQ(trackOf(result, name)->performer, "周杰倫") << name;
    }
}

} // namespace
} // namespace tolvar
