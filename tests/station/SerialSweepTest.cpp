/*
 * Checks the serial port sweep, which probes each COM port of the simulated station for Varnex,
 * NFC and LEGIC readers. The sweep records finds in the Station().serialReaders slots, kindFound
 * and firstIndex, and leaves each driver remembering the last port it identified. The sweep
 * watches Station().scanState, so tests started on another thread set StopRequested to see how far
 * a stopped sweep gets. SweepSerialPortsWith takes the mode explicitly, while SweepSerialPorts
 * takes it from TAVISTO_SWEEP through ParseSweepMode. Unset, that variable means parallel.
 */
#include "station/SerialSweep.h"
#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "readers/VarnexFrame.h"
#include "station/SerialDrivers.h"
#include "station/StationState.h"
#include "tests/support/SerialStation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

using serialsim::LegicModule;
using serialsim::NfcReader;
using serialsim::VarnexReader;

class SerialSweepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetStation();
        dlg::TheDialog().Clear();
        // Every sweep here starts from Scanning; the stop tests switch it to StopRequested
        // mid-sweep.
        Station().scanState = Scanning;
    }
    static std::u16string PortText(std::uint32_t slot) {
        return Station().serialReaders[slot].portText;
    }
    testsupport::SerialStation station;
};

TEST_F(SerialSweepTest, NoPortOpensNothingIsFound) {
    // The sweep must reset this count, not merely add to it.
    Station().kindFound[VarnexSerial] = 1; // left over from an earlier scan
    SweepSerialPorts();
    EXPECT_EQ(Station().kindFound[VarnexSerial], 0u);
    EXPECT_EQ(Station().kindFound[NfcSerial], 0u);
    EXPECT_EQ(Station().kindFound[LegicSerial], 0u);
}

TEST_F(SerialSweepTest, VarnexReadersAreRecordedAtTheFirstRateThatAnswers) {
    VarnexReader &slow = station.AddVarnex(2, 9600);
    VarnexReader &fast = station.AddVarnex(4, 115200);
    SweepSerialPorts();

    // Two Varnex readers are found, in slots 0 and 1, yet kindFound stays 1 and firstIndex points
    // at slot 0.
    ASSERT_EQ(Station().kindFound[VarnexSerial], 1u);
    EXPECT_EQ(Station().firstIndex[VarnexSerial], 0u);
    EXPECT_EQ(Station().serialReaders[0].kind, VarnexSerial);
    EXPECT_EQ(PortText(0), u" COM2: 9600-8-N-1");
    EXPECT_EQ(Station().serialReaders[1].kind, VarnexSerial);
    EXPECT_EQ(PortText(1), u" COM4: 115200-8-N-1");
    // 0xA1B2C3 is 10597059, so the same serial number is shown in hex padded to 8 digits and in
    // decimal padded to 10.
    EXPECT_EQ(std::u16string(Station().serialReaders[1].psnHexText), u" PSN (hex): 00A1B2C3");
    EXPECT_EQ(std::u16string(Station().serialReaders[1].psnDecText), u" PSN (dec): 0010597059");
    EXPECT_EQ(std::u16string(Station().serialReaders[1].versionText), u" v01.05");

    // Once a rate answered, the other is not tried; the fast reader heard the
    // 9600 query only as noise.
    EXPECT_EQ(slow.CommandNames(), std::vector<std::string>{"GetInfo"});
    EXPECT_EQ(fast.CommandNames(), std::vector<std::string>{"GetInfo"});
    // The driver remembers the last reader it identified.
    EXPECT_EQ(std::u16string(VarnexSerialDriver().portName), u"COM4");
    EXPECT_EQ(VarnexSerialDriver().baudRate, 115200u);
}

TEST_F(SerialSweepTest, LegicPassEndsAtTheFirstVarnexOrNfcSlot) {
    station.AddVarnex(3, 9600);
    station.AddLegic(5);
    SweepSerialPorts();
    // The LEGIC module on COM5 sits past the Varnex slot on COM3, so it receives no command at
    // all.
    EXPECT_EQ(Station().kindFound[VarnexSerial], 1u);
    EXPECT_EQ(Station().kindFound[LegicSerial], 0u);
    EXPECT_TRUE(station.Reader(5).CommandNames().empty());
}

TEST_F(SerialSweepTest, LegicBeforeTheVarnexReaderIsFound) {
    LegicModule &legic = station.AddLegic(2);
    station.AddVarnex(3, 9600);
    SweepSerialPorts();
    // A LEGIC module on a port before any Varnex or NFC reader takes slot 0. It shows no PSN and
    // reports firmware 1.2.
    ASSERT_EQ(Station().kindFound[LegicSerial], 1u);
    EXPECT_EQ(Station().firstIndex[LegicSerial], 0u);
    const ReaderRecord &slot = Station().serialReaders[0];
    EXPECT_EQ(slot.kind, LegicSerial);
    EXPECT_EQ(std::u16string(slot.portText), u" COM2: 115200-8-N-1");
    EXPECT_EQ(slot.psnHexText[0], 0);
    EXPECT_EQ(slot.fwMajor, 1);
    EXPECT_EQ(slot.fwMinor, 2);
    EXPECT_FALSE(legic.CommandNames().empty());
}

TEST_F(SerialSweepTest, TwoNfcReadersTheFirstSlotIsNamedTheLastPortRemembered) {
    station.AddNfc(3, 9600);
    station.AddNfc(5, 115200);
    SweepSerialPorts();
    ASSERT_EQ(Station().kindFound[NfcSerial], 1u);
    EXPECT_EQ(Station().firstIndex[NfcSerial], 0u);
    EXPECT_EQ(PortText(0), u" COM3: 9600-8-N-1");
    EXPECT_EQ(PortText(1), u" COM5: 115200-8-N-1");
    EXPECT_EQ(Station().serialReaders[1].kind, NfcSerial);
    // Slot 0 carries COM3, but the NFC driver keeps COM5, the last port it identified.
    EXPECT_EQ(std::u16string(NfcSerialDriver().portName), u"COM5");
    EXPECT_EQ(NfcSerialDriver().baudRate, 115200u);
    EXPECT_EQ(Station().kindFound[VarnexSerial], 0u);
}

TEST_F(SerialSweepTest, StopRequestEndsTheSweepAtTheNextPort) {
    VarnexReader &first = station.AddVarnex(1, 9600);
    VarnexReader &second = station.AddVarnex(2, 9600);
    // The sequential sweep runs on its own thread. The stop is requested only once COM1 has
    // received a command, so COM2 must never hear anything.
    std::thread sweep(SweepSerialPortsWith, SweepMode::Sequential);
    ASSERT_TRUE(first.WaitForCommands(1, std::chrono::seconds(10)));
    Station().scanState = StopRequested;
    sweep.join();
    EXPECT_TRUE(second.Received().empty());
    EXPECT_EQ(Station().kindFound[NfcSerial], 0u);
}

TEST_F(SerialSweepTest, FailedIdentifyEmptiesTheSlotAndKeepsTheRememberedPort) {
    VarnexReader &reader = station.AddVarnex(3, 9600);
    SweepSerialPorts();
    ASSERT_EQ(Station().serialReaders[0].kind, VarnexSerial);

    reader.Vanish();
    // A failed identify clears the slot's kind and text but leaves the driver's port name as it
    // was.
    EXPECT_EQ(IdentifyVarnexSerial(0, u"COM3", 9600), 0);
    EXPECT_EQ(Station().serialReaders[0].kind, None);
    EXPECT_EQ(Station().serialReaders[0].portText[0], 0);
    EXPECT_EQ(std::u16string(VarnexSerialDriver().portName), u"COM3");
}

// Found with an adapter pulled out mid-scan: the operator heard only that no
// reader was there.
TEST_F(SerialSweepTest, ADeviceThatVanishesDuringTheSweepIsNamed) {
    station.AddVarnex(3, 9600);
    std::vector<std::u16string> boxes;
    // Collects each warning box; every box must carry the Warning icon.
    dlg::TheDialog().SetMessageBoxHandler([&](std::u16string_view text, dlg::MessageIcon icon) {
        EXPECT_EQ(icon, dlg::MessageIcon::Warning);
        boxes.emplace_back(text);
    });
    // A port of its own for each sweep: the one pulled out stays out.
    const struct {
        SweepMode mode;
        unsigned com;
    } cases[] = {{SweepMode::Sequential, 7}, {SweepMode::Parallel, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.com);
        // Instead of the acknowledge: past it the reader would count as found.
        station.AddVarnex(c.com, 9600)
            .AddFault(serialsim::Fault::VanishInstead("GetInfo", serialsim::Role::Ack));
        boxes.clear();
        SweepSerialPortsWith(c.mode);
        EXPECT_EQ(Station().serialReaders[0].kind, VarnexSerial) << "COM3 is still found";
        EXPECT_EQ(boxes, std::vector<std::u16string>{
                             u"The device behind COM" + text::Widen(std::to_string(c.com)) + u" (" +
                             station.PortPath(c.com).u16string() +
                             u") disappeared during the scan. Plug it in again and perform "
                             u"\"Reader Scan\" again."});
    }
    // The handler captures boxes by reference, so it is removed before boxes goes out of scope.
    dlg::TheDialog().SetMessageBoxHandler(nullptr);
}

TEST_F(SerialSweepTest, TwoNamesOfOneDeviceAreSweptOneAfterTheOther) {
    VarnexReader &reader = station.AddVarnex(1, 9600);
    // COM2 becomes a second name for COM1's device. Even the parallel sweep probes the two names
    // one after the other, so the reader sees two GetInfo queries and fills two slots.
    std::filesystem::create_symlink(std::filesystem::read_symlink(station.PortPath(1)),
                                    station.PortDir() / "COM2");
    SweepSerialPortsWith(SweepMode::Parallel);
    EXPECT_EQ(Station().serialReaders[0].kind, VarnexSerial);
    EXPECT_EQ(Station().serialReaders[1].kind, VarnexSerial);
    EXPECT_EQ(PortText(1), u" COM2: 9600-8-N-1");
    EXPECT_EQ(std::u16string(VarnexSerialDriver().portName), u"COM2");
    EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"GetInfo", "GetInfo"}));
}

// The Varnex identity query as the first probe of every port sends it.
std::string VarnexQueryAt9600() {
    // The exact bytes a port receives when the first probe's frame reaches it, used to wait until
    // that frame has fully arrived.
    const std::vector<std::uint8_t> frame = varnex::BuildFrame(std::vector<std::uint8_t>{0x80});
    return std::string(frame.begin(), frame.end());
}

TEST_F(SerialSweepTest, StopRequestEndsEveryPortOfAParallelSweepAtItsNextProbe) {
    for (unsigned com : {1u, 2u, 3u})
        station.AddSilentPort(com);
    // Silent ports never answer, so each parallel probe stays waiting until the stop request ends
    // it.
    std::jthread sweep(SweepSerialPortsWith, SweepMode::Parallel);
    // Every port is inside its first probe, waiting for an answer.
    for (unsigned com : {1u, 2u, 3u})
        ASSERT_TRUE(station.Reader(com).WaitForReceived(VarnexQueryAt9600().size(),
                                                        std::chrono::seconds(10)));
    Station().scanState = StopRequested;
    sweep.join();
    for (unsigned com : {1u, 2u, 3u}) {
        // Each port received only the first query, at 9600, and no further rate or family was
        // tried after the stop.
        const std::vector<serialsim::ReceivedPiece> expected = {{9600, VarnexQueryAt9600()}};
        EXPECT_EQ(station.Reader(com).ReceivedByRate(), expected) << "COM" << com;
    }
    for (ReaderKind kind : {VarnexSerial, NfcSerial, LegicSerial})
        EXPECT_EQ(Station().kindFound[kind], 0u);
}

TEST(SweepMode, TavistoSweepNamesTheMode) {
    const struct {
        const char *value;
        std::optional<SweepMode> mode;
    } cases[] = {
        {nullptr, SweepMode::Parallel},    {"", SweepMode::Parallel},
        {"parallel", SweepMode::Parallel}, {"sequential", SweepMode::Sequential},
        {"Sequential", std::nullopt},      {"serial", std::nullopt},
    };
    // An unset or empty value means parallel. Matching is case-sensitive, so "Sequential" is
    // rejected just like an unknown word.
    for (const auto &c : cases)
        EXPECT_EQ(ParseSweepMode(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

// TAVISTO_SWEEP decides how far a scan stopped during COM1's first probe
// got: the sequential sweep finishes COM1's Varnex pass and reaches no other
// port; the parallel one has every port inside its first probe.
TEST(SweepMode, TavistoSweepSequentialProbesOnePortAtATime) {
    const struct {
        const char *value;
        std::size_t portsReached;
        std::size_t piecesOnCom1;
    } cases[] = {{"sequential", 1, 2}, {nullptr, 3, 1}, {"parallel", 3, 1}};
    const unsigned coms[] = {1, 2, 3};
    for (const auto &c : cases) {
        const std::string label = c.value ? c.value : "(unset)";
        // A fresh station per case, so each port's received record starts empty.
        testsupport::SerialStation ports;
        for (unsigned com : coms)
            ports.AddSilentPort(com);
        if (c.value)
            setenv("TAVISTO_SWEEP", c.value, 1);
        else
            unsetenv("TAVISTO_SWEEP");
        ResetStation();
        Station().scanState = Scanning;
        std::jthread sweep([] { SweepSerialPorts(); });
        // The test waits for the first byte on each port that should be reached; only after that
        // is the stop requested.
        for (std::size_t i = 0; i < c.portsReached; ++i)
            ASSERT_TRUE(ports.Reader(coms[i]).WaitForReceived(1, std::chrono::seconds(10)))
                << label;
        Station().scanState = StopRequested;
        sweep.join();
        // Unset after the join so that the mode does not leak into later tests.
        unsetenv("TAVISTO_SWEEP");
        EXPECT_EQ(ports.Reader(1).ReceivedByRate().size(), c.piecesOnCom1) << label;
        // Ports the mode should reach must have received something, and ports beyond them nothing.
        for (std::size_t i = 1; i < std::size(coms); ++i)
            EXPECT_EQ(ports.Reader(coms[i]).Received().empty(), i >= c.portsReached)
                << label << " COM" << coms[i];
    }
}

} // namespace
