#pragma once

#include "rkt/FirmwareImage.h"
#include "rkt/ImageBuilder.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Sample firmware images for the simulated station and for trying rkt: a
// valid image for one path, whose hardware version is that of the station's
// simulated reader on that path unless another is given.

namespace image {

// The simulated readers of the default station: "VXUSB" 00 01 00 behind
// the USB driver, "VXS-HW02" on the serial port.
inline constexpr std::array<std::uint8_t, 8> kSampleUsbHardware = {'V', 'X',  'U',  'S',
                                                                   'B', 0x00, 0x01, 0x00};
inline constexpr std::array<std::uint8_t, 8> kSampleSerialHardware = {'V', 'X', 'S', '-',
                                                                      'H', 'W', '0', '2'};
// Large enough to take many blocks, small enough for a serial download of a
// few seconds.
inline constexpr std::size_t kSamplePayload = 16000;
// A serial download counts its blocks in 16 bits: at most 255 blocks of 256.
inline constexpr std::size_t kMaxSerialTransfer = 65280;

ImageLayout SampleImageLayout(PathKind path);

// The largest payload rkt can send on the path.
std::size_t MaxSamplePayload(PathKind path);

} // namespace image
