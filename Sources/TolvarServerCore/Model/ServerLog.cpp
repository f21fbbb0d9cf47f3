/*
 * Writes timestamped log lines to the console and to one file per category, and reads the latest
 * lines back. A message is formatted once and the same bytes go to both places. One process-wide
 * state holds the folder and the open descriptors behind a mutex; configure fills it, and until
 * then lines reach the console alone. Reading opens the file anew instead of using the append
 * descriptors.
 */
#include "Model/ServerLog.hpp"

#include "Platform/Date.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/RegularFiles.hpp"
#include "Platform/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tolvar {

namespace {

// The mutex guards both the folder and the descriptors. A category has an entry in handles only
// while its file is open, so a missing entry means that it has no file output.
struct LogState {
    std::mutex lock;
    std::optional<std::filesystem::path> directory;
    std::map<ServerLog::Category, int> handles;

    ~LogState() { closeAll(); }

    // Takes no lock itself: configure calls it with the lock held. Clearing the map keeps closed
    // descriptor numbers from being written to or closed again.
    void closeAll() {
        for (const auto& [category, fd] : handles)
            ::close(fd);
        handles.clear();
    }
};

LogState& state() {
    // Created on first use, which C++ makes thread-safe, and destroyed at normal program exit,
    // when the files are closed.
    static LogState instance;
    return instance;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept only part of the data: if 60 of 100 bytes go out, the next round sends
        // the other 40.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// `lines`: one or more lines, each ending in a line feed.
void writeConsoleLines(std::string_view lines) {
    // One call for the whole text keeps a batch together, as stdio locks the stream for each call.
    // The flush makes lines appear at once even when stdout is a buffered pipe.
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(nullptr);
}

void writeConsole(const std::string& line) {
    std::string withNewline = line;
    withNewline.push_back('\n');
    writeConsoleLines(withNewline);
}

void appendToFile(ServerLog::Category category, std::string_view lines) {
    LogState& s = state();
    // Held during the write as well, so that configure cannot close the descriptor midway and
    // lines of other threads cannot fall inside a batch.
    std::lock_guard guard(s.lock);
    const auto found = s.handles.find(category);
    if (found == s.handles.end()) return;
    writeAll(found->second, lines);
}

} // namespace

std::string_view ServerLog::rawValue(Category category) {
    switch (category) {
    case Category::system: return "system";
    case Category::scan: return "scan";
    case Category::prewarm: return "prewarm";
    case Category::enrichment: return "enrichment";
    case Category::api: return "api";
    case Category::playback: return "playback";
    }
    // Reached only for a value outside the enumerators; having no default label lets the compiler
    // warn when a new category lacks a case.
    return "system";
}

// Inverse of rawValue by exact match: "api" is found, "API" is not.
std::optional<ServerLog::Category> ServerLog::category(std::string_view raw) {
    for (const Category c : kAllCategories)
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

std::string ServerLog::fileName(Category category) { return std::string(rawValue(category)) + ".log"; }

std::string ServerLog::formatLine(Category category, std::string_view message) {
    std::string line = dates::iso8601Seconds(Date::now());
    line.append(" [");
    line.append(text::uppercased(rawValue(category)));
    line.append("] ");
    // Escaping keeps a message on one line; a raw line feed would make recentLines see two
    // entries.
    line.append(text::escapedControlCharacters(message));
    return line;
}

void ServerLog::configure(const std::optional<std::filesystem::path>& logDirectory) {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    // Old descriptors are closed before new ones are stored, so calling this again leaks none.
    // Without a folder, file logging ends here.
    s.closeAll();
    s.directory = logDirectory;
    if (!logDirectory) return;

    // Like the database folder: 0700 at every level created here, an existing folder left as it is.
    try {
        files::createPrivateDirectories(*logDirectory);
    } catch (const std::filesystem::filesystem_error&) {
        return; // no log files then; the console still gets every line
    }
    for (const Category category : kAllCategories) {
        const int fd = files::openPrivateFileForAppending(*logDirectory / fileName(category));
        // A file that cannot be opened costs only its own category the file output.
        if (fd >= 0) s.handles[category] = fd;
    }
}

// Throws for the first category whose path has a problem, with that problem as the message.
// configure does not call this, so the caller has to.
void ServerLog::refuseIrregularFiles(const std::filesystem::path& logDirectory) {
    for (const Category category : kAllCategories)
        if (const auto problem = files::irregularFileProblem(logDirectory / fileName(category)))
            throw std::runtime_error(*problem);
}

void ServerLog::log(Category category, std::string_view message) {
    std::string line = formatLine(category, message);
    line.push_back('\n');
    writeConsoleLines(line);
    appendToFile(category, line);
}

// Joins the messages into one write per destination, so a batch stays together. Each line still
// gets its own time stamp.
void ServerLog::logLines(Category category, const std::vector<std::string>& messages) {
    if (messages.empty()) return;
    std::string lines;
    for (const auto& message : messages) {
        lines += formatLine(category, message);
        lines.push_back('\n');
    }
    writeConsoleLines(lines);
    appendToFile(category, lines);
}

// Leaves the file untouched, so recentLines does not return these lines.
void ServerLog::consoleOnly(Category category, std::string_view message) {
    writeConsole(formatLine(category, message));
}

std::vector<std::string> ServerLog::recentLines(Category category, int limit) {
    std::optional<std::filesystem::path> directory;
    {
        // Only the folder is copied under the lock; reading the file afterwards does not hold up
        // threads that are logging.
        LogState& s = state();
        std::lock_guard guard(s.lock);
        directory = s.directory;
    }
    if (!directory) return {};

    const auto path = *directory / fileName(category);
    const int fd = files::openRegularFileForReading(path);
    if (fd < 0) return {};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Limits the read to the tail: a file of 100000 bytes is read from offset 34464. An empty file
    // or a failed seek starts at 0.
    const off_t start = size > 0 ? size - std::min<off_t>(size, 65536) : 0;
    ::lseek(fd, start, SEEK_SET);
    std::string bytes;
    char buffer[16384];
    // Reads to the end of the file rather than to the measured size, so lines appended meanwhile
    // are included.
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            ::close(fd);
            return {};
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (bytes.empty() || !text::isValidUTF8(bytes)) return {};

    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        std::size_t end = bytes.find('\n', begin);
        // A last line without a line feed runs to the end of the data. Empty lines are skipped:
        // "a\n\nb" gives "a" and "b".
        if (end == std::string::npos) end = bytes.size();
        if (end > begin) lines.emplace_back(bytes.substr(begin, end - begin));
        begin = end + 1;
    }
    // A limit of 0 or less counts as 1, and 1000 counts as 200. With 250 lines and a limit of 100,
    // the oldest 150 are erased and the rest stay oldest first.
    const std::size_t wanted = static_cast<std::size_t>(std::clamp(limit, 1, 200));
    if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(wanted));
    return lines;
}

} // namespace tolvar
