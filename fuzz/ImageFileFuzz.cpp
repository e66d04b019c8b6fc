#include "fuzz/Harness.h"
#include "rkt/Catalogue.h"
#include "rkt/FirmwareImage.h"
#include "rkt/ImageFile.h"
#include "rkt/RunLog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Input: a stretch count, then an image file. The file is the bytes after
// the first, repeated until it is (stretch x 1 KiB) longer than they are, so
// that the few-KiB inputs libFuzzer works best with still reach the size
// limits (the largest payload, the 255 blocks of the serial path).
//
// rkt reads the file from a path, so the harness keeps it in a memory file
// named by /proc/self/fd. A loaded image is exactly the file laid out: the
// payload, 0xFF fill, the header behind it; it is accepted exactly when its
// size is in range, its three marks are where they belong and (serial path)
// its blocks fit the table, whose blocks are then the transfer's bytes. The
// hardware version stage compares the file's first 8 bytes.

namespace {

constexpr std::size_t kStretchUnit = 1024;
constexpr std::size_t kSignatureSize = 8;
constexpr std::size_t kTagSize = 4;

std::vector<std::uint8_t> fileBytes;

std::vector<std::uint8_t> StretchedFile(std::span<const std::uint8_t> bytes, std::size_t stretch) {
    std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    if (bytes.empty())
        return file;
    file.resize(bytes.size() + stretch * kStretchUnit);
    for (std::size_t i = bytes.size(); i < file.size(); ++i)
        file[i] = file[i - bytes.size()];
    return file;
}

// The memory file the tool opens by path, rewritten for every input.
const char *ImagePath(const std::vector<std::uint8_t> &file) {
    static const int fd = memfd_create("image.bin", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));
    return path.c_str();
}

bool HasMark(const std::vector<std::uint8_t> &file, std::size_t at, const char *mark,
             std::size_t size) {
    return file.size() >= at + size && std::memcmp(file.data() + at, mark, size) == 0;
}

VersionQuery ReportFileVersion(ToolState &, std::uint8_t (&version)[8]) {
    std::memset(version, 0, sizeof version);
    std::copy_n(fileBytes.begin(), std::min(fileBytes.size(), sizeof version), version);
    return VersionQuery::Read;
}

void CheckHardwareVersionStage(ToolState &tool) {
    FUZZ_CHECK(hardwareVersionStage(tool, ReportFileVersion) == !fileBytes.empty());
}

void CheckLayout(const LoadedImage &loaded) {
    const std::size_t payload = fileBytes.size() - image::kHeaderSize;
    const std::size_t padded = image::PaddedLength(payload);
    const std::uint8_t *buffer = loaded.buffer.get();
    FUZZ_CHECK(loaded.transferLength == padded + image::kHeaderSize);
    FUZZ_CHECK(loaded.transferLength <= image::kDownloadBufferSize);
    FUZZ_CHECK(std::memcmp(buffer, fileBytes.data() + image::kHeaderSize, payload) == 0);
    FUZZ_CHECK(std::all_of(buffer + payload, buffer + padded, [](auto b) { return b == 0xFF; }));
    FUZZ_CHECK(std::memcmp(buffer + padded, fileBytes.data(), image::kHeaderSize) == 0);
    FUZZ_CHECK(std::all_of(buffer + loaded.transferLength, buffer + image::kDownloadBufferSize,
                           [](auto b) { return b == 0xFF; }));
}

void CheckLoad(ToolState &tool, image::PathKind path) {
    LoadedImage loaded;
    const bool loadedOk = loadImage(tool, path, loaded);

    const std::size_t size = fileBytes.size();
    const bool sizeInRange =
        size > image::kHeaderSize && size <= image::kHeaderSize + image::kMaxPayload;
    const char *tag = path == image::PathKind::Serial ? image::kSerialTag : image::kUsbTag;
    const bool marked =
        HasMark(fileBytes, image::kHeaderSize + image::kSignatureOffset, image::kSignature,
                kSignatureSize) &&
        HasMark(fileBytes, image::kValidMarkOffset, image::kValidMark, kSignatureSize) &&
        HasMark(fileBytes, image::kInterfaceTagOffset, tag, kTagSize);
    const bool blocksFit = path == image::PathKind::Usb ||
                           (sizeInRange && image::TransferLength(size - image::kHeaderSize) <=
                                               download::kMaxTransferLength);
    FUZZ_CHECK(loadedOk == (sizeInRange && marked && blocksFit));
    if (!loadedOk)
        return;
    CheckLayout(loaded);
    if (path == image::PathKind::Serial) {
        FUZZ_CHECK(loaded.blocks.totalLength == loaded.transferLength);
        FUZZ_CHECK(std::equal(loaded.blocks.image.begin(), loaded.blocks.image.end(),
                              loaded.buffer.get(), loaded.buffer.get() + loaded.transferLength));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t stretch = input.TakeByte();
    fileBytes = StretchedFile(input.Rest(), stretch);

    ToolState tool;
    ResetToolState(tool);
    // Silent, with a log that is never opened: the log texts are formed all
    // the same, kept in memory for this input only, and the console stays quiet.
    RunLog log;
    tool.silent = true;
    tool.logFile = &log;
    const char *path = ImagePath(fileBytes);
    FUZZ_CHECK(std::strlen(path) < sizeof tool.imagePath);
    std::strcpy(tool.imagePath, path);

    CheckHardwareVersionStage(tool);
    CheckLoad(tool, image::PathKind::Usb);
    CheckLoad(tool, image::PathKind::Serial);
    return 0;
}
