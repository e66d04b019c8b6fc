#pragma once

#include "station/SerialDrivers.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The rates at which the sweep looks for Varnex and NFC serial readers, in
// the order tried.
inline constexpr std::array<std::uint32_t, 2> kSweepBaudRates = {9600, 115200};

// The fields of a Varnex or NFC serial driver that a Probe may write; the
// port text is the sweep's own, and the driver's port keeps nothing from one
// operation to the next.
template <class Driver> struct DriverMemory {
    decltype(Driver::nameText) nameText;
    decltype(Driver::versionText) versionText;
    decltype(Driver::psnText) psnText;
    std::uint8_t fwMajor;
    std::uint8_t fwMinor;
    decltype(Driver::portName) portName;
    std::uint32_t baudRate;
};

// One Probe of a port's task and what it left in the task's driver.
template <class Driver> struct ProbeStep {
    bool ran = false;
    bool found = false;
    // NFC: the probe failed but stored the version (the reader answered the
    // version query and not the PSN query).
    bool versionStored = false;
    DriverMemory<Driver> after{};
};

// The Varnex and NFC probes of one port, step i at kSweepBaudRates[i].
struct PortProbes {
    std::u16string portName;
    std::array<ProbeStep<CVorEpcscReader>, 2> varnex;
    std::array<ProbeStep<CDuzSerialReader>, 2> nfc;
};

// Runs, for every port at once, exactly the probes the sequential sweep makes
// there: Varnex at each rate until one answers, then, unless one did, NFC the
// same way. Each port has drivers of its own, starting from what the
// program-wide drivers remember now. Returns when every port is done; once
// scanState is StopRequested a port makes no further probe.
std::vector<PortProbes> ProbePortsSideBySide(const std::vector<std::u16string> &portNames);

// Leaves in the program-wide driver what the step's Probe would have left had
// it run there, the earlier steps in port order already applied.
void ApplyProbe(const ProbeStep<CVorEpcscReader> &step, CVorEpcscReader &driver);
void ApplyProbe(const ProbeStep<CDuzSerialReader> &step, CDuzSerialReader &driver);
