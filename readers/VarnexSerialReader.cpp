/*
 * Drives a Varnex reader over CSerialport. Each operation builds its frame with varnex::BuildFrame
 * and sends it through Exchange, which insists on the 7-byte acknowledge; the reply is then read
 * into port.rxBuffer as a 6-byte header followed by LEN body bytes. Body offsets therefore count
 * from the first payload byte after the status, and the last body byte is the DCS, so an APDU
 * reply's status word sits at LEN-3 and LEN-2. Every operation except ReadAck and ReadReplyHeader
 * first resets lastFailure. Fail records the failing step and returns 0, which callers read as
 * false or as length 0.
 */
#include "readers/VarnexSerialReader.h"

#include "common/FixedText.h"
#include "readers/VarnexFrame.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kProbeDefaultBaud = 9600;

// DATA of the commands. APDU commands are 04 00 followed by the APDU.
constexpr std::uint8_t kIdentityQuery[] = {0x80};
constexpr std::uint8_t kActivateCard[] = {0x01, 0x00};
constexpr std::uint8_t kDeactivateCard[] = {0x02, 0x00};
constexpr std::uint8_t kGetUidApdu[] = {0x04, 0x00, 0xFF, 0xCA, 0x00, 0x00, 0x00};
constexpr std::uint8_t kReadPageApdu[] = {0x04, 0x00, 0xFF, 0xB0, 0x00, 0x09, 0x10};
constexpr std::uint8_t kWritePageApdu[] = {0x04, 0x00, 0xFF, 0xD6, 0x00, 0x09, 0x04};
// The number of data bytes WritePage appends after kWritePageApdu.
constexpr std::size_t kPageBytes = 4;

constexpr std::uint8_t kStatusWordOk[2] = {0x90, 0x00};

// Where the identity reply keeps its fields (payload offsets).
constexpr std::size_t kFwMinorAt = 6;
constexpr std::size_t kFwMajorAt = 7;
// BodyByte bounds-checks these offsets, so a short identity reply yields zero bytes rather than
// overrunning the body.
constexpr std::size_t kPsnAt = 32;
constexpr std::size_t kPsnChars = 8;
constexpr std::size_t kNameAt = 72;
constexpr std::size_t kNameChars = 32;

// An 8-byte UID comes least significant byte first from these readers.
constexpr std::uint32_t kReversedUidLength = 8;

// The page-write frame is 17 bytes; the reader takes 16, acknowledges, and
// only then takes the DCS.
constexpr std::size_t kWritePieceSize = 16;

std::vector<std::uint8_t> FrameOf(std::span<const std::uint8_t> data) {
    return varnex::BuildFrame(data);
}

} // namespace

CVorEpcscReader::CVorEpcscReader()
    : nameText{}, versionText{}, portText{}, psnText{}, fwMinor(0), fwMajor(0), portName{},
      baudRate(0) {}

// Returns 0 so that one call both records the step and serves as the false, 0 or zero-length
// result of its caller.
int CVorEpcscReader::Fail(VarnexFailure why) {
    lastFailure = why;
    return 0;
}

// A partial write counts as failure; nothing is retried.
bool CVorEpcscReader::SendAll(const std::uint8_t *bytes, std::uint32_t count) {
    return port.Write(bytes, count) == count;
}

bool CVorEpcscReader::Exchange(const std::uint8_t *frame, std::uint32_t count) {
    if (!SendAll(frame, count))
        return Fail(VarnexFailure::ShortWrite);
    if (!ReadAck())
        return Fail(VarnexFailure::NoAck);
    return true;
}

// Anything other than exactly 7 bytes matching kAckFrame fails, including a short read.
int CVorEpcscReader::ReadAck() {
    const std::uint32_t got = port.Read(varnex::kAckFrame.size());
    return got == varnex::kAckFrame.size() && varnex::IsAck({port.rxBuffer, got}) ? 1 : 0;
}

// Sets no lastFailure itself; each caller decides which failure a 0 means.
std::uint16_t CVorEpcscReader::ReadReplyHeader() {
    const std::uint32_t got = port.Read(varnex::kReplyHeaderSize);
    return varnex::ReplyLength({port.rxBuffer, got});
}

bool CVorEpcscReader::ReadBody(std::uint16_t length) {
    // A header may announce up to 65535 bytes; the receive buffer holds 512.
    if (length > CSerialport::kRxBufferSize)
        return Fail(VarnexFailure::ReplyTooLong);
    if (port.Read(length) != length)
        return Fail(VarnexFailure::ShortBody);
    return true;
}

std::uint16_t CVorEpcscReader::ReadReply() {
    const std::uint16_t length = ReadReplyHeader();
    if (length == 0)
        return Fail(VarnexFailure::BadHeader);
    return ReadBody(length) ? length : 0;
}

// LEN 3 is the smallest accepted: the two status-word bytes plus the DCS, with no data before
// them.
std::uint16_t CVorEpcscReader::ReadApduReply() {
    const std::uint16_t length = ReadReply();
    if (length == 0)
        return 0;
    // The payload of an APDU reply ends with its two status-word bytes.
    if (length < 3)
        return Fail(VarnexFailure::ShortReply);
    return length;
}

// Requires length >= 3, which ReadApduReply guarantees; index length-1 is the DCS.
bool CVorEpcscReader::StatusWordOk(std::uint16_t length) {
    return port.rxBuffer[length - 3] == kStatusWordOk[0] &&
           port.rxBuffer[length - 2] == kStatusWordOk[1];
}

std::uint8_t CVorEpcscReader::BodyByte(std::size_t index, std::uint16_t length) const {
    return index < length ? port.rxBuffer[index] : 0;
}

int CVorEpcscReader::GetInfo() {
    lastFailure = VarnexFailure::None;
    const auto frame = FrameOf(kIdentityQuery);
    if (!Exchange(frame.data(), frame.size()))
        return 0;

    // Past the acknowledge the reader counts as identified, even when no
    // valid reply follows: its fields then come from an empty body.
    const std::uint16_t length = ReadReplyHeader();
    if (length > CSerialport::kRxBufferSize)
        return Fail(VarnexFailure::ReplyTooLong);
    port.Read(length);

    fwMinor = BodyByte(kFwMinorAt, length);
    fwMajor = BodyByte(kFwMajorAt, length);

    char formatted[32];
    // For example, major 0x01 and minor 0x23 give " v01.23": 7 characters plus the NUL fill
    // versionText's 8 bytes.
    std::snprintf(formatted, sizeof formatted, " v%.2X.%.2X", fwMajor, fwMinor);
    std::memset(versionText, 0, sizeof versionText);
    text::CopyNarrow(formatted, versionText);

    // Zero-initialised, so the terminator at index 8 always stays; a 0 byte in the body ends the
    // text early.
    char psn[kPsnChars + 1] = {};
    for (std::size_t i = 0; i < kPsnChars; ++i)
        psn[i] = static_cast<char>(BodyByte(kPsnAt + i, length));
    // The 12-character prefix plus 8 characters and the NUL make 21 bytes, the size of psnText.
    const std::string psnLine = std::string(" PSN (hex): ") + psn;
    std::memset(psnText, 0, sizeof psnText);
    text::CopyNarrow(psnLine, psnText);

    // Writes indexes 0 to 32 only: a space followed by 32 raw body bytes.
    nameText[0] = ' ';
    for (std::size_t i = 0; i < kNameChars; ++i)
        nameText[1 + i] = static_cast<char>(BodyByte(kNameAt + i, length));
    return 1;
}

int CVorEpcscReader::ActivateCard() {
    lastFailure = VarnexFailure::None;
    const auto frame = FrameOf(kActivateCard);
    if (!Exchange(frame.data(), frame.size()))
        return 0;
    // Success only means a valid header and a complete body; the body's content is not inspected.
    return ReadReply() != 0 ? 1 : 0;
}

int CVorEpcscReader::DeactivateCard() {
    lastFailure = VarnexFailure::None;
    const auto frame = FrameOf(kDeactivateCard);
    if (!Exchange(frame.data(), frame.size()))
        return 0;
    // The reply is the status byte and its DCS; the DCS is left unread, the
    // port is closed right after.
    const std::uint16_t length = ReadReplyHeader();
    if (length == 0)
        return Fail(VarnexFailure::BadHeader);
    // LEN 1 means the status byte alone followed by the DCS; any payload is unexpected here.
    if (length != 1)
        return Fail(VarnexFailure::WrongLength);
    return 1;
}

int CVorEpcscReader::GetUid(std::uint8_t *uid, std::uint32_t &uidLength) {
    lastFailure = VarnexFailure::None;
    uidLength = 0;
    const auto frame = FrameOf(kGetUidApdu);
    if (!Exchange(frame.data(), frame.size()))
        return 0;
    const std::uint16_t length = ReadApduReply();
    if (length == 0)
        return 0;

    // The data is the body minus the status word and DCS. For example, LEN 11 gives an 8-byte UID,
    // copied reversed so that uid[0] = rxBuffer[7]; every other length is copied in order.
    const std::uint32_t count = length - 3u;
    for (std::uint32_t i = 0; i < count; ++i)
        uid[i] = count == kReversedUidLength ? port.rxBuffer[count - 1 - i] : port.rxBuffer[i];
    uidLength = count;
    // The UID and uidLength are already filled in before the status word is judged.
    if (!StatusWordOk(length))
        return Fail(VarnexFailure::BadStatusWord);
    return 1;
}

int CVorEpcscReader::ReadPage(std::uint8_t *data, std::uint32_t &dataLength) {
    lastFailure = VarnexFailure::None;
    dataLength = 0;
    const auto frame = FrameOf(kReadPageApdu);
    if (!Exchange(frame.data(), frame.size()))
        return 0;
    const std::uint16_t length = ReadApduReply();
    if (length == 0)
        return 0;
    if (!StatusWordOk(length))
        return Fail(VarnexFailure::BadStatusWord);
    // ReadBody caps LEN at kRxBufferSize, so at most kDataCapacity bytes are copied.
    dataLength = length - 3u;
    std::memcpy(data, port.rxBuffer, dataLength);
    return 1;
}

int CVorEpcscReader::WritePage(const std::uint8_t data[4]) {
    lastFailure = VarnexFailure::None;
    // 7 APDU bytes plus 4 data bytes make 11 DATA bytes, a 17-byte frame.
    std::uint8_t command[sizeof kWritePageApdu + kPageBytes];
    std::memcpy(command, kWritePageApdu, sizeof kWritePageApdu);
    std::memcpy(command + sizeof kWritePageApdu, data, kPageBytes);
    const auto frame = FrameOf(command);

    // The first piece is the 5-byte header and all 11 DATA bytes; the second Exchange sends only
    // the DCS and waits for the second acknowledge.
    if (!Exchange(frame.data(), kWritePieceSize))
        return 0;
    if (!Exchange(frame.data() + kWritePieceSize, frame.size() - kWritePieceSize))
        return 0;
    const std::uint16_t length = ReadApduReply();
    if (length == 0)
        return 0;
    if (!StatusWordOk(length))
        return Fail(VarnexFailure::BadStatusWord);
    return 1;
}

int CVorEpcscReader::Probe(std::u16string_view probedName, std::uint32_t baud) {
    // The caller may pass portName itself (a re-identification), which is
    // rewritten below: work on a copy.
    const std::u16string name(probedName);
    lastFailure = VarnexFailure::None;
    if (!port.Open(name))
        return Fail(VarnexFailure::PortNotOpened);
    port.Configure();
    // Only a rate other than 9600 is set explicitly; 9600 is left to whatever Configure sets.
    if (baud != kProbeDefaultBaud)
        port.SetBaudRate(baud);
    const int found = GetInfo();
    // On failure portName and baudRate keep the values of the last successful probe.
    if (found) {
        text::CopyWide(name, portName);
        baudRate = baud;
    }
    port.Close();
    return found;
}
