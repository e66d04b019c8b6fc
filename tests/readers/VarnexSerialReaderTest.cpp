/*
 * Exercises CVorEpcscReader, the serial Varnex driver, against a simulated reader on COM3 whose
 * faults replace, cut or drop single replies by command name. Tests open the port as the test
 * procedure does: Open, Configure, then SetBaudRate. They then check the returned flags, the
 * LastFailure codes of both driver and port, the identity texts and the exact bytes the reader
 * received. Frames begin with 0D 0A, a little-endian two-byte LEN and a checksum that makes the
 * two LEN bytes and itself sum to zero modulo 256. Replies then carry a status byte.
 */
#include "readers/VarnexSerialReader.h"
#include "common/FixedText.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using serialsim::Fault;
using testsupport::Hex;

constexpr unsigned kCom = 3;

std::string Str(std::initializer_list<std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string HexOf(const std::uint8_t *bytes, std::size_t count) {
    return Hex(std::string(bytes, bytes + count));
}

// A reply frame as the reader sends it; the DCS is never checked by the
// driver, so these carry 00 where it goes.
std::string Reply(const std::string &header, const std::string &payload) {
    return header + payload + std::string(1, '\0');
}

// Sets software flow control and 19200 baud on a copy of the settings. Tests install it on the
// simulated port beforehand to see what the driver keeps, restores or clears.
termios XonXoffAt19200(termios t) {
    t.c_iflag |= IXON | IXOFF | IXANY;
    ::cfsetispeed(&t, B19200);
    ::cfsetospeed(&t, B19200);
    return t;
}

class VarnexSerialReaderTest : public ::testing::Test {
  protected:
    // sim points at the reader the station returns, so it is only used while station lives.
    serialsim::VarnexReader &Add(unsigned baudRate = 115200, serialsim::VarnexConfig config = {}) {
        sim = &station.AddVarnex(kCom, baudRate, config);
        return *sim;
    }

    // The test procedure's way in: open, configure, then the remembered rate.
    void OpenAt(std::uint32_t baudRate) {
        ASSERT_EQ(reader.port.Open(u"COM3"), 1);
        reader.port.Configure();
        reader.port.SetBaudRate(baudRate);
    }

    testsupport::SerialStation station;
    serialsim::VarnexReader *sim = nullptr;
    CVorEpcscReader reader;
};

// Its own station per rate: one station at a time per process.
TEST(VarnexSerialProbe, FindsTheReaderOnlyAtItsOwnRate) {
    const struct {
        std::uint32_t readerRate;
        std::uint32_t otherRate;
    } cases[] = {{9600, 115200}, {115200, 9600}};
    // Each case builds a fresh station and driver, probes at the reader's own rate and then at the
    // other one.
    for (const auto &c : cases) {
        SCOPED_TRACE("reader at " + std::to_string(c.readerRate));
        testsupport::SerialStation station;
        CVorEpcscReader probed;
        auto &varnex = station.AddVarnex(kCom, c.readerRate);
        // After the probe the flags and output speed must equal these again, so any settings the
        // probe changes must be undone.
        const termios before = XonXoffAt19200(varnex.PortSettings());
        varnex.SetPortSettings(before);

        ASSERT_EQ(probed.Probe(u"COM3", c.readerRate), 1);
        EXPECT_EQ(text::Narrow(text::View(probed.portName)), "COM3");
        EXPECT_EQ(probed.baudRate, c.readerRate);
        EXPECT_EQ(std::string(probed.versionText), " v01.05");
        EXPECT_EQ(probed.fwMajor, 1);
        EXPECT_EQ(probed.fwMinor, 5);
        EXPECT_EQ(std::string(probed.psnText), " PSN (hex): 00A1B2C3");
        EXPECT_EQ(std::string(probed.nameText), " Varnex Series Serial Reader     ");
        EXPECT_EQ(varnex.CommandNames(), std::vector<std::string>{"GetInfo"});

        const termios after = varnex.PortSettings();
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(::cfgetospeed(&after), B19200);

        // At the wrong rate the GetInfo gets no acknowledge, and nothing else is sent, as the
        // unchanged command list shows.
        EXPECT_EQ(probed.Probe(u"COM3", c.otherRate), 0);
        EXPECT_EQ(probed.LastFailure(), VarnexFailure::NoAck);
        EXPECT_EQ(probed.baudRate, c.readerRate) << "a failed probe forgot the last good one";
        EXPECT_EQ(varnex.CommandNames(), std::vector<std::string>{"GetInfo"});
    }
}

TEST_F(VarnexSerialReaderTest, ProbeOfAPortThatDoesNotOpenSendsNothing) {
    Add();
    // COM4 has no simulated reader, so opening fails before any byte is written and baudRate keeps
    // its initial 0.
    EXPECT_EQ(reader.Probe(u"COM4", 115200), 0);
    EXPECT_EQ(reader.LastFailure(), VarnexFailure::PortNotOpened);
    EXPECT_EQ(reader.baudRate, 0u);
    EXPECT_TRUE(sim->Received().empty()) << Hex(sim->Received());
}

TEST_F(VarnexSerialReaderTest, IdentityFieldsComeFromTheirOffsets) {
    serialsim::VarnexConfig config;
    config.fwMajor = 0x0A;
    config.fwMinor = 0xFF;
    config.psn = "12345678";
    config.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    Add(115200, config);
    OpenAt(115200);
    ASSERT_EQ(reader.GetInfo(), 1);
    EXPECT_EQ(std::string(reader.versionText), " v0A.FF");
    EXPECT_EQ(std::string(reader.psnText), " PSN (hex): 12345678");
    EXPECT_EQ(std::string(reader.nameText), " ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // The whole GetInfo frame is compared, so any extra or reordered byte fails.
    EXPECT_EQ(sim->Received(), Str({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80}))
        << Hex(sim->Received());
}

TEST_F(VarnexSerialReaderTest, AcknowledgeWithoutReplyIdentifiesAsVersionZero) {
    Add();
    sim->AddFault(Fault::MissingReply("GetInfo"));
    OpenAt(115200);
    // Fills all but the last byte, which keeps the buffer terminated. The 34th character then
    // shows whether the driver wrote past its 33 bytes.
    std::memset(reader.nameText, 'x', sizeof reader.nameText - 1);
    // An acknowledge without a reply still counts as success; the fields come out as version
    // 00.00, an empty PSN and a name of 32 NUL bytes.
    ASSERT_EQ(reader.GetInfo(), 1);
    EXPECT_EQ(std::string(reader.versionText), " v00.00");
    EXPECT_EQ(std::string(reader.psnText), " PSN (hex): ");
    EXPECT_EQ(std::string(reader.nameText, 34), std::string(" ") + std::string(32, '\0') + "x")
        << "only the 33 name bytes are rewritten";
}

TEST_F(VarnexSerialReaderTest, GetInfoFailsWithoutTheAcknowledgeOrWithAnOversizedReply) {
    const struct {
        const char *what;
        Fault fault;
        VarnexFailure why;
    } cases[] = {
        {"no acknowledge", Fault::NoAck("GetInfo"), VarnexFailure::NoAck},
        {"garbage before the acknowledge",
         [] {
             // Retargeted to the acknowledge, so a stray 55h byte arrives where the acknowledge is
             // expected.
             Fault f = Fault::GarbageBefore("GetInfo", Str({0x55}));
             f.role = serialsim::Role::Ack;
             return f;
         }(),
         VarnexFailure::NoAck},
        // LEN 0x0201 = 513: more than the receive buffer holds.
        {"reply longer than the buffer",
         Fault::ReplaceReply("GetInfo",
                             Str({0x0D, 0x0A, 0x01, 0x02, 0xFD, 0x00}) + std::string(513, 'Z')),
         VarnexFailure::ReplyTooLong},
    };
    Add();
    OpenAt(115200);
    // A first good GetInfo sets the identity that each failure below must leave in place.
    ASSERT_EQ(reader.GetInfo(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim->AddFault(c.fault);
        EXPECT_EQ(reader.GetInfo(), 0);
        EXPECT_EQ(reader.LastFailure(), c.why);
        EXPECT_EQ(std::string(reader.versionText), " v01.05") << "identity overwritten";
        // Each case starts from a port freshly opened and configured by OpenAt.
        reader.port.Close();
        OpenAt(115200);
    }
}

TEST_F(VarnexSerialReaderTest, RunsTheCardOperationsOfTheTest) {
    serialsim::UltralightCard card;
    card.uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Byte i holds A0h plus i, so page 9 at byte 36 starts with C4h.
    for (std::size_t i = 0; i < card.memory.size(); ++i)
        card.memory[i] = static_cast<std::uint8_t>(0xA0 + i);
    Add(9600);
    sim->SetCard(card);
    // Software flow control on beforehand: the page carries 11h and 13h.
    sim->SetPortSettings(XonXoffAt19200(sim->PortSettings()));
    OpenAt(9600);

    ASSERT_EQ(reader.ActivateCard(), 1);

    std::uint8_t uid[CVorEpcscReader::kDataCapacity] = {};
    std::uint32_t uidLength = 0;
    ASSERT_EQ(reader.GetUid(uid, uidLength), 1);
    EXPECT_EQ(Bytes(uid, uid + uidLength), card.uid) << HexOf(uid, uidLength);

    std::uint8_t page[CVorEpcscReader::kDataCapacity] = {};
    std::uint32_t pageLength = 0;
    ASSERT_EQ(reader.ReadPage(page, pageLength), 1);
    // 16 bytes are four pages starting at page 9, which is byte offset 36.
    ASSERT_EQ(pageLength, 16u);
    EXPECT_EQ(Bytes(page, page + 16), Bytes(card.memory.begin() + 36, card.memory.begin() + 52))
        << HexOf(page, 16);

    sim->ClearRecord();
    // 11h and 13h are the XON and XOFF characters. If the port kept IXON they could be taken as
    // flow control, so the byte-exact record below checks that they arrived as data.
    const std::uint8_t data[4] = {0x11, 0x13, 0x11, 0x13};
    ASSERT_EQ(reader.WritePage(data), 1);
    // The frame carries the APDU FF D6 00 09 04 and the four data bytes, and D2 is the trailing
    // DCS.
    EXPECT_EQ(sim->Received(), Str({0x0D, 0x0A, 0x0B, 0x00, 0xF5, 0x04, 0x00, 0xFF, 0xD6, 0x00,
                                    0x09, 0x04, 0x11, 0x13, 0x11, 0x13, 0xD2}))
        << Hex(sim->Received());
    const auto written = sim->Card().Page(9);
    EXPECT_EQ(Bytes(written.begin(), written.end()), Bytes(data, data + 4));

    ASSERT_EQ(reader.ReadPage(page, pageLength), 1);
    EXPECT_EQ(Bytes(page, page + 4), Bytes(data, data + 4)) << HexOf(page, pageLength);

    EXPECT_EQ(reader.DeactivateCard(), 1);
    // ClearRecord above dropped the earlier commands, so only the three sent after it are listed.
    EXPECT_EQ(sim->CommandNames(),
              (std::vector<std::string>{"WritePage", "ReadPage", "DeactivateCard"}));
}

TEST_F(VarnexSerialReaderTest, EightByteUidComesReversedOthersInOrder) {
    const struct {
        const char *what;
        std::string reply;
        Bytes uid;
        int result;
    } cases[] = {
        {"8 bytes",
         Reply(Str({0x0D, 0x0A, 0x0B, 0x00, 0xF5, 0x00}),
               Str({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x00})),
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         1},
        {"4 bytes",
         Reply(Str({0x0D, 0x0A, 0x07, 0x00, 0xF9, 0x00}),
               Str({0x11, 0x22, 0x33, 0x44, 0x90, 0x00})),
         {0x11, 0x22, 0x33, 0x44},
         1},
        {"status word 6A 82 still hands the bytes back",
         Reply(Str({0x0D, 0x0A, 0x07, 0x00, 0xF9, 0x00}),
               Str({0x11, 0x22, 0x33, 0x44, 0x6A, 0x82})),
         {0x11, 0x22, 0x33, 0x44},
         0},
        {"status word only",
         Reply(Str({0x0D, 0x0A, 0x03, 0x00, 0xFD, 0x00}), Str({0x90, 0x00})),
         {},
         1},
    };
    Add();
    OpenAt(115200);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each ReplaceReply fault supplies the whole frame for the next GetUid.
        sim->AddFault(Fault::ReplaceReply("GetUid", c.reply));
        std::uint8_t uid[CVorEpcscReader::kDataCapacity] = {};
        // Starts at 99 so every case must set the length, whether it fails or not.
        std::uint32_t uidLength = 99;
        EXPECT_EQ(reader.GetUid(uid, uidLength), c.result);
        EXPECT_EQ(Bytes(uid, uid + uidLength), c.uid) << HexOf(uid, uidLength);
    }

    serialsim::UltralightCard card;
    card.uid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    sim->SetCard(card);
    std::uint8_t uid[CVorEpcscReader::kDataCapacity] = {};
    std::uint32_t uidLength = 0;
    ASSERT_EQ(reader.GetUid(uid, uidLength), 1);
    EXPECT_EQ(Bytes(uid, uid + uidLength), card.uid)
        << "a card's 8-byte UID in the card's order: " << HexOf(uid, uidLength);
}

// LEN 16 pairs with checksum F0, since 10h plus F0h is 100h. F1, or a status byte other than 00,
// must fail as BadHeader before the body is used.
TEST_F(VarnexSerialReaderTest, ReplyHeadersAreCheckedBeforeTheBody) {
    const std::string body16 = "0123456789ABCDEF";
    const struct {
        const char *what;
        std::string reply;
        int result;
        VarnexFailure why;
    } cases[] = {
        {"valid with LEN 16", Str({0x0D, 0x0A, 0x10, 0x00, 0xF0, 0x00}) + body16, 1,
         VarnexFailure::None},
        {"length checksum F1", Str({0x0D, 0x0A, 0x10, 0x00, 0xF1, 0x00}) + body16, 0,
         VarnexFailure::BadHeader},
        {"status 01", Str({0x0D, 0x0A, 0x10, 0x00, 0xF0, 0x01}) + body16, 0,
         VarnexFailure::BadHeader},
    };
    Add();
    OpenAt(115200);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim->AddFault(Fault::ReplaceReply("ActivateCard", c.reply));
        EXPECT_EQ(reader.ActivateCard(), c.result);
        EXPECT_EQ(reader.LastFailure(), c.why);
        reader.port.Close();
        OpenAt(115200);
    }
}

TEST_F(VarnexSerialReaderTest, CardOperationsFailOnTheFirstBadStep) {
    using Op = int (*)(CVorEpcscReader &);
    // Static because the operations are captureless lambdas converted to function pointers, which
    // cannot refer to locals.
    static std::uint8_t buffer[CVorEpcscReader::kDataCapacity];
    static std::uint32_t length;
    const Op getUid = [](CVorEpcscReader &r) { return r.GetUid(buffer, length); };
    const Op readPage = [](CVorEpcscReader &r) { return r.ReadPage(buffer, length); };
    const Op writePage = [](CVorEpcscReader &r) {
        const std::uint8_t data[4] = {'1', '2', '3', '4'};
        return r.WritePage(data);
    };
    const Op deactivate = [](CVorEpcscReader &r) { return r.DeactivateCard(); };
    const Op activate = [](CVorEpcscReader &r) { return r.ActivateCard(); };

    // Each case expects both the driver's failure and the port's. A body cut short ends in a port
    // timeout and a vanished port in PortGone, while header and status failures leave the port at
    // None.
    const struct {
        const char *what;
        Op op;
        Fault fault;
        VarnexFailure why;
        SerialFailure portWhy;
    } cases[] = {
        {"read page, status word 6A 82", readPage,
         Fault::ReplaceReply("ReadPage",
                             Reply(Str({0x0D, 0x0A, 0x03, 0x00, 0xFD, 0x00}), Str({0x6A, 0x82}))),
         VarnexFailure::BadStatusWord, SerialFailure::None},
        {"get UID, LEN 2", getUid,
         Fault::ReplaceReply("GetUid",
                             Reply(Str({0x0D, 0x0A, 0x02, 0x00, 0xFE, 0x00}), Str({0x90}))),
         VarnexFailure::ShortReply, SerialFailure::None},
        {"get UID, LEN 513", getUid,
         Fault::ReplaceReply("GetUid",
                             Str({0x0D, 0x0A, 0x01, 0x02, 0xFD, 0x00}) + std::string(513, '\x90')),
         VarnexFailure::ReplyTooLong, SerialFailure::None},
        {"write page, wrong status", writePage, Fault::WrongStatus("WritePage", 0x01),
         VarnexFailure::BadHeader, SerialFailure::None},
        {"deactivate, LEN 3", deactivate,
         Fault::ReplaceReply("DeactivateCard",
                             Reply(Str({0x0D, 0x0A, 0x03, 0x00, 0xFD, 0x00}), Str({0x90, 0x00}))),
         VarnexFailure::WrongLength, SerialFailure::None},
        {"activate, header checksum", activate, Fault::BadHeaderChecksum("ActivateCard"),
         VarnexFailure::BadHeader, SerialFailure::None},
        {"read page, body cut short", readPage, Fault::PartialReply("ReadPage", 10),
         VarnexFailure::ShortBody, SerialFailure::TimedOut},
        // Unplugged before its acknowledge: whether bytes already in flight
        // survive a hang-up is up to the tty layer, so none are in flight here.
        {"get UID, port gone during the exchange", getUid,
         Fault::VanishInstead("GetUid", serialsim::Role::Ack), VarnexFailure::NoAck,
         SerialFailure::PortGone},
    };
    Add();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fault from an earlier case that never fired is dropped before this case's fault is
        // added.
        sim->ClearFaults();
        sim->AddFault(c.fault);
        OpenAt(115200);
        EXPECT_EQ(c.op(reader), 0);
        EXPECT_EQ(reader.LastFailure(), c.why);
        EXPECT_EQ(reader.port.LastFailure(), c.portWhy);
        // Closed so the next case reopens with OpenAt and the port failure reflects only that
        // case.
        reader.port.Close();
    }
}

TEST_F(VarnexSerialReaderTest, PageWriteStopsWhenItsFirstPieceIsNotAcknowledged) {
    Add();
    // The index 0 aims the missing acknowledge at the first piece of the write.
    sim->AddFault(Fault::NoAck("WritePage", 0));
    OpenAt(115200);
    const std::uint8_t data[4] = {'1', '2', '3', '4'};
    EXPECT_EQ(reader.WritePage(data), 0);
    EXPECT_EQ(reader.LastFailure(), VarnexFailure::NoAck);
    // The record is compared whole, so any byte sent after the unacknowledged piece would break
    // the equality.
    EXPECT_EQ(sim->Received(), Str({0x0D, 0x0A, 0x0B, 0x00, 0xF5, 0x04, 0x00, 0xFF, 0xD6, 0x00,
                                    0x09, 0x04, '1', '2', '3', '4'}))
        << "the DCS went out without an acknowledge: " << Hex(sim->Received());
}

} // namespace
