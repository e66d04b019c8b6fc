/*
 * Runs the GUI's reader scan inside station-sim and compares what its window would offer with
 * fixed expected text. The test binary doubles as the scan program, selected by `--scan`. Scan
 * prints message boxes instead of showing them and resets the station state. It marks a scan as
 * running, runs PC/SC discovery and then the serial sweep, and prints the first record of each
 * kind found. One test expects every kind of the default station; another expects only the message
 * box asking for a card.
 */
#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "station/PcscDiscovery.h"
#include "station/SerialSweep.h"
#include "station/StationState.h"
#include "tests/sim/StationProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace stationtest;
using testsupport::TempDir;

namespace {

// Run inside the station: Tavisto's scan (PC/SC discovery, then the serial
// sweep), printing what the window would offer, one kind a line, and every
// message box it would show.
int Scan() {
    // Each message box becomes a stdout line, so the test sees it in the run's output.
    dlg::TheDialog().SetMessageBoxHandler([](std::u16string_view text, dlg::MessageIcon) {
        std::printf("message box: %s\n", text::Narrow(text).c_str());
    });
    // Clears any earlier station state before discovery fills it in.
    ResetStation();
    Station().scanState = Scanning;
    DiscoverPcscReaders();
    SweepSerialPorts();
    // The fixed order sets the order of the output lines, whatever order discovery and the sweep
    // found the readers in.
    for (ReaderKind kind : {VarnexUsb, NfcUsb, VarnexSerial, NfcSerial, LegicSerial}) {
        if (!Station().kindFound[kind])
            continue;
        const ReaderRecord *record = FirstRecordOf(kind);
        std::printf("%s:%s |%s |%s\n", KindLogText(kind), text::Narrow(record->versionText).c_str(),
                    text::Narrow(record->portText).c_str(),
                    text::Narrow(record->psnHexText).c_str());
    }
    return 0;
}

std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

class StationScan : public ::testing::Test {
  protected:
    // Appends `-- <this binary> --scan`, so station-sim runs Scan as its command.
    StationRun ScanIn(const std::vector<std::string> &stationArgs) {
        std::vector<std::string> args = stationArgs;
        args.insert(args.end(), {"--", SelfPath(), "--scan"});
        return RunStationSim(args, tmp.Path());
    }

    void ExpectNothingLeft(const StationRun &run) {
        EXPECT_FALSE(run.hung) << "station-sim did not end\nstderr: " << run.err;
        EXPECT_TRUE(LeftoverProcesses().empty());
        EXPECT_TRUE(Entries(tmp.Path()).empty());
    }

    TempDir tmp{"station-scan-tmp"};
    TempDir files{"station-scan"};
};

TEST_F(StationScan, TavistoFindsEveryKindOfTheDefaultStation) {
    const StationRun run = ScanIn({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Varnex Series - USB: v01.05 |CCID | PSN (hex): 12AB34CD\n"
                       "NFC - USB: v01.05 |USB | PSN (hex): 5E6F7A8B\n"
                       "Varnex Series - Serial: v01.05 | COM3: 115200-8-N-1 | PSN (hex): 00A1B2C3\n"
                       "NFC - Serial: v01.05 | COM4: 9600-8-N-1 | PSN (hex): 1A2B3C4D\n"
                       "Legic - Serial: v01.05 | COM1: 115200-8-N-1 |\n");
    ExpectNothingLeft(run);
}

TEST_F(StationScan, CcidReaderWithoutCardAsksForTheCard) {
    // A station holding only the USB reader, with its card absent.
    testsupport::WriteFile(files / "no-card.station", "[varnex-usb]\ncard = absent\n");
    const StationRun run = ScanIn({"--station", (files / "no-card.station").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Without its card the reader answers neither identity query.
    EXPECT_EQ(run.out, "message box: CCID reader detected without card. Kindly place the test "
                       "card on the reader and perform \"Reader Scan\" again.\n");
    ExpectNothingLeft(run);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--scan") == 0)
        return Scan();
    AdoptOrphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
