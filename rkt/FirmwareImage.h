#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The layout of a firmware image file and of the buffer it is sent from.
//
//   image file                         download buffer (T bytes sent)
//   0     8     hardwareVersion        0     n       payload (file 4096..end)
//   244   4     interfaceTag           n     L - n   0xFF fill
//   4088  8     validMark " FWVALID"   L     4096    the header (file 0..4095)
//   4096  n     payload, its bytes
//               32..39 "_TKR2000"
//
// L = 256 * ((n + 1) / 256 + 1): raised past n to the next multiple of 256,
// so it is never equal to n. T = L + 4096.

namespace image {

constexpr std::size_t kHeaderSize = 4096;
constexpr std::size_t kDownloadBufferSize = 131072;
constexpr std::size_t kMaxPayload = 126974; // the largest n whose T fits the buffer
constexpr std::size_t kHardwareVersionSize = 8;
constexpr std::size_t kHardwareVersionOffset = 0;
constexpr std::size_t kInterfaceTagOffset = 244;
constexpr std::size_t kValidMarkOffset = 4088;
constexpr std::size_t kSignatureOffset = 32; // in the payload

constexpr char kSignature[] = "_TKR2000";
constexpr char kValidMark[] = " FWVALID";
constexpr char kSerialTag[] = "_SER";
constexpr char kUsbTag[] = "_USB";

enum class PathKind { Usb, Serial };

std::size_t PaddedLength(std::size_t payloadLength);
std::size_t TransferLength(std::size_t payloadLength);

// Lays the file out in buffer (kDownloadBufferSize bytes, every byte set
// here) and returns T. The file must hold a payload of 1..kMaxPayload bytes.
std::size_t LayOutDownloadBuffer(std::span<const std::uint8_t> file, std::uint8_t *buffer);

// The three marks, in the order they are checked.
bool HasSignature(const std::uint8_t *buffer);
bool HasValidMark(const std::uint8_t *buffer, std::size_t transferLength);
bool HasInterfaceTag(const std::uint8_t *buffer, std::size_t transferLength, PathKind path);

} // namespace image
