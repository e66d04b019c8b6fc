/*
 * Packs and unpacks the driver's fixed request and reply headers byte by byte, so the
 * little-endian layout holds on any host byte order.
 */
#include "rkt/usb/DriverFrame.h"

namespace rktusb {

// Least significant byte first: 0x11223344 is stored as 44 33 22 11.
void PutU32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t *at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void EncodeRequestHeader(std::uint8_t (&header)[DriverRequestHeaderSize], std::uint32_t code,
                         std::uint32_t inLen, std::uint32_t outCap) {
    PutU32(header + 0, DriverRequestMagic);
    PutU32(header + 4, code);
    PutU32(header + 8, inLen);
    PutU32(header + 12, outCap);
}

ReplyHeader DecodeReplyHeader(const std::uint8_t (&header)[DriverReplyHeaderSize]) {
    return {GetU32(header + 0), GetU32(header + 4)};
}

} // namespace rktusb
