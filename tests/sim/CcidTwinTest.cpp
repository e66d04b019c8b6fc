/*
 * Tests the CCID twin reader in four parts: the serial framing of CCID messages, the scanning of a
 * receive stream into frames, T=1 block parsing and building, and CcidTwinReader answering
 * messages for a PC/SC ReaderModel of an NFC USB reader. The fixture sends each message through
 * Answer with a rising sequence number. Receive instead takes raw serial bytes, consumes whole
 * frames from its input, and returns an echo of each frame followed by the answer. The last test
 * edits the escape bit of ifdDriverOptions in plist text.
 */
#include "sim/ccid/CcidSerialFrame.h"
#include "sim/ccid/CcidTwinReader.h"
#include "sim/ccid/T1Block.h"
#include "sim/pcsc/PrivatePcscd.h"
#include "sim/pcsc/ReaderModel.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ccidsim::Bytes;
using ccidsim::CcidMessage;
using ccidsim::FrameScan;

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

// Reads two hex digits per byte and skips spaces. A last lone digit is dropped, and a pair
// starting with a non-hex character makes stoul throw.
Bytes FromHex(const std::string &hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Sets only type, sequence, the first param byte and the data. Everything else keeps CcidMessage's
// defaults.
CcidMessage Message(std::uint8_t type, std::uint8_t seq, Bytes data = {}, std::uint8_t param0 = 0) {
    CcidMessage m;
    m.type = type;
    m.seq = seq;
    m.param[0] = param0;
    m.data = std::move(data);
    return m;
}

TEST(CcidSerialFrame, FrameCarriesTheMessageBetweenSyncAckAndLrc) {
    // A frame is 03 06, then a ten-byte header (type, four-byte little-endian data length, 00,
    // sequence, three more bytes), then the data. Its last byte is the XOR of all the bytes before
    // it: 03^06^65^07 = 67.
    EXPECT_EQ(HexOf(ccidsim::BuildFrame(Message(0x65, 0x07))),
              "03 06 65 00 00 00 00 00 07 00 00 00 67");
    EXPECT_EQ(HexOf(ccidsim::BuildFrame(Message(0x6B, 0x01, {0x02}))),
              "03 06 6B 01 00 00 00 00 01 00 00 00 02 6C");
    // The NAK frame is 03 15 with the same kind of check byte: 03^15 = 16.
    EXPECT_EQ(HexOf(ccidsim::NakFrame()), "03 15 16");
}

TEST(CcidSerialFrame, ScanTakesWholeFramesAndSkipsWhatCannotStartOne) {
    const std::string status = "03 06 65 00 00 00 00 00 07 00 00 00 67";
    // A frame followed by more bytes reports only its own 13. A cut-short frame or empty input
    // needs more. A wrong check byte still reports the length, so the frame can be dropped. A byte
    // that cannot start a frame, a NAK included, is skipped one byte at a time.
    const struct {
        std::string in;
        FrameScan::Kind kind;
        std::size_t length;
    } cases[] = {
        {status, FrameScan::Kind::Frame, 13},
        {status + " 03 06", FrameScan::Kind::Frame, 13},
        {"03 06 65 00 00 00 00 00 07 00 00 00", FrameScan::Kind::NeedMore, 0},
        {"03", FrameScan::Kind::NeedMore, 0},
        {"", FrameScan::Kind::NeedMore, 0},
        {"03 06 65 00 00 00 00 00 07 00 00 00 68", FrameScan::Kind::BadLrc, 13},
        {"FF 03 06", FrameScan::Kind::Skip, 1},
        {"03 15 16", FrameScan::Kind::Skip, 1},
        // a data length no reader sends
        {"03 06 6F 00 10 00 00 00 07 00 00 00", FrameScan::Kind::Skip, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const FrameScan scan = ccidsim::ScanFrame(FromHex(c.in));
        EXPECT_EQ(scan.kind, c.kind);
        EXPECT_EQ(scan.length, c.length);
    }
    // The scan also decodes the message: type, sequence and the single data byte.
    const FrameScan escape =
        ccidsim::ScanFrame(FromHex("03 06 6B 01 00 00 00 00 01 00 00 00 02 6C"));
    EXPECT_EQ(escape.message.type, 0x6B);
    EXPECT_EQ(escape.message.seq, 0x01);
    EXPECT_EQ(HexOf(escape.message.data), "02");
}

// In each good block the last byte is the XOR of all the others: 00^00^05^FF^CA^00^00^00 = 30. The
// rejected blocks have a wrong check byte, a length byte of 6 before five bytes, or bytes that do
// not fit their length. A good block rebuilt from nad, pcb and inf must give back the same bytes.
TEST(T1Block, BlocksParseOnlyWithTheirLengthAndLrc) {
    const struct {
        std::string in;
        bool ok;
        ccidsim::T1Block::Kind kind;
    } cases[] = {
        {"00 00 05 FF CA 00 00 00 30", true, ccidsim::T1Block::Kind::I},
        {"00 C1 01 FE 3E", true, ccidsim::T1Block::Kind::S},
        {"00 90 00 90", true, ccidsim::T1Block::Kind::R},
        {"00 00 05 FF CA 00 00 00 31", false, ccidsim::T1Block::Kind::I},
        {"00 00 06 FF CA 00 00 00 30", false, ccidsim::T1Block::Kind::I},
        {"FF 00 00 00 01 10 00", false, ccidsim::T1Block::Kind::I},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const auto block = ccidsim::ParseT1Block(FromHex(c.in));
        ASSERT_EQ(block.has_value(), c.ok);
        if (block) {
            EXPECT_EQ(block->kind, c.kind);
            EXPECT_EQ(HexOf(ccidsim::BuildT1Block(block->nad, block->pcb, block->inf)), c.in);
        }
    }
}

// The reader at the message level, with the firmware of an NFC USB reader.
class CcidTwin : public ::testing::Test {
  protected:
    // Each call takes the next sequence number, starting at 1, and returns the twin's answer
    // without serial framing.
    CcidMessage Send(std::uint8_t type, Bytes data = {}, std::uint8_t param0 = 0) {
        return twin.Answer(Message(type, ++seq, std::move(data), param0));
    }
    // A T=1 block to the card; the card's block back.
    Bytes Block(std::uint8_t pcb, const Bytes &inf) {
        // Wraps the block with NAD 0 in a 0x6F message, and checks the reply type and status
        // before returning the card's block.
        const CcidMessage reply = Send(0x6F, ccidsim::BuildT1Block(0, pcb, inf));
        EXPECT_EQ(reply.type, 0x80);
        EXPECT_EQ(reply.param[0], 0x00) << "status";
        return reply.data;
    }
    // After the ATR check, the 0x61 message with param0 1 switches the twin to T=1, which the 0x6C
    // reply then reports in param[2].
    void PowerOnT1() {
        const CcidMessage atr = Send(0x62);
        ASSERT_EQ(HexOf(atr.data), HexOf(ccidsim::kT1UltralightAtr));
        Send(0x61, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 0x01);
    }

    // model is declared first, so it already exists when twin is built from it.
    pcscsim::ReaderModel model{pcscsim::NfcUsbReader()};
    ccidsim::CcidTwinReader twin{model};
    std::uint8_t seq = 0;
};

TEST_F(CcidTwin, EchoesEachFrameBeforeItsAnswer) {
    // Sends one whole frame and the start of a second. Receive consumes the first from inbound and
    // leaves the four bytes of the partial one.
    Bytes inbound = FromHex("03 06 6B 01 00 00 00 00 01 00 00 00 02 6C  03 06 6B 03");
    const Bytes out = twin.Receive(inbound);
    EXPECT_EQ(HexOf(inbound), "03 06 6B 03") << "the partial frame waits for its rest";
    const FrameScan echo = ccidsim::ScanFrame(out);
    ASSERT_EQ(echo.kind, FrameScan::Kind::Frame);
    // The first 14 bytes of out are the inbound frame echoed unchanged, and the answer follows
    // them.
    EXPECT_EQ(HexOf(Bytes(out.begin(), out.begin() + 14)),
              "03 06 6B 01 00 00 00 00 01 00 00 00 02 6C");
    const FrameScan answer = ccidsim::ScanFrame(Bytes(out.begin() + 14, out.end()));
    ASSERT_EQ(answer.kind, FrameScan::Kind::Frame);
    EXPECT_EQ(answer.message.type, 0x83);
    EXPECT_EQ(answer.message.seq, 0x01);
    EXPECT_EQ(answer.message.param[0], 0x01) << "card present, not powered";
    EXPECT_FALSE(answer.message.data.empty()) << "the firmware text libccid logs";

    // A frame with a bad check byte is consumed and answered only by the NAK frame.
    Bytes bad = FromHex("03 06 65 00 00 00 00 00 07 00 00 00 68");
    EXPECT_EQ(HexOf(twin.Receive(bad)), "03 15 16");
    EXPECT_TRUE(bad.empty());
}

TEST_F(CcidTwin, EscapeCarriesTheFirmwareCommandsAndRefusesOthers) {
    const CcidMessage psn = Send(0x6B, {'0', 'a', 's', 'n', 0x01});
    // Bit 0x40 of param[0] marks a failed command. The two firmware commands leave it clear, and
    // another command sets it with 00 in param[1].
    EXPECT_EQ(psn.param[0] & 0x40, 0);
    EXPECT_EQ(std::string(psn.data.begin(), psn.data.end()), "FF00000812AB34CD\r\n");
    EXPECT_EQ(Send(0x6B, {0x01, 0x01, 0x01}).param[0] & 0x40, 0) << "card movement mode";
    const CcidMessage other = Send(0x6B, {0xA0, 0x02});
    EXPECT_EQ(other.param[0] & 0x40, 0x40);
    EXPECT_EQ(other.param[1], 0x00) << "command not supported";
    // The escape reaches the model, and its first recorded call uses kCtlCcidEscape.
    ASSERT_FALSE(model.ReceivedCalls().empty());
    EXPECT_EQ(model.ReceivedCalls()[0].code, pcscsim::kCtlCcidEscape);
}

TEST_F(CcidTwin, SlotStatusFollowsCardAndPower) {
    // param[0] follows the card: 01 when present and unpowered, 00 after 0x62, 01 again after
    // 0x63, and 02 once the card is gone. Without a card, a power-on fails with 42 and FE in
    // param[1], and so does a transfer.
    EXPECT_EQ(Send(0x65).param[0], 0x01);
    ASSERT_EQ(Send(0x62).param[0], 0x00);
    EXPECT_EQ(Send(0x65).param[0], 0x00);
    EXPECT_EQ(Send(0x63).param[0], 0x01);
    model.SetCardPresent(false);
    EXPECT_EQ(Send(0x65).param[0], 0x02);
    const CcidMessage mute = Send(0x62);
    EXPECT_EQ(mute.param[0], 0x42);
    EXPECT_EQ(mute.param[1], 0xFE);
    EXPECT_EQ(Send(0x6F, {0xFF, 0xCA, 0x00, 0x00, 0x00}).param[0], 0x42);
}

TEST_F(CcidTwin, UntilT1IsSetATransferIsAWholeCommand) {
    ASSERT_EQ(Send(0x62).param[0], 0x00);
    // Before T=1 is set, a transfer's data is the APDU itself, and the reply is the UID followed
    // by 90 00.
    const CcidMessage reply = Send(0x6F, {0xFF, 0xCA, 0x00, 0x00, 0x00});
    EXPECT_EQ(HexOf(reply.data), "04 A1 B2 C3 D4 E5 F6 90 00");
    EXPECT_EQ(Send(0x6C).param[2], 0x00) << "T=0";
}

TEST_F(CcidTwin, T1CarriesCommandsInBlocksWithSequenceAndChaining) {
    PowerOnT1();
    EXPECT_EQ(Send(0x6C).param[2], 0x01) << "T=1";
    // A block with PCB C1 and one byte is answered by E1 carrying the same byte, with check byte
    // 00^E1^01^FE = 1E.
    EXPECT_EQ(HexOf(Block(0xC1, {0xFE})), "00 E1 01 FE 1E");
    // I(0) GET DATA -> I(0) UID 90 00
    EXPECT_EQ(HexOf(Block(0x00, {0xFF, 0xCA, 0x00, 0x00, 0x00})),
              HexOf(ccidsim::BuildT1Block(0, 0x00, FromHex("04 A1 B2 C3 D4 E5 F6 90 00"))));
    // A chained command: I(1, more) -> R(0), I(0) -> the answer in I(1)
    EXPECT_EQ(HexOf(Block(0x60, {0xFF, 0xD6, 0x00})), "00 80 00 80");
    // The second part completes the write of 31 32 33 34 to page 9. Page 9 starts at memory byte 9
    // × 4 = 36, hence the slice from 36 to 40.
    EXPECT_EQ(HexOf(Block(0x00, {0x09, 0x04, 0x31, 0x32, 0x33, 0x34})),
              HexOf(ccidsim::BuildT1Block(0, 0x40, {0x90, 0x00})));
    EXPECT_EQ(HexOf(Bytes(model.Script().card.memory.begin() + 36,
                          model.Script().card.memory.begin() + 40)),
              "31 32 33 34");
    // The card repeats its last block when asked for it again.
    EXPECT_EQ(HexOf(Block(0x80, {})), HexOf(ccidsim::BuildT1Block(0, 0x40, {0x90, 0x00})));

    // With IFSD 8 the page read comes back in two chained blocks.
    EXPECT_EQ(HexOf(Block(0xC1, {0x08})), "00 E1 01 08 E8");
    // The read returns pages 9 to 12: page 9 as just written, then bytes 40 to 47 of the default
    // memory. IFSD 8 splits these into two blocks of 8, and 90 00 comes in a third.
    const Bytes first = Block(0x40, {0xFF, 0xB0, 0x00, 0x09, 0x00});
    EXPECT_EQ(HexOf(first),
              HexOf(ccidsim::BuildT1Block(0, 0x20, FromHex("31 32 33 34 28 29 2A 2B"))));
    const Bytes second = Block(0x90, {});
    EXPECT_EQ(HexOf(second),
              HexOf(ccidsim::BuildT1Block(0, 0x60, FromHex("2C 2D 2E 2F 30 31 32 33"))));
    const Bytes last = Block(0x80, {});
    EXPECT_EQ(HexOf(last), HexOf(ccidsim::BuildT1Block(0, 0x00, FromHex("90 00"))));

    // A block that does not add up is answered with an R-block naming the error.
    const CcidMessage garbled = Send(0x6F, {0x00, 0x00, 0x05, 0xFF});
    // The four bytes claim five data bytes but carry one. The reply is a four-byte block whose
    // PCB, masked with C3, is 81.
    EXPECT_EQ(garbled.data.size(), 4u);
    EXPECT_EQ(garbled.data[1] & 0xC3, 0x81);
}

// Only the low bit is set or cleared, and the other bits are kept. For example, 0x0004 allowed
// gives 0x0005, and 0x0005 refused gives 0x0004.
TEST(CcidInfoPlist, EscapeOptionIsTheLowBitOfIfdDriverOptions) {
    const std::string head = "<dict>\n\t<key>ifdDriverOptions</key>\n\t<string>";
    const std::string tail = "</string>\n</dict>\n";
    const struct {
        std::string value;
        bool allowed;
        std::string result;
    } cases[] = {
        {"0x0000", true, "0x0001"}, {"0x0000", false, "0x0000"}, {"0x0005", false, "0x0004"},
        {"0x0004", true, "0x0005"}, {"0x0001", true, "0x0001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string plist = head + c.value + tail;
        ASSERT_TRUE(pcscsim::SetCcidEscapeOption(plist, c.allowed));
        EXPECT_EQ(plist, head + c.result + tail);
    }
    std::string missing = "<dict>\n\t<key>ifdLogLevel</key>\n\t<string>0x0003</string>\n</dict>";
    // A plist without the ifdDriverOptions key, or with a value that is not hex, makes the call
    // return false.
    EXPECT_FALSE(pcscsim::SetCcidEscapeOption(missing, true));
    std::string garbled = head + "often" + tail;
    EXPECT_FALSE(pcscsim::SetCcidEscapeOption(garbled, true));
}

} // namespace
