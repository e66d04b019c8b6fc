/*
 * Checks the hex helpers in `text`, each against a table of inputs. A strict digit reads -1 for a
 * non-hex character and a lenient one reads 0. Byte parsing takes only an even, non-empty run of
 * digits and leaves the vector as it was on refusal. Bytes are written as two upper-case digits
 * with an optional separator. A hardware version is read either as sixteen hex digits or as
 * exactly eight characters.
 */
#include "common/HexText.h"

#include <gtest/gtest.h>

namespace {

TEST(HexText, StrictAndLenientDigits) {
    const struct {
        char c;
        int strict;
        std::uint8_t lenient;
    } cases[] = {{'0', 0, 0},  {'9', 9, 9},  {'a', 10, 10}, {'F', 15, 15},
                 {'G', -1, 0}, {'Z', -1, 0}, {' ', -1, 0},  {'\0', -1, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(text::HexDigit(c.c), c.strict) << int(c.c);
        EXPECT_EQ(text::LenientHexDigit(c.c), c.lenient) << int(c.c);
    }
}

TEST(HexText, HexBytesAreAnEvenRunOfDigits) {
    // The vector starts with a byte of its own, so the expectation below shows the parse replaces
    // the contents rather than appending to them.
    std::vector<std::uint8_t> bytes{0xEE};
    EXPECT_TRUE(text::ParseHexBytes("04a1B2", &bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x04, 0xA1, 0xB2}));
    for (const char *bad : {"", "0", "04A", "0G", "04 A1"}) {
        EXPECT_FALSE(text::ParseHexBytes(bad, &bytes)) << bad;
        EXPECT_EQ(bytes.size(), 3u) << "a refused text leaves the bytes alone: " << bad;
    }
}

TEST(HexText, WrittenAsTwoUpperCaseDigitsPerByte) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char *separator;
        const char *text;
    } cases[] = {{{}, "", ""},
                 {{0x00}, " ", "00"},
                 {{0x0A, 0xF0, 0x9B}, "", "0AF09B"},
                 {{0x04, 0xA1, 0xFF}, " ", "04 A1 FF"}};
    for (const auto &c : cases)
        EXPECT_EQ(text::HexText(c.bytes, c.separator), c.text) << c.text;
    std::string out = "0r";
    text::AppendHexByte(out, 0x5C);
    EXPECT_EQ(out, "0r5C");
    EXPECT_EQ(text::HexText(std::uint8_t{0x07}), "07");
    EXPECT_EQ(text::HexDigitChar(0x1E), 'E') << "only the low four bits count";
}

TEST(HexText, HardwareVersionFromDigitsOrCharacters) {
    std::array<std::uint8_t, 8> version{};
    // Sixteen digits give the eight bytes two digits each, and the next call gives them as eight
    // characters taken as they are.
    EXPECT_TRUE(text::ParseHardwareVersion("5658555342000100", &version));
    EXPECT_EQ(version, (std::array<std::uint8_t, 8>{'V', 'X', 'U', 'S', 'B', 0, 1, 0}));
    EXPECT_TRUE(text::ParseHardwareVersion("VXS-HW02", &version));
    EXPECT_EQ(version, (std::array<std::uint8_t, 8>{'V', 'X', 'S', '-', 'H', 'W', '0', '2'}));
    // Seven or nine characters, a non-hex digit among sixteen, and a tab among eight are each
    // refused.
    for (const char *bad : {"VXS-HW0", "VXS-HW023", "565855534200010G", "VXS\tHW02"})
        EXPECT_FALSE(text::ParseHardwareVersion(bad, &version)) << bad;
}

} // namespace
