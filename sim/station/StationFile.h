#pragma once

#include "sim/pcsc/PcscSimulator.h"
#include "sim/serial/LegicModule.h"
#include "sim/serial/NfcReader.h"
#include "sim/serial/SimulatedReader.h"
#include "sim/serial/UltralightCard.h"
#include "sim/serial/VarnexReader.h"
#include "sim/usb/SimUsbReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A station file describes the readers of a simulated station, one section
// per reader, in a form people write by hand:
//
//   # comment            (also "; comment"; blank lines are ignored)
//   [varnex-serial]      a section starts a reader; a kind may repeat
//   com = 3              key = value, blanks around '=' are ignored
//   fault = silence GetUid @2
//
// Sections: varnex-usb, nfc-usb, other-pcsc (readers behind the private
// pcscd), varnex-serial, nfc-serial, legic-serial (readers on COM links),
// usb-loader (a Varnex reader behind rkt's USB driver), and silent (ports
// that open where nothing answers: "port = COM5", repeatable). "driver = ccid"
// puts a varnex-usb or nfc-usb reader behind the real CCID driver
// (libccidtwin.so on a serial line) instead of the simulated one, with
// "escape = allowed" or "forbidden" for the driver's CCID escape. Every key has
// a default, so "[nfc-usb]" alone is a complete reader; only the serial kinds
// need "com".
//
// On the virtual bench (a guest kernel with vhci-hcd), "cable = ftdi" or
// "cable = acm" puts a serial reader behind an emulated FT232R or CDC-ACM
// adapter instead of a COM link (no "com": the guest's port map names it),
// and "driver = usbip" makes a varnex-usb or nfc-usb reader a CCID device on
// emulated USB for the system's pcscd. Such devices take "usb-serial",
// "unplug = after-bytes N" (bytes from the host), "unplug = apdu HEX" (USB
// readers: once the card has taken an APDU starting so), "unplug = command
// NAME [@N]" (serial readers: once the reader has taken the command, before
// its reply) and "replug = after MS". The result holds the simulators' own scripts, so bringing the
// station up is nothing but handing them over.

namespace stationsim {

// A device emulated on USB through the kernel's vhci-hcd (inside the
// virtual bench): pulled out at a scripted moment, and put back.
struct UsbPlugScript {
    std::optional<std::uint64_t> unplugAfterBytes; // "unplug = after-bytes N"
    std::vector<std::uint8_t> unplugOnApdu;        // "unplug = apdu FFD60009" (USB readers)
    std::string unplugOnCommand;                   // "unplug = command WritePage @2" (serial)
    unsigned unplugCommandOccurrence = 1;
    std::optional<unsigned> replugAfterMs; // "replug = after MS"
    std::string usbSerial;                 // "usb-serial = ..."; empty: the model's
};

struct PcscReaderEntry {
    int line = 0; // of the section header, for messages
    pcscsim::ReaderScript script;
    // "driver = usbip": the reader is a CCID device on emulated USB, found
    // by the system's pcscd and libccid, not by a private pcscd.
    bool usbip = false;
    UsbPlugScript plug;
};

enum class SerialFamily { Varnex, Nfc, Legic };

struct SerialFaultEntry {
    int line = 0;
    serialsim::Fault fault;
};

// What carries a serial reader: a pseudo-terminal on a COM link, or an
// emulated USB-serial adapter ("cable = ftdi" or "acm").
enum class SerialCable { Pty, Ftdi, Acm };

struct SerialReaderEntry {
    int line = 0;
    SerialCable cable = SerialCable::Pty;
    UsbPlugScript plug;
    SerialFamily family = SerialFamily::Varnex;
    unsigned com = 0;
    unsigned baudRate = 0;
    std::variant<serialsim::VarnexConfig, serialsim::NfcConfig, serialsim::LegicConfig> config;
    serialsim::UltralightCard card;
    std::vector<SerialFaultEntry> faults;
    serialsim::milliseconds pause = serialsim::kCommandPause; // "pause = MS"
};

// A COM port that opens but where nothing answers, as an adapter with no
// reader behind it.
struct SilentPortEntry {
    int line = 0; // of the "port" line
    unsigned com = 0;
};

struct UsbReaderEntry {
    int line = 0;
    std::string name = "VarnexUSB";
    usbsim::InterfaceClass startClass = usbsim::InterfaceClass::Application;
    usbsim::HardwareVersion hardware{};
    std::vector<std::uint32_t> refuse;
    std::vector<std::uint32_t> hang;
    bool hangAll = false;
};

struct StationDescription {
    std::string source; // the file name, for messages
    std::vector<PcscReaderEntry> pcsc;
    std::vector<SerialReaderEntry> serial;
    std::vector<SilentPortEntry> silent;
    std::vector<UsbReaderEntry> usb;

    // Whether the station has devices on emulated USB (it then needs vhci-hcd).
    bool HasEmulatedUsb() const;
};

// pcscd lists at most this many readers; COM numbers run from 1 to kMaxCom,
// the highest rkt's COM field can name.
inline constexpr std::size_t kMaxPcscReaders = 16;
inline constexpr unsigned kMaxCom = 99;

// Parses a whole station file. On failure `error` reads
// "<source>:<line>: <what is wrong>" and `out` is untouched.
bool ParseStation(std::string_view text, const std::string &source, StationDescription *out,
                  std::string *error);

// The station station-sim brings up without --station, and its text.
std::string_view DefaultStationText();
StationDescription DefaultStation();

const char *FamilyName(SerialFamily family);

} // namespace stationsim
