#include "readers/LegicSerialReader.h"

#include "common/FixedText.h"

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>

namespace {

constexpr char kModuleName[] = " Legic - Serial";
constexpr std::uint32_t kDefaultBaud = 9600;
// The module takes a while to apply the extended output command before it
// answers.
constexpr auto kSetOutputsExPause = std::chrono::milliseconds(50);

std::span<const std::uint8_t> Received(const CSerialport &port) {
    return port.rxBuffer;
}

} // namespace

std::uint16_t CLegicSerialReader::ComputeCrc(const std::uint8_t *frame) {
    // The span covers what LEN announces, or just LEN itself when that is nothing.
    return legic::FrameCrc({frame, frame[0] > 1 ? frame[0] - 1u : 1u});
}

bool CLegicSerialReader::Send(const std::vector<std::uint8_t> &frame) {
    const auto count = static_cast<std::uint32_t>(frame.size());
    return port.Write(frame.data(), count) == count;
}

std::size_t CLegicSerialReader::ReadReply(std::uint8_t command) {
    std::size_t bodyLength = 0;
    if (port.Read(legic::kReplyHeadSize) == legic::kReplyHeadSize)
        bodyLength = legic::ReplyBodyLength(std::span<const std::uint8_t, legic::kReplyHeadSize>(
                                                port.rxBuffer, legic::kReplyHeadSize),
                                            command);
    // Also when there is nothing to fetch: a read of nothing clears the
    // buffer, so a rejected reply leaves no bytes to be taken as data.
    return port.Read(static_cast<std::uint32_t>(bodyLength));
}

int CLegicSerialReader::GetInfo() {
    if (!Send(legic::GetInfoFrame()))
        return 0;
    ReadReply(legic::kCmdGetInfo);
    legic::ModuleInfo info{};
    if (!legic::ParseInfo(Received(port), info))
        return 0;
    std::memcpy(versionText, info.versionText, sizeof versionText);
    std::memcpy(infoText, info.infoText, sizeof infoText);
    fwMajor = info.fwMajor;
    fwMinor = info.fwMinor;
    return 1;
}

int CLegicSerialReader::GetOutputConfig(std::uint8_t (&config)[2]) {
    if (!Send(legic::GetOutputConfigFrame()))
        return 0;
    const std::size_t count = ReadReply(legic::kCmdGetOutputConfig);
    return legic::ParseOutputConfig(Received(port), count, config) ? 1 : 0;
}

int CLegicSerialReader::SetOutputs(std::uint8_t value) {
    if (!Send(legic::SetOutputsFrame(value)))
        return 0;
    return ReadReply(legic::kCmdSetOutputs) == legic::kCrcSize ? 1 : 0;
}

int CLegicSerialReader::SetOutputsEx(std::uint8_t value) {
    if (!Send(legic::SetOutputsExFrame(value)))
        return 0;
    std::this_thread::sleep_for(kSetOutputsExPause);
    return ReadReply(legic::kCmdSetOutputsEx) == legic::kCrcSize ? 1 : 0;
}

int CLegicSerialReader::DetectCard() {
    if (!Send(legic::DetectCardFrame()))
        return 0;
    const std::size_t count = ReadReply(legic::kCmdDetectCard);
    return legic::ParseDetectCard(Received(port), count) ? 1 : 0;
}

int CLegicSerialReader::GetUid(char *uidText, std::size_t uidTextCap, std::uint32_t &uidLength) {
    if (!Send(legic::GetUidFrame()))
        return 0;
    const std::size_t count = ReadReply(legic::kCmdGetUid);
    return legic::ParseUid(Received(port), count, uidText, uidTextCap, uidLength) ? 1 : 0;
}

int CLegicSerialReader::Probe(std::u16string_view probedPortName, std::uint32_t baud) {
    // The caller may pass portName itself (a re-identification), which is
    // rewritten below: work on a copy.
    const std::u16string probedPort(probedPortName);
    if (!port.Open(probedPort))
        return 0;
    port.Configure();
    if (baud != kDefaultBaud)
        port.SetBaudRate(baud);

    int result = 0;
    if (GetInfo()) {
        std::memset(nameText, 0, sizeof nameText);
        text::CopyNarrow(kModuleName, nameText);
        std::memset(portName, 0, sizeof portName);
        text::CopyWide(probedPort, portName);
        baudRate = baud;
        outputsClaimed = 0;
        result = 1;
    }
    // Checked whatever GetInfo gave, so a failed probe can still leave
    // outputsClaimed set.
    std::uint8_t config[2] = {};
    if (!GetOutputConfig(config) || !legic::IsStationOutputConfig(config)) {
        SetOutputs(kOutputsClaimed);
        SetOutputsEx(kOutputsClaimed);
        outputsClaimed = 1;
    }
    port.Close();
    return result;
}
