#include "Model/PairingCredentials.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace tolvar::PairingCredentials {

std::string token() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::secureRandomBytes(bytes.data(), bytes.size());
    return base64::encodeURL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string signingKey() { return token(); }

std::string hash(std::string_view token) { return crypto::sha256Hex(token); }

std::string pairingCode() {
    // Rejection sampling: values at or above the largest multiple of 1,000,000 that fits in 32 bits
    // are drawn again, so every code is equally likely.
    constexpr std::uint32_t kRange = 1'000'000;
    constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
    std::uint32_t value = 0;
    do {
        crypto::secureRandomBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
    } while (value >= kLimit);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % kRange));
    return text;
}

} // namespace tolvar::PairingCredentials
