/*
 * Encodes and decodes CCID messages in the serial framing described in the header, and also in the
 * bare form a USB reader carries. BuildFrame and ScanFrame are inverses over 03 06 + message +
 * LRC. MessageBytes and ScanMessage do the same work without the two lead bytes and the check
 * byte. ScanFrame only looks at the front of a buffer and tells the caller how many bytes to drop,
 * so a caller calls it again each time more bytes arrive.
 */
#include "sim/ccid/CcidSerialFrame.h"

#include "sim/ccid/Lrc.h"

namespace ccidsim {

namespace {

constexpr std::size_t kFrameOverhead = 3; // SYNC, CTRL, LRC

} // namespace

Bytes BuildFrame(const CcidMessage &message) {
    // dwLength goes out least significant byte first: 300 data bytes (12Ch) give 2C 01 00 00.
    const auto length = static_cast<std::uint32_t>(message.data.size());
    // Room first, then byte by byte: GCC 12 at -O2 misreads an insert after a
    // list-initialised vector as a copy out of bounds (-Warray-bounds).
    Bytes frame;
    // The frame is two lead bytes, the 10-byte header, the data and the LRC. The LRC is taken over
    // everything pushed before it, 03 06 included, so the XOR of the finished frame is zero.
    frame.reserve(2 + kHeaderSize + message.data.size() + 1);
    for (const std::uint8_t byte :
         {kSync, kAck, message.type, static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24), message.slot, message.seq, message.param[0],
          message.param[1], message.param[2]})
        frame.push_back(byte);
    frame.insert(frame.end(), message.data.begin(), message.data.end());
    frame.push_back(Lrc(frame));
    return frame;
}

Bytes MessageBytes(const CcidMessage &message) {
    Bytes frame = BuildFrame(message);
    // Drops the 03 06 in front and the LRC at the end, leaving only the header and the data.
    return Bytes(frame.begin() + 2, frame.end() - 1);
}

bool ScanMessage(const Bytes &in, CcidMessage *message, std::size_t *length) {
    // Here `in` holds the bare message, so dwLength sits at bytes 1..4. Nothing is taken until all
    // of its data is present.
    if (in.size() < kHeaderSize)
        return false;
    const std::uint32_t dataLength =
        in[1] | in[2] << 8 | in[3] << 16 | static_cast<std::uint32_t>(in[4]) << 24;
    if (in.size() - kHeaderSize < dataLength)
        return false;
    message->type = in[0];
    message->slot = in[5];
    message->seq = in[6];
    message->param[0] = in[7];
    message->param[1] = in[8];
    message->param[2] = in[9];
    message->data.assign(in.begin() + kHeaderSize,
                         in.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + dataLength));
    *length = kHeaderSize + dataLength;
    return true;
}

Bytes NakFrame() {
    // The LRC of 03 15 is 16, which becomes the third byte.
    return {kSync, kNak, kSync ^ kNak};
}

FrameScan ScanFrame(const Bytes &in) {
    FrameScan scan;
    if (in.empty())
        return scan;
    // A lone 03 waits for its second byte. Anything else is skipped one byte at a time, so a later
    // call can resynchronise on a later 03.
    if (in[0] != kSync || (in.size() >= 2 && in[1] != kAck)) {
        scan.kind = FrameScan::Kind::Skip;
        scan.length = 1;
        return scan;
    }
    if (in.size() < 2 + kHeaderSize)
        return scan;
    const std::uint32_t dataLength =
        in[3] | in[4] << 8 | in[5] << 16 | static_cast<std::uint32_t>(in[6]) << 24;
    // A length beyond what libccid buffers cannot be a real frame. Its 03 06 is dropped as noise,
    // so the scan does not wait for up to 4 GB that will never come.
    if (dataLength > kMaxDataSize) {
        scan.kind = FrameScan::Kind::Skip;
        scan.length = 1;
        return scan;
    }
    // For example, dwLength 5 gives 3 + 10 + 5 = 18 bytes.
    const std::size_t total = kFrameOverhead + kHeaderSize + dataLength;
    if (in.size() < total)
        return scan;
    scan.length = total;
    const Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
    // A bad LRC still reports the full length, so the caller discards the whole frame rather than
    // one byte.
    if (Lrc(frame) != 0) {
        scan.kind = FrameScan::Kind::BadLrc;
        return scan;
    }
    scan.kind = FrameScan::Kind::Frame;
    CcidMessage &m = scan.message;
    m.type = in[2];
    m.slot = in[7];
    m.seq = in[8];
    m.param[0] = in[9];
    m.param[1] = in[10];
    m.param[2] = in[11];
    m.data.assign(in.begin() + 2 + kHeaderSize, in.begin() + 2 + kHeaderSize + dataLength);
    return scan;
}

// Slot and sequence number are copied from the command, so the driver can match the reply to it.
CcidMessage Reply(const CcidMessage &command, std::uint8_t type, std::uint8_t status,
                  std::uint8_t error, std::uint8_t specific, Bytes data) {
    CcidMessage reply;
    reply.type = type;
    reply.slot = command.slot;
    reply.seq = command.seq;
    reply.param[0] = status;
    reply.param[1] = error;
    reply.param[2] = specific;
    reply.data = std::move(data);
    return reply;
}

} // namespace ccidsim
