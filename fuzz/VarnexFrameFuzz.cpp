#include "fuzz/Harness.h"
#include "readers/VarnexFrame.h"

#include <algorithm>
#include <numeric>

// The bytes are a reply as the reader's port delivers it, and also the data
// of a frame the host builds: whatever the header says, LEN is what its two
// bytes hold and only a header with intact preamble, length checksum and
// status 00 yields one; a built frame reads back as itself.

namespace {

unsigned Sum(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

void CheckReplyHeader(std::span<const std::uint8_t> reply) {
    const std::uint16_t length = varnex::ReplyLength(reply);
    if (length == 0)
        return;
    FUZZ_CHECK(reply.size() >= varnex::kReplyHeaderSize);
    FUZZ_CHECK(reply[0] == varnex::kPreamble[0] && reply[1] == varnex::kPreamble[1]);
    FUZZ_CHECK(Sum(reply.subspan(2, 3)) % 256 == 0);
    FUZZ_CHECK(reply[5] == varnex::kStatusOk);
    FUZZ_CHECK(length == (reply[2] | reply[3] << 8));
}

void CheckBuiltFrame(std::span<const std::uint8_t> data) {
    const std::vector<std::uint8_t> frame = varnex::BuildFrame(data);
    if (data.size() > varnex::kMaxData) {
        FUZZ_CHECK(frame.empty());
        return;
    }
    FUZZ_CHECK(frame.size() == data.size() + varnex::kFrameOverhead);
    FUZZ_CHECK(frame[0] == varnex::kPreamble[0] && frame[1] == varnex::kPreamble[1]);
    FUZZ_CHECK(static_cast<std::size_t>(frame[2] | frame[3] << 8) == data.size());
    FUZZ_CHECK(Sum(std::span(frame).subspan(2, 3)) % 256 == 0);
    const auto body = std::span(frame).subspan(varnex::kFrameHeaderSize, data.size());
    FUZZ_CHECK(std::ranges::equal(body, data));
    FUZZ_CHECK(Sum(std::span(frame).subspan(varnex::kFrameHeaderSize)) % 256 == 0);
    // A frame whose data starts with status 00 is a reply the host accepts.
    if (!data.empty() && data[0] == varnex::kStatusOk)
        FUZZ_CHECK(varnex::ReplyLength(frame) == data.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    CheckReplyHeader(bytes);
    FUZZ_CHECK(varnex::IsAck(bytes) == std::ranges::equal(bytes, varnex::kAckFrame));
    FUZZ_CHECK((Sum(bytes) + varnex::Checksum(bytes)) % 256 == 0);
    CheckBuiltFrame(bytes);
    return 0;
}
