/*
 * Builds and checks frames for a serial reader protocol. BuildFrame wraps the data in a preamble,
 * a two-byte little-endian length with its own checksum, and a trailing checksum over the data.
 * IsAck compares bytes with the fixed acknowledgement frame, and ReplyLength validates a reply
 * header and extracts its length.
 */
#include "readers/VarnexFrame.h"

#include <algorithm>
#include <numeric>

namespace varnex {

std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
    const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
    // The checksum makes the covered bytes plus itself sum to zero modulo 256. A sum of 0x1F5
    // gives 0x100 - 0xF5 = 0x0B; a sum whose low byte is zero gives 0x100, which the cast wraps to
    // 0.
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::vector<std::uint8_t> BuildFrame(std::span<const std::uint8_t> data) {
    // Data that is too long yields an empty vector instead of a truncated frame.
    if (data.size() > kMaxData)
        return {};
    const std::uint8_t lenLow = static_cast<std::uint8_t>(data.size() & 0xFF);
    const std::uint8_t lenHigh = static_cast<std::uint8_t>(data.size() >> 8);
    const std::uint8_t lengthBytes[2] = {lenLow, lenHigh};

    std::vector<std::uint8_t> frame;
    frame.reserve(data.size() + kFrameOverhead);
    frame.insert(frame.end(), std::begin(kPreamble), std::end(kPreamble));
    frame.push_back(lenLow);
    frame.push_back(lenHigh);
    frame.push_back(Checksum(lengthBytes));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(Checksum(data));
    return frame;
}

bool IsAck(std::span<const std::uint8_t> bytes) {
    return std::ranges::equal(bytes, kAckFrame);
}

std::uint16_t ReplyLength(std::span<const std::uint8_t> header) {
    if (header.size() < kReplyHeaderSize)
        return 0;
    const bool valid = header[0] == kPreamble[0] && header[1] == kPreamble[1] &&
                       ((header[2] + header[3] + header[4]) & 0xFF) == 0 && header[5] == kStatusOk;
    if (!valid)
        return 0;
    // The length is little-endian: byte 2 = 0x10 and byte 3 = 0x01 give 0x0110, which is 272.
    return static_cast<std::uint16_t>(header[2] | (header[3] << 8));
}

} // namespace varnex
