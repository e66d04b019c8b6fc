#pragma once

#include "rkt/DownloadFrames.h"
#include "rkt/FirmwareImage.h"
#include "rkt/ToolState.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// The file side of the hardware-version and download stages.

enum class VersionQuery {
    Read,    // the reader's 8 bytes are there to compare
    Refused, // the reader in its loader answered the query with a refusal: skipped
    Failed,
};
// Asks the reader for its hardware version; prints its own texts, if any,
// after "Veriying the hardware version...".
using HardwareVersionQuery = VersionQuery (*)(ToolState &tool, std::uint8_t (&version)[8]);

bool hardwareVersionStage(ToolState &tool, HardwareVersionQuery query);

struct LoadedImage {
    std::unique_ptr<std::uint8_t[]> buffer; // image::kDownloadBufferSize bytes
    std::size_t transferLength = 0;         // T
    download::BlockTable blocks{};          // serial path only
};

// Opens, reads, lays out and validates the image for the given path, with
// every text up to the verdict of "Validating Firmware Type...".
bool loadImage(ToolState &tool, image::PathKind path, LoadedImage &loaded);

// The image's first 8 bytes, zero-filled behind a shorter file.
void ReadHardwareVersion(std::FILE *file, std::uint8_t (&version)[8]);
