#pragma once

// USB/IP between vhci-hcd (the host side, in the kernel) and a device served
// from user space, once the socket is attached. Every field is a big-endian
// 32-bit word; each message starts with the same 48-byte header:
//
//   0 command | 4 seqnum | 8 devid | 12 direction | 16 ep | 20..47 per command
//
//   CMD_SUBMIT (1)  20 transfer_flags | 24 transfer_buffer_length | 28 start_frame
//                   32 number_of_packets | 36 interval | 40..47 setup (8 bytes,
//                   the control request as USB sends it, little-endian inside)
//                   then, for direction 0 (OUT), transfer_buffer_length bytes
//   RET_SUBMIT (3)  20 status (0 or -errno) | 24 actual_length | 28 start_frame
//                   32 number_of_packets | 36 error_count | 40..47 zero
//                   then, for an IN transfer, actual_length bytes
//   CMD_UNLINK (2)  20 seqnum of the CMD_SUBMIT to cancel | 24..47 zero
//   RET_UNLINK (4)  20 status: -ECONNRESET when the URB was cancelled, 0 when
//                   it had completed already | 24..47 zero
//
// The host numbers its commands (seqnum); a reply carries the seqnum of its
// command and leaves devid, direction and ep zero, as the kernel's own stub
// does. An unlinked URB gets its RET_UNLINK and never a RET_SUBMIT.
// Isochronous transfers (number_of_packets > 0) have no place on the
// devices emulated here and are refused as malformed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace usbip {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;
inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;
// A host never asks for more in one URB from these devices; a bigger length
// is a broken stream, not a transfer.
inline constexpr std::uint32_t kMaxTransfer = 1u << 20;

// The 8-byte SETUP packet of a control transfer.
struct Setup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

struct Submit {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = kDirOut;
    std::uint32_t ep = 0;
    std::uint32_t transferFlags = 0;
    std::uint32_t length = 0; // transfer_buffer_length
    std::uint32_t interval = 0;
    Setup setup;
    Bytes data; // OUT only
};

struct Unlink {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t victim = 0; // the seqnum to cancel
};

// What the front of a received stream holds.
struct Scan {
    enum class Kind { NeedMore, Submit, Unlink, Malformed };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0; // bytes the message takes (Submit, Unlink)
    Submit submit;
    Unlink unlink;
    std::string why; // Malformed
};
Scan ScanCommand(const Bytes &in);

// status is 0 or a negative errno. An IN transfer returns its data; an OUT
// transfer only the count of bytes the device took.
Bytes BuildRetSubmitIn(std::uint32_t seqnum, std::int32_t status, const Bytes &data);
Bytes BuildRetSubmitOut(std::uint32_t seqnum, std::int32_t status, std::uint32_t taken);
Bytes BuildRetUnlink(std::uint32_t seqnum, std::int32_t status);

// The host side, for tests that play vhci-hcd.
Bytes BuildCmdSubmit(const Submit &submit);
Bytes BuildCmdUnlink(const Unlink &unlink);

struct Ret {
    enum class Kind { NeedMore, Submit, Unlink, Malformed };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actual = 0; // RET_SUBMIT: actual_length
    Bytes data;               // RET_SUBMIT of an IN transfer
};
// `isIn(seqnum)` says whether the URB was IN, which only the host knows: a
// RET_SUBMIT carries data for IN transfers only.
Ret ScanRet(const Bytes &in, const std::function<bool(std::uint32_t seqnum)> &isIn);

} // namespace usbip
