/*
 * Builds an image file as a zeroed vector, writes the header fields the layout asks for, and fills
 * the payload from PayloadByte. It cuts the result short last, so truncation can remove marks
 * already written.
 */
#include "rkt/ImageBuilder.h"

#include "rkt/FirmwareImage.h"

#include <algorithm>
#include <cstring>

namespace image {

std::uint8_t PayloadByte(std::size_t index) {
    // Varied enough that a block sent at the wrong offset shows.
    return static_cast<std::uint8_t>((index * 7 + index / 256 + 3) & 0xFF);
}

std::vector<std::uint8_t> BuildImage(const ImageLayout &layout) {
    std::vector<std::uint8_t> file(kHeaderSize + layout.payloadLength, 0x00);
    std::copy(layout.hardwareVersion.begin(), layout.hardwareVersion.end(),
              file.begin() + kHardwareVersionOffset);
    std::memcpy(file.data() + kInterfaceTagOffset, layout.interfaceTag.data(),
                std::min<std::size_t>(layout.interfaceTag.size(), 4));
    if (layout.validMark)
        std::memcpy(file.data() + kValidMarkOffset, kValidMark, 8);
    for (std::size_t i = 0; i < layout.payloadLength; ++i)
        file[kHeaderSize + i] = PayloadByte(i);
    // A payload under 40 bytes gets no signature.
    if (layout.signature && layout.payloadLength >= kSignatureOffset + 8)
        std::memcpy(file.data() + kHeaderSize + kSignatureOffset, kSignature, 8);
    // truncateTo 0 gives an empty file.
    if (layout.truncateTo < file.size())
        file.resize(layout.truncateTo);
    return file;
}

} // namespace image
