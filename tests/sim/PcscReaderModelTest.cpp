/*
 * Drives a ReaderModel directly, without pcscd, by calling Handle with IFD operation codes and
 * checking the status and output bytes it returns. Each test builds a ReaderScript from ScriptOf,
 * optionally adds faults or changes the card, and then sends transmit, control, presence or power
 * requests to a fresh model. ScriptOf fixes the serial number and firmware version that the
 * identity answers must echo. Replies are compared as spaced hex, so a failing case prints the
 * APDU beside what came back.
 */
#include "sim/pcsc/IfdWire.h"
#include "sim/pcsc/ReaderModel.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <PCSC/ifdhandler.h>
}

#include <gtest/gtest.h>

#include <string>

using pcscsim::Bytes;
using pcscsim::Fault;
using pcscsim::ReaderFamily;
using pcscsim::ReaderModel;

namespace {

// Turns bytes into the spaced upper-case hex that testsupport::Hex gives for a string, e.g. {0x90,
// 0x00} becomes "90 00"; every expected reply below is written in this form.
std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

Bytes BytesOf(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// The same identity for every model: the PSN 12 AB 34 CD and firmware 1.5 are what the identity
// replies must echo, e.g. the version query ends in 05 01 and the escape version reply in 05.
pcscsim::ReaderScript ScriptOf(ReaderFamily family) {
    pcscsim::ReaderScript script;
    script.friendlyName = "Reader";
    script.family = family;
    script.psn = {0x12, 0xAB, 0x34, 0xCD};
    script.fwMajor = 0x01;
    script.fwMinor = 0x05;
    return script;
}

// The reply bytes of an APDU on a powered card; the transmit itself must go through.
std::string Answer(ReaderModel &model, const Bytes &apdu) {
    // 256 is the room offered for the reply. A status other than IFD_SUCCESS is reported as a
    // failure, but the hex of whatever came back is still returned, so the caller's comparison
    // runs too.
    const pcscsim::ModelReply reply = model.Handle(ifdwire::OpTransmit, 0, apdu, 256);
    EXPECT_EQ(reply.status, static_cast<std::uint32_t>(IFD_SUCCESS)) << HexOf(apdu);
    return HexOf(reply.out);
}

} // namespace

TEST(PcscReaderModel, AnswersApdusByFamily) {
    struct Case {
        ReaderFamily family;
        Bytes apdu;
        std::string reply;
    };
    // The expected bytes show several things. The default memory holds each byte's own offset, so
    // page 9 starts at 36 = 0x24. A read at page 15 runs on into page 0, page 16 gets 6A 82, and
    // Le 04 cuts a read to one page. A write needs Lc 04, and a write to page 2 is refused with 69
    // 86. A pseudo-APDU without its trailing Le byte gets 6A 81 even on the Varnex reader.
    const Case cases[] = {
        // Identity pseudo-APDUs: only the Varnex Series USB reader answers them.
        {ReaderFamily::VarnexUsb, {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, "12 AB 34 CD 90 00"},
        {ReaderFamily::VarnexUsb,
         {0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x08, 0x00},
         "00 00 00 00 05 01 90 00"},
        {ReaderFamily::VarnexUsb, {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10}, "6A 81"},
        {ReaderFamily::NfcUsb, {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, "6A 81"},
        {ReaderFamily::NfcUsb, {0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x08, 0x00}, "6A 81"},
        {ReaderFamily::Foreign, {0xFF, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, "6A 81"},
        // Card commands, the same on every reader.
        {ReaderFamily::Foreign, {0xFF, 0xCA, 0x00, 0x00, 0x00}, "04 A1 B2 C3 D4 E5 F6 90 00"},
        {ReaderFamily::Foreign, {0xFF, 0xCA, 0x01, 0x00, 0x00}, "6A 81"},
        {ReaderFamily::Foreign, {0xFF, 0xCA, 0x00, 0x00}, "67 00"},
        {ReaderFamily::NfcUsb,
         {0xFF, 0xB0, 0x00, 0x09, 0x00},
         "24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 90 00"},
        {ReaderFamily::NfcUsb, {0xFF, 0xB0, 0x00, 0x09, 0x04}, "24 25 26 27 90 00"},
        {ReaderFamily::NfcUsb,
         {0xFF, 0xB0, 0x00, 0x0F, 0x00},
         "3C 3D 3E 3F 00 01 02 03 04 05 06 07 08 09 0A 0B 90 00"},
        {ReaderFamily::NfcUsb, {0xFF, 0xB0, 0x00, 0x10, 0x00}, "6A 82"},
        {ReaderFamily::NfcUsb, {0xFF, 0xD6, 0x00, 0x09, 0x03, 0x31, 0x32, 0x33}, "67 00"},
        {ReaderFamily::NfcUsb, {0xFF, 0xD6, 0x00, 0x02, 0x04, 0x31, 0x32, 0x33, 0x34}, "69 86"},
        {ReaderFamily::NfcUsb, {0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}, "90 00"},
        {ReaderFamily::VarnexUsb, {0x00, 0xA4, 0x04, 0x00}, "6E 00"},
        {ReaderFamily::VarnexUsb, {0xFF, 0x12, 0x00, 0x00}, "6D 00"},
        {ReaderFamily::VarnexUsb, {0xFF}, "67 00"},
    };
    for (const Case &c : cases) {
        // A fresh model per case, so the successful write to page 9 cannot change what a later
        // read sees.
        ReaderModel model(ScriptOf(c.family));
        EXPECT_EQ(Answer(model, c.apdu), c.reply) << HexOf(c.apdu);
    }
}

TEST(PcscReaderModel, NfcReaderAnswersEscapeCommandsInsideSession) {
    struct Case {
        ReaderFamily family;
        bool open;
        Bytes input;
        bool answers;
        std::string reply;
    };
    // The escape command must end in 0x01: the same text without it fails with no output, as does
    // a command sent before kCtlEscapeOpen or to a family other than NfcUsb. The header's last two
    // hex digits give the payload length, e.g. 08 for the eight characters 12AB34CD.
    const Case cases[] = {
        {ReaderFamily::NfcUsb, true, {'0', 'a', 's', 'n', 0x01}, true, "FF00000812AB34CD\r\n"},
        {ReaderFamily::NfcUsb, true, {'0', 'a', 'v', 0x01}, true, "FF000006010105\r\n"},
        {ReaderFamily::NfcUsb, true, {'0', 'a', 's', 'n'}, false, ""},
        {ReaderFamily::NfcUsb, false, {'0', 'a', 's', 'n', 0x01}, false, ""},
        {ReaderFamily::VarnexUsb, true, {'0', 'a', 's', 'n', 0x01}, false, ""},
        {ReaderFamily::Foreign, true, {'0', 'a', 'v', 0x01}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(HexOf(c.input));
        ReaderModel model(ScriptOf(c.family));
        if (c.open)
            model.Handle(ifdwire::OpControl, pcscsim::kCtlEscapeOpen, {}, 0);
        const auto reply =
            model.Handle(ifdwire::OpControl, pcscsim::kCtlEscapeCommand, c.input, 256);
        // Only success against failure is checked; which failure status comes back is left open.
        EXPECT_EQ(reply.status == IFD_SUCCESS, c.answers) << reply.status;
        EXPECT_EQ(HexOf(reply.out), HexOf(BytesOf(c.reply)));
    }
}

TEST(PcscReaderModel, EscapeReplyIsHeaderPayloadAndTwoTrailingBytes) {
    // An empty payload still gets the full FF000000 header and the two trailing bytes; 26
    // characters give length 1A, so the length is written as two hex digits.
    EXPECT_EQ(HexOf(pcscsim::EscapeReply("")), HexOf(BytesOf("FF000000\r\n")));
    EXPECT_EQ(HexOf(pcscsim::EscapeReply(std::string(26, 'A'))),
              HexOf(BytesOf("FF00001A" + std::string(26, 'A') + "\r\n")));
}

TEST(PcscReaderModel, FaultAppliesFromSkipForTimesMatches) {
    struct Case {
        unsigned skip, times;
        std::string pattern; // per read: F = fault, n = normal
    };
    // skip counts the matching commands passed over before the fault starts, and times counts how
    // many it then hits. With times 0 it stays on for every later match, as the nnFF case with
    // skip 2 shows.
    const Case cases[] = {{0, 1, "Fnnn"}, {1, 2, "nFFn"}, {2, 0, "nnFF"}};
    for (const Case &c : cases) {
        pcscsim::ReaderScript script = ScriptOf(ReaderFamily::NfcUsb);
        // The fault matches on the first two APDU bytes, so only the reads (FF B0) are counted,
        // never the GET UID sent before each one.
        Fault fault = Fault::StatusWord({0xFF, 0xB0}, 0x6A, 0x82);
        fault.skip = c.skip;
        fault.times = c.times;
        script.faults.push_back(fault);
        ReaderModel model(script);
        std::string seen;
        for (std::size_t i = 0; i < c.pattern.size(); ++i) {
            // A command that does not match never counts.
            Answer(model, {0xFF, 0xCA, 0x00, 0x00, 0x00});
            seen += Answer(model, {0xFF, 0xB0, 0x00, 0x09, 0x04}) == "6A 82" ? 'F' : 'n';
        }
        EXPECT_EQ(seen, c.pattern) << "skip " << c.skip << " times " << c.times;
    }
}

TEST(PcscReaderModel, ShortDataKeepsStatusWordAndFailLeavesCardUntouched) {
    pcscsim::ReaderScript script = ScriptOf(ReaderFamily::VarnexUsb);
    // ShortData cuts the read data to 3 bytes but keeps 90 00; NoAnswer makes the write fail at
    // the transport with IFD_COMMUNICATION_ERROR.
    script.faults.push_back(Fault::ShortData({0xFF, 0xB0}, 3));
    script.faults.push_back(Fault::NoAnswer({0xFF, 0xD6}));
    ReaderModel model(script);
    EXPECT_EQ(Answer(model, {0xFF, 0xB0, 0x00, 0x09, 0x00}), "24 25 26 90 00");

    const auto reply = model.Handle(ifdwire::OpTransmit, 0,
                                    {0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}, 256);
    EXPECT_EQ(reply.status, static_cast<std::uint32_t>(IFD_COMMUNICATION_ERROR));
    // Byte 36 is the first byte of page 9; it still holds its default 0x24, so the failed write
    // changed nothing.
    EXPECT_EQ(model.Script().card.memory[36], 0x24);
}

TEST(PcscReaderModel, WriteProtectedCardAcknowledgesAndKeepsMemory) {
    pcscsim::ReaderScript script = ScriptOf(ReaderFamily::NfcUsb);
    script.card.writable = false;
    ReaderModel model(script);
    // The write is acknowledged with 90 00 though the card is not writable; the read shows page 9
    // still holds its default bytes.
    EXPECT_EQ(Answer(model, {0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}), "90 00");
    EXPECT_EQ(Answer(model, {0xFF, 0xB0, 0x00, 0x09, 0x04}), "24 25 26 27 90 00");
}

TEST(PcscReaderModel, PowerNeedsCardAndGivesUltralightAtr) {
    pcscsim::ReaderScript script = ScriptOf(ReaderFamily::VarnexUsb);
    script.card.present = false;
    ReaderModel model(script);
    // With no card, presence reports IFD_ICC_NOT_PRESENT and power-up fails; 33 is the room
    // offered for the ATR.
    EXPECT_EQ(model.Handle(ifdwire::OpPresence, 0, {}, 0).status,
              static_cast<std::uint32_t>(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(model.Handle(ifdwire::OpPower, IFD_POWER_UP, {}, 33).status,
              static_cast<std::uint32_t>(IFD_ERROR_POWER_ACTION));

    // SetCardPresent changes the live model, so the same model now powers up and returns the ATR.
    model.SetCardPresent(true);
    const auto reply = model.Handle(ifdwire::OpPower, IFD_POWER_UP, {}, 33);
    EXPECT_EQ(reply.status, static_cast<std::uint32_t>(IFD_SUCCESS));
    EXPECT_EQ(HexOf(reply.out), "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68");
}
