/*
 * Fills a sample layout for a path and finds the largest payload whose transfer length fits that
 * path's limit.
 */
#include "rkt/SampleImage.h"

namespace image {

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
    // Steps down one byte at a time from kMaxPayload, so the result is the largest fitting
    // payload, or 0.
    while (payload > 0 && TransferLength(payload) > limit)
        --payload;
    return payload;
}

} // namespace image
