/*
 * Frames and unframes USB/IP messages as byte vectors. ScanCommand and ScanRet look at the front
 * of a received stream and report one of three results: NeedMore, a parsed message with the byte
 * count it takes, or Malformed. The Build functions write the same 48-byte header layout, both for
 * replies and for test commands. Header words go through Word and PutWord in big-endian order;
 * only the setup packet inside a CMD_SUBMIT is little-endian. A caller drops `length` bytes after
 * each Submit or Unlink and scans again, while NeedMore carries length 0 and means wait for more
 * bytes.
 */
#include "sim/usbip/UsbIpWire.h"

namespace usbip {

namespace {

// Reads the big-endian word at `at`, so bytes 00 00 00 03 give 3; the caller must ensure four
// bytes exist there.
std::uint32_t Word(const Bytes &in, std::size_t at) {
    return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 |
           std::uint32_t{in[at + 2]} << 8 | in[at + 3];
}

// Overwrites four existing bytes, most significant first, so `out` must already be sized past at +
// 3.
void PutWord(Bytes &out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 24);
    out[at + 1] = static_cast<std::uint8_t>(value >> 16);
    out[at + 2] = static_cast<std::uint8_t>(value >> 8);
    out[at + 3] = static_cast<std::uint8_t>(value);
}

// Low byte first, as the setup packet carries its fields: bytes 0x34 0x12 give 0x1234.
std::uint16_t Little16(const Bytes &in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}

// Room for the data first, and the data byte by byte: GCC 12 at -O2 takes an
// insert after a sized construction for a copy out of bounds (-Warray-bounds).
Bytes Header(std::uint32_t command, std::uint32_t seqnum, std::size_t data = 0) {
    Bytes out;
    out.reserve(kHeaderSize + data);
    // Header bytes not set later stay zero, which is what replies need in devid, direction, ep and
    // the unused tail.
    out.resize(kHeaderSize);
    PutWord(out, 0, command);
    PutWord(out, 4, seqnum);
    return out;
}

} // namespace

Scan ScanCommand(const Bytes &in) {
    Scan scan;
    // Under 48 bytes nothing can be told yet, so the default Scan is NeedMore with length 0.
    if (in.size() < kHeaderSize)
        return scan;
    const std::uint32_t command = Word(in, 0);
    // An unlink is header-only, and its victim seqnum sits at offset 20.
    if (command == kCmdUnlink) {
        scan.kind = Scan::Kind::Unlink;
        scan.length = kHeaderSize;
        scan.unlink = {Word(in, 4), Word(in, 8), Word(in, 20)};
        return scan;
    }
    if (command != kCmdSubmit) {
        scan.kind = Scan::Kind::Malformed;
        scan.why = "unknown command " + std::to_string(command);
        return scan;
    }
    Submit &s = scan.submit;
    s.seqnum = Word(in, 4);
    s.devid = Word(in, 8);
    s.direction = Word(in, 12);
    s.ep = Word(in, 16);
    s.transferFlags = Word(in, 20);
    s.length = Word(in, 24);
    // The packet count is checked but not stored; start_frame at offset 28 is not read.
    const std::uint32_t packets = Word(in, 32);
    s.interval = Word(in, 36);
    s.setup = {in[40], in[41], Little16(in, 42), Little16(in, 44), Little16(in, 46)};
    // Only packet counts 0 and 0xFFFFFFFF pass. The length cap keeps a corrupt length word from
    // making the scanner wait for a huge payload.
    if (s.direction > kDirIn || s.ep > 15 || s.length > kMaxTransfer ||
        (packets != 0 && packets != 0xFFFFFFFFu)) {
        scan.kind = Scan::Kind::Malformed;
        scan.why = "CMD_SUBMIT seqnum " + std::to_string(s.seqnum) + " with direction " +
                   std::to_string(s.direction) + ", ep " + std::to_string(s.ep) + ", length " +
                   std::to_string(s.length) + ", " + std::to_string(packets) + " iso packets";
        return scan;
    }
    // Only OUT submits carry payload. With direction OUT and length 10, 50 bytes in hand give
    // NeedMore, and 58 give a Submit of length 58 with 10 data bytes.
    const std::size_t data = s.direction == kDirOut ? s.length : 0;
    // A fresh Scan discards the fields parsed so far, so NeedMore never carries a half-read
    // Submit.
    if (in.size() < kHeaderSize + data)
        return Scan{};
    s.data.assign(in.begin() + kHeaderSize,
                  in.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + data));
    scan.kind = Scan::Kind::Submit;
    scan.length = kHeaderSize + data;
    return scan;
}

Bytes BuildRetSubmitIn(std::uint32_t seqnum, std::int32_t status, const Bytes &data) {
    Bytes out = Header(kRetSubmit, seqnum, data.size());
    // The cast keeps the two's-complement bits of a negative errno, which ScanRet casts back to a
    // signed value.
    PutWord(out, 20, static_cast<std::uint32_t>(status));
    // actual_length is the data's own size, so the reply's count and its payload cannot disagree.
    PutWord(out, 24, static_cast<std::uint32_t>(data.size()));
    for (const std::uint8_t byte : data)
        out.push_back(byte);
    return out;
}

Bytes BuildRetSubmitOut(std::uint32_t seqnum, std::int32_t status, std::uint32_t taken) {
    Bytes out = Header(kRetSubmit, seqnum);
    PutWord(out, 20, static_cast<std::uint32_t>(status));
    PutWord(out, 24, taken);
    return out;
}

Bytes BuildRetUnlink(std::uint32_t seqnum, std::int32_t status) {
    Bytes out = Header(kRetUnlink, seqnum);
    PutWord(out, 20, static_cast<std::uint32_t>(status));
    return out;
}

Bytes BuildCmdSubmit(const Submit &submit) {
    // transfer_buffer_length comes from submit.length, not from data.size(). ScanCommand frames by
    // that length, so an OUT submit must keep the two equal.
    Bytes out = Header(kCmdSubmit, submit.seqnum, submit.data.size());
    PutWord(out, 8, submit.devid);
    PutWord(out, 12, submit.direction);
    PutWord(out, 16, submit.ep);
    PutWord(out, 20, submit.transferFlags);
    PutWord(out, 24, submit.length);
    PutWord(out, 36, submit.interval);
    const Setup &u = submit.setup;
    // Setup words go out low byte first, so a value of 0x0100 becomes 00 01 at offsets 42 and 43.
    const std::uint8_t setup[8] = {u.requestType,
                                   u.request,
                                   static_cast<std::uint8_t>(u.value),
                                   static_cast<std::uint8_t>(u.value >> 8),
                                   static_cast<std::uint8_t>(u.index),
                                   static_cast<std::uint8_t>(u.index >> 8),
                                   static_cast<std::uint8_t>(u.length),
                                   static_cast<std::uint8_t>(u.length >> 8)};
    for (std::size_t i = 0; i < 8; ++i)
        out[40 + i] = setup[i];
    if (submit.direction == kDirOut)
        for (const std::uint8_t byte : submit.data)
            out.push_back(byte);
    return out;
}

Bytes BuildCmdUnlink(const Unlink &unlink) {
    Bytes out = Header(kCmdUnlink, unlink.seqnum);
    PutWord(out, 8, unlink.devid);
    // The cancelled seqnum goes in offset 20, where ScanCommand reads it back as victim.
    PutWord(out, 20, unlink.victim);
    return out;
}

Ret ScanRet(const Bytes &in, const std::function<bool(std::uint32_t seqnum)> &isIn) {
    Ret ret;
    if (in.size() < kHeaderSize)
        return ret;
    const std::uint32_t command = Word(in, 0);
    ret.seqnum = Word(in, 4);
    // seqnum and status are filled before the kind is known, so an Unlink or Malformed Ret still
    // names its message.
    ret.status = static_cast<std::int32_t>(Word(in, 20));
    if (command == kRetUnlink) {
        ret.kind = Ret::Kind::Unlink;
        ret.length = kHeaderSize;
        return ret;
    }
    if (command != kRetSubmit) {
        ret.kind = Ret::Kind::Malformed;
        return ret;
    }
    const std::uint32_t actual = Word(in, 24);
    ret.actual = actual;
    // isIn is called for every RET_SUBMIT header. An OUT reply frames as 48 bytes whatever
    // actual_length says, though an actual above kMaxTransfer is Malformed either way.
    const std::size_t data = isIn(ret.seqnum) ? actual : 0;
    if (actual > kMaxTransfer) {
        ret.kind = Ret::Kind::Malformed;
        return ret;
    }
    // Ret{} drops the seqnum and status read above, so NeedMore looks the same as for a short
    // header.
    if (in.size() < kHeaderSize + data)
        return Ret{};
    ret.kind = Ret::Kind::Submit;
    ret.length = kHeaderSize + data;
    ret.data.assign(in.begin() + kHeaderSize, in.begin() + static_cast<std::ptrdiff_t>(ret.length));
    return ret;
}

} // namespace usbip
