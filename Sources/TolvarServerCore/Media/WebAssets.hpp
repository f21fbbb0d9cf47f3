#pragma once

#include "HTTP/PrivateAPIRecords.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// The web player's five page files, served by fixed paths to GET and HEAD without a token. Each
// file is held once, shared by every reply that sends it, and read again when it changes on disk.
// Any thread: the resource folder is chosen once per process, the held files are behind a mutex.
namespace tolvar::WebAssets {

inline constexpr std::string_view kBundleName = "TolvarServer_TolvarServerCore.bundle";

// The page file reply for `path`, or nothing when the method is not exactly GET or HEAD or the path
// is not one of the page paths (the router then goes on with its next gate). A GET's bytes are the
// reply's sharedBody. A file that cannot be read answers 500 "Web interface is unavailable.".
std::optional<PrivateAPIResponse> response(std::string_view path, std::string_view method);

// The same, from a given resource folder.
std::optional<PrivateAPIResponse> response(std::string_view path, std::string_view method,
                                           const std::optional<std::filesystem::path>& resourceFolder);

// The bundle beside the running program, else under "../share/tolvar/" from its folder; nothing when
// neither exists. Decided once per process.
const std::optional<std::filesystem::path>& resourceFolder();

} // namespace tolvar::WebAssets
