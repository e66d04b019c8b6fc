#include "common/HexText.h"
#include "fuzz/Harness.h"
#include "readers/NfcFrame.h"

#include <cstring>
#include <memory>
#include <string_view>

// Input: the capacity of the caller's UID text, the count a payload read
// returned, then a reply as the reader sends it (header, payload, trailer).
// Every parser writes only within its field, leaves its texts terminated,
// and takes nothing from beyond what the reply holds; the commands the host
// builds read back as the page and bytes they were built from.

namespace {

bool IsUpperHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

std::size_t TextLength(const char *text, std::size_t cap) {
    const void *end = std::memchr(text, '\0', cap);
    FUZZ_CHECK(end != nullptr);
    return static_cast<std::size_t>(static_cast<const char *>(end) - text);
}

void CheckHeader(std::span<const std::uint8_t> reply, std::uint32_t payloadLength) {
    FUZZ_CHECK(reply.size() >= nfc::kReplyHeaderSize);
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char *>(reply.data()), 6) ==
               nfc::kReplyHeaderMark);
    FUZZ_CHECK(payloadLength <= 0xFF);
    if (IsUpperHexDigit(reply[6]) && IsUpperHexDigit(reply[7])) {
        std::string digits;
        text::AppendHexByte(digits, static_cast<std::uint8_t>(payloadLength));
        FUZZ_CHECK(digits[0] == reply[6] && digits[1] == reply[7]);
    }
}

void CheckVersion(std::span<const std::uint8_t> payload) {
    char versionText[nfc::kVersionTextSize];
    std::uint8_t major = 0xFF, minor = 0xFF;
    nfc::ParseVersion(payload, versionText, major, minor);
    TextLength(versionText, sizeof versionText);
    FUZZ_CHECK(major <= 0x0F && minor <= 0x0F);
}

void CheckPsn(std::span<const std::uint8_t> payload, std::size_t readCount) {
    char psnText[nfc::kPsnTextSize];
    nfc::ParsePsn(payload, readCount, psnText);
    const std::string_view psn(psnText, TextLength(psnText, sizeof psnText));
    // The lead and the payload up to its first NUL, nothing of the two
    // trailing bytes and nothing past the reply; cut where the field ends
    // (a byte that looks like part of a UTF-8 sequence may take the cut a
    // little earlier).
    std::size_t end = readCount >= nfc::kReplyTrailerSize ? readCount - nfc::kReplyTrailerSize : 0;
    end = std::min(end, payload.size());
    std::string whole = " PSN (hex): ";
    whole.append(reinterpret_cast<const char *>(payload.data()), end);
    whole = whole.substr(0, whole.find('\0'));
    FUZZ_CHECK(whole.starts_with(psn) && psn.starts_with(" PSN (hex):"));
}

void CheckUid(std::span<const std::uint8_t> payload, std::uint32_t payloadLength, std::size_t cap) {
    // Exactly the caller's room, so a write past it is caught.
    const auto uidText = std::make_unique<char[]>(cap);
    const std::uint32_t length = nfc::ParseUid(payload, payloadLength, uidText.get(), cap);
    FUZZ_CHECK(std::size_t{2} * length <= cap);
    const std::size_t held = std::min<std::size_t>(payloadLength, payload.size());
    constexpr std::size_t kUidTextAt = 14;
    for (std::size_t i = 0; i < cap; ++i) {
        if (uidText[i] == 0)
            continue;
        FUZZ_CHECK(kUidTextAt + i < held);
        FUZZ_CHECK(static_cast<std::uint8_t>(uidText[i]) == payload[kUidTextAt + i]);
    }
}

void CheckPageData(std::span<const std::uint8_t> payload, std::uint32_t payloadLength) {
    std::uint8_t data[nfc::kMaxPageData];
    const std::size_t count = nfc::ParsePageData(payload, payloadLength, data);
    FUZZ_CHECK(count <= nfc::kMaxPageData);
    FUZZ_CHECK(payloadLength >= 6 || count == 0);
    FUZZ_CHECK(count == 0 || 4 + 2 * count <= payloadLength);
}

void CheckWriteConfirmed(std::span<const std::uint8_t> payload) {
    if (nfc::IsWriteConfirmed(payload))
        FUZZ_CHECK(payload.size() >= nfc::kWriteConfirmed.size() &&
                   std::memcmp(payload.data(), nfc::kWriteConfirmed.data(),
                               nfc::kWriteConfirmed.size()) == 0);
}

// "0w4" PP D0 D1 D2 D3 in hex: page and data come back out of the text.
void CheckWriteCommand(std::span<const std::uint8_t> bytes) {
    std::uint8_t data[nfc::kPageWriteSize] = {};
    const std::uint8_t page = bytes.empty() ? 0 : bytes[0];
    for (std::size_t i = 0; i < nfc::kPageWriteSize && i + 1 < bytes.size(); ++i)
        data[i] = bytes[i + 1];
    const std::string command = nfc::WritePageCommand(page, data);
    FUZZ_CHECK(command.size() == 3 + 2 + 2 * nfc::kPageWriteSize && command.starts_with("0w4"));
    auto byteAt = [&](std::size_t at) {
        return nfc::HexByteValue(static_cast<std::uint8_t>(command[at]),
                                 static_cast<std::uint8_t>(command[at + 1]));
    };
    FUZZ_CHECK(byteAt(3) == page);
    for (std::size_t i = 0; i < nfc::kPageWriteSize; ++i)
        FUZZ_CHECK(byteAt(5 + 2 * i) == data[i]);
    FUZZ_CHECK(nfc::ReadPageCommand(page) == "0r" + command.substr(3, 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t uidTextCap = input.TakeByte();
    const std::size_t readCount = input.TakeByte();
    const std::span<const std::uint8_t> reply = input.Rest();
    CheckWriteCommand(reply);

    std::uint32_t payloadLength = 0x1234;
    if (!nfc::ParseReplyHeader(reply, payloadLength)) {
        FUZZ_CHECK(payloadLength == 0x1234);
        return 0;
    }
    CheckHeader(reply, payloadLength);
    const std::span<const std::uint8_t> payload = reply.subspan(nfc::kReplyHeaderSize);
    CheckVersion(payload);
    CheckPsn(payload, readCount);
    CheckUid(payload, payloadLength, uidTextCap);
    CheckPageData(payload, payloadLength);
    CheckWriteConfirmed(payload);
    return 0;
}
