/*
 * Drives the simulated LEGIC module through a RawClient on its port and checks its binary frames
 * byte for byte. The fixture LegicSim adds the module at 115200 baud with a card whose UID is 0A
 * 0B 0C 0D, and Ask opens a fresh client for each command. Expected replies are built by Reply,
 * whose CRC comes from LegicCrc, so the KnownValues test pins that CRC before the other tests rely
 * on it. Parameterised suites cover each command and each scripted Fault. The remaining tests
 * expect silence for a bad CRC, foreign frames, a stalled partial frame and a wrong baud rate.
 */
#include "tests/sim/SerialRawClient.h"
#include "tests/support/SerialStation.h"

#include <gtest/gtest.h>

namespace {

using namespace serialsimtest;
using serialsim::Fault;
using serialsim::LegicCrc;
using serialsim::UltralightCard;

constexpr unsigned kCom = 5;
const milliseconds kReplyLimit{1000};

// Each command ends with the two-byte CRC of its leading bytes, high byte first: KnownValues
// checks that LegicCrc(04 0A 00) is 0xA722, the tail of kGetInfo. The first byte counts the bytes
// after it, 0x04 here for the four that follow.
const std::string kGetInfo = Bytes({0x04, 0x0A, 0x00, 0xA7, 0x22});
const std::string kGetOutputConfig = Bytes({0x03, 0x0C, 0x10, 0xBC});
const std::string kDetectCard = Bytes({0x04, 0x00, 0x02, 0x79, 0x40});
const std::string kGetUid = Bytes({0x04, 0x01, 0x02, 0x60, 0x98});
const std::string kSetOutputs2 = Bytes({0x05, 0x0B, 0x07, 0x02, 0x2A, 0xCA});
const std::string kSetOutputsEx2 = Bytes({0x07, 0x09, 0x01, 0x02, 0x07, 0x02, 0x82, 0xDC});
// Its first byte, 0x0D, would read as a LEGIC length of 13, while only six bytes follow.
const std::string kVarnexGetInfo = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80});

// LEN, echo, STATUS, data and the CRC (checked against the module's CRC,
// which the table below pins to known values).
std::string Reply(std::uint8_t command, std::uint8_t status, const std::string &data = {}) {
    // LEN counts every byte after itself: echo, status, data and the two CRC bytes. An empty reply
    // is therefore five bytes with LEN 4, and get_info's eleven data bytes give LEN 0x0F and a
    // 16-byte frame.
    std::string f = Bytes({static_cast<unsigned>(data.size() + 4), command, status}) + data;
    std::uint16_t crc = LegicCrc(f);
    // The CRC goes out high byte first, as in the command constants.
    return f + Bytes({static_cast<unsigned>(crc >> 8), static_cast<unsigned>(crc & 0xFF)});
}

// Seals a frame that has no constant, such as the unknown command 03 7E.
std::string WithCrc(const std::string &f) {
    std::uint16_t crc = LegicCrc(f);
    return f + Bytes({static_cast<unsigned>(crc >> 8), static_cast<unsigned>(crc & 0xFF)});
}

// The three-byte rows match the CRC tails of kGetInfo, kDetectCard and kGetUid, and 03 0C matches
// the tail of kGetOutputConfig.
TEST(LegicCrc, KnownValues) {
    EXPECT_EQ(LegicCrc("123456789"), 0x6F91);
    EXPECT_EQ(LegicCrc(Bytes({0x04, 0x0A, 0x00})), 0xA722);
    EXPECT_EQ(LegicCrc(Bytes({0x04, 0x00, 0x02})), 0x7940);
    EXPECT_EQ(LegicCrc(Bytes({0x04, 0x01, 0x02})), 0x6098);
    EXPECT_EQ(LegicCrc(Bytes({0x03, 0x0C})), 0x10BC);
    EXPECT_EQ(LegicCrc(Bytes({0x05, 0x0B, 0x07, 0x01})), 0x1851);
    EXPECT_EQ(LegicCrc(Bytes({0x07, 0x09, 0x01, 0x02, 0x07, 0x03})), 0x9355);
}

class LegicSim : public ::testing::Test {
  protected:
    // Declared before module so the station exists when AddLegic runs, because members are
    // initialised in declaration order.
    testsupport::SerialStation station;
    serialsim::LegicModule &module = station.AddLegic(kCom, 115200);

    // get_uid is expected to return these four bytes in reverse order.
    LegicSim() {
        UltralightCard card;
        card.uid = {0x0A, 0x0B, 0x0C, 0x0D};
        module.SetCard(card);
    }

    // A new client per call flushes both directions on open, so bytes from an earlier exchange
    // cannot leak in. After the expected count, a further 150 ms look for one more byte lets an
    // overlong reply fail the comparison. With expected 0, only that look runs.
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
    std::string reply;
};

class LegicCommand : public LegicSim, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(LegicCommand, RepliesWithEchoStatusDataAndCrc) {
    // Hex strings are compared so that a mismatch prints readable bytes.
    EXPECT_EQ(Hex(Ask(GetParam().command, GetParam().reply.size())), Hex(GetParam().reply));
}

// get_uid carries the UID reversed after 01 04. An unknown command is echoed back with status 0x01
// and no data.
INSTANTIATE_TEST_SUITE_P(
    Commands, LegicCommand,
    ::testing::Values(CommandCase{"get_info", kGetInfo,
                                  Reply(0x0A, 0x00,
                                        Bytes({0x00, 0x09, 0x01, 0x02, 0, 0, 0, 1, 2, 3, 4}))},
                      CommandCase{"get_output_config", kGetOutputConfig,
                                  Reply(0x0C, 0x00, Bytes({0x07, 0x03, 0x00}))},
                      CommandCase{"set_outputs", kSetOutputs2, Reply(0x0B, 0x00)},
                      CommandCase{"set_outputs_ex", kSetOutputsEx2, Reply(0x09, 0x00)},
                      CommandCase{"detect_card", kDetectCard, Reply(0x00, 0x00, Bytes({0x00}))},
                      CommandCase{"get_uid", kGetUid,
                                  Reply(0x01, 0x00, Bytes({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A}))},
                      CommandCase{"unknown", WithCrc(Bytes({0x03, 0x7E})), Reply(0x7E, 0x01)}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the first 14 bytes are spelled out; the last two are the CRC.
TEST_F(LegicSim, ReplyFrameMatchesTheGetInfoExampleByteForByte) {
    std::string reply = Ask(kGetInfo, 16);
    ASSERT_EQ(reply.size(), 16u) << Hex(reply);
    EXPECT_EQ(Hex(reply.substr(0, 14)), "0F 0A 00 00 09 01 02 00 00 00 01 02 03 04");
}

TEST_F(LegicSim, OutputsAndConfigurationFollowTheScript) {
    // Afterwards get_output_config reports 07 02 in place of the default 07 03, the last pair
    // given to SetConfig.
    module.SetConfig({1, 2, {1, 2, 3, 4}, {0x07, 0x02}});
    EXPECT_EQ(Hex(Ask(kGetOutputConfig, 8)), Hex(Reply(0x0C, 0x00, Bytes({0x07, 0x02, 0x00}))));
    // The replies are read only to keep the exchange in step. The check is on module state, where
    // the value 02 carried by both commands ends up.
    Ask(kSetOutputs2, 5);
    Ask(kSetOutputsEx2, 5);
    EXPECT_EQ(module.Outputs(), 2);
    EXPECT_EQ(module.OutputsEx(), 2);
}

TEST_F(LegicSim, WithoutACardDetectFailsAndNoUidComes) {
    UltralightCard card;
    card.present = false;
    module.SetCard(card);
    // Both commands still answer with status 0x00; only the data byte differs from the
    // card-present case.
    EXPECT_EQ(Hex(Ask(kDetectCard, 6)), Hex(Reply(0x00, 0x00, Bytes({0x01}))));
    EXPECT_EQ(Hex(Ask(kGetUid, 6)), Hex(Reply(0x01, 0x00, Bytes({0x00}))));
}

TEST_F(LegicSim, FrameWithAWrongCrcIsIgnored) {
    RawClient client(station.PortPath(kCom), 115200);
    // This is kGetInfo with its last CRC byte changed from 0x22 to 0x23, and the module drops it
    // before recording any command.
    client.Send(Bytes({0x04, 0x0A, 0x00, 0xA7, 0x23}));
    EXPECT_EQ(Hex(client.Silence()), "");
    EXPECT_TRUE(module.CommandNames().empty());
}

TEST_F(LegicSim, OtherFamiliesProbesAndAStalledFrameAreIgnored) {
    RawClient client(station.PortPath(kCom), 115200);
    // A Varnex frame reads as the start of a long LEGIC frame; it must not
    // swallow the module's own command once the pause has passed.
    client.Send(kVarnexGetInfo);
    EXPECT_EQ(Hex(client.Silence()), "");
    client.Send("0av");
    EXPECT_EQ(Hex(client.Silence()), "");
    // The first three bytes of kGetInfo are followed by a 250 ms pause. The module must drop them,
    // because the remainder sent next gets no answer either.
    client.Send(kGetInfo.substr(0, 3));
    EXPECT_EQ(Hex(client.Silence(milliseconds(250))), "");
    client.Send(kGetInfo.substr(3));
    EXPECT_EQ(Hex(client.Silence()), "");
    // Only this complete frame is recorded, so none of the earlier bytes counted as a command.
    client.Send(kGetInfo);
    EXPECT_EQ(client.Receive(16, kReplyLimit).size(), 16u);
    EXPECT_EQ(module.CommandNames(), std::vector<std::string>{"GetInfo"});
}

TEST(LegicSimRate, SilentAtTheOtherRate) {
    testsupport::SerialStation station;
    station.AddLegic(kCom, 115200);
    {
        RawClient client(station.PortPath(kCom), 9600);
        client.Send(kGetInfo);
        EXPECT_EQ(Hex(client.Silence()), "");
    }
    RawClient client(station.PortPath(kCom), 115200);
    client.Send(kGetInfo);
    EXPECT_EQ(client.Receive(16, kReplyLimit).size(), 16u);
}

struct FaultCase {
    const char *name;
    Fault fault;
    std::string reply;
};

class LegicFault : public LegicSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LegicFault, ScriptedFaultShapesTheReply) {
    // The fault is added before Ask, so it shapes this GetUid exchange.
    module.AddFault(GetParam().fault);
    EXPECT_EQ(Hex(Ask(kGetUid, GetParam().reply.size())), Hex(GetParam().reply));
}

// This is the fault-free get_uid reply for the fixture's UID.
const std::string kUidReply = Reply(0x01, 0x00, Bytes({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A}));
// Inverts every bit of the last CRC byte, the shape BadHeaderChecksum takes on a LEGIC reply.
std::string CorruptCrc(std::string f) {
    f.back() = static_cast<char>(~f.back());
    return f;
}

// silence and missing_reply both leave nothing on the line here. wrong_echo replaces the whole
// reply with a frame that echoes 0x02.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LegicFault,
    ::testing::Values(
        FaultCase{"silence", Fault::Silence("GetUid"), ""},
        FaultCase{"missing_reply", Fault::MissingReply("GetUid"), ""},
        FaultCase{"partial_reply", Fault::PartialReply("GetUid", 3), kUidReply.substr(0, 3)},
        FaultCase{"garbage", Fault::GarbageBefore("GetUid", "\xEE"), "\xEE" + kUidReply},
        FaultCase{"bad_crc", Fault::BadHeaderChecksum("GetUid"), CorruptCrc(kUidReply)},
        FaultCase{"wrong_status", Fault::WrongStatus("GetUid", 0x05),
                  Reply(0x01, 0x05, Bytes({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A}))},
        FaultCase{"wrong_echo", Fault::ReplaceReply("GetUid", Bytes({0x05, 0x02, 0x00, 0, 0})),
                  Bytes({0x05, 0x02, 0x00, 0, 0})}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
