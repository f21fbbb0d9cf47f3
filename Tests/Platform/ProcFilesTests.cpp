// The tests' reader of /proc, which tests use to look at other processes: servers, tools, children.

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tolvar {
namespace {

// A process that ended between the open of one of its files and the read used to throw out of the
// reader ("No such process"), and out of a destructor that looked for leftover tools that was the end
// of the whole test program. It is only a process that is gone.
TEST(ProcFiles, AProcessThatEndsWhileItIsReadIsSkipped) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto cmdline = "/proc/" + std::to_string(child) + "/cmdline";
    const int opened = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(opened, 0);
    // A fork of this program: its command line is this program's.
    const auto running = testing::readProcFile(cmdline);
    EXPECT_NE(running.value_or(""), "");
    EXPECT_EQ(running, testing::readProcFile("/proc/self/cmdline"));

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The file as opened before the end, reached again through the descriptor.
    EXPECT_EQ(testing::readProcFile("/proc/self/fd/" + std::to_string(opened)), std::nullopt);
    EXPECT_EQ(testing::readProcFile(cmdline), std::nullopt);
    ::close(opened);
}

} // namespace
} // namespace tolvar
