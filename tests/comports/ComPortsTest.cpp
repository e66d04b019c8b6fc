/*
 * Runs the com-ports program as a child process against a sysfs tree, a /dev directory and a
 * config home, all made in temporary directories and handed over through environment variables.
 * One fixture builds those trees, and each test runs the program with arguments and compares its
 * exit status, stdout and stderr, and the map file it leaves. Together the tests cover the
 * listing, assign and unassign edits, wrong requests, malformed map lines, twenty concurrent
 * assigns, and a map path taken by a FIFO. Usage errors end with status 2 and a help hint, and
 * other failures end with status 1.
 */
#include "common/FixedText.h"
#include "serial/CSerialport.h"
#include "tests/serial/PtyPort.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ChildResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The tail of this name is the USB serial attribute given to the FTDI device below. The listing
// shows the link under "by-id" for ttyUSB0, and assign writes it in place of the bare node path.
constexpr char kById[] = "usb-FTDI_FT232R_USB_UART_A10K1XYZ-if00-port0";

// Parent directories are made first because the temporary trees start empty. A second link at the
// same path would throw.
void Link(const fs::path &link, const fs::path &target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Each value is written with a trailing newline, as sysfs attribute files read back.
void Attribute(const fs::path &file, const std::string &value) {
    fs::create_directories(file.parent_path());
    WriteFile(file, value + "\n");
}

// A made-up sysfs laid out as the kernel lays it out: each class/tty entry
// links to its device, whose "device" link leads to the hardware and its
// driver, up to the USB device with its identity.
void BuildSysfs(const fs::path &sys) {
    const fs::path devices = sys / "devices";
    const fs::path drivers = sys / "bus";
    for (const char *driver : {"pnp/drivers/serial", "serial-base/drivers/port",
                               "usb-serial/drivers/ftdi_sio", "usb/drivers/cdc_acm"})
        fs::create_directories(drivers / driver);

    // Since Linux 6.5 the serial core puts a port device of its own (driver
    // "port") between the UART's PnP device and its tty.
    const fs::path pnp = devices / "pnp0/00:01";
    Link(pnp / "driver", drivers / "pnp/drivers/serial");
    for (const auto &[name, type] : {std::pair{"ttyS0", "4"}, std::pair{"ttyS1", "0"}}) {
        // name[4] is the digit after "ttyS", so the two ports become 00:01:0.0 and 00:01:0.1 under
        // the PnP device.
        const fs::path uart = pnp / (std::string("00:01:0.") + name[4]);
        // The expected listing shows ttyS0's driver as "serial", the PnP device's driver, not
        // "port", so the program has to look past this layer to its parent.
        Link(uart / "driver", drivers / "serial-base/drivers/port");
        Attribute(uart / "tty" / name / "type", type); // 0: no UART behind the node
        Link(uart / "tty" / name / "device", uart);
        Link(sys / "class/tty" / name, uart / "tty" / name);
    }

    // The USB device's identity sits two levels above the tty, on 1-2, while the driver link sits
    // on the interface's port. The listing line "0403:6001 FTDI FT232R USB UART, serial number
    // A10K1XYZ" is built from these five attributes.
    const fs::path ftdi = devices / "pci0000:00/usb1/1-2";
    Attribute(ftdi / "idVendor", "0403");
    Attribute(ftdi / "idProduct", "6001");
    Attribute(ftdi / "manufacturer", "FTDI");
    Attribute(ftdi / "product", "FT232R USB UART");
    Attribute(ftdi / "serial", "A10K1XYZ");
    const fs::path port = ftdi / "1-2:1.0/ttyUSB0";
    Link(port / "driver", drivers / "usb-serial/drivers/ftdi_sio");
    Link(port / "tty/ttyUSB0/device", port);
    Link(sys / "class/tty/ttyUSB0", port / "tty/ttyUSB0");

    // This device has no manufacturer or serial attribute, so its listing line is only "2341:0043
    // Uno". Its driver link is on the interface 1-3:1.0, and the tty's device link points there.
    const fs::path acm = devices / "pci0000:00/usb1/1-3";
    Attribute(acm / "idVendor", "2341");
    Attribute(acm / "idProduct", "0043");
    Attribute(acm / "product", "Uno");
    Link(acm / "1-3:1.0/driver", drivers / "usb/drivers/cdc_acm");
    Link(acm / "1-3:1.0/tty/ttyACM0/device", acm / "1-3:1.0");
    Link(sys / "class/tty/ttyACM0", acm / "1-3:1.0/tty/ttyACM0");

    // tty0 has no "device" link, and it appears nowhere in the expected listing.
    fs::create_directories(devices / "virtual/tty/tty0");
    Link(sys / "class/tty/tty0", devices / "virtual/tty/tty0");
}

class ComPorts : public ::testing::Test {
  protected:
    void SetUp() override {
        BuildSysfs(sys.Path());
        // A regular file sits in place of the node, so the listing reports ttyS0 as "not a tty".
        WriteFile(dev / "ttyS0", "a node whose UART does not answer");
        // The target is relative to dev/serial/by-id, so it resolves to the ttyUSB0 node in the
        // same temporary dev directory.
        Link(dev / "serial/by-id" / kById, "../../ttyUSB0");
        fs::create_directories(config / "reader-kit");
    }

    testsupport::ChildOptions Options(const std::vector<std::string> &args) const {
        // Without KIT_BUILD_DIR, the program is looked for relative to the working directory.
        const char *build = std::getenv("KIT_BUILD_DIR");
        std::vector<std::string> argv = {
            (fs::path(build ? build : ".") / "comports/com-ports").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child finds sysfs, /dev and its config home only through these variables.
        // COM_PORT_DIR is removed so a value from the caller's environment cannot reach it.
        return {.argv = argv,
                .env = {"COM_PORTS_SYSFS=" + sys.Path().string(),
                        "COM_PORTS_DEV=" + dev.Path().string(),
                        "XDG_CONFIG_HOME=" + config.Path().string()},
                .unset = {"COM_PORT_DIR"},
                .limit = kRunLimit};
    }

    ChildResult Run(const std::vector<std::string> &args) {
        return testsupport::RunChild(Options(args));
    }

    // A run still going after this hangs (on a FIFO, on a lock).
    static constexpr std::chrono::seconds kRunLimit{30};

    fs::path MapFile() const { return config / "reader-kit/com-ports"; }
    std::string Dev(const std::string &name) const { return (dev / name).string(); }

    // Members are built in declaration order, so the directories exist before the PtyPort members
    // are made in dev. They are destroyed in reverse order, so the ports go before their directory
    // does.
    TempDir sys{"comports-sys"};
    TempDir dev{"comports-dev"};
    TempDir config{"comports-config"};
    serialtest::PtyPort usb{dev, "ttyUSB0"};
    serialtest::PtyPort acm{dev, "ttyACM0"};
};

TEST_F(ComPorts, ListsEachSerialDeviceWithWhatTheOperatorNeeds) {
    // COM5 is given by its by-id path and COM2 by the node path, and both must be matched back to
    // their nodes. The comment line must not stop the parse.
    WriteFile(MapFile(),
              "# bench\nCOM5 " + Dev("serial/by-id/") + kById + "\nCOM2 " + Dev("ttyACM0") + "\n");
    CSerialport held; // the reader's port, taken by a test running here
    // Open returns 1 on success here. The port stays open in this process, so the child must
    // report it busy with this process's name and pid.
    ASSERT_EQ(held.Open(text::Widen(Dev("ttyACM0"))), 1);

    const ChildResult run = Run({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, Dev("ttyS0") +
                           "\n"
                           "  COM name: -\n"
                           "  by-id:    -\n"
                           "  USB:      -\n"
                           "  driver:   serial\n"
                           "  access:   no, not a tty (no serial port behind it)\n"
                           "\n" +
                           Dev("ttyUSB0") + "\n" +
                           "  COM name: COM5\n"
                           "  by-id:    " +
                           Dev("serial/by-id/") + kById + "\n" +
                           "  USB:      0403:6001 FTDI FT232R USB UART, serial number A10K1XYZ\n"
                           "  driver:   ftdi_sio\n"
                           "  access:   yes\n"
                           "\n" +
                           Dev("ttyACM0") + "\n" +
                           "  COM name: COM2\n"
                           "  by-id:    -\n"
                           "  USB:      2341:0043 Uno\n"
                           "  driver:   cdc_acm\n"
                           "  access:   no, busy: held by comports_test (pid " +
                           std::to_string(::getpid()) + ")\n");
}

TEST_F(ComPorts, AssignWritesTheByIdPathAndUnassignTakesTheNameOut) {
    // With the config directory gone, the first assign has to create the directory and the map.
    fs::remove_all(config / "reader-kit"); // the first assign makes the map
    // The bare name "ttyUSB0" is looked up in the dev directory, and the written line carries its
    // by-id link instead.
    ChildResult run = Run({"assign", "COM3", "ttyUSB0"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string byId = Dev("serial/by-id/") + kById;
    EXPECT_EQ(run.out, "COM3 is " + byId + " (in " + MapFile().string() + ")\n");
    EXPECT_EQ(ReadFile(MapFile()), "COM3 " + byId + "\n");

    // The lower-case "com3" line is matched and rewritten as "COM3" in place. The comment and the
    // COM4 line stay where they were.
    WriteFile(MapFile(), "# bench 2\ncom3 /dev/old\nCOM4 /dev/kept\n");
    run = Run({"assign", "com3", Dev("ttyACM0")}); // no by-id link: the path as given
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(MapFile()), "# bench 2\nCOM3 " + Dev("ttyACM0") + "\nCOM4 /dev/kept\n");

    run = Run({"unassign", "COM4"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "COM4 is no longer in " + MapFile().string() + "\n");
    EXPECT_EQ(ReadFile(MapFile()), "# bench 2\nCOM3 " + Dev("ttyACM0") + "\n");

    run = Run({}); // and the listing reads it back
    EXPECT_NE(run.out.find(Dev("ttyACM0") + "\n  COM name: COM3\n"), std::string::npos) << run.out;

    // A map kept elsewhere behind a link is written there, and stays linked.
    const fs::path kept = config / "dotfiles-com-ports";
    fs::rename(MapFile(), kept);
    // The map becomes a symlink to the file elsewhere. The unassign below must write through it
    // and leave the link itself in place.
    fs::create_symlink(kept, MapFile());
    run = Run({"unassign", "COM3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(MapFile()));
    EXPECT_EQ(ReadFile(kept), "# bench 2\n");
}

TEST_F(ComPorts, WrongRequestsFailWithTheReasonAndLeaveTheMapAlone) {
    const std::string map = "COM1 /dev/kept\n";
    WriteFile(MapFile(), map);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"assign", "COM0", "ttyUSB0"}, 2, "com-ports: 'COM0' is no COM name (COM1, COM2, ...)\n"},
        {{"assign", "COM3"}, 2, "com-ports: wrong number of arguments for 'assign'\n"},
        {{"unassign"}, 2, "com-ports: wrong number of arguments for 'unassign'\n"},
        {{"list", "-l"}, 2, "com-ports: wrong number of arguments for 'list'\n"},
        {{"frobnicate"}, 2, "com-ports: unknown command 'frobnicate'\n"},
        {{"assign", "COM3", "ttyUSB7"},
         1,
         "com-ports: " + Dev("ttyUSB7") + ": No such file or directory\n"},
        {{"assign", "COM3", Dev("serial")}, 1, "com-ports: " + Dev("serial") + ": not a device\n"},
        {{"unassign", "COM9"},
         1,
         "com-ports: COM9 is not in the port map " + MapFile().string() + "\n"},
    };
    // Each case starts from the same map, and the final check shows that no refused request wrote
    // to it.
    for (const auto &c : cases) {
        const ChildResult run = Run(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        // Only the usage errors (status 2) end with the help hint.
        const std::string hint = c.status == 2 ? "Try 'com-ports --help'.\n" : "";
        EXPECT_EQ(run.err, c.err + hint);
        EXPECT_EQ(ReadFile(MapFile()), map);
    }
    const ChildResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: com-ports [list]\n")) << help.out;
}

TEST_F(ComPorts, MalformedMapLinesAreReportedAndTheRestStillMaps) {
    // The first line's relative path is reported with the file name and line number and then
    // skipped. The second line still names ttyACM0.
    WriteFile(MapFile(), "COM5 ttyUSB0\nCOM2 " + Dev("ttyACM0") + "\n");
    const ChildResult run = Run({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, MapFile().string() +
                           ":1: the device path 'ttyUSB0' does not start with '/'; the line is "
                           "ignored\n");
    EXPECT_NE(run.out.find(Dev("ttyACM0") + "\n  COM name: COM2\n"), std::string::npos) << run.out;
}

// All twenty children start before any is waited on, and each reads, edits and rewrites the same
// map. A run that wrote over another's result would lose a name and fail the checks below.
TEST_F(ComPorts, TwentyAssignsAtOnceAreAllKept) {
    constexpr int kRuns = 20;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
    for (int n = 1; n <= kRuns; ++n)
        runs.push_back(std::make_unique<testsupport::ChildProcess>(
            Options({"assign", "COM" + std::to_string(n), "ttyACM0"})));
    for (int n = 1; n <= kRuns; ++n) {
        const ChildResult run = runs[n - 1]->Finish();
        EXPECT_EQ(run.status, 0) << "COM" << n << ": " << run.err;
        EXPECT_FALSE(run.hung) << "COM" << n;
    }
    const std::string map = ReadFile(MapFile());
    for (int n = 1; n <= kRuns; ++n)
        EXPECT_NE(map.find("COM" + std::to_string(n) + " " + Dev("ttyACM0") + "\n"),
                  std::string::npos)
            << "COM" << n << " lost:\n"
            << map;
    // Exactly twenty lines means no name was written twice and nothing else was added.
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), kRuns) << map;
    // Only the map is left in the directory, so no run left an intermediate file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "reader-kit"), {}), 1)
        << "no temporary file is left";
}

// Where the map belongs sits something that is no regular file: the listing
// says so and goes on, an edit fails and leaves it there.
TEST_F(ComPorts, AMapThatIsNoRegularFileIsReportedAndNeverWaitedOn) {
    const std::string map = MapFile().string();
    // A read-only open of a FIFO blocks until a writer comes. A run that opened it that way would
    // hit kRunLimit and show as hung.
    ASSERT_EQ(::mkfifo(map.c_str(), 0600), 0);
    const ChildResult list = Run({"list"});
    EXPECT_FALSE(list.hung);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, map + ": the port map cannot be read: a FIFO\n");
    EXPECT_NE(list.out.find(Dev("ttyUSB0") + "\n"), std::string::npos) << list.out;

    for (const auto &args : {std::vector<std::string>{"assign", "COM3", "ttyUSB0"},
                             std::vector<std::string>{"unassign", "COM3"}}) {
        SCOPED_TRACE(args.front());
        const ChildResult edit = Run(args);
        EXPECT_FALSE(edit.hung);
        EXPECT_EQ(edit.status, 1);
        EXPECT_EQ(edit.err, "com-ports: " + map +
                                " cannot be read (a FIFO); the port map is left as it is\n");
        EXPECT_EQ(edit.out, "");
        // The FIFO is still there after both edits, so neither edit replaced it with a file.
        EXPECT_EQ(fs::status(MapFile()).type(), fs::file_type::fifo);
    }
}

} // namespace
