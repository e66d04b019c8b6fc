#pragma once

#include "rkt/usb/DeviceInterface.h"
#include "rkt/usb/TransferBuffer.h"

#include <cstdint>

// The four control codes as rkt uses them on the reader's open handle. Each
// call's own success decides; the count of returned bytes is not looked at.

namespace rktusb {

// Functional mode asks the application through a CCID exchange in two
// calls; the loader answers one call. The version is whatever the buffer
// holds at the version's offset once the calls succeeded.
IoResult QueryHardwareVersion(DeviceHandle handle, bool downloadMode,
                              std::uint8_t (&version)[HardwareVersionSize]);

IoResult SwitchToLoader(DeviceHandle handle);
IoResult SendImage(DeviceHandle handle, const std::uint8_t *downloadBuffer,
                   std::uint32_t transferLength);
IoResult DetachReader(DeviceHandle handle);

} // namespace rktusb
