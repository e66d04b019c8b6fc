#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Firmware image files in the layout of rkt/FirmwareImage.h, for tests and
// for sample images.

namespace image {

struct ImageLayout {
    std::array<std::uint8_t, 8> hardwareVersion{};
    // 4 characters. A view, not a std::string: GCC 12 at -O2 takes the
    // string of a designated-initializer table for uninitialized memory.
    std::string_view interfaceTag = "_SER";
    std::size_t payloadLength = 1000;
    bool signature = true; // "_TKR2000" at payload 32 (when the payload is long enough)
    bool validMark = true; // " FWVALID" at 4088
    // The file may end anywhere, to make truncated and empty files.
    std::size_t truncateTo = SIZE_MAX;
};

std::vector<std::uint8_t> BuildImage(const ImageLayout &layout);

// The payload bytes BuildImage writes, so a test can tell what arrived.
std::uint8_t PayloadByte(std::size_t index);

} // namespace image
