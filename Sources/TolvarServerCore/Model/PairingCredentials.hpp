#pragma once

#include <string>
#include <string_view>

// Formats of the credentials a paired client holds.
// Any thread: every function is stateless apart from the secure random source.
namespace tolvar::PairingCredentials {

// 32 secure random bytes as unpadded URL-safe Base64: 43 characters of A-Z, a-z, 0-9, "-" and "_".
std::string token();
// Made exactly like a token, independently of it.
std::string signingKey();
// SHA-256 of the token's UTF-8 bytes as 64 lower-case hexadecimal digits: the only stored form.
std::string hash(std::string_view token);
// A uniformly drawn number from 0 to 999999 as exactly six digits.
std::string pairingCode();

} // namespace tolvar::PairingCredentials
