#include "Curation/MetadataWritebackService.hpp"

#include "Curation/ContainerMetadata.hpp"
#include "Curation/MetadataBlocks.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/FileIdentity.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/Text.hpp"
#include "Scanning/ExternalToolResolver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace tolvar {

namespace {

// Everything of a file's metadata that a rewrite must keep. Pictures are compared by their bytes.
constexpr const char* kListedEntries =
    "format_tags:stream=index,codec_type,codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample,"
    "width,height:stream_tags:stream_disposition=attached_pic:chapter=start_time,end_time:chapter_tags";
constexpr const char* kPictureEntries = "packet=stream_index,size,data_hash";

std::optional<std::string> trimmedText(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

const json::Json* optionalMember(const json::Json& j, const char* key) {
    const auto found = j.find(key);
    return found == j.end() || found->is_null() ? nullptr : &*found;
}

std::optional<json::Json> probeJSON(const std::filesystem::path& executable,
                                    std::vector<std::string> arguments) {
    auto child = ChildProcess::launch(executable.string(), std::move(arguments), {.standardErrorLimit = 0});
    if (!child->waitForExit(std::chrono::seconds(60))) return std::nullopt; // killed with `child`
    if (child->exitStatus() != 0) return std::nullopt;
    auto top = json::Json::parse(child->standardOutput(), nullptr, false);
    if (top.is_discarded() || !top.is_object()) return std::nullopt;
    return top;
}

// The file's metadata listing: "format", "streams" and "chapters", and under "packets" the packets
// of its picture streams with their digests.
std::optional<json::Json> metadataListing(const std::filesystem::path& file) {
    const auto executable = ExternalToolResolver::executableURL("ffprobe", processEnvironment());
    if (!executable) return std::nullopt;
    auto listing = probeJSON(*executable,
                             {"-v", "error", "-show_entries", kListedEntries, "-of", "json", file.string()});
    const auto pictures =
        probeJSON(*executable, {"-v", "error", "-select_streams", "v", "-show_data_hash", "SHA256",
                                "-show_entries", kPictureEntries, "-of", "json", file.string()});
    if (!listing || !pictures) return std::nullopt;
    (*listing)["packets"] = pictures->value("packets", json::Json::array());
    return listing;
}

using TagMap = std::map<std::string, std::string>;

// An object's "tags" with lower-case names (formats differ in the case they keep).
TagMap tagsOf(const json::Json& object) {
    TagMap tags;
    if (!object.is_object()) return tags;
    const auto found = object.find("tags");
    if (found == object.end() || !found->is_object()) return tags;
    for (auto it = found->begin(); it != found->end(); ++it) {
        std::string key = it.key();
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        tags[key] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    }
    return tags;
}

// The tool writes its own name into "encoder": a stamp of its own may change, any other text may not.
// The listing joins several stamps with ";", so one that holds another program's stamp too is kept.
void dropToolStamp(TagMap& before, TagMap& after) {
    const auto stamped = before.find("encoder");
    if (stamped == before.end() ||
        (stamped->second.starts_with("Lavf") && stamped->second.find(';') == std::string::npos)) {
        before.erase("encoder");
        after.erase("encoder");
    }
}

// The names whose values differ between two tag maps.
void differingTags(const TagMap& expected, const TagMap& actual, const std::string& where,
                   std::vector<std::string>& lost) {
    for (const auto& [name, value] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end() || found->second != value) lost.push_back(where + " tag " + name);
    }
    for (const auto& [name, value] : actual)
        if (!expected.contains(name)) lost.push_back(where + " tag " + name);
}

json::Json withoutTags(json::Json object) {
    if (object.is_object()) object.erase("tags");
    return object;
}

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr std::string_view kTemporaryPrefix = ".tolvar-metadata-";

// The temporary file of one rewrite, created empty and locked (flock) for as long as the rewrite
// lives, so that leftovers of a process that died are told apart from a rewrite still running; the
// tool writes into the same file. Removed however the rewrite ends.
// One thread: the rewrite's.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
        descriptor_ = files::createPrivateFile(path_);
        if (descriptor_ < 0) throwFileError("cannot create", path_, errno);
        ::flock(descriptor_, LOCK_EX);
    }
    ~TemporaryFile() {
        std::error_code ignored;
        if (!renamed_) std::filesystem::remove(path_, ignored);
        ::close(descriptor_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    void renamed() noexcept { renamed_ = true; }

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    bool renamed_ = false;
};

// Removes the temporaries that rewrites of a process that ended left in `folder`: those no living
// rewrite holds locked.
void removeLeftovers(const std::filesystem::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
        if (std::string_view(entry->d_name).starts_with(kTemporaryPrefix)) names.emplace_back(entry->d_name);
    ::closedir(directory);
    for (const auto& name : names) {
        const auto path = folder / name;
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(descriptor);
    }
}

// What identifies the original as the file that was read: a tagger that saved it since, or another
// rewrite, changes it.
files::FileIdentity currentIdentity(const std::filesystem::path& file) {
    const auto identity = files::identityOf(file);
    if (!identity) throwFileError("cannot read", file, errno);
    return *identity;
}

// Gives the temporary file the original's mode (and owner where permitted), flushes it to disk and,
// when the original is still the file that was read, renames it over the original.
void replaceOriginal(const std::filesystem::path& original, TemporaryFile& temporary,
                     const files::FileIdentity& read) {
    struct stat status {};
    if (::stat(original.c_str(), &status) != 0) throwFileError("cannot read", original, errno);
    const int descriptor = ::open(temporary.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throwFileError("cannot open", temporary.path(), errno);
    int error = 0;
    if (::fchown(descriptor, status.st_uid, status.st_gid) != 0 && errno != EPERM) error = errno;
    if (error == 0 && ::fchmod(descriptor, status.st_mode & 07777) != 0) error = errno;
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    ::close(descriptor);
    if (error != 0) throwFileError("cannot prepare", temporary.path(), error);
    if (currentIdentity(original) != read)
        throw MetadataWritebackService::WritebackError::writeFailed(
            "the file changed while it was being rewritten, so the rewrite was dropped");
    if (::rename(temporary.path().c_str(), original.c_str()) != 0)
        throwFileError("cannot replace", original, errno);
    temporary.renamed();
}

// One rewrite at a time in the whole process: two rewrites of one file must not interleave.
std::mutex& rewriteLock() {
    static std::mutex lock;
    return lock;
}

// The file a rewrite replaces: the one a symbolic link names, so that the link stays a link.
std::filesystem::path writtenFile(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_symlink(file, error)) return file;
    auto target = std::filesystem::canonical(file, error);
    if (error) throw std::filesystem::filesystem_error("Cannot resolve the file", file, error);
    return target;
}

} // namespace

// Any thread (plain value).
struct MetadataWritebackService::ReadOriginal {
    std::filesystem::path file;
    files::FileIdentity identity;
    std::vector<containerMetadata::Entry> held;
};

std::vector<std::string>
MetadataWritebackService::lostMetadata(const json::Json& before, const json::Json& after,
                                       const std::map<std::string, std::string>& patched) {
    std::vector<std::string> lost;
    auto member = [](const json::Json& listing, const char* key) {
        const auto found = listing.find(key);
        return found == listing.end() ? json::Json() : *found;
    };

    TagMap expected = tagsOf(member(before, "format"));
    for (const auto& [name, value] : patched)
        expected[name] = value;
    TagMap actual = tagsOf(member(after, "format"));
    dropToolStamp(expected, actual);
    differingTags(expected, actual, "format", lost);

    const auto beforeStreams = member(before, "streams");
    const auto afterStreams = member(after, "streams");
    if (!beforeStreams.is_array() || !afterStreams.is_array() ||
        beforeStreams.size() != afterStreams.size()) {
        lost.emplace_back("streams");
    } else {
        for (std::size_t index = 0; index < beforeStreams.size(); ++index) {
            const std::string where = "stream " + std::to_string(index);
            if (withoutTags(beforeStreams[index]) != withoutTags(afterStreams[index])) lost.push_back(where);
            TagMap streamBefore = tagsOf(beforeStreams[index]);
            TagMap streamAfter = tagsOf(afterStreams[index]);
            dropToolStamp(streamBefore, streamAfter);
            differingTags(streamBefore, streamAfter, where, lost);
        }
    }

    const auto chapters = [&](const json::Json& listing) {
        std::vector<std::pair<json::Json, TagMap>> list;
        for (const auto& chapter : member(listing, "chapters"))
            list.emplace_back(withoutTags(chapter), tagsOf(chapter));
        return list;
    };
    if (chapters(before) != chapters(after)) lost.emplace_back("chapters");
    if (member(before, "packets") != member(after, "packets")) lost.emplace_back("attached pictures");
    return lost;
}

json::Json ServerMetadataPatch::toJSON() const {
    json::Json j = json::Json::object();
    if (albumTitle) j["albumTitle"] = *albumTitle;
    if (albumArtist) j["albumArtist"] = *albumArtist;
    if (genre) j["genre"] = *genre;
    if (year) j["year"] = *year;
    return j;
}

ServerMetadataPatch ServerMetadataPatch::fromJSON(const json::Json& j) {
    if (!j.is_object()) throw json::JsonError("expected an object");
    ServerMetadataPatch patch;
    if (const auto* v = optionalMember(j, "albumTitle"))
        patch.albumTitle = json::Coding<std::string>::read(*v);
    if (const auto* v = optionalMember(j, "albumArtist"))
        patch.albumArtist = json::Coding<std::string>::read(*v);
    if (const auto* v = optionalMember(j, "genre")) patch.genre = json::Coding<std::string>::read(*v);
    if (const auto* v = optionalMember(j, "year")) patch.year = json::Coding<std::int64_t>::read(*v);
    return patch;
}

MetadataWritebackService::WritebackError
MetadataWritebackService::WritebackError::unsupportedContainer(const std::string& container) {
    return WritebackError(Code::unsupportedContainer, container,
                          "Writing metadata to " + text::uppercased(container) + " is not supported yet.");
}

MetadataWritebackService::WritebackError
MetadataWritebackService::WritebackError::writeFailed(const std::string& reason) {
    return WritebackError(Code::writeFailed, reason, "Could not write audio metadata: " + reason);
}

MetadataWritebackService::WritebackError MetadataWritebackService::WritebackError::emptyPatch() {
    return WritebackError(Code::emptyPatch, {}, "No metadata fields were supplied.");
}

MetadataWritebackService::WritebackError MetadataWritebackService::WritebackError::invalidYear() {
    return WritebackError(Code::invalidYear, {}, "Year must be a four-digit value.");
}

MetadataWritebackService::MetadataWritebackService(std::shared_ptr<SQLiteLibraryStore> store,
                                                   std::shared_ptr<OriginalFileWritePolicy> policy,
                                                   Options options)
    : store_(store), resolver_(store),
      policy_(policy ? std::move(policy) : std::make_shared<OriginalFileWritePolicy>(store)),
      options_(options) {}

std::unordered_set<UUID>
MetadataWritebackService::apply(const std::vector<UUID>& assetIDs, const ServerMetadataPatch& patch,
                                const std::optional<OriginalFileWriteAuthorization>& authorization,
                                std::unordered_set<UUID>* rewrittenRoots) {
    policy_->require(authorization);
    if (assetIDs.empty()) return {};
    if (patch.isEmpty()) throw WritebackError::emptyPatch();

    std::vector<ResolvedAsset> assets;
    std::unordered_set<UUID> seen;
    for (const UUID& id : assetIDs)
        if (seen.insert(id).second) assets.push_back(resolver_.resolve(id));
    for (const auto& asset : assets) {
        const auto container = asset.asset.container;
        if (container == AudioContainer::dsf || container == AudioContainer::dff)
            throw WritebackError::unsupportedContainer(std::string(container.rawValue()));
    }
    // Checked for the whole request, so that a refusal leaves every file as it was.
    if (patch.year && (*patch.year < 1000 || *patch.year > 9999)) throw WritebackError::invalidYear();
    if (trimmedText(patch.albumArtist)) {
        for (const auto& asset : assets)
            if (asset.asset.container == AudioContainer::wav)
                throw WritebackError::writeFailed("WAV files cannot store an album artist");
    }

    // What the tool cannot carry over (foreign FLAC blocks, ID3 frames it does not model) would vanish
    // with the rewrite: such files are refused before any file is touched.
    for (const auto& asset : assets)
        if (auto reason = metadataBlocks::unkeptMetadata(asset.url, asset.asset.container))
            throw WritebackError::writeFailed(*reason);
    // What each file holds as its container stores it, for the check after its rewrite, and what
    // identifies it, for the check before its replacement. A link is followed, so that it stays a link;
    // a file with other hard links is refused, since those would keep the old tags.
    std::vector<ReadOriginal> originals;
    for (const auto& asset : assets) {
        ReadOriginal original{writtenFile(asset.url), {}, {}};
        original.identity = currentIdentity(original.file);
        if (original.identity.links > 1)
            throw WritebackError::writeFailed(
                "the file has other hard links, which a rewrite would leave with the old tags");
        auto entries = containerMetadata::read(original.file, asset.asset.container);
        if (!entries)
            throw WritebackError::writeFailed(
                "the file's metadata cannot be read, so a rewrite could not be checked");
        original.held = std::move(*entries);
        originals.push_back(std::move(original));
    }

    std::unordered_set<UUID> roots;
    for (std::size_t index = 0; index < assets.size(); ++index) {
        const auto& asset = assets[index];
        rewrite(asset, patch, originals[index]);
        roots.insert(asset.asset.rootID);
        if (rewrittenRoots != nullptr) rewrittenRoots->insert(asset.asset.rootID);
    }
    return roots;
}

void MetadataWritebackService::rewrite(const ResolvedAsset& asset, const ServerMetadataPatch& patch,
                                       const ReadOriginal& read) {
    const std::lock_guard oneAtATime(rewriteLock());
    const auto& original = read.file;
    const auto& held = read.held;
    std::string extension = asset.url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    removeLeftovers(original.parent_path());
    TemporaryFile temporary{original.parent_path() /
                            (std::string(kTemporaryPrefix) + UUID::random().uuidString() + "." + extension)};

    std::vector<std::string> arguments = {"-v",   "error", "-nostdin",      "-y", "-i", original.string(),
                                          "-map", "0",     "-map_metadata", "0",  "-c", "copy"};
    // The tags the rewritten file must carry: the patched ones as written, the others as before.
    std::map<std::string, std::string> patched;
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (!value) return;
        arguments.insert(arguments.end(), {"-metadata", std::string(name) + "=" + *value});
        patched[name] = *value;
    };
    add("album", trimmedText(patch.albumTitle));
    add("album_artist", trimmedText(patch.albumArtist));
    add("genre", trimmedText(patch.genre));
    if (patch.year) {
        if (*patch.year < 1000 || *patch.year > 9999) throw WritebackError::invalidYear();
        add("date", std::to_string(*patch.year));
    }
    // Without ID3 an AIFF file keeps only its title.
    if (asset.asset.container == AudioContainer::aiff)
        arguments.insert(arguments.end(), {"-write_id3v2", "1"});
    // An ID3v1 tag is written again from the new values.
    if (std::any_of(held.begin(), held.end(), [](const auto& e) { return e.kind == "ID3v1"; }))
        arguments.insert(arguments.end(), {"-write_id3v1", "1"});
    arguments.push_back(temporary.path().string());

    const auto executable = ExternalToolResolver::executableURL("ffmpeg", processEnvironment());
    if (!executable) throw WritebackError::writeFailed("ffmpeg executable is unavailable");
    // The tool ends with this process, however it ends, rather than go on writing into the folder.
    auto child = ChildProcess::launch(executable->string(), arguments, {.endsWithParent = true});
    if (!child->waitForExit(std::chrono::duration<double>(options_.toolTimeout))) {
        child->kill();
        child->waitUntilExit();
        throw WritebackError::writeFailed("ffmpeg timed out");
    }
    if (child->exitStatus() != 0) {
        const auto message = text::decode(child->standardError(), text::Encoding::utf8);
        throw WritebackError::writeFailed(message ? text::trimmed(*message) : "ffmpeg failed");
    }

    const auto before = metadataListing(original);
    const auto after = metadataListing(temporary.path());
    if (!before || !after) throw WritebackError::writeFailed("the rewritten file could not be checked");
    auto lost = lostMetadata(*before, *after, patched);
    // The tool's listing folds repeated comments and values into one and never shows chunks it does not
    // know: the containers themselves must match too.
    const auto rewritten = containerMetadata::read(temporary.path(), asset.asset.container);
    if (!rewritten) throw WritebackError::writeFailed("the rewritten file could not be checked");
    for (auto& name : containerMetadata::differences(held, *rewritten, patched, asset.asset.container))
        if (std::find(lost.begin(), lost.end(), name) == lost.end()) lost.push_back(std::move(name));
    if (!lost.empty()) {
        std::string list;
        for (const auto& each : lost)
            list += (list.empty() ? "" : ", ") + each;
        throw WritebackError::writeFailed("metadata would be lost: " + list);
    }

    replaceOriginal(original, temporary, read.identity);
}

} // namespace tolvar
