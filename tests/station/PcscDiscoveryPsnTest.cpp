/*
 * Checks that FormatPsnDecimal turns the hex digits after the fixed prefix of a wide PSN line into
 * a zero-padded ten-digit decimal line. Only the first eight digits are read; characters outside
 * 0-9, A-F and a-f count as zero, and so do missing digits at the end.
 */
#include "station/PcscDiscovery.h"

#include "common/FixedText.h"

#include <gtest/gtest.h>

namespace {

TEST(PcscDiscoveryPsnTest, HexDigitsBecomeTenDecimalDigits) {
    struct Case {
        const char *hex;
        const char *decimal;
    } cases[] = {
        {" PSN (hex): 0000FFFF", " PSN (dec): 0000065535"},
        {" PSN (hex): FFFFFFFF", " PSN (dec): 4294967295"},
        {" PSN (hex): 0123ABCD", " PSN (dec): 0019114957"},
        {" PSN (hex): 0123abcd", " PSN (dec): 0019114957"},
        {" PSN (hex): 00000000", " PSN (dec): 0000000000"},
        {" PSN (hex): 80000001", " PSN (dec): 2147483649"},
        // characters that are no hex digits count as 0, missing ones too
        {" PSN (hex): 0000G0Z1", " PSN (dec): 0000000001"},
        {" PSN (hex): 12AB", " PSN (dec): 0313196544"},
        {" PSN (hex): 12AB34CD5678", " PSN (dec): 0313210061"},
        {"", " PSN (dec): 0000000000"},
    };
    for (const auto &c : cases) {
        char16_t hex[42] = {};
        char16_t decimal[46];
        // Filling the output with '#' makes any character the formatter leaves unwritten visible.
        // Index 22 is the terminator after the 12-character prefix and the 10 digits.
        std::fill(std::begin(decimal), std::end(decimal), u'#');
        text::CopyWide(text::Widen(c.hex), hex);
        FormatPsnDecimal(hex, decimal);
        EXPECT_EQ(text::Narrow(text::View(decimal)), c.decimal) << c.hex;
        EXPECT_EQ(decimal[22], u'\0') << c.hex;
    }
}

} // namespace
