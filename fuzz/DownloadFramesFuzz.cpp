#include "fuzz/Harness.h"
#include "readers/VarnexFrame.h"
#include "rkt/DownloadFrames.h"

#include <algorithm>
#include <cstring>
#include <numeric>

// Input: the reply length the loader check is asked about, then bytes that
// are at once a reply of the serial download (its header and body) and the
// transfer a block table is built from. A refusal is never an accepted
// reply, the loader mark is looked for only inside the reply, and every
// block frame is a whole frame carrying its index and its 256 image bytes.

namespace {

constexpr std::uint8_t kWriteBlock = 0xC2;

bool FrameChecksumsHold(std::span<const std::uint8_t> frame) {
    const auto sum = [](std::span<const std::uint8_t> bytes) {
        return std::accumulate(bytes.begin(), bytes.end(), 0u) % 256;
    };
    return sum(frame.subspan(2, 3)) == 0 && sum(frame.subspan(varnex::kFrameHeaderSize)) == 0;
}

void CheckReply(std::span<const std::uint8_t> reply, std::size_t replyLength) {
    if (download::IsRefusal(reply)) {
        FUZZ_CHECK(reply.size() >= varnex::kReplyHeaderSize);
        FUZZ_CHECK(reply[0] == varnex::kPreamble[0] && reply[1] == varnex::kPreamble[1]);
        FUZZ_CHECK(reply[5] != varnex::kStatusOk);
        FUZZ_CHECK(varnex::ReplyLength(reply) == 0);
    }
    if (download::HasLoaderMarker(reply, replyLength)) {
        FUZZ_CHECK(replyLength >= 4 && replyLength <= reply.size());
        FUZZ_CHECK(std::memcmp(reply.data() + replyLength - 4, "RKT", 3) == 0);
    }
}

void CheckBlockFrame(download::BlockTable &table, std::uint16_t block) {
    download::PrepareBlockFrame(table, block);
    const auto frame = std::span<const std::uint8_t>(table.blockFrame);
    const std::size_t dataLength = 3 + download::kBlockSize;
    FUZZ_CHECK(frame[0] == varnex::kPreamble[0] && frame[1] == varnex::kPreamble[1]);
    FUZZ_CHECK(static_cast<std::size_t>(frame[2] | frame[3] << 8) == dataLength);
    FUZZ_CHECK(FrameChecksumsHold(frame));
    FUZZ_CHECK(frame[5] == kWriteBlock && (frame[6] | frame[7] << 8) == block);
    FUZZ_CHECK(std::memcmp(frame.data() + 8, table.image.data() + block * download::kBlockSize,
                           download::kBlockSize) == 0);
}

void CheckBlockTable(std::span<const std::uint8_t> transfer) {
    download::BlockTable table{};
    table.totalLength = 0xBEEF;
    if (!download::BuildBlockTable(transfer, table)) {
        FUZZ_CHECK(table.totalLength == 0xBEEF && table.image.empty());
        FUZZ_CHECK(transfer.empty() || transfer.size() > download::kMaxTransferLength ||
                   transfer.size() % download::kBlockSize != 0);
        return;
    }
    FUZZ_CHECK(table.totalLength == transfer.size());
    FUZZ_CHECK(table.blockCount >= 1 && table.blockCount <= download::kMaxBlocks);
    FUZZ_CHECK(std::size_t{table.blockCount} * download::kBlockSize == transfer.size());
    FUZZ_CHECK(std::ranges::equal(table.image, transfer));
    for (std::uint16_t block = 0; block < table.blockCount; ++block)
        CheckBlockFrame(table, block);
    const std::vector<std::uint8_t> end = download::EndBlocksFrame(table.blockCount);
    FUZZ_CHECK(end.size() == varnex::kFrameOverhead + 3 && FrameChecksumsHold(end));
    FUZZ_CHECK(end[5] == kWriteBlock && (end[6] | end[7] << 8) == table.blockCount);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t replyLength = input.TakeByte();
    CheckReply(input.Rest(), replyLength);
    CheckBlockTable(input.Rest());
    return 0;
}
