#include "Platform/FileIdentity.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::TemporaryDirectory;

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A new private file is the owner's alone whatever the umask, and nothing already in its place is
// reused: not a file, and not a link that would lead the write elsewhere.
TEST(PrivateFilesTest, ANewFileIsTheOwnersAndNothingInItsPlaceIsUsed) {
    TemporaryDirectory folder;
    const auto previousMask = ::umask(0);
    const int created = files::createPrivateFile(folder / "new");
    ::umask(previousMask);
    ASSERT_GE(created, 0);
    EXPECT_EQ(::write(created, "x", 1), 1);
    ::close(created);
    EXPECT_EQ(modeOf(folder / "new"), 0600u);

    fs::create_symlink(folder / "elsewhere", folder / "link");
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(files::createPrivateFile(folder / name), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(tolvar::testing::readFile(folder / "new"), "x");
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

// Each way a file can change under a path that was read shows in its identity, even when the size and
// modification time are put back as they were.
TEST(FileIdentityTest, EveryChangeUnderAPathShows) {
    TemporaryDirectory folder;
    const auto file = folder / "file";
    const auto keepTimes = [&](const std::function<void()>& change) {
        struct stat before {};
        ::stat(file.c_str(), &before);
        change();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    } const cases[] = {
        {"rewritten in place", [&] { keepTimes([&] { tolvar::testing::writeFile(file, "efgh"); }); }},
        {"mode", [&] { fs::permissions(file, fs::perms::owner_read); }},
        {"another link", [&] { fs::create_hard_link(file, folder / "other"); }},
        {"replaced by a rename",
         [&] {
             tolvar::testing::writeFile(folder / "new", "abcd");
             keepTimes([&] { fs::rename(folder / "new", file); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(file, ignored);
        fs::remove(folder / "other", ignored);
        tolvar::testing::writeFile(file, "abcd");
        const auto read = files::identityOf(file);
        ASSERT_TRUE(read);
        EXPECT_EQ(files::identityOf(file), read);
        c.change();
        EXPECT_NE(files::identityOf(file), read);
        EXPECT_EQ(files::identityOf(file)->size, 4);
    }

    EXPECT_TRUE(files::identityOf(folder.path()));
    EXPECT_FALSE(files::regularFileIdentityOf(folder.path()));
    EXPECT_EQ(files::regularFileIdentityOf(file), files::identityOf(file));
    errno = 0;
    EXPECT_FALSE(files::identityOf(folder / "missing"));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace tolvar
