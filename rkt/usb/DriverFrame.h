#pragma once

#include <cstddef>
#include <cstdint>

// One control call on an open device interface travels as a request and comes
// back as a reply, all numbers little-endian:
//
//   request:  +0 u32 magic 0x56524452 ("RDRV")
//             +4 u32 control code
//             +8 u32 in_len     input bytes that follow the header
//            +12 u32 out_cap    room the caller has for output
//            +16 in_len bytes of input
//
//   reply:    +0 u32 status     0 = the driver carried the call out
//             +4 u32 out_len    output bytes that follow, never above out_cap
//             +8 out_len bytes of output
//
// Calls on one connection go strictly one after another.

namespace rktusb {

constexpr std::uint32_t DriverRequestMagic = 0x56524452;
constexpr std::size_t DriverRequestHeaderSize = 16;
constexpr std::size_t DriverReplyHeaderSize = 8;

void EncodeRequestHeader(std::uint8_t (&header)[DriverRequestHeaderSize], std::uint32_t code,
                         std::uint32_t inLen, std::uint32_t outCap);

struct ReplyHeader {
    std::uint32_t status = 0;
    std::uint32_t outLen = 0;
};

ReplyHeader DecodeReplyHeader(const std::uint8_t (&header)[DriverReplyHeaderSize]);

void PutU32(std::uint8_t *at, std::uint32_t value);
std::uint32_t GetU32(const std::uint8_t *at);

} // namespace rktusb
