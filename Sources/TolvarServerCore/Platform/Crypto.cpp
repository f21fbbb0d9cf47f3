/*
 * Wraps OpenSSL's libcrypto for digests, message authentication, random bytes and comparison.
 * sha256 and hmacSHA256 run on a context kept per thread and turn to OpenSSL's one-shot calls when
 * that context cannot be used. The hex forms pass a finished digest through hexString. A one-shot
 * digest or a random source that fails aborts the process, since the signatures leave no way to
 * report it.
 */
#include "Platform/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace tolvar::crypto {

namespace {

// N must be the digest size of `algorithm`, 32 for SHA-256 and 16 for MD5, because OpenSSL writes
// its full digest into `out` without knowing the size of the array.
template <std::size_t N> std::array<std::uint8_t, N> digest(const EVP_MD* algorithm, std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 || length != N) {
        std::fputs("EVP_Digest failed\n", stderr);
        std::abort();
    }
    return out;
}

} // namespace

SHA256Digest sha256(std::string_view bytes) {
    // Identifiers hash a short text per name: fetch the algorithm once and keep one context per
    // thread instead of paying OpenSSL's lookup and allocation on every call.
    struct Context {
        EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        ~Context() {
            EVP_MD_CTX_free(context);
            EVP_MD_free(algorithm);
        }
    };
    thread_local Context cached;
    SHA256Digest out{};
    unsigned int length = 0;
    // EVP_DigestInit_ex starts the context afresh, so nothing of an earlier text, or of a call
    // that failed halfway, enters this digest. A failing step leads to the one-shot digest, which
    // hashes the whole text again.
    if (cached.algorithm == nullptr || cached.context == nullptr ||
        EVP_DigestInit_ex(cached.context, cached.algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(cached.context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(cached.context, out.data(), &length) != 1 || length != out.size()) {
        return digest<32>(EVP_sha256(), bytes);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hexString(d.data(), d.size());
}

SHA256Digest hmacSHA256(std::string_view key, std::string_view message) {
    // Request signatures are checked per request: fetch HMAC once and keep one context per thread;
    // the one-shot HMAC() looks the algorithm up and allocates on every call.
    struct Context {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        bool ready = false;
        Context() {
            if (context == nullptr) return;
            char digestName[] = "SHA256";
            // The digest is chosen once and stays with the context; the later EVP_MAC_init calls
            // bring only a key and no parameters. Length 0 makes OpenSSL measure the name itself.
            OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                                       OSSL_PARAM_construct_end()};
            ready = EVP_MAC_CTX_set_params(context, parameters) == 1;
        }
        ~Context() {
            EVP_MAC_CTX_free(context);
            EVP_MAC_free(mac);
        }
    };
    thread_local Context cached;
    SHA256Digest out{};
    // An empty key goes the one-shot way: EVP_MAC_init would take a missing key as "reuse the last".
    if (cached.ready && !key.empty()) {
        std::size_t macLength = 0;
        if (EVP_MAC_init(cached.context, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         nullptr) == 1 &&
            EVP_MAC_update(cached.context, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            EVP_MAC_final(cached.context, out.data(), &macLength, out.size()) == 1 && macLength == out.size())
            return out;
    }
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    return out;
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) { return digest<16>(EVP_md5(), bytes); }

std::string md5Hex(std::string_view bytes) {
    const auto d = md5(bytes);
    return hexString(d.data(), d.size());
}

std::string hexString(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        // The high half comes first: 0x3C gives '3' from the shift and 'c' from the mask.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

void secureRandomBytes(std::uint8_t* destination, std::size_t count) {
    // Returns before the pointer is used, so the vector overload may pass the data() of an empty
    // vector, which can be null.
    if (count == 0) return;
    if (RAND_bytes(destination, static_cast<int>(count)) != 1) {
        std::fputs("The secure random source failed\n", stderr);
        std::abort();
    }
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    secureRandomBytes(bytes.data(), count);
    return bytes;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both texts, so unequal lengths have to be answered first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace tolvar::crypto
