/*
 * Drives the USB driver client library against simulated readers that listen on sockets under a
 * temporary driver directory named by READER_DRIVER_DIR. The UsbDriver fixture points that
 * variable at its own directory, creates SimUsbReader instances on demand and releases its
 * DeviceTable on teardown. A test therefore only has to start readers, call DiscoverReader and
 * then issue requests on the handle stored in the table. Table-driven tests cover the root and
 * reply limit taken from the environment, discovery across the loader and application classes, and
 * failure reasons. The DriverCall tests skip discovery and feed DeviceIoControl canned replies
 * over a socketpair.
 */
#include "rkt/usb/DeviceInterface.h"
#include "rkt/usb/DriverFrame.h"
#include "rkt/usb/UsbControl.h"
#include "rkt/usb/UsbDiscovery.h"
#include "sim/usb/SimUsbReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rktusb;
using testsupport::Hex;
using usbsim::InterfaceClass;
using usbsim::SimUsbReader;

namespace {

using namespace std::chrono_literals;

// The simulated reader reports these eight bytes as its hardware version, and the tests expect
// QueryHardwareVersion to hand them back unchanged as the text "HW-V2.01".
const usbsim::HardwareVersion kVersion = {'H', 'W', '-', 'V', '2', '.', '0', '1'};

// Wraps exactly n raw bytes as a string, keeping any zero bytes, so fixed-size version and output
// buffers can be compared with a literal.
std::string Text(const std::uint8_t *p, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

class UsbDriver : public ::testing::Test {
  protected:
    // Each test starts with the driver root at its private temporary directory; tests that build
    // their own station override it again, and TearDown removes the variable so the setting does
    // not carry into later tests.
    void SetUp() override { setenv("READER_DRIVER_DIR", root.Path().c_str(), 1); }
    void TearDown() override {
        // Releases the handles discovery stored in the fixture's table; tests that discover into a
        // local table release that one themselves.
        ReleaseDeviceTable(table);
        unsetenv("READER_DRIVER_DIR");
        // Some tests shorten the reply limit; unsetting it here restores the thirty-second default
        // for the next test.
        unsetenv("RKT_DRIVER_TIMEOUT_MS");
    }

    // The vector owns the readers, so they stay alive and their sockets stay in place until the
    // fixture is destroyed; the caller still has to Start the returned reader.
    SimUsbReader &Reader(InterfaceClass c, const std::string &name) {
        readers.push_back(std::make_unique<SimUsbReader>(root.Path(), c, kVersion, name));
        return *readers.back();
    }

    testsupport::TempDir root{"rktusb"};
    std::vector<std::unique_ptr<SimUsbReader>> readers;
    DeviceTable table;
};

} // namespace

TEST_F(UsbDriver, RootComesFromTheEnvironmentElseRunReaderDriver) {
    // While the fixture's setting is in place, the root is that directory; once the variable is
    // gone, the fixed default path applies.
    EXPECT_EQ(DriverRoot(), root.Path().string());
    unsetenv("READER_DRIVER_DIR");
    EXPECT_EQ(DriverRoot(), "/run/reader-driver");
}

TEST_F(UsbDriver, ReplyLimitIsThirtySecondsUnlessShortened) {
    struct Case {
        const char *value;
        long long ms;
    };
    // Only a positive value no larger than 30000 shortens the limit: "250" gives 250 ms. An unset
    // variable, zero, a negative value, non-numeric text ("12x") and a larger value ("40000") all
    // give 30000 ms.
    const Case cases[] = {{nullptr, 30000}, {"250", 250},   {"0", 30000},
                          {"-5", 30000},    {"12x", 30000}, {"40000", 30000}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("RKT_DRIVER_TIMEOUT_MS", c.value, 1);
        else
            unsetenv("RKT_DRIVER_TIMEOUT_MS");
        // The streamed text names the failing row, printing "unset" for the row with no value.
        EXPECT_EQ(EffectiveDriverReplyLimit().count(), c.ms) << (c.value ? c.value : "unset");
    }
}

// One station per row: which interfaces exist under which class, and what
// discovery makes of them. Names sort, so "a" is member 0.
TEST_F(UsbDriver, DiscoveryTriesLoaderThenApplicationAndRefusesSeveral) {
    // LiveTwice lists one started reader under a second name, and PlainFile puts an ordinary file,
    // not a socket, where an interface would be.
    enum Kind { Live, Stale, LiveTwice, PlainFile };
    struct Iface {
        InterfaceClass cls;
        const char *name;
        Kind kind;
    };
    struct Case {
        const char *what;
        std::vector<Iface> station;
        Discovery outcome;
        bool downloadMode;
        const char *found; // description of entry 0 on Found
    };
    const auto L = InterfaceClass::Loader;
    const auto A = InterfaceClass::Application;
    // Worked rows: a stale first loader gives NotFound even though a live loader follows it, while
    // a stale second loader is ignored and the first is Found. A reader under each class is taken
    // in download mode.
    const Case cases[] = {
        {"no reader", {}, Discovery::NotFound, false, ""},
        {"loader reader", {{L, "a", Live}}, Discovery::Found, true, "a"},
        {"application reader", {{A, "a", Live}}, Discovery::Found, false, "a"},
        {"two loaders", {{L, "a", Live}, {L, "b", Live}}, Discovery::MultipleReaders, false, ""},
        {"two applications",
         {{A, "a", Live}, {A, "b", Live}},
         Discovery::MultipleReaders,
         false,
         ""},
        {"one reader listed twice", {{L, "a", LiveTwice}}, Discovery::MultipleReaders, false, ""},
        {"one under each class", {{L, "b", Live}, {A, "a", Live}}, Discovery::Found, true, "b"},
        {"stale loader, application next",
         {{L, "a", Stale}, {A, "b", Live}},
         Discovery::Found,
         false,
         "b"},
        {"stale loader first stops the loader class",
         {{L, "a", Stale}, {L, "b", Live}},
         Discovery::NotFound,
         false,
         ""},
        {"stale loader second is not counted",
         {{L, "a", Live}, {L, "b", Stale}},
         Discovery::Found,
         true,
         "a"},
        {"files that are no sockets are no devices",
         {{L, "a", PlainFile}, {A, "b", Live}},
         Discovery::Found,
         false,
         "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per row keeps one row's interfaces out of the next, and it replaces
        // the fixture's root for the rest of this test.
        testsupport::TempDir station("rktusb");
        setenv("READER_DRIVER_DIR", station.Path().c_str(), 1);
        std::vector<std::unique_ptr<SimUsbReader>> sims;
        for (const Iface &i : c.station) {
            if (i.kind == Stale) {
                ASSERT_TRUE(usbsim::CreateStaleInterface(station.Path(), i.cls, i.name));
            } else if (i.kind == PlainFile) {
                std::filesystem::create_directories(station / usbsim::ClassDirectory(i.cls));
                // The file holds one byte of text, so discovery meets an existing entry that is
                // not a socket.
                testsupport::WriteFile(station / usbsim::ClassDirectory(i.cls) / i.name, "x");
            } else {
                sims.push_back(
                    std::make_unique<SimUsbReader>(station.Path(), i.cls, kVersion, i.name));
                if (i.kind == LiveTwice)
                    sims.back()->AlsoListAs(std::string(i.name) + "-again");
                ASSERT_TRUE(sims.back()->Start());
            }
        }
        DeviceTable t;
        // Starting from the opposite of the expected flag means a Found outcome only passes if
        // DiscoverReader actually wrote the flag.
        bool downloadMode = !c.downloadMode;
        Discovery outcome = DiscoverReader(t, downloadMode);
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
        if (outcome == Discovery::Found) {
            EXPECT_EQ(downloadMode, c.downloadMode);
            // On Found, slot 0 holds the opened reader and slot 1 stays invalid.
            EXPECT_NE(t.entry[0].handle, InvalidDeviceHandle);
            EXPECT_STREQ(t.entry[0].description, c.found);
            EXPECT_EQ(t.entry[1].handle, InvalidDeviceHandle);
        }
        if (outcome == Discovery::MultipleReaders) {
            // On MultipleReaders the table still holds the first two interfaces, with the second
            // recorded as member 1.
            EXPECT_NE(t.entry[0].handle, InvalidDeviceHandle);
            EXPECT_NE(t.entry[1].handle, InvalidDeviceHandle);
            EXPECT_EQ(t.entry[1].memberIndex, 1u);
        }
        ReleaseDeviceTable(t);
        // Every started reader must have received no request during discovery.
        for (auto &s : sims)
            EXPECT_TRUE(s->Requests().empty()) << "discovery sends nothing";
    }
}

TEST_F(UsbDriver, EntryRecordsMemberPathAndInstanceOfTheOpenedInterface) {
    ASSERT_TRUE(Reader(InterfaceClass::Application, "Varnex USB 0").Start());
    bool downloadMode = true;
    ASSERT_EQ(DiscoverReader(table, downloadMode), Discovery::Found);

    // The expected path is the root, then the application class directory, then the interface
    // name; stat on it supplies the inode that devInst must equal after truncation to 32 bits.
    const auto path = root / ApplicationInterface / "Varnex USB 0";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const DeviceEntry &e = table.entry[0];
    EXPECT_EQ(e.memberIndex, 0u);
    EXPECT_EQ(e.devInst, static_cast<std::uint32_t>(st.st_ino));
    EXPECT_STREQ(e.description, "Varnex USB 0");
    EXPECT_EQ(std::string(e.devicePath), path.string());
    // An application-class reader clears the flag even though it started true.
    EXPECT_FALSE(downloadMode);
}

TEST_F(UsbDriver, InterfaceDeeperThanASocketAddressStillOpens) {
    std::filesystem::path deep = root.Path();
    // Appends folders until the directory alone is at least 120 characters, so the interface path
    // exceeds the 108-byte path field of a Linux sockaddr_un.
    while (deep.string().size() < 120)
        deep /= "deeper-folder";
    setenv("READER_DRIVER_DIR", deep.c_str(), 1);
    SimUsbReader sim(deep, InterfaceClass::Loader, kVersion, "r");
    ASSERT_TRUE(sim.Start());

    bool downloadMode = false;
    ASSERT_EQ(DiscoverReader(table, downloadMode), Discovery::Found);
    EXPECT_GT(std::string(table.entry[0].devicePath).size(), 108u);
    std::uint8_t version[8] = {};
    // The loader-mode query must still reach the reader through that long path.
    EXPECT_TRUE(QueryHardwareVersion(table.entry[0].handle, true, version));
    EXPECT_EQ(Text(version, 8), "HW-V2.01");
}

TEST_F(UsbDriver, FunctionalQueryReadsTheVersionBehindTheCcidHeader) {
    SimUsbReader &sim = Reader(InterfaceClass::Application, "r");
    ASSERT_TRUE(sim.Start());
    bool downloadMode = true;
    ASSERT_EQ(DiscoverReader(table, downloadMode), Discovery::Found);

    std::uint8_t version[8] = {};
    IoResult r = QueryHardwareVersion(table.entry[0].handle, downloadMode, version);
    ASSERT_TRUE(r) << IoFailureText(r.failure);
    EXPECT_EQ(Text(version, 8), "HW-V2.01");
    // A functional reader's version query takes two transfer requests.
    EXPECT_EQ(sim.Codes(), (std::vector<std::uint32_t>{IOCTL_RKT_TRANSFER, IOCTL_RKT_TRANSFER}));
    // gtest evaluates the streamed message only when the check fails, so indexing element 0
    // happens only when the list is non-empty.
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
}

TEST_F(UsbDriver, ModeSwitchKeepsTheHandleAndMovesTheListing) {
    SimUsbReader &sim = Reader(InterfaceClass::Application, "r");
    ASSERT_TRUE(sim.Start());
    bool downloadMode = true;
    ASSERT_EQ(DiscoverReader(table, downloadMode), Discovery::Found);
    const DeviceHandle h = table.entry[0].handle;

    // After the switch, the same handle is queried in loader mode, so the switch must leave the
    // handle usable.
    ASSERT_TRUE(SwitchToLoader(h));
    std::uint8_t version[8] = {};
    IoResult r = QueryHardwareVersion(h, true, version);
    ASSERT_TRUE(r) << IoFailureText(r.failure);
    EXPECT_EQ(Text(version, 8), "HW-V2.01");

    // A 5376-byte image of 0xFF: 1280 bytes, then a final 4096-byte block that holds "_USB" at
    // offset 244 and ends with " FWVALID".
    std::vector<std::uint8_t> image(5376, 0xFF);
    std::memcpy(image.data() + image.size() - 8, " FWVALID", 8);
    std::memcpy(image.data() + image.size() - 4096 + 244, "_USB", 4);
    ASSERT_TRUE(SendImage(h, image.data(), static_cast<std::uint32_t>(image.size())));
    ASSERT_TRUE(DetachReader(h));
    // The reader must have received the image byte for byte over the single connection that
    // discovery opened.
    EXPECT_EQ(sim.Image(), image);
    EXPECT_TRUE(sim.Detached());
    EXPECT_EQ(sim.ConnectionsAccepted(), 1);
    EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];

    // A fresh discovery now finds the reader under the loader class and reports download mode.
    DeviceTable again;
    bool loader = false;
    EXPECT_EQ(DiscoverReader(again, loader), Discovery::Found);
    EXPECT_TRUE(loader);
    ReleaseDeviceTable(again);
}

TEST_F(UsbDriver, FailuresKeepTheirReason) {
    struct Case {
        const char *what;
        // Each row either refuses or hangs the transfer code; a zero leaves that fault off.
        std::uint32_t refuse, hang; // 0 = none
        IoFailure failure;
    };
    const Case cases[] = {
        {"refused", IOCTL_RKT_TRANSFER, 0, IoFailure::Refused},
        {"hung", 0, IOCTL_RKT_TRANSFER, IoFailure::TimedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row builds its own reader in the fixture root, and the reader is destroyed at the
        // end of the row.
        SimUsbReader sim(root.Path(), InterfaceClass::Loader, kVersion, "r");
        if (c.refuse)
            sim.Refuse(c.refuse);
        if (c.hang)
            sim.Hang(c.hang);
        ASSERT_TRUE(sim.Start());
        DeviceTable t;
        bool downloadMode = false;
        ASSERT_EQ(DiscoverReader(t, downloadMode), Discovery::Found);
        // Set after discovery and before the query, so the 300 ms limit applies to this call;
        // TearDown unsets it.
        setenv("RKT_DRIVER_TIMEOUT_MS", "300", 1);
        std::uint8_t version[8] = {};
        const auto start = std::chrono::steady_clock::now();
        IoResult r = QueryHardwareVersion(t.entry[0].handle, true, version);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(static_cast<int>(r.failure), static_cast<int>(c.failure))
            << IoFailureText(r.failure);
        if (c.failure == IoFailure::TimedOut) {
            // A wait that ended before the 300 ms limit would show up here as too short a
            // duration.
            EXPECT_GE(took, 300ms) << "gave up before its limit";
            // The late reply must never be read as the next call's own.
            EXPECT_FALSE(DetachReader(t.entry[0].handle));
        }
        if (c.failure == IoFailure::Refused) {
            // A refused call passes the simulator's refusal status through in r.status.
            EXPECT_EQ(r.status, usbsim::RefusedStatus);
        }
        ReleaseDeviceTable(t);
        EXPECT_TRUE(sim.Violations().empty()) << sim.Violations()[0];
    }
}

// The client side against raw replies: the peer's bytes are queued before
// the call, so the call finds them as a driver's answer.
TEST(DriverCall, ReplyBytesDecideTheOutcome) {
    struct Case {
        const char *what;
        std::string reply;
        bool closeAfter;
        IoFailure failure;
        std::uint32_t returned;
    };
    using namespace std::string_literals;
    // The output buffer has room for 8 bytes, so the row offering nine bytes of output is a
    // BadReply; a reply that is cut short, or missing, before the peer shuts down is Disconnected.
    const Case cases[] = {
        {"success with output", "\0\0\0\0\3\0\0\0abc"s, false, IoFailure::None, 3},
        {"status refuses", "\x01\0\0\xC0\0\0\0\0"s, false, IoFailure::Refused, 0},
        {"more output than room", "\0\0\0\0\x09\0\0\0abcdefghi"s, false, IoFailure::BadReply, 0},
        {"driver gone mid-reply", "\0\0\0\0\4\0\0\0ab"s, true, IoFailure::Disconnected, 0},
        {"driver gone before replying", ""s, true, IoFailure::Disconnected, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        // The reply is written into the socket before the call. With SOCK_NONBLOCK, the later read
        // of the request returns at once instead of waiting when nothing was sent.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.reply.data(), c.reply.size()),
                  static_cast<ssize_t>(c.reply.size()));
        if (c.closeAfter)
            shutdown(sv[1], SHUT_WR);
        std::uint8_t buffer[8];
        std::memcpy(buffer, "INPUT!!!", 8);
        // Input and output share one buffer: 7 bytes of "INPUT!!!" are sent, up to 8 may come
        // back, and the call has a 2 s limit.
        IoResult r = DeviceIoControl(sv[0], 0x00221C00, buffer, 7, buffer, 8, 2000ms);
        EXPECT_EQ(static_cast<int>(r.failure), static_cast<int>(c.failure))
            << IoFailureText(r.failure);
        if (r) {
            EXPECT_EQ(r.returned, c.returned);
            // Only the 3 returned bytes overwrite the buffer, so "abc" replaces "INP" and the rest
            // of the input stays.
            EXPECT_EQ(Text(buffer, 8), "abcUT!!!");
        }
        char request[64];
        // Reads back what the call sent; a failed read is clamped to 0 bytes so it compares as an
        // empty request.
        ssize_t n = read(sv[1], request, sizeof request);
        // The request bytes must match in every row, including rows where the peer had already
        // closed its write side.
        EXPECT_EQ(Hex(std::string(request, n > 0 ? n : 0)),
                  "52 44 52 56 00 1C 22 00 07 00 00 00 08 00 00 00 49 4E 50 55 54 21 21");
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(DriverCall, ClosedHandleFailsWithoutSending) {
    // The invalid handle alone must give NotOpen, since there is no socket to send on.
    IoResult r = DetachReader(InvalidDeviceHandle);
    EXPECT_EQ(static_cast<int>(r.failure), static_cast<int>(IoFailure::NotOpen));
}
