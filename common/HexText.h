#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Hex digits as the kit reads and writes them. What an operator or a station file writes
// is read strictly; what a reader sends is read leniently (anything that is
// not 0-9, A-F or a-f counts as 0), so a garbled digit never stops a test.

namespace text {

// The value of a hex digit, -1 for any other character.
int HexDigit(char c);
// The value of a hex digit, 0 for any other character.
std::uint8_t LenientHexDigit(char c);

// An even number of hex digits and nothing else, as bytes.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t> *bytes);

// A reader's 8-byte hardware version: 16 hex digits, or 8 printable characters
// taken as they stand.
bool ParseHardwareVersion(std::string_view text, std::array<std::uint8_t, 8> *version);

// What the kit writes: upper-case digits, two per byte, the high half first.
char HexDigitChar(unsigned value); // of the low four bits of value
void AppendHexByte(std::string &out, std::uint8_t byte);
// The bytes in order, each as two digits, pairs joined by `separator`.
std::string HexText(std::span<const std::uint8_t> bytes, std::string_view separator = {});
std::string HexText(std::uint8_t byte);

} // namespace text
