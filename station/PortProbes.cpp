#include "station/PortProbes.h"

#include "station/StationState.h"

#include <cstring>
#include <system_error>
#include <thread>

// What a Probe leaves in its driver decides how a port's result is carried
// over to the program-wide driver, so that it ends exactly as after the
// sequential sweep, where every probe of a family runs on that one driver:
//
// - Varnex: only a probe that finds its reader writes anything: nameText
//   bytes 0 to 32 (always the same bytes), versionText and psnText whole,
//   fwMajor, fwMinor, baudRate, and portName up to its terminator. Port names
//   grow with the port number, so each reader found overwrites at least the
//   bytes of every earlier one: the sequential sweep leaves the state the
//   sweep started from with the last found reader's writes on top, which is
//   what that port's own driver holds, having started from the same state.
// - NFC: every field is cleared before it is written. A probe that finds its
//   reader writes them all; a probe that fails after the version query was
//   answered has already written versionText, fwMajor and fwMinor.
//
// Left out: the drivers' ports and the Varnex driver's failure step, which
// every operation sets afresh before anything reads them.

namespace {

// Both ways between a driver and its memory: the same fields by the same names.
template <class From, class To> void CopyIdentity(const From &from, To &to) {
    std::memcpy(to.nameText, from.nameText, sizeof to.nameText);
    std::memcpy(to.versionText, from.versionText, sizeof to.versionText);
    std::memcpy(to.psnText, from.psnText, sizeof to.psnText);
    to.fwMajor = from.fwMajor;
    to.fwMinor = from.fwMinor;
    std::memcpy(to.portName, from.portName, sizeof to.portName);
    to.baudRate = from.baudRate;
}

template <class Driver> DriverMemory<Driver> Remember(const Driver &driver) {
    DriverMemory<Driver> memory;
    CopyIdentity(driver, memory);
    return memory;
}

template <class Driver> void Restore(const DriverMemory<Driver> &memory, Driver &driver) {
    CopyIdentity(memory, driver);
}

void RestoreVersion(const DriverMemory<CDuzSerialReader> &memory, CDuzSerialReader &driver) {
    std::memcpy(driver.versionText, memory.versionText, sizeof memory.versionText);
    driver.fwMajor = memory.fwMajor;
    driver.fwMinor = memory.fwMinor;
}

void ProbeVarnex(CVorEpcscReader &driver, const std::u16string &portName, std::uint32_t baudRate,
                 ProbeStep<CVorEpcscReader> &step) {
    step.ran = true;
    step.found = driver.Probe(portName, baudRate) != 0;
    step.after = Remember(driver);
}

void ProbeNfc(CDuzSerialReader &driver, const std::u16string &portName, std::uint32_t baudRate,
              ProbeStep<CDuzSerialReader> &step) {
    // A stored version text is never empty (" v0M.0m"), so emptying it first
    // shows whether a failed probe got as far as storing one.
    const DriverMemory<CDuzSerialReader> before = Remember(driver);
    std::memset(driver.versionText, 0, sizeof driver.versionText);
    step.ran = true;
    step.found = driver.Probe(portName, baudRate) != 0;
    step.versionStored = driver.versionText[0] != 0;
    if (!step.versionStored)
        RestoreVersion(before, driver);
    step.after = Remember(driver);
}

// Each rate in turn until the reader answers; false when none did or the
// scan was stopped first.
template <class Driver, class ProbeOnce>
bool ProbeEachRate(Driver &driver, const std::u16string &portName,
                   std::array<ProbeStep<Driver>, 2> &steps, ProbeOnce probeOnce) {
    for (std::size_t i = 0; i < kSweepBaudRates.size(); ++i) {
        if (ScanStopRequested())
            return false;
        probeOnce(driver, portName, kSweepBaudRates[i], steps[i]);
        if (steps[i].found)
            return true;
    }
    return false;
}

void ProbePort(PortProbes &probes, const DriverMemory<CVorEpcscReader> &varnexStart,
               const DriverMemory<CDuzSerialReader> &nfcStart) {
    CVorEpcscReader varnex;
    Restore(varnexStart, varnex);
    if (ProbeEachRate(varnex, probes.portName, probes.varnex, ProbeVarnex))
        return;
    CDuzSerialReader nfc;
    Restore(nfcStart, nfc);
    ProbeEachRate(nfc, probes.portName, probes.nfc, ProbeNfc);
}

} // namespace

std::vector<PortProbes> ProbePortsSideBySide(const std::vector<std::u16string> &portNames) {
    std::vector<PortProbes> probes(portNames.size());
    const DriverMemory<CVorEpcscReader> varnexStart = Remember(VarnexSerialDriver());
    const DriverMemory<CDuzSerialReader> nfcStart = Remember(NfcSerialDriver());
    std::vector<std::jthread> tasks;
    for (std::size_t k = 0; k < portNames.size(); ++k) {
        probes[k].portName = portNames[k];
        try {
            tasks.emplace_back(ProbePort, std::ref(probes[k]), std::cref(varnexStart),
                               std::cref(nfcStart));
        } catch (const std::system_error &) {
            // No thread to be had: the port is probed here, only later.
            ProbePort(probes[k], varnexStart, nfcStart);
        }
    }
    tasks.clear();
    return probes;
}

void ApplyProbe(const ProbeStep<CVorEpcscReader> &step, CVorEpcscReader &driver) {
    if (step.found)
        Restore(step.after, driver);
}

void ApplyProbe(const ProbeStep<CDuzSerialReader> &step, CDuzSerialReader &driver) {
    if (step.found)
        Restore(step.after, driver);
    else if (step.versionStored)
        RestoreVersion(step.after, driver);
}
