#pragma once

// The conversation between libifdsim.so (inside pcscd) and the simulator, one
// request and one reply at a time on a connected Unix stream socket per reader:
//
//   request  u32 magic "IFDS" | u32 op | u32 arg | u32 inLen | u32 outCap | inLen bytes
//   reply    u32 status       | u32 outLen                           | outLen bytes
//
// Host byte order (both ends run on the same machine). `arg` is the tag, power
// action, protocol or control code of the call; `status` is the IFD handler
// response code the call returns; outLen never exceeds outCap.

#include <cstdint>

namespace ifdwire {

inline constexpr std::uint32_t kMagic = 0x53444649; // "IFDS" in memory order
// pcscd's largest extended APDU buffer, with room to spare.
inline constexpr std::uint32_t kMaxPayload = 65548 + 64;

enum Op : std::uint32_t {
    OpOpen = 1,
    OpClose = 2,
    OpGetCapability = 3,
    OpSetCapability = 4,
    OpSetProtocol = 5,
    OpPower = 6,
    OpTransmit = 7,
    OpControl = 8,
    OpPresence = 9,
};

struct RequestHeader {
    std::uint32_t magic;
    std::uint32_t op;
    std::uint32_t arg;
    std::uint32_t inLen;
    std::uint32_t outCap;
};

struct ReplyHeader {
    std::uint32_t status;
    std::uint32_t outLen;
};

} // namespace ifdwire
