#pragma once

#include "rkt/ImageFile.h"
#include "rkt/ToolState.h"

#include <cstddef>
#include <cstdint>

// The USB path of the update procedure. The device table lives for the whole
// run: the reader stage fills it, every later stage works on the handle of
// its first entry (also across the switch into the loader), and the end
// sequence closes it.

bool usbReaderStage(ToolState &tool);

// In the loader, a query the driver does not carry out is Refused, so the
// stage goes on without a comparison.
VersionQuery usbHardwareVersionQuery(ToolState &tool, std::uint8_t (&version)[8]);

bool usbModeSwitchStage(ToolState &tool);
bool usbTransferImage(ToolState &tool, const std::uint8_t *downloadBuffer,
                      std::size_t transferLength);
bool usbDetachStage(ToolState &tool);

void usbCloseDevice();
