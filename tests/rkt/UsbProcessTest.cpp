/*
 * Runs the built rkt program as a child process against simulated USB readers, then checks its
 * console output, exit status, log file and the exact requests each reader received. UsbRun copies
 * the rkt binary from KIT_BUILD_DIR into a temporary bin directory, writes a firmware image beside
 * it with image::BuildImage, and starts readers under a private driver root passed through
 * READER_DRIVER_DIR. The expected console text is built from shared pieces such as VersionStage,
 * Validation, kWarning and kClosing, and AfterBanner cuts the output so comparison starts at the
 * discovery line. ExpectedTransfer rebuilds the buffer rkt must send, so the received image can be
 * checked byte for byte.
 */
#include "rkt/ImageBuilder.h"
#include "sim/usb/SimUsbReader.h"
#include "tests/rkt/RktConsoleTexts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace usbsim;
using namespace rkttest;
using testsupport::Hex;

namespace {

using namespace std::chrono_literals;
using RunResult = testsupport::ChildResult;

// The version the simulated reader reports and the image header carries; changing one bit of it in
// the header fails the version stage.
const HardwareVersion kVersion = {0x56, 0x58, 0x2D, 0x48, 0x57, 0x00, 0x03, 0x01};

// One copy of rkt per test, so each run writes its own "rkt.log" beside it.
class UsbRun : public ::testing::Test {
  public:
    // Without KIT_BUILD_DIR there is no binary to copy, so SetUp fails the test at once.
    void SetUp() override {
        const char *build = std::getenv("KIT_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "KIT_BUILD_DIR names the build tree";
        // The canonical path makes bin absolute, which RunRkt relies on for the program path and
        // the log location.
        bin = std::filesystem::canonical(work.Path()) / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(std::filesystem::path(build) / "rkt" / "rkt", bin / "rkt");
        driverRoot = work.Path() / "drv";
        std::filesystem::create_directories(driverRoot);
    }

    // The default name serves tests with one reader; readers live in the fixture until a row
    // clears them or the test ends.
    SimUsbReader &Reader(InterfaceClass c, const std::string &name = "VarnexUSB") {
        readers.push_back(std::make_unique<SimUsbReader>(driverRoot, c, kVersion, name));
        return *readers.back();
    }

    // Writes fw.bin with the shared version, the given interface tag and payload length, and
    // returns the file so a test can derive the expected transfer from it.
    std::vector<std::uint8_t> WriteImage(const std::string &tag, std::size_t payload = 1000) {
        image::ImageLayout layout;
        layout.hardwareVersion = kVersion;
        layout.interfaceTag = tag;
        layout.payloadLength = payload;
        std::vector<std::uint8_t> file = image::BuildImage(layout);
        testsupport::WriteFile(bin / "fw.bin", std::string(file.begin(), file.end()));
        return file;
    }

    // Runs rkt without a terminal on stdin, so the closing key wait ends at once.
    // Each run starts a fresh log, so a case never finds an earlier case's text.
    RunResult RunRkt(const std::vector<std::string> &args, const char *timeoutMs = nullptr) {
        std::filesystem::remove(bin / "rkt.log");
        // The child gets the private driver root but never the caller's reply limit, and its error
        // output is merged into the output the tests compare.
        testsupport::ChildOptions options{.argv = {(bin / "rkt").string()},
                                          .env = {"READER_DRIVER_DIR=" + driverRoot.string()},
                                          .unset = {"RKT_DRIVER_TIMEOUT_MS"},
                                          .errors = testsupport::ErrorOutput::Merged};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        // Only a caller that passes a limit shortens it.
        if (timeoutMs)
            options.env.push_back(std::string("RKT_DRIVER_TIMEOUT_MS=") + timeoutMs);
        // The default limit: a run still going after a minute has hung.
        const RunResult run = testsupport::RunChild(options);
        // A failure to start or a hang is reported here, but the result is still returned so the
        // caller's own checks run.
        EXPECT_TRUE(run.started) << run.err;
        EXPECT_FALSE(run.hung) << "rkt hung";
        return run;
    }

    std::string Log() { return testsupport::ReadFile(bin / "rkt.log"); }
    std::string ImagePath() { return (bin / "fw.bin").string(); }

    testsupport::TempDir work{"rktusb"};
    std::filesystem::path bin, driverRoot;
    std::vector<std::unique_ptr<SimUsbReader>> readers;
};

// Everything the console shows from discovery on; the banner comes before it.
std::string AfterBanner(const std::string &console) {
    // The banner must appear before the handles line. Otherwise the returned text quotes the whole
    // console, so the comparison fails and shows what was printed.
    std::size_t at = console.find("Getting device handles...\n");
    if (at == std::string::npos || console.find("RKT Console Application") > at)
        return "(no banner and discovery in: " + console + ")";
    return console.substr(at);
}

const std::string kHandles = "Getting device handles...\n";
const std::string kAltDownload = "Issuing AltDownload command... PASSED\n";
const std::string kDownloaded = "Downloading firmware... PASSED\n";
const std::string kDetached = "Issuing detach command... PASSED\n";

// The download buffer rkt must send: payload, 0xFF up to the padded length,
// then the 4096-byte header.
std::vector<std::uint8_t> ExpectedTransfer(const std::vector<std::uint8_t> &file,
                                           std::size_t padded = 1024) {
    // The file begins with its 4096-byte header. The payload after it is padded with 0xFF, or cut,
    // to the padded length, and the header is appended. For a 1000-byte payload: 1024 + 4096 =
    // 5120 bytes, which rkt logs as 1400h.
    std::vector<std::uint8_t> t(file.begin() + 4096, file.end());
    t.resize(padded, 0xFF);
    t.insert(t.end(), file.begin(), file.begin() + 4096);
    return t;
}

} // namespace

TEST_F(UsbRun, FunctionalReaderIsSwitchedThenReceivesTheImageOnTheSameHandle) {
    SimUsbReader &sim = Reader(InterfaceClass::Application);
    ASSERT_TRUE(sim.Start());
    const std::vector<std::uint8_t> file = WriteImage("_USB");

    RunResult run = RunRkt({"fw.bin"});
    const std::string p = ImagePath();
    EXPECT_EQ(AfterBanner(run.out), kHandles + VersionStage(p, " PASSED\n") + kAltDownload +
                                        kWarning + Validation(p, " PASSED\n") + kDownloaded +
                                        kDetached + kClosing);
    EXPECT_EQ(run.status, 0);

    // A functional reader sees two transfers for the version query, then the mode switch, the
    // download and the detach, in that order.
    EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{CodeTransfer, CodeTransfer, CodeAltDownload,
                                                       CodeDownload, CodeDetach}));
    EXPECT_EQ(sim.ConnectionsAccepted(), 1) << "one handle for the whole run";
    const std::vector<std::uint8_t> image = sim.Image();
    // 1000 payload bytes padded to 1024, plus the 4096-byte header.
    EXPECT_EQ(image.size(), 5120u);
    EXPECT_TRUE(image == ExpectedTransfer(file))
        << "received "
        << Hex(std::string(image.begin(), image.begin() + std::min<std::size_t>(image.size(), 48)));
    EXPECT_TRUE(sim.Detached());
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];

    // The log holds the same messages, less the console-only warning block,
    // plus the transfer length and the separator.
    const std::string log = Log();
    // The log may hold earlier lines, so the comparison starts at the handles line.
    const std::size_t at = log.find(kHandles);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at),
              kHandles + VersionStage(p, " PASSED\n") + kAltDownload +
                  "Starting the download process...\n" + Opening(p) +
                  "Reading the bin file...\nNumber of bytes in the firmware = 1400h\n"
                  "Validating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
                  "Validating Firmware Type... PASSED\n" +
                  kDownloaded + kDetached + "Freeing up allocated memory...\n\n" + Separator());
}

TEST_F(UsbRun, LoaderReaderGetsNoModeSwitch) {
    struct Case {
        const char *what;
        bool refuseQuery;
        const char *verdict;
    };
    const Case cases[] = {{"answers the query", false, " PASSED\n"},
                          {"refuses the query", true, " SKIPPED\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing destroys the previous row's reader, so each row starts with one fresh loader
        // reader.
        readers.clear();
        SimUsbReader &sim = Reader(InterfaceClass::Loader);
        // Refusing the transfer code makes the reader refuse the version query, which rkt reports
        // as SKIPPED before going on with the download.
        if (c.refuseQuery)
            sim.Refuse(CodeTransfer);
        ASSERT_TRUE(sim.Start());
        const std::vector<std::uint8_t> file = WriteImage("_USB");

        RunResult run = RunRkt({"fw.bin"});
        const std::string p = ImagePath();
        EXPECT_EQ(AfterBanner(run.out), kHandles + VersionStage(p, c.verdict) + kWarning +
                                            Validation(p, " PASSED\n") + kDownloaded + kDetached +
                                            kClosing);
        EXPECT_EQ(run.status, 0);
        // No mode switch is sent, and the loader's version query takes a single transfer.
        EXPECT_EQ(sim.Codes(),
                  (std::vector<std::uint32_t>{CodeTransfer, CodeDownload, CodeDetach}));
        EXPECT_TRUE(sim.Image() == ExpectedTransfer(file));
        EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
        // The log must carry the same verdict the console showed for the version stage.
        EXPECT_NE(Log().find("Veriying the hardware version..." + std::string(c.verdict)),
                  std::string::npos);
    }
}

// Which readers discovery finds decides the run before anything is sent.
TEST_F(UsbRun, DiscoveryOutcomes) {
    struct Case {
        const char *what;
        std::function<void(UsbRun &)> station;
        std::string console; // after the handles line, before the closing lines
        int exitStatus;
    };
    // Each row fails at discovery with status 1, before any request is sent.
    const Case cases[] = {
        {"no reader", [](UsbRun &) {}, "ERROR: Device not found!\n", 1},
        {"two readers under the application class",
         [](UsbRun &t) {
             t.Reader(InterfaceClass::Application, "first");
             t.Reader(InterfaceClass::Application, "second");
         },
         "ERROR: Multiple Readers are not supported!\n", 1},
        {"one loader reader listed twice",
         [](UsbRun &t) { t.Reader(InterfaceClass::Loader, "first").AlsoListAs("again"); },
         "ERROR: Multiple Readers are not supported!\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        readers.clear();
        // The row's lambda only adds readers to this fixture; they are started after it returns.
        c.station(*this);
        for (auto &r : readers)
            ASSERT_TRUE(r->Start());
        WriteImage("_USB");
        RunResult run = RunRkt({"fw.bin"});
        EXPECT_EQ(AfterBanner(run.out), kHandles + c.console + kClosing);
        EXPECT_EQ(run.status, c.exitStatus);
        EXPECT_NE(Log().find(c.console), std::string::npos);
        for (auto &r : readers)
            EXPECT_TRUE(r->Requests().empty()) << "nothing is sent";
    }
}

TEST_F(UsbRun, OneReaderUnderEachClassIsTakenAsTheLoaderReader) {
    SimUsbReader &app = Reader(InterfaceClass::Application, "app");
    SimUsbReader &loader = Reader(InterfaceClass::Loader, "loader");
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(loader.Start());
    WriteImage("_USB");

    RunResult run = RunRkt({"fw.bin"});
    const std::string p = ImagePath();
    EXPECT_EQ(AfterBanner(run.out), kHandles + VersionStage(p, " PASSED\n") + kWarning +
                                        Validation(p, " PASSED\n") + kDownloaded + kDetached +
                                        kClosing);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(loader.Codes(), (std::vector<std::uint32_t>{CodeTransfer, CodeDownload, CodeDetach}));
    // With one reader under each class, the application reader never gets a connection and the
    // loader receives the whole run.
    EXPECT_EQ(app.ConnectionsAccepted(), 0);
}

// A failing stage ends the run with its texts; nothing after it is sent.
TEST_F(UsbRun, FailingStagesEndTheRun) {
    struct Case {
        const char *what;
        InterfaceClass cls;
        std::uint32_t refuse;
        const char *tag;
        std::function<std::string(const std::string &)> console;
        std::vector<std::uint32_t> codes;
    };
    const auto A = InterfaceClass::Application;
    const auto L = InterfaceClass::Loader;
    // The codes list ends at the refused request: a refused mode switch leaves transfer, transfer,
    // AltDownload. A "_SER" tag fails validation after the loader's single transfer, so no
    // download follows.
    const Case cases[] = {
        {"mode switch refused",
         A,
         CodeAltDownload,
         "_USB",
         [](const std::string &p) {
             return VersionStage(p, " PASSED\n") +
                    "Issuing AltDownload command... FAILED\nERROR: In IOCTL_RKT_ALTDOWNLOAD\n";
         },
         {CodeTransfer, CodeTransfer, CodeAltDownload}},
        {"download refused",
         L,
         CodeDownload,
         "_USB",
         [](const std::string &p) {
             return VersionStage(p, " PASSED\n") + kWarning + Validation(p, " PASSED\n") +
                    "Downloading firmware... FAILED\nERROR: In IOCTL_RKT_DOWNLOAD\n";
         },
         {CodeTransfer, CodeDownload}},
        {"detach refused",
         A,
         CodeDetach,
         "_USB",
         [](const std::string &p) {
             return VersionStage(p, " PASSED\n") + kAltDownload + kWarning +
                    Validation(p, " PASSED\n") + kDownloaded +
                    "Issuing detach command... FAILED\nERROR: In IOCTL_RKT_DETACH\n";
         },
         {CodeTransfer, CodeTransfer, CodeAltDownload, CodeDownload, CodeDetach}},
        {"serial image",
         L,
         0,
         "_SER",
         [](const std::string &p) {
             return VersionStage(p, " PASSED\n") + kWarning +
                    Validation(p, " FAILED\nERROR: The binary is not valid\n");
         },
         {CodeTransfer}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        readers.clear();
        SimUsbReader &sim = Reader(c.cls);
        if (c.refuse)
            sim.Refuse(c.refuse);
        ASSERT_TRUE(sim.Start());
        WriteImage(c.tag);

        RunResult run = RunRkt({"fw.bin"});
        const std::string expected = c.console(ImagePath());
        EXPECT_EQ(AfterBanner(run.out), kHandles + expected + kClosing);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(sim.Codes(), c.codes);
        EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
        const std::string log = Log();
        // Takes what follows the last "..." in the expected console text; for a refused mode
        // switch that is " FAILED\nERROR: In IOCTL_RKT_ALTDOWNLOAD\n". The log must contain it
        // too.
        const std::string lastLines = expected.substr(expected.rfind("...") + 3);
        EXPECT_NE(log.find(lastLines), std::string::npos) << log;
    }
}

TEST_F(UsbRun, HardwareVersionOfAnotherReaderFailsTheStage) {
    SimUsbReader &sim = Reader(InterfaceClass::Application);
    ASSERT_TRUE(sim.Start());
    image::ImageLayout layout;
    layout.hardwareVersion = kVersion;
    // Flipping the low bit of the last byte makes the image's version differ from the reader's, so
    // the stage fails after the query's two transfers and nothing else is sent.
    layout.hardwareVersion[7] ^= 0x01;
    layout.interfaceTag = "_USB";
    std::vector<std::uint8_t> file = image::BuildImage(layout);
    testsupport::WriteFile(bin / "fw.bin", std::string(file.begin(), file.end()));

    RunResult run = RunRkt({"fw.bin"});
    EXPECT_EQ(AfterBanner(run.out), kHandles + VersionStage(ImagePath(), " FAILED\n") + kClosing);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{CodeTransfer, CodeTransfer}));
}

// A hung driver fails the call after the (shortened) limit instead of
// holding the run; the stage fails in either mode, as no download can follow
// on a handle that is out of step.
TEST_F(UsbRun, DriverThatNeverAnswersFailsTheCallAfterItsLimit) {
    // Runs once per class; in both, the requests stop at the first transfer.
    for (const InterfaceClass c : {InterfaceClass::Application, InterfaceClass::Loader}) {
        SCOPED_TRACE(c == InterfaceClass::Loader ? "loader reader" : "functional reader");
        readers.clear();
        SimUsbReader &sim = Reader(c);
        // Every request is left unanswered, so the first transfer waits out the limit.
        sim.HangOnEverything();
        ASSERT_TRUE(sim.Start());
        WriteImage("_USB");

        // A 400 ms limit instead of the 30 s default keeps the run short, and run.took must reach
        // it.
        RunResult run = RunRkt({"fw.bin"}, "400");
        EXPECT_EQ(AfterBanner(run.out),
                  kHandles + VersionStage(ImagePath(), " FAILED\n") + kClosing);
        EXPECT_EQ(run.status, 1);
        EXPECT_GE(run.took, 400ms) << "gave up before the limit";
        EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{CodeTransfer}));
    }
}

// The loader's query is skipped only when its driver answered and refused; a
// connection that broke or overflowed fails the stage, and nothing is sent.
TEST_F(UsbRun, LoaderQueryOnADeadConnectionFailsTheStage) {
    // Each row names a SimUsbReader fault through a pointer to member, applied below with .* to
    // the transfer code.
    const struct {
        const char *what;
        void (SimUsbReader::*fault)(std::uint32_t);
    } cases[] = {
        {"dropped", &SimUsbReader::Drop},
        {"reply longer than the buffer", &SimUsbReader::Overflow},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        readers.clear();
        SimUsbReader &sim = Reader(InterfaceClass::Loader);
        (sim.*c.fault)(CodeTransfer);
        ASSERT_TRUE(sim.Start());
        WriteImage("_USB");

        RunResult run = RunRkt({"fw.bin"});
        EXPECT_EQ(AfterBanner(run.out),
                  kHandles + VersionStage(ImagePath(), " FAILED\n") + kClosing);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{CodeTransfer}));
    }
}

TEST_F(UsbRun, LargestImageGoesInOneCall) {
    SimUsbReader &sim = Reader(InterfaceClass::Loader);
    ASSERT_TRUE(sim.Start());
    // 126974 payload bytes pad to 126976; adding the 4096 header bytes gives 131072, logged as
    // 20000h and sent in one download request.
    const std::vector<std::uint8_t> file = WriteImage("_USB", 126974);

    RunResult run = RunRkt({"/s", "fw.bin"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{CodeTransfer, CodeDownload, CodeDetach}));
    const std::vector<std::uint8_t> image = sim.Image();
    EXPECT_EQ(image.size(), 131072u);
    EXPECT_TRUE(image == ExpectedTransfer(file, 126976));
    EXPECT_NE(Log().find("Number of bytes in the firmware = 20000h\n"), std::string::npos);
}
