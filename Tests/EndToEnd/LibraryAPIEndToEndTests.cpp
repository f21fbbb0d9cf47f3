// A new user's first session with the library and administration API against the real server: the
// scenario itself is a Python client (http.client), run here against this build's tolvar-server.

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using testing::serverBinary;
using testing::TemporaryDirectory;

const fs::path kRepository = TOLVAR_SOURCE_DIR;

TEST(LibraryAPIEndToEndTest, SyncBrowseRescanAndAdministerAsANewUser) {
    TemporaryDirectory work;
    const auto result =
        runProgram("/usr/bin/python3", {(kRepository / "Tests/EndToEnd/library_api_scenario.py").string(),
                                        serverBinary(), kRepository.string(), work.path().string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << "\n" << result.standardOutput;
}

// Rescans against the real server: overlapping roots, disc order, progress, unread files, a cover
// added later, and the root unplugged part-way through a rescan.
TEST(LibraryAPIEndToEndTest, RescansKeepTheLibraryAndAnswerWhatHappened) {
    TemporaryDirectory work;
    const auto result =
        runProgram("/usr/bin/python3", {(kRepository / "Tests/EndToEnd/rescan_safety_scenario.py").string(),
                                        serverBinary(), kRepository.string(), work.path().string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << "\n" << result.standardOutput;
}

// Covers against the real server: a two-disc album's cover beside its disc folders, and cover changes
// made while music plays, picked up once it has stopped.
TEST(LibraryAPIEndToEndTest, CoversOfDiscFoldersAndOfRescansDuringPlaybackAreShown) {
    TemporaryDirectory work;
    const auto result =
        runProgram("/usr/bin/python3", {(kRepository / "Tests/EndToEnd/cover_rescan_scenario.py").string(),
                                        serverBinary(), kRepository.string(), work.path().string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << "\n" << result.standardOutput;
}

// A two-disc album in disc folders whose files carry no disc tag plays disc by disc, also after the
// rescan of a library an earlier version stored.
TEST(LibraryAPIEndToEndTest, DiscFoldersNumberTracksWithoutDiscTags) {
    TemporaryDirectory work;
    const auto result =
        runProgram("/usr/bin/python3", {(kRepository / "Tests/EndToEnd/disc_folders_scenario.py").string(),
                                        serverBinary(), kRepository.string(), work.path().string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << "\n" << result.standardOutput;
}

// A database the server cannot write: said at start-up, and a rescan or a pairing is refused, saying so.
TEST(LibraryAPIEndToEndTest, ReadOnlyDatabaseIsSaidAndRefusesARescan) {
    TemporaryDirectory work;
    const auto result = runProgram("/usr/bin/python3",
                                   {(kRepository / "Tests/EndToEnd/read_only_database_scenario.py").string(),
                                    serverBinary(), work.path().string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << "\n" << result.standardOutput;
}

} // namespace
} // namespace tolvar
