/*
 * Builds the binary command frames of the LEGIC module and decodes the replies it sends back.
 * BuildFrame prefixes LEN, appends the command and data, and closes with FrameCrc over the bytes
 * LEN covers. Each named frame function is BuildFrame with a fixed data pattern. On the reply
 * side, ReplyBodyLength decides from the three head bytes how much to fetch, and the Parse
 * functions read the fetched body through At. At turns any position past the span into 0, so short
 * replies degrade to zero bytes instead of reading beyond the data.
 */
#include "readers/LegicFrame.h"

#include "common/FixedText.h"
#include "common/HexText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace legic {

namespace {

std::uint8_t At(std::span<const std::uint8_t> bytes, std::size_t index) {
    return index < bytes.size() ? bytes[index] : 0;
}

constexpr std::uint16_t kCrcPolynomial = 0x8408;
constexpr std::uint16_t kCrcInitial = 0xFFFF;

constexpr std::uint8_t kInfoMarker0 = 0x00;
constexpr std::uint8_t kInfoMarker1 = 0x09;
constexpr std::size_t kInfoTypeAt = 2;
constexpr std::size_t kInfoHardwareAt = 3;
constexpr std::size_t kInfoFirmwareAt = 7;

constexpr std::size_t kOutputConfigReplyCount = 3 + kCrcSize;
constexpr std::size_t kDetectCardReplyCount = 1 + kCrcSize;

constexpr std::uint8_t kUidMarker = 0x01;
constexpr int kMinUidLength = 4;
constexpr std::size_t kUidAt = 2;

} // namespace

// Reflected CRC: each byte is XORed into the low end, then each of its 8 bits shifts right, XORing
// the polynomial when a 1 falls out. An empty span yields the initial 0xFFFF.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = kCrcInitial;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kCrcPolynomial)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::uint16_t FrameCrc(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame[0] == 0)
        return Crc16({});
    // A LEN of 1 covers nothing and so also gives 0xFFFF. The min keeps a LEN larger than the span
    // from reading past it.
    const std::size_t covered = std::min<std::size_t>(frame[0] - 1u, frame.size());
    return Crc16(frame.first(covered));
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> frame;
    frame.reserve(data.size() + 4);
    // LEN counts CMD, data and the two CRC bytes. For DetectCardFrame, data {02} gives LEN 4 and
    // the frame so far 04 00 02, which is exactly the LEN - 1 = 3 bytes FrameCrc covers.
    frame.push_back(static_cast<std::uint8_t>(1 + data.size() + kCrcSize));
    frame.push_back(command);
    frame.insert(frame.end(), data.begin(), data.end());
    // The CRC is taken before its own two bytes are appended and then goes out high byte first.
    const std::uint16_t crc = FrameCrc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

std::vector<std::uint8_t> GetInfoFrame() {
    const std::uint8_t data[] = {0x00};
    return BuildFrame(kCmdGetInfo, data);
}

std::vector<std::uint8_t> GetOutputConfigFrame() {
    // No data: LEN 3, and the CRC covers just LEN and CMD.
    return BuildFrame(kCmdGetOutputConfig, {});
}

std::vector<std::uint8_t> SetOutputsFrame(std::uint8_t value) {
    const std::uint8_t data[] = {0x07, value};
    return BuildFrame(kCmdSetOutputs, data);
}

std::vector<std::uint8_t> SetOutputsExFrame(std::uint8_t value) {
    const std::uint8_t data[] = {0x01, 0x02, 0x07, value};
    return BuildFrame(kCmdSetOutputsEx, data);
}

std::vector<std::uint8_t> DetectCardFrame() {
    const std::uint8_t data[] = {0x02};
    return BuildFrame(kCmdDetectCard, data);
}

std::vector<std::uint8_t> GetUidFrame() {
    const std::uint8_t data[] = {0x02};
    return BuildFrame(kCmdGetUid, data);
}

std::size_t ReplyBodyLength(std::span<const std::uint8_t, kReplyHeadSize> head,
                            std::uint8_t command) {
    if (head[1] != command || head[2] != kStatusSuccess)
        return 0;
    // Signed LEN: 07 yields 5 (three data bytes plus CRC), while 01 or 85h (-123) yields 0.
    const int length = static_cast<std::int8_t>(head[0]);
    return length >= 2 ? static_cast<std::size_t>(length - 2) : 0;
}

const char *TypeText(std::uint8_t typeByte) {
    switch (typeByte) {
    case 1:
        return "SM4200";
    case 2:
        return "SM4500";
    default:
        return "SMxxxx";
    }
}

const char *HardwareText(std::uint8_t hardwareByte) {
    switch (hardwareByte) {
    case 1:
        return "HW:v00.01";
    case 2:
        return "HW:v00.02";
    case 3:
        return "HW:v00.03";
    case 4:
        return "HW:v00.09"; // the module reports hardware 0.9 as 4
    case 5:
        return "HW:v01.00";
    default:
        return "HW:vxx.yy";
    }
}

bool ParseInfo(std::span<const std::uint8_t> data, ModuleInfo &info) {
    if (At(data, 0) != kInfoMarker0 || At(data, 1) != kInfoMarker1)
        return false;
    // Firmware bytes 7 to 10, each printed as a signed two-digit number.
    auto firmware = [&](std::size_t i) {
        return static_cast<int>(static_cast<std::int8_t>(At(data, kInfoFirmwareAt + i)));
    };
    char firmwareText[64];
    std::snprintf(firmwareText, sizeof firmwareText, "FW:v%.2d.%.2d.%.2d.%.2d", firmware(0),
                  firmware(1), firmware(2), firmware(3));

    info.fwMajor = At(data, kInfoFirmwareAt);
    info.fwMinor = At(data, kInfoFirmwareAt + 1);

    // Formatted wide and then cut to the field: a version of 100 or more does
    // not fit the 8 bytes.
    char scratch[96];
    std::snprintf(scratch, sizeof scratch, " v%.2d.%.2d", static_cast<unsigned>(info.fwMajor),
                  static_cast<unsigned>(info.fwMinor));
    std::memset(info.versionText, 0, sizeof info.versionText);
    text::CopyNarrow(scratch, info.versionText);

    std::snprintf(scratch, sizeof scratch, "%s, %s, %s", TypeText(At(data, kInfoTypeAt)),
                  HardwareText(At(data, kInfoHardwareAt)), firmwareText);
    std::memset(info.infoText, 0, sizeof info.infoText);
    text::CopyNarrow(scratch, info.infoText);
    return true;
}

bool ParseOutputConfig(std::span<const std::uint8_t> data, std::size_t replyCount,
                       std::uint8_t (&config)[2]) {
    // Exactly 5 body bytes are accepted (three data bytes and the CRC), and only the first two
    // data bytes are kept.
    if (replyCount != kOutputConfigReplyCount)
        return false;
    config[0] = At(data, 0);
    config[1] = At(data, 1);
    return true;
}

bool IsStationOutputConfig(const std::uint8_t (&config)[2]) {
    // Only the low three bits of each byte matter: 0F 03 matches, while 07 07 does not.
    return (config[0] & 7) == 7 && (config[1] & 7) == 3;
}

bool ParseDetectCard(std::span<const std::uint8_t> data, std::size_t replyCount) {
    // A lone nonzero data byte means no card. Counts of 0 or 2 fall through to true.
    if (replyCount == kDetectCardReplyCount)
        return At(data, 0) == 0;
    return true;
}

bool ParseUid(std::span<const std::uint8_t> data, std::size_t replyCount, char *uidText,
              std::size_t uidTextCap, std::uint32_t &uidLength) {
    if (At(data, 0) != kUidMarker)
        return false;
    // Read signed, so a length byte of 80h or more is negative and fails here.
    const int length = static_cast<std::int8_t>(At(data, 1));
    if (length < kMinUidLength)
        return false;
    const std::size_t count = static_cast<std::size_t>(length);
    // The UID must come from the reply itself, not from the cleared buffer
    // behind it: a zero-padded UID would pass the test as a wrong card.
    if (replyCount < kUidAt + count + kCrcSize || 2 * count > uidTextCap)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        // Walks the UID from its last byte back, so body 01 04 11 22 33 44 gives "44332211".
        const std::uint8_t byte = At(data, kUidAt + count - 1 - i);
        uidText[2 * i] = text::HexDigitChar(byte >> 4);
        uidText[2 * i + 1] = text::HexDigitChar(byte);
    }
    uidLength = static_cast<std::uint32_t>(count);
    return true;
}

} // namespace legic
