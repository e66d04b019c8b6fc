/*
 * Builds name-based UUIDs as RFC 9562 version 5. The dashed namespace text is parsed into bytes,
 * SHA-1 runs over those bytes followed by the name, the version and variant bits are forced, and
 * the first 16 of the 20 digest bytes are printed as 8-4-4-4-12 lower-case hex. Sha1Hex gives the
 * plain 40-digit digest.
 */
#include "records/NameUuid.h"

#include "common/HexText.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using Digest = std::array<std::uint8_t, 20>;

// Hashes first then second as one stream, with no separator between them.
Digest Sha1(std::string_view first, std::string_view second = {}) {
    Digest digest{};
    unsigned int length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    EVP_DigestUpdate(context, first.data(), first.size());
    EVP_DigestUpdate(context, second.data(), second.size());
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    return digest;
}

// Lower-case, as UUIDs and SHA-1 sums are written.
std::string LowerHex(std::span<const std::uint8_t> bytes) {
    std::string hex = text::HexText(bytes);
    for (char &c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

} // namespace

std::string NameUuid(std::string_view nameSpace, std::string_view name) {
    std::string digits(nameSpace);
    std::erase(digits, '-');
    std::vector<std::uint8_t> spaceBytes;
    text::ParseHexBytes(digits, &spaceBytes);
    Digest digest =
        Sha1(std::string_view(reinterpret_cast<const char *>(spaceBytes.data()), spaceBytes.size()),
             name);
    // Only the high nibble is replaced: for example, 0xA7 becomes 0x57.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50); // version 5
    // Keeps the low six bits and sets the top two to 10: 0xF3 becomes 0xB3.
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80); // RFC 9562 variant
    const std::string hex = LowerHex(std::span(digest).first(16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string Sha1Hex(std::string_view bytes) {
    const Digest digest = Sha1(bytes);
    return LowerHex(digest);
}
