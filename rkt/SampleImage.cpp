#include "rkt/SampleImage.h"

#include <algorithm>

namespace image {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

ImageLayout SampleImageLayout(PathKind path) {
    ImageLayout layout;
    layout.hardwareVersion = path == PathKind::Usb ? kSampleUsbHardware : kSampleSerialHardware;
    layout.interfaceTag = path == PathKind::Usb ? kUsbTag : kSerialTag;
    layout.payloadLength = kSamplePayload;
    return layout;
}

std::size_t MaxSamplePayload(PathKind path) {
    const std::size_t limit = path == PathKind::Usb ? kDownloadBufferSize : kMaxSerialTransfer;
    std::size_t payload = kMaxPayload;
    while (payload > 0 && TransferLength(payload) > limit)
        --payload;
    return payload;
}

bool ParseHardwareVersion(std::string_view text, std::array<std::uint8_t, 8> *version) {
    if (text.size() == 16) {
        std::array<std::uint8_t, 8> bytes{};
        bool hex = true;
        for (std::size_t i = 0; i < 8 && hex; ++i) {
            const int high = HexValue(text[2 * i]);
            const int low = HexValue(text[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (hex) {
            *version = bytes;
            return true;
        }
    }
    if (text.size() != 8 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return false;
    std::copy(text.begin(), text.end(), version->begin());
    return true;
}

} // namespace image
