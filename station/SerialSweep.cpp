#include "station/SerialSweep.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "serial/CSerialport.h"
#include "station/PcscDiscovery.h"
#include "station/PortProbes.h"
#include "station/SerialDrivers.h"
#include "station/StationState.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr unsigned kFirstPort = 1;
constexpr unsigned kLastPort = 50;
constexpr std::uint32_t kLegicBaudRate = 115200;
// A port that opened is held this long before it is closed again, as a
// USB-serial adapter may still be starting up behind it.
constexpr auto kOpenTestHold = std::chrono::milliseconds(60);
constexpr const char *kSweepModeVariable = "TAVISTO_SWEEP";

std::u16string PortName(unsigned number) {
    return u"COM" + text::Widen(std::to_string(number));
}

std::vector<unsigned> PortsThatOpen() {
    std::vector<unsigned> portList;
    CSerialport port;
    for (unsigned n = kFirstPort; n <= kLastPort && !ScanStopRequested(); ++n) {
        if (!port.Open(PortName(n)))
            continue;
        portList.push_back(n);
        std::this_thread::sleep_for(kOpenTestHold);
        port.Close();
    }
    return portList;
}

// The device number behind the name a port last resolved, 0 for none.
dev_t DeviceOf(const CSerialport &port) {
    struct stat status {};
    return ::stat(port.DevicePath(), &status) == 0 && S_ISCHR(status.st_mode) ? status.st_rdev : 0;
}

// The same test for every name at once: the ports that open are held
// together, and none for less than the same 60 ms. Nothing when two names
// lead to one device (held under the first name, it cannot open under the
// second): one after another, both names open and are probed, and tasks side
// by side would take the device from each other.
std::optional<std::vector<unsigned>> PortsThatOpenAtOnce() {
    std::vector<unsigned> portList;
    if (ScanStopRequested())
        return portList;
    std::vector<CSerialport> ports(kLastPort - kFirstPort + 1);
    std::set<dev_t> held;
    for (unsigned n = kFirstPort; n <= kLastPort; ++n) {
        CSerialport &port = ports[n - kFirstPort];
        if (port.Open(PortName(n))) {
            portList.push_back(n);
            held.insert(DeviceOf(port));
        }
    }
    held.erase(0);
    bool sharedDevice = false;
    for (const CSerialport &port : ports)
        if (!port.IsOpen() && held.count(DeviceOf(port)))
            sharedDevice = true;
    if (!portList.empty())
        std::this_thread::sleep_for(kOpenTestHold);
    for (CSerialport &port : ports)
        port.Close();
    if (sharedDevice)
        return std::nullopt;
    return portList;
}

// " COMn: baud-8-N-1" into the driver's port text and the slot.
void RecordPortText(char (&driverPortText)[21], ReaderRecord &slot, unsigned port,
                    std::uint32_t baudRate) {
    std::memset(driverPortText, 0, sizeof driverPortText);
    std::snprintf(driverPortText, sizeof driverPortText, " COM%u: %u-8-N-1", port,
                  static_cast<unsigned>(baudRate));
    text::Utf8ToWide(driverPortText, slot.portText);
}

void MarkFound(ReaderKind kind, std::uint32_t slot) {
    StationState &s = Station();
    if (!s.kindFound[kind]) {
        s.kindFound[kind] = 1;
        s.firstIndex[kind] = slot;
    }
}

// One pass over the open ports for a family that answers at either rate.
// probe(k, i) identifies slot k's reader at kSweepBaudRates[i] and gives 1 or
// 0, or nothing for a probe that was never made (a stopped parallel sweep).
template <class Driver, class Stop, class ProbeAt>
void ProbePass(const std::vector<unsigned> &portList, ReaderKind kind, Driver &driver, Stop stop,
               ProbeAt probe) {
    StationState &s = Station();
    for (std::uint32_t k = 0; k < portList.size() && !stop(); ++k) {
        ReaderRecord &slot = s.serialReaders[k];
        if (kind == NfcSerial && slot.kind == VarnexSerial)
            continue;
        for (std::size_t i = 0; i < kSweepBaudRates.size(); ++i) {
            const std::optional<int> found = probe(k, i);
            if (!found)
                break;
            if (!*found)
                continue;
            slot.kind = kind;
            RecordPortText(driver.portText, slot, portList[k], kSweepBaudRates[i]);
            MarkFound(kind, k);
            break;
        }
    }
}

// LEGIC modules sit on the ports before the first Varnex or NFC reader; the
// first one found ends the pass.
void LegicPass(const std::vector<unsigned> &portList) {
    StationState &s = Station();
    for (std::uint32_t k = 0; k < portList.size() && !ScanStopRequested(); ++k) {
        ReaderRecord &slot = s.serialReaders[k];
        if (slot.kind == VarnexSerial || slot.kind == NfcSerial)
            return;
        if (!IdentifyLegicSerial(PortName(portList[k]), kLegicBaudRate, k))
            continue;
        slot.kind = LegicSerial;
        RecordPortText(LegicSerialDriver().portText, slot, portList[k], kLegicBaudRate);
        MarkFound(LegicSerial, k);
        return;
    }
}

template <class Driver> void CopyIdentity(const Driver &driver, ReaderRecord &slot) {
    text::Utf8ToWide(driver.nameText, slot.name);
    text::Utf8ToWide(driver.versionText, slot.versionText);
    slot.fwMajor = driver.fwMajor;
    slot.fwMinor = driver.fwMinor;
}

template <class Driver> void CopyPsnAndPort(const Driver &driver, ReaderRecord &slot) {
    text::Utf8ToWide(driver.psnText, slot.psnHexText);
    FormatPsnDecimal(slot.psnHexText, slot.psnDecText);
    text::Utf8ToWide(driver.portText, slot.portText);
}

// The slot's side of an identify operation, once the driver has probed.
template <class Driver> int RecordIdentity(const Driver &driver, std::uint32_t slot, bool found) {
    ReaderRecord &record = Station().serialReaders[slot];
    if (!found) {
        ClearRecord(record);
        return 0;
    }
    CopyIdentity(driver, record);
    CopyPsnAndPort(driver, record);
    return 1;
}

template <class Driver>
int Identify(Driver &driver, std::uint32_t slot, std::u16string_view portName,
             std::uint32_t baudRate) {
    if (slot >= kSerialSlots)
        return 0;
    return RecordIdentity(driver, slot, driver.Probe(portName, baudRate) != 0);
}

// An identify operation whose probe a port's task has made already.
template <class Driver>
std::optional<int> TakeProbe(Driver &driver, std::uint32_t slot, const ProbeStep<Driver> &step) {
    if (!step.ran)
        return std::nullopt;
    ApplyProbe(step, driver);
    return RecordIdentity(driver, slot, step.found);
}

void SweepOneAtATime(const std::vector<unsigned> &portList) {
    const auto probeAt = [&](auto identify) {
        return [&portList, identify](std::uint32_t k, std::size_t i) -> std::optional<int> {
            return identify(k, PortName(portList[k]), kSweepBaudRates[i]);
        };
    };
    ProbePass(portList, VarnexSerial, VarnexSerialDriver(), ScanStopRequested,
              probeAt(IdentifyVarnexSerial));
    ProbePass(portList, NfcSerial, NfcSerialDriver(), ScanStopRequested,
              probeAt(IdentifyNfcSerial));
}

// The ports' tasks have made every probe; the passes then take their results
// over in the sequential sweep's order, so the slots, the flags and the
// program-wide drivers end as they would have there.
void SweepSideBySide(const std::vector<unsigned> &portList) {
    std::vector<std::u16string> portNames;
    for (unsigned n : portList)
        portNames.push_back(PortName(n));
    const std::vector<PortProbes> probes = ProbePortsSideBySide(portNames);
    const auto never = [] { return false; };
    ProbePass(portList, VarnexSerial, VarnexSerialDriver(), never,
              [&](std::uint32_t k, std::size_t i) {
                  return TakeProbe(VarnexSerialDriver(), k, probes[k].varnex[i]);
              });
    ProbePass(portList, NfcSerial, NfcSerialDriver(), never, [&](std::uint32_t k, std::size_t i) {
        return TakeProbe(NfcSerialDriver(), k, probes[k].nfc[i]);
    });
}

// The ports that opened at the start of the sweep and whose device is gone
// now: an adapter pulled out while it was probed. "COM7 (/dev/...)" each.
std::vector<std::string> PortsThatVanished(const std::vector<unsigned> &portList) {
    std::vector<std::string> gone;
    for (unsigned n : portList) {
        const std::u16string name = PortName(n);
        const std::string device = ResolvePortName(name);
        struct stat status {};
        if (::stat(device.c_str(), &status) != 0 && (errno == ENOENT || errno == ENODEV))
            gone.push_back(text::Narrow(name) + " (" + device + ")");
    }
    return gone;
}

// Without this the operator hears only that no reader was found, and looks
// for the fault everywhere but at the cable.
void ReportPortsThatVanished(const std::vector<unsigned> &portList) {
    if (ScanStopRequested())
        return;
    const std::vector<std::string> gone = PortsThatVanished(portList);
    if (gone.empty())
        return;
    std::string names;
    for (const std::string &port : gone)
        names += (names.empty() ? "" : ", ") + port;
    const bool one = gone.size() == 1;
    const std::string text = std::string(one ? "The device behind " : "The devices behind ") +
                             names + " disappeared during the scan. Plug " + (one ? "it" : "them") +
                             " in again and perform \"Reader Scan\" again.";
    dlg::TheDialog().MessageBox(text::Widen(text), dlg::MessageIcon::Warning);
}

} // namespace

int IdentifyVarnexSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate) {
    return Identify(VarnexSerialDriver(), slot, portName, baudRate);
}

int IdentifyNfcSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate) {
    return Identify(NfcSerialDriver(), slot, portName, baudRate);
}

int IdentifyLegicSerial(std::u16string_view portName, std::uint32_t baudRate, std::uint32_t slot) {
    if (slot >= kSerialSlots)
        return 0;
    ReaderRecord &record = Station().serialReaders[slot];
    CLegicSerialReader &driver = LegicSerialDriver();
    if (!driver.Probe(portName, baudRate)) {
        ClearRecord(record);
        return 0;
    }
    CopyIdentity(driver, record);
    return 1;
}

std::optional<SweepMode> ParseSweepMode(const char *value) {
    const std::string_view mode = value ? value : "";
    if (mode.empty() || mode == "parallel")
        return SweepMode::Parallel;
    if (mode == "sequential")
        return SweepMode::Sequential;
    return std::nullopt;
}

SweepMode SweepModeFromEnvironment() {
    const char *value = std::getenv(kSweepModeVariable);
    if (const std::optional<SweepMode> mode = ParseSweepMode(value))
        return *mode;
    std::fprintf(stderr,
                 "%s=%s is neither \"sequential\" nor \"parallel\"; the serial ports are "
                 "probed side by side\n",
                 kSweepModeVariable, value);
    return SweepMode::Parallel;
}

void SweepSerialPorts() {
    SweepSerialPortsWith(SweepModeFromEnvironment());
}

void SweepSerialPortsWith(SweepMode mode) {
    StationState &s = Station();
    s.kindFound[VarnexSerial] = 0;
    s.kindFound[NfcSerial] = 0;

    std::optional<std::vector<unsigned>> portList;
    if (mode == SweepMode::Parallel)
        portList = PortsThatOpenAtOnce();
    if (portList) {
        SweepSideBySide(*portList);
    } else {
        portList = PortsThatOpen();
        SweepOneAtATime(*portList);
    }
    // A LEGIC probe changes the module's outputs, so it must reach no port
    // the sequential sweep would not probe: this pass always runs in order.
    LegicPass(*portList);
    ReportPortsThatVanished(*portList);
}

void SweepOnePort(unsigned port) {
    StationState &s = Station();
    for (ReaderKind kind : {VarnexSerial, NfcSerial, LegicSerial})
        s.kindFound[kind] = 0;
    ClearRecord(s.serialReaders[0]);
    // The sweep's passes over a port list of one: the same probes in the
    // same order as a full scan makes there.
    const std::vector<unsigned> portList = {port};
    SweepOneAtATime(portList);
    LegicPass(portList);
}
