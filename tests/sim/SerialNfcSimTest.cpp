/*
 * Checks the simulated NFC reader's ASCII protocol over a RawClient: commands are short text such
 * as 0av, and answers are lines ending in CR LF. The fixture NfcSim adds the reader at 115200 baud
 * with a seven-byte UID and data on pages 9 and 12, and Ask opens a fresh client for each command.
 * Most commands answer kAck first and then a result line whose eight-character header ends in two
 * hex digits counting the characters up to CR LF. Further tests cover card state (absent,
 * read-only, short read), UID lengths, baud rate, foreign and stalled input, and each scripted
 * Fault on a page write.
 */
#include "tests/sim/SerialRawClient.h"
#include "tests/support/SerialStation.h"

#include <gtest/gtest.h>

namespace {

using namespace serialsimtest;
using serialsim::Fault;
using serialsim::UltralightCard;

constexpr unsigned kCom = 7;
const milliseconds kReplyLimit{1000};
// Ten characters long. Most answers start with it, and the tests add kAck.size() to their expected
// counts.
const std::string kAck = "FF000000\r\n";
// These are frames of the two other simulated families, sent to show that the reader stays silent
// on them.
const std::string kVarnexGetInfo = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80});
const std::string kLegicGetInfo = Bytes({0x04, 0x0A, 0x00, 0xA7, 0x22});

class NfcSim : public ::testing::Test {
  protected:
    testsupport::SerialStation station;
    // Declared after station so the station is built first, because members are initialised in
    // declaration order.
    serialsim::NfcReader &reader = station.AddNfc(kCom, 115200);

    NfcSim() {
        UltralightCard card;
        card.uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
        // Pages 9 and 12 are set so that a four-page read from 9 shows data at both ends and zeros
        // between.
        card.SetPage(9, {0x11, 0x22, 0x33, 0x44});
        card.SetPage(12, {0xC0, 0xC1, 0xC2, 0xC3});
        reader.SetCard(card);
    }

    // Sends a command and takes exactly what the reader should answer, plus
    // whatever else arrives within a short look.
    std::string Ask(const std::string &command, std::size_t expected) {
        RawClient client(station.PortPath(kCom), 115200);
        client.Send(command);
        std::string got = client.Receive(expected, kReplyLimit);
        return got + client.Receive(1, milliseconds(150));
    }
};

struct CommandCase {
    const char *name;
    std::string command;
    std::string answer;
};

class NfcCommand : public NfcSim, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(NfcCommand, AnswersInItsReplyFormat) {
    // The answers are ASCII, so plain strings are compared.
    EXPECT_EQ(Ask(GetParam().command, GetParam().answer.size()), GetParam().answer);
}

// Header example: read_page's FF000024 gives 0x24 = 36, the 4 characters 4100 plus 32 hex digits
// for four pages. version's FF000006 counts the six characters 010102. output_config and
// output_level answer only kAck.
INSTANTIATE_TEST_SUITE_P(Commands, NfcCommand,
                         ::testing::Values(CommandCase{"version", "0av", "FF000006010102\r\n"},
                                           CommandCase{"psn", "0asn", "FF0000081A2B3C4D\r\n"},
                                           CommandCase{"uid", "0s",
                                                       kAck + "FF00001C410000440000"
                                                              "07"
                                                              "04A1B2C3D4E5F6\r\n"},
                                           CommandCase{"read_page", "0r09",
                                                       kAck + "FF0000244100"
                                                              "11223344"
                                                              "00000000"
                                                              "00000000"
                                                              "C0C1C2C3\r\n"},
                                           CommandCase{"read_wraps", "0r0F",
                                                       kAck + "FF0000244100"
                                                              "00000000"
                                                              "00000000"
                                                              "00000000"
                                                              "00000000\r\n"},
                                           CommandCase{"write_page", "0w40931323334",
                                                       kAck + "FF0000044100\r\n"},
                                           CommandCase{"output_config", "0apc0600", kAck},
                                           CommandCase{"output_level", "0apw0601", kAck}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NfcSim, WriteLandsOnTheCardAndOutputsAreKept) {
    // The expected count is kAck plus FF0000044100 and CR LF, that is 10 + 14 characters.
    Ask("0w40931323334", kAck.size() + 14);
    auto page = reader.Card().Page(9);
    EXPECT_EQ(Hex(std::string(page.begin(), page.end())), "31 32 33 34");
    // Two level writes to output 2 leave only the last value, 00, in the map. CommandNames logs
    // both calls in order.
    Ask("0apc0200", kAck.size());
    Ask("0apw0201", kAck.size());
    Ask("0apw0200", kAck.size());
    EXPECT_EQ(reader.OutputConfigs(), (std::map<std::uint8_t, std::uint8_t>{{2, 0}}));
    EXPECT_EQ(reader.OutputLevels(), (std::map<std::uint8_t, std::uint8_t>{{2, 0}}));
    EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"WritePage", "OutputConfig",
                                                               "OutputLevel", "OutputLevel"}));
}

TEST_F(NfcSim, WithoutACardTheUidSearchEndsAfterItsAcknowledgement) {
    UltralightCard card = reader.Card();
    card.present = false;
    reader.SetCard(card);
    // With no card, 0s answers kAck alone, while read and write answer 4101 where a present card
    // gives 4100.
    EXPECT_EQ(Ask("0s", kAck.size()), kAck);
    EXPECT_EQ(Ask("0r09", kAck.size() + 14), kAck + "FF0000044101\r\n");
    EXPECT_EQ(Ask("0w40931323334", kAck.size() + 14), kAck + "FF0000044101\r\n");
}

TEST_F(NfcSim, ReadOnlyCardRefusesTheWriteAndShortFirstReadIsShort) {
    UltralightCard card = reader.Card();
    card.writable = false;
    // With shortFirstRead 2, the read below returns only 1122. Its header therefore counts 8: 4100
    // plus four hex digits.
    card.shortFirstRead = 2;
    reader.SetCard(card);
    EXPECT_EQ(Ask("0r09", kAck.size() + 18), kAck + "FF0000084100"
                                                    "1122\r\n");
    // The refused write answers 4102, and page 9 keeps its earlier bytes.
    EXPECT_EQ(Ask("0w40931323334", kAck.size() + 14), kAck + "FF0000044102\r\n");
    auto page = reader.Card().Page(9);
    EXPECT_EQ(Hex(std::string(page.begin(), page.end())), "11 22 33 44");
}

TEST_F(NfcSim, UidOfEveryLengthGoesOutInHex) {
    // Covers UIDs of 4, 8 and 12 bytes.
    for (auto uid :
         std::vector<std::vector<std::uint8_t>>{{0xDE, 0xAD, 0xBE, 0xEF},
                                                {1, 2, 3, 4, 5, 6, 7, 8},
                                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}) {
        UltralightCard card;
        card.uid = uid;
        reader.SetCard(card);
        std::string hex;
        for (auto b : uid) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        char header[9];
        // The header count is 14 + hex.size(): the 12 characters 410000440000, two for the length,
        // and the UID hex. A 4-byte UID gives 8 hex digits, and 14 + 8 = 22, written as 16.
        std::snprintf(header, sizeof header, "FF0000%02X", static_cast<unsigned>(14 + hex.size()));
        char length[3];
        std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(uid.size()));
        // The expected count is kAck, the 8-character header, those 14 characters, the UID hex and
        // CR LF.
        EXPECT_EQ(Ask("0s", kAck.size() + 8 + 14 + hex.size() + 2),
                  kAck + header + "410000440000" + length + hex + "\r\n");
    }
}

TEST(NfcSimRate, SilentAtTheOtherRate) {
    testsupport::SerialStation station;
    auto &reader = station.AddNfc(kCom, 9600);
    {
        RawClient client(station.PortPath(kCom), 115200);
        client.Send("0av");
        // The reader runs at 9600, so this 115200 client gets no answer.
        EXPECT_EQ(client.Silence(), "");
    }
    RawClient client(station.PortPath(kCom), 9600);
    client.Send("0av");
    EXPECT_EQ(client.Receive(16, kReplyLimit), "FF000006010102\r\n");
    // Both copies of 0av appear in Received, so bytes sent at the wrong rate still reach the
    // reader's input even though they get no answer.
    EXPECT_EQ(reader.Received(), "0av0av");
}

TEST_F(NfcSim, OtherFamiliesProbesAndAStalledCommandAreIgnored) {
    RawClient client(station.PortPath(kCom), 115200);
    client.Send(kVarnexGetInfo);
    EXPECT_EQ(client.Silence(), "");
    client.Send(kLegicGetInfo);
    EXPECT_EQ(client.Silence(), "");
    // 0a, then a 250 ms pause, then v: the reader must not join them into 0av.
    client.Send("0a");
    EXPECT_EQ(client.Silence(milliseconds(250)), "");
    client.Send("v");
    EXPECT_EQ(client.Silence(), "");
    // A command that goes wrong half-way leaves room for the next one.
    client.Send("0a0av");
    // Only one version answer comes back, and CommandNames holds just GetVersion.
    EXPECT_EQ(client.Receive(16, kReplyLimit), "FF000006010102\r\n");
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetVersion"});
}

struct FaultCase {
    const char *name;
    Fault fault;
    std::string answer;
};

class NfcFault : public NfcSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NfcFault, ScriptedFaultShapesTheAnswer) {
    reader.AddFault(GetParam().fault);
    // Every fault case targets the page write, and the expected count comes from the answer's
    // size.
    EXPECT_EQ(Ask("0w40931323334", GetParam().answer.size()), GetParam().answer);
}

// Faults act on the result line and leave kAck intact, except silence and no_ack, which leave
// nothing. partial_reply 5 keeps FF000, bad_header turns FF into FE, and wrong_status 0x02 lands
// in the last two digits before CR LF.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NfcFault,
    ::testing::Values(
        FaultCase{"silence", Fault::Silence("WritePage"), ""},
        FaultCase{"no_ack", Fault::NoAck("WritePage"), ""},
        FaultCase{"missing_reply", Fault::MissingReply("WritePage"), kAck},
        FaultCase{"partial_reply", Fault::PartialReply("WritePage", 5), kAck + "FF000"},
        FaultCase{"garbage", Fault::GarbageBefore("WritePage", "xy"), kAck + "xyFF0000044100\r\n"},
        FaultCase{"bad_header", Fault::BadHeaderChecksum("WritePage"), kAck + "FE0000044100\r\n"},
        FaultCase{"wrong_status", Fault::WrongStatus("WritePage", 0x02), kAck + "FF0000044102\r\n"},
        FaultCase{"replaced", Fault::ReplaceReply("WritePage", "FF0000ZZ\r\n"),
                  kAck + "FF0000ZZ\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
