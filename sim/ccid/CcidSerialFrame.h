#pragma once

// CCID over a serial line, as libccid's serial driver (libccidtwin.so, the
// GemPC Twin family) speaks it:
//
//   03 | 06 | CCID message                                  | LRC   a message
//   03 | 15 | 16                                                    NAK: send again
//
//   LRC = XOR of every byte before it, 03 06 included.
//
//   CCID message = 10-byte header + dwLength data bytes:
//     0 bMessageType | 1..4 dwLength, little-endian | 5 bSlot | 6 bSeq | 7 8 9 per type
//   A reply repeats bSlot and bSeq of its command; in its bytes 7 8 9 it carries
//   bStatus (bits 0-1: card 0 active, 1 present and off, 2 absent; bits 6-7:
//   0 done, 1 failed), bError (meaningful when failed) and one byte per type.
//
// The reader echoes every frame it receives before it answers: the driver
// reads one frame and drops it before the answer. Bytes that cannot start a
// frame are skipped one at a time, as the reader resynchronises on 03.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ccidsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync = 0x03;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::size_t kHeaderSize = 10;
// libccid's serial buffer holds a short APDU's worth; anything longer is not a frame.
inline constexpr std::size_t kMaxDataSize = 271;

struct CcidMessage {
    std::uint8_t type = 0;
    std::uint8_t slot = 0;
    std::uint8_t seq = 0;
    std::uint8_t param[3] = {};
    Bytes data;
};

// The message alone, as a CCID reader on USB carries it in its bulk transfers.
Bytes MessageBytes(const CcidMessage &message);
// The message at the front of `in`, once all of it is there; `length` is
// what it takes. Nothing when more bytes are needed.
bool ScanMessage(const Bytes &in, CcidMessage *message, std::size_t *length);

// 03 06 + message + LRC.
Bytes BuildFrame(const CcidMessage &message);
Bytes NakFrame();

// What the front of `in` holds.
struct FrameScan {
    enum class Kind { NeedMore, Frame, BadLrc, Skip };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0; // bytes the frame (or the skipped byte) takes
    CcidMessage message;    // Frame only
};
FrameScan ScanFrame(const Bytes &in);

// A reply to `command` of type `type` with the three status bytes.
CcidMessage Reply(const CcidMessage &command, std::uint8_t type, std::uint8_t status,
                  std::uint8_t error, std::uint8_t specific, Bytes data = {});

} // namespace ccidsim
