#include "common/FixedText.h"

#include <gtest/gtest.h>

namespace {

TEST(FixedText, Utf8ToWideCutsAtTheFieldEndAndStopsAtTheSourceNul) {
    struct Case {
        std::string src;
        std::size_t dstCap;
        std::u16string expected;
    } cases[] = {
        {"COM3", 16, u"COM3"},
        {"abcdef", 4, u"abc"},                       // room for the NUL is kept
        {std::string("ab\0cd", 5), 16, u"ab"},       // the source ends at its NUL
        {"\xC3\xA9t\xC3\xA9", 16, u"\u00E9t\u00E9"}, // two-byte sequences
        {"\xF0\x9F\x98\x80x", 3, u"\U0001F600"},     // a pair fits exactly
        {"\xF0\x9F\x98\x80", 2, u""},                // never half a pair
        {"a\xFF" "b", 8, u"a\uFFFDb"},               // malformed byte
    };
    for (const auto &c : cases) {
        char16_t dst[32];
        std::fill(std::begin(dst), std::end(dst), u'#');
        const std::size_t n = text::Utf8ToWide(c.src.data(), c.src.size(), dst, c.dstCap);
        EXPECT_EQ(std::u16string(dst, n), c.expected) << c.src;
        EXPECT_EQ(dst[n], 0);
        EXPECT_EQ(dst[c.dstCap], u'#') << "written past the field for " << c.src;
    }
}

TEST(FixedText, WideToUtf8NeverSplitsACharacter) {
    char dst[8];
    std::fill(std::begin(dst), std::end(dst), '#');
    const char16_t src[] = u"ab\u00E9\u20AC";
    // "ab" + 2 bytes + 3 bytes = 7 bytes, one more than 5 bytes of room.
    EXPECT_EQ(text::WideToUtf8(src, 5, dst, 6), 4u);
    EXPECT_STREQ(dst, "ab\xC3\xA9");
    EXPECT_EQ(dst[6], '#');
}

TEST(FixedText, CopyIntoFixedArrays) {
    char16_t wide[4];
    EXPECT_EQ(text::CopyWide(u"abcdef", wide), 3u);
    EXPECT_EQ(text::View(wide), u"abc");
    char narrow[3];
    EXPECT_EQ(text::CopyNarrow("x\xC3\xA9yz", narrow), 1u); // "é" would not fit whole
    EXPECT_EQ(text::View(narrow), "x");
    char wider[5];
    EXPECT_EQ(text::CopyNarrow("x\xC3\xA9yz", wider), 4u);
    EXPECT_EQ(text::View(wider), "x\xC3\xA9y");
}

} // namespace
