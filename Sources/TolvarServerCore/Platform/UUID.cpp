/*
 * Generates, parses, prints and hashes 16-byte identifiers. Random ones take their bytes from a
 * per-thread reserve, which is refilled in bulk when it runs short, and then have the version and
 * variant bits set. Parsing and copying from raw bytes leave those bits as they are, and both text
 * forms share one formatter that differs only in its digit table.
 */
#include "Platform/UUID.hpp"

#include "Platform/Crypto.hpp"

#include <pthread.h>

#include <array>
#include <cstring>

namespace tolvar {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format(const UUID& id, const char* digits) {
    char text[36];
    char* out = text;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 hyphens fill the 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = digits[id.bytes[i] >> 4];
        *out++ = digits[id.bytes[i] & 0x0F];
    }
    // The array has no terminating null, so the length is passed.
    return std::string(text, sizeof text);
}

// Secure random bytes drawn a few hundred identifiers at a time: one call to the secure source per
// identifier costs more than the rest of answering a small request. A forked child starts with an
// empty reserve, so it never repeats its parent's identifiers.
class RandomReserve {
public:
    void take(std::uint8_t* destination, std::size_t count) {
        // A remainder too small for the request is overwritten by the refill. With 16 bytes a
        // time, one fill serves 256 identifiers. count must not exceed the reserve's size.
        if (used_ + count > bytes_.size()) {
            crypto::secureRandomBytes(bytes_.data(), bytes_.size());
            used_ = 0;
        }
        std::memcpy(destination, bytes_.data() + used_, count);
        std::memset(bytes_.data() + used_, 0, count); // each byte is handed out once
        used_ += count;
    }

    // Marking everything as used forces a refill on the next take.
    void discard() { used_ = bytes_.size(); }

    static RandomReserve& forThisThread() {
        // The static registers the handler once per process. It runs in the child on the thread
        // that called fork, the only one that exists there, and so empties the one reserve still
        // in use.
        static const int registered =
            ::pthread_atfork(nullptr, nullptr, [] { RandomReserve::forThisThread().discard(); });
        (void)registered;
        thread_local RandomReserve reserve;
        return reserve;
    }

private:
    std::array<std::uint8_t, 4096> bytes_{};
    std::size_t used_ = bytes_.size();
};

} // namespace

UUID UUID::random() {
    UUID id;
    RandomReserve::forThisThread().take(id.bytes.data(), id.bytes.size());
    // The high four bits become 4: 0xAB turns into 0x4B.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10: 0xFF turns into 0xBF.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // The fixed length, together with the hyphen positions, keeps text[i + 1] below in range and
    // makes exactly 16 bytes.
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}

UUID UUID::fromBytes(const std::uint8_t* sixteenBytes) {
    UUID id;
    // The caller must supply at least 16 readable bytes; no length is checked.
    std::memcpy(id.bytes.data(), sixteenBytes, 16);
    return id;
}

std::string UUID::uuidString() const { return format(*this, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(*this, "0123456789abcdef"); }

} // namespace tolvar

// Multiplying one half first keeps identifiers with two equal halves from all hashing to 0, as a
// plain XOR would. The halves are read in the machine's byte order, so hashes should not be stored
// or exchanged.
std::size_t std::hash<tolvar::UUID>::operator()(const tolvar::UUID& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
