#include "rkt/ImageBuilder.h"

#include "rkt/FirmwareImage.h"

#include <algorithm>
#include <cstring>

namespace image {

std::uint8_t PayloadByte(std::size_t index) {
    // Varied enough that a block sent at the wrong offset shows.
    return static_cast<std::uint8_t>((index * 7 + index / 256 + 3) & 0xFF);
}

std::vector<std::uint8_t> BuildImage(const ImageSpec &spec) {
    std::vector<std::uint8_t> file(kHeaderSize + spec.payloadLength, 0x00);
    std::copy(spec.hardwareVersion.begin(), spec.hardwareVersion.end(),
              file.begin() + kHardwareVersionOffset);
    std::memcpy(file.data() + kInterfaceTagOffset, spec.interfaceTag.data(),
                std::min<std::size_t>(spec.interfaceTag.size(), 4));
    if (spec.validMark)
        std::memcpy(file.data() + kValidMarkOffset, kValidMark, 8);
    for (std::size_t i = 0; i < spec.payloadLength; ++i)
        file[kHeaderSize + i] = PayloadByte(i);
    if (spec.signature && spec.payloadLength >= kSignatureOffset + 8)
        std::memcpy(file.data() + kHeaderSize + kSignatureOffset, kSignature, 8);
    if (spec.truncateTo < file.size())
        file.resize(spec.truncateTo);
    return file;
}

} // namespace image
