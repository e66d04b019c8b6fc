/*
 * Drives the simulated Varnex serial reader with raw bytes over its pseudo-terminal and checks its
 * framing, acknowledgements, card session, rate checking, frame timeout, scripted faults and
 * unplugging. The expected answer to a command is the fixed acknowledge frame, followed by a reply
 * laid out as Reply builds it; the first half of a split write gets only the acknowledge. The
 * fixture puts one reader on COM3 at 9600 baud, and tests needing another rate build their own
 * station. The reader's CommandNames and Received records let a test see which frames were parsed
 * as commands and which bytes arrived.
 */
#include "tests/sim/SerialRawClient.h"
#include "tests/support/SerialStation.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace serialsimtest;
using serialsim::Fault;
using serialsim::Role;
using serialsim::UltralightCard;

// kAck is exactly Reply(0xFF): length 1, header checksum 0x100-1 = 0xFF, status 0xFF, and closing
// byte 0x100-0xFF = 0x01.
const std::string kAck = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0xFF, 0x01});
const std::string kGetInfo = Bytes({0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x80, 0x80});
const std::string kActivate = Bytes({0x0D, 0x0A, 0x02, 0x00, 0xFE, 0x01, 0x00, 0xFF});
const std::string kDeactivate = Bytes({0x0D, 0x0A, 0x02, 0x00, 0xFE, 0x02, 0x00, 0xFE});
const std::string kGetUid =
    Bytes({0x0D, 0x0A, 0x07, 0x00, 0xF9, 0x04, 0x00, 0xFF, 0xCA, 0x00, 0x00, 0x00, 0x33});
const std::string kReadPage =
    Bytes({0x0D, 0x0A, 0x07, 0x00, 0xF9, 0x04, 0x00, 0xFF, 0xB0, 0x00, 0x09, 0x10, 0x34});
// "1234" into page 9: the 16 bytes that go first, then the DCS on its own.
const std::string kWritePageHead = Bytes({0x0D, 0x0A, 0x0B, 0x00, 0xF5, 0x04, 0x00, 0xFF, 0xD6,
                                          0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34});
const std::string kWritePageDcs = Bytes({0x50});
const std::string kLegicGetInfo = Bytes({0x04, 0x0A, 0x00, 0xA7, 0x22});

constexpr unsigned kCom = 3;
const milliseconds kReplyLimit{1000};

// A reply as the reader should frame it: header, status, payload, DCS.
std::string Reply(std::uint8_t status, const std::string &payload = {}) {
    // The length counts the status byte together with the payload. The header checksum makes the
    // two length bytes plus itself sum to zero mod 256, and the closing byte does the same for
    // status plus payload. For the 104-byte identity payload: len = 105 = 0x69, and checksum
    // 0x100-0x69 = 0x97, which matches the expected "0D 0A 69 00 97".
    std::size_t len = payload.size() + 1;
    std::string f =
        Bytes({0x0D, 0x0A, static_cast<unsigned>(len & 0xFF), static_cast<unsigned>(len >> 8)});
    f += static_cast<char>((0x100 - ((len & 0xFF) + (len >> 8))) & 0xFF);
    unsigned sum = status;
    for (char c : payload)
        sum += static_cast<std::uint8_t>(c);
    f += static_cast<char>(status);
    f += payload;
    f += static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
    return f;
}

// Members initialise in declaration order, so station must be declared before reader, which refers
// to an entry inside it.
class VarnexSim : public ::testing::Test {
  protected:
    testsupport::SerialStation station;
    serialsim::VarnexReader &reader = station.AddVarnex(kCom, 9600);

    // Sends a command and collects the acknowledge and a reply of `replySize` bytes.
    std::string Ask(RawClient &client, const std::string &command, std::size_t replySize) {
        // replySize excludes the acknowledge. Receive waits for both or for kReplyLimit, so a
        // short or missing reply shows up as a short result instead of a hang.
        client.Send(command);
        return client.Receive(kAck.size() + replySize, kReplyLimit);
    }
};

TEST_F(VarnexSim, IdentityReplyCarriesVersionPsnAndName) {
    RawClient client(station.PortPath(kCom), 9600);
    // 6 bytes of header and status, 104 of payload, and 1 closing checksum.
    std::string answer = Ask(client, kGetInfo, 6 + 104 + 1);
    ASSERT_EQ(answer.size(), kAck.size() + 111) << Hex(answer);
    EXPECT_EQ(Hex(answer.substr(0, 7)), Hex(kAck));
    std::string reply = answer.substr(7);
    EXPECT_EQ(Hex(reply.substr(0, 6)), "0D 0A 69 00 97 00");
    std::string body = reply.substr(6);
    EXPECT_EQ(body[6], 0x05);
    EXPECT_EQ(body[7], 0x01);
    EXPECT_EQ(body.substr(32, 8), "00A1B2C3");
    EXPECT_EQ(body.substr(72, 32), "Varnex Series Serial Reader     ");
    // Rebuilding the frame around its own payload checks the length, both checksums and the status
    // in one comparison.
    EXPECT_EQ(Hex(reply), Hex(Reply(0x00, reply.substr(6, 104))));
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetInfo"});
}

// One case per uid length, with the GetUid reply payload expected for it.
struct CardCase {
    const char *name;
    std::vector<std::uint8_t> uid;
    std::string expectedUidReply; // payload of the GetUid reply
};

class VarnexUid : public VarnexSim, public ::testing::WithParamInterface<CardCase> {};

TEST_P(VarnexUid, UidGoesOutAsThisFirmwareSendsIt) {
    UltralightCard card;
    card.uid = GetParam().uid;
    reader.SetCard(card);
    RawClient client(station.PortPath(kCom), 9600);
    std::string payload = GetParam().expectedUidReply;
    std::string answer = Ask(client, kGetUid, 6 + payload.size() + 1);
    EXPECT_EQ(Hex(answer), Hex(kAck + Reply(0x00, payload)));
}

// Only the eight-byte uid is sent in reverse order; four, seven and twelve bytes go out as stored.
// Each is followed by 90 00.
INSTANTIATE_TEST_SUITE_P(
    Lengths, VarnexUid,
    ::testing::Values(
        CardCase{"four", {0x11, 0x22, 0x33, 0x44}, Bytes({0x11, 0x22, 0x33, 0x44, 0x90, 0x00})},
        CardCase{"seven", {1, 2, 3, 4, 5, 6, 7}, Bytes({1, 2, 3, 4, 5, 6, 7, 0x90, 0x00})},
        CardCase{"eight_reversed",
                 {8, 7, 6, 5, 4, 3, 2, 1},
                 Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00})},
        CardCase{"twelve",
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                 Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x90, 0x00})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VarnexSim, CardSessionReadsWritesAndRestoresPageNine) {
    UltralightCard card;
    card.SetPage(9, {0xA0, 0xA1, 0xA2, 0xA3});
    card.SetPage(10, {0xB0, 0xB1, 0xB2, 0xB3});
    reader.SetCard(card);
    RawClient client(station.PortPath(kCom), 9600);

    // The size assumes the default card's seven-byte uid, after three fixed bytes.
    std::string activate = Ask(client, kActivate, 6 + 3 + 7 + 1);
    EXPECT_EQ(Hex(activate),
              Hex(kAck + Reply(0x00, Bytes({0x00, 0x44, 0x00}) +
                                         std::string(card.uid.begin(), card.uid.end()))));

    // ReadPage from page 9 returns 16 bytes: pages 9 and 10 as set, eight zero bytes for the unset
    // pages 11 and 12, then 90 00.
    std::string pages = Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}) +
                        std::string(8, '\0') + Bytes({0x90, 0x00});
    EXPECT_EQ(Hex(Ask(client, kReadPage, 6 + 18 + 1)), Hex(kAck + Reply(0x00, pages)));

    // The first 16 bytes are acknowledged before the DCS byte is sent.
    EXPECT_EQ(Hex(Ask(client, kWritePageHead, 0)), Hex(kAck));
    // The card changes only once the closing byte completes the frame, so the page is read back
    // after this step.
    EXPECT_EQ(Hex(Ask(client, kWritePageDcs, 6 + 2 + 1)),
              Hex(kAck + Reply(0x00, Bytes({0x90, 0x00}))));
    auto page = reader.Card().Page(9);
    EXPECT_EQ(Hex(std::string(page.begin(), page.end())), "31 32 33 34");

    EXPECT_EQ(Hex(Ask(client, kDeactivate, 6 + 1)), Hex(kAck + Reply(0x00)));
    // The acknowledge-only first half is not a command of its own. The two halves log one
    // WritePage.
    EXPECT_EQ(reader.CommandNames(), (std::vector<std::string>{"ActivateCard", "ReadPage",
                                                               "WritePage", "DeactivateCard"}));
}

TEST_F(VarnexSim, CardThatIsAbsentReadOnlyOrShortAnswersSo) {
    RawClient client(station.PortPath(kCom), 9600);
    UltralightCard card;
    card.writable = false;
    // shortFirstRead = 4 makes only the first read return 4 data bytes; the next read returns the
    // full 16.
    card.shortFirstRead = 4;
    card.SetPage(9, {1, 2, 3, 4});
    reader.SetCard(card);

    EXPECT_EQ(Hex(Ask(client, kReadPage, 6 + 6 + 1)),
              Hex(kAck + Reply(0x00, Bytes({1, 2, 3, 4, 0x90, 0x00}))));
    EXPECT_EQ(Ask(client, kReadPage, 6 + 18 + 1).size(), 7u + 6 + 18 + 1);
    Ask(client, kWritePageHead, 0);
    // With writable false the write answers 63 00, and page 9 keeps its earlier bytes.
    EXPECT_EQ(Hex(Ask(client, kWritePageDcs, 6 + 2 + 1)),
              Hex(kAck + Reply(0x00, Bytes({0x63, 0x00}))));
    auto page = reader.Card().Page(9);
    EXPECT_EQ(Hex(std::string(page.begin(), page.end())), "01 02 03 04");

    card.present = false;
    reader.SetCard(card);
    // With the card absent, ActivateCard answers status 0x01 with no payload, while GetUid still
    // gets status 0x00 with a 6A 82 payload.
    EXPECT_EQ(Hex(Ask(client, kActivate, 6 + 1)), Hex(kAck + Reply(0x01)));
    EXPECT_EQ(Hex(Ask(client, kGetUid, 6 + 2 + 1)), Hex(kAck + Reply(0x00, Bytes({0x6A, 0x82}))));
}

// One reader rate and client line setting, and whether the reader should answer under them.
struct RateCase {
    unsigned readerRate;
    unsigned clientRate;
    bool twoStopBits;
    bool answers;
};

class VarnexRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(VarnexRate, AnswersOnlyAtItsOwnRateAnd8N1) {
    testsupport::SerialStation station;
    auto &reader = station.AddVarnex(kCom, GetParam().readerRate);
    RawClient client(station.PortPath(kCom), GetParam().clientRate, GetParam().twoStopBits);
    client.Send(kGetInfo);
    // Where no answer is expected, a shorter wait keeps the case quick.
    std::string answer =
        client.Receive(kAck.size() + 111, GetParam().answers ? kReplyLimit : milliseconds(300));
    EXPECT_EQ(answer.size(), GetParam().answers ? 118u : 0u) << Hex(answer);
    // It heard the bytes either way; at the wrong setting they were noise.
    EXPECT_EQ(Hex(reader.Received()), Hex(kGetInfo));
}

// A mismatched rate in either direction, or a client using two stop bits, gets no answer.
INSTANTIATE_TEST_SUITE_P(Settings, VarnexRate,
                         ::testing::Values(RateCase{9600, 9600, false, true},
                                           RateCase{9600, 115200, false, false},
                                           RateCase{115200, 115200, false, true},
                                           RateCase{115200, 9600, false, false},
                                           RateCase{9600, 9600, true, false}));

TEST_F(VarnexSim, OtherFamiliesProbesGetNoAnswerAndLeaveNothingBehind) {
    RawClient client(station.PortPath(kCom), 9600);
    client.Send("0av");
    EXPECT_EQ(Hex(client.Silence()), "");
    client.Send(kLegicGetInfo);
    EXPECT_EQ(Hex(client.Silence()), "");
    // Noise right before a frame does not hide it either.
    EXPECT_EQ(Ask(client, Bytes({0xFF, 0x0D, 0x0D}) + kGetInfo, 111).size(), 118u);
    // Neither the probes of other families nor the leading noise are logged as commands.
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetInfo"});
}

TEST_F(VarnexSim, PartialFrameIsDroppedAfterAPause) {
    RawClient client(station.PortPath(kCom), 9600);
    client.Send(kGetInfo.substr(0, 6));
    // The 250 ms gap exceeds the reader's default command pause, so the first six bytes are
    // discarded.
    EXPECT_EQ(Hex(client.Silence(milliseconds(250))), "");
    // The last byte alone, after the pause, completes nothing.
    client.Send(kGetInfo.substr(6));
    // A full frame afterwards still gets its answer, so the reader recovered from the dropped
    // fragment.
    EXPECT_EQ(Hex(client.Silence()), "");
    EXPECT_EQ(Ask(client, kGetInfo, 111).size(), 118u);
}

TEST_F(VarnexSim, ALongerPauseKeepsAStalledFrame) {
    // With a 1000 ms pause, the same 250 ms gap no longer ends the frame, and the two halves form
    // one command.
    reader.SetCommandPause(milliseconds(1000));
    RawClient client(station.PortPath(kCom), 9600);
    client.Send(kGetInfo.substr(0, 6));
    EXPECT_EQ(Hex(client.Silence(milliseconds(250))), "");
    client.Send(kGetInfo.substr(6));
    EXPECT_EQ(reader.WaitForCommands(1, milliseconds(1000)), true);
    EXPECT_EQ(reader.CommandNames(), std::vector<std::string>{"GetInfo"});
}

// One scripted fault on ActivateCard, with the exact answer size it should produce.
struct FaultCase {
    const char *name;
    Fault fault;
    std::size_t expectedSize; // bytes that arrive within the reply limit
    std::string check;        // hex of the first bytes after the acknowledge, if any
};

class VarnexFault : public VarnexSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VarnexFault, ScriptedFaultShapesTheAnswerOnce) {
    reader.AddFault(GetParam().fault);
    RawClient client(station.PortPath(kCom), 9600);
    client.Send(kActivate);
    std::string answer = client.Receive(GetParam().expectedSize, kReplyLimit);
    // A further read with a short limit must add nothing, so expectedSize is exact and no extra
    // bytes trail the answer.
    answer += client.Receive(1, milliseconds(150));
    EXPECT_EQ(answer.size(), GetParam().expectedSize) << Hex(answer);
    if (!GetParam().check.empty()) {
        // Hex prints n bytes as 3n-1 characters, so check.size()/3 + 1 recovers the byte count.
        // For example, "55 AA 0D" has 8 characters, giving 8/3 + 1 = 3 bytes.
        EXPECT_EQ(Hex(answer.substr(7, GetParam().check.size() / 3 + 1)), GetParam().check);
    }
    // Only the first ActivateCard was affected.
    EXPECT_EQ(Ask(client, kActivate, 6 + 3 + 7 + 1).size(), 24u);
}

// Against the normal 24 bytes: missing_reply leaves only the 7-byte acknowledge, partial_reply
// keeps 8 reply bytes (15), garbage puts 2 bytes in front (26), and the replacement reply is 6
// bytes (13). The checksum and status faults keep the size and alter one byte.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VarnexFault,
    ::testing::Values(
        FaultCase{"silence", Fault::Silence("ActivateCard"), 0, ""},
        FaultCase{"no_ack", Fault::NoAck("ActivateCard"), 0, ""},
        FaultCase{"missing_reply", Fault::MissingReply("ActivateCard"), 7, ""},
        FaultCase{"partial_reply", Fault::PartialReply("ActivateCard", 8), 15,
                  "0D 0A 0B 00 F5 00 00 44"},
        FaultCase{"garbage", Fault::GarbageBefore("ActivateCard", "\x55\xAA"), 26, "55 AA 0D"},
        FaultCase{"bad_header_checksum", Fault::BadHeaderChecksum("ActivateCard"), 24,
                  "0D 0A 0B 00 F6 00"},
        FaultCase{"wrong_status", Fault::WrongStatus("ActivateCard", 0x01), 24,
                  "0D 0A 0B 00 F5 01"},
        FaultCase{"replaced",
                  Fault::ReplaceReply("ActivateCard", Bytes({0x0D, 0x0A, 0x10, 0x00, 0xF0, 0x00})),
                  13, "0D 0A 10 00 F0 00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VarnexSim, LateReplyComesAfterItsDelayAndNotBefore) {
    reader.AddFault(Fault::LateReply("GetInfo", milliseconds(400)));
    RawClient client(station.PortPath(kCom), 9600);
    auto start = std::chrono::steady_clock::now();
    client.Send(kGetInfo);
    // The acknowledge comes at once; only the reply waits for the delay.
    EXPECT_EQ(Hex(client.Receive(7, kReplyLimit)), Hex(kAck));
    std::string reply = client.Receive(111, milliseconds(2000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
    EXPECT_EQ(reply.size(), 111u);
}

TEST_F(VarnexSim, PortVanishesMidExchange) {
    reader.AddFault(Fault::VanishInstead("GetInfo"));
    RawClient client(station.PortPath(kCom), 9600);
    client.Send(kGetInfo);
    // The hang-up takes along whatever of the acknowledge was still unread.
    std::string got = client.Receive(200, kReplyLimit);
    // Any prefix of the acknowledge, including none, is accepted, because the hang-up can discard
    // what was unread.
    EXPECT_TRUE(kAck.starts_with(got)) << Hex(got);
    EXPECT_TRUE(client.Gone());
    EXPECT_TRUE(reader.Vanished());
    // symlink_status does not follow the link, so this checks that the COM3 symlink itself is
    // gone, not just its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(station.PortPath(kCom))));
}

TEST_F(VarnexSim, UnpluggedFromTheTestThePortIsGone) {
    RawClient client(station.PortPath(kCom), 9600);
    reader.Vanish();
    // The result is ignored; the read is there so the client notices the hang-up before Gone is
    // asked.
    client.Receive(1, kReplyLimit);
    EXPECT_TRUE(client.Gone());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(station.PortPath(kCom))));
}

TEST_F(VarnexSim, UnknownFaultCommandIsRefused) {
    // The fault's command name is checked when the fault is added, not when it would fire.
    EXPECT_THROW(reader.AddFault(Fault::Silence("GetVersion")), std::invalid_argument);
}

} // namespace
