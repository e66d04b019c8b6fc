/*
 * Parses and formats hex text. The strict parsers reject any non-digit, while LenientHexDigit maps
 * one to 0. Formatting always produces upper-case digit pairs.
 */
#include "common/HexText.h"

#include <algorithm>

namespace text {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::uint8_t LenientHexDigit(char c) {
    const int value = HexDigit(c);
    return static_cast<std::uint8_t>(value < 0 ? 0 : value);
}

bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t> *bytes) {
    // Empty or odd-length text is refused.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    // Bytes go into a local vector first, so *bytes is left unchanged on any failure.
    std::vector<std::uint8_t> parsed;
    parsed.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    *bytes = std::move(parsed);
    return true;
}

bool ParseHardwareVersion(std::string_view text, std::array<std::uint8_t, 8> *version) {
    std::vector<std::uint8_t> bytes;
    // First form: exactly 16 hex digits, for example "0102030405060708", giving bytes 01 through
    // 08.
    if (text.size() == 2 * version->size() && ParseHexBytes(text, &bytes)) {
        std::copy(bytes.begin(), bytes.end(), version->begin());
        return true;
    }
    // Second form: exactly 8 characters in 0x20..0x7E, copied as they stand. A 16-character text
    // that is not valid hex fails here on its length.
    if (text.size() != version->size() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return false;
    std::copy(text.begin(), text.end(), version->begin());
    return true;
}

char HexDigitChar(unsigned value) {
    // Only the low four bits select the digit, so AppendHexByte can pass the whole byte for its
    // low half.
    return "0123456789ABCDEF"[value & 0x0F];
}

void AppendHexByte(std::string &out, std::uint8_t byte) {
    out += HexDigitChar(byte >> 4);
    out += HexDigitChar(byte);
}

std::string HexText(std::uint8_t byte) {
    std::string out;
    AppendHexByte(out, byte);
    return out;
}

std::string HexText(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string out;
    // Reserves one separator more than is needed, so appending never reallocates.
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += separator;
        AppendHexByte(out, bytes[i]);
    }
    return out;
}

} // namespace text
