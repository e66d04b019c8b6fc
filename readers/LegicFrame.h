#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// LEGIC reader modules (SM4200, SM4500) speak binary frames:
//
//   command  LEN | CMD | DATA (LEN - 3)        | CRC hi | CRC lo
//   reply    LEN | CMD echo | STATUS | DATA (LEN - 4) | CRC (2)
//
// LEN counts the bytes after itself. The CRC is CRC-16/MCRF4XX over LEN and
// everything up to the CRC (LEN - 1 bytes, the count taken from the frame's
// own LEN byte) and goes out high byte first. Replies are read in two steps:
// the three bytes LEN, echo and STATUS, then, when echo and STATUS are good,
// the LEN - 2 bytes of data and CRC. The module's CRC is never checked.
//
// A reply's LEN is taken as a signed byte: 80h or more, or below 2, announces
// nothing to fetch, and the second step then reads nothing.

namespace legic {

constexpr std::uint8_t kCmdDetectCard = 0x00;
constexpr std::uint8_t kCmdGetUid = 0x01;
constexpr std::uint8_t kCmdSetOutputsEx = 0x09;
constexpr std::uint8_t kCmdGetInfo = 0x0A;
constexpr std::uint8_t kCmdSetOutputs = 0x0B;
constexpr std::uint8_t kCmdGetOutputConfig = 0x0C;

constexpr std::size_t kReplyHeadSize = 3;
constexpr std::size_t kCrcSize = 2;
constexpr std::uint8_t kStatusSuccess = 0x00;

constexpr std::size_t kVersionTextSize = 8;
constexpr std::size_t kInfoTextSize = 35;
// A UID length is a positive signed byte: at most 127 bytes, 254 hex digits.
constexpr std::size_t kUidTextSize = 254;

// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial 0xFFFF, no final XOR.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);
// The CRC of a frame over the LEN - 1 bytes that its LEN byte covers (no more
// than the span holds).
std::uint16_t FrameCrc(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data);

std::vector<std::uint8_t> GetInfoFrame();
std::vector<std::uint8_t> GetOutputConfigFrame();
std::vector<std::uint8_t> SetOutputsFrame(std::uint8_t value);
std::vector<std::uint8_t> SetOutputsExFrame(std::uint8_t value);
std::vector<std::uint8_t> DetectCardFrame();
std::vector<std::uint8_t> GetUidFrame();

// How many bytes the second step of a reply read fetches (data and CRC): the
// LEN - 2 of a reply that echoes the command with STATUS 0, else 0.
std::size_t ReplyBodyLength(std::span<const std::uint8_t, kReplyHeadSize> head,
                            std::uint8_t command);

// In the parsers, data is the reply body as read (data bytes then CRC) and
// replyCount the number of body bytes the read returned. A position past the
// span reads as 0, as the driver's cleared receive buffer does.

const char *TypeText(std::uint8_t typeByte);
const char *HardwareText(std::uint8_t hardwareByte);

struct ModuleInfo {
    char versionText[kVersionTextSize];
    char infoText[kInfoTextSize];
    std::uint8_t fwMajor;
    std::uint8_t fwMinor;
};
// Data byte 0 must be 00 and byte 1 09; then byte 2 is the type, byte 3 the
// hardware version and bytes 7 to 10 the firmware version.
bool ParseInfo(std::span<const std::uint8_t> data, ModuleInfo &info);

// Three data bytes and the CRC; the first two are the output configuration.
bool ParseOutputConfig(std::span<const std::uint8_t> data, std::size_t replyCount,
                       std::uint8_t (&config)[2]);
// The configuration the station wants on the module's outputs.
bool IsStationOutputConfig(const std::uint8_t (&config)[2]);

// A reply with exactly one data byte decides: 0 is success. Any other reply,
// none included, leaves the decision to the UID read that follows.
bool ParseDetectCard(std::span<const std::uint8_t> data, std::size_t replyCount);

// Data byte 0 must be 1 and byte 1, the UID length L, at least 4; the L UID
// bytes from byte 2 on come least significant first and must all be in the
// reply. The UID goes out most significant first as 2L upper-case hex digits
// (no terminator); a UID whose text does not fit uidTextCap fails.
bool ParseUid(std::span<const std::uint8_t> data, std::size_t replyCount, char *uidText,
              std::size_t uidTextCap, std::uint32_t &uidLength);

} // namespace legic
