#include "fuzz/Harness.h"
#include "readers/LegicFrame.h"

#include <cstring>
#include <memory>

// Input: the command the reply answers, the capacity of the caller's UID
// text, the count the body read returned, then a reply as the module sends
// it (LEN, echo, STATUS, then data and CRC). The body length comes only
// from a reply that echoes the command with STATUS 0; the parsers write only
// within their fields and a UID only from bytes the reply holds; a frame
// built here carries its own LEN and the CRC over it, and reads back as the
// reply it stands for.

namespace {

void CheckTerminated(const char *text, std::size_t cap) {
    FUZZ_CHECK(std::memchr(text, '\0', cap) != nullptr);
}

char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

void CheckBodyLength(std::span<const std::uint8_t> reply, std::uint8_t command) {
    if (reply.size() < legic::kReplyHeadSize)
        return;
    const auto head = reply.first<legic::kReplyHeadSize>();
    const std::size_t length = legic::ReplyBodyLength(head, command);
    FUZZ_CHECK(length <= 125);
    if (length > 0)
        FUZZ_CHECK(head[1] == command && head[2] == legic::kStatusSuccess &&
                   length == head[0] - 2u);
}

void CheckInfo(std::span<const std::uint8_t> body) {
    legic::ModuleInfo info;
    std::memset(&info, 0xAA, sizeof info);
    if (!legic::ParseInfo(body, info))
        return;
    FUZZ_CHECK(body.size() >= 2 && body[0] == 0x00 && body[1] == 0x09);
    CheckTerminated(info.versionText, sizeof info.versionText);
    CheckTerminated(info.infoText, sizeof info.infoText);
}

void CheckUid(std::span<const std::uint8_t> body, std::size_t replyCount, std::size_t cap) {
    const auto uidText = std::make_unique<char[]>(cap);
    std::uint32_t uidLength = 0;
    if (!legic::ParseUid(body, replyCount, uidText.get(), cap, uidLength))
        return;
    FUZZ_CHECK(uidLength >= 4 && 2 * std::size_t{uidLength} <= cap);
    FUZZ_CHECK(2 + std::size_t{uidLength} + legic::kCrcSize <= replyCount);
    // Most significant byte first: the last UID byte of the reply leads.
    for (std::size_t i = 0; i < uidLength; ++i) {
        const std::uint8_t byte = body[2 + uidLength - 1 - i];
        FUZZ_CHECK(uidText[2 * i] == HexDigit(byte >> 4) && uidText[2 * i + 1] == HexDigit(byte));
    }
}

void CheckBuiltFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
    // LEN is one byte: LEN, CMD and CRC leave room for 252 data bytes.
    if (data.size() > 252)
        data = data.first(252);
    const std::vector<std::uint8_t> frame = legic::BuildFrame(command, data);
    FUZZ_CHECK(frame.size() == data.size() + 4);
    FUZZ_CHECK(frame[0] == frame.size() - 1 && frame[1] == command);
    FUZZ_CHECK(std::memcmp(frame.data() + 2, data.data(), data.size()) == 0);
    const std::uint16_t crc = legic::Crc16(std::span(frame).first(frame.size() - 2));
    FUZZ_CHECK(frame[frame.size() - 2] == crc >> 8 && frame[frame.size() - 1] == (crc & 0xFF));
    FUZZ_CHECK(legic::FrameCrc(frame) == crc);

    // The same layout with STATUS 0 ahead of the data is the module's reply:
    // its head announces exactly the rest of it, while LEN stays below 80h.
    if (data.size() + 4 >= 0x80)
        return;
    std::vector<std::uint8_t> replyData = {legic::kStatusSuccess};
    replyData.insert(replyData.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> reply = legic::BuildFrame(command, replyData);
    FUZZ_CHECK(legic::ReplyBodyLength(std::span(reply).first<legic::kReplyHeadSize>(), command) ==
               reply.size() - legic::kReplyHeadSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t command = input.TakeByte();
    const std::size_t uidTextCap = input.TakeByte();
    const std::size_t readCount = input.TakeByte();
    const std::span<const std::uint8_t> reply = input.Rest();

    CheckBodyLength(reply, command);
    legic::FrameCrc(reply);
    CheckBuiltFrame(command, reply);

    // The driver's second read fetches the body into a cleared buffer and
    // reports how many bytes came.
    input.Take(legic::kReplyHeadSize);
    const std::span<const std::uint8_t> body = input.Rest();
    const std::size_t replyCount = std::min(readCount, body.size());
    const std::span<const std::uint8_t> received = body.first(replyCount);
    CheckInfo(received);
    std::uint8_t config[2] = {0xAA, 0xAA};
    if (legic::ParseOutputConfig(received, replyCount, config))
        FUZZ_CHECK(replyCount == 3 + legic::kCrcSize && config[0] == received[0] &&
                   config[1] == received[1]);
    legic::ParseDetectCard(received, replyCount);
    CheckUid(received, replyCount, uidTextCap);
    return 0;
}
