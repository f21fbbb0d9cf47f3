#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Digests, HMAC and secure random bytes (OpenSSL libcrypto).
// Any thread: every function is pure apart from the random source.
namespace tolvar::crypto {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, two digits a byte, no separators.
std::string sha256Hex(std::string_view bytes);
SHA256Digest hmacSHA256(std::string_view key, std::string_view message);
std::array<std::uint8_t, 16> md5(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

std::string hexString(const std::uint8_t* bytes, std::size_t count);

// Fills with bytes from the cryptographically secure source; aborts the process if it has none,
// since every credential would otherwise be predictable.
void secureRandomBytes(std::uint8_t* destination, std::size_t count);
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

// Compares in time independent of where the texts first differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace tolvar::crypto
