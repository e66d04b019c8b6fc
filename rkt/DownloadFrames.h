#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The commands of the serial download, in the reader's frame format
// (readers/VarnexFrame.h). Block indexes go low byte first.
//
//   Identify                  80
//   ReadVersion, functional   85 01 00 00
//   ReadVersion, loader       01 00 00
//   EnterDownload             C1
//   WriteBlock                C2 idx-lo idx-hi + 256 image bytes (265-byte frame)
//   EndBlocks                 C2 idx-lo idx-hi
//   Finish                    C0

namespace download {

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kBlockFrameSize = 265;
// Total length and block count are 16-bit, and one more index than the
// block count must fit EndBlocks: at most 255 blocks.
constexpr std::size_t kMaxTransferLength = 65280;
constexpr std::size_t kMaxBlocks = kMaxTransferLength / kBlockSize;

std::vector<std::uint8_t> IdentifyFrame();
std::vector<std::uint8_t> ReadVersionFrame(bool downloadMode);
std::vector<std::uint8_t> EnterDownloadFrame();
std::vector<std::uint8_t> EndBlocksFrame(std::uint16_t index);
std::vector<std::uint8_t> FinishFrame();

struct BlockTable {
    std::uint16_t totalLength;
    std::uint16_t blockCount;
    std::vector<std::uint8_t> image;
    std::array<std::uint8_t, kBlockFrameSize> blockFrame;
};

// From the T bytes of the download buffer. False, and the table untouched,
// for a length that is not a whole number of blocks or exceeds 255 blocks.
bool BuildBlockTable(std::span<const std::uint8_t> transfer, BlockTable &table);
// Puts block `block` of the image into the block frame, with its index and DCS.
void PrepareBlockFrame(BlockTable &table, std::uint16_t block);

// A loader identifies itself with "RKT" as the last three payload bytes of
// its identify reply: body positions LEN-4..LEN-2, before the DCS.
bool HasLoaderMarker(std::span<const std::uint8_t> body, std::size_t replyLength);

// A reply header with intact preamble and length checksum but a status
// other than 00: the reader received the command and said no.
bool IsRefusal(std::span<const std::uint8_t> header);

} // namespace download
