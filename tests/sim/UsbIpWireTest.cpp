/*
 * Checks the USB/IP wire code in usbip. ScanCommand sorts raw command bytes into Submit, Unlink,
 * NeedMore or Malformed and reports how many bytes it consumed. The Build* functions emit
 * big-endian replies, and BuildCmdSubmit round-trips through ScanCommand. The file also checks
 * three other pieces: FreeHsPort's reading of the vhci status table, VhciBus's explanation when
 * the controller is missing, and Ft232r::RateOfDivisor's mapping from divisor words to baud rates.
 * Most cases are hex-string tables, which FromHex and HexOf convert to and from Bytes.
 */
#include "sim/usbip/UsbIpWire.h"
#include "common/HexText.h"
#include "sim/usbip/Ft232r.h"
#include "sim/usbip/VhciBus.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace {

using usbip::Bytes;

// The tables group their hex digits with blanks.
Bytes FromHex(std::string hex) {
    // Only the digits reach ParseHexBytes. Adjacent literals in the tables join with no blank
    // between them, and this still parses because grouping carries no meaning.
    std::erase(hex, ' ');
    Bytes bytes;
    // EXPECT rather than ASSERT, so a malformed table string fails the test and the hex is shown,
    // but the function still returns whatever was parsed.
    EXPECT_TRUE(::text::ParseHexBytes(hex, &bytes)) << hex;
    return bytes;
}

std::string HexOf(const Bytes &bytes) {
    // Copying into a std::string lets testsupport::Hex format the bytes as space-separated
    // upper-case pairs, such as "30 61 76", which the expectations spell out.
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

// A GET_DESCRIPTOR(device) as vhci-hcd sends it: seqnum 5, devid 00010002, IN, ep 0.
const std::string kGetDevice = "00000001 00000005 00010002 00000001 00000000"
                               "00000200 00000012 00000000 00000000 00000000"
                               "80 06 00 01 00 00 12 00";
// A bulk OUT of three bytes on ep 2, seqnum 6.
const std::string kBulkOut = "00000001 00000006 00010002 00000000 00000002"
                             "00000000 00000003 00000000 FFFFFFFF 00000000"
                             "00 00 00 00 00 00 00 00 30 61 76";
// An unlink, command word 2, with seqnum 7. Its word at offset 20 is 5, which the test reads back
// as unlink.victim; that is the seqnum of kGetDevice. It is 48 bytes with no payload.
const std::string kUnlink = "00000002 00000007 00010002 00000000 00000000"
                            "00000005 00000000 00000000 00000000 00000000"
                            "00000000 00000000";

// `bytes` with the four at `at` replaced by `word`.
Bytes Patched(Bytes bytes, std::size_t at, const Bytes &word) {
    // There is no bounds check, so at + word.size() must not exceed bytes.size(). The tables patch
    // offsets 0, 12, 16 and 32, which the case names tie to the command, direction, endpoint and
    // iso packet count.
    std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// length is the number of bytes one command occupies. kGetDevice is 40 header bytes plus 8 setup
// bytes, giving 48; an IN carries no data. kBulkOut adds its 3 data bytes, giving 51. Trailing
// bytes are left unconsumed, and a command cut short yields NeedMore with length 0.
TEST(UsbIpWire, CommandsParseFieldByField) {
    const Bytes get = FromHex(kGetDevice);
    const Bytes out = FromHex(kBulkOut);
    const struct {
        const char *name;
        Bytes bytes;
        usbip::Scan::Kind kind;
        std::size_t length;
    } cases[] = {
        {"get_descriptor", get, usbip::Scan::Kind::Submit, 48},
        {"bulk_out", out, usbip::Scan::Kind::Submit, 51},
        {"bulk_out_then_more", FromHex(kBulkOut + "00000001"), usbip::Scan::Kind::Submit, 51},
        {"bulk_out_short_data", Bytes(out.begin(), out.end() - 1), usbip::Scan::Kind::NeedMore, 0},
        {"header_short", Bytes(get.begin(), get.begin() + 20), usbip::Scan::Kind::NeedMore, 0},
        {"unlink", FromHex(kUnlink), usbip::Scan::Kind::Unlink, 48},
        {"unknown_command", Patched(get, 0, {0, 0, 0, 9}), usbip::Scan::Kind::Malformed, 0},
        {"iso_packets", Patched(out, 32, {0, 0, 0, 4}), usbip::Scan::Kind::Malformed, 0},
        {"ep_out_of_range", Patched(get, 16, {0, 0, 0, 0x10}), usbip::Scan::Kind::Malformed, 0},
        {"direction_2", Patched(get, 12, {0, 0, 0, 2}), usbip::Scan::Kind::Malformed, 0},
    };
    // The case name is streamed so a failure says which row broke.
    for (const auto &c : cases) {
        const usbip::Scan scan = usbip::ScanCommand(c.bytes);
        EXPECT_EQ(scan.kind, c.kind) << c.name;
        EXPECT_EQ(scan.length, c.length) << c.name;
    }
    // Header words are big-endian: seqnum at offset 4 is 5, and the length at offset 24 is 0x12,
    // which is 18. The setup bytes are little-endian: "00 01" becomes value 0x0100, and "12 00"
    // becomes length 18.
    const usbip::Submit getFields = usbip::ScanCommand(get).submit;
    EXPECT_EQ(getFields.seqnum, 5u);
    EXPECT_EQ(getFields.devid, 0x00010002u);
    EXPECT_EQ(getFields.direction, usbip::kDirIn);
    EXPECT_EQ(getFields.length, 18u);
    EXPECT_EQ(getFields.setup.requestType, 0x80);
    EXPECT_EQ(getFields.setup.request, 0x06);
    EXPECT_EQ(getFields.setup.value, 0x0100);
    EXPECT_EQ(getFields.setup.length, 18);
    // The endpoint word at offset 16 is 2, and data holds exactly the three bytes that follow the
    // setup packet.
    const usbip::Submit outFields = usbip::ScanCommand(out).submit;
    EXPECT_EQ(outFields.ep, 2u);
    EXPECT_EQ(HexOf(outFields.data), "30 61 76");
    EXPECT_EQ(usbip::ScanCommand(FromHex(kUnlink)).unlink.victim, 5u);
}

// Each reply is a 48-byte header. The command word is 3 for a submit reply and 4 for an unlink
// reply, followed by the seqnum. The signed status sits at offset 20 and the actual length at 24,
// and IN data is appended after the header. On Linux, -EPIPE (-32) appears in two's complement as
// FF FF FF E0, and -ECONNRESET (-104) as FF FF FF 98.
TEST(UsbIpWire, RepliesAreBigEndianWithTheCommandsSeqnum) {
    const struct {
        const char *name;
        Bytes built;
        std::string expected;
    } cases[] = {
        {"ret_submit_in", usbip::BuildRetSubmitIn(5, 0, {0x12, 0x01}),
         "00 00 00 03 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 12 01"},
        {"ret_submit_out", usbip::BuildRetSubmitOut(6, 0, 3),
         "00 00 00 03 00 00 00 06 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00"},
        {"ret_submit_stall", usbip::BuildRetSubmitIn(0x01020304, -EPIPE, {}),
         "00 00 00 03 01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00 "
         "FF FF FF E0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00"},
        {"ret_unlink", usbip::BuildRetUnlink(7, -ECONNRESET),
         "00 00 00 04 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 00 "
         "FF FF FF 98 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00"},
    };
    // The comparison is done on hex text, so a mismatch shows which byte differs.
    for (const auto &c : cases)
        EXPECT_EQ(HexOf(c.built), c.expected) << c.name;
}

// Fields left unset keep their defaults. The check is that setup.value and setup.request come back
// unchanged, so the builder and the scanner agree on the byte order inside the setup packet.
TEST(UsbIpWire, HostSideBuildsWhatTheDeviceSideParses) {
    usbip::Submit s;
    s.seqnum = 9;
    s.direction = usbip::kDirOut;
    s.setup = {0x40, 0x03, 0x4138, 0x0000, 0};
    const usbip::Scan scan = usbip::ScanCommand(usbip::BuildCmdSubmit(s));
    ASSERT_EQ(scan.kind, usbip::Scan::Kind::Submit);
    EXPECT_EQ(scan.submit.setup.value, 0x4138);
    EXPECT_EQ(scan.submit.setup.request, 0x03);
}

// The expected port is the number on the first "hs" row whose status column reads 004. The "ss"
// rows and the heading line are never chosen. When no high-speed port is free, including on empty
// text, the result is -1.
TEST(VhciStatus, FirstFreeHighSpeedPortIsTaken) {
    const std::string header = "hub port sta spd dev      sockfd local_busid\n";
    const struct {
        const char *name;
        std::string status;
        int port;
    } cases[] = {
        {"all_free",
         header + "hs  0000 004 000 00000000 000000 0-0\n"
                  "hs  0001 004 000 00000000 000000 0-0\n"
                  "ss  0008 004 000 00000000 000000 0-0\n",
         0},
        {"first_used",
         header + "hs  0000 006 002 00010002 000003 0-0\n"
                  "hs  0001 004 000 00000000 000000 0-0\n",
         1},
        {"only_ss_free",
         header + "hs  0000 006 002 00010002 000003 0-0\n"
                  "ss  0008 004 000 00000000 000000 0-0\n",
         -1},
        {"empty", "", -1},
    };
    // Each case's status text is passed whole to FreeHsPort.
    for (const auto &c : cases)
        EXPECT_EQ(usbip::FreeHsPort(c.status), c.port) << c.name;
}

// The bus points at a path inside a fresh, empty temporary directory, so the controller is absent.
// The reason must name both the module and the modprobe command that loads it.
TEST(VhciStatus, AMissingControllerIsNamedWithItsFix) {
    testsupport::TempDir dir("vhci");
    usbip::VhciBus bus(dir.Path() / "vhci_hcd.0");
    std::string why;
    EXPECT_FALSE(bus.Usable(&why));
    EXPECT_NE(why.find("vhci-hcd"), std::string::npos) << why;
    EXPECT_NE(why.find("modprobe vhci-hcd"), std::string::npos) << why;
}

// Each comment gives the divisor that the word encodes, and the rate is 3,000,000 divided by it:
// 0x4138 encodes 312.5, and 3,000,000 / 312.5 = 9600. Words 0 and 1 are special cases for 3 MHz
// and 2 MHz. A word the chip does not take, 0x10001, must give 0.
TEST(Ft232rDivisor, DivisorsAsFtdiSioWritesThemGiveTheirRates) {
    const struct {
        std::uint32_t divisor;
        double rate;
    } cases[] = {
        {0x4138, 9600},                   // 312.5
        {0x809C, 19200},                  // 156.25
        {0xC04E, 38400},                  // 78.125
        {0xC034, 57553.96},               // 52.125: what 57600 rounds to
        {0x001A, 115384.6},               // 26: what 115200 rounds to
        {0x2710, 300},                    // 10000
        {0x0000, 3000000},                // the two special divisors
        {0x0001, 2000000},  {0x10001, 0}, // 1 and an eighth: not a divisor the chip takes
    };
    // The tolerance of 0.1 admits the rounded rates such as 115384.6, and std::hex prints a
    // failing divisor in the same form as the table.
    for (const auto &c : cases)
        EXPECT_NEAR(usbip::Ft232r::RateOfDivisor(c.divisor), c.rate, 0.1) << std::hex << c.divisor;
}

} // namespace
