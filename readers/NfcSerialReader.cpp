#include "readers/NfcSerialReader.h"

#include "common/FixedText.h"

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>

namespace {

constexpr char kReaderName[] = "KORVEN DUZ Reader - RS232";
constexpr std::uint32_t kDefaultBaud = 9600;
// The reader needs a moment before its reply header can be read; every
// header waits for it.
constexpr auto kReplyHeaderPause = std::chrono::milliseconds(60);

} // namespace

bool CDuzSerialReader::Send(std::string_view command) {
    const auto count = static_cast<std::uint32_t>(command.size());
    return port.Write(reinterpret_cast<const std::uint8_t *>(command.data()), count) == count;
}

int CDuzSerialReader::ReadReplyHeader(std::uint32_t &payloadLength) {
    std::this_thread::sleep_for(kReplyHeaderPause);
    if (port.Read(nfc::kReplyHeaderSize) != nfc::kReplyHeaderSize)
        return 0;
    return nfc::ParseReplyHeader({port.rxBuffer, nfc::kReplyHeaderSize}, payloadLength) ? 1 : 0;
}

bool CDuzSerialReader::ReadReply(std::uint32_t &payloadLength, std::uint32_t &readCount) {
    if (!ReadReplyHeader(payloadLength))
        return false;
    readCount = port.Read(payloadLength + nfc::kReplyTrailerSize);
    return true;
}

bool CDuzSerialReader::ReadAcknowledgement() {
    std::uint32_t payloadLength = 0;
    if (!ReadReplyHeader(payloadLength))
        return false;
    port.Read(nfc::kReplyTrailerSize);
    return payloadLength == 0;
}

int CDuzSerialReader::GetVersion() {
    std::uint32_t payloadLength = 0, readCount = 0;
    if (!Send(nfc::kGetVersionCommand) || !ReadReply(payloadLength, readCount))
        return 0;
    nfc::ParseVersion(port.rxBuffer, versionText, fwMajor, fwMinor);
    return 1;
}

int CDuzSerialReader::GetPsn() {
    std::uint32_t payloadLength = 0, readCount = 0;
    if (!Send(nfc::kGetPsnCommand) || !ReadReply(payloadLength, readCount))
        return 0;
    nfc::ParsePsn(port.rxBuffer, readCount, psnText);
    return 1;
}

int CDuzSerialReader::GetUid(char *uidText, std::size_t uidTextCap, std::uint32_t &uidLength) {
    // The reader first reports that it is looking for a card (that reply's
    // length is of no interest), then answers with the card's data.
    std::uint32_t payloadLength = 0, readCount = 0;
    if (!Send(nfc::kGetUidCommand) || !ReadReplyHeader(payloadLength))
        return 0;
    port.Read(nfc::kReplyTrailerSize);
    if (!ReadReply(payloadLength, readCount))
        return 0;
    // Unlike the other replies, a UID reply that broke off is no UID at all:
    // handing back the zeroes of the cleared buffer would pass a card test.
    if (readCount != payloadLength + nfc::kReplyTrailerSize)
        return 0;
    uidLength = nfc::ParseUid(port.rxBuffer, payloadLength, uidText, uidTextCap);
    return 1;
}

int CDuzSerialReader::ReadPage(std::uint8_t *data) {
    std::uint32_t dataLength = 0;
    return ReadPage(data, dataLength);
}

int CDuzSerialReader::ReadPage(std::uint8_t *data, std::uint32_t &dataLength) {
    std::uint32_t payloadLength = 0, readCount = 0;
    dataLength = 0;
    if (!Send(nfc::ReadPageCommand(nfc::kTestPage)) || !ReadAcknowledgement() ||
        !ReadReply(payloadLength, readCount))
        return 0;
    dataLength = static_cast<std::uint32_t>(
        nfc::ParsePageData(port.rxBuffer, payloadLength,
                           std::span<std::uint8_t, nfc::kMaxPageData>(data, nfc::kMaxPageData)));
    return 1;
}

int CDuzSerialReader::WritePage(const std::uint8_t *data) {
    // A short write shows up as a missing acknowledgement.
    Send(nfc::WritePageCommand(nfc::kTestPage, std::span<const std::uint8_t, nfc::kPageWriteSize>(
                                                   data, nfc::kPageWriteSize)));
    std::uint32_t payloadLength = 0, readCount = 0;
    if (!ReadAcknowledgement() || !ReadReply(payloadLength, readCount))
        return 0;
    return nfc::IsWriteConfirmed(port.rxBuffer) ? 1 : 0;
}

int CDuzSerialReader::SetOutput(std::uint8_t pin, std::uint8_t level) {
    if (!Send(nfc::OutputConfigCommand(pin)) || !ReadAcknowledgement())
        return 0;
    if (!Send(nfc::OutputLevelCommand(pin, level)) || !ReadAcknowledgement())
        return 0;
    return 1;
}

bool CDuzSerialReader::Identify() {
    return GetVersion() && GetPsn();
}

int CDuzSerialReader::Probe(std::u16string_view probedPortName, std::uint32_t baud) {
    // The caller may pass portName itself (a re-identification), which is
    // rewritten below: work on a copy.
    const std::u16string probedPort(probedPortName);
    if (!port.Open(probedPort))
        return 0;
    port.Configure();
    if (baud != kDefaultBaud)
        port.SetBaudRate(baud);

    int result = 0;
    if (Identify()) {
        std::memset(nameText, 0, sizeof nameText);
        text::CopyNarrow(kReaderName, nameText);
        std::memset(portName, 0, sizeof portName);
        text::CopyWide(probedPort, portName);
        baudRate = baud;
        result = 1;
        SetOutput(kTestEndPin, 0);
        SetOutput(kVerdictPin, 1);
    }
    port.Close();
    return result;
}
