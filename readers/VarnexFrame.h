#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The serial frame of Varnex Series readers, used by the station's driver and
// by the firmware tool's serial download alike:
//
//   offset  size  content
//   0       2     preamble 0D 0A
//   2       1     LEN low: number of DATA bytes
//   3       1     LEN high
//   4       1     LCS: (LEN low + LEN high + LCS) mod 256 = 0
//   5       LEN   DATA (command: command code first; reply: status 00 first)
//   5+LEN   1     DCS: (sum of DATA + DCS) mod 256 = 0
//
// The reader acknowledges every command (or every 16-byte piece of a
// download frame) with the fixed frame 0D 0A 01 00 FF FF 01 before it
// replies. A reply is read as a 6-byte header (the frame header plus the
// status byte) and then LEN more bytes: LEN - 1 payload bytes and the DCS.

namespace varnex {

constexpr std::uint8_t kPreamble[2] = {0x0D, 0x0A};
constexpr std::size_t kFrameHeaderSize = 5;
constexpr std::size_t kFrameOverhead = kFrameHeaderSize + 1; // header + DCS
constexpr std::size_t kMaxData = 0xFFFF;
constexpr std::size_t kReplyHeaderSize = 6;
constexpr std::array<std::uint8_t, 7> kAckFrame = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0xFF, 0x01};
constexpr std::uint8_t kStatusOk = 0x00;

// The two's complement of the 8-bit sum: the byte that makes the sum of the
// bytes and itself 0 mod 256 (both LCS and DCS).
std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

// The whole frame around data (at most kMaxData bytes; empty beyond that).
std::vector<std::uint8_t> BuildFrame(std::span<const std::uint8_t> data);

// True only for exactly the 7 bytes of the acknowledge frame.
bool IsAck(std::span<const std::uint8_t> bytes);

// LEN of a reply whose first kReplyHeaderSize bytes are given: preamble,
// length checksum and status 00 checked. 0 when the header is invalid or
// fewer than 6 bytes are given. The reply's DCS is never checked.
std::uint16_t ReplyLength(std::span<const std::uint8_t> header);

} // namespace varnex
