/*
 * Loads the update settings, turns a JSON feed into a checked item, orders version numbers and
 * verifies an archive's Ed25519 signature. Settings should pass validate() before the feed is
 * fetched; parse() then yields an item only if all its fields hold. The settings keep the public
 * key as Base64 while the verifiers take its raw 32 bytes, so the caller decodes it; the item's
 * signature is already decoded. Failures are thrown as SoftwareUpdateError, but an unusable
 * version gives an empty optional and a signature that does not match gives false.
 */
#include "SoftwareUpdateFeed.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Json.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace tolvar {

namespace {

// Joins a fixed sentence for the code with the optional detail, separated by one space. An empty
// detail adds nothing.
std::string message(SoftwareUpdateError::Code code, const std::string& detail) {
    using Code = SoftwareUpdateError::Code;
    std::string text;
    switch (code) {
    case Code::noFeed: text = "No update feed is configured."; break;
    case Code::feedNotHTTPS: text = "The update feed must be served over HTTPS."; break;
    case Code::invalidPublicKey: text = "The update signing key is missing or invalid."; break;
    case Code::feedUnavailable: text = "The update feed could not be loaded."; break;
    // The size is written out in the text, so it has to be changed together with kFeedLimit.
    case Code::feedTooLarge: text = "The update feed is larger than 64 KiB."; break;
    case Code::feedInvalid: text = "The update feed is not valid."; break;
    case Code::archiveNotHTTPS: text = "The update archive must be served over HTTPS."; break;
    case Code::redirectNotHTTPS: text = "An update download was redirected away from HTTPS."; break;
    case Code::archiveUnavailable: text = "The update could not be downloaded."; break;
    case Code::archiveLength: text = "The downloaded update does not have the length the feed states."; break;
    case Code::signatureInvalid:
        text = "The downloaded update is not signed with the Tolvar Server signing key.";
        break;
    case Code::archiveLayout: text = "The downloaded update is not a Tolvar Server package."; break;
    case Code::versionMismatch:
        text = "The downloaded update holds a different version than the feed offers.";
        break;
    case Code::installFailed: text = "The update could not be installed."; break;
    }
    if (!detail.empty()) text += " " + detail;
    return text;
}

bool isHTTPS(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// Keeps at least one digit: "007" becomes "7" and "000" becomes "0". The result points into the
// caller's characters.
std::string_view withoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits;
}

} // namespace

SoftwareUpdateError::SoftwareUpdateError(Code code, const std::string& detail)
    : std::runtime_error(message(code, detail)), code_(code) {}

// Does not report a missing or malformed file; the fields keep their defaults and validate()
// judges the outcome.
SoftwareUpdateSettings SoftwareUpdateSettings::load(const std::map<std::string, std::string>& environment) {
    SoftwareUpdateSettings settings;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Goes two levels up from the executable: a program in /usr/bin reads from
        // /usr/share/tolvar.
        std::ifstream file(program.parent_path().parent_path() / "share" / "tolvar" / kFileName);
        if (file) {
            std::stringstream text;
            text << file.rdbuf();
            // With exceptions turned off, bad JSON gives a discarded value, which fails the object
            // test below.
            const auto object = json::Json::parse(text.str(), nullptr, false);
            if (object.is_object()) {
                if (auto it = object.find("feedURL"); it != object.end() && it->is_string())
                    settings.feedURL = it->get<std::string>();
                if (auto it = object.find("publicKey"); it != object.end() && it->is_string())
                    settings.publicKey = it->get<std::string>();
            }
        }
    }
    // Applied after the file, so the environment wins. Only presence counts: a variable set to
    // nothing clears the file's value. The CA file can be set only here.
    const std::pair<const char*, std::string*> overrides[] = {
        {"TOLVAR_UPDATE_FEED_URL", &settings.feedURL},
        {"TOLVAR_UPDATE_PUBLIC_KEY", &settings.publicKey},
        {"TOLVAR_UPDATE_CA_FILE", &settings.caFile}};
    for (const auto& [name, field] : overrides)
        if (auto it = environment.find(name); it != environment.end()) *field = it->second;
    return settings;
}

void SoftwareUpdateSettings::validate() const {
    using Code = SoftwareUpdateError::Code;
    // Tested before the scheme, so that a missing feed is told apart from one with the wrong
    // scheme.
    if (feedURL.empty()) throw SoftwareUpdateError(Code::noFeed);
    if (!isHTTPS(feedURL)) throw SoftwareUpdateError(Code::feedNotHTTPS);
    const auto key = base64::decode(publicKey);
    if (!key || key->size() != 32) throw SoftwareUpdateError(Code::invalidPublicKey);
}

SoftwareUpdateItem SoftwareUpdateItem::parse(std::string_view feed) {
    using Code = SoftwareUpdateError::Code;
    // Checked before parsing, so an oversized feed costs no parsing work.
    if (feed.size() > kFeedLimit) throw SoftwareUpdateError(Code::feedTooLarge);
    const auto object = json::Json::parse(feed, nullptr, false);
    if (!object.is_object()) throw SoftwareUpdateError(Code::feedInvalid);
    // Accepts a string or an unsigned integer, so a build of 42 becomes "42". A missing field, a
    // negative number or a fraction such as 1.2 makes the feed invalid.
    const auto text = [&](const char* name) -> std::string {
        const auto it = object.find(name);
        if (it == object.end()) throw SoftwareUpdateError(Code::feedInvalid);
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
        throw SoftwareUpdateError(Code::feedInvalid);
    };
    SoftwareUpdateItem item;
    item.version = text("version");
    item.build = text("build");
    item.url = text("url");
    const auto length = object.find("length");
    // Must be a JSON number; unlike the fields read through text(), a quoted length is refused.
    if (length == object.end() || !length->is_number_unsigned()) throw SoftwareUpdateError(Code::feedInvalid);
    item.length = length->get<std::uint64_t>();
    const auto signature = base64::decode(text("signature"));
    // Comparing the version with itself tests its form: the result is empty unless it consists of
    // digits and single dots.
    if (!compareVersions(item.version, item.version) || item.build.empty() || !signature ||
        signature->size() != 64 || item.length == 0)
        throw SoftwareUpdateError(Code::feedInvalid);
    if (item.length > kArchiveLimit)
        throw SoftwareUpdateError(Code::archiveLength, "It is larger than 512 MiB.");
    if (!isHTTPS(item.url)) throw SoftwareUpdateError(Code::archiveNotHTTPS);
    item.signature = *signature;
    return item;
}

std::string SoftwareUpdateItem::displayVersion() const { return version + " (" + build + ")"; }

// An optional holding 0 means equal and still tests true; only a malformed version on either side
// gives an empty one.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto valid = [](std::string_view version) {
        // Ruling out a dot at the end also keeps the look at the next character in the loop within
        // range.
        if (version.empty() || version.front() == '.' || version.back() == '.') return false;
        for (std::size_t i = 0; i < version.size(); ++i) {
            const char c = version[i];
            if (c == '.' ? version[i + 1] == '.' : (c < '0' || c > '9')) return false;
        }
        return true;
    };
    if (!valid(a) || !valid(b)) return std::nullopt;
    // Missing components count as zero; any length of digits compares without overflow.
    while (!a.empty() || !b.empty()) {
        // Cuts the next component off the front. Once a version is used up it yields "0", so "1.2"
        // and "1.2.0" compare equal.
        const auto take = [](std::string_view& rest) {
            const auto dot = rest.find('.');
            const auto part = rest.substr(0, dot);
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
            return withoutLeadingZeros(part.empty() ? "0" : part);
        };
        const auto left = take(a);
        const auto right = take(b);
        // Without leading zeros the longer number is the larger, so "1.10" beats "1.9" by length;
        // only equal lengths are compared digit by digit.
        if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
        if (const int order = left.compare(right); order != 0) return order < 0 ? -1 : 1;
    }
    return 0;
}

bool verifyEd25519(std::string_view publicKey, std::string_view signature, const void* data,
                   std::size_t size) {
    // The calls below read exactly 32 and 64 bytes, so other lengths must be turned away first.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !context) return false;
    // No digest is named because Ed25519 does its own hashing.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    static const unsigned char empty = 0;
    // Empty data still gets a valid pointer. Only 1 means a match; 0 and negative results, a
    // mismatch or a library error, both become false.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                            size ? static_cast<const unsigned char*>(data) : &empty, size) == 1;
}

bool verifyEd25519File(std::string_view publicKey, std::string_view signature,
                       const std::filesystem::path& file) {
    using Code = SoftwareUpdateError::Code;
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw SoftwareUpdateError(Code::archiveUnavailable);
    struct stat status {};
    // Only a regular file has a size that can be relied on for the mapping; checking the open
    // descriptor ensures it is the file that was opened.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw SoftwareUpdateError(Code::archiveUnavailable);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap() refuses a length of zero, so an empty file is verified without a mapping.
    if (size == 0) {
        ::close(descriptor);
        return verifyEd25519(publicKey, signature, nullptr, 0);
    }
    // Pure Ed25519 hashes the message behind a prefix taken from the signature, so it needs all of
    // it at once: a mapping avoids copying hundreds of MiB.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    // The mapping stays valid after the descriptor is closed, so only the mapping needs releasing
    // from here on.
    if (mapped == MAP_FAILED) throw SoftwareUpdateError(Code::archiveUnavailable);
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    ::madvise(mapped, size, MADV_WILLNEED);
    // The result is stored so that the mapping can be released before returning.
    const bool valid = verifyEd25519(publicKey, signature, mapped, size);
    ::munmap(mapped, size);
    return valid;
}

} // namespace tolvar
