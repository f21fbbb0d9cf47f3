#include "Media/WebTranscodeCache.hpp"

#include "Platform/ChildProcess.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Scanning/ExternalToolResolver.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

namespace tolvar {

namespace fs = std::filesystem;

std::int64_t wholeSeconds(Date date) { return static_cast<std::int64_t>(std::trunc(date.secondsSince1970)); }

std::string webTranscodeETagPrefix(WebOutput kind, std::optional<int> bitrate, const UUID& assetID) {
    return "web-" + std::string(kind.rawValue()) + "-" + std::to_string(bitrate.value_or(0)) + "-" +
           assetID.uuidString();
}

namespace {

// The listener only sets a flag when a client goes away: a waiting or running file conversion looks
// at it this often.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(100);

// Earlier versions left the cached files readable by all (0644): each regular file of ours in
// `folder` keeps only its owner's bits. Judged on the open file, so a link or FIFO put in a file's
// place is neither followed nor waited on.
void closeFilesToOthers(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat file {};
        if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid() &&
            (file.st_mode & 077) != 0)
            ::fchmod(fd, file.st_mode & 0700);
        ::close(fd);
    }
}

std::optional<std::int64_t> sampleRateOf(const ResolvedAsset& source) {
    if (!source.asset.technical) return std::nullopt;
    return source.asset.technical->sampleRate;
}

std::optional<std::int64_t> channelsOf(const ResolvedAsset& source) {
    if (!source.asset.technical) return std::nullopt;
    return source.asset.technical->channels;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The cache holds the library's audio: like everything else beside the database, its folder and files
// are the user's alone, whatever the process's umask.
void createPrivateFolder(const fs::path& directory) { files::createPrivateDirectories(directory); }

// A new empty file of mode 0600; false when it cannot be made.
bool createPrivateFile(const fs::path& file) {
    const int descriptor = files::createPrivateFile(file);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

// Opened for writing as a new file of mode 0600; nothing when it cannot be made.
std::FILE* openPrivateFile(const fs::path& file) {
    const int descriptor = files::createPrivateFile(file);
    if (descriptor < 0) return nullptr;
    std::FILE* handle = ::fdopen(descriptor, "wb");
    if (handle == nullptr) ::close(descriptor);
    return handle;
}

std::optional<fs::path> ffmpegLocation() {
    return ExternalToolResolver::executableURL("ffmpeg", processEnvironment());
}

// Shared by a live stream's worker and its cancel handler. The worker alone touches the copy's
// file once it runs.
struct StreamCacheState {
    // The copy takes its room in the cache in steps of this size.
    static constexpr std::uint64_t kCopyStep = 1 << 20;

    std::mutex mutex; // guards `process`
    std::unique_ptr<ChildProcess> process;
    std::atomic<bool> cancelled{false};
    std::FILE* handle = nullptr;
    std::optional<fs::path> temporary;
    std::optional<fs::path> target;
    bool copyFailed = false;
    std::shared_ptr<TranscodeCacheBudget> budget;
    std::uint64_t written = 0;
    std::uint64_t reserved = 0;

    ~StreamCacheState() { releaseRoom(); }

    void cancel() {
        cancelled = true;
        std::lock_guard lock(mutex);
        if (process) process->terminate(std::chrono::duration<double>(WebTranscodeCache::kTerminationGrace));
    }

    void closeHandle() {
        if (handle == nullptr) return;
        if (std::fclose(handle) != 0) copyFailed = true;
        handle = nullptr;
    }

    // A copy that is not to become the cached file: its file goes and its room in the cache is freed.
    void discardCopy() {
        closeHandle();
        if (temporary) removeQuietly(*temporary);
        releaseRoom();
    }

    // A short copy must never become the cached file: copying stops and the copy goes at once.
    void dropCopy() {
        copyFailed = true;
        discardCopy();
    }

    void releaseRoom() {
        if (budget && reserved > 0) budget->releaseCopy(reserved);
        reserved = 0;
    }

    void append(const char* bytes, std::size_t count) {
        if (handle == nullptr) return;
        if (written + count > reserved) {
            const std::uint64_t missing = written + count - reserved;
            const std::uint64_t step = (missing + kCopyStep - 1) / kCopyStep * kCopyStep;
            if (!budget || !budget->reserveCopy(step)) {
                dropCopy();
                return;
            }
            reserved += step;
        }
        if (std::fwrite(bytes, 1, count, handle) != count) {
            dropCopy();
            return;
        }
        written += count;
    }
};

void runLiveStream(const fs::path& tool, std::vector<std::string> arguments,
                   const std::shared_ptr<StreamCacheState>& state,
                   const std::shared_ptr<PrivateAPIChunkSink>& sink, TranscodeCacheBudget& budget) {
    ChildProcess* process = nullptr;
    try {
        auto launched = ChildProcess::launch(tool.string(), arguments, {.streamsOutput = true});
        std::lock_guard lock(state->mutex);
        state->process = std::move(launched);
        process = state->process.get();
    } catch (const std::exception&) {
        state->discardCopy();
        sink->abort();
        return;
    }
    const auto grace = std::chrono::duration<double>(WebTranscodeCache::kTerminationGrace);
    // A cancel that came before the process existed had nothing to terminate.
    if (state->cancelled) process->terminate(grace);

    std::string buffer(WebTranscodeCache::kStreamBlockSize, '\0');
    bool readFailed = false;
    for (;;) {
        std::size_t count = 0;
        try {
            count = process->readOutput(buffer.data(), buffer.size());
        } catch (const std::exception&) {
            readFailed = true;
            break;
        }
        const bool wasCancelled = state->cancelled;
        if (count == 0 || wasCancelled) break;
        sink->write(std::string_view(buffer.data(), count));
        state->append(buffer.data(), count);
    }

    if (state->cancelled || readFailed) process->terminate(grace);
    if (state->cancelled && !readFailed) {
        // A tool blocked on a full pipe may restart its write after SIGTERM: keep reading and drop it.
        try {
            while (process->readOutput(buffer.data(), buffer.size()) > 0) {
            }
        } catch (const std::exception&) {
        }
    }
    process->waitUntilExit();
    const bool succeeded = !readFailed && !state->cancelled && process->exitStatus() == 0;

    if (succeeded) {
        state->closeHandle();
        if (state->temporary && state->target) {
            std::error_code error;
            if (state->copyFailed || fs::exists(*state->target, error))
                removeQuietly(*state->temporary);
            else {
                fs::rename(*state->temporary, *state->target, error);
                if (error) removeQuietly(*state->temporary);
            }
            // The file now counts as a cache file, no longer as a copy being written.
            state->releaseRoom();
            if (!error) budget.trim();
        }
        sink->finish();
    } else {
        // The tool's complaint is collected but not reported further.
        (void)process->standardError();
        state->discardCopy();
        sink->abort();
    }
}

} // namespace

WebTranscodeCache::WebTranscodeCache(fs::path directory, std::uint64_t sizeLimitBytes)
    : directory_(std::move(directory)),
      budget_(std::make_shared<TranscodeCacheBudget>(directory_, sizeLimitBytes)) {
    // A folder an earlier version made open to all becomes the user's alone, and with it the files in
    // it; a folder that is not ours is left as it is.
    struct stat folder {};
    if (::stat(directory_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid()) {
        if ((folder.st_mode & 077) != 0) ::chmod(directory_.c_str(), folder.st_mode & 0700);
        closeFilesToOthers(directory_);
    }
    // A limit lowered since the last run takes effect at once.
    budget_->trim();
}

fs::path WebTranscodeCache::targetURL(const ResolvedAsset& source, WebOutput kind,
                                      std::optional<int> bitrate) const {
    std::string name = source.asset.id.uuidString() + "-" + std::to_string(source.byteCount) + "-" +
                       std::to_string(wholeSeconds(source.modificationDate)) + "-profile-v1-" +
                       std::string(kind.rawValue());
    if (kind != WebOutput::flac && bitrate) name += "-" + std::to_string(*bitrate);
    name += ".";
    name += kind.fileExtension();
    return directory_ / name;
}

std::vector<std::string> WebTranscodeCache::fileTranscodeArguments(const ResolvedAsset& source,
                                                                   WebOutput kind, std::optional<int> bitrate,
                                                                   const fs::path& output) {
    std::vector<std::string> arguments{"ffmpeg", "-v",    "error", "-y", "-i", source.url.string(),
                                       "-map",   "0:a:0", "-vn"};
    for (auto& argument : kind.codecArguments(bitrate, sampleRateOf(source), channelsOf(source)))
        arguments.push_back(std::move(argument));
    arguments.push_back(output.string());
    return arguments;
}

std::vector<std::string> WebTranscodeCache::liveArguments(const ResolvedAsset& source, WebOutput kind,
                                                          std::optional<int> bitrate, double start) {
    std::vector<std::string> arguments{"-v", "error"};
    if (start > 0) {
        arguments.emplace_back("-ss");
        arguments.push_back(webMedia::formattedSeconds(start));
    }
    arguments.emplace_back("-i");
    arguments.push_back(source.url.string());
    for (const char* argument : {"-map", "0:a:0", "-vn"})
        arguments.emplace_back(argument);
    for (auto& argument : kind.codecArguments(bitrate, sampleRateOf(source), channelsOf(source)))
        arguments.push_back(std::move(argument));
    arguments.emplace_back("-f");
    arguments.emplace_back(kind.liveContainer().value_or("mp3"));
    for (const char* argument : {"-flush_packets", "1", "pipe:1"})
        arguments.emplace_back(argument);
    return arguments;
}

bool WebTranscodeCache::processSucceeds(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const auto tool = ExternalToolResolver::executableURL(arguments.front(), processEnvironment());
    if (!tool) return false;
    try {
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        auto process =
            ChildProcess::launch(tool->string(), rest, {.standardOutputLimit = 0, .standardErrorLimit = 0});
        process->waitUntilExit();
        return process->exitStatus() == 0;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path WebTranscodeCache::representation(const ResolvedAsset& source, WebOutput kind,
                                           std::optional<int> bitrate,
                                           const std::shared_ptr<RequestCancellation>& cancellation,
                                           TranscodeRequester requester) {
    const fs::path target = targetURL(source, kind, bitrate);
    if (fs::exists(target)) return target;

    const std::function<bool()> givenUp = [&] {
        return stopping_ || (cancellation && cancellation->cancelled);
    };
    {
        std::unique_lock lock(mutex_);
        // A request that comes while others wait goes behind them, even when the converter is free
        // (the first in line has been called but has not taken it yet).
        if (converting_ || !line_.empty()) {
            // Waiting holds a slot of the bounded waiting room instead of the lane's, so queued
            // conversions never keep other requests of the lane out.
            const auto waitingRoomSlot = waitingRoomSlots_->take(requester.client);
            if (!waitingRoomSlot) throw Busy();
            requester.laneSlot.reset();
            waitForTurn(lock, givenUp);
        }
        if (givenUp()) {
            callNextInLine();
            throw Cancelled();
        }
        converting_ = true;
    }
    struct EndConversion {
        WebTranscodeCache& cache;
        ~EndConversion() {
            std::lock_guard lock(cache.mutex_);
            cache.converting_ = false;
            cache.callNextInLine();
        }
    } endConversion{*this};

    if (fs::exists(target)) return target;
    createPrivateFolder(directory_);
    const fs::path temporary =
        directory_ / ("tmp-" + UUID::random().uuidString() + "." + std::string(kind.fileExtension()));
    struct RemoveTemporary {
        const fs::path& path;
        ~RemoveTemporary() { removeQuietly(path); }
    } removeTemporary{temporary};
    // The tool writes over the file it is given and keeps its mode.
    if (!createPrivateFile(temporary)) throw CacheError();

    const auto arguments = fileTranscodeArguments(source, kind, bitrate, temporary);
    const auto tool = ExternalToolResolver::executableURL(arguments.front(), processEnvironment());
    if (!tool) throw CacheError();
    std::unique_ptr<ChildProcess> process;
    try {
        process = ChildProcess::launch(tool->string(), {arguments.begin() + 1, arguments.end()},
                                       {.standardOutputLimit = 0, .standardErrorLimit = 0});
    } catch (const std::exception&) {
        throw CacheError();
    }
    while (!process->waitForExit(kCancelCheckInterval)) {
        if (!givenUp()) continue;
        process->terminate(std::chrono::duration<double>(kTerminationGrace));
        process->waitUntilExit();
        throw Cancelled();
    }
    std::error_code sizeError;
    if (process->exitStatus() == 0 && fs::file_size(temporary, sizeError) > 0 && !sizeError) {
        fs::rename(temporary, target);
        const auto held = budget_->hold(target); // the newest file is for the caller
        budget_->trim();
        return target;
    }
    throw CacheError();
}

std::size_t WebTranscodeCache::maximumLiveStreams() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

void WebTranscodeCache::waitForTurn(std::unique_lock<std::mutex>& lock,
                                    const std::function<bool()>& givenUp) {
    Waiter waiter;
    const auto mine = line_.insert(line_.end(), &waiter);
    while (converting_ || line_.front() != &waiter) {
        if (givenUp()) {
            line_.erase(mine);
            callNextInLine();
            throw Cancelled();
        }
        waiter.turn.wait_for(lock, kCancelCheckInterval);
    }
    line_.erase(mine);
}

void WebTranscodeCache::callNextInLine() {
    if (!converting_ && !line_.empty()) line_.front()->turn.notify_one();
}

void WebTranscodeCache::stop() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    for (Waiter* waiter : line_)
        waiter->turn.notify_one();
}

void WebTranscodeCache::removeTemporaries() const {
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("tmp-") || name.starts_with("streaming-tmp-")) removeQuietly(it->path());
    }
}

void WebTranscodeCache::stream(const ResolvedAsset& source, WebOutput kind, std::optional<int> bitrate,
                               double start, std::shared_ptr<PrivateAPIChunkSink> sink,
                               SharedSlots::Slot slot) {
    // Called on the listener's event loop: only the cancel handler is registered here; looking up
    // the tool and preparing the copy happen on the stream's own thread.
    try {
        auto state = std::make_shared<StreamCacheState>();
        state->budget = budget_;
        sink->onCancel([state] { state->cancel(); });
        // The thread keeps copies only: it may outlive this cache.
        std::thread([directory = directory_, target = targetURL(source, kind, bitrate),
                     arguments = liveArguments(source, kind, bitrate, start),
                     extension = std::string(kind.fileExtension()), start, state, sink, budget = budget_,
                     slot = std::move(slot)]() mutable {
            ::pthread_setname_np(::pthread_self(), "tolvar.web.tc");
            try {
                const auto tool = ffmpegLocation();
                if (!tool) {
                    sink->abort();
                    return;
                }
                // Only a stream from the beginning, with nothing cached yet, leaves a copy.
                std::error_code error;
                if (fs::exists(target, error)) {
                    state->target = target;
                } else if (start <= 0) {
                    state->target = target;
                    try {
                        createPrivateFolder(directory);
                    } catch (const fs::filesystem_error&) {
                        // Then the copy cannot be opened either: the stream goes on without one.
                    }
                    state->temporary =
                        directory / ("streaming-tmp-" + UUID::random().uuidString() + "." + extension);
                    state->handle = openPrivateFile(*state->temporary);
                    if (state->handle == nullptr) state->copyFailed = true;
                }
                runLiveStream(*tool, arguments, state, sink, *budget);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "[API][ERROR] live transcode: %s\n", failure.what());
                state->discardCopy();
                sink->abort();
            }
            // The tool has ended: the stream's slot is free for another.
            slot.reset();
        }).detach();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "[API][ERROR] live transcode: %s\n", failure.what());
        sink->abort();
    }
}

} // namespace tolvar
