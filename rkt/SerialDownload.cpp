#include "rkt/SerialDownload.h"

#include "readers/VarnexFrame.h"
#include "rkt/Catalogue.h"
#include "serial/OpenFailures.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The loader needs this long after EnterDownload before it takes blocks.
constexpr std::chrono::milliseconds kEnterDownloadPause{1000};

bool WriteWhole(CRktPort &port, std::span<const std::uint8_t> frame) {
    return port.Write(frame.data(), frame.size()) == frame.size();
}

// The line behind "ERROR: Opening COM Port...": which device the name stood
// for and why it would not open.
std::string OpenFailureLine(const char *comPort, const CRktPort &port) {
    const std::string &device = port.DevicePath();
    const std::string name = device.empty() || device == comPort
                                 ? std::string(comPort)
                                 : std::string(comPort) + " (" + device + ")";
    return "Cannot open " + name + ": " + OpenFailureText(port.OpenFailure(), device) + "\n";
}

bool OpenConfigured(const ToolState &tool, CRktPort &port) {
    return port.Open(tool.comPort) && port.Configure(tool.baudRate);
}

// An exchange of the download stage: a refusal fails it as a short reply
// does; a reply that is really missing passes.
bool Exchange(CRktPort &port, std::span<const std::uint8_t> frame) {
    if (!sendChunked(port, frame))
        return false;
    const ReplyStatus status = readReply(port).status;
    return status == ReplyStatus::Complete || status == ReplyStatus::Missing;
}

bool EnterDownload(CRktPort &port) {
    if (!Exchange(port, download::EnterDownloadFrame()))
        return false;
    std::this_thread::sleep_for(kEnterDownloadPause);
    return true;
}

bool SendBlocks(const ToolState &tool, CRktPort &port, download::BlockTable &blocks) {
    for (std::uint16_t current = 0; current < blocks.blockCount; ++current) {
        showMessage(tool, MsgDownloadProgress, current, blocks.blockCount);
        download::PrepareBlockFrame(blocks, current);
        if (!sendChunked(port, blocks.blockFrame))
            return false;
        const ReplyStatus status = readReply(port).status;
        if (status == ReplyStatus::Short || status == ReplyStatus::Refused) {
            showMessage(tool, MsgDownloadFailed);
            return false;
        }
    }
    return true;
}

// The loader counts one index past the last block as the end of the image.
// Whatever it answers decides nothing: Finish does.
void EndBlocks(CRktPort &port, std::uint16_t blockCount) {
    const std::vector<std::uint8_t> frame =
        download::EndBlocksFrame(static_cast<std::uint16_t>(blockCount + 1));
    WriteWhole(port, frame);
    if (waitForAck(port)) {
        port.SetReadLimit(kEndBlocksReplyLimitMs);
        readReply(port);
    }
}

} // namespace

bool waitForAck(CRktPort &port) {
    port.SetReadLimit(kAckReadLimitMs);
    const std::size_t got = port.Read(varnex::kAckFrame.size());
    const bool acknowledged = varnex::IsAck({port.rxBuffer, got});
    port.SetReadLimit(CRktPort::kDefaultReadLimitMs);
    return acknowledged;
}

bool sendChunked(CRktPort &port, std::span<const std::uint8_t> frame) {
    for (std::size_t offset = 0; offset < frame.size(); offset += kPieceSize) {
        const std::size_t size = std::min(kPieceSize, frame.size() - offset);
        if (!WriteWhole(port, frame.subspan(offset, size)) || !waitForAck(port))
            return false;
    }
    return true;
}

Reply readReply(CRktPort &port) {
    const std::size_t got = port.Read(varnex::kReplyHeaderSize);
    const std::span<const std::uint8_t> header(port.rxBuffer, got);
    const std::uint16_t length = varnex::ReplyLength(header);
    const bool refused = length == 0 && download::IsRefusal(header);
    // Even an empty body is read: the read clears what the header left in
    // the buffer, so a missing reply reads as zeros.
    const std::size_t body = port.Read(length);
    if (length == 0)
        return {refused ? ReplyStatus::Refused : ReplyStatus::Missing, 0};
    if (body < length)
        return {ReplyStatus::Short, length};
    return {ReplyStatus::Complete, length};
}

bool identifySerialReader(ToolState &tool) {
    CRktPort port;
    if (!port.Open(tool.comPort)) {
        showMessage(tool, MsgOpeningComPort);
        showText(tool, OpenFailureLine(tool.comPort, port));
        return false;
    }
    showMessage(tool, MsgComPortOpened);
    // A rate the port cannot be set to reaches no reader.
    if (!port.Configure(tool.baudRate)) {
        showMessage(tool, MsgDeviceNotFound);
        return false;
    }
    if (!WriteWhole(port, download::IdentifyFrame()))
        return false;
    if (!waitForAck(port)) {
        showMessage(tool, MsgDeviceNotFound);
        return false;
    }
    const Reply reply = readReply(port);
    tool.downloadMode = reply.status == ReplyStatus::Complete &&
                        download::HasLoaderMarker({port.rxBuffer, reply.length}, reply.length);
    return true;
}

VersionQuery querySerialHardwareVersion(ToolState &tool, std::uint8_t (&version)[8]) {
    CRktPort port;
    if (!OpenConfigured(tool, port) ||
        !sendChunked(port, download::ReadVersionFrame(tool.downloadMode)))
        return VersionQuery::Failed;
    if (readReply(port).status == ReplyStatus::Short)
        return VersionQuery::Failed;
    std::memcpy(version, port.rxBuffer, sizeof version);
    return VersionQuery::Read;
}

bool transferSerial(ToolState &tool, download::BlockTable &blocks) {
    CRktPort port;
    bool passed = OpenConfigured(tool, port) && (tool.downloadMode || EnterDownload(port)) &&
                  SendBlocks(tool, port, blocks);
    if (passed) {
        showMessage(tool, MsgDownloadProgress, blocks.blockCount, blocks.blockCount);
        EndBlocks(port, blocks.blockCount);
        passed = Exchange(port, download::FinishFrame());
    }
    port.Close();
    showMessage(tool, passed ? MsgPassed : MsgFailed);
    return passed;
}
