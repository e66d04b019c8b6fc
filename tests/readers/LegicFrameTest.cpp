/*
 * Checks the byte-level helpers in legic against tables of raw frames: the CRC, the command frames
 * they build, and the parsers for reply length, module info, output configuration, card detection
 * and UID. The CRC table also holds CLegicSerialReader::ComputeCrc to the same values, so the two
 * CRC routines must stay in step. The parser tests fill their outputs with markers first ('#',
 * 0xEE, 0xEEEE). A changed marker then shows a write past the end, a write on failure or a written
 * terminator. Str and Vec only convert between byte vectors and strings for literals and Hex
 * messages.
 */
#include "readers/LegicFrame.h"
#include "readers/LegicSerialReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Hex;

// Copies the bytes into a std::string so that Hex can print a frame in failure messages.
std::string Str(const std::vector<std::uint8_t> &bytes) {
    return {bytes.begin(), bytes.end()};
}
// Casts each int to a byte, so literals above 0x7F need no cast at each use.
std::vector<std::uint8_t> Vec(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> out;
    for (int b : bytes)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(LegicFrame, CrcCheckValue) {
    // The nine ASCII digits are the common CRC check input. An empty span must give 0xFFFF.
    const std::string check = "123456789";
    EXPECT_EQ(legic::Crc16({reinterpret_cast<const std::uint8_t *>(check.data()), check.size()}),
              0x6F91);
    EXPECT_EQ(legic::Crc16({}), 0xFFFF);
}

TEST(LegicFrame, FrameCrcCoversWhatLenAnnounces) {
    struct Case {
        std::vector<std::uint8_t> frame;
        std::uint16_t crc;
    } cases[] = {
        {Vec({0x04, 0x0A, 0x00}), 0xA722},
        {Vec({0x04, 0x00, 0x02}), 0x7940},
        {Vec({0x04, 0x01, 0x02}), 0x6098},
        {Vec({0x03, 0x0C}), 0x10BC},
        {Vec({0x04, 0x0A, 0x00, 0xA7, 0x22}), 0xA722}, // the CRC bytes are not covered
        {Vec({0x05, 0x0B, 0x07, 0x01}), 0x1851},
        {Vec({0x07, 0x09, 0x01, 0x02, 0x07, 0x03}), 0x9355},
    };
    // The first byte is LEN, and the CRC covers LEN minus one bytes. 04 0A 00 A7 22 has LEN 4, so
    // only 04 0A 00 is covered, and it gives A722 like the three-byte frame. ComputeCrc takes only
    // a pointer, so it must find the length in the frame too.
    for (const auto &c : cases) {
        EXPECT_EQ(legic::FrameCrc(c.frame), c.crc) << Hex(Str(c.frame));
        EXPECT_EQ(CLegicSerialReader::ComputeCrc(c.frame.data()), c.crc) << Hex(Str(c.frame));
    }
}

TEST(LegicFrame, CommandFrames) {
    struct Case {
        std::vector<std::uint8_t> built;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {legic::GetInfoFrame(), Vec({0x04, 0x0A, 0x00, 0xA7, 0x22})},
        {legic::GetOutputConfigFrame(), Vec({0x03, 0x0C, 0x10, 0xBC})},
        {legic::SetOutputsFrame(1), Vec({0x05, 0x0B, 0x07, 0x01, 0x18, 0x51})},
        {legic::SetOutputsFrame(2), Vec({0x05, 0x0B, 0x07, 0x02, 0x2A, 0xCA})},
        {legic::SetOutputsFrame(3), Vec({0x05, 0x0B, 0x07, 0x03, 0x3B, 0x43})},
        {legic::SetOutputsExFrame(1), Vec({0x07, 0x09, 0x01, 0x02, 0x07, 0x01, 0xB0, 0x47})},
        {legic::SetOutputsExFrame(2), Vec({0x07, 0x09, 0x01, 0x02, 0x07, 0x02, 0x82, 0xDC})},
        {legic::SetOutputsExFrame(3), Vec({0x07, 0x09, 0x01, 0x02, 0x07, 0x03, 0x93, 0x55})},
        {legic::DetectCardFrame(), Vec({0x04, 0x00, 0x02, 0x79, 0x40})},
        {legic::GetUidFrame(), Vec({0x04, 0x01, 0x02, 0x60, 0x98})},
    };
    // Each builder appends the CRC of its frame, high byte first. For example, GetInfoFrame is 04
    // 0A 00 followed by A7 22. Comparing through Hex shows both frames readably on failure.
    for (const auto &c : cases)
        EXPECT_EQ(Hex(Str(c.built)), Hex(Str(c.expected)));
}

TEST(LegicFrame, ReplyBodyLengthFollowsTheSignedLen) {
    struct Case {
        int len, echo, status;
        std::uint8_t command;
        std::size_t body;
    } cases[] = {
        {0x0F, 0x0A, 0x00, 0x0A, 13}, // a GetInfo reply: 11 data bytes and the CRC
        {0x04, 0x0B, 0x00, 0x0B, 2},  // CRC only
        {0x7F, 0x01, 0x00, 0x01, 125}, {0x03, 0x00, 0x00, 0x00, 1}, {0x02, 0x00, 0x00, 0x00, 0},
        {0x01, 0x00, 0x00, 0x00, 0},   {0x00, 0x00, 0x00, 0x00, 0}, {0x80, 0x0A, 0x00, 0x0A, 0},
        {0xFF, 0x0A, 0x00, 0x0A, 0},   {0x0F, 0x0B, 0x00, 0x0A, 0}, // wrong echo
        {0x0F, 0x0A, 0x01, 0x0A, 0},                                // error status
    };
    // The expected body is LEN minus two, never below zero: 0Fh gives 13, 03h gives 1, and 02h,
    // 01h and 00h give 0. A LEN of 80h or more counts as negative and gives 0. A wrong echo or a
    // nonzero status also gives 0, whatever LEN says.
    for (const auto &c : cases) {
        const std::uint8_t head[] = {static_cast<std::uint8_t>(c.len),
                                     static_cast<std::uint8_t>(c.echo),
                                     static_cast<std::uint8_t>(c.status)};
        EXPECT_EQ(legic::ReplyBodyLength(head, c.command), c.body)
            << Hex(std::string(head, head + 3)) << " to command " << int(c.command);
    }
}

TEST(LegicFrame, Info) {
    struct Case {
        std::vector<std::uint8_t> data;
        bool ok;
        std::string info;
        std::string version;
        std::uint8_t major, minor;
    } cases[] = {
        {Vec({0x00, 0x09, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}), true,
         "SM4200, HW:v00.02, FW:v01.02.03.04", " v01.02", 1, 2},
        {Vec({0x00, 0x09, 0x02, 0x04, 0, 0, 0, 0x0C, 0x22, 0x00, 0x63}), true,
         "SM4500, HW:v00.09, FW:v12.34.00.99", " v12.34", 12, 34},
        {Vec({0x00, 0x09, 0x03, 0x06, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}), true,
         "SMxxxx, HW:vxx.yy, FW:v01.00.00.00", " v01.00", 1, 0},
        {Vec({0x00, 0x09, 0x01, 0x05, 0, 0, 0, 0x02, 0x07, 0x00, 0x00}), true,
         "SM4200, HW:v01.00, FW:v02.07.00.00", " v02.07", 2, 7},
        {Vec({0x00, 0x09, 0x01, 0x01, 0, 0, 0, 0x02, 0x07, 0x00, 0x00}), true,
         "SM4200, HW:v00.01, FW:v02.07.00.00", " v02.07", 2, 7},
        {Vec({0x00, 0x09, 0x01, 0x03, 0, 0, 0, 0x02, 0x07, 0x00, 0x00}), true,
         "SM4200, HW:v00.03, FW:v02.07.00.00", " v02.07", 2, 7},
        // Firmware numbers are signed in the info text, unsigned in the version.
        {Vec({0x00, 0x09, 0x01, 0x01, 0, 0, 0, 0xFF, 0x05, 0x80, 0x7F}), true,
         "SM4200, HW:v00.01, FW:v-01.05.-128", " v255.0", 255, 5},
        // Three-digit versions are cut where the 8-byte field ends.
        {Vec({0x00, 0x09, 0x01, 0x01, 0, 0, 0, 100, 200, 0, 0}), true,
         "SM4200, HW:v00.01, FW:v100.-56.00.", " v100.2", 100, 200},
        {Vec({0x00, 0x09, 0x01, 0x01, 0, 0, 0, 0x80, 0x80, 0x80, 0x80}), true,
         "SM4200, HW:v00.01, FW:v-128.-128.-", " v128.1", 128, 128},
        {Vec({0x00, 0x09}), true, "SMxxxx, HW:vxx.yy, FW:v00.00.00.00", " v00.00", 0, 0},
        {Vec({0x01, 0x09, 0x01, 0x02, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}), false, "", "", 0, 0},
        {Vec({0x00, 0x08, 0x01, 0x02, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}), false, "", "", 0, 0},
        {Vec({}), false, "", "", 0, 0},
    };
    // A valid reply starts 00 09. With only those two bytes, parsing still succeeds and yields the
    // all-zero texts and version. The cases starting 01 09 or 00 08 fail, and so does an empty
    // reply.
    for (const auto &c : cases) {
        struct {
            legic::ModuleInfo info;
            char guard;
        } out;
        // The guard byte follows ModuleInfo in one zeroed struct. A write running past ModuleInfo
        // far enough to reach it changes the '#'.
        std::memset(&out, 0, sizeof out);
        out.guard = '#';
        EXPECT_EQ(legic::ParseInfo(c.data, out.info), c.ok) << Hex(Str(c.data));
        // On failure only the return value is checked, not the output.
        if (!c.ok)
            continue;
        // strnlen bounds the read at kInfoTextSize. The next check needs the field's last byte to
        // stay zero, so even the longest text ends inside the field.
        EXPECT_EQ(std::string(out.info.infoText, strnlen(out.info.infoText, legic::kInfoTextSize)),
                  c.info)
            << Hex(Str(c.data));
        EXPECT_EQ(out.info.infoText[legic::kInfoTextSize - 1], 0);
        EXPECT_EQ(std::string(out.info.versionText), c.version) << Hex(Str(c.data));
        EXPECT_EQ(out.info.fwMajor, c.major);
        EXPECT_EQ(out.info.fwMinor, c.minor);
        EXPECT_EQ(out.guard, '#');
    }
}

TEST(LegicFrame, OutputConfig) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::size_t replyCount;
        bool ok;
        bool station;
    } cases[] = {
        {Vec({0x07, 0x03, 0x00, 0x12, 0x34}), 5, true, true},
        {Vec({0x07, 0x02, 0x00, 0x12, 0x34}), 5, true, false},
        {Vec({0x0F, 0xFB, 0x00, 0x12, 0x34}), 5, true, true}, // only the low three bits count
        {Vec({0x06, 0x03, 0x00, 0x12, 0x34}), 5, true, false},
        {Vec({0x07, 0x03, 0x12, 0x34}), 4, false, false},
        {Vec({0x07, 0x03, 0x00, 0x00, 0x12, 0x34}), 6, false, false},
        {Vec({}), 0, false, false},
    };
    // Exactly five bytes are accepted: the two configuration bytes, a third byte and two CRC
    // bytes. Counts of 4 and 6 fail. IsStationOutputConfig needs the low three bits to read 7 and
    // 3, so 0F FB passes, while 07 02 and 06 03 each miss a bit.
    for (const auto &c : cases) {
        // Starts as EE EE so that a failed parse which still wrote the first byte shows up.
        std::uint8_t config[2] = {0xEE, 0xEE};
        EXPECT_EQ(legic::ParseOutputConfig(c.data, c.replyCount, config), c.ok) << Hex(Str(c.data));
        if (c.ok) {
            EXPECT_EQ(legic::IsStationOutputConfig(config), c.station) << Hex(Str(c.data));
        } else {
            EXPECT_EQ(config[0], 0xEE) << "left alone on failure";
        }
    }
}

TEST(LegicFrame, DetectCardDecidesOnlyOnOneDataByte) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::size_t replyCount;
        bool result;
    } cases[] = {
        {Vec({0x00, 0x12, 0x34}), 3, true},
        {Vec({0x01, 0x12, 0x34}), 3, false},
        {Vec({0x01, 0x00, 0x12, 0x34}), 4, true},
        {Vec({0x12, 0x34}), 2, true},
        {Vec({}), 0, true},
    };
    // Only a reply count of 3, meaning one data byte before the CRC, is judged on that byte: 00
    // means a card and 01 means none. Counts of 4, 2 and 0 all report a card.
    for (const auto &c : cases)
        EXPECT_EQ(legic::ParseDetectCard(c.data, c.replyCount), c.result) << Hex(Str(c.data));
}

TEST(LegicFrame, Uid) {
    struct Case {
        std::vector<std::uint8_t> data; // data bytes and CRC, as read
        std::size_t cap;
        bool ok;
        std::string text;
    } cases[] = {
        {Vec({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x34}), 254, true, "0A0B0C0D"},
        {Vec({0x01, 0x07, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0xA1, 0x12, 0x34}), 254, true,
         "A1020304050607"},
        {Vec({0x01, 0x04, 0xef, 0xcd, 0xab, 0x00, 0x12, 0x34}), 8, true, "00ABCDEF"},
        {Vec({0x01, 0x03, 0x0D, 0x0C, 0x0B, 0x12, 0x34}), 254, false, ""},
        {Vec({0x01, 0x80, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x34}), 254, false, ""}, // negative
        {Vec({0x02, 0x04, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x34}), 254, false, ""},
        {Vec({0x01, 0x08, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x34}), 254, false, ""}, // reply too short
        {Vec({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A}), 254, false, ""},             // no CRC
        {Vec({0x01, 0x04, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x34}), 7, false, ""},   // no room
        {Vec({}), 254, false, ""},
    };
    // The buffer holds one byte more than cap, filled with '#'. The byte right after the text must
    // stay '#', so ParseUid writes no terminator. length must keep 0xEEEE on every failure.
    for (const auto &c : cases) {
        std::vector<char> uid(c.cap + 1, '#');
        std::uint32_t length = 0xEEEE;
        EXPECT_EQ(legic::ParseUid(c.data, c.data.size(), uid.data(), c.cap, length), c.ok)
            << Hex(Str(c.data));
        if (!c.ok) {
            EXPECT_EQ(length, 0xEEEEu);
            continue;
        }
        // The UID bytes are written in reverse order as uppercase hex. 0D 0C 0B 0A becomes
        // "0A0B0C0D", and ef cd ab 00 becomes "00ABCDEF". The text takes two characters per byte,
        // so 4 bytes need a cap of 8, and a cap of 7 fails.
        EXPECT_EQ(length, c.text.size() / 2) << Hex(Str(c.data));
        EXPECT_EQ(std::string(uid.data(), c.text.size()), c.text) << Hex(Str(c.data));
        EXPECT_EQ(uid[c.text.size()], '#') << "the UID text is not terminated";
    }
}

TEST(LegicFrame, LongestUidFillsTheTextBuffer) {
    // 7Fh is the largest length byte that is not negative. It gives 127 UID bytes, 00 to 7E,
    // followed by two CRC bytes.
    std::vector<std::uint8_t> data = {0x01, 0x7F};
    for (int i = 0; i < 0x7F; ++i)
        data.push_back(static_cast<std::uint8_t>(i));
    data.push_back(0x12);
    data.push_back(0x34);
    char uid[legic::kUidTextSize];
    std::uint32_t length = 0;
    ASSERT_TRUE(legic::ParseUid(data, data.size(), uid, sizeof uid, length));
    EXPECT_EQ(length, 0x7Fu);
    // Reversed, the text starts with 7E7D and its last pair, "00", fills the buffer's final two
    // bytes. The 254 characters therefore take the whole of kUidTextSize.
    EXPECT_EQ(std::string(uid, 4), "7E7D");
    EXPECT_EQ(std::string(uid + sizeof uid - 2, 2), "00");
}

} // namespace
