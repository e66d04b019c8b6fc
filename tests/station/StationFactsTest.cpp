/*
 * Runs the fact gatherers against real objects built in a temporary directory: ptys as COM ports,
 * a port map file, a fake proc tree, a udev database entry, an ALSA device named through the
 * environment and files in the working directory. Each test points a gatherer at these through
 * environment variables held by ScopedVariable, then checks the gathered facts and, for some, the
 * level the matching check function gives.
 */
#include "station/StationFacts.h"

#include "panel/Beep.h"
#include "serial/PortOpen.h"
#include "tests/serial/PtyPort.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

using serialtest::PtyPort;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sets a variable for one test and puts the old value back.
class ScopedVariable {
  public:
    // Records whether the variable was set apart from its text, so an unset variable is unset
    // again rather than left set to an empty value. name_ is only a pointer, so the name must
    // outlive the object; the tests pass literals and constants.
    ScopedVariable(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        had_ = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

// Returns a pointer into ports, valid while that vector lives, or nullptr when no port has the
// name.
const PortFacts *Find(const std::vector<PortFacts> &ports, const std::string &name) {
    for (const PortFacts &port : ports)
        if (port.name == name)
            return &port;
    return nullptr;
}

TEST(StationFacts, PortsOfComPortDirOpenOrSayWhoHoldsThem) {
    TempDir dir("check-ports");
    PtyPort free(dir, "COM2");
    PtyPort held(dir, "COM5");
    ScopedVariable comPortDir("COM_PORT_DIR", dir.Path().string());
    SerialFailure why = SerialFailure::None;
    // Holding COM5 open here makes the gatherer's own open fail as in use, and the failure text
    // must then name this test process's pid.
    const int holder = OpenPortDevice((dir.Path() / "COM5").c_str(), why);
    ASSERT_GE(holder, 0);

    const std::vector<PortFacts> ports = GatherPorts();
    ::close(holder);

    // COM_PORT_DIR holds only COM2 and COM5, so the names in between that resolve to nothing are
    // left out, and the ports come in COM order.
    ASSERT_EQ(ports.size(), 2u) << "only the names that resolve to something";
    EXPECT_EQ(ports[0].name, "COM2");
    EXPECT_EQ(ports[0].path, (dir.Path() / "COM2").string());
    EXPECT_EQ(ports[0].source, PortSource::ComPortDir);
    EXPECT_EQ(ports[0].openFailure, SerialFailure::None);
    EXPECT_EQ(ports[0].lowLatency, LowLatencyAnswer::NotOffered) << "a pty has no such mode";
    EXPECT_EQ(ports[1].name, "COM5");
    EXPECT_EQ(ports[1].openFailure, SerialFailure::InUse);
    EXPECT_NE(ports[1].openFailureText.find("(pid " + std::to_string(getpid()) + ")"),
              std::string::npos)
        << ports[1].openFailureText;

    // The check let go of the free port: it opens again.
    const int again = OpenPortDevice((dir.Path() / "COM2").c_str(), why);
    EXPECT_GE(again, 0);
    ::close(again);
}

TEST(StationFacts, MappedPortsNameTheMapAndAMissingDevice) {
    TempDir dir("check-map");
    PtyPort port(dir, "pty");
    // An empty COM_PORT_DIR leaves the map as the only source, and XDG_CONFIG_HOME places that map
    // at reader-kit/com-ports under the temporary directory.
    ScopedVariable comPortDir("COM_PORT_DIR", "");
    ScopedVariable config("XDG_CONFIG_HOME", dir.Path().string());
    const std::filesystem::path map = dir.Path() / "reader-kit/com-ports";
    std::filesystem::create_directories(map.parent_path());
    // Each map line is a COM name and a path: COM7 names the pty and COM8 a path that does not
    // exist.
    WriteFile(map,
              "COM7 " + port.SlavePath() + "\nCOM8 " + (dir.Path() / "unplugged").string() + "\n");

    const std::vector<PortFacts> ports = GatherPorts();

    const PortFacts *mapped = Find(ports, "COM7");
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->source, PortSource::MapFile);
    EXPECT_EQ(mapped->mapFile, map.string());
    EXPECT_EQ(mapped->path, port.SlavePath());
    EXPECT_EQ(mapped->openFailure, SerialFailure::None);
    const PortFacts *missing = Find(ports, "COM8");
    ASSERT_NE(missing, nullptr);
    // A mapped path that does not exist is still listed, with exists false, and its check warns
    // rather than fails.
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(PortCheck(*missing).level, CheckLevel::Warn);
}

// udev's database entry of a real device, written where libudev reads it
// on a machine where no udev runs (a container, a CI runner), and taken away
// again with the directory it made. Made() is false anywhere else.
class UdevEntry {
  public:
    // Writes only when running as root, when /run/udev does not exist yet and when the device can
    // be stat'ed. The file is named c<major>:<minor> from the device number, the name under which
    // udev keeps a character device's entry.
    UdevEntry(const std::string &device, const std::string &entry) {
        struct stat st;
        if (::geteuid() != 0 || std::filesystem::exists("/run/udev") ||
            ::stat(device.c_str(), &st) != 0)
            return;
        std::filesystem::create_directories("/run/udev/data");
        made_ = true;
        WriteFile("/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" +
                      std::to_string(minor(st.st_rdev)),
                  entry);
    }
    // Removes all of /run/udev, which exists only because the constructor created it.
    ~UdevEntry() {
        if (made_)
            std::filesystem::remove_all("/run/udev");
    }
    bool Made() const { return made_; }

  private:
    bool made_ = false;
};

TEST(StationFacts, ModemManagerCountsOnlyUsbSerialPortsUdevDoesNotMark) {
    TempDir dir("check-mm");
    PtyPort other(dir, "COM1");
    // A USB-serial name for a device that sysfs knows (libudev asks it
    // first) and that no udev rule marks.
    const char *device = "/dev/tty";
    // The link's name marks the port as USB-serial; the pty behind COM1 is not counted, as
    // usbPorts shows.
    std::filesystem::create_symlink(device, dir.Path() / "ttyUSB0");
    // These directories stand in for proc. Pid 77 runs bash, and 4321 gets the ModemManager name
    // only later, so the first gather shows that a pid directory without that name is not counted.
    std::filesystem::create_directories(dir.Path() / "proc/4321");
    std::filesystem::create_directories(dir.Path() / "proc/77");
    WriteFile(dir.Path() / "proc/77/comm", "bash\n");
    ScopedVariable proc(kCheckProcVariable, (dir.Path() / "proc").string());
    PortFacts usbPort;
    usbPort.name = "COM3";
    usbPort.path = (dir.Path() / "ttyUSB0").string();
    PortFacts otherPort;
    otherPort.name = "COM1";
    otherPort.path = (dir.Path() / "COM1").string();
    const std::vector<PortFacts> ports = {usbPort, otherPort};
    const std::string shown = "COM3 (" + usbPort.path + ")";

    EXPECT_TRUE(GatherModemManager(ports).pids.empty());

    WriteFile(dir.Path() / "proc/4321/comm", "ModemManager\n");
    const ModemManagerFacts running = GatherModemManager(ports);
    EXPECT_EQ(running.pids, std::vector<int>{4321});
    EXPECT_EQ(running.usbPorts, std::vector<std::string>{shown});
    EXPECT_EQ(running.notIgnored, std::vector<std::string>{shown});
    // Unmarked, the USB-serial port is one ModemManager may probe, which fails the check.
    EXPECT_EQ(ModemManagerCheck(running).level, CheckLevel::Fail);

    // The E: line sets ID_MM_DEVICE_IGNORE for /dev/tty, which the symlink leads to. With it the
    // port still counts as USB-serial but no longer as one ModemManager may probe.
    const UdevEntry marked(device, "S:serial/by-id/usb-FTDI\nE:ID_MM_DEVICE_IGNORE=1\n");
    if (!marked.Made())
        GTEST_SKIP() << "udev's mark is written only as root where udev keeps no database";
    const ModemManagerFacts ignored = GatherModemManager(ports);
    EXPECT_EQ(ignored.usbPorts, std::vector<std::string>{shown});
    EXPECT_TRUE(ignored.notIgnored.empty());
    EXPECT_EQ(ModemManagerCheck(ignored).level, CheckLevel::Ok);
}

TEST(StationFacts, BeepDeviceOpensOrSaysWhy) {
    TempDir dir("check-beep");
    {
        // The ALSA file plugin writes to a wav file in the temporary directory, so this device
        // opens without sound hardware. named is true because the variable gave the name.
        ScopedVariable device(kBeepDeviceVariable,
                              "file:FILE=" + (dir.Path() / "b.wav").string() + ",FORMAT=wav");
        const BeepFacts facts = GatherBeep();
        EXPECT_TRUE(facts.named);
        EXPECT_EQ(facts.error, "");
    }
    ScopedVariable device(kBeepDeviceVariable, "no_such_device_of_the_check");
    const BeepFacts facts = GatherBeep();
    EXPECT_EQ(facts.device, "no_such_device_of_the_check");
    EXPECT_NE(facts.error, "");
    EXPECT_EQ(BeepCheck(facts).level, CheckLevel::Warn);
}

TEST(StationFacts, WorkFilesThatCannotTakeARecordFail) {
    TempDir dir("check-files");
    const std::filesystem::path before = std::filesystem::current_path();
    // The gatherer works on the current directory, so the test moves into the temporary one and
    // moves back at the end.
    std::filesystem::current_path(dir.Path());
    WriteFile("LogQVO.txt", "line");
    std::filesystem::create_directory("dir.txt");
    ASSERT_EQ(::mkfifo("fifo.txt", 0600), 0);
    const struct {
        const char *name;
        FileKind kind;
        CheckLevel level;
    } cases[] = {
        {"absent.txt", FileKind::Absent, CheckLevel::Ok},
        {"LogQVO.txt", FileKind::Regular, CheckLevel::Ok},
        {"dir.txt", FileKind::Directory, CheckLevel::Fail},
        {"fifo.txt", FileKind::Fifo, CheckLevel::Fail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WorkFileFacts facts = GatherWorkFile(c.name);
        EXPECT_EQ(facts.kind, c.kind);
        EXPECT_EQ(facts.directory, dir.Path().string());
        EXPECT_EQ(WorkFileCheck(facts).level, c.level);
    }
    // Gathering only looks: the existing file keeps its text and the absent one is not created.
    EXPECT_EQ(testsupport::ReadFile("LogQVO.txt"), "line") << "nothing written";
    EXPECT_FALSE(std::filesystem::exists("absent.txt")) << "nothing created";
    // Root writes whatever the mode says.
    if (geteuid() != 0) {
        // With only the owner-read bit left, a regular file that cannot be written fails the
        // check.
        std::filesystem::permissions("LogQVO.txt", std::filesystem::perms::owner_read);
        EXPECT_EQ(WorkFileCheck(GatherWorkFile("LogQVO.txt")).level, CheckLevel::Fail);
    }
    std::filesystem::current_path(before);
}

} // namespace
