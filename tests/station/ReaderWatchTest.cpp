#include "station/ReaderWatch.h"
#include "sim/pcsc/PcscSimulator.h"
#include "sim/pcsc/PrivatePcscd.h"
#include "tests/support/PcscStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using Change = ReaderEvent::Change;

// What a watch told, taken one by one as it arrives.
class Events {
  public:
    ReaderEventSink Sink() {
        return [this](const ReaderEvent &e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // "+NAME" for an arrival, "-NAME" for a departure; "" when none came in time.
    std::string Next(std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [this] { return !events_.empty(); }))
            return "";
        const ReaderEvent e = events_.front();
        events_.pop_front();
        return (e.change == Change::Arrived ? "+" : "-") + e.place.name;
    }
    std::size_t Pending() {
        std::lock_guard lock(mu_);
        return events_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ReaderEvent> events_;
};

TEST(ReaderLists, DeparturesThenArrivals) {
    struct Case {
        std::vector<std::string> before, after;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{"A 00 00"}, {"A 00 00"}, {}},
        {{}, {"A 00 00", "B 00 00"}, {"+A 00 00", "+B 00 00"}},
        {{"A 00 00", "B 00 00"}, {"B 00 00"}, {"-A 00 00"}},
        {{"A 00 00"}, {"B 00 00"}, {"-A 00 00", "+B 00 00"}},
        {{"A 00 00", "B 00 00"}, {"B 00 00", "A 00 00"}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> told;
        for (const ReaderEvent &e : CompareReaderLists(ReaderRoad::Pcsc, c.before, c.after, {}))
            told.push_back((e.change == Change::Arrived ? "+" : "-") + e.place.name);
        EXPECT_EQ(told, c.told);
    }
}

TEST(ReaderLists, ComNameOfADeviceComesFromThePortMap) {
    const std::map<unsigned long, std::string> map = {
        {3, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"}, {7, "/dev/ttyACM0"}};
    struct Case {
        std::string node;
        std::vector<std::string> links;
        std::string com;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"}, "COM3"},
        {"/dev/ttyACM0", {}, "COM7"},
        {"/dev/ttyUSB1", {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B2-if00-port0"}, ""},
        {"/dev/ttyS0", {}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ComNameOfDevice(map, c.node, c.links), c.com) << c.node;
}

// Under COM_PORT_DIR the directory is the list of ports.
TEST(SerialWatch, ComNamesAppearingAndVanishingInComPortDir) {
    testsupport::TempDir dir("watch");
    std::filesystem::create_symlink("/dev/null", dir / "COM1");
    setenv("COM_PORT_DIR", dir.Path().c_str(), 1);
    Events events;
    auto watch = MakeSerialWatch();
    std::string why;
    ASSERT_TRUE(watch->Start(events.Sink(), &why)) << why;
    EXPECT_EQ(watch->Known(), std::vector<std::string>{"COM1"});

    std::filesystem::create_symlink("/dev/null", dir / "com12");
    EXPECT_EQ(events.Next(), "+COM12");
    testsupport::WriteFile(dir / "README", "not a port");
    std::filesystem::remove(dir / "COM1");
    EXPECT_EQ(events.Next(), "-COM1");
    std::filesystem::rename(dir / "com12", dir / "COM13");
    EXPECT_EQ(events.Next(), "-COM12");
    EXPECT_EQ(events.Next(), "+COM13");
    watch->Stop();
    std::filesystem::remove(dir / "COM13");
    EXPECT_EQ(events.Pending(), 0u);
    unsetenv("COM_PORT_DIR");
}

// Without COM_PORT_DIR the port map names the ports; those whose device is
// there are present when the watch starts (udev tells what comes after).
TEST(SerialWatch, WithoutComPortDirThePortMapNamesThePortsThere) {
    testsupport::TempDir config("watch-config");
    std::filesystem::create_directories(config / "reader-kit");
    testsupport::WriteFile(config / "reader-kit/com-ports",
                           "COM5 " + (config / "adapter").string() + "\nCOM6 " +
                               (config / "gone").string() + "\n");
    testsupport::WriteFile(config / "adapter", "");
    unsetenv("COM_PORT_DIR");
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    Events events;
    auto watch = MakeSerialWatch();
    std::string why;
    if (!watch->Start(events.Sink(), &why))
        GTEST_SKIP() << "no udev monitor here: " << why;
    EXPECT_EQ(watch->Known(), std::vector<std::string>{"COM5"});
    watch->Stop();
    unsetenv("XDG_CONFIG_HOME");
}

// The simulated station's way to plug a PC/SC reader: pcscd restarted on
// its socket with another set of readers. A reader on both sides of a
// restart neither leaves nor arrives.
class PcscWatchTest : public testing::TestWithParam<bool> {
  protected:
    // libpcsclite keeps the first socket path it reads: one pcscd directory
    // for the whole suite.
    static void SetUpTestSuite() { pcscdDir_ = new testsupport::TempDir("pcscwatch"); }
    static void TearDownTestSuite() { delete pcscdDir_; }
    static testsupport::TempDir *pcscdDir_;
};

testsupport::TempDir *PcscWatchTest::pcscdDir_ = nullptr;

TEST_P(PcscWatchTest, ReadersComeAndGoAcrossPcscdRestarts) {
    testsupport::TempDir dir("pcscwatch");
    pcscsim::Simulator sim(dir.Path(), {pcscsim::NfcUsbReader("NFC USB Reader 00000000"),
                                        pcscsim::VarnexUsbReader("Varnex Series USB Reader")});
    std::string why;
    ASSERT_TRUE(sim.Start(&why)) << why;
    pcscsim::PrivatePcscd pcscd(pcscdDir_->Path());
    setenv("PCSCLITE_CSOCK_NAME", pcscd.SocketPath().c_str(), 1);
    const auto serve = [&](std::vector<std::size_t> readers) {
        pcscd.Stop();
        ASSERT_TRUE(pcscd.Start(sim, testsupport::IfdSimDriverPath(), &why, &readers))
            << why << pcscd.Log();
    };
    serve({0});
    std::vector<std::string> names;
    ASSERT_TRUE(pcscsim::WaitForReaders({"NFC USB Reader 00000000"}, &names, 10s, &why)) << why;

    Events events;
    auto watch = MakePcscWatch(GetParam());
    ASSERT_TRUE(watch->Start(events.Sink(), &why)) << why;
    EXPECT_EQ(watch->Known(), names);

    // pcscd numbers the readers of one driver from 00 in the order it
    // serves them; the sequence keeps every reader's number.
    serve({0, 1});
    EXPECT_EQ(events.Next(), "+Varnex Series USB Reader 01 00");
    serve({0});
    EXPECT_EQ(events.Next(), "-Varnex Series USB Reader 01 00");
    // Gone for good: its readers leave once it has stayed away.
    pcscd.Stop();
    EXPECT_EQ(events.Next(), "-NFC USB Reader 00000000 00 00");
    serve({1});
    EXPECT_EQ(events.Next(), "+Varnex Series USB Reader 00 00");
    watch->Stop();
    EXPECT_EQ(events.Pending(), 0u);
    pcscd.Stop();
    sim.Stop();
}

INSTANTIATE_TEST_SUITE_P(PnpAndFallback, PcscWatchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "Notification" : "KnownReaders";
                         });

} // namespace
