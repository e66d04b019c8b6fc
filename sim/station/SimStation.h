#pragma once

#include "sim/pcsc/PcscSimulator.h"
#include "sim/pcsc/PrivatePcscd.h"
#include "sim/serial/SerialSimLoop.h"
#include "sim/station/StationFile.h"
#include "sim/usb/SimUsbReader.h"
#include "sim/usbip/CcidUsbReader.h"
#include "sim/usbip/Plug.h"
#include "sim/usbip/VhciBus.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace stationsim {

// A whole simulated station in one private directory:
//
//   <dir>/pcsc/   the simulated PC/SC readers' sockets and a private pcscd
//                 (its client socket pcscd.comm, configuration and log)
//   <dir>/com/    one link COM<n> per serial reader, to its pseudo-terminal
//   <dir>/drv/    rkt's USB driver interfaces: <CLASS-GUID>/<name> sockets
//
// Start brings everything up and returns once a program can use it: pcscd
// lists every reader with the card state its script gives, the COM links
// exist and the USB interfaces accept connections. Every wait in it is
// bounded. Stop (also the destructor) takes everything down again: pcscd is
// ended and reaped, the simulators' threads joined, the links, sockets and
// the directory removed. Start sets PCSCLITE_CSOCK_NAME in this process,
// because it talks to its pcscd itself; so one station per process.
class SimStation {
  public:
    explicit SimStation(StationDescription description);
    ~SimStation();
    SimStation(const SimStation &) = delete;
    SimStation &operator=(const SimStation &) = delete;

    bool Start(std::string *why);
    void Stop();

    // Starts the clock of "plug-at" and "unplug-at" (call it when the command
    // starts): a reader with plug-at is absent until then, and each goes at
    // its unplug-at. A serial reader's COM link appears and vanishes (pulled
    // out, its line is gone: an open port reads EIO); a PC/SC reader behind
    // the private pcscd comes and goes by a restart of pcscd on the same
    // socket with the readers then plugged in; an emulated USB device is
    // attached or detached. Each change goes to standard error as
    // "station-sim: plug: ...". `start` is the moment the times count from.
    void StartPlugClock(std::chrono::steady_clock::time_point start);

    // "PCSCLITE_CSOCK_NAME=...", "COM_PORT_DIR=...", "READER_DRIVER_DIR=...".
    std::vector<std::string> Environment() const;
    const std::filesystem::path &Dir() const { return dir_; }
    pid_t PcscdPid() const { return pcscd_ ? pcscd_->Pid() : -1; }
    // One line per reader: what it is and where a program finds it.
    std::vector<std::string> Describe() const;

    // Devices on emulated USB (through vhci-hcd): pulled out all at once, or
    // plugged back in (the same devices, their readers and cards as they
    // were). What happened to them goes to standard error as it happens,
    // "station-sim: usb: <device>: <event>", and into Record's usb-events.log.
    void PullOutAll();
    bool PlugInAll(std::string *why);
    std::vector<std::string> UsbEvents() const;

    // Writes what the readers took in while the station ran into `dir`:
    // usb-<name>.bin, the image of a USB reader's last accepted download,
    // COM<n>.bin, the blocks a Varnex serial reader's loader accepted, and
    // cards.txt, every card as it was at the start and is now, with the page
    // writes it took (CardRecord.h).
    bool Record(const std::filesystem::path &dir, std::string *why) const;

  private:
    bool MakeDir(std::string *why);
    bool StartPcsc(std::string *why);
    bool StartSerial(std::string *why);
    bool StartUsb(std::string *why);
    bool StartEmulatedUsb(std::string *why);
    void AddPlug(std::unique_ptr<usbip::UsbDevice> device, const UsbPlugScript &script,
                 const TimedPlug &timed, serialsim::SimulatedReader *reader = nullptr,
                 int line = 0);
    serialsim::SimulatedReader *AddSerialReader(const SerialReaderEntry &entry, std::string *why);
    bool ServePcsc(std::string *why);
    bool RecordCards(const std::filesystem::path &dir, std::string *why) const;
    struct PlugChange;
    void ApplyPlugChange(const PlugChange &change);
    void RunPlugClock(std::vector<PlugChange> changes, std::chrono::steady_clock::time_point start);
    std::string PcscdFailure(const std::string &what);

    StationDescription description_;
    std::filesystem::path dir_;
    std::unique_ptr<pcscsim::Simulator> pcscSim_;
    std::unique_ptr<pcscsim::PrivatePcscd> pcscd_;
    std::vector<std::string> pcscNames_;
    std::unique_ptr<serialsim::SerialSimLoop> serialLoop_;
    std::vector<serialsim::SimulatedReader *> serialReaders_; // owned by serialLoop_
    std::vector<std::unique_ptr<usbsim::SimUsbReader>> usbReaders_;
    // Indices into description_.pcsc of the readers behind the private pcscd.
    std::vector<std::size_t> privatePcsc_;
    // By position in privatePcsc_: whether pcscd serves it now.
    std::vector<bool> pcscPlugged_;
    std::unique_ptr<usbip::VhciBus> vhci_;
    struct Emulated {
        std::unique_ptr<usbip::UsbDevice> device;
        UsbPlugScript script;
        serialsim::SimulatedReader *reader; // behind an adapter; owned by serialLoop_
        int line;                           // of the station file, for messages
        std::unique_ptr<usbip::Plug> plug;
        TimedPlug timed;
    };
    std::vector<Emulated> emulated_;
    // The CCID readers among emulated_, by their index in description_.pcsc.
    std::vector<std::pair<std::size_t, usbip::CcidUsbReader *>> ccidReaders_;
    std::thread plugClock_;
    std::mutex plugClockMu_;
    std::condition_variable plugClockCv_;
    bool plugClockStop_ = false;
    mutable std::mutex eventsMu_;
    std::vector<std::string> usbEvents_;
};

// The pcscd reader driver for this station-sim: $KIT_IFDSIM, else the one
// installed beside it (../lib/.../libifdsim.so), else the build tree's.
std::filesystem::path IfdSimDriver();

} // namespace stationsim
