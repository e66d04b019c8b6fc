/*
 * Exercises a simulated CCID smart-card reader over USB/IP the way a host driver would. It covers
 * descriptors at enumeration, slot-change interrupts, and CCID messages sent on bulk OUT endpoint
 * 2 and answered on bulk IN endpoint 1. CcidBench owns the reader, a UsbIpHost and the Plug
 * joining them; it plugs in and enumerates in its constructor, and Ask pairs one outgoing message
 * with one answer. Message builds the 10-byte PC_to_RDR header, and T=1 blocks carry the APDUs for
 * the Varnex reader. Scripted unplugs check that the card memory and the pending URBs end up as a
 * pull would leave them.
 */
#include "sim/ccid/CcidTwinReader.h"
#include "sim/ccid/T1Block.h"
#include "sim/usbip/CcidUsbReader.h"
#include "sim/usbip/Plug.h"
#include "tests/sim/UsbIpHost.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace usbiptest;

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

// Takes a by value so the caller's first vector stays untouched, and returns a followed by b.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// PC_to_RDR header: type, dwLength, slot 0, seq, three bytes per type.
Bytes Message(std::uint8_t type, std::uint8_t seq, const Bytes &data = {}, std::uint8_t p0 = 0) {
    // dwLength is little-endian with only its low two bytes filled, so lengths up to 65535 are
    // encoded; 4 data bytes give 04 00 00 00. p0 goes in the first type-specific byte, such as the
    // protocol number for SetParameters.
    const auto n = static_cast<std::uint32_t>(data.size());
    return Cat({type, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0, 0, seq,
                p0, 0, 0},
               data);
}

// A CCID reader served as vhci-hcd would see it, with the host side of
// libccid's conversation: one bulk OUT message, one bulk IN answer.
class CcidBench {
  public:
    // EXPECT rather than ASSERT: a failed plug-in is reported, and enumeration is left empty for
    // the test to check.
    explicit CcidBench(pcscsim::ReaderScript script) : reader(std::move(script)) {
        std::string why;
        EXPECT_TRUE(plug.PlugIn(&why)) << why;
        enumeration = host.Enumerate();
    }

    std::optional<Bytes> Ask(const Bytes &message) {
        // The IN goes in before the OUT, so the reader has a buffer ready for its answer. Returns
        // nullopt when the OUT does not complete with status 0, or when no answer comes within
        // kAnswerLimit.
        const std::uint32_t in = host.SubmitIn(1, 1024);
        const auto out = host.Wait(host.SubmitOut(2, message), kAnswerLimit);
        if (!out || out->status != 0)
            return std::nullopt;
        const auto answer = host.Wait(in, kAnswerLimit);
        if (!answer)
            return std::nullopt;
        return answer->data;
    }

    // Declared before host and plug, because plug is built from both and members are constructed
    // in declaration order.
    usbip::CcidUsbReader reader;
    UsbIpHost host;
    usbip::Plug plug{reader, host};
    std::optional<UsbIpHost::Enumeration> enumeration;
};

TEST(CcidUsbReader, NfcReaderDescribesItselfAsAOneSlotTpduReader) {
    CcidBench bench(pcscsim::NfcUsbReader());
    ASSERT_TRUE(bench.enumeration);
    EXPECT_EQ(HexOf(bench.enumeration->device),
              "12 01 00 02 00 00 00 40 09 12 01 00 00 01 01 02 03 01");
    const Bytes &config = bench.enumeration->configuration;
    // The length adds up as 9 configuration + 9 interface + 54 CCID class descriptor + three
    // 7-byte endpoints = 93 bytes.
    ASSERT_EQ(config.size(), 9u + 9 + 54 + 7 * 3);
    EXPECT_EQ(HexOf(Bytes(config.begin() + 9, config.begin() + 18)), "09 04 00 00 03 0B 00 00 00");
    EXPECT_EQ(HexOf(Bytes(config.begin() + 18, config.begin() + 72)),
              "36 21 10 01 00 07 03 00 00 00 A0 0F 00 00 A0 0F 00 00 00 00 2A 00 00 00 2A 00 "
              "00 00 FE 00 00 00 00 00 00 00 00 00 00 00 30 02 01 00 0F 01 00 00 00 00 00 00 "
              "00 01");
    EXPECT_EQ(bench.host.StringDescriptor(2), "NFC USB Reader");
    EXPECT_EQ(bench.host.StringDescriptor(3), "00000000");
    // Interrupt IN endpoint 3 reports the slot state right after enumeration, without a request.
    const auto slot = bench.host.Wait(bench.host.SubmitIn(3, 8), kAnswerLimit);
    ASSERT_TRUE(slot);
    EXPECT_EQ(HexOf(slot->data), "50 03"); // card present, changed
}

TEST(CcidUsbReader, NfcReaderAnswersItsEscapeCommands) {
    CcidBench bench(pcscsim::NfcUsbReader());
    const auto answer = bench.Ask(Message(0x6B, 1, {'0', 'a', 'v', 0x01}));
    ASSERT_TRUE(answer);
    const std::string reply = "FF000006010105\r\n";
    // bStatus 01: a card is there, not powered; the escape needs none.
    EXPECT_EQ(HexOf(*answer),
              HexOf(Cat({0x83, static_cast<std::uint8_t>(reply.size()), 0, 0, 0, 0, 1, 1, 0, 0},
                        Bytes(reply.begin(), reply.end()))));
}

TEST(CcidUsbReader, AnAnswerLongerThanTheHostsBufferGoesOnInTheNextTransfer) {
    CcidBench bench(pcscsim::NfcUsbReader());
    // This buffer holds only 16 bytes: the 10-byte header and the first 6 reply bytes fit, and the
    // other 10 wait for the next IN.
    const std::uint32_t first = bench.host.SubmitIn(1, 16);
    ASSERT_TRUE(bench.host.Wait(bench.host.SubmitOut(2, Message(0x6B, 1, {'0', 'a', 'v', 0x01})),
                                kAnswerLimit));
    const auto head = bench.host.Wait(first, kAnswerLimit);
    const auto tail = bench.host.Wait(bench.host.SubmitIn(1, 64), kAnswerLimit);
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(head->data.size(), 16u);
    EXPECT_EQ(HexOf(Cat(head->data, tail->data)).substr(0, 2), "83");
    // Together the two parts hold the header plus the 16-character reply, with nothing lost or
    // repeated across the split.
    EXPECT_EQ(Cat(head->data, tail->data).size(), 10u + 16);
}

TEST(CcidUsbReader, VarnexReaderRunsT1AndItsCardsPage9ReallyChanges) {
    CcidBench bench(pcscsim::VarnexUsbReader());
    ASSERT_TRUE(bench.enumeration);
    // 0x62 powers the card; the answer is a 0x80 data block whose payload is the ATR.
    const auto atr = bench.Ask(Message(0x62, 1));
    ASSERT_TRUE(atr);
    EXPECT_EQ(HexOf(*atr),
              HexOf(Cat({0x80, static_cast<std::uint8_t>(ccidsim::kT1UltralightAtr.size()), 0, 0, 0,
                         0, 1, 0, 0, 0},
                        ccidsim::kT1UltralightAtr)));
    // SetParameters with p0 = 1 selects T=1; the 0x82 answer echoes length 7, seq 2 and protocol
    // 1.
    const auto params = bench.Ask(Message(0x61, 2, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1));
    ASSERT_TRUE(params);
    EXPECT_EQ(HexOf(Bytes(params->begin(), params->begin() + 10)), "82 07 00 00 00 00 02 00 00 01");

    const struct {
        const char *name;
        Bytes apdu;
        std::string reply;
    } steps[] = {
        {"psn", {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, "12 AB 34 CD 90 00"},
        {"update_page_9", {0xFF, 0xD6, 0x00, 0x09, 0x04, 0xA1, 0xA2, 0xA3, 0xA4}, "90 00"},
        {"read_page_9", {0xFF, 0xB0, 0x00, 0x09, 0x04}, "A1 A2 A3 A4 90 00"},
    };
    // Sequence numbers go on from the two messages above, and the send-sequence bit toggles with
    // each I-block, as T=1 requires.
    std::uint8_t seq = 3;
    bool ns = false;
    for (const auto &step : steps) {
        const Bytes block = ccidsim::BuildT1Block(0, ns ? ccidsim::kPcbNs : 0, step.apdu);
        const auto answer = bench.Ask(Message(0x6F, seq++, block));
        ASSERT_TRUE(answer) << step.name;
        ASSERT_GT(answer->size(), 10u) << step.name;
        // Each step's answer is a data block whose payload is the card's T=1 block.
        EXPECT_EQ(HexOf(Bytes(answer->begin(), answer->begin() + 10)).substr(0, 2), "80");
        const auto reply = ccidsim::ParseT1Block(Bytes(answer->begin() + 10, answer->end()));
        ASSERT_TRUE(reply) << step.name << ": " << HexOf(*answer);
        EXPECT_EQ(HexOf(reply->inf), step.reply) << step.name;
        ns = !ns;
    }
    // The write is checked on the reader's own card, not only in the read reply.
    EXPECT_EQ(HexOf(bench.reader.Page(9)), "A1 A2 A3 A4");
}

TEST(CcidUsbReader, UnplugMidPage9WriteLeavesTheCardWrittenAndTheHostWithoutAnswer) {
    CcidBench bench(pcscsim::VarnexUsbReader());
    // The reader unplugs when an APDU starting with this header reaches the card, after the card
    // has acted on it.
    bench.reader.UnplugOnApdu({0xFF, 0xD6, 0x00, 0x09});
    ASSERT_TRUE(bench.Ask(Message(0x62, 1)));
    ASSERT_TRUE(bench.Ask(Message(0x61, 2, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1)));
    const Bytes block =
        ccidsim::BuildT1Block(0, 0, {0xFF, 0xD6, 0x00, 0x09, 0x04, 0xB1, 0xB2, 0xB3, 0xB4});
    // Neither URB is ever answered, and the IN must not complete even once the socket has closed.
    const std::uint32_t in = bench.host.SubmitIn(1, 1024);
    bench.host.SubmitOut(2, Message(0x6F, 3, block));
    EXPECT_TRUE(bench.host.WaitClosed(kAnswerLimit));
    // A zero limit only looks at answers that are already parsed.
    EXPECT_FALSE(bench.host.Wait(in, milliseconds(0)));
    ASSERT_TRUE(bench.plug.WaitForEvents(2, kAnswerLimit));
    EXPECT_EQ(bench.plug.Events()[1],
              "pulled out: at the APDU FF D6 00 09 04 B1 B2 B3 B4, after the card took it");
    EXPECT_EQ(HexOf(bench.reader.Page(9)), "B1 B2 B3 B4");

    // Back in: a fresh enumeration, the card off until powered again, the
    // memory as the write left it.
    std::string why;
    // No re-plug was scheduled, so the test plugs back in itself and moves the host to the new
    // socket.
    ASSERT_TRUE(bench.plug.PlugIn(&why)) << why;
    ASSERT_TRUE(bench.host.UseNextDevice(kAnswerLimit));
    ASSERT_TRUE(bench.host.Enumerate());
    const auto status = bench.Ask(Message(0x65, 4));
    ASSERT_TRUE(status);
    // The GetSlotStatus answer 0x81 carries seq 4 and bStatus 01: a card is present but not
    // powered.
    EXPECT_EQ(HexOf(*status), "81 00 00 00 00 00 04 01 00 00");
    EXPECT_EQ(HexOf(bench.reader.Page(9)), "B1 B2 B3 B4");
}

TEST(CcidUsbReader, UnplugAfterBytesCutsAMessageInHalf) {
    CcidBench bench(pcscsim::NfcUsbReader());
    // Five bytes stop the 10-byte header halfway, so the reader never sees a whole message.
    bench.reader.UnplugAfterBytes(5);
    bench.host.SubmitOut(2, Message(0x6B, 1, {'0', 'a', 'v', 0x01}));
    EXPECT_TRUE(bench.host.WaitClosed(kAnswerLimit));
    ASSERT_TRUE(bench.plug.WaitForEvents(2, kAnswerLimit));
    EXPECT_EQ(bench.plug.Events()[1], "pulled out: after 5 bytes from the host");
    // The model is read under the reader's own lock, which the guard holds until the test ends.
    std::lock_guard lock(bench.reader.Lock());
    EXPECT_TRUE(bench.reader.Model().ReceivedCalls().empty());
}

} // namespace
