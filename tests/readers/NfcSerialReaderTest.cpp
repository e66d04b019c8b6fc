/*
 * Drives CDuzSerialReader over a simulated serial station in which an NfcReader answers on COM1 at
 * a chosen baud rate, records each command it receives and can be given faults per command. Probe
 * takes a port name and rate and must hand the port's termios settings back unchanged, while most
 * other tests open the port with OpenAt, run one operation and check the return value, 1 for
 * success and 0 for failure, and the exact command text the simulator received. Each test builds
 * its own station, so faults, card contents and records do not carry over.
 */
#include "readers/NfcSerialReader.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using serialsim::Fault;
using serialsim::NfcReader;
using serialsim::Role;
using testsupport::Hex;
using testsupport::SerialStation;

// kCom is the station index behind the port named kPort, as COM2 is behind index 2 below; the two
// must stay in step.
constexpr unsigned kCom = 1;
constexpr char16_t kPort[] = u"COM1";

// Compares the flags, both speeds and the control characters, so the tests can require the port to
// be handed back exactly as it was after a failed and after a successful probe.
bool SameSettings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The port as the test procedure opens it: configured, then at the rate.
void OpenAt(CDuzSerialReader &reader, unsigned baud) {
    ASSERT_EQ(reader.port.Open(kPort), 1);
    reader.port.Configure();
    reader.port.SetBaudRate(baud);
}

// strnlen stops at the field size, so a field without a terminator still yields a bounded string.
std::string Text(const char *field, std::size_t size) {
    return {field, strnlen(field, size)};
}

TEST(NfcSerialReader, ProbeFindsTheReaderOnlyAtItsOwnRate) {
    // Each rate is tried both as the reader's own and as the wrong one, so a Probe that worked at
    // a single fixed rate would fail one of the two rounds.
    for (unsigned readerBaud : {9600u, 115200u}) {
        SCOPED_TRACE("reader at " + std::to_string(readerBaud));
        SerialStation station;
        NfcReader &sim = station.AddNfc(kCom, readerBaud);
        const unsigned otherBaud = readerBaud == 9600 ? 115200 : 9600;
        const termios before = sim.PortSettings();

        CDuzSerialReader reader;
        // At the wrong rate the simulator decodes no command names, and the reader must report
        // nothing: an empty name and a baud rate of 0.
        EXPECT_EQ(reader.Probe(kPort, otherBaud), 0);
        EXPECT_EQ(Text(reader.nameText, sizeof reader.nameText), "");
        EXPECT_EQ(reader.baudRate, 0u);
        EXPECT_TRUE(sim.CommandNames().empty())
            << "heard at the wrong rate: " << Hex(sim.Received());
        EXPECT_TRUE(SameSettings(sim.PortSettings(), before)) << "settings not restored";

        // Clears the record so the expected command string below covers only the successful probe.
        sim.ClearRecord();
        ASSERT_EQ(reader.Probe(kPort, readerBaud), 1) << "sent " << Hex(sim.Received());
        EXPECT_EQ(Text(reader.nameText, sizeof reader.nameText), "KORVEN DUZ Reader - RS232");
        EXPECT_EQ(Text(reader.versionText, sizeof reader.versionText), " v01.02");
        EXPECT_EQ(reader.fwMajor, 1);
        EXPECT_EQ(reader.fwMinor, 2);
        EXPECT_EQ(Text(reader.psnText, sizeof reader.psnText), " PSN (hex): 1A2B3C4D");
        EXPECT_EQ(std::u16string(reader.portName), kPort);
        EXPECT_EQ(reader.baudRate, readerBaud);
        // A successful probe asks for the version, then the PSN, then configures pin 2 and sets it
        // to 0, then configures pin 6 and sets it to 1; the command texts follow one another with
        // no separator.
        EXPECT_EQ(sim.Received(), "0av0asn0apc02000apw02000apc06000apw0601") << Hex(sim.Received());
        EXPECT_EQ(sim.OutputLevels(), (std::map<std::uint8_t, std::uint8_t>{{2, 0}, {6, 1}}));
        EXPECT_TRUE(SameSettings(sim.PortSettings(), before)) << "settings not restored";
    }
}

TEST(NfcSerialReader, ProbeFailsWithoutAReader) {
    SerialStation station;
    // The silent port answers nothing, and COM3 has no station entry at all, so both probes must
    // fail.
    station.AddSilentPort(2);
    CDuzSerialReader reader;
    EXPECT_EQ(reader.Probe(u"COM2", 9600), 0);
    EXPECT_EQ(reader.Probe(u"COM3", 9600), 0) << "no such port";

    // A port that another program holds.
    NfcReader &sim = station.AddNfc(kCom, 9600);
    // While holder keeps COM1 open the probe must fail without sending anything, which the empty
    // record checks after the holder is closed.
    CSerialport holder;
    ASSERT_EQ(holder.Open(kPort), 1);
    EXPECT_EQ(reader.Probe(kPort, 9600), 0);
    holder.Close();
    EXPECT_TRUE(sim.Received().empty());
}

TEST(NfcSerialReader, ProbeNeedsBothIdentityReplies) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    CDuzSerialReader reader;
    ASSERT_EQ(reader.Probe(kPort, 9600), 1);

    sim.ClearRecord();
    // Silencing only the PSN reply shows that the version reply alone is not enough to identify
    // the reader.
    sim.AddFault(Fault::Silence("GetPsn"));
    EXPECT_EQ(reader.Probe(kPort, 9600), 0);
    EXPECT_EQ(sim.CommandNames(), (std::vector<std::string>{"GetVersion", "GetPsn"}))
        << "no outputs are set for a reader that did not identify";
    // A failed probe keeps where the reader was last found.
    EXPECT_EQ(std::u16string(reader.portName), kPort);
    EXPECT_EQ(reader.baudRate, 9600u);
    EXPECT_EQ(Text(reader.nameText, sizeof reader.nameText), "KORVEN DUZ Reader - RS232");
}

// Each UID comes back as 2n upper-case hex characters followed by a NUL, with length holding n.
TEST(NfcSerialReader, UidOfEachLength) {
    struct Case {
        std::vector<std::uint8_t> uid;
        std::string text;
    } cases[] = {
        {{0x0A, 0x0B, 0x0C, 0x0D}, "0A0B0C0D"},
        {{0x04, 0x6F, 0x1A, 0x22, 0x5B, 0x3C, 0x80}, "046F1A225B3C80"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8}, "01020304050607F8"},
    };
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 115200);
    CDuzSerialReader reader;
    OpenAt(reader, 115200);
    for (const auto &c : cases) {
        // The card is changed and handed back with SetCard before each read, so each GetUid sees
        // the new UID.
        auto card = sim.Card();
        card.uid = c.uid;
        sim.SetCard(card);
        char uid[64];
        std::memset(uid, '#', sizeof uid);
        std::uint32_t length = 0;
        ASSERT_EQ(reader.GetUid(uid, sizeof uid, length), 1) << c.text;
        EXPECT_EQ(length, c.uid.size());
        EXPECT_EQ(std::string(uid, 2 * length), c.text);
        EXPECT_EQ(uid[2 * length], '\0');
    }
    // One "0s" per call shows that GetUid sends a single command and nothing else.
    EXPECT_EQ(sim.Received(), "0s0s0s");
    reader.port.Close();
}

TEST(NfcSerialReader, PageWriteAndReadBack) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    auto card = sim.Card();
    card.SetPage(9, {0xDE, 0xAD, 0xBE, 0xEF});
    card.SetPage(10, {0x01, 0x02, 0x03, 0x04});
    sim.SetCard(card);
    CDuzSerialReader reader;
    OpenAt(reader, 9600);

    std::uint8_t data[nfc::kMaxPageData] = {};
    std::uint32_t dataLength = 0;
    // The read starts at page 9, the page the command tests call kTestPage, so page 10's bytes
    // follow page 9's in the data.
    ASSERT_EQ(reader.ReadPage(data, dataLength), 1);
    EXPECT_EQ(dataLength, 16u) << "pages 9 to 12";
    EXPECT_EQ(Hex(std::string(data, data + 8)), "DE AD BE EF 01 02 03 04");

    const std::uint8_t pattern[] = {0x31, 0x32, 0x33, 0x34};
    sim.ClearRecord();
    ASSERT_EQ(reader.WritePage(pattern), 1);
    // WritePage sends exactly one write command and no read-back, and the card page then holds the
    // pattern.
    EXPECT_EQ(sim.Received(), "0w40931323334") << Hex(sim.Received());
    const auto page = sim.Card().Page(9);
    EXPECT_EQ(Hex(std::string(page.begin(), page.end())), "31 32 33 34");

    // The one-argument ReadPage reads the same pages without reporting a length.
    ASSERT_EQ(reader.ReadPage(data), 1);
    EXPECT_EQ(Hex(std::string(data, data + 4)), "31 32 33 34");
    reader.port.Close();
}

TEST(NfcSerialReader, SetOutputConfiguresThePinThenSetsItsLevel) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    CDuzSerialReader reader;
    OpenAt(reader, 9600);
    ASSERT_EQ(reader.SetOutput(6, 1), 1);
    // Configuration goes first with a 00 value, then the level, which the simulator records
    // separately per pin.
    EXPECT_EQ(sim.Received(), "0apc06000apw0601") << Hex(sim.Received());
    EXPECT_EQ(sim.OutputConfigs().at(6), 0);
    EXPECT_EQ(sim.OutputLevels().at(6), 1);
    reader.port.Close();
}

// Replies the way the reader's firmware may write them: lower-case hex digits
// in LL, and characters that are no hex digits at all.
TEST(NfcSerialReader, LenientReplyHeaders) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    CDuzSerialReader reader;
    OpenAt(reader, 9600);

    // The LL "0a" in lower case is read as 10, and the ten payload characters "0103050000" give 3
    // and 5 from their fourth and sixth characters.
    sim.AddFault(Fault::ReplaceReply("GetVersion", "FF00000a0103050000\r\n"));
    ASSERT_EQ(reader.GetVersion(), 1);
    EXPECT_EQ(Text(reader.versionText, sizeof reader.versionText), " v03.05");
    EXPECT_EQ(reader.fwMajor, 3);
    EXPECT_EQ(reader.fwMinor, 5);

    // As the acknowledgement of a read, "FF0000ZZ" reads as LL 0, which an acknowledgement must
    // carry; the data reply that follows stays the simulator's own.
    Fault ack = Fault::ReplaceReply("ReadPage", "FF0000ZZ\r\n");
    ack.role = Role::Ack;
    sim.AddFault(ack);
    auto card = sim.Card();
    card.SetPage(9, {0x31, 0x32, 0x33, 0x34});
    sim.SetCard(card);
    std::uint8_t data[nfc::kMaxPageData];
    ASSERT_EQ(reader.ReadPage(data), 1) << "FF0000ZZ is an acknowledgement";
    EXPECT_EQ(Hex(std::string(data, data + 4)), "31 32 33 34");

    // A read reply of LL 4 carries no data and still succeeds.
    sim.AddFault(Fault::ReplaceReply("ReadPage", "FF0000044100\r\n"));
    // Filled with 0xEE and the length preset to 99, to show that a reply without data leaves the
    // buffer untouched and sets the length to 0.
    std::memset(data, 0xEE, sizeof data);
    std::uint32_t dataLength = 99;
    EXPECT_EQ(reader.ReadPage(data, dataLength), 1);
    EXPECT_EQ(dataLength, 0u);
    EXPECT_EQ(data[0], 0xEE);
    reader.port.Close();
}

// A payload that breaks off: what arrived stays, the rest reads as the zeroes
// of the cleared buffer. Version and PSN do not notice, the UID does.
TEST(NfcSerialReader, ShortPayloads) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    CDuzSerialReader reader;
    OpenAt(reader, 9600);

    // Only the header and four payload characters arrive, yet the version step still succeeds; the
    // sixth character never arrives and reads as zero.
    sim.AddFault(Fault::PartialReply("GetVersion", nfc::kReplyHeaderSize + 4));
    EXPECT_EQ(reader.GetVersion(), 1);
    EXPECT_EQ(Text(reader.versionText, sizeof reader.versionText), " v01.0"); // "0101" arrived
    EXPECT_EQ(reader.fwMajor, 1);
    EXPECT_EQ(reader.fwMinor, 0);

    sim.AddFault(Fault::PartialReply("GetPsn", nfc::kReplyHeaderSize + 4));
    EXPECT_EQ(reader.GetPsn(), 1);
    EXPECT_EQ(Text(reader.psnText, sizeof reader.psnText), " PSN (hex): ");

    // Sixteen payload characters cover the twelve leading ones, the two length digits and a single
    // UID byte.
    sim.AddFault(Fault::PartialReply("GetUid", nfc::kReplyHeaderSize + 16));
    char uid[64];
    std::uint32_t length = 0;
    EXPECT_EQ(reader.GetUid(uid, sizeof uid, length), 0);
    reader.port.Close();
}

TEST(NfcSerialReader, FailedSteps) {
    const std::uint8_t pattern[] = {0x31, 0x32, 0x33, 0x34};
    std::uint8_t data[nfc::kMaxPageData];
    char uid[64];
    std::uint32_t length = 0;
    // Each operation is wrapped to one signature so a case can name it; the lambdas that use uid,
    // length, data or pattern capture them by reference, so all cases share those buffers.
    auto getVersion = [](CDuzSerialReader &r) { return r.GetVersion(); };
    auto getPsn = [](CDuzSerialReader &r) { return r.GetPsn(); };
    auto getUid = [&](CDuzSerialReader &r) { return r.GetUid(uid, sizeof uid, length); };
    auto readPage = [&](CDuzSerialReader &r) { return r.ReadPage(data); };
    auto writePage = [&](CDuzSerialReader &r) { return r.WritePage(pattern); };
    auto setOutput = [](CDuzSerialReader &r) { return r.SetOutput(2, 1); };
    // An acknowledgement that declares LL 2 must fail the read, unlike the LL 0 acknowledgement
    // accepted in LenientReplyHeaders.
    Fault ackWithPayload = Fault::ReplaceReply("ReadPage", "FF0000024100\r\n");
    ackWithPayload.role = Role::Ack;

    // readOnlyCard and noCard set the simulated card's writable and present flags, and the faults
    // are added before the port is opened.
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        std::function<int(CDuzSerialReader &)> operation;
        bool readOnlyCard = false;
        bool noCard = false;
    } cases[] = {
        {"no version reply", {Fault::Silence("GetVersion")}, getVersion},
        {"late version reply",
         {Fault::LateReply("GetVersion", std::chrono::milliseconds(1300))},
         getVersion},
        {"header FE0000", {Fault::BadHeaderChecksum("GetVersion")}, getVersion},
        {"garbage before the header", {Fault::GarbageBefore("GetPsn", "\x13\x11")}, getPsn},
        {"no card", {}, getUid, false, true},
        {"port gone instead of the UID", {Fault::VanishInstead("GetUid")}, getUid},
        {"no acknowledgement of a read", {Fault::NoAck("ReadPage")}, readPage},
        {"read acknowledgement with a payload", {ackWithPayload}, readPage},
        {"no read reply", {Fault::MissingReply("ReadPage")}, readPage},
        {"write refused by a read-only card", {}, writePage, true},
        {"write status other than 4100", {Fault::WrongStatus("WritePage", 0x01)}, writePage},
        {"pin configuration not acknowledged", {Fault::MissingReply("OutputConfig")}, setOutput},
        {"pin level not acknowledged", {Fault::MissingReply("OutputLevel")}, setOutput},
        {"bad pin level header", {Fault::BadHeaderChecksum("OutputLevel")}, setOutput},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new station and reader per case keep faults and card state from leaking into the next
        // case.
        SerialStation station;
        NfcReader &sim = station.AddNfc(kCom, 9600);
        auto card = sim.Card();
        card.writable = !c.readOnlyCard;
        card.present = !c.noCard;
        sim.SetCard(card);
        for (const auto &f : c.faults)
            sim.AddFault(f);
        CDuzSerialReader reader;
        OpenAt(reader, 9600);
        // The failure message shows the traffic in both directions, to tell where the exchange
        // broke off.
        EXPECT_EQ(c.operation(reader), 0)
            << "sent " << Hex(sim.Received()) << ", got " << Hex(sim.Sent());
        reader.port.Close();
    }
}

TEST(NfcSerialReader, AVanishedPortFailsEveryOperation) {
    SerialStation station;
    NfcReader &sim = station.AddNfc(kCom, 9600);
    CDuzSerialReader reader;
    OpenAt(reader, 9600);
    // After Vanish the port is gone while reader.port still holds it open, and each of the six
    // operations must return 0.
    sim.Vanish();
    const std::uint8_t pattern[] = {0x31, 0x32, 0x33, 0x34};
    std::uint8_t data[nfc::kMaxPageData];
    char uid[64];
    std::uint32_t length = 0;
    EXPECT_EQ(reader.GetVersion(), 0);
    EXPECT_EQ(reader.GetPsn(), 0);
    EXPECT_EQ(reader.GetUid(uid, sizeof uid, length), 0);
    EXPECT_EQ(reader.ReadPage(data), 0);
    EXPECT_EQ(reader.WritePage(pattern), 0);
    EXPECT_EQ(reader.SetOutput(2, 1), 0);
    reader.port.Close();
}

} // namespace
