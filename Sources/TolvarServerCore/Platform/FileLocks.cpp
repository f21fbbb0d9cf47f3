#include "Platform/FileLocks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvar::files {

std::vector<pid_t> flockHolders(const struct stat& file) {
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%ju", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<std::uintmax_t>(file.st_ino));
    std::vector<pid_t> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953147 0 EOF"; a waiter's line reads "1: -> FLOCK ...".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind >> mode >> access >> pid >> device;
        if (kind != "FLOCK" || device != where || pid.empty() ||
            pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        try {
            // 0: a holder that the kernel does not show in this namespace (older kernels).
            if (const auto holder = std::stol(pid); holder > 0) holders.push_back(static_cast<pid_t>(holder));
        } catch (const std::exception&) {
        }
    }
    return holders;
}

namespace {

// Far beyond the bytes SQLite locks (from 1 GiB on in a database, from 120 in its -shm) and beyond
// any file it makes: marks never meet its locks.
constexpr std::uint64_t kMarkBase = std::uint64_t(1) << 40;

} // namespace

// The files this process holds open for marks, by device and inode. Guarded by `mutex`.
class MarkedFileRegistry {
public:
    static MarkedFileRegistry& shared() {
        static auto* registry = new MarkedFileRegistry();
        return *registry;
    }

    std::shared_ptr<MarkedFile> open(const std::filesystem::path& path) {
        // A file this process holds already is found by what the path names, before any descriptor
        // is opened: a store opened again and again beside one that is held adds none.
        if (struct stat named {}; ::stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
            std::lock_guard guard(mutex);
            const auto found = files.find({named.st_dev, named.st_ino});
            if (found != files.end())
                if (auto held = found->second.lock()) return held;
        }
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (descriptor < 0) return nullptr;
        struct stat status {};
        const bool unknown = ::fstat(descriptor, &status) != 0;
        if (unknown || !S_ISREG(status.st_mode)) {
            const int error = unknown ? errno : EINVAL;
            // No lock of this process can be on a file that is no regular file.
            ::close(descriptor);
            errno = error;
            return nullptr;
        }
        const std::pair<std::uint64_t, std::uint64_t> key{status.st_dev, status.st_ino};
        std::lock_guard guard(mutex);
        if (auto held = files[key].lock()) {
            // Another thread opened it meanwhile. Closing this descriptor now would drop the locks
            // this process holds on the file.
            std::lock_guard keep(held->mutex_);
            held->laterDescriptors_.push_back(descriptor);
            return held;
        }
        std::shared_ptr<MarkedFile> file(new MarkedFile(descriptor, key.first, key.second), [this](MarkedFile* f) {
            std::lock_guard released(mutex);
            const auto found = files.find({f->device_, f->inode_});
            if (found != files.end() && found->second.expired()) files.erase(found);
            delete f;
        });
        files[key] = file;
        return file;
    }

    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<MarkedFile>> files;
};

std::shared_ptr<MarkedFile> MarkedFile::open(const std::filesystem::path& path) {
    return MarkedFileRegistry::shared().open(path);
}

MarkedFile::~MarkedFile() {
    for (const int descriptor : laterDescriptors_)
        ::close(descriptor);
    ::close(descriptor_);
}

bool MarkedFile::isAt(const std::filesystem::path& path) const {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

bool MarkedFile::mark(std::uint64_t mark) {
    mark %= kMarkSpan;
    std::lock_guard lock(mutex_);
    if (const auto held = marks_.find(mark); held != marks_.end()) {
        ++held->second;
        return true;
    }
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(kMarkBase + mark);
    range.l_len = 1;
    while (::fcntl(descriptor_, F_OFD_SETLK, &range) != 0)
        if (errno != EINTR) return false;
    marks_[mark] = 1;
    return true;
}

void MarkedFile::unmark(std::uint64_t mark) {
    mark %= kMarkSpan;
    std::lock_guard lock(mutex_);
    const auto held = marks_.find(mark);
    if (held == marks_.end() || --held->second > 0) return;
    marks_.erase(held);
    struct flock range {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(kMarkBase + mark);
    range.l_len = 1;
    ::fcntl(descriptor_, F_OFD_SETLK, &range);
}

bool MarkedFile::lockedWithin(std::uint64_t first, std::uint64_t last) const {
    if (first > last) return false;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(kMarkBase + first);
    range.l_len = static_cast<off_t>(last - first + 1);
    // A system that cannot tell refuses nothing.
    if (::fcntl(descriptor_, F_OFD_GETLK, &range) != 0) return false;
    return range.l_type != F_UNLCK;
}

bool MarkedFile::markedOtherThan(std::vector<std::uint64_t> except) {
    for (auto& mark : except)
        mark %= kMarkSpan;
    std::sort(except.begin(), except.end());
    {
        // This process's own marks: a lock never conflicts with another of its own open description.
        std::lock_guard lock(mutex_);
        for (const auto& [mark, holders] : marks_)
            if (!std::binary_search(except.begin(), except.end(), mark)) return true;
    }
    std::uint64_t first = 0;
    for (const auto mark : except) {
        if (mark > first && lockedWithin(first, mark - 1)) return true;
        first = mark + 1;
    }
    return lockedWithin(first, kMarkSpan - 1);
}

bool MarkedFile::markHeld(std::uint64_t mark, bool byThisProcessToo) {
    mark %= kMarkSpan;
    if (byThisProcessToo) {
        std::lock_guard lock(mutex_);
        if (marks_.count(mark) > 0) return true;
    }
    return lockedWithin(mark, mark);
}

bool MarkedFile::marked() const { return lockedWithin(0, kMarkSpan - 1); }

void MarkedFile::holdShared() {
    while (::flock(descriptor_, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
    }
}

std::uint64_t markFor(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash % MarkedFile::kMarkSpan;
}

} // namespace tolvar::files
