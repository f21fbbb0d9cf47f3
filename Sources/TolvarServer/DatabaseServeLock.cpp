#include "DatabaseServeLock.hpp"

#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

namespace tolvar {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryInterval = std::chrono::milliseconds(50);

// The process id the holder wrote, or nothing while it has not written it yet.
std::string holderOf(int descriptor) {
    char buffer[32];
    const auto count = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
    if (count <= 0) return {};
    std::string_view text(buffer, static_cast<std::size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return std::string(text);
}

void recordHolder(int descriptor) {
    const auto text = std::to_string(::getpid()) + "\n";
    // A file opened for reading only (another user's) keeps what it holds; the lock still counts.
    if (::ftruncate(descriptor, 0) != 0) return;
    if (::pwrite(descriptor, text.data(), text.size(), 0) < 0) return;
}

} // namespace

DatabaseServeLock::AlreadyServed::AlreadyServed(const std::string& holder)
    : std::runtime_error(holder.empty() ? "This library database is already served by another process"
                                        : "This library database is already served by process " + holder) {}

std::filesystem::path DatabaseServeLock::lockFile(const std::filesystem::path& databasePath) {
    auto file = std::filesystem::weakly_canonical(std::filesystem::absolute(databasePath));
    file += ".lock";
    return file;
}

std::unique_ptr<DatabaseServeLock> DatabaseServeLock::acquire(const std::filesystem::path& databasePath,
                                                              std::chrono::milliseconds wait) {
    std::error_code error;
    // Not a database at all: the store's own open says so, and no file is made beside a folder.
    if (std::filesystem::is_directory(databasePath, error)) return nullptr;
    const auto file = lockFile(databasePath);
    files::createPrivateDirectories(file.parent_path());

    int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT) return nullptr;
        throw std::system_error(errno, std::generic_category(),
                                "Cannot lock the library database: " + file.string());
    }
    std::unique_ptr<DatabaseServeLock> lock(new DatabaseServeLock(descriptor));

    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot lock the library database: " + file.string());
        if (Clock::now() >= deadline) {
            // The holder writes its id right after it took the lock: give it a moment to do so.
            auto holder = holderOf(descriptor);
            for (int attempt = 0; holder.empty() && attempt < 20; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                holder = holderOf(descriptor);
            }
            throw AlreadyServed(holder);
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    recordHolder(descriptor);
    return lock;
}

DatabaseServeLock::~DatabaseServeLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace tolvar
