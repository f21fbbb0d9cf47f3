// The in-process side of Benchmarks/update-signature:
//   UpdateSignatureDriver <public key, base64 of 32 bytes> <signature file, 64 bytes> <file>
// checks the Ed25519 signature of the file as the admin app checks a downloaded update. Exit status
// 0 when it holds, 1 when it does not, 2 on an error.
#include "SoftwareUpdateFeed.hpp"

#include "Platform/Base64.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: UpdateSignatureDriver <public-key> <signature-file> <file>\n");
        return 2;
    }
    try {
        const auto key = tolvar::base64::decode(argv[1]);
        std::ifstream input(argv[2], std::ios::binary);
        const std::string signature{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
        if (!key) {
            std::fprintf(stderr, "the public key is not base64\n");
            return 2;
        }
        return tolvar::verifyEd25519File(*key, signature, argv[3]) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
