/*
 * Maps rkt's four reader operations onto single control calls, each returning the call's IoResult
 * unchanged. Only the functional version query takes two calls on one buffer: the first fails the
 * query early, and the version is copied out only when the second succeeds. Switching, image
 * sending and detaching send no output room, so any output the driver announces makes them fail
 * with BadReply.
 */
#include "rkt/usb/UsbControl.h"

#include <cstring>

namespace rktusb {

namespace {

IoResult QueryFunctional(DeviceHandle handle, std::uint8_t (&version)[HardwareVersionSize]) {
    std::uint8_t buffer[FunctionalQuerySize];
    PrepareFunctionalVersionRequest(buffer);
    // Sends 45 bytes (header plus message) but allows only 27 back, so this call returns little
    // beyond the header.
    IoResult r = DeviceIoControl(handle, IOCTL_RKT_TRANSFER, buffer, FunctionalRequestInLen, buffer,
                                 FunctionalRequestOutCap);
    if (!r)
        return r;
    PrepareFunctionalVersionReply(buffer);
    // Sends only the header and one byte (27) and allows the full 1064-byte buffer back; the
    // version is read from offset 36, behind the CCID reply header.
    r = DeviceIoControl(handle, IOCTL_RKT_TRANSFER, buffer, FunctionalReplyInLen, buffer,
                        FunctionalReplyOutCap);
    if (r)
        std::memcpy(version, buffer + FunctionalVersionOffset, HardwareVersionSize);
    return r;
}

IoResult QueryLoader(DeviceHandle handle, std::uint8_t (&version)[HardwareVersionSize]) {
    std::uint8_t buffer[LoaderQuerySize];
    PrepareLoaderVersionQuery(buffer);
    IoResult r = DeviceIoControl(handle, IOCTL_RKT_TRANSFER, buffer, LoaderQueryInLen, buffer,
                                 LoaderQueryOutCap);
    // The loader call sends 27 bytes and allows 34 back, with the version at offset 26.
    if (r)
        std::memcpy(version, buffer + LoaderVersionOffset, HardwareVersionSize);
    return r;
}

} // namespace

IoResult QueryHardwareVersion(DeviceHandle handle, bool downloadMode,
                              std::uint8_t (&version)[HardwareVersionSize]) {
    return downloadMode ? QueryLoader(handle, version) : QueryFunctional(handle, version);
}

IoResult SwitchToLoader(DeviceHandle handle) {
    return DeviceIoControl(handle, IOCTL_RKT_ALTDOWNLOAD, nullptr, 0, nullptr, 0);
}

IoResult SendImage(DeviceHandle handle, const std::uint8_t *downloadBuffer,
                   std::uint32_t transferLength) {
    return DeviceIoControl(handle, IOCTL_RKT_DOWNLOAD, downloadBuffer, transferLength, nullptr, 0);
}

IoResult DetachReader(DeviceHandle handle) {
    return DeviceIoControl(handle, IOCTL_RKT_DETACH, nullptr, 0, nullptr, 0);
}

} // namespace rktusb
