/*
 * Drives CLegicSerialReader against simulated Legic modules on a SerialStation. The simulated
 * LegicModule records the bytes it receives, keeps the outputs that were set and can be given
 * faults. Probe is checked for three things: it finds a module only at the module's own baud rate,
 * it claims the outputs only when the module's configuration is not the station's, and it restores
 * the port settings it found. The other tests open the port with OpenAt, call single operations,
 * compare the frames sent, and feed wrong, broken or missing replies to see which operations fail.
 * Tests that open the port themselves close it at the end.
 */
#include "readers/LegicSerialReader.h"
#include "common/FixedText.h"
#include "tests/support/SerialStation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

using serialsim::Fault;
using serialsim::LegicConfig;
using serialsim::LegicModule;
using testsupport::Hex;
using testsupport::SerialStation;

// The exact frames Probe sends, CRC included, equal to the builder outputs checked in
// LegicFrameTest. The two claim frames are SetOutputs and SetOutputsEx with the value 2.
constexpr std::string_view kGetInfo("\x04\x0A\x00\xA7\x22", 5);
constexpr std::string_view kGetOutputConfig("\x03\x0C\x10\xBC", 4);
constexpr std::string_view kClaimOutputs("\x05\x0B\x07\x02\x2A\xCA", 6);
constexpr std::string_view kClaimOutputsEx("\x07\x09\x01\x02\x07\x02\x82\xDC", 8);

// Compares the termios members field by field rather than with memcmp over the whole struct, so
// padding and other members do not count. Flags, both speeds and control characters must all
// match.
bool SameSettings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Reads a fixed char field up to its first zero or its full size, without reading past the field.
std::string Text(const char *field, std::size_t size) {
    return {field, strnlen(field, size)};
}

// Opens, configures and sets the rate without Probe, for tests that call operations directly. A
// failed ASSERT in this void helper returns only from the helper, not from the calling test.
void OpenAt(CLegicSerialReader &reader, const std::u16string &port, unsigned baud) {
    ASSERT_EQ(reader.port.Open(port), 1);
    reader.port.Configure();
    reader.port.SetBaudRate(baud);
}

TEST(LegicSerialReader, ProbeFindsTheModuleOnlyAtItsOwnRate) {
    SerialStation station;
    station.AddLegic(1, 9600);
    station.AddLegic(2, 115200);
    struct Case {
        unsigned com, moduleBaud, otherBaud;
    } cases[] = {{1, 9600, 115200}, {2, 115200, 9600}};
    for (const auto &c : cases) {
        SCOPED_TRACE("module at " + std::to_string(c.moduleBaud));
        auto &sim = static_cast<LegicModule &>(station.Reader(c.com));
        const std::u16string port = text::Widen(SerialStation::PortName(c.com));
        const termios before = sim.PortSettings();

        // Nothing answers, so Probe also runs through the output commands.
        CLegicSerialReader reader;
        // At the wrong rate, Probe returns 0 yet leaves outputsClaimed at 1, with baudRate 0 and
        // an empty name. Callers must go by the return value, not by outputsClaimed.
        EXPECT_EQ(reader.Probe(port, c.otherBaud), 0);
        EXPECT_EQ(reader.outputsClaimed, 1);
        EXPECT_EQ(reader.baudRate, 0u);
        EXPECT_EQ(Text(reader.nameText, sizeof reader.nameText), "");
        // The simulation still records the raw bytes in Received, but it recognised no command at
        // the other rate.
        EXPECT_TRUE(sim.CommandNames().empty()) << "heard at the wrong rate";
        EXPECT_EQ(Hex(sim.Received()),
                  Hex(std::string(kGetInfo) + std::string(kGetOutputConfig) +
                      std::string(kClaimOutputs) + std::string(kClaimOutputsEx)));
        EXPECT_TRUE(SameSettings(sim.PortSettings(), before)) << "settings not restored";

        // Drops the first probe's bytes, so that Received below holds only the second probe.
        sim.ClearRecord();
        ASSERT_EQ(reader.Probe(port, c.moduleBaud), 1) << "sent " << Hex(sim.Received());
        EXPECT_EQ(Text(reader.nameText, sizeof reader.nameText), " Legic - Serial");
        EXPECT_EQ(Text(reader.versionText, sizeof reader.versionText), " v01.02");
        EXPECT_EQ(Text(reader.infoText, sizeof reader.infoText),
                  "SM4200, HW:v00.02, FW:v01.02.03.04");
        EXPECT_EQ(reader.fwMajor, 1);
        EXPECT_EQ(reader.fwMinor, 2);
        EXPECT_EQ(std::u16string(reader.portName), port);
        EXPECT_EQ(reader.baudRate, c.moduleBaud);
        // The module's default configuration needs no claim. Probe therefore sends only GetInfo
        // and GetOutputConfig, and Outputs stays unset.
        EXPECT_EQ(reader.outputsClaimed, 0) << "the module's outputs were already as wanted";
        EXPECT_EQ(Hex(sim.Received()), Hex(std::string(kGetInfo) + std::string(kGetOutputConfig)));
        EXPECT_FALSE(sim.Outputs().has_value());
        // The settings must come back after a successful probe just as after the failed one.
        EXPECT_TRUE(SameSettings(sim.PortSettings(), before)) << "settings not restored";
    }
}

TEST(LegicSerialReader, ProbeClaimsTheOutputsUnlessConfiguredForTheStation) {
    struct Case {
        const char *name;
        std::array<std::uint8_t, 2> config;
        bool configSilent;
        std::uint8_t claimed;
    } cases[] = {
        {"07 03", {0x07, 0x03}, false, 0},
        {"07 02", {0x07, 0x02}, false, 1},
        {"only the low three bits count", {0xFF, 0x0B}, false, 0},
        {"06 03", {0x06, 0x03}, false, 1},
        {"no configuration reply", {0x07, 0x03}, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh station for each case keeps the outputs set in one case out of the next.
        SerialStation station;
        LegicConfig config;
        config.outputConfig = c.config;
        LegicModule &sim = station.AddLegic(1, 115200, config);
        // A silent GetOutputConfig is handled like a configuration that needs claiming, and Probe
        // still returns 1.
        if (c.configSilent)
            sim.AddFault(Fault::Silence("GetOutputConfig"));
        CLegicSerialReader reader;
        EXPECT_EQ(reader.Probe(u"COM1", 115200), 1);
        EXPECT_EQ(reader.outputsClaimed, c.claimed);
        if (c.claimed) {
            // Both outputs read 2, the value carried by kClaimOutputs and kClaimOutputsEx.
            EXPECT_EQ(sim.Outputs(), 2);
            EXPECT_EQ(sim.OutputsEx(), 2);
        } else {
            EXPECT_FALSE(sim.Outputs().has_value());
            EXPECT_FALSE(sim.OutputsEx().has_value());
        }
    }
}

TEST(LegicSerialReader, ModuleInfo) {
    struct Case {
        LegicConfig config;
        std::string info;
        std::string version;
    } cases[] = {
        {{1, 2, {1, 2, 3, 4}, {7, 3}}, "SM4200, HW:v00.02, FW:v01.02.03.04", " v01.02"},
        {{2, 4, {12, 34, 0, 99}, {7, 3}}, "SM4500, HW:v00.09, FW:v12.34.00.99", " v12.34"},
        {{3, 6, {1, 0, 0, 0}, {7, 3}}, "SMxxxx, HW:vxx.yy, FW:v01.00.00.00", " v01.00"},
        {{1, 5, {100, 200, 0xFF, 0}, {7, 3}}, "SM4200, HW:v01.00, FW:v100.-56.-01", " v100.2"},
    };
    // One open port serves all cases, and SetConfig changes the module between calls. Any leftover
    // of an earlier text in infoText or versionText would show in the next comparison.
    SerialStation station;
    LegicModule &sim = station.AddLegic(1, 115200);
    CLegicSerialReader reader;
    OpenAt(reader, u"COM1", 115200);
    for (const auto &c : cases) {
        sim.SetConfig(c.config);
        ASSERT_EQ(reader.GetInfo(), 1) << c.info;
        EXPECT_EQ(Text(reader.infoText, sizeof reader.infoText), c.info);
        EXPECT_EQ(Text(reader.versionText, sizeof reader.versionText), c.version);
        // The last case has firmware 100 and 200. fwMinor must be 200 even though the info text
        // shows -56, because the fields are unsigned.
        EXPECT_EQ(reader.fwMajor, c.config.firmware[0]);
        EXPECT_EQ(reader.fwMinor, c.config.firmware[1]);
    }
    reader.port.Close();
}

TEST(LegicSerialReader, CardAndOutputs) {
    SerialStation station;
    LegicModule &sim = station.AddLegic(1, 115200);
    CLegicSerialReader reader;
    OpenAt(reader, u"COM1", 115200);
    struct Case {
        std::vector<std::uint8_t> uid;
        std::string text;
    } cases[] = {
        {{0x0A, 0x0B, 0x0C, 0x0D}, "0A0B0C0D"},
        {{0x04, 0x6F, 0x1A, 0x22, 0x5B, 0x3C, 0x80}, "046F1A225B3C80"},
        {{0xF1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xE8}, "F1020304050607E8"},
    };
    // UIDs of 4, 7 and 8 bytes. length counts bytes, and the text has two characters per byte, in
    // the order the bytes are set here.
    for (const auto &c : cases) {
        auto card = sim.Card();
        card.uid = c.uid;
        sim.SetCard(card);
        EXPECT_EQ(reader.DetectCard(), 1);
        char uid[legic::kUidTextSize];
        std::uint32_t length = 0;
        ASSERT_EQ(reader.GetUid(uid, sizeof uid, length), 1) << c.text;
        EXPECT_EQ(length, c.uid.size());
        EXPECT_EQ(std::string(uid, 2 * length), c.text);
    }

    auto card = sim.Card();
    card.present = false;
    sim.SetCard(card);
    char uid[legic::kUidTextSize];
    std::uint32_t length = 0;
    // With no card present, both DetectCard and GetUid return 0.
    EXPECT_EQ(reader.DetectCard(), 0);
    EXPECT_EQ(reader.GetUid(uid, sizeof uid, length), 0);

    // After ClearRecord, Received must be exactly SetOutputsFrame(3) followed by
    // SetOutputsExFrame(1), so no other command is sent around them.
    sim.ClearRecord();
    EXPECT_EQ(reader.SetOutputs(3), 1);
    EXPECT_EQ(reader.SetOutputsEx(1), 1);
    EXPECT_EQ(sim.Outputs(), 3);
    EXPECT_EQ(sim.OutputsEx(), 1);
    EXPECT_EQ(Hex(sim.Received()), "05 0B 07 03 3B 43 07 09 01 02 07 01 B0 47");
    reader.port.Close();
}

TEST(LegicSerialReader, RejectedReplies) {
    auto getInfo = [](CLegicSerialReader &r) { return r.GetInfo(); };
    auto getOutputConfig = [](CLegicSerialReader &r) {
        std::uint8_t config[2];
        return r.GetOutputConfig(config);
    };
    auto setOutputs = [](CLegicSerialReader &r) { return r.SetOutputs(3); };
    auto setOutputsEx = [](CLegicSerialReader &r) { return r.SetOutputsEx(3); };
    auto detectCard = [](CLegicSerialReader &r) { return r.DetectCard(); };
    auto getUid = [](CLegicSerialReader &r) {
        char uid[legic::kUidTextSize];
        std::uint32_t length = 0;
        return r.GetUid(uid, sizeof uid, length);
    };
    using namespace std::string_literals;
    // The eleven data bytes of a good GetInfo reply. Replaced replies wrap them in their own LEN,
    // echo and status and end with two zero bytes as CRC. LEN 0Fh announces 13 bytes after the
    // head, the 11 data bytes and the two CRC bytes. The BadHeaderChecksum case expects 1, so a
    // bad checksum alone does not fail GetInfo.
    const std::string info = "\x00\x09\x01\x02\x00\x00\x00\x01\x02\x03\x04"s;
    struct Case {
        const char *name;
        Fault fault;
        std::function<int(CLegicSerialReader &)> operation;
        int result;
    } cases[] = {
        {"info: wrong echo", Fault::ReplaceReply("GetInfo", "\x0F\x0B\x00"s + info + "\0\0"s),
         getInfo, 0},
        {"info: error status", Fault::WrongStatus("GetInfo", 0x01), getInfo, 0},
        {"info: no reply", Fault::Silence("GetInfo"), getInfo, 0},
        {"info: LEN 80h", Fault::ReplaceReply("GetInfo", "\x80\x0A\x00"s + info + "\0\0"s), getInfo,
         0},
        {"info: LEN 1", Fault::ReplaceReply("GetInfo", "\x01\x0A\x00"s), getInfo, 0},
        {"info: not 00 09",
         Fault::ReplaceReply("GetInfo", "\x0F\x0A\x00\x00\x08"s + info.substr(2) + "\0\0"s),
         getInfo, 0},
        {"info: reply CRC is not checked", Fault::BadHeaderChecksum("GetInfo"), getInfo, 1},
        {"output config: two data bytes",
         Fault::ReplaceReply("GetOutputConfig", "\x06\x0C\x00\x07\x03\xAA\xBB"s), getOutputConfig,
         0},
        {"outputs: error status", Fault::WrongStatus("SetOutputs", 0x02), setOutputs, 0},
        {"outputs: reply breaks off", Fault::PartialReply("SetOutputs", 4), setOutputs, 0},
        {"outputs: a data byte too many",
         Fault::ReplaceReply("SetOutputs", "\x05\x0B\x00\x00\xAA\xBB"s), setOutputs, 0},
        {"outputs ex: no reply", Fault::Silence("SetOutputsEx"), setOutputsEx, 0},
        {"uid: wrong echo",
         Fault::ReplaceReply("GetUid", "\x0A\x02\x00\x01\x04\x0D\x0C\x0B\x0A\xAA\xBB"s), getUid, 0},
        {"uid: length 3",
         Fault::ReplaceReply("GetUid", "\x09\x01\x00\x01\x03\x0C\x0B\x0A\xAA\xBB"s), getUid, 0},
        {"uid: fewer bytes than its length",
         Fault::ReplaceReply("GetUid", "\x0A\x01\x00\x01\x07\x0D\x0C\x0B\x0A\xAA\xBB"s), getUid, 0},
        {"uid: error status", Fault::WrongStatus("GetUid", 0x01), getUid, 0},
        // Only a reply with exactly one data byte other than 0 fails detection.
        {"detect: wrong echo", Fault::ReplaceReply("DetectCard", "\x05\x01\x00\x01\xAA\xBB"s),
         detectCard, 1},
        {"detect: error status", Fault::WrongStatus("DetectCard", 0x01), detectCard, 1},
        {"detect: no reply", Fault::Silence("DetectCard"), detectCard, 1},
        {"detect: two data bytes",
         Fault::ReplaceReply("DetectCard", "\x06\x00\x00\x01\x00\xAA\xBB"s), detectCard, 1},
        {"detect: data byte 1", Fault::ReplaceReply("DetectCard", "\x05\x00\x00\x01\xAA\xBB"s),
         detectCard, 0},
    };
    // Each case gets its own station and module, so a fault added for one case never reaches the
    // next. The message shows both directions of traffic.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SerialStation station;
        LegicModule &sim = station.AddLegic(1, 115200);
        sim.AddFault(c.fault);
        CLegicSerialReader reader;
        OpenAt(reader, u"COM1", 115200);
        EXPECT_EQ(c.operation(reader), c.result)
            << "sent " << Hex(sim.Received()) << ", got " << Hex(sim.Sent());
        reader.port.Close();
    }
}

TEST(LegicSerialReader, AVanishedModuleFailsEveryOperation) {
    SerialStation station;
    LegicModule &sim = station.AddLegic(1, 115200);
    CLegicSerialReader reader;
    OpenAt(reader, u"COM1", 115200);
    // In RejectedReplies a silent DetectCard still gives 1. Here the module is gone, and every
    // operation, detection included, must give 0.
    sim.Vanish();
    std::uint8_t config[2];
    char uid[legic::kUidTextSize];
    std::uint32_t length = 0;
    EXPECT_EQ(reader.GetInfo(), 0);
    EXPECT_EQ(reader.GetOutputConfig(config), 0);
    EXPECT_EQ(reader.SetOutputs(3), 0);
    EXPECT_EQ(reader.SetOutputsEx(3), 0);
    EXPECT_EQ(reader.DetectCard(), 0) << "a failed write fails detection";
    EXPECT_EQ(reader.GetUid(uid, sizeof uid, length), 0);
    reader.port.Close();
}

// Linux gives a new tty XON/XOFF, which would swallow 11h and 13h of a frame.
TEST(LegicSerialReader, FlowControlBytesPassBothWays) {
    SerialStation station;
    LegicModule &sim = station.AddLegic(1, 115200);
    // The port starts with software flow control set, and these settings are what the port must
    // carry again after Close.
    termios previous = sim.PortSettings();
    previous.c_iflag |= IXON | IXOFF | IXANY;
    sim.SetPortSettings(previous);
    auto card = sim.Card();
    // Seven bytes alternating 11h and 13h. The sequence reads the same in either byte order, so
    // the expected text does not depend on order.
    card.uid = {0x11, 0x13, 0x11, 0x13, 0x11, 0x13, 0x11};
    sim.SetCard(card);

    CLegicSerialReader reader;
    // Probe runs first on the port with flow control set, and then OpenAt opens the port for
    // direct operations.
    ASSERT_EQ(reader.Probe(u"COM1", 115200), 1);
    OpenAt(reader, u"COM1", 115200);
    // The output values 13h and 11h put flow-control bytes into the command frames as well, so
    // bytes are tested in both directions.
    EXPECT_EQ(reader.SetOutputs(0x13), 1);
    EXPECT_EQ(reader.SetOutputsEx(0x11), 1);
    EXPECT_EQ(sim.Outputs(), 0x13);
    EXPECT_EQ(sim.OutputsEx(), 0x11);
    char uid[legic::kUidTextSize];
    std::uint32_t length = 0;
    ASSERT_EQ(reader.GetUid(uid, sizeof uid, length), 1);
    EXPECT_EQ(std::string(uid, 2 * length), "11131113111311");
    reader.port.Close();
    // Close must restore previous, flow-control flags included.
    EXPECT_TRUE(SameSettings(sim.PortSettings(), previous)) << "settings not restored";
}

} // namespace
