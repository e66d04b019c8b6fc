/*
 * Reads the image file for two stages, and both open it through OpenImage with its messages.
 * hardwareVersionStage compares the file's first 8 bytes with what the caller's query reports.
 * loadImage reads the file into a newly allocated download buffer in transfer layout, builds the
 * block table on the serial path, and then runs the three mark checks. Every step prints its
 * message and then Passed or Failed.
 */
#include "rkt/ImageFile.h"

#include "rkt/Catalogue.h"
#include "rkt/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// Opens the image as raw bytes, with "Opening file ..." and its verdict.
std::FILE *OpenImage(const ToolState &tool) {
    showMessage(tool, MsgOpeningFile);
    const int fd = OpenRegularFile(tool.imagePath, O_RDONLY);
    std::FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    // When fdopen fails, the descriptor is still open and must be closed here.
    if (!file && fd >= 0)
        close(fd);
    if (!file) {
        showMessage(tool, MsgFailed);
        showMessage(tool, MsgFileMissing);
        return nullptr;
    }
    showMessage(tool, MsgPassed);
    return file;
}

long long FileSize(std::FILE *file) {
    struct stat st {};
    // Returns -1 when fstat fails; both callers treat any size of 0 or less as an empty file.
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

bool VersionMatches(ToolState &tool, HardwareVersionQuery query,
                    const std::uint8_t (&expected)[image::kHardwareVersionSize]) {
    showMessage(tool, MsgVerifyingHardwareVersion);
    std::uint8_t reported[image::kHardwareVersionSize] = {};
    // A refused query counts as a pass with "skipped", a failed query fails without comparing, and
    // only a read version is compared.
    switch (query(tool, reported)) {
    case VersionQuery::Refused:
        showMessage(tool, MsgSkipped);
        return true;
    case VersionQuery::Failed:
        return false;
    case VersionQuery::Read:
        break;
    }
    // A mismatch prints nothing here; hardwareVersionStage prints the Failed verdict.
    if (std::memcmp(reported, expected, sizeof expected) != 0)
        return false;
    showMessage(tool, MsgPassed);
    return true;
}

// Reads at most one byte more than the largest image, so that a larger
// file shows as such without being read whole.
std::vector<std::uint8_t> ReadAtMost(std::FILE *file, std::size_t limit) {
    std::vector<std::uint8_t> bytes(limit);
    std::size_t got = 0;
    // fread may return short, so the loop continues until limit is reached or fread returns 0 at
    // end of file or on error. loadImage's limit is 4096 + 126974 + 1 = 131071.
    while (got < limit) {
        std::size_t n = std::fread(bytes.data() + got, 1, limit - got, file);
        if (n == 0)
            break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

bool Validate(const ToolState &tool, MessageId stageText, bool valid) {
    showMessage(tool, stageText);
    if (!valid) {
        showMessage(tool, MsgFailed);
        showMessage(tool, MsgBinaryInvalid);
        return false;
    }
    showMessage(tool, MsgPassed);
    return true;
}

} // namespace

void ReadHardwareVersion(std::FILE *file, std::uint8_t (&version)[8]) {
    std::rewind(file);
    // A file shorter than the field reads as zeros after its end.
    const std::size_t got = std::fread(version, 1, sizeof version, file);
    // If 3 bytes are read, bytes 3..7 become zero.
    std::memset(version + got, 0, sizeof version - got);
}

bool hardwareVersionStage(ToolState &tool, HardwareVersionQuery query) {
    bool passed = false;
    std::FILE *file = OpenImage(tool);
    if (file) {
        if (FileSize(file) <= 0) {
            showMessage(tool, MsgFileEmpty);
        } else {
            std::uint8_t expected[image::kHardwareVersionSize];
            showMessage(tool, MsgReadingBinFile);
            ReadHardwareVersion(file, expected);
            passed = VersionMatches(tool, query, expected);
        }
        std::fclose(file);
    }
    // Whatever was printed before, a failed stage ends on its verdict.
    if (!passed)
        showMessage(tool, MsgFailed);
    return passed;
}

bool loadImage(ToolState &tool, image::PathKind path, LoadedImage &loaded) {
    std::FILE *file = OpenImage(tool);
    if (!file)
        return false;
    const long long size = FileSize(file);
    // A file of exactly 4096 bytes has a header but no payload.
    if (size <= static_cast<long long>(image::kHeaderSize)) {
        std::fclose(file);
        showMessage(tool, MsgFileEmpty);
        return false;
    }
    loaded.buffer.reset(new (std::nothrow) std::uint8_t[image::kDownloadBufferSize]);
    if (!loaded.buffer) {
        std::fclose(file);
        showMessage(tool, MsgNoMemory);
        return false;
    }
    showMessage(tool, MsgReadingBinFile);
    const std::vector<std::uint8_t> bytes =
        ReadAtMost(file, image::kHeaderSize + image::kMaxPayload + 1);
    std::fclose(file);
    // The count actually read decides, so a file that shrank after fstat still counts as empty.
    if (bytes.size() <= image::kHeaderSize) {
        showMessage(tool, MsgFileEmpty);
        return false;
    }
    // The download buffer has room for this much and no more.
    if (bytes.size() > image::kHeaderSize + image::kMaxPayload) {
        showMessage(tool, MsgPayloadTooLarge);
        return false;
    }
    loaded.transferLength = image::LayOutDownloadBuffer(bytes, loaded.buffer.get());

    char count[64];
    // Prints at least two hex digits. A 1000-byte payload gives T 5120, printed as 1400h.
    std::snprintf(count, sizeof count, "Number of bytes in the firmware = %.2zXh\n",
                  loaded.transferLength);
    logText(tool, count);
    // The block table is built before any mark check, so an oversized serial image fails here
    // without being validated.
    if (path == image::PathKind::Serial &&
        !download::BuildBlockTable({loaded.buffer.get(), loaded.transferLength}, loaded.blocks)) {
        // Block indexes are 16-bit and EndBlocks needs one past the last:
        // a larger image would go truncated, so none of it goes.
        showMessage(tool, MsgTooManyBlocks);
        return false;
    }

    const std::uint8_t *buffer = loaded.buffer.get();
    const std::size_t t = loaded.transferLength;
    // && stops at the first failed check, so later checks neither run nor print.
    return Validate(tool, MsgValidatingSign1, image::HasSignature(buffer)) &&
           Validate(tool, MsgValidatingSign2, image::HasValidMark(buffer, t)) &&
           Validate(tool, MsgValidatingFirmwareType, image::HasInterfaceTag(buffer, t, path));
}
