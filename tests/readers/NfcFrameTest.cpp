/*
 * Checks the nfc frame helpers that build the reader's ASCII commands and take its replies apart,
 * each as a table of inputs run through one function with no serial port involved. Replies are
 * passed as byte spans over std::string, so a case can state a payload length apart from the bytes
 * actually present and show that missing bytes read as zero. Output buffers are pre-filled with
 * '#' or 0xEE, in places with a guard byte after them, so any write past the expected end changes
 * the filler and fails.
 */
#include "readers/NfcFrame.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using testsupport::Hex;

// Views the string's bytes without copying, so the span is valid only while the string lives; each
// caller here passes a string that outlives the parse call.
std::span<const std::uint8_t> Bytes(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

TEST(NfcFrame, HexDigitsAreReadLeniently) {
    // The table probes the edges of each digit range, such as '/' and ':' around '0'..'9' and '@',
    // 'G', '`', 'g' around the letters, plus NUL and a byte above 7Fh; anything outside the three
    // ranges gives 0 instead of an error.
    struct Case {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15},  {'a', 10}, {'f', 15},
                 {'G', 0}, {'g', 0}, {'Z', 0},  {' ', 0},   {'/', 0},  {':', 0},
                 {'@', 0}, {'`', 0}, {'\0', 0}, {'\xC1', 0}};
    for (const auto &c : cases)
        EXPECT_EQ(nfc::HexDigitValue(static_cast<std::uint8_t>(c.c)), c.value)
            << "character " << Hex(std::string(1, c.c));
}

TEST(NfcFrame, ReplyHeader) {
    // A header is eight characters that must start with the exact upper-case "FF0000", and its
    // last two are read with the lenient digits, so "FF00001g" gives 1*16+0 = 16 and "FF0000ZZ"
    // gives 0. Seven characters, a lower-case prefix or any other character in the first six make
    // it invalid.
    struct Case {
        std::string header;
        bool valid;
        std::uint32_t payloadLength;
    } cases[] = {
        {"FF00000A", true, 10},
        {"FF00000a", true, 10},
        {"FF0000ZZ", true, 0},
        {"FF000000", true, 0},
        {"FF0000FF", true, 255},
        {"FF00001g", true, 16},
        {"FE00000A", false, 0},
        {"ff00000A", false, 0},
        {"FF00100A", false, 0},
        {"FF0000A", false, 0},
        {"", false, 0},
        {"\x11\x13"
         "FF0000",
         false, 0},
    };
    for (const auto &c : cases) {
        // Starts from a value no case expects, so a parser that returns true without storing the
        // length would fail; the value is compared only for valid headers.
        std::uint32_t payloadLength = 12345;
        EXPECT_EQ(nfc::ParseReplyHeader(Bytes(c.header), payloadLength), c.valid) << Hex(c.header);
        if (c.valid) {
            EXPECT_EQ(payloadLength, c.payloadLength) << Hex(c.header);
        }
    }
}

TEST(NfcFrame, Commands) {
    // Plain ASCII digits and a mix of 00, FF and letters show that each data byte is written as
    // two upper-case hex digits.
    const std::uint8_t pattern[] = {0x31, 0x32, 0x33, 0x34};
    const std::uint8_t mixed[] = {0xAB, 0x00, 0xFF, 0x0C};
    // The expected strings show the formats: a read is "0r" plus the page as two hex digits
    // (kTestPage gives "09"), a write is "0w4" plus page plus four data bytes, and output commands
    // are "0apc" or "0apw" plus the pin and a second byte, a fixed 00 for configuration.
    struct Case {
        std::string built;
        std::string expected;
    } cases[] = {
        {std::string(nfc::kGetVersionCommand), "0av"},
        {std::string(nfc::kGetPsnCommand), "0asn"},
        {std::string(nfc::kGetUidCommand), "0s"},
        {nfc::ReadPageCommand(nfc::kTestPage), "0r09"},
        {nfc::WritePageCommand(nfc::kTestPage, pattern), "0w40931323334"},
        {nfc::WritePageCommand(nfc::kTestPage, mixed), "0w409AB00FF0C"},
        {nfc::OutputConfigCommand(6), "0apc0600"},
        {nfc::OutputLevelCommand(6, 1), "0apw0601"},
        {nfc::OutputConfigCommand(2), "0apc0200"},
        {nfc::OutputLevelCommand(2, 0), "0apw0200"},
        {nfc::OutputLevelCommand(0xA5, 0x1F), "0apwA51F"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.built, c.expected) << Hex(c.built) << " instead of " << Hex(c.expected);
}

TEST(NfcFrame, Version) {
    // The text copies the payload's fourth and sixth characters as they stand, while major and
    // minor take only their low four bits, so "abcAdF" gives " v0A.0F" but 1 and 6, and "xxx9y5zz"
    // gives 9 and 5.
    struct Case {
        std::string payload;
        std::string text;
        std::uint8_t major, minor;
    } cases[] = {
        {"010102", " v01.02", 1, 2},
        {"xxx9y5zz", " v09.05", 9, 5},
        {"abcAdF", " v0A.0F", 0x1, 0x6}, // the low four bits of 'A' (41h) and 'F' (46h)
        {"0", " v0", 0, 0},              // a short payload reads as cleared buffer
    };
    for (const auto &c : cases) {
        // A text left without its terminating NUL would run into the '#' filler and fail the
        // comparison.
        char text[nfc::kVersionTextSize];
        std::fill(std::begin(text), std::end(text), '#');
        std::uint8_t major = 0xEE, minor = 0xEE;
        nfc::ParseVersion(Bytes(c.payload), text, major, minor);
        EXPECT_EQ(std::string(text), c.text) << Hex(c.payload);
        EXPECT_EQ(major, c.major) << Hex(c.payload);
        EXPECT_EQ(minor, c.minor) << Hex(c.payload);
    }
}

TEST(NfcFrame, PsnDropsTheTrailingBytesAndIsCutToTheField) {
    // readCount includes the trailing "\r\n", which is dropped, and the characters stop at an
    // embedded NUL, as in "12\0" "34"; with fewer bytes than the two trailing ones only the prefix
    // is left.
    struct Case {
        std::string reply;
        std::size_t readCount;
        std::string text;
    } cases[] = {
        {"0123ABCD\r\n", 10, " PSN (hex): 0123ABCD"},
        {"0123ABCD56\r\n", 12, " PSN (hex): 0123ABCD"}, // 21 bytes hold 8 characters
        {"ABC\r\n", 5, " PSN (hex): ABC"},
        {std::string("12\0"
                     "34\r\n",
                     7),
         7, " PSN (hex): 12"},
        {"X", 1, " PSN (hex): "},
        {"", 0, " PSN (hex): "},
    };
    for (const auto &c : cases) {
        // The guard byte right after the field catches any write past kPsnTextSize.
        struct {
            char text[nfc::kPsnTextSize];
            char guard;
        } field;
        std::memset(&field, '#', sizeof field);
        nfc::ParsePsn(Bytes(c.reply), c.readCount, field.text);
        EXPECT_EQ(std::string(field.text), c.text) << Hex(c.reply);
        EXPECT_EQ(field.guard, '#') << "written past the field for " << Hex(c.reply);
    }
}

TEST(NfcFrame, Uid) {
    const std::string head = "4400AABBCCDD"; // twelve characters of the firmware's own
    // After twelve leading characters come two hex digits with the UID length n in bytes, then up
    // to 2n characters; the result is cut to half the buffer when the buffer is smaller, so "0a"
    // with cap 16 gives 8 and fills all 16 characters with no terminator inside cap.
    struct Case {
        std::string payload;
        std::size_t cap;
        std::uint32_t length;
        std::string text; // what the buffer holds, zeroes stripped
    } cases[] = {
        {head + "07" + "04A1B2C3D4E5F6", 64, 7, "04A1B2C3D4E5F6"},
        {head + "04" + "0A0B0C0D", 64, 4, "0A0B0C0D"},
        {head + "08" + "0102030405060708", 64, 8, "0102030405060708"},
        {head + "04" + "0A0B0C0D" + "99", 64, 4, "0A0B0C0D"}, // no more than 2n characters
        {head + "04" + "0A0B0C", 64, 4, "0A0B0C"},            // no more than the reply holds
        {head + "0a" + "00112233445566778899", 16, 8, "0011223344556677"}, // cut to the buffer
        {head + "00", 64, 0, ""},
        {"", 64, 0, ""},
    };
    for (const auto &c : cases) {
        char uid[80];
        std::fill(std::begin(uid), std::end(uid), '#');
        const auto payloadLength = static_cast<std::uint32_t>(c.payload.size());
        // The payload sits in a bigger buffer followed by the trailing bytes.
        const std::string received = c.payload + "\r\n";
        const std::uint32_t length = nfc::ParseUid(Bytes(received), payloadLength, uid, c.cap);
        EXPECT_EQ(length, c.length) << Hex(c.payload);
        EXPECT_EQ(std::string(uid, std::find(uid, uid + c.cap, '\0')), c.text) << Hex(c.payload);
        EXPECT_TRUE(std::all_of(uid + c.text.size(), uid + c.cap, [](char x) { return x == 0; }))
            << "the rest of the buffer is zeroed for " << Hex(c.payload);
        // uid has 80 bytes, so position cap lies inside the array for every cap in the table.
        EXPECT_EQ(uid[c.cap], '#') << "written past the buffer for " << Hex(c.payload);
    }
}

TEST(NfcFrame, PageData) {
    // The first four characters are skipped and each following pair becomes one byte, counted from
    // payloadLength and not from the span: 36 gives (36-4)/2 = 16 bytes, 5 gives 0 because a lone
    // digit is dropped, and "0000ZZ1G" gives 00 and 10.
    struct Case {
        std::string payload;
        std::uint32_t payloadLength;
        std::string data; // as hex
    } cases[] = {
        {"0000"
         "31323334"
         "00000000"
         "AABBCCDD"
         "eeff0011",
         36, "31 32 33 34 00 00 00 00 AA BB CC DD EE FF 00 11"},
        {"0000", 4, ""},
        {"00001", 5, ""},
        {"00001F", 6, "1F"},
        {"0000ZZ1G", 8, "00 10"},      // lenient digits
        {"0000AB", 12, "AB 00 00 00"}, // a short reply reads as cleared buffer
    };
    for (const auto &c : cases) {
        std::uint8_t data[nfc::kMaxPageData];
        std::fill(std::begin(data), std::end(data), 0xEE);
        const std::size_t count = nfc::ParsePageData(Bytes(c.payload), c.payloadLength, data);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<const char *>(data), count)), c.data)
            << "payload " << Hex(c.payload);
        // When the count fills the whole buffer there is no byte after it to check.
        if (count < nfc::kMaxPageData) {
            EXPECT_EQ(data[count], 0xEE) << "written past the data of " << Hex(c.payload);
        }
    }
}

TEST(NfcFrame, LongestPageReplyFillsTheWholeDataBuffer) {
    // LL 0xFF is the largest two digits can state; with one 'F' more than kMaxPageData bytes need,
    // the count stops at kMaxPageData and the last slot is still written.
    const std::string payload = "0000" + std::string(2 * nfc::kMaxPageData + 1, 'F');
    std::uint8_t data[nfc::kMaxPageData] = {};
    EXPECT_EQ(nfc::ParsePageData(Bytes(payload), 0xFF, data), nfc::kMaxPageData);
    EXPECT_EQ(data[nfc::kMaxPageData - 1], 0xFF);
}

TEST(NfcFrame, WriteConfirmation) {
    // Only a payload beginning "4100" confirms, with extra characters after it allowed, while
    // "410", "4101", "0041" and empty do not.
    struct Case {
        std::string payload;
        bool confirmed;
    } cases[] = {{"4100", true},  {"41000000", true}, {"4101", false},
                 {"0041", false}, {"410", false},     {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(nfc::IsWriteConfirmed(Bytes(c.payload)), c.confirmed) << Hex(c.payload);
}

} // namespace
