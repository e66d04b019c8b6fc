#include "station/SerialSweep.h"

#include "common/FixedText.h"
#include "serial/CSerialport.h"
#include "station/PcscDiscovery.h"
#include "station/SerialDrivers.h"
#include "station/StationState.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kFirstPort = 1;
constexpr unsigned kLastPort = 50;
constexpr std::uint32_t kBaudRates[] = {9600, 115200};
constexpr std::uint32_t kLegicBaudRate = 115200;
// A port that opened is held this long before it is closed again, as a
// USB-serial adapter may still be starting up behind it.
constexpr auto kOpenTestHold = std::chrono::milliseconds(60);

bool ScanStopRequested() {
    return Station().scanState == StopRequested;
}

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
template <class Identify, class Driver>
void ProbePass(const std::vector<unsigned> &portList, ReaderKind kind, Identify identify,
               Driver &driver) {
    StationState &s = Station();
    for (std::uint32_t k = 0; k < portList.size() && !ScanStopRequested(); ++k) {
        ReaderRecord &slot = s.serialReaders[k];
        if (kind == NfcSerial && slot.kind == VarnexSerial)
            continue;
        for (std::uint32_t baudRate : kBaudRates) {
            if (!identify(k, PortName(portList[k]), baudRate))
                continue;
            slot.kind = kind;
            RecordPortText(driver.portText, slot, portList[k], baudRate);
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

template <class Driver>
int Identify(Driver &driver, std::uint32_t slot, std::u16string_view portName,
             std::uint32_t baudRate) {
    if (slot >= kSerialSlots)
        return 0;
    ReaderRecord &record = Station().serialReaders[slot];
    if (!driver.Probe(portName, baudRate)) {
        ClearRecord(record);
        return 0;
    }
    CopyIdentity(driver, record);
    CopyPsnAndPort(driver, record);
    return 1;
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

void SweepSerialPorts() {
    StationState &s = Station();
    s.kindFound[VarnexSerial] = 0;
    s.kindFound[NfcSerial] = 0;

    const std::vector<unsigned> portList = PortsThatOpen();
    ProbePass(portList, VarnexSerial, IdentifyVarnexSerial, VarnexSerialDriver());
    ProbePass(portList, NfcSerial, IdentifyNfcSerial, NfcSerialDriver());
    LegicPass(portList);
}
