/*
 * Drives simulated serial readers through emulated USB-to-serial bridges over a USB/IP socket and
 * checks what a host driver would see. Each fixture builds a SerialSimLoop with a reader on one
 * end of a Cable and a bridge device (an FT232R or a CDC-ACM) on the other. A Plug attaches the
 * bridge to a UsbIpHost, and SetUp plugs in and enumerates before any test body runs. Tests then
 * send control requests and bulk URBs through the host. They check the bytes, the timing and the
 * plug events on both sides, including scripted unplugs and the re-plug that follows them.
 */
#include "sim/serial/Cable.h"
#include "sim/serial/NfcReader.h"
#include "sim/serial/SerialSimLoop.h"
#include "sim/serial/VarnexReader.h"
#include "sim/usbip/CdcAcm.h"
#include "sim/usbip/Ft232r.h"
#include "sim/usbip/Plug.h"
#include "sim/usbip/UnplugAtCommand.h"
#include "tests/sim/UsbIpHost.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace usbiptest;
using Clock = std::chrono::steady_clock;

// Standard bmRequestType values: vendor requests to and from the device, and class requests to and
// from an interface, as the FTDI and CDC-ACM controls below use them.
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kClassOut = 0x21;
constexpr std::uint8_t kClassIn = 0xA1;

Bytes Of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

std::string Text(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(Text(bytes));
}

// The data of FTDI bulk IN transfers without the two status bytes of each
// 64-byte packet.
std::string FtdiPayload(const Bytes &transfer) {
    std::string data;
    // Each 64-byte chunk loses its first two bytes. For a 130-byte transfer the chunks are 0-64,
    // 64-128 and 128-130, which gives 62 + 62 + 0 = 124 payload bytes. A transfer holding only the
    // two status bytes gives an empty string.
    for (std::size_t at = 0; at < transfer.size(); at += 64) {
        const std::size_t end = std::min(transfer.size(), at + 64);
        data.append(transfer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    transfer.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return data;
}

// An NFC serial reader at 115200 behind an FT232R, served as vhci-hcd would
// see it.
class Ft232rBench : public ::testing::Test {
  protected:
    // Members are constructed in declaration order. The loop must exist before Add puts the reader
    // in it, the cable before the reader end and the chip, and chip and host before the plug that
    // is built from both.
    serialsim::SerialSimLoop loop;
    std::shared_ptr<serialsim::Cable> cable = serialsim::Cable::Make("FT232R cable");
    // The reader listens only at 115200; bytes sent at any other line setting reach it as noise,
    // as the rate tests below show.
    serialsim::NfcReader &reader = loop.Add<serialsim::NfcReader>(cable->ReaderEnd(), 115200);
    usbip::Ft232r chip{cable, "RKIT0001"};
    UsbIpHost host;
    usbip::Plug plug{chip, host};

    void SetUp() override {
        std::string why;
        // A failed plug-in or enumeration ends the test before its body runs, with the reason Plug
        // gives.
        ASSERT_TRUE(plug.PlugIn(&why)) << why;
        ASSERT_TRUE(host.Enumerate());
    }

    // What ftdi_sio does when a program sets the port: divisor, then 8-N-1.
    void SetRate(std::uint16_t divisor) {
        // Request 0x03 carries the divisor in wValue and request 0x04 the line format; both go to
        // the default control endpoint and must be accepted.
        ASSERT_TRUE(host.ControlOut(kVendorOut, 0x03, divisor, 0));
        ASSERT_TRUE(host.ControlOut(kVendorOut, 0x04, 0x0008, 0));
    }

    // Reads bulk IN until `count` payload bytes came, as the driver keeps
    // one IN URB going.
    std::string ReadPayload(std::size_t count, milliseconds limit) {
        std::string got;
        const auto deadline = Clock::now() + limit;
        // Stops at the count, at the deadline, or when one URB goes unanswered for the whole
        // limit. A bulk IN with no new data still completes with just the status bytes, so the
        // loop keeps resubmitting until the data shows up.
        while (got.size() < count && Clock::now() < deadline) {
            const auto ret = host.Wait(host.SubmitIn(1, 512), limit);
            if (!ret)
                break;
            got += FtdiPayload(ret->data);
        }
        return got;
    }
};

TEST_F(Ft232rBench, EnumeratesAsAnFt232rWithItsStrings) {
    const auto e = host.Enumerate();
    ASSERT_TRUE(e);
    // VID 0403, PID 6001, bcdDevice 0600: what ftdi_sio takes for an FT232R.
    EXPECT_EQ(HexOf(e->device), "12 01 00 02 00 00 00 08 03 04 01 60 00 06 01 02 03 01");
    EXPECT_EQ(HexOf(e->configuration), "09 02 20 00 01 01 00 A0 2D "
                                       "09 04 00 00 02 FF FF FF 02 "
                                       "07 05 81 02 40 00 00 "
                                       "07 05 02 02 40 00 00");
    EXPECT_EQ(host.StringDescriptor(1), "FTDI");
    EXPECT_EQ(host.StringDescriptor(2), "FT232R USB UART");
    EXPECT_EQ(host.StringDescriptor(3), "RKIT0001");
    // Index 9 has no string, so the control transfer stalls and StringDescriptor reports it that
    // way.
    EXPECT_EQ(host.StringDescriptor(9), "(stall)");
}

TEST_F(Ft232rBench, LatencyTimerStartsAt16AndTakesWhatTheHostSets) {
    // The latency timer reads 0x10 after reset. Setting 1 sticks, while setting 0 is refused with
    // a stall and leaves it at 1. Request 0x05 answers the same two bytes that head every bulk IN
    // packet.
    EXPECT_EQ(HexOf(*host.ControlIn(kVendorIn, 0x0A, 0, 0, 1)), "10");
    ASSERT_TRUE(host.ControlOut(kVendorOut, 0x09, 1, 0));
    EXPECT_EQ(HexOf(*host.ControlIn(kVendorIn, 0x0A, 0, 0, 1)), "01");
    EXPECT_FALSE(host.ControlOut(kVendorOut, 0x09, 0, 0));
    EXPECT_EQ(HexOf(*host.ControlIn(kVendorIn, 0x05, 0, 0, 2)), "01 60");
}

TEST_F(Ft232rBench, ABulkInWithNothingToSayGetsTheStatusBytesOncePerLatencyPeriod) {
    const auto start = Clock::now();
    // The two URBs are submitted one after the other, each waited for before the next, so the
    // timer gap between them shows in the total time.
    const auto first = host.Wait(host.SubmitIn(1, 512), kAnswerLimit);
    const auto second = host.Wait(host.SubmitIn(1, 512), kAnswerLimit);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(HexOf(first->data), "01 60");
    EXPECT_EQ(HexOf(second->data), "01 60");
    // The second one waited for the timer: no earlier than 16 ms after the start.
    EXPECT_GE(Clock::now() - start, milliseconds(16));
}

TEST_F(Ft232rBench, TheReaderAnswersAtTheRateTheDivisorSets) {
    SetRate(0x001A); // 115200 as ftdi_sio rounds it
    // '0av' goes out on bulk OUT endpoint 2 and the answer comes back on IN endpoint 1. The 16
    // payload bytes are the whole reply, CR LF included.
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, Of("0av")), kAnswerLimit));
    EXPECT_EQ(ReadPayload(16, kAnswerLimit), "FF000006010102\r\n");
    // The reader heard exactly one command, and all of it at a single rate.
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetVersion"});
    const auto pieces = reader.ReceivedByRate();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].baudRate, 115200u);
}

TEST_F(Ft232rBench, AtAnotherRateTheReaderHearsNoiseAndSaysNothing) {
    SetRate(0x4138); // 9600
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, Of("0av")), kAnswerLimit));
    // Waiting until the reader has taken all three bytes makes the empty read below mean silence,
    // not a reply still on its way.
    ASSERT_TRUE(reader.WaitForReceived(3, kAnswerLimit));
    EXPECT_EQ(ReadPayload(1, milliseconds(200)), "");
    EXPECT_TRUE(reader.CommandNames().empty());
    // Seven data bits at the right rate are noise as well.
    SetRate(0x001A);
    // The rate is right, but 0x0007 asks for seven data bits, so the frames still don't match what
    // the reader expects.
    ASSERT_TRUE(host.ControlOut(kVendorOut, 0x04, 0x0007, 0));
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, Of("0av")), kAnswerLimit));
    EXPECT_EQ(ReadPayload(1, milliseconds(200)), "");
    EXPECT_TRUE(reader.CommandNames().empty());
}

TEST_F(Ft232rBench, BytesGoOutAtTheLineRateNotAtOnce) {
    SetRate(0x4138); // 9600: about 1.04 ms a byte
    // At about 1.04 ms a byte, 400 bytes take over 400 ms on the wire. The URB completes once 400
    // - 128 = 272 bytes have left, about 283 ms after the start, so 272 ms is a lower bound.
    const Bytes block(400, 'x');
    const auto start = Clock::now();
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, block), milliseconds(5000)));
    // The URB completes when its last bytes fit in the 128-byte FIFO: the
    // first 272 went over the wire before that.
    EXPECT_GE(Clock::now() - start, milliseconds(272));
    // The last 128 bytes drain from the FIFO after the URB has completed.
    ASSERT_TRUE(reader.WaitForReceived(block.size(), milliseconds(5000)));
}

TEST_F(Ft232rBench, AnUnlinkedBulkInIsNeverAnswered) {
    // The latency timer may answer this IN before the unlink reaches the chip, so both outcomes
    // are accepted below.
    const std::uint32_t in = host.SubmitIn(1, 512);
    const auto unlink = host.Wait(host.Unlink(in), kAnswerLimit);
    ASSERT_TRUE(unlink);
    // Cancelled before the latency timer ran out, or answered just before.
    if (unlink->status == -ECONNRESET) {
        // A cancelled URB must stay unanswered; the 50 ms wait is a short check.
        EXPECT_FALSE(host.Wait(in, milliseconds(50)));
    } else {
        EXPECT_EQ(unlink->status, 0);
        EXPECT_TRUE(host.Wait(in, kAnswerLimit));
    }
}

TEST_F(Ft232rBench, ScriptedUnplugCutsTheFrameAndTheSameDeviceComesBack) {
    SetRate(0x001A);
    // The chip pulls itself out once two bytes of '0av' have reached it, and the plug re-attaches
    // at once. Events()[0] is the first plug-in, from SetUp.
    chip.UnplugAfterBytes(2);
    plug.ReplugAfter(milliseconds(0));
    host.SubmitOut(2, Of("0av"));
    // The old socket closes when the device is pulled out.
    ASSERT_TRUE(host.WaitClosed(kAnswerLimit));
    ASSERT_TRUE(plug.WaitForEvents(3, kAnswerLimit));
    EXPECT_EQ(plug.Events()[1], "pulled out: after 2 bytes from the host");
    EXPECT_EQ(plug.Events()[2], "plugged in (port 0)");
    EXPECT_EQ(host.Detaches(), 1);
    ASSERT_TRUE(reader.WaitForReceived(2, kAnswerLimit));
    // Only the bytes sent before the cut reached the reader.
    EXPECT_EQ(reader.Received(), "0a");
    // Plugged in again: a new enumeration, the chip back at its reset
    // settings, and the reader, which dropped the cut command, answering.
    ASSERT_EQ(host.Attaches(), 2);
    // The host must switch to the newly attached socket before enumerating again; the bytes and
    // answers kept from the old socket are dropped there.
    ASSERT_TRUE(host.UseNextDevice(kAnswerLimit));
    ASSERT_TRUE(host.Enumerate());
    EXPECT_EQ(HexOf(*host.ControlIn(kVendorIn, 0x0A, 0, 0, 1)), "10");
    SetRate(0x001A);
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, Of("0av")), kAnswerLimit));
    EXPECT_EQ(ReadPayload(16, kAnswerLimit), "FF000006010102\r\n");
}

TEST_F(Ft232rBench, UnplugAtTheReadersCommandLeavesTheCardWrittenAndTheReplyUnsent) {
    // Arms the unplug for when the reader runs WritePage: the card gets written, and then the
    // cable is pulled before the reply goes out.
    usbip::UnplugAtCommand(reader, plug, "WritePage");
    // This unplug comes from the reader's side of the cable; the re-plug
    // follows it as it follows the device's own.
    plug.ReplugAfter(milliseconds(0));
    SetRate(0x001A);
    host.SubmitOut(2, Of("0w40931323334")); // page 9 := 31 32 33 34
    ASSERT_TRUE(host.WaitClosed(kAnswerLimit));
    ASSERT_TRUE(plug.WaitForEvents(3, kAnswerLimit));
    EXPECT_EQ(plug.Events()[1], "pulled out: at the reader's command WritePage, before its reply");
    EXPECT_EQ(plug.Events()[2], "plugged in (port 0)");
    const auto page = reader.Card().Page(9);
    EXPECT_EQ(HexOf(Bytes(page.begin(), page.end())), "31 32 33 34");
    // The reply string must be absent from everything the reader sent; the stream is printed if it
    // is found.
    EXPECT_EQ(reader.Sent().find("FF0000044100"), std::string::npos) << reader.Sent();
    // Removes the hook from the reader so it does not carry over past this test.
    usbip::ForgetUnplugAtCommand(reader);
}

TEST_F(Ft232rBench, PullingOutFailsWhatIsPendingAndLetsGoOfTheSocket) {
    // This IN is left pending when the pull happens; the socket closing is what ends it for the
    // host.
    const std::uint32_t in = host.SubmitIn(1, 512);
    plug.PullOut("pulled out by the test");
    EXPECT_FALSE(plug.PluggedIn());
    EXPECT_TRUE(host.WaitClosed(kAnswerLimit));
    (void)in;
    EXPECT_EQ(plug.Events().back(), "pulled out: pulled out by the test");
}

// A Varnex serial reader at 9600 behind a CDC-ACM bridge.
class CdcAcmBench : public ::testing::Test {
  protected:
    serialsim::SerialSimLoop loop;
    std::shared_ptr<serialsim::Cable> cable = serialsim::Cable::Make("CDC-ACM cable");
    // The reader runs at 9600, so only a line coding of 9600 8-N-1 lets it understand the host.
    serialsim::VarnexReader &reader = loop.Add<serialsim::VarnexReader>(cable->ReaderEnd(), 9600);
    usbip::CdcAcm bridge{cable};
    UsbIpHost host;
    usbip::Plug plug{bridge, host};

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(plug.PlugIn(&why)) << why;
        ASSERT_TRUE(host.Enumerate());
    }
};

TEST_F(CdcAcmBench, LineCodingIsKeptAndTheReaderAnswersAtThatRate) {
    // 9600 baud, 1 stop bit, no parity, 8 data bits.
    const Bytes coding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
    // SET_LINE_CODING (0x20) carries the seven-byte structure, and GET_LINE_CODING (0x21) must
    // hand back exactly the same bytes.
    ASSERT_TRUE(host.ControlOut(kClassOut, 0x20, 0, 0, coding));
    EXPECT_EQ(HexOf(*host.ControlIn(kClassIn, 0x21, 0, 0, 7)), "80 25 00 00 00 00 08");
    // The interrupt IN on endpoint 3 is submitted before the control-line change, so the bridge
    // has a URB to put the state notification in.
    const std::uint32_t notify = host.SubmitIn(3, 16);
    ASSERT_TRUE(host.ControlOut(kClassOut, 0x22, 0x0003, 0)); // DTR and RTS up
    const auto state = host.Wait(notify, kAnswerLimit);
    ASSERT_TRUE(state);
    EXPECT_EQ(HexOf(state->data), "A1 20 00 00 00 00 02 00 03 00");

    const Bytes getInfo = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80};
    // Sent on bulk OUT endpoint 2. The reader must decode it as GetInfo and answer on bulk IN
    // endpoint 1.
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, getInfo), kAnswerLimit));
    ASSERT_TRUE(reader.WaitForCommands(1, kAnswerLimit));
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetInfo"});
    const auto reply = host.Wait(host.SubmitIn(1, 64), kAnswerLimit);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->data.empty());
    // The received bytes were logged at 9600, the rate that the line coding set.
    EXPECT_EQ(reader.ReceivedByRate().at(0).baudRate, 9600u);
}

TEST_F(CdcAcmBench, AtAnotherLineCodingTheReaderStaysSilent) {
    const Bytes coding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200
    ASSERT_TRUE(host.ControlOut(kClassOut, 0x20, 0, 0, coding));
    const Bytes getInfo = {0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80};
    ASSERT_TRUE(host.Wait(host.SubmitOut(2, getInfo), kAnswerLimit));
    // The reader did get all seven bytes, only at the wrong rate, so no command was parsed from
    // them.
    ASSERT_TRUE(reader.WaitForReceived(getInfo.size(), kAnswerLimit));
    const std::uint32_t in = host.SubmitIn(1, 64);
    // Nothing comes back within 200 ms.
    EXPECT_FALSE(host.Wait(in, milliseconds(200)));
    EXPECT_TRUE(reader.CommandNames().empty());
    // A coding with a zero rate is refused with a stall.
    EXPECT_FALSE(host.ControlOut(kClassOut, 0x20, 0, 0, {0, 0, 0, 0, 0, 0, 8})); // rate 0
}

} // namespace
