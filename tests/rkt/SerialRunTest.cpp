/*
 * Runs the built rkt as a child process against simulated readers on pseudo-terminal COM ports. It
 * checks the exit status, the console behind the banner, the block rkt adds to rkt.log, and the
 * commands and download each simulated reader recorded. Each test copies rkt from KIT_BUILD_DIR
 * into its own bin, so the log beside the program belongs to that test, and runs it from a
 * separate cwd. Expected texts are built from the shared console strings and the helpers below,
 * and AfterBanner and AfterTimeStamp strip the parts that vary. Later tests cover log fallbacks,
 * per-run journals, concurrent and killed runs, and the final key wait.
 */
#include "rkt/Catalogue.h"
#include "rkt/ImageBuilder.h"
#include "serial/CSerialport.h"
#include "tests/rkt/RktConsoleTexts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rkttest;
using serialsim::Fault;
using testsupport::ChildProcess;
using testsupport::Hex;
using RunResult = testsupport::ChildResult;

// Written into every image the fixture builds. A reader set up with a different version fails the
// version stage.
const std::array<std::uint8_t, 8> kHardware = {'V', 'X', 'S', '-', 'H', 'W', '0', '2'};

// rkt with its console on a pipe, in `cwd`; stdin is /dev/null unless a
// terminal is given. Its stderr stays the test's.
testsupport::ChildOptions Rkt(std::vector<std::string> argv, const fs::path &cwd,
                              int terminal = -1) {
    return {.argv = std::move(argv),
            .workDir = cwd,
            .stdinFd = terminal,
            .errors = testsupport::ErrorOutput::Inherited};
}

// Reads the console of a started rkt to its end and reaps it.
RunResult Finish(ChildProcess &rkt) {
    // A child that did not start leaves its error text in the failure, and a hung child is
    // reported with the console it printed so far.
    EXPECT_TRUE(rkt.Started()) << rkt.Err();
    RunResult run = rkt.Finish();
    EXPECT_FALSE(run.hung) << "rkt hung; console so far:\n" << run.out;
    return run;
}

// Each test has its own copy of rkt (so its "rkt.log" beside the program is
// its own), its own current directory and its own simulated COM ports.
class SerialRun : public ::testing::Test {
  protected:
    // Canonical paths keep any symlink in the temporary directory out of the expected texts built
    // from bin and cwd.
    void SetUp() override {
        const char *build = std::getenv("KIT_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "KIT_BUILD_DIR names the build tree";
        bin = fs::canonical(work.Path()) / "bin";
        cwd = fs::canonical(work.Path()) / "cwd";
        fs::create_directories(bin);
        fs::create_directories(cwd);
        // A copy in bin makes bin the program's directory, where its rkt.log and journals appear.
        fs::copy_file(fs::path(build) / "rkt" / "rkt", bin / "rkt");
    }

    std::vector<std::uint8_t> WriteImage(image::ImageLayout layout, const fs::path &path) {
        const std::vector<std::uint8_t> file = image::BuildImage(layout);
        testsupport::WriteFile(path, std::string(file.begin(), file.end()));
        return file;
    }
    // The default 1000-byte payload pads to 1024 and transfers 5120 = 1400h in 20 blocks, the
    // numbers that LogUpToDownload expects.
    std::vector<std::uint8_t> WriteImage(std::size_t payload = 1000, std::string tag = "_SER") {
        return WriteImage(
            {.hardwareVersion = kHardware, .interfaceTag = tag, .payloadLength = payload},
            bin / "fw.bin");
    }

    std::vector<std::string> Args(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {(bin / "rkt").string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    RunResult Run(const std::vector<std::string> &args) {
        ChildProcess rkt(Rkt(Args(args), cwd));
        return Finish(rkt);
    }

    std::string Log() const { return testsupport::ReadFile(bin / "rkt.log"); }
    // The block of a serial run of fw.bin (T = 1400h) at 9600 baud, behind its
    // time stamp, up to "Downloading firmware...".
    std::string LogUpToDownload(const std::string &port) const {
        const std::string p = ImagePath();
        // argc is fixed at 4: program, image, port and rate. Unlike the console, the log has no
        // warning box after "Starting the download process..." and does carry the "Number of
        // bytes" line.
        return "Path     : " + bin.string() +
               "/\nargc     : 4\nargv [0] : " + (bin / "rkt").string() + "\nargv [1] : " + p +
               "\nargv [2] : " + port + "\nargv [3] : 9600\n\n" + VersionStage(p, " PASSED\n") +
               "Starting the download process...\n" + Opening(p) +
               "Reading the bin file...\nNumber of bytes in the firmware = 1400h\n"
               "Validating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
               "Validating Firmware Type... PASSED\nDownloading firmware...";
    }
    std::string ImagePath() const { return (bin / "fw.bin").string(); }

    testsupport::TempDir work{"rktserial"};
    fs::path bin, cwd;
    testsupport::SerialStation station;
};

// A terminal for rkt's stdin. Both ends are close-on-exec, so the child
// holds nothing but the slave it gets as fd 0, and closing the master here
// hangs its terminal up.
struct Terminal {
    Terminal() {
        // If openpty fails, both descriptors stay -1, which a test can check before use, as the
        // silent run does.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~Terminal() {
        CloseSlave();
        CloseMaster();
    }
    void CloseSlave() {
        if (slave >= 0)
            close(slave);
        slave = -1;
    }
    void CloseMaster() {
        if (master >= 0)
            close(master);
        master = -1;
    }
    int master = -1, slave = -1;
};

std::string Banner() {
    // Built from a default ToolState, so it is the same text rkt prints first on a normal start.
    return ConsoleText(MsgBanner, ToolState{});
}

const std::string kPortOpened = "COM Port opened successfully\n";
// The log closes with "Freeing up", a blank line and the separator, in place of the console's
// pointer to rkt.log and its key prompt.
const std::string kLogEnd = "Freeing up allocated memory...\n\n" + Separator();
const std::string kInvalid = "ERROR: Invalid Command Line\nTo see help, type \"rkt /h\"\n\n";

// The progress line as the console receives it: each count overwrites the
// last, up to `upTo`.
std::string Progress(int upTo, int blocks) {
    // Progress(1, 20) is the bare line followed by the overwrites for 0/20 and 1/20, each led by a
    // carriage return.
    std::string text = "Downloading firmware...";
    for (int i = 0; i <= upTo; ++i)
        text +=
            "\rDownloading firmware..." + std::to_string(i) + "/" + std::to_string(blocks) + "...";
    return text;
}

// What the loader must hold: payload, 0xFF up to L, then the header.
std::string ExpectedTransfer(const std::vector<std::uint8_t> &file, std::size_t padded) {
    // The file holds the 4096-byte header first, so its payload starts at 4096. resize pads the
    // payload with 0xFF to the padded length, for example 1000 bytes to 1024, and the header goes
    // last.
    std::string t(file.begin() + 4096, file.end());
    t.resize(padded, '\xFF');
    t.append(file.begin(), file.begin() + 4096);
    return t;
}

// Block numbers 0 to count-1, in the order a complete download sends them.
std::vector<std::uint16_t> Indexes(std::uint16_t count) {
    std::vector<std::uint16_t> v(count);
    for (std::uint16_t i = 0; i < count; ++i)
        v[i] = i;
    return v;
}

// The expected command sequence: the head commands, one WriteBlock per block, then the tail.
std::vector<std::string> Names(std::initializer_list<std::string> head, std::size_t blocks,
                               std::initializer_list<std::string> tail) {
    std::vector<std::string> names(head);
    names.insert(names.end(), blocks, "WriteBlock");
    names.insert(names.end(), tail);
    return names;
}

// Only the first command of that name is shown. A missing command yields a text that no hex dump
// can equal.
std::string CommandBytes(const serialsim::SimulatedReader &reader, const std::string &name) {
    for (const auto &c : reader.Commands())
        if (c.name == name)
            return Hex(c.bytes);
    return "(no " + name + ")";
}

// Everything from the first byte behind the banner.
std::string AfterBanner(const std::string &console) {
    const std::string banner = Banner();
    // rfind at position 0 is a prefix test, and the marker text makes a missing banner visible in
    // the failure.
    if (console.rfind(banner, 0) != 0)
        return "(no banner at the start of: " + console + ")";
    return console.substr(banner.size());
}

// The log of a single run, behind its time stamp.
std::string AfterTimeStamp(const std::string &log) {
    // Matches the asctime-style stamp (day name, month, space-padded day, time, year) and the
    // blank line after it, and only at the very start of the text.
    static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                                  "\\d{4}\n\n");
    std::smatch m;
    if (!std::regex_search(log, m, stamp) || m.position(0) != 0)
        return "(no time stamp at the start of: " + log + ")";
    return m.suffix();
}

TEST_F(SerialRun, FunctionalReaderIsSwitchedAndReceivesTheImage) {
    // A reader in functional mode is switched with EnterDownload first, then receives the 20
    // blocks, EndBlocks and Finish. Its image must equal the buffer up to T: payload, then fill,
    // then header.
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    const std::vector<std::uint8_t> file = WriteImage(1000); // T = 5120: 20 blocks
    const std::string p = ImagePath();

    const RunResult run = Run({p, "COM1", "9600"}); // an absolute image path
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(AfterBanner(run.out), kPortOpened + VersionStage(p, " PASSED\n") + kWarning +
                                        Validation(p) + Progress(20, 20) + " PASSED\n PASSED\n" +
                                        kClosing);
    EXPECT_EQ(AfterTimeStamp(Log()), LogUpToDownload("COM1") + " PASSED\n PASSED\n" + kLogEnd);

    EXPECT_EQ(reader.CommandNames(),
              Names({"GetInfo", "ReadVersion", "EnterDownload"}, 20, {"EndBlocks", "Finish"}));
    // The functional reader gets a different ReadVersion frame from the one a reader in loader
    // mode gets in the next test.
    EXPECT_EQ(CommandBytes(reader, "ReadVersion"), "0D 0A 04 00 FC 85 01 00 00 7A");
    const serialsim::VarnexDownload got = reader.Download();
    EXPECT_EQ(Hex(got.image), Hex(ExpectedTransfer(file, 1024)));
    EXPECT_EQ(got.blocks, Indexes(20));
    EXPECT_EQ(got.endBlocks, std::optional<std::uint16_t>(21));
    EXPECT_TRUE(got.finished);
    EXPECT_GE(run.took, 1000ms) << "the loader gets its pause after EnterDownload";
}

TEST_F(SerialRun, LoaderIsDrivenWithoutEnterDownload) {
    // In loader mode no EnterDownload is sent, and the commands go straight from ReadVersion to
    // the 21 blocks.
    serialsim::VarnexReader &reader =
        station.AddVarnex(3, 115200, {.loaderMode = true, .hardwareVersion = kHardware});
    const std::vector<std::uint8_t> file = WriteImage(1024); // T = 5376: 21 blocks

    // A bare name is the file beside the program, not in the current
    // directory; "/x" is a switch without effect.
    const RunResult run = Run({"/x", "fw.bin", "com3", "115200"});
    // Lower-case "com3" is accepted, and 1024 payload bytes pad to 1280 for a transfer of 5376 =
    // 1500h.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(AfterBanner(run.out), kPortOpened + VersionStage(ImagePath(), " PASSED\n") +
                                        kWarning + Validation(ImagePath()) + Progress(21, 21) +
                                        " PASSED\n PASSED\n" + kClosing);
    EXPECT_NE(Log().find("Number of bytes in the firmware = 1500h\n"), std::string::npos);

    EXPECT_EQ(reader.CommandNames(),
              Names({"GetInfo", "ReadVersion"}, 21, {"EndBlocks", "Finish"}));
    EXPECT_EQ(CommandBytes(reader, "ReadVersion"), "0D 0A 03 00 FD 01 00 00 FF");
    EXPECT_EQ(CommandBytes(reader, "EndBlocks"), "0D 0A 03 00 FD C2 16 00 28");
    const serialsim::VarnexDownload got = reader.Download();
    EXPECT_EQ(Hex(got.image), Hex(ExpectedTransfer(file, 1280)));
    EXPECT_EQ(got.blocks, Indexes(21));
    EXPECT_TRUE(got.finished);
}

TEST_F(SerialRun, SilentRunShowsOnlyTheBannerAndLogsEverything) {
    serialsim::VarnexReader &reader = station.AddVarnex(2, 9600, {.loaderMode = true});
    WriteImage(300);
    // A terminal on stdin that nobody types into: a silent run must not wait.
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    ChildProcess rkt(Rkt(Args({"/s", ImagePath(), "COM2", "9600"}), cwd, terminal.slave));
    // Nobody writes to the terminal, so a run that waited for a key could only end at the hang
    // limit and would be reported as hung.
    const RunResult run = Finish(rkt);

    EXPECT_EQ(run.status, 0);
    // With /s the console gets the banner and nothing else, while the log still records the whole
    // run.
    EXPECT_EQ(run.out, Banner());
    const std::string log = Log();
    EXPECT_NE(log.find("Downloading firmware... PASSED\n PASSED\n"), std::string::npos) << log;
    EXPECT_TRUE(reader.Download().finished);
}

TEST_F(SerialRun, ReaderThatNeverAnswers) {
    // The port accepts bytes but never answers. rkt sends a single Identify, waits at least the
    // acknowledge time and exits with 1.
    serialsim::SilentPort &port = station.AddSilentPort(4);
    WriteImage();
    const RunResult run = Run({ImagePath(), "COM4", "9600"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(AfterBanner(run.out), kPortOpened + "ERROR: Device not found!\n" + kClosing);
    EXPECT_EQ(Hex(port.Received()), "0D 0A 01 00 FF 80 80") << "one Identify, nothing after";
    EXPECT_GE(run.took, 666ms) << "gave up before the acknowledge time-out";
    const std::string log = Log();
    EXPECT_NE(log.find("\n\nERROR: Device not found!\nFreeing up"), std::string::npos) << log;
    EXPECT_EQ(log.find("COM Port opened"), std::string::npos) << "console only";
}

TEST_F(SerialRun, PortThatCannotBeOpened) {
    WriteImage();
    // No reader was added as COM9, so its path under the station leads nowhere and the reason is
    // "no such device".
    const RunResult run = Run({ImagePath(), "COM9", "9600"});
    EXPECT_EQ(run.status, 1);
    const std::string error = "ERROR: Opening COM Port...\nCannot open COM9 (" +
                              station.PortPath(9).string() + "): no such device\n";
    EXPECT_EQ(AfterBanner(run.out), error + kClosing);
    EXPECT_NE(Log().find(error), std::string::npos) << Log();
}

// What an operator outside the dialout group meets. Root opens every device,
// so a test running as root runs rkt as "nobody"; anyone else gets a device
// with no permissions at all.
TEST_F(SerialRun, PortTheUserMayNotOpenGivesTheReasonWithTheGroupHint) {
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    WriteImage();
    const std::string device = fs::canonical(station.PortPath(1)).string();
    testsupport::ChildOptions options = Rkt(Args({ImagePath(), "COM1", "9600"}), cwd);
    const bool root = ::geteuid() == 0;
    struct stat before {};
    ASSERT_EQ(::stat(device.c_str(), &before), 0);
    if (root) {
        options.user = "nobody";
        // Nobody may reach the program, the image and the port's link; only
        // the device itself keeps them out.
        const fs::perms open = fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write;
        // Every directory on the way is opened to nobody except for writing. Only cwd is left
        // writable, so nobody's rkt.log lands there instead of in bin.
        for (const fs::path &dir : {work.Path(), bin, station.PortDir()})
            fs::permissions(dir, open);
        fs::permissions(cwd, fs::perms::all); // where nobody's rkt.log goes
    } else {
        // Without root, mode 0 on the device itself is enough to make this user's open fail.
        ASSERT_EQ(::chmod(device.c_str(), 0), 0);
    }
    ChildProcess rkt(options);
    const RunResult run = Finish(rkt);
    // Restored right after the run and before any check, using the mode saved at the start.
    if (!root)
        ::chmod(device.c_str(), before.st_mode & 07777);

    EXPECT_EQ(run.status, 1);
    const std::string error = "ERROR: Opening COM Port...\nCannot open COM1 (" +
                              station.PortPath(1).string() +
                              "): permission denied: the user must be in the group dialout "
                              "(sudo usermod -aG dialout $USER, then log in again)";
    const std::string console = AfterBanner(run.out);
    EXPECT_TRUE(console.starts_with(error)) << console;
    EXPECT_TRUE(console.ends_with("\n" + kClosing)) << console;
    // The error spans two lines, the "ERROR: Opening COM Port..." line and the one with the
    // reason, so the newlines total those of kClosing plus two.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'),
              std::count(kClosing.begin(), kClosing.end(), '\n') + 2)
        << "one line of reason: " << console;
    // As root the run belonged to nobody, who could not write in bin and so logged in cwd.
    const std::string log = testsupport::ReadFile((root ? cwd : bin) / "rkt.log");
    EXPECT_NE(log.find(error), std::string::npos) << log;
    // The open was refused, so the reader received nothing.
    EXPECT_EQ(Hex(reader.Received()), "");
}

TEST_F(SerialRun, BusyPortNamesTheProgramThatHoldsIt) {
    station.AddVarnex(1, 9600);
    WriteImage();
    CSerialport holder;
    // The test process itself holds COM1 open; Open returns 1 on success.
    ASSERT_EQ(holder.Open(u"COM1"), 1);
    std::string self = testsupport::ReadFile("/proc/self/comm");
    self.pop_back(); // its newline

    const RunResult run = Run({ImagePath(), "COM1", "9600"});
    EXPECT_EQ(run.status, 1);
    // rkt names the holder by its command name and pid, which here are the test program's own.
    EXPECT_EQ(AfterBanner(run.out), "ERROR: Opening COM Port...\nCannot open COM1 (" +
                                        station.PortPath(1).string() + "): busy: held by " + self +
                                        " (pid " + std::to_string(::getpid()) + ")\n" + kClosing);
}

// A user whose map names COM7, with no COM_PORT_DIR: the station as a real
// bench has it, with the reader on a pseudo-terminal.
TEST_F(SerialRun, ComNameOfTheUsersPortMap) {
    // Only the user's map, not COM_PORT_DIR, tells rkt where COM7 is, and the image path is
    // relative to cwd.
    serialsim::VarnexReader &reader = station.AddVarnex(7, 115200);
    WriteImage({.hardwareVersion = kHardware, .interfaceTag = "_SER", .payloadLength = 1000},
               cwd / "fw.bin");
    testsupport::TempDir home("rkt-home");
    fs::create_directories(home / ".config/reader-kit");
    testsupport::WriteFile(home / ".config/reader-kit/com-ports",
                           "COM7 " + fs::canonical(station.PortPath(7)).string() + "\n");
    testsupport::ChildOptions options = Rkt(Args({"./fw.bin", "COM7", "115200"}), cwd);
    options.env = {"HOME=" + home.Path().string()};
    // With COM_PORT_DIR and XDG_CONFIG_HOME both unset, the map written under HOME/.config is the
    // only source for the port.
    options.unset = {"COM_PORT_DIR", "XDG_CONFIG_HOME"};

    ChildProcess rkt(options);
    const RunResult run = Finish(rkt);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(AfterBanner(run.out).starts_with(kPortOpened)) << run.out;
    EXPECT_TRUE(reader.Download().finished);
}

TEST_F(SerialRun, RateThePortCannotTakeReachesNoReader) {
    // 1234 passes the command-line check but is no rate the line can take, like the 12345 that
    // Configure refuses in the port tests. So rkt reports the device as not found and sends no
    // byte.
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    WriteImage();
    const RunResult run = Run({ImagePath(), "COM1", "1234"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(AfterBanner(run.out), kPortOpened + "ERROR: Device not found!\n" + kClosing);
    EXPECT_EQ(Hex(reader.Received()), "");
}

// A field with leading zeros is the rate it spells; the reader is reached at it.
TEST_F(SerialRun, SlowRatesWithLeadingZerosReachTheReader) {
    serialsim::VarnexConfig config;
    config.hardwareVersion = {'V', 'X', 'S', '-', 'H', 'W', '0', '3'};
    const struct {
        const char *field;
        unsigned baud;
        int com;
    } cases[] = {{"0600", 600, 1}, {"0300", 300, 2}};
    // Each rate gets its own COM number and reader. Both readers carry HW03, so each run fails at
    // the version stage after GetInfo and ReadVersion, which shows the reader was reached at the
    // rate spelled with the leading zero.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        serialsim::VarnexReader &reader = station.AddVarnex(c.com, c.baud, config);
        WriteImage();
        const std::string com = "COM" + std::to_string(c.com);
        const RunResult run = Run({ImagePath(), com, c.field});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(AfterBanner(run.out),
                  kPortOpened + VersionStage(ImagePath(), " FAILED\n") + kClosing);
        EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"GetInfo", "ReadVersion"}));
    }
}

TEST_F(SerialRun, WrongHardwareVersion) {
    serialsim::VarnexConfig config;
    config.hardwareVersion = {'V', 'X', 'S', '-', 'H', 'W', '0', '3'};
    // The reader reports HW03 against the image's HW02, so the run stops at the version stage and
    // never enters the download.
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600, config);
    WriteImage();
    const RunResult run = Run({ImagePath(), "COM1", "9600"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(AfterBanner(run.out),
              kPortOpened + VersionStage(ImagePath(), " FAILED\n") + kClosing);
    EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"GetInfo", "ReadVersion"}));
}

// Faults in the download stage, with the console from "Downloading
// firmware..." on and the blocks the loader took. The reader starts in its
// loader unless the fault is in EnterDownload.
TEST_F(SerialRun, DownloadFaults) {
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        // A missing reply to a block, an unanswered EndBlocks and an unanswered Finish all still
        // exit 0, while a refused Finish fails the run.
        int exitStatus;
        std::string tail;
        // Lists the block numbers the loader received, a refused block included. A refused or
        // short reply leaves the progress one count behind this list, as with Progress(2, 20)
        // against Indexes(3). Silence instead fails without the "Downloading failed!" line.
        std::vector<std::uint16_t> blocks;
    } cases[] = {
        {"missing reply after a block: the next block still goes",
         {Fault::MissingReply("WriteBlock", 4)},
         0,
         Progress(20, 20) + " PASSED\n PASSED\n",
         Indexes(20)},
        {"Finish refused with status 01",
         {Fault::WrongStatus("Finish", 0x01)},
         1,
         Progress(20, 20) + " FAILED\n FAILED\n",
         Indexes(20)},
        {"Finish without a reply passes as an empty one",
         {Fault::MissingReply("Finish")},
         0,
         Progress(20, 20) + " PASSED\n PASSED\n",
         Indexes(20)},
        {"block refused: never reported as written",
         {Fault::WrongStatus("WriteBlock", 0x02, 3)},
         1,
         Progress(2, 20) + "ERROR: Downloading failed!\n FAILED\n FAILED\n",
         Indexes(3)},
        {"short reply to a block",
         {Fault::PartialReply("WriteBlock", 6, 2)},
         1,
         Progress(1, 20) + "ERROR: Downloading failed!\n FAILED\n FAILED\n",
         Indexes(2)},
        {"silence after block 5",
         {Fault::SilentAfter("WriteBlock", 6)},
         1,
         Progress(6, 20) + " FAILED\n FAILED\n",
         Indexes(6)},
        {"EnterDownload refused",
         {Fault::WrongStatus("EnterDownload", 0x01)},
         1,
         "Downloading firmware... FAILED\n FAILED\n",
         {}},
        {"EndBlocks unanswered decides nothing",
         {Fault::Silence("EndBlocks")},
         0,
         Progress(20, 20) + " PASSED\n PASSED\n",
         Indexes(20)},
    };
    // Each case gets a new COM number, from 11 on, so no reader's faults or records carry over to
    // the next case.
    unsigned com = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first fault's command alone decides the reader's starting mode.
        const bool functional = c.faults.front().command == "EnterDownload";
        serialsim::VarnexReader &reader = station.AddVarnex(
            ++com, 9600, {.loaderMode = !functional, .hardwareVersion = kHardware});
        for (const Fault &f : c.faults)
            reader.AddFault(f);
        WriteImage(1000);
        const RunResult run = Run({ImagePath(), "COM" + std::to_string(com), "9600"});
        EXPECT_EQ(run.status, c.exitStatus);
        const std::string validated = Validation(ImagePath());
        // The console is checked from just behind the validation lines, where the cases start to
        // differ.
        const std::size_t at = run.out.find(validated);
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(at + validated.size()), c.tail + kClosing);
        EXPECT_EQ(reader.Download().blocks, c.blocks);
    }
}

// Images refused before anything of the download reaches the reader.
TEST_F(SerialRun, RefusedImages) {
    // 61183 payload bytes transfer 65536, or 256 blocks, one over the serial limit; 126975 is one
    // byte past the largest payload the buffer holds. Both size checks come before any mark is
    // validated, and the console never shows the "Number of bytes" line.
    struct Case {
        const char *name;
        image::ImageLayout layout;
        std::string tail; // behind "Reading the bin file...\n" of the download stage
    } cases[] = {
        {"USB image on the serial path",
         {.interfaceTag = "_USB"},
         "Validating SIGN#1... PASSED\nValidating SIGN#2... PASSED\n"
         "Validating Firmware Type... FAILED\nERROR: The binary is not valid\n FAILED\n"},
        {"no signature",
         {.signature = false},
         "Validating SIGN#1... FAILED\nERROR: The binary is not valid\n FAILED\n"},
        {"more than 255 blocks",
         {.payloadLength = 61183},
         "ERROR: The firmware is too large for a serial download (more than 255 blocks)\n"
         " FAILED\n"},
        {"larger than the download buffer",
         {.payloadLength = 126975},
         "ERROR: The firmware is larger than 126974 bytes\n FAILED\n"},
    };
    unsigned com = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serialsim::VarnexReader &reader = station.AddVarnex(++com, 9600);
        image::ImageLayout layout = c.layout;
        // Every case keeps the reader's hardware version, so the version stage passes and each
        // refusal belongs to the download stage.
        layout.hardwareVersion = kHardware;
        WriteImage(layout, bin / "fw.bin");
        const RunResult run = Run({ImagePath(), "COM" + std::to_string(com), "9600"});
        EXPECT_EQ(run.status, 1);
        const std::string head = kWarning + Opening(ImagePath()) + "Reading the bin file...\n";
        const std::size_t at = run.out.find(head);
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(at + head.size()), c.tail + kClosing);
        // The reader sees only the version stage's two commands.
        EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"GetInfo", "ReadVersion"}));
    }
}

// Command lines that end in the first stage: console behind the banner,
// exit status 1, and no port touched.
TEST_F(SerialRun, CommandLineErrors) {
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    WriteImage();
    const std::string p = ImagePath();
    const std::string missing =
        "ERROR: \"" + (bin / "nofw.bin").string() + "\" \n\t- FILE DOES NOT EXIST\n";
    // The cases, in order: too few or too many arguments; a name not ending exactly in .bin; a
    // missing rate, with /x counted as a switch and not as an argument; bad COM names; refused
    // rates; a missing file, reported before the port and rate are read; and a ./ path, taken from
    // cwd and not from beside the program. The last case, 250 n's plus .bin, is 254 characters,
    // under 259 on its own, so it passes the limit only once the name is joined to bin.
    struct Case {
        std::vector<std::string> args;
        std::string console; // behind the banner, before the closing lines
    } cases[] = {
        {{}, kInvalid},
        {{"a", "b", "c", "d", "e", "f"}, kInvalid},
        {{"fw.txt"}, ".bin missing\n" + kInvalid},
        {{"bin", "COM1", "9600"}, ".bin missing\n" + kInvalid},
        {{"fw.bin2"}, ".bin missing\n" + kInvalid},
        {{p, "COM1"}, kInvalid},
        {{"/x", p, "COM1"}, kInvalid},
        {{"/x"}, kInvalid},
        {{p, "PORT1", "9600"}, "ERROR: Invalid COM number entered\n"},
        {{p, "COM", "9600"}, "ERROR: Invalid COM number entered\n"},
        {{p, "COM123", "9600"}, "ERROR: Invalid COM number entered\n"},
        {{p, "COM1", "300"}, "ERROR: Invalid Baudrate entered\n"},
        {{p, "COM1", "96x0"}, "ERROR: Invalid Baudrate entered\n"},
        {{p, "COM1", "1152000"}, "ERROR: Invalid Baudrate entered\n"},
        // Only the missing file: the serial fields are not looked at.
        {{"nofw.bin", "PORT1", "x"}, missing},
        {{"nofw.bin", "COM1", "9600"}, missing},
        {{"./fw.bin", "COM1", "9600"},
         "ERROR: \"./fw.bin\" \n\t- FILE DOES NOT EXIST\n"}, // the current directory
        {{std::string(250, 'n') + ".bin", "COM1", "9600"},
         "ERROR: The path of the bin file is longer than 259 characters\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) {
            // Each argument is cut to 40 characters so the 254-character name does not flood the
            // trace.
            line += ' ';
            line += a.substr(0, 40);
        }
        SCOPED_TRACE("rkt" + line);
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(AfterBanner(run.out), c.console + kClosing);
        const std::string log = Log();
        // The log block must hold the same text after a blank line, followed by the log's own
        // closing.
        EXPECT_NE(log.find("\n\n" + c.console + "Freeing up allocated memory...\n\n" + Separator()),
                  std::string::npos)
            << log.substr(log.size() > 600 ? log.size() - 600 : 0);
    }
    EXPECT_EQ(Hex(reader.Received()), "") << "no run reached the port";
}

TEST_F(SerialRun, SilentSwitchKeepsErrorsOffTheConsole) {
    WriteImage();
    // 300 is an invalid rate, and /silent keeps the error off the console just as /s does.
    const RunResult run = Run({"/silent", ImagePath(), "COM1", "300"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Banner());
    EXPECT_NE(Log().find("ERROR: Invalid Baudrate entered\n"), std::string::npos);
}

TEST_F(SerialRun, HelpPrintsTheUsage) {
    // Help ends with status 1, and the usage in its console form starts right after the banner.
    const RunResult run = Run({"/h"});
    EXPECT_EQ(run.status, 1);
    const ToolState tool{};
    std::string usageLog;
    ASSERT_TRUE(LogText(MsgUsage, tool, usageLog));
    EXPECT_EQ(AfterBanner(run.out), ConsoleText(MsgUsage, tool) + kClosing);
    EXPECT_EQ(run.out.find("USAGE: \"rkt [/<switch>] <filename>.bin [COM<x>] [<Baudrate>]\"\n"),
              Banner().size());
    // In the log, the usage in its log form follows the argv lines and a blank line, and "Freeing"
    // comes after it.
    EXPECT_NE(Log().find("argv [1] : /h\n\n" + usageLog + "Freeing"), std::string::npos);
}

TEST_F(SerialRun, LogAppendsOneBlockPerRun) {
    // A failed command line and a help request each close one block.
    Run({"fw.txt"});
    Run({"/h"});
    const std::string log = Log();
    std::size_t separators = 0;
    for (std::size_t at = log.find(Separator()); at != std::string::npos;
         at = log.find(Separator(), at + 1))
        ++separators;
    EXPECT_EQ(separators, 2u);
    EXPECT_EQ(log.substr(log.size() - Separator().size()), Separator());
    // The first separator is not at the log's end, so the two blocks were not merged into one.
    EXPECT_NE(log.find(Separator()) + Separator().size(), log.size());
}

TEST_F(SerialRun, LogFallsBackToTheCurrentDirectory) {
    // rkt.log beside the program cannot be opened (as if installed read-only).
    fs::create_directory(bin / "rkt.log");
    // Because bin/rkt.log is a directory, the log lands in cwd, yet its Path line still names the
    // program's directory.
    const RunResult run = Run({"fw.txt"});
    EXPECT_EQ(AfterBanner(run.out), ".bin missing\n" + kInvalid + kClosing);
    const std::string log = testsupport::ReadFile(cwd / "rkt.log");
    EXPECT_NE(log.find("Path     : " + bin.string() + "/\n"), std::string::npos) << log;
    EXPECT_NE(log.find(".bin missing\n"), std::string::npos) << log;

    // Swaps the cwd log for a directory too, so no log can be opened in either place.
    fs::create_directory(cwd / "rkt.log.tmp");
    fs::remove(cwd / "rkt.log");
    fs::rename(cwd / "rkt.log.tmp", cwd / "rkt.log");
    const RunResult noLog = Run({"/s", "fw.txt"});
    EXPECT_EQ(noLog.out, "ERROR: Unable to create the log file!\n" + Banner())
        << "the error comes before the switch is read";
}

// An image that is not a regular file is refused before any reader is
// contacted; the open never waits for a FIFO's writer.
TEST_F(SerialRun, ImageThatIsAFifoOrADeviceIsRefusedAtOnce) {
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    // The names start with ./ so they are taken from cwd, where these entries are made.
    ASSERT_EQ(mkfifo((cwd / "f.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", cwd / "z.bin");
    for (const std::string name : {"./f.bin", "./z.bin"}) {
        SCOPED_TRACE(name);
        const RunResult run = Run({name, "COM1", "9600"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(AfterBanner(run.out),
                  "ERROR: \"" + name + "\" \n\t- FILE DOES NOT EXIST\n" + kClosing);
        // Even a refused image closes its log block with the separator.
        EXPECT_TRUE(Log().ends_with(Separator())) << Log();
    }
    EXPECT_EQ(Hex(reader.Received()), "");
}

// A log that is a FIFO is passed over for the one in the current directory;
// a log the size limit stops is a failed write, never the end of the run.
TEST_F(SerialRun, LogThatCannotTakeTheRunNeverStopsIt) {
    // With a FIFO beside the program, the run logs to cwd and still finishes instead of waiting on
    // the FIFO.
    ASSERT_EQ(mkfifo((bin / "rkt.log").c_str(), 0600), 0);
    const RunResult fifo = Run({"fw.txt"});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(AfterBanner(fifo.out), ".bin missing\n" + kInvalid + kClosing);
    EXPECT_NE(testsupport::ReadFile(cwd / "rkt.log").find(".bin missing\n"), std::string::npos);

    fs::remove(bin / "rkt.log");
    serialsim::VarnexReader &reader = station.AddVarnex(1, 9600);
    WriteImage();
    // prlimit caps the file size for the run at 200 bytes, so log writes past that point fail
    // while the download goes on.
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=200", "--"};
    for (const std::string &arg : Args({ImagePath(), "COM1", "9600"}))
        argv.push_back(arg);
    ChildProcess rkt(Rkt(argv, cwd));
    const RunResult limited = Finish(rkt);
    EXPECT_EQ(limited.status, 0) << limited.out;
    EXPECT_TRUE(AfterBanner(limited.out).ends_with(" PASSED\n" + kClosing)) << limited.out;
    EXPECT_TRUE(reader.Download().finished);
    // The log stops at exactly the limit, while exit 0 and a finished download show the failed
    // writes did not end the run.
    EXPECT_EQ(Log().size(), 200u);
}

// A log cut mid-line by a size limit (or a full disk) gets the next run's
// block on a line of its own, as does a log someone else left unfinished.
TEST_F(SerialRun, BlockStartsOnALineOfItsOwn) {
    station.AddVarnex(1, 9600);
    WriteImage();
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=200", "--"};
    for (const std::string &arg : Args({ImagePath(), "COM1", "9600"}))
        argv.push_back(arg);
    ChildProcess limited(Rkt(argv, cwd));
    // The capped run leaves bin/rkt.log at 200 bytes, cut in the middle of a line.
    ASSERT_EQ(Finish(limited).status, 0);
    const std::string cut = Log();
    ASSERT_EQ(cut.size(), 200u);
    ASSERT_NE(cut.back(), '\n');

    EXPECT_EQ(Run({"fw.txt"}).status, 1);
    const std::string log = Log();
    // The next run first adds the missing newline, then its block starting with the time stamp and
    // the Path line.
    ASSERT_EQ(log.substr(0, cut.size() + 1), cut + "\n") << log;
    EXPECT_EQ(AfterTimeStamp(log.substr(cut.size() + 1)).substr(0, 11), "Path     : ") << log;

    testsupport::WriteFile(cwd / "rkt.log", "a line without its end");
    fs::create_directory(bin / "rkt.log.tmp");
    fs::remove(bin / "rkt.log");
    fs::rename(bin / "rkt.log.tmp", bin / "rkt.log"); // so the log goes to cwd
    EXPECT_EQ(Run({"fw.txt"}).status, 1);
    const std::string other = testsupport::ReadFile(cwd / "rkt.log");
    EXPECT_TRUE(other.starts_with("a line without its end\n")) << other;
    // "a line without its end" is 22 characters, and with the added newline 23 are skipped to
    // reach the new block.
    EXPECT_EQ(AfterTimeStamp(other.substr(23)).substr(0, 11), "Path     : ") << other;
}

// The journals a run keeps beside rkt.log ("rkt.log.<pid>.part").
std::vector<fs::path> Journals(const fs::path &dir) {
    // A journal exists while its run is live and is gone once its block is in rkt.log, as the
    // tests below check.
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("rkt.log.") && name.ends_with(".part"))
            found.push_back(entry.path());
    }
    return found;
}

// Blocks of rkt.log, each up to and with its separator line.
std::vector<std::string> Blocks(const std::string &log) {
    std::vector<std::string> blocks;
    std::size_t from = 0;
    for (std::size_t at; (at = log.find(Separator(), from)) != std::string::npos;) {
        blocks.push_back(log.substr(from, at + Separator().size() - from));
        from = at + Separator().size();
    }
    // Text behind the last separator, such as an unfinished block, becomes a block of its own.
    if (from != log.size())
        blocks.push_back(log.substr(from));
    return blocks;
}

// Three readers flashed at once from one folder: each run's block stays
// whole and in one piece, and none of the runs waited for another to end.
TEST_F(SerialRun, RunsSideBySideKeepTheirBlocksWhole) {
    // Three readers on separate ports use one image and one bin, so all three runs share rkt.log.
    const unsigned ports[] = {3, 5, 6};
    for (unsigned com : ports)
        station.AddVarnex(com, 9600);
    WriteImage();
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (unsigned com : ports)
        runs.push_back(std::make_unique<ChildProcess>(
            Rkt(Args({ImagePath(), "COM" + std::to_string(com), "9600"}), cwd)));
    for (auto &rkt : runs)
        ASSERT_TRUE(rkt->ReadUntil("Veriying the hardware version...")) << rkt->Out();
    for (auto &rkt : runs)
        ASSERT_TRUE(rkt->Running()) << "the three runs overlap: each has begun its block";
    // One journal for each live run.
    EXPECT_EQ(Journals(bin).size(), 3u);
    for (auto &rkt : runs)
        EXPECT_EQ(Finish(*rkt).status, 0);

    std::vector<std::string> blocks = Blocks(Log());
    ASSERT_EQ(blocks.size(), 3u) << Log();
    std::vector<std::string> seen;
    for (const std::string &block : blocks) {
        const std::size_t at = block.find("argv [2] : COM");
        ASSERT_NE(at, std::string::npos) << block;
        // "argv [2] : " is 11 characters, so the next 4 are the port, such as COM3.
        const std::string port = block.substr(at + 11, 4);
        seen.push_back(port);
        // Each block equals a whole single run's block, so no line of another run got mixed in.
        EXPECT_EQ(AfterTimeStamp(block), LogUpToDownload(port) + " PASSED\n PASSED\n" + kLogEnd);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"COM3", "COM5", "COM6"}));
    EXPECT_TRUE(Journals(bin).empty());
}

// A run killed midway leaves the stages it reached in its journal at once;
// the next run puts them into rkt.log as that run's block, marked as cut
// short, ahead of its own.
TEST_F(SerialRun, RunKilledMidwayLeavesTheStagesItReached) {
    station.AddVarnex(3, 9600);
    station.AddVarnex(5, 9600);
    WriteImage();
    ChildProcess killed(Rkt(Args({ImagePath(), "COM3", "9600"}), cwd));
    // Killed mid-download, once the count for the second block has appeared.
    ASSERT_TRUE(killed.ReadUntil("\rDownloading firmware...2/20...")) << killed.Out();
    ASSERT_TRUE(killed.Signal(SIGKILL));
    // ChildResult reports death by a signal as 128 plus the signal number.
    EXPECT_EQ(Finish(killed).status, 128 + SIGKILL);

    const std::vector<fs::path> journals = Journals(bin);
    ASSERT_EQ(journals.size(), 1u);
    const std::string stages = testsupport::ReadFile(journals[0]);
    // The journal holds the stages up to "Downloading firmware..." and none of the progress
    // counts.
    EXPECT_EQ(AfterTimeStamp(stages), LogUpToDownload("COM3"));
    EXPECT_EQ(Log(), "") << "no run has closed a block yet";
    const std::string name = journals[0].filename().string();
    // The pid is the text between "rkt.log." (8 characters) and ".part" (5).
    const std::string pid = name.substr(8, name.size() - 8 - 5);

    EXPECT_EQ(Run({ImagePath(), "COM5", "9600"}).status, 0);
    const std::vector<std::string> blocks = Blocks(Log());
    ASSERT_EQ(blocks.size(), 2u) << Log();
    // The next run writes the dead run's stages first, closed by an error line naming its pid and
    // by the separator, and then writes its own block.
    EXPECT_EQ(blocks[0], stages + "\nERROR: The run ended here: rkt (process " + pid +
                             ") was stopped before it was complete\n\n" + Separator());
    EXPECT_EQ(AfterTimeStamp(blocks[1]), LogUpToDownload("COM5") + " PASSED\n PASSED\n" + kLogEnd);
    EXPECT_TRUE(Journals(bin).empty());
}

// A program a package put under /usr never writes there: its log goes to
// the current directory, as its closing line says. /usr/local is a tmpfs of
// a private mount namespace here, so the test leaves nothing under /usr.
TEST_F(SerialRun, ProgramUnderUsrLogsInTheCurrentDirectory) {
    // The tmpfs over /usr/local exists only in the new mount namespace. "mounted" is printed only
    // if the mount worked, and the final ls lists what the run left in /usr/local/bin.
    const std::string script = "mount -t tmpfs tmpfs /usr/local || exit 1\n"
                               "echo mounted\n"
                               "mkdir /usr/local/bin && cp \"$1\" /usr/local/bin/rkt || exit 1\n"
                               "/usr/local/bin/rkt fw.txt >/dev/null\n"
                               "ls -A /usr/local/bin\n";
    // With sh -c, the word after the script becomes $0 and the program path becomes $1, which the
    // script copies.
    ChildProcess rkt({.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh",
                               "-c", script, "sh", (bin / "rkt").string()},
                      .workDir = cwd,
                      .errors = testsupport::ErrorOutput::Merged});
    const RunResult run = Finish(rkt);
    // Without the right to mount, the script's error, merged into out, explains the skip.
    if (!run.out.starts_with("mounted\n"))
        GTEST_SKIP() << "no private mount namespace to put a program under /usr: " << run.out;
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "mounted\nrkt\n") << "nothing but the program under /usr/local/bin";
    const std::string log = testsupport::ReadFile(cwd / "rkt.log");
    // The Path line shows /usr/local/bin even though the log is in cwd.
    EXPECT_NE(log.find("Path     : /usr/local/bin/\n"), std::string::npos) << log;
    EXPECT_NE(log.find(".bin missing\n"), std::string::npos) << log;
}

TEST_F(SerialRun, ProgramDirectoryTooLongForModuleDir) {
    fs::path deep = bin;
    // Directory names of 60 characters are added until the path is at least 300 characters long.
    while (deep.string().size() < 300)
        deep /= std::string(60, 'd');
    fs::create_directories(deep);
    fs::copy_file(bin / "rkt", deep / "rkt");
    ChildProcess rkt(Rkt({(deep / "rkt").string(), "fw.bin"}, cwd));
    const RunResult run = Finish(rkt);
    EXPECT_EQ(run.status, 1);
    // The console starts with the error instead of the banner, and the run still ends with the
    // closing lines.
    EXPECT_EQ(run.out, "ERROR: Not able to retrieve the directory!\n" + kClosing);
}

TEST_F(SerialRun, KeyWaitReadsOneKeyRawFromTheTerminal) {
    Terminal terminal;
    const int slave = terminal.slave;
    // Records the terminal's settings before the run; a fresh pseudo-terminal starts canonical
    // with echo on.
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);

    ChildProcess rkt(Rkt(Args({"fw.txt"}), cwd, slave));
    ASSERT_TRUE(rkt.ReadUntil("Press any key to exit...\n")) << rkt.Out();
    termios waiting{};
    // Read while rkt waits for a key, when canonical mode and echo must be off.
    ASSERT_EQ(tcgetattr(slave, &waiting), 0);
    EXPECT_FALSE(waiting.c_lflag & ICANON) << "a key without Enter";
    EXPECT_FALSE(waiting.c_lflag & ECHO) << "the key is not echoed";
    EXPECT_TRUE(rkt.Running()) << "rkt did not wait for the key";

    // One character typed on the master ends the wait.
    ASSERT_EQ(write(terminal.master, "k", 1), 1);
    const RunResult run = Finish(rkt);
    EXPECT_EQ(run.status, 1);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // After exit, the local modes, input modes and VMIN are back to what the terminal had before
    // the run.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST_F(SerialRun, ClosedTerminalEndsTheKeyWait) {
    Terminal terminal;
    ChildProcess rkt(Rkt(Args({"fw.txt"}), cwd, terminal.slave));
    // The child keeps its own copy as fd 0, so closing the test's slave does not end the wait.
    terminal.CloseSlave();
    ASSERT_TRUE(rkt.ReadUntil("Press any key to exit...\n")) << rkt.Out();
    terminal.CloseMaster(); // the terminal hangs up
    // The hang-up ends the wait, and the run exits with the status 1 of its invalid command line.
    EXPECT_EQ(Finish(rkt).status, 1);
}

} // namespace
