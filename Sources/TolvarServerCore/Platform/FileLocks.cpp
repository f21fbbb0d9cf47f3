#include "Platform/FileLocks.hpp"

#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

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

} // namespace tolvar::files
