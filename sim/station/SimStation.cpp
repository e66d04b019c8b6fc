/*
 * Builds a simulated station from a StationDescription and takes it down again. It uses a
 * temporary directory, serial readers on one SerialSimLoop, driver-level USB readers, a private
 * pcscd over a PC/SC simulator, and devices attached through a USB/IP vhci bus. Start makes the
 * directory, then starts serial, USB, PC/SC and emulated USB in that order, and calls Stop on a
 * later failure. Stop tears the parts down so that nothing outlives what it uses, and removes the
 * directory. StartPlugClock runs a thread that applies timed plug and unplug changes, restarting
 * pcscd for PC/SC readers. Environment points the command under test at these parts, and Record
 * writes download images, USB events and cards.txt.
 */
#include "sim/station/SimStation.h"

#include "common/HexText.h"

#include "sim/serial/LegicModule.h"
#include "sim/serial/NfcReader.h"
#include "sim/serial/VarnexReader.h"
#include "sim/station/CardRecord.h"
#include "sim/usbip/CcidUsbReader.h"
#include "sim/usbip/CdcAcm.h"
#include "sim/usbip/Ft232r.h"
#include "sim/usbip/UnplugAtCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace stationsim {

namespace {

// Walks back from the end over `lines` newlines and returns the text from the last newline found,
// so the result starts with '\n'. For example, with "a\nb\nc\n" and 2: at goes 6, then 5, then 3,
// and the result is "\nc\n". The whole log is returned when it has too few newlines.
std::string LogTail(const std::string &log, std::size_t lines) {
    std::size_t at = log.size();
    while (lines-- > 0 && at > 0) {
        const std::size_t previous = log.rfind('\n', at - 1);
        if (previous == std::string::npos) {
            at = 0;
            break;
        }
        at = previous;
    }
    return log.substr(at);
}

// trunc replaces any earlier file. The stream is checked after close, so a failed open, write or
// final flush each gives false.
bool WriteBytes(const std::filesystem::path &file, const std::string &bytes, std::string *why) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        *why = "cannot write " + file.string();
        return false;
    }
    return true;
}

// COM<n> for a reader on a COM link; a reader behind an emulated adapter
// has no COM number of its own: ftdi-<i>, acm-<i> by its place among the
// station file's serial readers.
std::string RecordName(const SerialReaderEntry &entry, std::size_t index) {
    // index is the reader's place in description_.serial as a whole, not its place among readers
    // on the same kind of cable.
    switch (entry.cable) {
    case SerialCable::Ftdi:
        return "ftdi-" + std::to_string(index);
    case SerialCable::Acm:
        return "acm-" + std::to_string(index);
    case SerialCable::Pty:
        break;
    }
    return "COM" + std::to_string(entry.com);
}

// The card of a station file's PC/SC reader, in the one card model.
serialsim::UltralightCard StartCard(const pcscsim::CardScript &card) {
    // With no calls, the model holds only the script's card, which is the state the station starts
    // with.
    return CardOfPcscReader(card, {});
}

// The commands a reader model knows, for an error naming one it does not.
std::string CommandList(const serialsim::SimulatedReader &reader) {
    std::string known;
    for (const std::string &name : reader.KnownCommands())
        known += (known.empty() ? "" : ", ") + name;
    return known;
}

} // namespace

std::filesystem::path IfdSimDriver() {
    // A non-empty KIT_IFDSIM wins. After that comes a driver installed relative to this
    // executable's directory, and last the library's default path.
    if (const char *path = std::getenv("KIT_IFDSIM"); path && *path)
        return path;
    char self[4096];
    // readlink writes no terminator, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        const std::filesystem::path installed =
            std::filesystem::path(self).parent_path() / KIT_IFDSIM_INSTALLED;
        std::error_code ec;
        if (std::filesystem::exists(installed, ec))
            return installed.lexically_normal();
    }
    return pcscsim::DefaultDriverPath();
}

SimStation::SimStation(StationDescription description) : description_(std::move(description)) {}

SimStation::~SimStation() {
    Stop();
}

bool SimStation::Start(std::string *why) {
    if (!MakeDir(why))
        return false;
    // The simulators throw when the system refuses them a resource (no
    // pseudo-terminal left, a fault naming a command the family lacks).
    try {
        // The vhci bus is checked before any other part starts, so a station that needs emulated
        // USB fails early with the station file named.
        if (description_.HasEmulatedUsb()) {
            const char *vhciDir = std::getenv("KIT_VHCI_DIR");
            vhci_ = std::make_unique<usbip::VhciBus>(
                vhciDir && *vhciDir ? vhciDir : usbip::VhciBus::kDefaultDir);
            if (!vhci_->Usable(why)) {
                *why = description_.source + " has devices on emulated USB; " + *why;
                Stop();
                return false;
            }
        }
        // The order matters: StartEmulatedUsb attaches the adapter devices that AddSerialReader
        // queued in emulated_. The && also stops at the first part that fails.
        if (StartSerial(why) && StartUsb(why) && StartPcsc(why) && StartEmulatedUsb(why))
            return true;
    } catch (const std::exception &e) {
        *why = e.what();
    }
    // Stop undoes whatever was started so far, including the directory.
    Stop();
    return false;
}

bool SimStation::MakeDir(std::string *why) {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces XXXXXX inside the buffer, so afterwards pattern holds the name of the
    // directory it created.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/station-sim-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        *why = "cannot create a directory like " + pattern + ": " + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    std::error_code ec;
    // pcsc holds the simulator and pcscd socket, com holds the COM links, and drv holds the
    // published USB readers, the same paths Environment hands out.
    for (const char *sub : {"pcsc", "com", "drv"})
        std::filesystem::create_directory(dir_ / sub, ec);
    if (ec) {
        *why = "cannot create the station's directories in " + dir_.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool SimStation::StartSerial(std::string *why) {
    // A single loop serves every serial reader and silent port.
    serialLoop_ = std::make_unique<serialsim::SerialSimLoop>();
    for (const SerialReaderEntry &entry : description_.serial) {
        // A reader on a COM link that is plugged in later is made then.
        if (entry.cable == SerialCable::Pty && entry.timed.plugAt) {
            // The null slot keeps serialReaders_ indexed like description_.serial. RecordName,
            // RecordCards and ApplyPlugChange all depend on that, and the plug clock fills the
            // slot later.
            serialReaders_.push_back(nullptr);
            continue;
        }
        serialsim::SimulatedReader *reader = AddSerialReader(entry, why);
        if (!reader)
            return false;
        serialReaders_.push_back(reader);
    }
    for (const SilentPortEntry &port : description_.silent)
        serialLoop_->Add<serialsim::SilentPort>(dir_ / "com" / ("COM" + std::to_string(port.com)));
    return true;
}

serialsim::SimulatedReader *SimStation::AddSerialReader(const SerialReaderEntry &entry,
                                                        std::string *why) {
    const std::filesystem::path link = dir_ / "com" / ("COM" + std::to_string(entry.com));
    std::shared_ptr<serialsim::Cable> cable;
    // Behind an adapter, the reader talks to one end of a Cable and the emulated FT232R or CDC-ACM
    // device takes the other end.
    if (entry.cable != SerialCable::Pty)
        cable = serialsim::Cable::Make(std::string(FamilyName(entry.family)) + " behind " +
                                       (entry.cable == SerialCable::Ftdi ? "FT232R" : "CDC-ACM"));
    // Over a pseudo-terminal or over the adapter's cable, the same reader.
    const auto add = [&](auto tag, const auto &config) -> serialsim::SimulatedReader * {
        using Reader = typename decltype(tag)::type;
        // The reader lives in serialLoop_, which owns it; the pointer returned stays valid until
        // Stop resets the loop.
        if (cable)
            return &serialLoop_->Add<Reader>(cable->ReaderEnd(), entry.baudRate, config);
        return &serialLoop_->Add<Reader>(link, entry.baudRate, config);
    };
    serialsim::SimulatedReader *reader = nullptr;
    // The config variant picks the model. Anything that is neither Varnex nor NFC must be Legic,
    // otherwise std::get throws bad_variant_access, which Start reports as its error.
    if (const auto *varnex = std::get_if<serialsim::VarnexConfig>(&entry.config))
        reader = add(std::type_identity<serialsim::VarnexReader>{}, *varnex);
    else if (const auto *nfc = std::get_if<serialsim::NfcConfig>(&entry.config))
        reader = add(std::type_identity<serialsim::NfcReader>{}, *nfc);
    else
        reader = add(std::type_identity<serialsim::LegicModule>{},
                     std::get<serialsim::LegicConfig>(entry.config));
    // The adapter device is only queued here. StartEmulatedUsb attaches it to the bus and plugs it
    // in later.
    if (entry.cable == SerialCable::Ftdi)
        AddPlug(entry.plug.usbSerial.empty()
                    ? std::make_unique<usbip::Ft232r>(cable)
                    : std::make_unique<usbip::Ft232r>(cable, entry.plug.usbSerial),
                entry.plug, entry.timed, reader, entry.line);
    else if (entry.cable == SerialCable::Acm)
        AddPlug(entry.plug.usbSerial.empty()
                    ? std::make_unique<usbip::CdcAcm>(cable)
                    : std::make_unique<usbip::CdcAcm>(cable, entry.plug.usbSerial),
                entry.plug, entry.timed, reader, entry.line);
    reader->SetCard(entry.card);
    reader->SetCommandPause(entry.pause);
    for (const SerialFaultEntry &fault : entry.faults) {
        try {
            // AddFault throws invalid_argument for a command the model does not know. The error
            // then names the station file line and the commands the model does know.
            reader->AddFault(fault.fault);
        } catch (const std::invalid_argument &) {
            *why = description_.source + ":" + std::to_string(fault.line) + ": the " +
                   FamilyName(entry.family) + " on COM" + std::to_string(entry.com) +
                   " has no command \"" + fault.fault.command +
                   "\" (commands: " + CommandList(*reader) + ")";
            return nullptr;
        }
    }
    return reader;
}

bool SimStation::StartUsb(std::string *why) {
    // Each entry becomes a reader published under drv. Its refused and hanging control codes are
    // set before Start, so they apply from the first request.
    for (const UsbReaderEntry &entry : description_.usb) {
        auto reader = std::make_unique<usbsim::SimUsbReader>(dir_ / "drv", entry.startClass,
                                                             entry.hardware, entry.name);
        for (std::uint32_t code : entry.refuse)
            reader->Refuse(code);
        for (std::uint32_t code : entry.hang)
            reader->Hang(code);
        if (entry.hangAll)
            reader->HangOnEverything();
        if (!reader->Start()) {
            *why = "cannot publish the USB reader \"" + entry.name + "\" under " +
                   (dir_ / "drv").string();
            return false;
        }
        usbReaders_.push_back(std::move(reader));
    }
    return true;
}

void SimStation::AddPlug(std::unique_ptr<usbip::UsbDevice> device, const UsbPlugScript &script,
                         const TimedPlug &timed, serialsim::SimulatedReader *reader, int line) {
    // The Plug stays null until StartEmulatedUsb creates it.
    emulated_.push_back({std::move(device), script, reader, line, nullptr, timed});
}

bool SimStation::StartEmulatedUsb(std::string *why) {
    for (const PcscReaderEntry &entry : description_.pcsc)
        if (entry.usbip) {
            auto reader =
                std::make_unique<usbip::CcidUsbReader>(entry.script, entry.plug.usbSerial);
            if (!entry.plug.unplugOnApdu.empty())
                reader->UnplugOnApdu(entry.plug.unplugOnApdu);
            // The entry's index in description_.pcsc comes from its address, and RecordCards uses
            // it to find this reader's card.
            ccidReaders_.emplace_back(static_cast<std::size_t>(&entry - description_.pcsc.data()),
                                      reader.get());
            // A null reader means there is no serial model to power-cycle when the device is
            // pulled out.
            AddPlug(std::move(reader), entry.plug, entry.timed, nullptr, entry.line);
        }
    for (Emulated &e : emulated_) {
        // unplugAfterBytes is set on the device before it is attached.
        if (e.script.unplugAfterBytes)
            e.device->UnplugAfterBytes(*e.script.unplugAfterBytes);
        // The Plug binds the device to the vhci bus.
        e.plug = std::make_unique<usbip::Plug>(*e.device, *vhci_);
        if (e.script.replugAfterMs)
            e.plug->ReplugAfter(std::chrono::milliseconds(*e.script.replugAfterMs));
        // The reader behind an adapter is powered through its cable.
        if (e.reader)
            e.plug->OnPulledOut([reader = e.reader] { reader->PowerCycle(); });
        // UnplugAtCommand throws invalid_argument for a command name the reader model lacks.
        if (e.reader && !e.script.unplugOnCommand.empty()) {
            try {
                usbip::UnplugAtCommand(*e.reader, *e.plug, e.script.unplugOnCommand,
                                       e.script.unplugCommandOccurrence);
            } catch (const std::invalid_argument &) {
                *why = description_.source + ":" + std::to_string(e.line) + ": the reader behind " +
                       e.device->Name() + " has no command \"" + e.script.unplugOnCommand +
                       "\" (commands: " + CommandList(*e.reader) + ")";
                return false;
            }
        }
        // Events go to stderr and into usbEvents_. eventsMu_ guards usbEvents_ against concurrent
        // reads by UsbEvents.
        e.plug->OnEvent([this](const std::string &line) {
            std::fprintf(stderr, "station-sim: usb: %s\n", line.c_str());
            std::lock_guard lock(eventsMu_);
            usbEvents_.push_back(line);
        });
        // Devices with a plugAt time stay out until the plug clock plugs them in.
        if (!e.timed.plugAt && !e.plug->PlugIn(why))
            return false;
    }
    return true;
}

void SimStation::PullOutAll() {
    for (Emulated &e : emulated_)
        if (e.plug)
            e.plug->PullOut("pulled out on request");
}

// Stops at the first device that fails, so the devices after it stay out.
bool SimStation::PlugInAll(std::string *why) {
    for (Emulated &e : emulated_)
        if (e.plug && !e.plug->PlugIn(why))
            return false;
    return true;
}

std::vector<std::string> SimStation::UsbEvents() const {
    std::lock_guard lock(eventsMu_);
    return usbEvents_;
}

bool SimStation::StartPcsc(std::string *why) {
    std::vector<pcscsim::ReaderScript> scripts;
    // privatePcsc_ maps a position k among the simulated readers to an index in description_.pcsc,
    // and the simulator's script k belongs to it.
    privatePcsc_.clear();
    for (std::size_t i = 0; i < description_.pcsc.size(); ++i) {
        const PcscReaderEntry &entry = description_.pcsc[i];
        if (entry.usbip)
            continue;
        privatePcsc_.push_back(i);
        scripts.push_back(entry.script);
    }
    // On the bench the system's pcscd finds the emulated readers; a private
    // one with nothing to serve would only hide it from the command.
    if (scripts.empty() && description_.HasEmulatedUsb())
        return true;
    // A private simulator and pcscd start even with no scripts, as long as the station has no
    // emulated USB.
    pcscSim_ = std::make_unique<pcscsim::Simulator>(dir_ / "pcsc", std::move(scripts));
    pcscd_ = std::make_unique<pcscsim::PrivatePcscd>(dir_ / "pcsc");
    // Our own waits below are this process's first SCard calls.
    setenv("PCSCLITE_CSOCK_NAME", pcscd_->SocketPath().c_str(), 1);
    if (!pcscSim_->Start(why))
        return false;
    pcscPlugged_.clear();
    // pcscPlugged_ runs parallel to privatePcsc_. Readers with a plugAt time start unplugged.
    for (std::size_t i : privatePcsc_)
        pcscPlugged_.push_back(!description_.pcsc[i].timed.plugAt);
    return ServePcsc(why);
}

// (Re)starts pcscd with the readers plugged in now, and waits until it
// lists them with their cards.
bool SimStation::ServePcsc(std::string *why) {
    // served holds the positions k of the plugged readers, and friendlyNames holds their names in
    // the same order.
    std::vector<std::size_t> served;
    std::vector<std::string> friendlyNames;
    for (std::size_t k = 0; k < privatePcsc_.size(); ++k)
        if (pcscPlugged_[k]) {
            served.push_back(k);
            friendlyNames.push_back(description_.pcsc[privatePcsc_[k]].script.friendlyName);
        }
    // Stopping first lets ServePcsc also serve as the restart after a plug change.
    pcscd_->Stop();
    if (!pcscd_->Start(*pcscSim_, IfdSimDriver(), why, &served))
        return false;
    std::string wait;
    std::vector<std::string> names;
    if (!pcscsim::WaitForReaders(friendlyNames, &names, pcscsim::kPcscdWaitLimit, &wait)) {
        *why = PcscdFailure(wait);
        return false;
    }
    // all has one slot per simulated reader; a reader that is unplugged keeps an empty name.
    std::vector<std::string> all(privatePcsc_.size());
    for (std::size_t n = 0; n < served.size(); ++n) {
        // names[n] is taken as the name pcscd gave to served[n].
        all[served[n]] = names[n];
        const auto state = description_.pcsc[privatePcsc_[served[n]]].script.card.present
                               ? pcscsim::SeenState::CardPresent
                               : pcscsim::SeenState::CardAbsent;
        // Each served reader must show the card state its script starts with before the station
        // counts as up.
        if (!pcscsim::WaitForReaderState(names[n], state, pcscsim::kPcscdWaitLimit, &wait)) {
            *why = PcscdFailure(wait);
            return false;
        }
    }
    // ServePcsc also runs on the plug clock thread, so pcscNames_ is replaced under eventsMu_.
    std::lock_guard lock(eventsMu_);
    pcscNames_ = all;
    return true;
}

// One scheduled change: at is measured from the start time passed to StartPlugClock, and index
// means a slot in serialReaders_, privatePcsc_ or emulated_, depending on what.
struct SimStation::PlugChange {
    std::chrono::milliseconds at;
    bool plug;
    enum class What { Serial, Pcsc, Emulated } what;
    std::size_t index; // in serialReaders_, privatePcsc_ or emulated_
    std::string label;
};

void SimStation::StartPlugClock(std::chrono::steady_clock::time_point start) {
    std::vector<PlugChange> changes;
    const auto add = [&](const TimedPlug &timed, PlugChange::What what, std::size_t index,
                         const std::string &label) {
        // plugAt is pushed before unplugAt, so after the stable sort a plug and an unplug at the
        // same time happen plug first.
        if (timed.plugAt)
            changes.push_back({*timed.plugAt, true, what, index, label});
        if (timed.unplugAt)
            changes.push_back({*timed.unplugAt, false, what, index, label});
    };
    // Only serial readers on COM links are timed here; a reader behind an adapter follows its
    // emulated device.
    for (std::size_t i = 0; i < description_.serial.size(); ++i)
        if (description_.serial[i].cable == SerialCable::Pty)
            add(description_.serial[i].timed, PlugChange::What::Serial, i,
                "COM" + std::to_string(description_.serial[i].com));
    for (std::size_t k = 0; k < privatePcsc_.size(); ++k)
        add(description_.pcsc[privatePcsc_[k]].timed, PlugChange::What::Pcsc, k,
            "PC/SC reader \"" + description_.pcsc[privatePcsc_[k]].script.friendlyName + "\"");
    for (std::size_t e = 0; e < emulated_.size(); ++e)
        add(emulated_[e].timed, PlugChange::What::Emulated, e,
            "emulated USB " + emulated_[e].device->Name() +
                (emulated_[e].script.usbSerial.empty() ? "" : " " + emulated_[e].script.usbSerial));
    if (changes.empty())
        return;
    // stable_sort keeps the description's order among changes at the same time.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const PlugChange &a, const PlugChange &b) { return a.at < b.at; });
    // The thread owns the sorted list; Stop sets plugClockStop_ and joins it.
    plugClock_ = std::thread(&SimStation::RunPlugClock, this, std::move(changes), start);
}

void SimStation::RunPlugClock(std::vector<PlugChange> changes,
                              std::chrono::steady_clock::time_point start) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        {
            std::unique_lock lock(plugClockMu_);
            // wait_until returns true only when Stop asked the thread to end. Otherwise the
            // change's time has come, and a time already past applies at once.
            if (plugClockCv_.wait_until(lock, start + changes[i].at,
                                        [this] { return plugClockStop_; }))
                return;
        }
        const PlugChange &change = changes[i];
        std::fprintf(stderr, "station-sim: plug: %s %s\n", change.label.c_str(),
                     change.plug ? "plugged in" : "pulled out");
        if (change.what != PlugChange::What::Pcsc) {
            ApplyPlugChange(change);
            continue;
        }
        pcscPlugged_[change.index] = change.plug;
        // Changes of one moment make one restart.
        const bool more = i + 1 < changes.size() && changes[i + 1].at == change.at &&
                          changes[i + 1].what == PlugChange::What::Pcsc;
        std::string why;
        // A failed restart is only logged, and the clock goes on with later changes.
        if (!more && !ServePcsc(&why))
            std::fprintf(stderr, "station-sim: plug: pcscd did not come back: %s\n", why.c_str());
    }
}

void SimStation::ApplyPlugChange(const PlugChange &change) {
    std::string why;
    if (change.what == PlugChange::What::Emulated) {
        Emulated &e = emulated_[change.index];
        if (!change.plug)
            e.plug->PullOut("unplug-at");
        else if (!e.plug->PlugIn(&why))
            std::fprintf(stderr, "station-sim: plug: %s\n", why.c_str());
        return;
    }
    // A reference, so the reader that AddSerialReader makes lands in the reader's own slot.
    serialsim::SimulatedReader *&reader = serialReaders_[change.index];
    if (change.plug && !reader) {
        reader = AddSerialReader(description_.serial[change.index], &why);
        if (!reader)
            std::fprintf(stderr, "station-sim: plug: %s\n", why.c_str());
    } else if (!change.plug && reader) {
        // Wake lets the loop act on the vanished reader without waiting for other input.
        reader->Vanish();
        serialLoop_->Wake();
    }
}

std::string SimStation::PcscdFailure(const std::string &what) {
    std::string message = what;
    std::string how;
    // A client sees pcscd's end (its socket closing) just before it can be reaped.
    if (pcscd_->Exited(&how, std::chrono::seconds(1)))
        message += "; " + how;
    // The last 15 log lines follow; LogTail's leading newline puts them under the header.
    return message + "\nlast lines of pcscd's log:" + LogTail(pcscd_->Log(), 15);
}

void SimStation::Stop() {
    // The plug clock ends first, because it calls ServePcsc and AddSerialReader, which use parts
    // torn down below.
    if (plugClock_.joinable()) {
        {
            std::lock_guard lock(plugClockMu_);
            plugClockStop_ = true;
        }
        plugClockCv_.notify_all();
        plugClock_.join();
    }
    // The emulated devices go first: their readers live in the loops below.
    for (Emulated &e : emulated_) {
        // The reader's unplug-at-command hook is removed while its Plug still exists.
        if (e.reader)
            usbip::ForgetUnplugAtCommand(*e.reader);
        e.plug.reset();
    }
    emulated_.clear();
    // ccidReaders_ holds raw pointers to devices owned by emulated_, so it is emptied along with
    // them.
    ccidReaders_.clear();
    // The bus goes after every Plug attached to it.
    vhci_.reset();
    // pcscd stops before the simulator it serves.
    if (pcscd_)
        pcscd_->Stop();
    if (pcscSim_)
        pcscSim_->Stop();
    pcscd_.reset();
    pcscSim_.reset();
    pcscNames_.clear();
    // These raw pointers point into serialLoop_, so they are dropped before the loop that owns
    // them.
    serialReaders_.clear();
    serialLoop_.reset();
    for (auto &reader : usbReaders_)
        reader->Stop();
    usbReaders_.clear();
    // Errors are ignored, and dir_ is cleared so a second Stop skips this step.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::vector<std::string> SimStation::Environment() const {
    // Without emulated USB, the command sees only the station's own PC/SC socket, COM links and
    // driver directory.
    if (!description_.HasEmulatedUsb())
        return {"PCSCLITE_CSOCK_NAME=" + (dir_ / "pcsc" / "pcscd.comm").string(),
                "COM_PORT_DIR=" + (dir_ / "com").string(),
                "READER_DRIVER_DIR=" + (dir_ / "drv").string()};
    // With emulated USB the command finds those devices as on any machine
    // (system pcscd, port map, udev); only the station's other parts are
    // pointed at, so they do not hide the rest.
    std::vector<std::string> env;
    if (pcscd_)
        env.push_back("PCSCLITE_CSOCK_NAME=" + (dir_ / "pcsc" / "pcscd.comm").string());
    // COM_PORT_DIR is set only when something has a COM link: a silent port or a serial reader on
    // a pseudo-terminal.
    bool comLinks = !description_.silent.empty();
    for (const SerialReaderEntry &entry : description_.serial)
        comLinks |= entry.cable == SerialCable::Pty;
    if (comLinks)
        env.push_back("COM_PORT_DIR=" + (dir_ / "com").string());
    if (!description_.usb.empty())
        env.push_back("READER_DRIVER_DIR=" + (dir_ / "drv").string());
    return env;
}

std::vector<std::string> SimStation::Describe() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < description_.pcsc.size(); ++i) {
        const pcscsim::ReaderScript &s = description_.pcsc[i].script;
        // Emulated CCID readers have no name in pcscNames_, so their line gives the friendly name
        // and the USB IDs.
        if (description_.pcsc[i].usbip) {
            lines.push_back(std::string("emulated USB: ") + s.friendlyName + " (CCID, 1209:" +
                            (s.family == pcscsim::ReaderFamily::NfcUsb ? "0001" : "0002") +
                            "), card " + (s.card.present ? "present" : "absent"));
            continue;
        }
        // at is the reader's position among the simulated readers. It stays out of range for
        // pcscNames_ before ServePcsc, and then the name is left empty.
        const std::size_t at = static_cast<std::size_t>(
            std::find(privatePcsc_.begin(), privatePcsc_.end(), i) - privatePcsc_.begin());
        const char *family = s.family == pcscsim::ReaderFamily::VarnexUsb ? "Varnex Series USB"
                             : s.family == pcscsim::ReaderFamily::NfcUsb  ? "NFC USB"
                                                                          : "other PC/SC";
        const std::string driver = s.driver != pcscsim::ReaderDriver::CcidSerial ? ""
                                   : s.ccidEscape ? " behind libccid (escape allowed)"
                                                  : " behind libccid (escape forbidden)";
        lines.push_back(std::string("PC/SC \"") + (at < pcscNames_.size() ? pcscNames_[at] : "") +
                        "\": " + family + " reader" + driver + ", card " +
                        (s.card.present ? "present" : "absent") + " (UID " +
                        text::HexText(s.card.uid) + (s.card.writable ? "" : ", write-protected") +
                        ")");
    }
    for (const SerialReaderEntry &entry : description_.serial)
        lines.push_back((entry.cable == SerialCable::Pty    ? "COM" + std::to_string(entry.com)
                         : entry.cable == SerialCable::Ftdi ? std::string("emulated USB FT232R")
                                                            : std::string("emulated USB CDC-ACM")) +
                        ": " + FamilyName(entry.family) + " at " + std::to_string(entry.baudRate) +
                        ", card " + (entry.card.present ? "present" : "absent") + " (UID " +
                        text::HexText(entry.card.uid) +
                        (entry.card.writable ? "" : ", write-protected") + ")");
    for (const SilentPortEntry &port : description_.silent)
        lines.push_back("COM" + std::to_string(port.com) +
                        ": silent port (opens, nothing answers)");
    for (const UsbReaderEntry &entry : description_.usb)
        lines.push_back(
            "USB driver \"" + entry.name + "\": Varnex reader, " +
            (entry.startClass == usbsim::InterfaceClass::Loader ? "loader" : "functional") +
            " mode, hardware " + text::HexText(entry.hardware));
    return lines;
}

bool SimStation::Record(const std::filesystem::path &dir, std::string *why) const {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *why = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    for (std::size_t i = 0; i < usbReaders_.size(); ++i) {
        // An empty image means the reader took no download, so no file is written.
        const std::vector<std::uint8_t> image = usbReaders_[i]->Image();
        if (!image.empty() && !WriteBytes(dir / ("usb-" + description_.usb[i].name + ".bin"),
                                          std::string(image.begin(), image.end()), why))
            return false;
    }
    if (description_.HasEmulatedUsb()) {
        std::string log;
        for (const std::string &line : UsbEvents())
            log += line + "\n";
        if (!WriteBytes(dir / "usb-events.log", log, why))
            return false;
    }
    for (std::size_t i = 0; i < serialReaders_.size(); ++i) {
        // Only Varnex readers keep a download. A null slot, for a reader that was never plugged
        // in, also gives null and is skipped.
        const auto *varnex = dynamic_cast<const serialsim::VarnexReader *>(serialReaders_[i]);
        if (!varnex)
            continue;
        const serialsim::VarnexDownload download = varnex->Download();
        // The file is named after RecordName, for example COM3.bin or ftdi-1.bin.
        if (!download.image.empty() &&
            !WriteBytes(dir / (RecordName(description_.serial[i], i) + ".bin"), download.image,
                        why))
            return false;
    }
    return RecordCards(dir, why);
}

bool SimStation::RecordCards(const std::filesystem::path &dir, std::string *why) const {
    std::string lines;
    // Null slots are for readers that were never plugged in, and they get no card lines.
    for (std::size_t i = 0; i < serialReaders_.size(); ++i)
        if (serialReaders_[i])
            lines += CardLines({RecordName(description_.serial[i], i), description_.serial[i].card,
                                serialReaders_[i]->Card()});
    // i counts over all PC/SC readers in the description, emulated or simulated, matching pcsc-<i>
    // in the record.
    for (std::size_t i = 0; i < description_.pcsc.size(); ++i) {
        const std::string where = "pcsc-" + std::to_string(i);
        const serialsim::UltralightCard start = StartCard(description_.pcsc[i].script.card);
        const auto ccid = std::find_if(ccidReaders_.begin(), ccidReaders_.end(),
                                       [i](const auto &reader) { return reader.first == i; });
        if (ccid != ccidReaders_.end()) {
            // The CCID reader's lock is held while its script and received calls are read.
            std::lock_guard lock(ccid->second->Lock());
            const pcscsim::ReaderModel &model = ccid->second->Model();
            lines += CardLines(
                {where, start, CardOfPcscReader(model.Script().card, model.ReceivedCalls())});
            continue;
        }
        const auto k = static_cast<std::size_t>(
            std::find(privatePcsc_.begin(), privatePcsc_.end(), i) - privatePcsc_.begin());
        // A reader found neither among the CCID readers nor among the simulated ones gets no card
        // lines.
        if (pcscSim_ && k < privatePcsc_.size())
            lines +=
                CardLines({where, start,
                           CardOfPcscReader(pcscSim_->Script(k).card, pcscSim_->ReceivedCalls(k))});
    }
    // Written beside and renamed into place, so that the file a reader
    // finds holds every card.
    const std::filesystem::path file = dir / "cards.txt";
    // The file is written next to cards.txt and then renamed onto it, so cards.txt is only ever
    // the old file or the complete new one.
    if (!WriteBytes(dir / "cards.txt.new", lines, why))
        return false;
    std::error_code ec;
    std::filesystem::rename(dir / "cards.txt.new", file, ec);
    if (ec) {
        *why = "cannot write " + file.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace stationsim
