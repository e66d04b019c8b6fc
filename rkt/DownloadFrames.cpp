/*
 * Builds the serial download's command frames by passing each command's bytes to
 * varnex::BuildFrame. BlockTable keeps one 265-byte WriteBlock frame that is reused for every
 * block. BuildBlockTable must run first: it copies the transfer bytes and lays down the frame
 * once, and PrepareBlockFrame then rewrites only the index, data and DCS of that frame for each
 * block. HasLoaderMarker and IsRefusal inspect replies rather than build frames.
 */
#include "rkt/DownloadFrames.h"

#include "readers/VarnexFrame.h"

#include <algorithm>
#include <cstring>

namespace download {

namespace {

constexpr std::uint8_t kIdentify = 0x80;
constexpr std::uint8_t kReadVersion = 0x85;
constexpr std::uint8_t kLoaderReadVersion = 0x01;
constexpr std::uint8_t kEnterDownload = 0xC1;
constexpr std::uint8_t kWriteBlock = 0xC2;
constexpr std::uint8_t kFinish = 0xC0;

constexpr std::size_t kBlockDataOffset = varnex::kFrameHeaderSize; // C2 idx-lo idx-hi
// The 256 image bytes follow the C2 command byte and the two index bytes.
constexpr std::size_t kBlockBytesOffset = kBlockDataOffset + 3;

std::vector<std::uint8_t> Frame(std::initializer_list<std::uint8_t> data) {
    return varnex::BuildFrame(std::vector<std::uint8_t>(data));
}

std::uint8_t Low(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
std::uint8_t High(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

} // namespace

std::vector<std::uint8_t> IdentifyFrame() {
    return Frame({kIdentify});
}

std::vector<std::uint8_t> ReadVersionFrame(bool downloadMode) {
    return downloadMode ? Frame({kLoaderReadVersion, 0x00, 0x00})
                        : Frame({kReadVersion, 0x01, 0x00, 0x00});
}

std::vector<std::uint8_t> EnterDownloadFrame() {
    return Frame({kEnterDownload});
}

std::vector<std::uint8_t> EndBlocksFrame(std::uint16_t index) {
    return Frame({kWriteBlock, Low(index), High(index)});
}

std::vector<std::uint8_t> FinishFrame() {
    return Frame({kFinish});
}

bool BuildBlockTable(std::span<const std::uint8_t> transfer, BlockTable &table) {
    // For example, 4352 bytes pass as 17 blocks, while 4353 bytes or 65536 bytes fail. At most
    // 65280 bytes pass, so the uint16 casts below keep every bit.
    if (transfer.empty() || transfer.size() > kMaxTransferLength ||
        transfer.size() % kBlockSize != 0)
        return false;
    table.totalLength = static_cast<std::uint16_t>(transfer.size());
    table.blockCount = static_cast<std::uint16_t>(transfer.size() / kBlockSize);
    table.image.assign(transfer.begin(), transfer.end());
    // The frame's header stays; only index, bytes and DCS change per block.
    const std::vector<std::uint8_t> preset =
        varnex::BuildFrame(std::vector<std::uint8_t>(3 + kBlockSize, 0xFF));
    std::copy(preset.begin(), preset.end(), table.blockFrame.begin());
    table.blockFrame[kBlockDataOffset] = kWriteBlock;
    return true;
}

void PrepareBlockFrame(BlockTable &table, std::uint16_t block) {
    std::uint8_t *frame = table.blockFrame.data();
    // Block 3 goes out as 03 00 and carries image bytes 768..1023. block must be below blockCount,
    // or the memcpy reads past image.
    frame[kBlockDataOffset + 1] = Low(block);
    frame[kBlockDataOffset + 2] = High(block);
    std::memcpy(frame + kBlockBytesOffset, table.image.data() + std::size_t{block} * kBlockSize,
                kBlockSize);
    // The DCS covers the command, index and data, 259 bytes in all, and sits in the frame's last
    // byte.
    frame[kBlockFrameSize - 1] =
        varnex::Checksum(std::span<const std::uint8_t>(frame + kBlockDataOffset, 3 + kBlockSize));
}

bool HasLoaderMarker(std::span<const std::uint8_t> body, std::size_t replyLength) {
    if (replyLength < 4 || replyLength > body.size())
        return false;
    // With replyLength 10, the marker is body[6..8] and body[9] is the DCS; replyLength 3 or less
    // is never a marker.
    return body[replyLength - 4] == 'R' && body[replyLength - 3] == 'K' &&
           body[replyLength - 2] == 'T';
}

bool IsRefusal(std::span<const std::uint8_t> header) {
    if (header.size() < varnex::kReplyHeaderSize)
        return false;
    // A header whose preamble or length checksum does not match is corrupt, not a refusal, so it
    // yields false.
    const std::uint8_t length[2] = {header[2], header[3]};
    return header[0] == varnex::kPreamble[0] && header[1] == varnex::kPreamble[1] &&
           varnex::Checksum(length) == header[4] && header[5] != varnex::kStatusOk;
}

} // namespace download
