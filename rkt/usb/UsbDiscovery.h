#pragma once

#include "rkt/usb/DeviceInterface.h"

#include <cstddef>
#include <cstdint>

namespace rktusb {

// The reader shows itself under the loader class while its loader runs, and
// under the application class while its application runs.
constexpr char LoaderInterface[] = "392BA432-B687-4BAB-A11C-033FF5BC445F";
constexpr char ApplicationInterface[] = "AB953D88-EC25-4768-AC24-B9D343D38698";

struct DeviceEntry {
    DeviceHandle handle = InvalidDeviceHandle;
    std::uint32_t memberIndex = 0;
    std::uint32_t devInst = 0;
    char description[260] = {};
    char devicePath[524] = {};
};

// Two entries are enough to tell one reader from several.
constexpr std::size_t DeviceTableSize = 2;

struct DeviceTable {
    DeviceEntry entry[DeviceTableSize];
};

enum class Discovery { Found, MultipleReaders, NotFound };

// Tries the loader class, then the application class. On Found the reader is
// entry[0] (its handle open) and downloadMode tells which class it came from.
// Every handle the table holds stays open until ReleaseDeviceTable.
Discovery DiscoverReader(DeviceTable &table, bool &downloadMode);

void ReleaseDeviceTable(DeviceTable &table);

} // namespace rktusb
