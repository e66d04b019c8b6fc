/*
 * Builds the ASCII command strings of the NFC reader and decodes the fields of its replies.
 * Commands are fixed prefixes followed by upper-case hex pairs. On replies, ParseReplyHeader
 * yields LL, and callers then hand the payload and LL to the field parsers, which read fixed
 * character offsets through At. Hex in replies is converted by HexByteValue, so malformed digits
 * turn into zero values and are never rejected.
 */
#include "readers/NfcFrame.h"

#include "common/HexText.h"

#include "common/FixedText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nfc {

namespace {

// Positions past the received bytes read as the zeroes of a cleared buffer.
std::uint8_t At(std::span<const std::uint8_t> bytes, std::size_t index) {
    return index < bytes.size() ? bytes[index] : 0;
}

constexpr std::size_t kUidLengthAt = 12;
constexpr std::size_t kUidTextAt = 14;
constexpr std::size_t kPageDataAt = 4;
constexpr std::size_t kVersionMajorAt = 3;
constexpr std::size_t kVersionMinorAt = 5;

} // namespace

std::uint8_t HexDigitValue(std::uint8_t c) {
    return text::LenientHexDigit(static_cast<char>(c));
}

std::uint8_t HexByteValue(std::uint8_t high, std::uint8_t low) {
    // High digit times 16 plus low: '1','A' gives 26.
    return static_cast<std::uint8_t>(16 * HexDigitValue(high) + HexDigitValue(low));
}

std::string ReadPageCommand(std::uint8_t page) {
    // Page 9 gives "0r09".
    std::string command = "0r";
    text::AppendHexByte(command, page);
    return command;
}

std::string WritePageCommand(std::uint8_t page,
                             std::span<const std::uint8_t, kPageWriteSize> data) {
    // "0w4", the page, then the four data bytes as eight hex characters: 13 characters for page 9.
    std::string command = "0w4";
    text::AppendHexByte(command, page);
    for (std::uint8_t byte : data)
        text::AppendHexByte(command, byte);
    return command;
}

std::string OutputConfigCommand(std::uint8_t pin) {
    std::string command = "0apc";
    text::AppendHexByte(command, pin);
    // The pin's configuration byte is always sent as 00.
    command += "00";
    return command;
}

std::string OutputLevelCommand(std::uint8_t pin, std::uint8_t level) {
    std::string command = "0apw";
    text::AppendHexByte(command, pin);
    text::AppendHexByte(command, level);
    return command;
}

bool ParseReplyHeader(std::span<const std::uint8_t> header, std::uint32_t &payloadLength) {
    // The size check comes first, so the comparison and the reads at 6 and 7 stay inside the span.
    // On failure payloadLength is left unchanged.
    if (header.size() < kReplyHeaderSize ||
        !std::equal(kReplyHeaderMark.begin(), kReplyHeaderMark.end(), header.begin()))
        return false;
    // "FF00001A" gives 26.
    payloadLength = HexByteValue(header[6], header[7]);
    return true;
}

void ParseVersion(std::span<const std::uint8_t> payload, char (&versionText)[kVersionTextSize],
                  std::uint8_t &fwMajor, std::uint8_t &fwMinor) {
    const std::uint8_t major = At(payload, kVersionMajorAt);
    const std::uint8_t minor = At(payload, kVersionMinorAt);
    std::memset(versionText, 0, sizeof versionText);
    // " v0M.0m" plus its terminator is exactly the field; a NUL digit simply
    // ends the text early.
    std::snprintf(versionText, sizeof versionText, " v0%c.0%c", major, minor);
    fwMajor = major & 0x0F;
    fwMinor = minor & 0x0F;
}

void ParsePsn(std::span<const std::uint8_t> reply, std::size_t readCount,
              char (&psnText)[kPsnTextSize]) {
    // A read of 18 bytes keeps 16 PSN characters. Fewer than 2 keeps none.
    std::size_t end = readCount >= kReplyTrailerSize ? readCount - kReplyTrailerSize : 0;
    end = std::min(end, reply.size());
    std::string_view psn(reinterpret_cast<const char *>(reply.data()), end);
    // The text stops at the first NUL, as if the bytes were a C string.
    psn = psn.substr(0, psn.find('\0'));
    std::memset(psnText, 0, sizeof psnText);
    // The prefix takes 12 of the 21 bytes.
    text::CopyNarrow(std::string(" PSN (hex): ") + std::string(psn), psnText);
}

std::uint32_t ParseUid(std::span<const std::uint8_t> payload, std::uint32_t payloadLength,
                       char *uidText, std::size_t uidTextCap) {
    std::memset(uidText, 0, uidTextCap);
    // "07" means 7 UID bytes, that is 14 characters from character 14.
    const std::uint32_t length =
        HexByteValue(At(payload, kUidLengthAt), At(payload, kUidLengthAt + 1));
    const std::size_t held = std::min<std::size_t>(payloadLength, payload.size());
    // Both LL and the span limit the copy: LL 20 leaves 6 characters, while the returned length
    // stays 7.
    const std::size_t available = held > kUidTextAt ? held - kUidTextAt : 0;
    const std::size_t copied = std::min({std::size_t{2} * length, available, uidTextCap});
    if (copied > 0)
        std::memcpy(uidText, payload.data() + kUidTextAt, copied);
    return static_cast<std::uint32_t>(std::min<std::size_t>(length, uidTextCap / 2));
}

std::size_t ParsePageData(std::span<const std::uint8_t> payload, std::uint32_t payloadLength,
                          std::span<std::uint8_t, kMaxPageData> data) {
    // LL below 6 holds no full data pair after the 4 leading characters.
    if (payloadLength < kPageDataAt + 2)
        return 0;
    // LL 36 gives (36 - 4) / 2 = 16 bytes. An odd leftover character is ignored.
    const std::size_t count =
        std::min<std::size_t>((payloadLength - kPageDataAt) / 2, kMaxPageData);
    for (std::size_t i = 0; i < count; ++i)
        data[i] =
            HexByteValue(At(payload, kPageDataAt + 2 * i), At(payload, kPageDataAt + 2 * i + 1));
    return count;
}

bool IsWriteConfirmed(std::span<const std::uint8_t> payload) {
    // Compares the first 4 payload characters. A shorter payload reads zeros there and so fails.
    for (std::size_t i = 0; i < kWriteConfirmed.size(); ++i)
        if (At(payload, i) != static_cast<std::uint8_t>(kWriteConfirmed[i]))
            return false;
    return true;
}

} // namespace nfc
