#include "records/NameUuid.h"

#include "common/HexText.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace {

using Digest = std::array<std::uint8_t, 20>;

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

std::string HexOf(const std::uint8_t *bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace

std::string NameUuid(std::string_view nameSpace, std::string_view name) {
    std::string spaceBytes;
    for (std::size_t i = 0; i + 1 < nameSpace.size(); ++i) {
        if (nameSpace[i] == '-')
            continue;
        spaceBytes += static_cast<char>(text::LenientHexDigit(nameSpace[i]) * 16 +
                                        text::LenientHexDigit(nameSpace[i + 1]));
        ++i;
    }
    Digest digest = Sha1(spaceBytes, name);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50); // version 5
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80); // RFC 9562 variant
    const std::string hex = HexOf(digest.data(), 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string Sha1Hex(std::string_view bytes) {
    const Digest digest = Sha1(bytes);
    return HexOf(digest.data(), digest.size());
}
