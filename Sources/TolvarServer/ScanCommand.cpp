#include "Commands.hpp"

#include "Scanning/AudioMetadataReader.hpp"
#include "Scanning/LibraryScanner.hpp"

#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tolvar::commands {

void scan(const std::string& folder, const std::optional<std::string>& databasePath) {
    if (databasePath) throw std::runtime_error("Scanning into a database is not available yet.");

    // Without a database nothing is stored: the folder is scanned as a new root and the counts printed.
    const LibraryScanner scanner(std::make_shared<FFprobeMetadataReader>("ffprobe"));
    const auto result = scanner.scanIncremental(std::filesystem::absolute(folder), UUID::random(),
                                                std::nullopt, std::numeric_limits<std::int64_t>::max(), 6);
    printLine("assets=" + std::to_string(result.assets.size()) +
              " cueLogicalTracks=" + std::to_string(result.logicalTracks.size()) +
              " diagnostics=" + std::to_string(result.diagnostics.size()));
}

} // namespace tolvar::commands
