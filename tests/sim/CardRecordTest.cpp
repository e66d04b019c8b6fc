/*
 * Checks how the station simulation records writes to an UltralightCard. UpdateBinaryWrite picks
 * the page write out of one APDU. CardOfPcscReader applies the transmitted writes of a scripted
 * PC/SC reader to the card. CardLines prints a start line, one line per write and an end line for
 * one named reader.
 */
#include "sim/station/CardRecord.h"

#include <gtest/gtest.h>

using namespace stationsim;

namespace {

TEST(CardRecord, UpdateBinaryGivesThePageWriteItMakes) {
    const struct {
        pcscsim::Bytes apdu;
        int page; // -1: no write
    } cases[] = {
        {{0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}, 9},
        {{0xFF, 0xD6, 0x00, 0x04, 0x04, 0x31, 0x32, 0x33, 0x34}, 4},
        {{0xFF, 0xD6, 0x00, 0x0F, 0x04, 0x31, 0x32, 0x33, 0x34}, 15},
        // The header pages and pages past the card are refused.
        {{0xFF, 0xD6, 0x00, 0x03, 0x04, 0x31, 0x32, 0x33, 0x34}, -1},
        {{0xFF, 0xD6, 0x00, 0x10, 0x04, 0x31, 0x32, 0x33, 0x34}, -1},
        // Not four bytes, or not an UPDATE BINARY.
        {{0xFF, 0xD6, 0x00, 0x09, 0x03, 0x31, 0x32, 0x33}, -1},
        {{0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33}, -1},
        {{0xFF, 0xD6, 0x01, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}, -1},
        {{0xFF, 0xB0, 0x00, 0x09, 0x04}, -1},
        {{0x00, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34}, -1},
    };
    // The accepted cases show the rule: bytes FF D6 00, a page byte from 4 to 15, a length byte of
    // 4, and exactly four data bytes after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.apdu));
        const auto write = UpdateBinaryWrite(c.apdu);
        ASSERT_EQ(write.has_value(), c.page >= 0);
        if (!write)
            continue;
        EXPECT_EQ(write->page, static_cast<std::size_t>(c.page));
        // Every accepted case carries 31 32 33 34 as its data.
        EXPECT_EQ(write->bytes, (std::array<std::uint8_t, 4>{0x31, 0x32, 0x33, 0x34}));
    }
}

// The lines a bench reads: the card as it came, each write it took, the
// card as it was left, with every page.
TEST(CardRecord, LinesTellStartWritesAndEnd) {
    const pcscsim::Bytes pattern{0xFF, 0xD6, 0x00, 0x09, 0x04, 0x31, 0x32, 0x33, 0x34};
    const pcscsim::Bytes restore{0xFF, 0xD6, 0x00, 0x09, 0x04, 0x24, 0x25, 0x26, 0x27};
    const pcscsim::Bytes read{0xFF, 0xB0, 0x00, 0x09, 0x04};
    pcscsim::CardScript card;
    // An empty call list leaves the card as the script holds it, with no writes.
    const serialsim::UltralightCard start = CardOfPcscReader(card, {});
    EXPECT_TRUE(start.written.empty());
    // Only the two Transmit updates become writes. The read is no write, and the Control call
    // carrying the same bytes does not count.
    const std::vector<pcscsim::Received> calls = {
        {pcscsim::Received::Kind::Transmit, 0, read, 0},
        {pcscsim::Received::Kind::Transmit, 0, pattern, 0},
        {pcscsim::Received::Kind::Control, 0x42000001, pattern, 0},
        {pcscsim::Received::Kind::Transmit, 0, restore, 0},
    };
    const std::string lines = CardLines({"pcsc-1", start, CardOfPcscReader(card, calls)});
    std::string pages;
    // The default memory holds byte i at index i, so page p shows bytes 4p to 4p+3. Page 9, for
    // example, is 24252627.
    for (int page = 0; page < 16; ++page) {
        char hex[10];
        std::snprintf(hex, sizeof hex, " %02X%02X%02X%02X", page * 4, page * 4 + 1, page * 4 + 2,
                      page * 4 + 3);
        pages += hex;
    }
    // The restore puts page 9 back to 24252627, so the end line matches the start line.
    EXPECT_EQ(lines, "pcsc-1 start 04A1B2C3D4E5F6" + pages +
                         "\n"
                         "pcsc-1 write 9 31323334\n"
                         "pcsc-1 write 9 24252627\n"
                         "pcsc-1 end 04A1B2C3D4E5F6" +
                         pages + "\n");

    // A write-protected card acknowledges the writes and takes none.
    card.writable = false;
    EXPECT_TRUE(CardOfPcscReader(card, calls).written.empty());
}

// The serial readers' card notes its own writes.
TEST(CardRecord, SerialCardNotesEachWrite) {
    serialsim::UltralightCard card;
    card.SetPage(9, {0x31, 0x32, 0x33, 0x34});
    card.SetPage(9, {0x00, 0x00, 0x00, 0x00});
    // Starting from an empty card and ending at card, the two SetPage calls appear in order just
    // before the end line.
    const std::string lines = CardLines({"ftdi-0", serialsim::UltralightCard{}, card});
    EXPECT_NE(lines.find("\nftdi-0 write 9 31323334\nftdi-0 write 9 00000000\nftdi-0 end "),
              std::string::npos)
        << lines;
}

} // namespace
