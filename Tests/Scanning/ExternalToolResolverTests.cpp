/*
 * Checks where ExternalToolResolver finds a command line tool, and how long
 * ExternalProcessLifecycle waits for a child process. The resolver tests create small scripts in
 * temporary folders and pass the environment as a map, so that most of them do not depend on the
 * variables of the test process. One test does change the real environment, and another the
 * working directory; both put the old value back before they compare results. The last test starts
 * real sleep processes and measures elapsed time on a steady clock.
 */
#include "Scanning/ExternalToolResolver.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace tolvar {
namespace {

using testing::TemporaryDirectory;

// The mode is set with chmod after writing, so it does not depend on the umask. With executable
// false the file exists with mode 0644, which lets a test tell "not executable" from "not there".
void makeTool(const std::filesystem::path& path, bool executable = true) {
    std::filesystem::create_directories(path.parent_path());
    testing::writeFile(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(ExternalToolResolver, SearchOrder) {
    TemporaryDirectory dir;
    makeTool(dir / "tools/probe-x");
    makeTool(dir / "path1/probe-x");
    makeTool(dir / "path2/probe-y");
    makeTool(dir / "path1/probe-z", false);
    makeTool(dir / "path2/probe-z");
    // The folder name contains a colon, the separator of PATH, to show that the tools variable is
    // taken as one folder and not split.
    makeTool(dir / "a:b/probe-w");
    const auto tools = (dir / "tools").string();
    const auto path1 = (dir / "path1").string();
    const auto path2 = (dir / "path2").string();

    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* tool;
        std::optional<std::filesystem::path> expected;
    };
    // For probe-z the first PATH folder holds a file without execute permission, and the search
    // must go on to the second one instead of ending there. The last case passes an empty map and
    // still expects a system tool.
    const Case cases[] = {
        {"tools folder first",
         {{"TOLVAR_MEDIA_TOOLS_PATH", tools}, {"PATH", path1}},
         "probe-x",
         dir / "tools/probe-x"},
        {"empty tools folder ignored",
         {{"TOLVAR_MEDIA_TOOLS_PATH", ""}, {"PATH", path1}},
         "probe-x",
         dir / "path1/probe-x"},
        {"PATH order, empty pieces dropped",
         {{"PATH", path1 + "::" + path2}},
         "probe-y",
         dir / "path2/probe-y"},
        {"not executable skipped", {{"PATH", path1 + ":" + path2}}, "probe-z", dir / "path2/probe-z"},
        {"tools folder taken whole",
         {{"TOLVAR_MEDIA_TOOLS_PATH", (dir / "a:b").string()}},
         "probe-w",
         dir / "a:b/probe-w"},
        {"nothing found", {{"PATH", path1}}, "probe-none", std::nullopt},
        {"no PATH still searches the fixed folders", {}, "sh", std::filesystem::path("/usr/bin/sh")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExternalToolResolver::executableURL(c.tool, c.environment), c.expected);
    }
}

TEST(ExternalToolResolver, ThisProcessEnvironmentIsSearchedInTheSameOrder) {
    TemporaryDirectory dir;
    makeTool(dir / "tools/probe-env");
    makeTool(dir / "path/probe-env");
    makeTool(dir / "path/probe-path-only");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    const auto previousPath = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", (dir / "path").c_str(), 1);
    ::setenv("TOLVAR_MEDIA_TOOLS_PATH", (dir / "tools").c_str(), 1);
    const auto fromTools = ExternalToolResolver::executableURL("probe-env");
    const auto fromPath = ExternalToolResolver::executableURL("probe-path-only");
    ::unsetenv("TOLVAR_MEDIA_TOOLS_PATH");
    // The same tool exists in both folders, so removing the variable must change the answer from
    // the tools folder to the PATH folder.
    const auto withoutTools = ExternalToolResolver::executableURL("probe-env");
    ::setenv("PATH", previousPath.c_str(), 1);
    EXPECT_EQ(fromTools, dir / "tools/probe-env");
    EXPECT_EQ(fromPath, dir / "path/probe-path-only");
    EXPECT_EQ(withoutTools, dir / "path/probe-env") << "a changed environment counts at the next call";
}

TEST(ExternalToolResolver, RelativePathEntriesAreNeverSearched) {
    TemporaryDirectory dir;
    makeTool(dir / "rel/probe-rel");
    const auto previous = std::filesystem::current_path();
    // From this folder the entry "rel" would lead straight to the tool, so an empty result shows
    // that the entry was refused, not that the file was missing.
    std::filesystem::current_path(dir.path());
    const auto found = ExternalToolResolver::executableURL("probe-rel", {{"PATH", "rel:."}});
    const auto explicitPath = ExternalToolResolver::executableURL("./rel/probe-rel", {});
    // Restored before the checks, so that the failing ASSERT below cannot leave later tests in a
    // folder that is about to be deleted.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(found);
    // A name with a slash is a path of its own, never searched, made absolute.
    ASSERT_TRUE(explicitPath);
    // The working directory can read back with symbolic links resolved, so the temporary folder is
    // made canonical before comparing.
    EXPECT_EQ(*explicitPath, std::filesystem::canonical(dir.path()) / "rel/probe-rel");
}

TEST(ExternalToolResolver, ExplicitPaths) {
    TemporaryDirectory dir;
    makeTool(dir / "x/probe");
    makeTool(dir / "x/plain", false);
    EXPECT_EQ(ExternalToolResolver::executableURL((dir / "x/probe").string(), {}), dir / "x/probe");
    EXPECT_FALSE(ExternalToolResolver::executableURL((dir / "x/plain").string(), {}));
    // A folder usually has execute permission too, so the permission alone must not make it count
    // as a tool.
    EXPECT_FALSE(ExternalToolResolver::executableURL((dir / "x").string(), {}));
    // A path is never searched for, even when the name exists in the search folders.
    EXPECT_FALSE(ExternalToolResolver::executableURL("/nonexistent/sh", {{"PATH", "/usr/bin"}}));
}

TEST(ExternalProcessLifecycle, WaitsUntilExitOrDeadline) {
    using Clock = std::chrono::steady_clock;
    auto quick = ChildProcess::launch("/bin/sleep", {"0.35"});
    auto start = Clock::now();
    EXPECT_TRUE(ExternalProcessLifecycle::waitsForExit(*quick, 5, 0.1));
    // The child ends after 350 ms, and the wait must notice that within another 100 ms instead of
    // using up its 5 second limit.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(450));

    auto slow = ChildProcess::launch("/bin/sleep", {"10"});
    start = Clock::now();
    EXPECT_FALSE(ExternalProcessLifecycle::waitsForExit(*slow, 0.3, 0.1));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    // With a limit of zero, a child that is still running gives false.
    EXPECT_FALSE(ExternalProcessLifecycle::waitsForExit(*slow, 0, 0.1));
}

} // namespace
} // namespace tolvar
