/*
 * Computes the padded and transfer lengths, lays an image file into the download buffer payload
 * first and header last, and checks the three marks in that layout. The mark checks read the
 * buffer, so LayOutDownloadBuffer must run first and its returned T must be passed to them.
 */
#include "rkt/FirmwareImage.h"

#include <algorithm>
#include <cstring>

namespace image {

namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kMarkSize = 8;
constexpr std::size_t kTagSize = 4;

bool Equals(const std::uint8_t *bytes, const char *text, std::size_t size) {
    return std::memcmp(bytes, text, size) == 0;
}

} // namespace

std::size_t PaddedLength(std::size_t payloadLength) {
    // With n = 1000, 1001/256 = 3, giving 4 * 256 = 1024. With n = 255, this gives 512, so at
    // least one 0xFF byte always follows the payload.
    return kBlock * ((payloadLength + 1) / kBlock + 1);
}

std::size_t TransferLength(std::size_t payloadLength) {
    return PaddedLength(payloadLength) + kHeaderSize;
}

std::size_t LayOutDownloadBuffer(std::span<const std::uint8_t> file, std::uint8_t *buffer) {
    const std::size_t payloadLength = file.size() - kHeaderSize;
    const std::size_t padded = PaddedLength(payloadLength);
    // The whole buffer is filled first, so the padding and everything past T are 0xFF.
    std::fill_n(buffer, kDownloadBufferSize, std::uint8_t{0xFF});
    std::copy_n(file.begin() + kHeaderSize, payloadLength, buffer);
    // The header travels behind the padded payload: the reader finds it in
    // the last 4096 bytes it receives.
    std::copy_n(file.begin(), kHeaderSize, buffer + padded);
    return padded + kHeaderSize;
}

bool HasSignature(const std::uint8_t *buffer) {
    return Equals(buffer + kSignatureOffset, kSignature, kMarkSize);
}

bool HasValidMark(const std::uint8_t *buffer, std::size_t transferLength) {
    // T - 4096 is L, where the header starts in the buffer.
    return Equals(buffer + transferLength - kHeaderSize + kValidMarkOffset, kValidMark, kMarkSize);
}

bool HasInterfaceTag(const std::uint8_t *buffer, std::size_t transferLength, PathKind path) {
    const char *tag = path == PathKind::Serial ? kSerialTag : kUsbTag;
    return Equals(buffer + transferLength - kHeaderSize + kInterfaceTagOffset, tag, kTagSize);
}

} // namespace image
