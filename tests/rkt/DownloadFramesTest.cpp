/*
 * Checks the frames that carry a firmware download: the fixed command frames, the 256-byte block
 * frames and their limits, the loader marker and the refusal header. BuildBlockTable splits a
 * transfer into blocks and must succeed before PrepareBlockFrame fills table.blockFrame for one
 * block. Block frames are compared with varnex::BuildFrame over the same data, so the two builders
 * must agree.
 */
#include "rkt/DownloadFrames.h"
#include "readers/VarnexFrame.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Renders bytes with the shared test helper as spaced uppercase hex, the form the expected strings
// use.
std::string HexOf(const Bytes &bytes) {
    return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

// Copies a span, such as a slice of blockFrame, into a vector so it gets the same rendering.
std::string HexOf(std::span<const std::uint8_t> bytes) {
    return HexOf(Bytes(bytes.begin(), bytes.end()));
}

// Each frame starts with 0D 0A. EndBlocks writes its count as two little-endian bytes, so 22 gives
// 16 00 and 256 gives 00 01. ReadVersion's flag selects the loader or the functional form.
TEST(DownloadFrames, CommandTable) {
    struct Case {
        const char *name;
        Bytes frame;
        const char *expected;
    } cases[] = {
        {"Identify", download::IdentifyFrame(), "0D 0A 01 00 FF 80 80"},
        {"ReadVersion functional", download::ReadVersionFrame(false),
         "0D 0A 04 00 FC 85 01 00 00 7A"},
        {"ReadVersion loader", download::ReadVersionFrame(true), "0D 0A 03 00 FD 01 00 00 FF"},
        {"EnterDownload", download::EnterDownloadFrame(), "0D 0A 01 00 FF C1 3F"},
        {"EndBlocks 22", download::EndBlocksFrame(22), "0D 0A 03 00 FD C2 16 00 28"},
        {"EndBlocks 256", download::EndBlocksFrame(256), "0D 0A 03 00 FD C2 00 01 3D"},
        {"Finish", download::FinishFrame(), "0D 0A 01 00 FF C0 40"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HexOf(c.frame), c.expected) << c.name;
}

Bytes Transfer(std::size_t size, std::uint8_t fill) {
    return Bytes(size, fill);
}

TEST(DownloadFrames, BlockFrameOfAnFfBlock) {
    download::BlockTable table{};
    ASSERT_TRUE(download::BuildBlockTable(Transfer(5376, 0xFF), table));
    download::PrepareBlockFrame(table, 0);
    // The header bytes 03 01 give a length of 0x0103 = 259: the command C2, the block index 00, a
    // zero byte and 256 data bytes.
    EXPECT_EQ(HexOf(std::span(table.blockFrame).first(8)), "0D 0A 03 01 FC C2 00 00");
    // The 5 header bytes and 259 payload bytes put the final checksum at index 264. On failure,
    // the message shows the frame's last four bytes.
    EXPECT_EQ(table.blockFrame[264], 0x3E) << HexOf(std::span(table.blockFrame).last(4));
}

TEST(DownloadFrames, BlockFrameCarriesIndexBytesAndChecksum) {
    Bytes transfer(5376);
    for (std::size_t i = 0; i < transfer.size(); ++i)
        transfer[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    download::BlockTable table{};
    ASSERT_TRUE(download::BuildBlockTable(transfer, table));
    EXPECT_EQ(table.totalLength, 5376);
    EXPECT_EQ(table.blockCount, 21);

    // Blocks 0, 1 and 20 are the first, second and last of the 21 blocks in 5376 bytes.
    for (std::uint16_t block : {0, 1, 20}) {
        download::PrepareBlockFrame(table, block);
        Bytes data = {0xC2, static_cast<std::uint8_t>(block), 0x00};
        data.insert(data.end(), transfer.begin() + block * 256,
                    transfer.begin() + (block + 1) * 256);
        EXPECT_EQ(HexOf(table.blockFrame), HexOf(varnex::BuildFrame(data))) << "block " << block;
    }
}

TEST(DownloadFrames, BlockTableLimits) {
    struct Case {
        std::size_t size;
        bool accepted;
        std::uint16_t blocks;
    } cases[] = {
        {256, true, 1},     {5376, true, 21}, {65280, true, 255},
        {65536, false, 0}, // 256 blocks: the count and EndBlocks' index would wrap
        {131072, false, 0}, {0, false, 0},    {300, false, 0}, // not whole blocks
    };
    // In these cases, only whole 256-byte blocks from 1 to 255 are accepted. 65536 bytes would
    // need 256 blocks, and 0 or 300 bytes are refused; each refusal leaves blockCount at 0.
    for (const auto &c : cases) {
        download::BlockTable table{};
        EXPECT_EQ(download::BuildBlockTable(Transfer(c.size, 0x11), table), c.accepted) << c.size;
        EXPECT_EQ(table.blockCount, c.blocks) << c.size;
    }
}

TEST(DownloadFrames, LoaderMarkerSitsBeforeTheChecksum) {
    struct Case {
        Bytes body;
        std::size_t length;
        bool marker;
    } cases[] = {
        {{'x', 'R', 'K', 'T', 0x99}, 5, true},
        {{'R', 'K', 'T', 0x00}, 4, true},
        {{'R', 'K', 'T', 0x00, 0x00}, 5, false}, // one byte too far
        {{'K', 'T', 0x00}, 3, false},            // shorter than a marker: nothing read before it
        {{0x00}, 1, false},
        {{}, 0, false},
        {{'x', 'r', 'k', 't', 0x99}, 5, false},
    };
    // Per these cases, the marker is upper-case "RKT" in the three bytes just before the last of
    // the first length bytes. With fewer than four bytes there is nothing before the checksum to
    // read.
    for (const auto &c : cases)
        EXPECT_EQ(download::HasLoaderMarker(c.body, c.length), c.marker) << HexOf(c.body);
}

TEST(DownloadFrames, RefusalNeedsAnIntactHeader) {
    struct Case {
        Bytes header;
        bool refusal;
    } cases[] = {
        {{0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x01}, true},
        {{0x0D, 0x0A, 0x10, 0x00, 0xF0, 0x03}, true},
        {{0x0D, 0x0A, 0x01, 0x00, 0xFF, 0x00}, false}, // status 00: a reply
        {{0x0D, 0x0A, 0x10, 0x00, 0xF1, 0x01}, false}, // length checksum wrong
        {{0x0D, 0x0B, 0x01, 0x00, 0xFF, 0x01}, false},
        {{0x0D, 0x0A, 0x01, 0x00, 0xFF}, false}, // short
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
    };
    // A refusal needs at least six bytes, the 0D 0A start, a matching length check byte and a
    // non-zero status in the sixth byte; status 00 is an ordinary reply.
    for (const auto &c : cases)
        EXPECT_EQ(download::IsRefusal(c.header), c.refusal) << HexOf(c.header);
}

} // namespace
