/*
 * Turns a seed into a simulated serial station and back into text. PlanStation draws, for each COM
 * number, whether a port exists, its baud rate, the reader behind it and at most one fault.
 * BringUp adds those readers to a SerialStation. LeaveEarlierState fills the global station state
 * and the three serial drivers with seeded garbage before a sweep. DumpAfterSweep writes out what
 * the sweep left there, plus each reader's received bytes, as hex lines two runs can compare. All
 * draws come from mt19937_64, so one seed always gives the same plan and garbage.
 */
#include "tests/station/SweepStationPlan.h"

#include "station/SerialDrivers.h"
#include "station/StationState.h"

#include <cstdio>
#include <random>

namespace sweepplan {

namespace {

using serialsim::Fault;
using Random = std::mt19937_64;

// A uniform number from 0 to below - 1; for example, Draw(random, 5) gives 0 to 4.
unsigned Draw(Random &random, unsigned below) {
    return std::uniform_int_distribution<unsigned>(0, below - 1)(random);
}

// count uppercase hex digits, each drawn separately.
std::string HexDigits(Random &random, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += kDigits[Draw(random, 16)];
    return text;
}

struct NamedFault {
    std::string text;
    Fault fault;
};

// Faults of the probes' own commands: the reader is not identified, or (an
// NFC reader answering the version, not the PSN) a failed probe that stores
// something, or one found whose later steps fail.
std::vector<NamedFault> VarnexFaults(Random &random) {
    // How many bytes a partial reply keeps, from 0 to 39.
    const std::size_t keep = Draw(random, 40);
    return {{"silence GetInfo", Fault::Silence("GetInfo")},
            {"no-ack GetInfo", Fault::NoAck("GetInfo")},
            {"no-reply GetInfo", Fault::MissingReply("GetInfo")},
            {"partial GetInfo " + std::to_string(keep), Fault::PartialReply("GetInfo", keep)},
            {"bad-checksum GetInfo", Fault::BadHeaderChecksum("GetInfo")},
            {"status GetInfo 01", Fault::WrongStatus("GetInfo", 0x01)},
            {"garbage GetInfo 00FF", Fault::GarbageBefore("GetInfo", std::string("\x00\xFF", 2))},
            {"late GetInfo 300", Fault::LateReply("GetInfo", std::chrono::milliseconds(300))},
            // Not instead of the reply: whether the acknowledge before it is
            // read before the line goes is a race, in both sweeps alike.
            {"vanish GetInfo (instead of the acknowledge)",
             Fault::VanishInstead("GetInfo", serialsim::Role::Ack)}};
}

std::vector<NamedFault> NfcFaults(Random &random) {
    // From 0 to 15 kept bytes, used for both partial replies.
    const std::size_t keep = Draw(random, 16);
    return {{"silence GetVersion", Fault::Silence("GetVersion")},
            {"silence GetPsn", Fault::Silence("GetPsn")},
            {"no-reply GetPsn", Fault::MissingReply("GetPsn")},
            {"partial GetPsn " + std::to_string(keep), Fault::PartialReply("GetPsn", keep)},
            {"partial GetVersion " + std::to_string(keep), Fault::PartialReply("GetVersion", keep)},
            {"bad-checksum GetVersion", Fault::BadHeaderChecksum("GetVersion")},
            {"bad-checksum GetPsn", Fault::BadHeaderChecksum("GetPsn")},
            {"status GetPsn 01", Fault::WrongStatus("GetPsn", 0x01)},
            {"silence OutputConfig", Fault::Silence("OutputConfig")},
            {"vanish GetPsn", Fault::VanishInstead("GetPsn")}};
}

std::vector<NamedFault> LegicFaults(Random &random) {
    // From 0 to 13 kept bytes.
    const std::size_t keep = Draw(random, 14);
    return {{"silence GetInfo", Fault::Silence("GetInfo")},
            {"bad-checksum GetInfo", Fault::BadHeaderChecksum("GetInfo")},
            {"partial GetInfo " + std::to_string(keep), Fault::PartialReply("GetInfo", keep)},
            {"status GetInfo 05", Fault::WrongStatus("GetInfo", 0x05)},
            {"silence GetOutputConfig", Fault::Silence("GetOutputConfig")},
            {"silence SetOutputs", Fault::Silence("SetOutputs")}};
}

// The caller builds the fault list as the argument, so its draws happen for every planned reader.
// A port then gets a fault in 2 of 5 cases (draws 0 and 1), picked uniformly from the list.
void MaybeFault(Random &random, PlannedPort &port, std::vector<NamedFault> faults) {
    if (Draw(random, 5) >= 2)
        return;
    NamedFault &chosen = faults[Draw(random, static_cast<unsigned>(faults.size()))];
    port.fault = chosen.fault;
    port.faultText = chosen.text;
}

std::optional<PlannedPort> PlanPort(Random &random, unsigned com) {
    PlannedPort port;
    port.com = com;
    // The baud rate is drawn before the port kind, even for a port that is then left out, so each
    // COM number's draws start the same way.
    port.baudRate = Draw(random, 2) ? 115200 : 9600;
    // Out of 100: below 20 gives no port, 20 to 34 a silent port, 35 to 56 a VarnexConfig reader,
    // 57 to 78 an NfcConfig reader and 79 to 99 a LegicConfig reader.
    const unsigned what = Draw(random, 100);
    if (what < 20)
        return std::nullopt;
    if (what < 35) {
        port.reader = SilentPort{};
    } else if (what < 57) {
        serialsim::VarnexConfig config;
        config.fwMajor = static_cast<std::uint8_t>(Draw(random, 256));
        config.fwMinor = static_cast<std::uint8_t>(Draw(random, 256));
        config.psn = HexDigits(random, 8);
        // The name is the fixed prefix followed by 1 to 20 hex digits.
        config.name = "Varnex " + HexDigits(random, 1 + Draw(random, 20));
        port.reader = config;
        MaybeFault(random, port, VarnexFaults(random));
    } else if (what < 79) {
        serialsim::NfcConfig config;
        // Each version character is a single decimal digit.
        config.versionMajor = static_cast<char>('0' + Draw(random, 10));
        config.versionMinor = static_cast<char>('0' + Draw(random, 10));
        config.psn = HexDigits(random, 8);
        port.reader = config;
        MaybeFault(random, port, NfcFaults(random));
    } else {
        serialsim::LegicConfig config;
        // Type is 1 or 2 and each firmware part is 0 to 99. In one case of three the output
        // configuration becomes two zero bytes.
        config.type = static_cast<std::uint8_t>(1 + Draw(random, 2));
        config.hardware = static_cast<std::uint8_t>(Draw(random, 256));
        for (auto &part : config.firmware)
            part = static_cast<std::uint8_t>(Draw(random, 100));
        if (Draw(random, 3) == 0)
            config.outputConfig = {0x00, 0x00};
        port.reader = config;
        MaybeFault(random, port, LegicFaults(random));
    }
    return port;
}

// Fills every element with a capital letter, then puts a terminator in the last half. For N = 8,
// Draw(random, 4) gives 0 to 3, so the NUL lands at index 7 down to 4 and the elements after it
// stay letters.
template <std::size_t N> void FillText(Random &random, char (&text)[N]) {
    for (char &c : text)
        c = static_cast<char>('A' + Draw(random, 26));
    text[N - 1 - Draw(random, N / 2)] = 0;
}

// The same for UTF-16 text, with lowercase letters.
template <std::size_t N> void FillText(Random &random, char16_t (&text)[N]) {
    for (char16_t &c : text)
        c = static_cast<char16_t>(u'a' + Draw(random, 26));
    text[N - 1 - Draw(random, N / 2)] = 0;
}

// Gives a driver's common texts and numbers seeded values; baudRate is any number below 200000,
// not only a real rate.
template <class Driver> void FillDriver(Random &random, Driver &driver) {
    FillText(random, driver.nameText);
    FillText(random, driver.versionText);
    FillText(random, driver.portText);
    FillText(random, driver.portName);
    driver.fwMajor = static_cast<std::uint8_t>(Draw(random, 256));
    driver.fwMinor = static_cast<std::uint8_t>(Draw(random, 256));
    driver.baudRate = Draw(random, 200000);
}

// Two uppercase hex digits per byte, in memory order: bytes 0x0A, 0xB0 give "0AB0". pair holds the
// two digits and snprintf's terminator.
std::string Hex(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Collects one line per field: the name and the hex of the field's whole object. For a text array
// the bytes after its terminator are compared too, and a multi-byte number appears in host byte
// order.
struct Dump {
    std::string text;
    template <class T> void Field(const std::string &name, const T &value) {
        text += name + " " + Hex(&value, sizeof value) + "\n";
    }
};

// The fields every serial driver has, each under the given prefix.
template <class Driver> void DumpCommon(Dump &dump, const std::string &who, const Driver &driver) {
    dump.Field(who + ".nameText", driver.nameText);
    dump.Field(who + ".versionText", driver.versionText);
    dump.Field(who + ".portText", driver.portText);
    dump.Field(who + ".fwMajor", driver.fwMajor);
    dump.Field(who + ".fwMinor", driver.fwMinor);
    dump.Field(who + ".portName", driver.portName);
    dump.Field(who + ".baudRate", driver.baudRate);
}

} // namespace

SweepStationPlan PlanStation(std::uint64_t seed) {
    Random random(seed);
    SweepStationPlan plan;
    plan.seed = seed;
    // A COM number whose draw gives no port is skipped, so the port list may have gaps or be
    // empty.
    for (unsigned com = 1; com <= kPlannedPorts; ++com)
        if (auto port = PlanPort(random, com))
            plan.ports.push_back(*port);
    return plan;
}

std::string Describe(const SweepStationPlan &plan) {
    std::string text = "station of seed " + std::to_string(plan.seed) + ":\n";
    for (const PlannedPort &port : plan.ports) {
        std::string line = "  COM" + std::to_string(port.com) + ": ";
        // Silent ports show no baud rate; a fault, when set, is named by its text.
        if (std::holds_alternative<SilentPort>(port.reader))
            line += "silent";
        else
            line +=
                std::string(std::holds_alternative<serialsim::VarnexConfig>(port.reader) ? "varnex"
                            : std::holds_alternative<serialsim::NfcConfig>(port.reader)  ? "nfc"
                                                                                        : "legic") +
                " at " + std::to_string(port.baudRate);
        if (port.fault)
            line += ", fault = " + port.faultText;
        text += line + "\n";
    }
    return text;
}

void BringUp(const SweepStationPlan &plan, testsupport::SerialStation &station) {
    for (const PlannedPort &port : plan.ports) {
        // Each Add call returns the simulated reader it made, so the fault can be attached
        // whatever kind of reader the port holds.
        serialsim::SimulatedReader *reader = nullptr;
        if (std::holds_alternative<SilentPort>(port.reader))
            reader = &station.AddSilentPort(port.com);
        else if (const auto *varnex = std::get_if<serialsim::VarnexConfig>(&port.reader))
            reader = &station.AddVarnex(port.com, port.baudRate, *varnex);
        else if (const auto *nfc = std::get_if<serialsim::NfcConfig>(&port.reader))
            reader = &station.AddNfc(port.com, port.baudRate, *nfc);
        else
            reader = &station.AddLegic(port.com, port.baudRate,
                                       std::get<serialsim::LegicConfig>(port.reader));
        if (port.fault)
            reader->AddFault(*port.fault);
    }
}

void LeaveEarlierState(std::uint64_t seed) {
    // XOR with a fixed constant, so this stream differs from the plan's stream for the same seed.
    Random random(seed ^ 0x5EED5EED5EED5EEDull);
    // After the reset, every serial slot, the kind tables and the drivers' fields that
    // DumpAfterSweep reads get seeded values. Any field the sweep does not set therefore shows up
    // in the dump as these leftovers.
    ResetStation();
    StationState &s = Station();
    for (ReaderRecord &slot : s.serialReaders) {
        // kind is any value below kKindSlots, and sharedMode is 0 to 2.
        slot.kind = static_cast<std::uint8_t>(Draw(random, kKindSlots));
        FillText(random, slot.name);
        FillText(random, slot.versionText);
        FillText(random, slot.psnHexText);
        FillText(random, slot.psnDecText);
        FillText(random, slot.portText);
        slot.fwMajor = static_cast<std::uint8_t>(Draw(random, 256));
        slot.fwMinor = static_cast<std::uint8_t>(Draw(random, 256));
        slot.sharedMode = Draw(random, 3);
    }
    for (int kind = 0; kind < kKindSlots; ++kind) {
        s.kindFound[kind] = Draw(random, 2);
        s.firstIndex[kind] = Draw(random, kSerialSlots);
    }
    FillDriver(random, VarnexSerialDriver());
    FillText(random, VarnexSerialDriver().psnText);
    FillDriver(random, NfcSerialDriver());
    FillText(random, NfcSerialDriver().psnText);
    FillDriver(random, LegicSerialDriver());
    FillText(random, LegicSerialDriver().infoText);
    LegicSerialDriver().outputsClaimed = static_cast<std::uint8_t>(Draw(random, 2));
    // Leaves the state marked as if a scan were under way.
    s.scanState = Scanning;
}

std::string DumpAfterSweep(const SweepStationPlan &plan,
                           const testsupport::SerialStation &station) {
    Dump dump;
    const StationState &s = Station();
    for (int k = 0; k < kSerialSlots; ++k) {
        const ReaderRecord &slot = s.serialReaders[k];
        const std::string at = "slot " + std::to_string(k);
        dump.Field(at + " kind", slot.kind);
        dump.Field(at + " name", slot.name);
        dump.Field(at + " versionText", slot.versionText);
        dump.Field(at + " psnHexText", slot.psnHexText);
        dump.Field(at + " psnDecText", slot.psnDecText);
        dump.Field(at + " portText", slot.portText);
        dump.Field(at + " fwMajor", slot.fwMajor);
        dump.Field(at + " fwMinor", slot.fwMinor);
        dump.Field(at + " sharedMode", slot.sharedMode);
    }
    // Both tables are dumped whole, one line each.
    dump.Field("kindFound", s.kindFound);
    dump.Field("firstIndex", s.firstIndex);

    DumpCommon(dump, "varnex", VarnexSerialDriver());
    dump.Field("varnex.psnText", VarnexSerialDriver().psnText);
    DumpCommon(dump, "nfc", NfcSerialDriver());
    dump.Field("nfc.psnText", NfcSerialDriver().psnText);
    DumpCommon(dump, "legic", LegicSerialDriver());
    dump.Field("legic.infoText", LegicSerialDriver().infoText);
    dump.Field("legic.outputsClaimed", LegicSerialDriver().outputsClaimed);

    // Then, for each planned port, the bytes its simulated reader received, one line per baud-rate
    // piece in the order ReceivedByRate gives.
    for (const PlannedPort &port : plan.ports)
        for (const serialsim::ReceivedPiece &piece : station.Reader(port.com).ReceivedByRate())
            dump.text += "COM" + std::to_string(port.com) + " received at " +
                         std::to_string(piece.baudRate) + ": " +
                         Hex(piece.bytes.data(), piece.bytes.size()) + "\n";
    return dump.text;
}

} // namespace sweepplan
