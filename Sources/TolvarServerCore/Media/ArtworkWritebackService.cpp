/*
 * Replaces a folder's cover image in one step: the write gate is asked first, then the bytes go to
 * a new file beside the target, are synced, and are renamed over it. Helpers turn failed system
 * calls into filesystem_error, and write() removes the temporary file before it passes an error
 * on. Sync, close and rename must keep this order, since the rename is what makes the new bytes
 * visible.
 */
#include "Media/ArtworkWritebackService.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvar {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeWholeFile(const std::filesystem::path& path, const std::string& data) {
    // O_EXCL makes the call fail when the name is already taken, so the bytes never go into an
    // existing file or through a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("Cannot create the cover file", path, errno);
    std::size_t written = 0;
    while (written < data.size()) {
        const auto count = ::write(fd, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than offered, so the loop goes on from `written`. A result
        // of 0 would repeat forever and is reported as EIO.
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            ::close(fd);
            fail("Cannot write the cover file", path, error);
        }
        written += static_cast<std::size_t>(count);
    }
    // On disk before the rename, so a crash never leaves an empty cover under the final name.
    if (::fsync(fd) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        fail("Cannot write the cover file", path, error);
    }
    if (::close(fd) != 0) fail("Cannot write the cover file", path, errno);
}

} // namespace

ArtworkWritebackService::Error::Error(Code code)
    : std::runtime_error(code == Code::emptyArtwork ? "Artwork data is empty."
                                                    : "No source assets are available."),
      code_(code) {}

// `store` is copied into the resolver, not moved, as the gate may still be built from it.
ArtworkWritebackService::ArtworkWritebackService(std::shared_ptr<SQLiteLibraryStore> store,
                                                 std::optional<OriginalFileWritePolicy> policy)
    : resolver_(store), policy_(policy ? std::move(*policy) : OriginalFileWritePolicy(store)) {}

ArtworkWritebackService::ArtworkWritebackService(AssetFileResolver resolver, OriginalFileWritePolicy policy)
    : resolver_(std::move(resolver)), policy_(std::move(policy)) {}

std::set<UUID>
ArtworkWritebackService::write(const std::vector<UUID>& assetIDs, const std::string& jpegData,
                               const std::optional<OriginalFileWriteAuthorization>& authorization) {
    policy_.require(authorization);
    if (jpegData.empty()) throw Error(Error::Code::emptyArtwork);
    if (assetIDs.empty()) throw Error(Error::Code::noAssets);
    // The first asset alone decides the folder; the other IDs are not looked at.
    const auto resolved = resolver_.resolve(assetIDs.front());

    const auto folder = resolved.url.parent_path();
    const auto target = folder / kCoverFileName;
    const auto temporary = folder / (std::string(kTemporaryPrefix) + UUID::random().uuidString() + ".jpg");
    try {
        writeWholeFile(temporary, jpegData);
        // rename(2) replaces an existing cover in one step and fails on a folder of that name.
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            fail("Cannot move the cover file", target, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    return {resolved.asset.rootID};
}

} // namespace tolvar
