/*
 * Exercises the test-support station that publishes simulated serial readers as COMn symlinks to
 * pseudo-terminals inside a directory it announces through COM_PORT_DIR. Each test adds readers to
 * a station, opens their ports with RawClient, sends raw bytes, and checks what each reader
 * answered or recorded. The first test also checks that leaving the station's scope removes the
 * directory, restores the earlier COM_PORT_DIR, and leaves no extra descriptor or thread behind.
 */
#include "tests/support/SerialStation.h"
#include "tests/sim/SerialRawClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace serialsimtest;
namespace fs = std::filesystem;

// Counts a directory's entries. On /proc/self/fd and /proc/self/task this gives the numbers of
// open descriptors and threads. Any descriptor the iterator itself holds appears in both
// measurements alike.
std::size_t Entries(const fs::path &dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(SerialStation, PublishesPortsAndLeavesNothingBehind) {
    // A prior value is set so the test can tell that the station overrides the variable and later
    // puts this value back, rather than only unsetting it.
    setenv("COM_PORT_DIR", "/before", 1);
    // Measured before the station exists, so a descriptor or thread the station fails to release
    // shows up as a difference once its scope closes.
    std::size_t fds = Entries("/proc/self/fd");
    std::size_t threads = Entries("/proc/self/task");
    fs::path dir;
    {
        testsupport::SerialStation station;
        dir = station.PortDir();
        EXPECT_EQ(std::getenv("COM_PORT_DIR"), dir.string());
        station.AddVarnex(1, 9600);
        station.AddSilentPort(4);
        EXPECT_EQ(station.PortPath(4), dir / "COM4");
        EXPECT_TRUE(fs::is_symlink(dir / "COM1"));
        EXPECT_TRUE(fs::read_symlink(dir / "COM4").string().starts_with("/dev/pts/"));
        // COM1 already holds the Varnex reader, so a second reader on it throws. COM2 was never
        // added, so asking for its reader throws out_of_range.
        EXPECT_THROW(station.AddNfc(1, 9600), std::invalid_argument);
        EXPECT_THROW(station.Reader(2), std::out_of_range);
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_STREQ(std::getenv("COM_PORT_DIR"), "/before");
    EXPECT_EQ(Entries("/proc/self/fd"), fds);
    EXPECT_EQ(Entries("/proc/self/task"), threads);
    unsetenv("COM_PORT_DIR");
}

TEST(SerialStation, ServesEveryFamilyAtOnce) {
    testsupport::SerialStation station;
    station.AddVarnex(1, 9600);
    station.AddNfc(2, 115200);
    station.AddLegic(3);
    auto &silent = station.AddSilentPort(4);

    RawClient varnex(station.PortPath(1), 9600);
    RawClient nfc(station.PortPath(2), 115200);
    // AddLegic was given no rate, and the client talks to it at 115200.
    RawClient legic(station.PortPath(3), 115200);
    RawClient none(station.PortPath(4), 9600);
    varnex.Send(Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80}));
    nfc.Send("0asn");
    legic.Send(Bytes({0x04, 0x0A, 0x00, 0xA7, 0x22}));
    none.Send("0av");
    EXPECT_EQ(varnex.Receive(7 + 111, milliseconds(1000)).size(), 118u);
    EXPECT_EQ(nfc.Receive(18, milliseconds(1000)), "FF0000081A2B3C4D\r\n");
    EXPECT_EQ(legic.Receive(16, milliseconds(1000)).size(), 16u);
    // The silent port answers nothing, but it still records the bytes it heard.
    EXPECT_EQ(none.Silence(), "");
    EXPECT_EQ(silent.Received(), "0av");
}

TEST(SerialStation, RecordsTheRateOfWhatItReceived) {
    testsupport::SerialStation station;
    auto &silent = station.AddSilentPort(4);
    std::size_t sent = 0;
    for (unsigned rate : {9600u, 9600u, 115200u}) {
        RawClient client(station.PortPath(4), rate);
        client.Send("0av");
        // sent is a running total (3, 6, 9) because WaitForReceived waits for everything recorded
        // on the port so far, not only this client's bytes.
        sent += 3;
        ASSERT_TRUE(silent.WaitForReceived(sent, milliseconds(5000)));
    }
    // Consecutive pieces heard at the same rate merge into one entry, so the two 9600 sends become
    // "0av0av".
    const std::vector<serialsim::ReceivedPiece> expected = {{9600, "0av0av"}, {115200, "0av"}};
    EXPECT_EQ(silent.ReceivedByRate(), expected);
    silent.ClearRecord();
    EXPECT_TRUE(silent.ReceivedByRate().empty());
}

TEST(SerialStation, LineKeepsTheSettingsBetweenOpens) {
    testsupport::SerialStation station;
    auto &reader = station.AddVarnex(1, 9600);
    // Before any program touched it the line is raw, at no reader's rate.
    termios initial = reader.PortSettings();
    EXPECT_EQ(cfgetospeed(&initial), B38400);
    EXPECT_EQ(initial.c_iflag & IXON, 0u);
    { RawClient client(station.PortPath(1), 115200); }
    termios after = reader.PortSettings();
    // Closing the client does not reset the line. The rate it set stays visible through the
    // reader.
    EXPECT_EQ(cfgetospeed(&after), B115200);

    // "Settings from before" for a program to save and restore.
    termios xon = reader.PortSettings();
    xon.c_iflag |= IXON | IXOFF;
    reader.SetPortSettings(xon);
    EXPECT_EQ(reader.PortSettings().c_iflag & (IXON | IXOFF), IXON | IXOFF);
}

} // namespace
