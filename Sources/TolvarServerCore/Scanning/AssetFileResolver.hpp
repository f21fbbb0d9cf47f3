#pragma once

#include "Model/LibraryModels.hpp"
#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvar {

class SQLiteLibraryStore;

// An asset's file, checked to lie inside its root, with its size and time as they are now.
// Any thread (plain value).
struct ResolvedAsset {
    PhysicalAsset asset;       // as stored
    std::filesystem::path url; // absolute and standardised
    std::int64_t byteCount = 0;
    Date modificationDate = Date::distantPast();

    friend bool operator==(const ResolvedAsset&, const ResolvedAsset&) = default;
};

// Turns an asset identifier into a file that may be read. Both the written paths and the real paths
// (symbolic links resolved) of the file and its root are compared, so neither a "../" in a stored
// path nor a link inside the root can reach a file outside it.
// Any thread: keeps only the store, looks everything up afresh on every call.
class AssetFileResolver {
public:
    // Any thread (plain value).
    class ResolverError : public std::runtime_error {
    public:
        enum class Code { notFound, rootUnavailable, invalidPath };
        explicit ResolverError(Code code);
        Code code() const noexcept { return code_; }
        friend bool operator==(const ResolverError& a, const ResolverError& b) { return a.code_ == b.code_; }

    private:
        Code code_;
    };

    explicit AssetFileResolver(std::shared_ptr<SQLiteLibraryStore> store);

    // Throws ResolverError, StoreError from the look-ups, or std::filesystem::filesystem_error when
    // the file's properties cannot be read (a deleted file, an unmounted root).
    ResolvedAsset resolve(const UUID& assetID) const;

private:
    std::shared_ptr<SQLiteLibraryStore> store_;
};

} // namespace tolvar
