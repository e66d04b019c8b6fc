/*
 * Runs rkt inside station-sim against the default station's emulated USB and serial readers. Each
 * time it checks that the bytes recorded by the station equal what rkt's own image layout produces
 * for the file. A second test checks that an image built for other hardware is refused and nothing
 * is recorded. A third checks that the serial reader on COM3 still answers the driver's probe
 * after a download. The test binary also serves as the probe program: main runs ProbeVarnex for
 * `--probe-varnex`, and scripts inside the station call it through SelfPath. Each test copies rkt
 * into a directory of its own, because rkt writes rkt.log beside itself.
 */
#include "readers/VarnexSerialReader.h"
#include "rkt/FirmwareImage.h"
#include "tests/sim/StationProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

using namespace stationtest;
using testsupport::TempDir;

namespace {

// Run inside the station: identifies the Varnex serial reader on COM3 with
// Tavisto's own driver, as Tavisto's scan and test run do.
int ProbeVarnex() {
    // Probes COM3 at 115200 baud; %.8s prints at most 8 characters of the version text.
    CVorEpcscReader reader;
    if (!reader.Probe(u"COM3", 115200)) {
        std::printf("no Varnex reader on COM3\n");
        return 1;
    }
    std::printf("COM3:%.8s\n", reader.versionText);
    return 0;
}

// The path of this test binary, so a shell script inside the station can call it back with a mode
// argument.
std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// What rkt sends for an image file: the padded payload, then the header.
std::string TransferOf(const std::string &file) {
    // The buffer has the full download size, but only the `length` bytes that LayOutDownloadBuffer
    // reports are kept as the expected transfer.
    std::vector<std::uint8_t> buffer(image::kDownloadBufferSize);
    const std::size_t length = image::LayOutDownloadBuffer(
        std::span(reinterpret_cast<const std::uint8_t *>(file.data()), file.size()), buffer.data());
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// `at` ends at the first differing index, or at the shorter string's length when one is a prefix
// of the other; for "abcX" against "abcY" it is 3. The 16 bytes from there of each string are
// shown in hex.
std::string FirstDifference(const std::string &got, const std::string &want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const auto around = [&](const std::string &s) { return testsupport::Hex(s.substr(at, 16)); };
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(at) + ": got " + around(got) + ", want " +
           around(want);
}

class StationRkt : public ::testing::Test {
  protected:
    void SetUp() override {
        // canonical gives an absolute real path, so the rkt path passed into the station and the
        // log path read back agree.
        bin = std::filesystem::canonical(files.Path()) / "bin";
        std::filesystem::create_directories(bin);
        // rkt writes its log beside itself, so each test has its own copy.
        std::filesystem::copy_file(BuildProgram("rkt/rkt"), bin / "rkt");
    }

    // Flags and the output path are joined with single spaces onto make-sample-image's command
    // line; a failing command is an EXPECT, so the test goes on and later checks show the effect.
    std::string MakeImage(const std::string &name, const std::vector<std::string> &flags) {
        const std::string out = (files / name).string();
        std::string command = BuildProgram("rkt/make-sample-image").string();
        for (const std::string &flag : flags)
            command += " " + flag;
        command += " " + out;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }

    // A hung run, any leftover process or any entry left in TMPDIR fails the test.
    void ExpectNothingLeft(const StationRun &run) {
        EXPECT_FALSE(run.hung) << "station-sim did not end\nstderr: " << run.err;
        const auto processes = LeftoverProcesses();
        EXPECT_TRUE(processes.empty()) << "left running: " << ::testing::PrintToString(processes);
        EXPECT_TRUE(Entries(tmp.Path()).empty());
    }

    // The images of a record: every file but cards.txt, which is always there.
    static std::vector<std::string> Images(const std::filesystem::path &record) {
        std::vector<std::string> images;
        for (const std::string &entry : Entries(record))
            if (entry != "cards.txt")
                images.push_back(entry);
        return images;
    }

    TempDir tmp{"station-rkt-tmp"};
    TempDir files{"station-rkt"};
    std::filesystem::path bin;
};

TEST_F(StationRkt, SampleImagesGoIntoTheDefaultStationsReaders) {
    const struct {
        std::string path;
        std::vector<std::string> rktArgs;
        std::string recorded;
    } cases[] = {
        {"--usb", {}, "usb-VarnexUSB.bin"},
        {"--serial", {"COM3", "115200"}, "COM3.bin"},
    };
    // substr(1) drops the first dash of the flag, so "--usb" gives "sample-usb.bin" and the record
    // directory "record-usb".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string image = MakeImage("sample" + c.path.substr(1) + ".bin", {c.path});
        const std::filesystem::path record = files / ("record" + c.path.substr(1));
        std::vector<std::string> args = {"--record", record.string(), "--", (bin / "rkt").string(),
                                         image};
        // The serial case also passes the port and baud rate to rkt; the USB case passes nothing
        // more.
        args.insert(args.end(), c.rktArgs.begin(), c.rktArgs.end());
        const StationRun run = RunStationSim(args, tmp.Path());

        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string log = testsupport::ReadFile(bin / "rkt.log");
        EXPECT_NE(log.find("Veriying the hardware version... PASSED"), std::string::npos) << log;
        EXPECT_NE(log.find("Downloading firmware... PASSED"), std::string::npos) << log;
        // Exactly one image must be recorded, under the name of the reader it went to.
        EXPECT_EQ(Images(record), std::vector<std::string>{c.recorded});
        const std::string got = testsupport::ReadFile(record / c.recorded);
        const std::string want = TransferOf(testsupport::ReadFile(image));
        EXPECT_TRUE(got == want) << FirstDifference(got, want);
        ExpectNothingLeft(run);
        // bin is shared by all cases, so the log is removed and the next case reads only its own.
        std::filesystem::remove(bin / "rkt.log");
    }
}

TEST_F(StationRkt, ImageOfAnotherHardwareIsRefusedAndNothingArrives) {
    const struct {
        std::string path;
        std::vector<std::string> rktArgs;
    } cases[] = {
        {"--usb", {}},
        {"--serial", {"COM3", "115200"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string image =
            MakeImage("other" + c.path.substr(1) + ".bin", {c.path, "--hardware", "OTHER-HW"});
        const std::filesystem::path record = files / ("refused" + c.path.substr(1));
        std::vector<std::string> args = {"--record", record.string(), "--", (bin / "rkt").string(),
                                         image};
        args.insert(args.end(), c.rktArgs.begin(), c.rktArgs.end());
        const StationRun run = RunStationSim(args, tmp.Path());

        // rkt must end with status 1 and stop at the hardware check.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        const std::string log = testsupport::ReadFile(bin / "rkt.log");
        EXPECT_NE(log.find("Veriying the hardware version... FAILED"), std::string::npos) << log;
        // Also holds when the record directory was never created, since Entries gives an empty
        // list for it.
        EXPECT_TRUE(Images(record).empty());
        ExpectNothingLeft(run);
        std::filesystem::remove(bin / "rkt.log");
    }
}

// The Varnex serial reader's loader hands back to its application after a
// download, so Tavisto finds and tests the same reader right after rkt.
TEST_F(StationRkt, SerialReaderAnswersTavistoAfterADownload) {
    const std::string image = MakeImage("sample-serial.bin", {"--serial"});
    // Inside the script $0 is this binary, $1 rkt and $2 the image. Each `&&` stops the chain at
    // the first failure, so the output shows how far the probe and download pair got in each of
    // its two rounds.
    const StationRun run = RunStationSim(
        {"--", "sh", "-c",
         "\"$0\" --probe-varnex && \"$1\" \"$2\" COM3 115200 >/dev/null && echo rkt passed && "
         "\"$0\" --probe-varnex && \"$1\" \"$2\" COM3 115200 >/dev/null && echo rkt passed",
         SelfPath(), (bin / "rkt").string(), image},
        tmp.Path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "COM3: v01.05\nrkt passed\nCOM3: v01.05\nrkt passed\n");
    ExpectNothingLeft(run);
}

} // namespace

int main(int argc, char **argv) {
    // The probe mode is chosen before AdoptOrphans and gtest start, so that run does no test
    // setup.
    if (argc == 2 && std::strcmp(argv[1], "--probe-varnex") == 0)
        return ProbeVarnex();
    AdoptOrphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
