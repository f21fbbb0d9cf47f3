#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// The log of the whole core library. Every line goes to standard output and, once a folder is
// configured, is appended to one file per category there ("logs" beside the database).
// Any thread: one process-wide lock guards the folder and the open files; standard output is
// written outside it.
class ServerLog {
public:
    enum class Category { system, scan, prewarm, enrichment, api, playback };

    static constexpr Category kAllCategories[] = {Category::system,     Category::scan, Category::prewarm,
                                                  Category::enrichment, Category::api,  Category::playback};

    static std::string_view rawValue(Category category);
    static std::optional<Category> category(std::string_view rawValue);
    // "system.log", "scan.log", ...
    static std::string fileName(Category category);

    // Points the log at a folder (created with its parents, mode 0700, when missing) or, with
    // nothing, at standard output only. Never fails: a file that cannot be opened only loses its
    // file output.
    static void configure(const std::optional<std::filesystem::path>& logDirectory);
    // For a start that is to log into `logDirectory`: throws std::runtime_error "<file> is not a
    // regular file (a FIFO)" for the first category file there that is a FIFO, socket or device,
    // which configure() would have to leave out. Nothing when the folder is missing.
    static void refuseIrregularFiles(const std::filesystem::path& logDirectory);

    // Writes "2024-03-05T18:07:42Z [SYSTEM] message". Control characters in the message are
    // escaped, so no outside text (a path, a tag, a request) can start a line of its own.
    static void log(Category category, std::string_view message);
    // Several lines of one category, as log() would write them one after another, in one write to
    // standard output and one to the file: for callers that collect lines under load.
    static void logLines(Category category, const std::vector<std::string>& messages);

    // A line for standard output only, in the same format: for secrets such as the pairing code,
    // which must never reach a log file or the recent-lines reader.
    static void consoleOnly(Category category, std::string_view message);

    // The last lines of a category's file, oldest first; the limit is clamped to 1...200 and at
    // most the file's last 65,536 bytes are read. Empty on every failure.
    static std::vector<std::string> recentLines(Category category, int limit);

    // The formatted line without its line feed; exposed for tests and the console parser.
    static std::string formatLine(Category category, std::string_view message);
};

} // namespace tolvar
