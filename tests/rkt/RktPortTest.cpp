/*
 * Exercises CRktPort on a pseudo-terminal that the fixture publishes as COM7 through COM_PORT_DIR,
 * together with readReply and sendChunked from the serial download. The test plays the reader on
 * the master side and looks at the line through its own slave descriptor. It checks the termios
 * settings after Configure and Close, the timing of Read against its limit, the discarding of
 * input on Write, and the acknowledge of each piece of a chunked frame. A port is opened by name
 * before Configure, and each Read leaves its bytes in the port's rxBuffer.
 */
#include "rkt/RktPort.h"
#include "readers/VarnexFrame.h"
#include "rkt/SerialDownload.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One pseudo-terminal published as $COM_PORT_DIR/COM7. The test plays the
// reader on the master and keeps a slave descriptor of its own, opened before
// the port, to look at the line's settings and queue.
class RktPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // The master is non-blocking so that a read or write on it never stalls the test;
        // ReaderReceives waits with poll instead.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // ttyname gives the slave's device path, and this link in the temporary directory is the
        // name the port looks up.
        std::filesystem::create_symlink(ttyname(slave), dir / "COM7");
        setenv("COM_PORT_DIR", dir.Path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("COM_PORT_DIR");
        close(master);
        close(slave);
    }

    // Reads the settings through the test's own slave descriptor, so it works whether or not the
    // port is open.
    termios SlaveSettings() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    void ReaderSends(const std::string &bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Waits until what the reader sent is in the line's input queue.
    void AwaitInput() {
        pollfd pfd{slave, POLLIN, 0};
        // Waits at most two seconds. A timeout fails the assertion instead of letting a later
        // Write race bytes still in transit.
        ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    }
    // Collects up to count bytes and never reads more than are still wanted, so later pieces stay
    // queued. It returns short when nothing arrives within two seconds or when the master reports
    // end or error.
    std::string ReaderReceives(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 2000) != 1)
                break;
            char buf[512];
            ssize_t n = read(master, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.append(buf, std::size_t(n));
        }
        return got;
    }

    testsupport::TempDir dir{"rkt-port"};
    int master = -1, slave = -1;
};

// The slave is first given flow control, parity and 4800 baud. This shows that Configure clears
// these settings instead of inheriting them, and that Close brings back exactly these.
TEST_F(RktPortTest, ConfigureBuildsEightNOneFromZeroAndCloseRestores) {
    termios before = SlaveSettings();
    before.c_iflag |= IXON | IXOFF;
    before.c_cflag |= CRTSCTS | PARENB;
    cfsetspeed(&before, B4800);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    before = SlaveSettings();

    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(115200));
    const termios applied = SlaveSettings();
    EXPECT_EQ(cfgetospeed(&applied), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&applied), speed_t(B115200));
    EXPECT_EQ(applied.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(applied.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(applied.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(applied.c_oflag & OPOST, 0u);

    // Close must restore the settings saved before Configure; only the flags and the output speed
    // are compared.
    port.Close();
    const termios after = SlaveSettings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
}

// Port names match regardless of case. A name with no entry under COM_PORT_DIR, even one not
// starting with COM, gives NoSuchPort, and DevicePath still reports where the port looked. A
// second port on the same line gets InUse while the first holds it.
TEST_F(RktPortTest, OpenAndConfigureRefusals) {
    CRktPort port;
    EXPECT_FALSE(port.Open("COM8")) << "no such entry";
    EXPECT_EQ(port.OpenFailure(), SerialFailure::NoSuchPort);
    EXPECT_EQ(port.DevicePath(), (dir / "COM8").string());
    EXPECT_FALSE(port.Open("LPT1"));
    EXPECT_EQ(port.OpenFailure(), SerialFailure::NoSuchPort);
    ASSERT_TRUE(port.Open("com7"));
    CRktPort second;
    EXPECT_FALSE(second.Open("COM7")) << "the port is held exclusively";
    EXPECT_EQ(second.OpenFailure(), SerialFailure::InUse);
    EXPECT_EQ(second.DevicePath(), (dir / "COM7").string());
    // Configure refuses a rate that has no termios speed constant, and it refuses zero.
    EXPECT_FALSE(port.Configure(12345)) << "a rate the line cannot take";
    EXPECT_FALSE(port.Configure(0));
}

// Configure is called again and again on one open port, and each call replaces the speed with the
// constant matching the table row.
TEST_F(RktPortTest, EveryRateTermiosCanSetIsApplied) {
    const struct {
        std::int32_t baud;
        speed_t speed;
    } cases[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                 {150, B150},       {200, B200},       {300, B300},       {600, B600},
                 {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                 {576000, B576000}, {921600, B921600}};
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    for (const auto &c : cases) {
        ASSERT_TRUE(port.Configure(c.baud)) << c.baud;
        const termios applied = SlaveSettings();
        EXPECT_EQ(cfgetospeed(&applied), c.speed) << c.baud;
    }
}

TEST_F(RktPortTest, ReadReturnsWhatArrivedWhenTheLimitExpires) {
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(9600));
    // Limits are in milliseconds. Read waits out the whole 300 ms when fewer bytes than asked have
    // arrived, then returns the count it has.
    port.SetReadLimit(300);
    ReaderSends("\x0D\x0A\x01");
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(7), 3u);
    EXPECT_GE(Clock::now() - start, 300ms) << "returned before its limit";
    // The byte behind what arrived reads as zero, shown by the 00 after the three bytes.
    EXPECT_EQ(testsupport::Hex(std::string(reinterpret_cast<char *>(port.rxBuffer), 4)),
              "0D 0A 01 00");

    port.SetReadLimit(2000);
    ReaderSends("ABCDEFG");
    // EFG stays queued on the line after this four-byte read.
    EXPECT_EQ(port.Read(4), 4u) << "a full count returns at once";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(port.rxBuffer)), "ABCD");
    // A count above the buffer's capacity is answered with 0.
    EXPECT_EQ(port.Read(513), 0u) << "more than the receive buffer holds";
}

TEST_F(RktPortTest, WriteDiscardsWhatTheReaderSentBefore) {
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(9600));
    ReaderSends("stale");
    // Waiting until the stale bytes are in the slave's queue gives the discard in Write something
    // to drop. Without this wait they could land after the write and be read as the reply.
    AwaitInput();
    const std::uint8_t command[] = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80};
    ASSERT_EQ(port.Write(command, sizeof command), sizeof command);
    EXPECT_EQ(testsupport::Hex(ReaderReceives(7)), "0D 0A 01 00 FF 80 80");
    ReaderSends("fresh");
    port.SetReadLimit(500);
    // Only the five bytes sent after the write come back within the 500 ms limit.
    EXPECT_EQ(port.Read(10), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(port.rxBuffer)), "fresh");
}

TEST_F(RktPortTest, ReadOfAVanishedPortFailsAtOnce) {
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(9600));
    // Closing the master hangs up the line, and Read must notice this instead of waiting out the
    // 60-second limit.
    close(master);
    master = -1;
    port.SetReadLimit(60000);
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(7), 0u);
    EXPECT_LT(Clock::now() - start, 30s) << "waited out the limit on a port that is gone";
}

// The reader side of sendChunked: every piece is acknowledged before the
// next one goes, and a missing acknowledge stops the frame.
TEST_F(RktPortTest, SendChunkedWaitsForEachAcknowledge) {
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(9600));
    // The 265 bytes go out as 16 pieces of 16 and a last piece of 9, 17 pieces in all. Each byte
    // holds its own index, so both order and content can be checked.
    std::vector<std::uint8_t> frame(265);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = std::uint8_t(i);
    const std::string ack(varnex::kAckFrame.begin(), varnex::kAckFrame.end());

    struct Case {
        unsigned acknowledged; // pieces the reader acknowledges
        bool sent;
    } cases[] = {{17, true}, {3, false}, {0, false}};
    for (const auto &c : cases) {
        std::string received;
        std::thread reader([&] {
            for (unsigned piece = 0; piece < 17; ++piece) {
                // The reader stops after a piece that never came, or after the first piece it
                // leaves unacknowledged.
                const std::string got = ReaderReceives(piece < 16 ? 16 : 9);
                received += got;
                if (got.empty() || piece >= c.acknowledged)
                    return;
                ReaderSends(ack);
            }
        });
        EXPECT_EQ(sendChunked(port, frame), c.sent) << c.acknowledged;
        // Joined before received is read, because the thread writes to it.
        reader.join();
        // sendChunked sends one piece past the last acknowledged one. Three acknowledges give 4 ×
        // 16 = 64 bytes, none gives 16, and 17 cover all 265.
        const std::size_t expected = std::min<std::size_t>(265, (c.acknowledged + 1) * 16);
        EXPECT_EQ(received.size(), expected) << c.acknowledged;
        EXPECT_EQ(received, std::string(frame.begin(), frame.begin() + expected));
    }
}

TEST_F(RktPortTest, ReplyKinds) {
    CRktPort port;
    ASSERT_TRUE(port.Open("COM7"));
    ASSERT_TRUE(port.Configure(9600));
    // Each frame literal is split where a hex escape would otherwise swallow the letters that
    // follow it, as with "\x00" before "ABC". Each also carries an explicit length, because its
    // NUL bytes would end a plain C string. A complete frame and the same frame cut after two data
    // bytes both report length 4, and an empty line is Missing.
    struct Case {
        std::string bytes;
        ReplyStatus status;
        std::size_t length;
    } cases[] = {
        {std::string("\x0D\x0A\x04\x00\xFC\x00"
                     "ABC\x3A",
                     10),
         ReplyStatus::Complete, 4},
        {std::string("\x0D\x0A\x04\x00\xFC\x00"
                     "AB",
                     8),
         ReplyStatus::Short, 4},
        {std::string("\x0D\x0A\x01\x00\xFF\x01\xFF", 7), ReplyStatus::Refused, 0},
        {std::string("\x0D\x0A\x01\x00\xFE\x00\xFF", 7), ReplyStatus::Missing, 0},
        {"", ReplyStatus::Missing, 0},
    };
    for (const auto &c : cases) {
        // Each case starts from an empty line: a write discards leftovers.
        const std::uint8_t nothing[1] = {0};
        // Zero bytes are enough, because the discard happens even when nothing is sent.
        port.Write(nothing, 0);
        ReaderSends(c.bytes);
        port.SetReadLimit(300);
        const Reply reply = readReply(port);
        EXPECT_EQ(int(reply.status), int(c.status)) << testsupport::Hex(c.bytes);
        EXPECT_EQ(reply.length, c.length) << testsupport::Hex(c.bytes);
        if (reply.status == ReplyStatus::Missing) {
            EXPECT_EQ(port.rxBuffer[0], 0) << "a missing reply reads as zeros";
        }
    }
}

} // namespace
