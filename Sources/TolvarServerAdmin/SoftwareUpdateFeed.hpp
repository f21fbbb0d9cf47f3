#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvar {

// Why an update check, download or installation stopped. `what()` is the English text shown to the
// user as it is.
class SoftwareUpdateError : public std::runtime_error {
public:
    enum class Code {
        noFeed,
        feedNotHTTPS,
        invalidPublicKey,
        feedUnavailable,
        feedTooLarge,
        feedInvalid,
        archiveNotHTTPS,
        redirectNotHTTPS,
        archiveUnavailable,
        archiveLength,
        signatureInvalid,
        archiveLayout,
        versionMismatch,
        installFailed
    };
    SoftwareUpdateError(Code code, const std::string& detail = {});
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// Where the updates come from: the package's "share/tolvar/software-update.json" beside the program,
// with TOLVAR_UPDATE_FEED_URL, TOLVAR_UPDATE_PUBLIC_KEY and TOLVAR_UPDATE_CA_FILE taking precedence
// where set (an empty value counts as set).
// Any thread.
struct SoftwareUpdateSettings {
    static constexpr const char* kFileName = "software-update.json";

    std::string feedURL;
    std::string publicKey; // base64 of the 32 raw bytes of an Ed25519 key
    std::string caFile;    // extra certificate authorities (PEM) for the feed and archive hosts

    static SoftwareUpdateSettings load(const std::map<std::string, std::string>& environment);
    // Throws SoftwareUpdateError (noFeed, feedNotHTTPS, invalidPublicKey) unless usable.
    void validate() const;
};

// One offered update as the feed describes it.
// Any thread.
struct SoftwareUpdateItem {
    static constexpr std::size_t kFeedLimit = 64 * 1024;
    static constexpr std::uint64_t kArchiveLimit = 512ull * 1024 * 1024;

    std::string version; // numeric, dotted
    std::string build;
    std::string url; // https only
    std::uint64_t length = 0;
    std::string signature; // 64 raw bytes

    // Throws SoftwareUpdateError(feedInvalid / archiveNotHTTPS / archiveLength / feedTooLarge).
    static SoftwareUpdateItem parse(std::string_view feed);
    // "2.0.0 (7)", the form the running version is shown in.
    std::string displayVersion() const;
};

// Numeric dotted versions: "1.10" > "1.9", "1.0" == "1". Nothing when either is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Ed25519 over the exact bytes; false on any malformed key or signature.
bool verifyEd25519(std::string_view publicKey, std::string_view signature, const void* data,
                   std::size_t size);
// The same over a whole file, mapped into memory rather than read. Throws SoftwareUpdateError
// (archiveUnavailable) when the file cannot be read.
bool verifyEd25519File(std::string_view publicKey, std::string_view signature,
                       const std::filesystem::path& file);

} // namespace tolvar
