/*
 * Checks the reply parsers in pcscreply and the PC/SC control-code constants without any reader or
 * daemon. Each test runs a table of raw replies through one parser and compares the returned flag
 * with the resulting text or bytes. Texts start as old and lengths as 99, so an output the parser
 * leaves alone stays visible.
 */
#include "readers/PcscReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Ascii(const std::string &text, Bytes tail = {}) {
    Bytes bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex({bytes.begin(), bytes.end()});
}

// pcsc-lite's SCARD_CTL_CODE(code) is 0x42000000 plus code, so these are codes 0x802, 0x803 and
// 0x804.
TEST(PcscReplyTest, ControlCodesAreThoseOfPcscLitesMacro) {
    EXPECT_EQ(kEscapeCommandCode, 0x42000802u);
    EXPECT_EQ(kEscapeBeginCode, 0x42000803u);
    EXPECT_EQ(kEscapeEndCode, 0x42000804u);
}

TEST(PcscReplyTest, CcidEscapeCodeComesFromTheFeatureList) {
    EXPECT_EQ(kFeatureRequestCode, 0x42000D48u);
    EXPECT_EQ(kCcidEscapeCode, 0x42000001u);
    // Each feature entry is a tag byte, a length byte of 4 and a four-byte big-endian code, so 13
    // 04 00 31 36 B0 yields 0x003136B0. In the sixth case the 13h byte lies inside the four value
    // bytes of the 12h entry, so it is never read as a tag.
    const struct {
        Bytes features;
        bool found;
        DWORD code;
    } cases[] = {
        // libccid with the escape allowed: GET_TLV_PROPERTIES, then the escape
        {{0x12, 0x04, 0x42, 0x33, 0x00, 0x12, 0x13, 0x04, 0x42, 0x00, 0x00, 0x01},
         true,
         0x42000001u},
        {{0x13, 0x04, 0x00, 0x31, 0x36, 0xB0}, true, 0x003136B0u},
        // the escape left out of the list
        {{0x12, 0x04, 0x42, 0x33, 0x00, 0x12}, false, 0},
        {{}, false, 0},
        // a tag 13h of the wrong length, a list cut inside an entry
        {{0x13, 0x02, 0x42, 0x00}, false, 0},
        {{0x12, 0x04, 0x42, 0x33, 0x13, 0x04, 0x42, 0x00, 0x00, 0x01}, false, 0},
        {{0x13, 0x04, 0x42, 0x00, 0x00}, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(HexOf(c.features));
        DWORD code = 0;
        // code must stay 0 on every miss, so FindFeature may write it only when it finds the tag.
        EXPECT_EQ(pcscreply::FindFeature(c.features, kCcidEscapeFeatureTag, code), c.found);
        EXPECT_EQ(code, c.code);
    }
}

TEST(PcscReplyTest, PseudoApduRepliesFormatPsnAndVersion) {
    struct Case {
        Bytes reply;
        bool psnOk;
        const char *psn;
        bool versionOk;
        const char *version;
    } cases[] = {
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}, true, " PSN (hex): DEADBEEF", true, " v00.90"},
        {{0x00, 0x01, 0x02, 0x01, 0x02, 0x01}, true, " PSN (hex): 00010201", true, " v01.02"},
        // status words are not examined
        {{0x01, 0x23, 0xAB, 0xCD, 0x05, 0x01, 0x6A, 0x82},
         true,
         " PSN (hex): 0123ABCD",
         true,
         " v01.05"},
        // too short for the bytes read: the text stays as it was
        {{0x01, 0x23, 0xAB, 0xCD, 0x05}, true, " PSN (hex): 0123ABCD", false, "old"},
        {{0x01, 0x23, 0xAB}, false, "old", false, "old"},
        {{}, false, "old", false, "old"},
    };
    // The PSN is the first four reply bytes in hex. The version takes its major from byte 5 and
    // its minor from byte 4, so DE AD BE EF 90 00 gives v00.90, and a five-byte reply cannot give
    // a version. Each formatter writes its text only when it succeeds.
    for (const auto &c : cases) {
        PsnText psn = "old";
        VersionText version = "old";
        EXPECT_EQ(pcscreply::FormatPsn(c.reply, psn), c.psnOk) << HexOf(c.reply);
        EXPECT_STREQ(psn, c.psn) << HexOf(c.reply);
        EXPECT_EQ(pcscreply::FormatVersion(c.reply, version), c.versionOk) << HexOf(c.reply);
        EXPECT_STREQ(version, c.version) << HexOf(c.reply);
    }
}

TEST(PcscReplyTest, EscapePsnReplyNeedsHeaderAndEightDigits) {
    struct Case {
        Bytes reply;
        bool ok;
        const char *psn;
    } cases[] = {
        {Ascii("FF00000812AB34CD", {0x0D, 0x0A}), true, " PSN (hex): 12AB34CD"},
        // the two trailing bytes are dropped whatever they are
        {Ascii("FF00000812AB34CDXY"), true, " PSN (hex): 12AB34CD"},
        // longer payloads are cut where the text ends
        {Ascii("FF00000812AB34CD5678", {0, 0}), true, " PSN (hex): 12AB34CD"},
        // a NUL inside the payload ends the PSN
        {Ascii("FF00000812AB", {0, 'C', 'D', 'E', 0x0D, 0x0A}), true, " PSN (hex): 12AB"},
        {Ascii("FF00000712AB34CD", {0x0D, 0x0A}), false, "old"},
        {Ascii("FE00000812AB34CD", {0x0D, 0x0A}), false, "old"},
        {Ascii("ff00000812AB34CD", {0x0D, 0x0A}), false, "old"},
        // short of 8 header characters, 8 digits and 2 trailing bytes
        {Ascii("FF00000812AB34CD", {0x0D}), false, "old"},
        {Ascii("FF000008"), false, "old"},
        {Ascii("FF00"), false, "old"},
        {{}, false, "old"},
    };
    // Only the exact uppercase header FF000008 passes, and the reply needs at least 18 bytes. The
    // PSN is the text between the header and the last two bytes, at most eight digits, and it ends
    // early at a NUL.
    for (const auto &c : cases) {
        PsnText psn = "old";
        EXPECT_EQ(pcscreply::FormatEscapePsn(c.reply, psn), c.ok) << HexOf(c.reply);
        EXPECT_STREQ(psn, c.psn) << HexOf(c.reply);
    }
}

TEST(PcscReplyTest, EscapeVersionReplyReadsCharactersElevenAndThirteen) {
    struct Case {
        Bytes reply;
        bool ok;
        const char *version;
    } cases[] = {
        {Ascii("FF000006010102", {0x0D, 0x0A}), true, " v01.02"},
        {Ascii("FF000006xxx1x5"), true, " v01.05"},
        {Ascii("FF000008010102", {0x0D, 0x0A}), false, "old"},
        {Ascii("FF00000601010"), false, "old"},
        {Ascii("FF000006"), false, "old"},
    };
    // After the FF000006 header, the characters at indices 11 and 13 each follow a 0 in the text,
    // so FF000006xxx1x5 gives v01.05. A reply shorter than 14 bytes or with another header is
    // refused.
    for (const auto &c : cases) {
        VersionText version = "old";
        EXPECT_EQ(pcscreply::FormatEscapeVersion(c.reply, version), c.ok) << HexOf(c.reply);
        EXPECT_STREQ(version, c.version) << HexOf(c.reply);
    }
}

TEST(PcscReplyTest, UidByteOrderDependsOnLengthAndReverseFlag) {
    struct Case {
        Bytes reply;
        std::uint8_t reverse;
        bool ok;
        Bytes uid;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, 1, true, {8, 7, 6, 5, 4, 3, 2, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, 0, true, {1, 2, 3, 4, 5, 6, 7}},
        // only the flag value 1 reverses
        {{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, 2, true, {1, 2, 3, 4, 5, 6, 7}},
        {{1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}, 1, true, {1, 2, 3, 4, 5, 6, 7}},
        {{0x04, 0xA1, 0xB2, 0xC3, 0x90, 0x00}, 1, true, {0x04, 0xA1, 0xB2, 0xC3}},
        {{0x04, 0xA1, 0xB2, 0xC3, 0x90, 0x00}, 0, true, {0x04, 0xA1, 0xB2, 0xC3}},
        {{0x90, 0x00}, 0, true, {}},
        {{1, 2, 3, 4, 0x63, 0x00}, 0, false, {}},
        {{1, 2, 3, 4, 0x90}, 0, false, {}},
        {{0x00}, 0, false, {}},
        {{}, 0, false, {}},
    };
    // With the flag 1 an eight-byte UID comes back reversed, while seven- and four-byte UIDs keep
    // their order. The reply must end in 90 00, and a reply holding only the status word gives an
    // empty UID.
    for (const auto &c : cases) {
        std::uint8_t uid[kCardDataSize] = {};
        // Starts at 99 so a parser that reports success without setting the length fails the
        // comparison.
        std::uint32_t length = 99;
        EXPECT_EQ(pcscreply::ParseUid(c.reply, c.reverse, uid, length), c.ok) << HexOf(c.reply);
        if (c.ok) {
            EXPECT_EQ(HexOf(Bytes(uid, uid + length)), HexOf(c.uid)) << HexOf(c.reply);
        }
    }
}

TEST(PcscReplyTest, DataRepliesMustEndWithSuccess) {
    struct Case {
        Bytes reply;
        bool ok;
        Bytes data;
    } cases[] = {
        {{0x31, 0x32, 0x33, 0x34, 0xAA, 0xBB, 0x90, 0x00},
         true,
         {0x31, 0x32, 0x33, 0x34, 0xAA, 0xBB}},
        {{0x90, 0x00}, true, {}},
        {{0x31, 0x32, 0x33, 0x34, 0x6A, 0x82}, false, {}},
        {{0x00, 0x90}, false, {}},
        {{0x90}, false, {}},
    };
    // ParseData and EndsWithSuccess must agree: a reply passes only when its last two bytes are 90
    // 00, and everything before them is the data. A single byte never passes.
    for (const auto &c : cases) {
        std::uint8_t data[kCardDataSize] = {};
        std::uint32_t length = 99;
        EXPECT_EQ(pcscreply::ParseData(c.reply, data, length), c.ok) << HexOf(c.reply);
        EXPECT_EQ(pcscreply::EndsWithSuccess(c.reply), c.ok) << HexOf(c.reply);
        if (c.ok) {
            EXPECT_EQ(HexOf(Bytes(data, data + length)), HexOf(c.data)) << HexOf(c.reply);
        }
    }
}

} // namespace
