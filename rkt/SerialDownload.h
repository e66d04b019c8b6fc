#pragma once

#include "rkt/DownloadFrames.h"
#include "rkt/ImageFile.h"
#include "rkt/RktPort.h"
#include "rkt/ToolState.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The exchanges of the serial download over CRktPort.

constexpr int kAckReadLimitMs = 666;
constexpr int kEndBlocksReplyLimitMs = 5000;
constexpr std::size_t kPieceSize = 16;

enum class ReplyStatus {
    Complete, // a well-formed header and all LEN bytes behind it
    Missing,  // no header, or not well formed: an empty reply, which passes
    Short,    // fewer bytes than a well-formed header announced
    Refused,  // intact header whose status is not 00: the reader said no
};

struct Reply {
    ReplyStatus status;
    std::size_t length; // LEN; the body lies at the start of rxBuffer
};

bool waitForAck(CRktPort &port);
// The frame in pieces of 16 bytes, each acknowledged before the next goes.
bool sendChunked(CRktPort &port, std::span<const std::uint8_t> frame);
Reply readReply(CRktPort &port);

// Stage 3 on the serial path: opens the port, identifies the reader and
// learns downloadMode.
bool identifySerialReader(ToolState &tool);
// The reader's side of the hardware-version stage.
VersionQuery querySerialHardwareVersion(ToolState &tool, std::uint8_t (&version)[8]);
// The block transfer of the download stage, ending in its verdict.
bool transferSerial(ToolState &tool, download::BlockTable &blocks);
