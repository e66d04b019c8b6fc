/*
 * Exercises CSerialport against a pseudo-terminal that stands in for the device. The fixture
 * points COM_PORT_DIR at a fresh directory whose COM3 entry links to the pty slave, and the tests
 * talk to the port from the master side through PtyPort. The cases cover how names resolve,
 * whether an open port is exclusive within and across processes, the failure kinds and their
 * texts, what Configure sets and Close puts back, exact-count reads with their timeouts and
 * purges, and writes that hang up, give up or complete.
 */
#include "common/FixedText.h"
#include "serial/CSerialport.h"
#include "serial/LowLatency.h"
#include "serial/OpenFailures.h"
#include "tests/serial/PtyPort.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using serialtest::HexOf;

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Copies the first count bytes of rxBuffer, so count must not exceed kRxBufferSize.
Bytes Received(const CSerialport &port, std::size_t count) {
    return Bytes(port.rxBuffer, port.rxBuffer + count);
}

// True when every byte from index to the end of rxBuffer is 0. An index at or past kRxBufferSize
// gives true.
bool ZeroFrom(const CSerialport &port, std::size_t index) {
    for (std::size_t i = index; i < CSerialport::kRxBufferSize; ++i) {
        if (port.rxBuffer[i] != 0)
            return false;
    }
    return true;
}

class SerialportTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the directory exists before the pty links COM3
    // into it. port, declared last, is destroyed first and releases the device before the pty and
    // directory go. setenv overwrites any COM_PORT_DIR already set.
    SerialportTest() : dir("serialport"), pty(dir, "COM3") {
        ::setenv("COM_PORT_DIR", dir.Path().c_str(), 1);
    }
    ~SerialportTest() override { ::unsetenv("COM_PORT_DIR"); }

    // A failing ASSERT here returns from this helper only, and the calling test then goes on with
    // the failure recorded.
    void OpenConfigured() {
        ASSERT_EQ(port.Open(u"COM3"), 1);
        port.Configure();
    }

    testsupport::TempDir dir;
    serialtest::PtyPort pty;
    CSerialport port;
};

// A COMn name in any case, with n from 1 and no leading zero, becomes the COM_PORT_DIR entry
// matching it regardless of case (com4), or COMn upper-cased when no entry exists (COM9). With a
// null or empty directory, COMn becomes /dev/ttyS(n-1), so COM12 gives /dev/ttyS11. The two names
// with a slash pass through, and every other name gives an empty string.
TEST(SerialportNames, ResolveLikeWineDosdevices) {
    testsupport::TempDir dir("portnames");
    testsupport::WriteFile(dir / "COM3", "");
    testsupport::WriteFile(dir / "com4", "");
    const std::string d = dir.Path().string();
    const struct {
        const char16_t *name;
        const char *comPortDir;
        std::string path;
    } cases[] = {
        {u"COM3", d.c_str(), d + "/COM3"},
        {u"com3", d.c_str(), d + "/COM3"},
        {u"COM4", d.c_str(), d + "/com4"},
        {u"CoM9", d.c_str(), d + "/COM9"},
        {u"COM1", nullptr, "/dev/ttyS0"},
        {u"COM12", nullptr, "/dev/ttyS11"},
        {u"COM1", "", "/dev/ttyS0"},
        {u"/dev/ttyUSB0", d.c_str(), "/dev/ttyUSB0"},
        {u"./COM3", nullptr, "./COM3"},
        {u"COM", nullptr, ""},
        {u"COM0", d.c_str(), ""},
        {u"COM03", d.c_str(), ""},
        {u"COM3x", d.c_str(), ""},
        {u"LPT1", d.c_str(), ""},
        {u"", d.c_str(), ""},
    };
    for (const auto &c : cases) {
        // The failure message shows the name and the directory, with - for a null directory.
        EXPECT_EQ(ResolvePortName(c.name, c.comPortDir), c.path)
            << "name " << text::Narrow(c.name) << ", dir " << (c.comPortDir ? c.comPortDir : "-");
    }
}

TEST_F(SerialportTest, OpensByNameAndHoldsThePortAlone) {
    ASSERT_EQ(port.Open(u"com3"), 1);
    // DevicePath reports the directory entry, not the pty path behind the symlink.
    EXPECT_EQ(std::string(port.DevicePath()), (dir / "COM3").string());

    CSerialport second;
    // A second object in the same process is refused with InUse and left closed. It can open once
    // the first one has closed.
    EXPECT_EQ(second.Open(u"COM3"), 0);
    EXPECT_EQ(second.LastFailure(), SerialFailure::InUse);
    EXPECT_FALSE(second.IsOpen());

    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(second.Open(u"COM3"), 1);
}

TEST_F(SerialportTest, AnotherProcessHoldingThePortKeepsItShut) {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child works on its own copies of the fixture and both pipes. It answers y or n through
    // ready, then holds the port until a byte arrives on release. The (void)! casts drop the
    // results, and _exit leaves without running the test framework's exit handlers in the child.
    if (holder == 0) {
        CSerialport held;
        char answer = held.Open(u"COM3") ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        (void)!::read(release[0], &answer, 1);
        held.Close();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    // While the child holds the port, this process is refused with InUse.
    EXPECT_EQ(port.Open(u"COM3"), 0);
    EXPECT_EQ(port.LastFailure(), SerialFailure::InUse);

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    // The child has exited by now, so its hold must be gone and the open must succeed.
    EXPECT_EQ(port.Open(u"COM3"), 1) << "the port stays locked after its holder ended";
}

TEST_F(SerialportTest, DoesNotOpenWhatIsNoPort) {
    // A regular file under a COM name exists but is no terminal.
    testsupport::WriteFile(dir / "COM8", "not a terminal");
    const struct {
        const char16_t *name;
        SerialFailure why;
    } cases[] = {
        {u"COM7", SerialFailure::NoSuchPort},
        {u"COM8", SerialFailure::NotSerial},
        {u"/nonexistent/ttyS0", SerialFailure::NoSuchPort},
        {u"PRN", SerialFailure::NoSuchPort},
    };
    // One port object serves every case, so each failed open must leave it closed.
    for (const auto &c : cases) {
        EXPECT_EQ(port.Open(c.name), 0) << text::Narrow(c.name);
        EXPECT_EQ(port.LastFailure(), c.why) << text::Narrow(c.name);
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_F(SerialportTest, ConfigureAppliesRaw8N1At9600AndCloseRestoresThePort) {
    // Each round first sets the port apart from what Configure sets: 19200, 7 bits, parity, two
    // stop bits, software flow, canonical mode and echo. CRTSCTS is on in one round and off in the
    // other.
    for (const bool hardwareFlow : {true, false}) {
        SCOPED_TRACE(hardwareFlow ? "CRTSCTS on" : "CRTSCTS off");
        termios previous = pty.Settings();
        ::cfsetispeed(&previous, B19200);
        ::cfsetospeed(&previous, B19200);
        previous.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
        previous.c_lflag |= ICANON | ECHO;
        previous.c_cflag = (previous.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
        previous.c_cflag = hardwareFlow ? previous.c_cflag | CRTSCTS : previous.c_cflag & ~CRTSCTS;
        pty.SetSettings(previous);
        // Reading the settings back makes the comparisons use what the driver actually kept.
        previous = pty.Settings();

        OpenConfigured();
        termios applied = pty.Settings();
        EXPECT_EQ(::cfgetospeed(&applied), B9600);
        EXPECT_EQ(::cfgetispeed(&applied), B9600);
        EXPECT_EQ(applied.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(applied.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(applied.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // Configure must leave CRTSCTS as it found it.
        EXPECT_EQ(applied.c_cflag & CRTSCTS, previous.c_cflag & CRTSCTS);
        EXPECT_EQ(applied.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
        EXPECT_EQ(applied.c_lflag & (ICANON | ECHO), 0u);
        // VMIN and VTIME at 0 make a read on the slave return at once with whatever is there.
        EXPECT_EQ(applied.c_cc[VMIN], 0);
        EXPECT_EQ(applied.c_cc[VTIME], 0);

        // SetBaudRate may change only the speed bits within CBAUD. Every other control flag stays
        // as Configure left it.
        port.SetBaudRate(115200);
        const termios fast = pty.Settings();
        EXPECT_EQ(::cfgetospeed(&fast), B115200);
        EXPECT_EQ(fast.c_cflag & ~CBAUD, applied.c_cflag & ~CBAUD);

        // Close must write back all the settings Configure saved: flags, speed and every control
        // character.
        port.Close();
        const termios restored = pty.Settings();
        EXPECT_EQ(restored.c_iflag, previous.c_iflag);
        EXPECT_EQ(restored.c_oflag, previous.c_oflag);
        EXPECT_EQ(restored.c_cflag, previous.c_cflag);
        EXPECT_EQ(restored.c_lflag, previous.c_lflag);
        EXPECT_EQ(::cfgetospeed(&restored), B19200);
        EXPECT_EQ(Bytes(restored.c_cc, restored.c_cc + NCCS),
                  Bytes(previous.c_cc, previous.c_cc + NCCS));
    }
}

// Configure saves settings and this Close puts them back. The second Open has no Configure, so its
// Close must leave the 4800 set in between.
TEST_F(SerialportTest, ClosesWithoutApplyingSettingsItDidNotSave) {
    OpenConfigured();
    port.Close();

    termios changed = pty.Settings();
    ::cfsetispeed(&changed, B4800);
    ::cfsetospeed(&changed, B4800);
    pty.SetSettings(changed);

    ASSERT_EQ(port.Open(u"COM3"), 1);
    port.Close();
    const termios after = pty.Settings();
    EXPECT_EQ(::cfgetospeed(&after), B4800) << "settings of an earlier open were put back";
}

TEST_F(SerialportTest, ReadsExactlyTheRequestedCount) {
    OpenConfigured();
    // Ten bytes are queued. Read(4) takes four and leaves six for the next Read, and the buffer
    // past the count stays 0.
    pty.Send({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});
    ASSERT_EQ(port.Read(4), 4u);
    EXPECT_EQ(Received(port, 4), (Bytes{0x01, 0x02, 0x03, 0x04})) << HexOf(Received(port, 4));
    EXPECT_TRUE(ZeroFrom(port, 4));
    ASSERT_EQ(port.Read(6), 6u);
    EXPECT_EQ(Received(port, 6), (Bytes{0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}))
        << HexOf(Received(port, 6));

    // A reply that is still on its way when the read starts, in two pieces.
    const Bytes command = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80};
    // The device thread answers only once the whole command has arrived. On a mismatch it sends
    // nothing, and the Read below times out.
    std::thread device([&] {
        const Bytes got = pty.Receive(command.size(), 5000);
        if (got != command)
            return;
        pty.Send({0xA1, 0xA2, 0xA3});
        pty.Send({0xA4, 0xA5});
    });
    ASSERT_EQ(port.Write(command.data(), command.size()), command.size());
    // Read(5) may start before the reply exists and must join the 3-byte and 2-byte pieces.
    const std::uint32_t got = port.Read(5);
    device.join();
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(Received(port, 5), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5})) << HexOf(Received(port, 5));
}

TEST_F(SerialportTest, ShortReplyTimesOutAndIsDiscarded) {
    OpenConfigured();
    // Eight non-zero bytes fill the start of rxBuffer, so any stale leftover would show.
    pty.Send({'P', 'R', 'E', 'V', 'I', 'O', 'U', 'S'});
    ASSERT_EQ(port.Read(8), 8u);

    // Five bytes arrive for an 8-byte read. Read waits at least kReadLimitMs, returns 0 with
    // TimedOut, and indexes 5 to 7, which held OUS, must be 0.
    pty.Send({0x0D, 0x0A, 0x10, 0x00, 0xF0});
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(8), 0u);
    EXPECT_GE(MillisecondsSince(start), CSerialport::kReadLimitMs);
    EXPECT_EQ(port.LastFailure(), SerialFailure::TimedOut);
    EXPECT_TRUE(ZeroFrom(port, 5))
        << "bytes of the previous reply survived: " << HexOf(port.rxBuffer, 8);

    // Had the five late bytes stayed queued, rxBuffer[0] would hold 0x0D instead of 0x42.
    pty.Send({0x42});
    ASSERT_EQ(port.Read(1), 1u) << "the late bytes were not purged";
    EXPECT_EQ(port.rxBuffer[0], 0x42) << HexOf(port.rxBuffer, 6);
}

TEST_F(SerialportTest, ReceiveBufferIsZeroedByEveryReadItAccepts) {
    OpenConfigured();
    pty.Send({'A', 'B', 'C', 'D'});
    ASSERT_EQ(port.Read(4), 4u);

    // 513 is one more than the buffer holds (512, as the full read below shows). The read is
    // Refused and rxBuffer stays as it was.
    EXPECT_EQ(port.Read(513), 0u);
    EXPECT_EQ(port.LastFailure(), SerialFailure::Refused);
    EXPECT_EQ(Received(port, 4), (Bytes{'A', 'B', 'C', 'D'})) << HexOf(Received(port, 4));

    // A zero-count read is accepted with no failure, and it clears the whole buffer.
    EXPECT_EQ(port.Read(0), 0u);
    EXPECT_EQ(port.LastFailure(), SerialFailure::None);
    EXPECT_TRUE(ZeroFrom(port, 0));

    // A full buffer of a varying pattern makes shifted or lost bytes show in the comparison.
    Bytes full(CSerialport::kRxBufferSize);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<std::uint8_t>(i * 7 + 1);
    pty.Send(full);
    ASSERT_EQ(port.Read(512), 512u);
    EXPECT_EQ(Received(port, 512), full);
}

TEST_F(SerialportTest, FlowControlBytesPassBothWays) {
    // The slave starts with software flow control on. Unless Configure clears it, the pty would
    // treat the 0x11 and 0x13 bytes (XON and XOFF) as flow control instead of data.
    termios previous = pty.Settings();
    previous.c_iflag |= IXON | IXOFF | IXANY;
    pty.SetSettings(previous);
    OpenConfigured();

    const Bytes frame = {0x0D, 0x0A, 0x11, 0x13, 0x11, 0x13, 0x13, 0x11, 0x00, 0xFF};
    ASSERT_EQ(port.Write(frame.data(), frame.size()), frame.size());
    const Bytes atDevice = pty.Receive(frame.size(), 2000);
    EXPECT_EQ(atDevice, frame) << "device got " << HexOf(atDevice);

    pty.Send(frame);
    ASSERT_EQ(port.Read(frame.size()), frame.size());
    EXPECT_EQ(Received(port, frame.size()), frame) << HexOf(Received(port, frame.size()));
}

TEST_F(SerialportTest, PortThatVanishesMidReadFailsAtOnce) {
    OpenConfigured();
    std::uint32_t got = 99;
    // got starts at 99 so that a Read that never ran is not mistaken for a 0 result.
    std::thread reader([&] { got = port.Read(7); });
    pty.Send({0x0D, 0x0A, 0x01});
    // Three of seven bytes arrive, then the master closes. The reader must return 0 with PortGone
    // instead of waiting out its limit.
    pty.CloseMaster();
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(port.LastFailure(), SerialFailure::PortGone);

    const Bytes frame = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80};
    // After the hangup, a write fails the same way.
    EXPECT_EQ(port.Write(frame.data(), frame.size()), 0u);
    EXPECT_EQ(port.LastFailure(), SerialFailure::PortGone);
}

TEST_F(SerialportTest, WriteTheDeviceNeverTakesGivesUpAndDiscardsIt) {
    OpenConfigured();
    // Sends 256 KiB while nothing reads the master.
    const Bytes flood(1 << 18, 0x55);
    const auto start = Clock::now();
    EXPECT_EQ(port.Write(flood.data(), flood.size()), 0u);
    // The bound is the sum of kPendingWritePauseMs and kWriteLimitMs, so Write must wait out both
    // before it gives up.
    EXPECT_GE(MillisecondsSince(start),
              CSerialport::kPendingWritePauseMs + CSerialport::kWriteLimitMs);
    EXPECT_EQ(port.LastFailure(), SerialFailure::TimedOut);
    // Drains for 200 ms to see how much of the flood still reached the device.
    const Bytes late = pty.Receive(flood.size(), 200);
    // What already sits in the device side's own 4 KiB line buffer is out of
    // reach of any flush; everything queued behind it must be gone.
    EXPECT_LE(late.size(), 4096u) << "the queued rest still went out";
}

TEST_F(SerialportTest, PendingWriteCompletesWhenTheDeviceCatchesUp) {
    OpenConfigured();
    // 251 divides no power of two, so a chunk that is dropped or repeated changes the bytes after
    // it.
    Bytes flood(1 << 18);
    for (std::size_t i = 0; i < flood.size(); ++i)
        flood[i] = static_cast<std::uint8_t>(i % 251);
    Bytes atDevice;
    // The device reads for up to 10 s while Write runs, so Write must return the full size once
    // the reader keeps up.
    std::thread device([&] { atDevice = pty.Receive(flood.size(), 10000); });
    EXPECT_EQ(port.Write(flood.data(), flood.size()), flood.size());
    device.join();
    EXPECT_EQ(atDevice.size(), flood.size());
    EXPECT_TRUE(atDevice == flood);
}

} // namespace

namespace {

TEST_F(SerialportTest, PortWhoseDriverRefusesLowLatencyStillWorks) {
    // A pseudo-terminal has no serial driver settings at all.
    serial_struct settings{};
    // errno is checked right after the failed ioctl, before any other call can change it.
    ASSERT_EQ(::ioctl(pty.Slave(), TIOCGSERIAL, &settings), -1);
    ASSERT_EQ(errno, ENOTTY);
    LowLatency lowLatency;
    // Request reports false for the pty, so the opens below go through a port whose driver refuses
    // low latency.
    EXPECT_FALSE(lowLatency.Request(pty.Slave()));

    // Runs two open-close rounds, so the port must also work on an open after the first refusal.
    for (int round = 0; round < 2; ++round) {
        OpenConfigured();
        const Bytes command = {0x11, 0x13, 0x42};
        ASSERT_EQ(port.Write(command.data(), command.size()), command.size());
        EXPECT_EQ(pty.Receive(command.size(), 5000), command);
        pty.Send({0xA5, 0x5A});
        ASSERT_EQ(port.Read(2), 2u);
        EXPECT_EQ(Received(port, 2), (Bytes{0xA5, 0x5A})) << HexOf(Received(port, 2));
        port.Close();
    }
}

// The entry of this test's device among the ports that would not open.
std::optional<PortOpenFailure> FailureOf(const std::string &devicePath) {
    // Returns the first entry whose devicePath matches, or nullopt when none does.
    for (const PortOpenFailure &failure : PortsThatWouldNotOpen())
        if (failure.devicePath == devicePath)
            return failure;
    return std::nullopt;
}

TEST_F(SerialportTest, PortsThatExistButWouldNotOpenKeepTheirReason) {
    testsupport::WriteFile(dir / "COM8", "not a terminal");
    const std::string com3 = (dir / "COM3").string();
    const std::string com8 = (dir / "COM8").string();
    // port holds COM3, so other meets three failures: COM3 busy, COM8 a plain file and COM7
    // absent.
    ASSERT_EQ(port.Open(u"COM3"), 1);

    CSerialport other;
    for (const char16_t *name : {u"COM3", u"COM8", u"COM7"})
        EXPECT_EQ(other.Open(name), 0);
    // COM3's entry keeps the COM name and the busy reason. Its text names this process by pid,
    // because this process holds the port.
    const std::optional<PortOpenFailure> busy = FailureOf(com3);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->portName, "COM3");
    EXPECT_EQ(busy->why, SerialFailure::InUse);
    // This process holds the port (and the fixture's own slave descriptor).
    EXPECT_EQ(OpenFailureText(busy->why, com3),
              "busy: held by serialport_test (pid " + std::to_string(::getpid()) + ")");
    const std::optional<PortOpenFailure> file = FailureOf(com8);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(OpenFailureText(file->why, com8), "not a tty (no serial port behind it)");
    // A port that does not exist gets no entry.
    EXPECT_FALSE(FailureOf((dir / "COM7").string()).has_value()) << "what is not there is absent";

    port.Close();
    // A successful open of COM3 drops its entry. Once COM8's file is removed, the next failed open
    // drops that entry as well.
    EXPECT_EQ(other.Open(u"COM3"), 1);
    EXPECT_FALSE(FailureOf(com3).has_value()) << "an open that succeeds clears the reason";
    ::unlink(com8.c_str());
    EXPECT_EQ(other.Open(u"COM8"), 0);
    EXPECT_FALSE(FailureOf(com8).has_value()) << "a port that went away is no longer reported";
}

TEST(OpenFailureTexts, SayWhyAndWhatToDo) {
    const struct {
        SerialFailure why;
        const char *text;
    } cases[] = {
        {SerialFailure::NoSuchPort, "no such device"},
        {SerialFailure::NotSerial, "not a tty (no serial port behind it)"},
        {SerialFailure::InUse, "busy: another program holds it"}, // nobody to be seen
        {SerialFailure::NoPermission,
         "permission denied: the user must be in the group dialout (sudo usermod -aG dialout "
         "$USER, then log in again)"},
        {SerialFailure::OpenFailed, "the device refused to open"},
    };
    // The path has no holder to find, so InUse gives the generic busy text.
    for (const auto &c : cases)
        EXPECT_EQ(OpenFailureText(c.why, "/nonexistent/ttyUSB9"), c.text);
}

} // namespace
