/*
 * Checks how the firmware-image functions lay an ImageBuilder file into the download buffer. The
 * file starts with its 4096-byte header and carries the payload after it. The buffer instead holds
 * the payload first, then 0xFF fill up to the padded length, then the header, and 0xFF to the
 * buffer's end. The tests cover the length rules, the marks read back from the laid-out buffer,
 * and the largest payload.
 */
#include "rkt/FirmwareImage.h"
#include "rkt/ImageBuilder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using image::PathKind;

// Each padded length is a multiple of 256 that leaves at least two bytes of fill, so 254 pads to
// 256 but 255 goes to 512, and 1024 goes to 1280. The transfer length adds the 4096-byte header,
// so a 1000-byte payload gives 1024 + 4096 = 5120.
TEST(FirmwareImage, PaddedAndTransferLengths) {
    struct Case {
        // The row marked as the largest serial image transfers 65280 bytes, which is 255 blocks of
        // 256. One more payload byte gives 65536, which is 256 blocks.
        std::size_t payload, padded, transfer;
    } cases[] = {
        {1000, 1024, 5120},       {1023, 1280, 5376},    {1024, 1280, 5376},
        {1, 256, 4352},           {255, 512, 4608},      {254, 256, 4352},
        {126974, 126976, 131072}, {61182, 61184, 65280}, // the largest serial image
        {61183, 61440, 65536},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(image::PaddedLength(c.payload), c.padded) << c.payload;
        EXPECT_EQ(image::TransferLength(c.payload), c.transfer) << c.payload;
        // A payload already on a 256-byte boundary still gets fill, so no row's padded length
        // equals its payload.
        EXPECT_NE(image::PaddedLength(c.payload), c.payload);
    }
}

// Owns one full-size download buffer. new[] leaves it uninitialised, so every byte the tests read,
// including those past the transfer length, must come from LayOutDownloadBuffer.
struct Laid {
    std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[image::kDownloadBufferSize]};
    std::size_t transfer = 0;
};

// Builds the image file for the layout, lays it into a fresh buffer and keeps the transfer length
// that the call returns.
Laid LayOut(const image::ImageLayout &layout) {
    Laid laid;
    laid.transfer = image::LayOutDownloadBuffer(image::BuildImage(layout), laid.buffer.get());
    return laid;
}

TEST(FirmwareImage, PayloadThenFillThenHeader) {
    image::ImageLayout layout;
    layout.hardwareVersion = {1, 2, 3, 4, 5, 6, 7, 8};
    layout.payloadLength = 1024;
    const std::vector<std::uint8_t> file = image::BuildImage(layout);
    Laid laid = LayOut(layout);
    ASSERT_EQ(laid.transfer, 5376u);
    const std::uint8_t *b = laid.buffer.get();

    // Traced for 1024 payload bytes: padded is 1280 and transfer is 5376. Bytes 0 to 1023 are the
    // file's payload taken from offset 4096, bytes 1024 to 1279 are fill, and bytes 1280 to 5375
    // are the header.
    EXPECT_EQ(std::string(b, b + 1024), std::string(file.begin() + 4096, file.end()));
    EXPECT_EQ(std::string(b + 1024, b + 1280), std::string(256, '\xFF'));
    EXPECT_EQ(std::string(b + 1280, b + 5376), std::string(file.begin(), file.begin() + 4096));
    EXPECT_EQ(std::string(b + 5376, b + image::kDownloadBufferSize),
              std::string(image::kDownloadBufferSize - 5376, '\xFF'))
        << "the buffer behind T stays 0xFF";
}

// The signature is read from the buffer's start, while the valid mark and the interface tag are
// located from the transfer length. With a 39-byte payload the signature's bytes reach into the
// 0xFF fill. The tag compare is exact, so "_ser" matches neither path.
TEST(FirmwareImage, MarksAreCheckedWhereTheyTravel) {
    struct Case {
        const char *name;
        image::ImageLayout layout;
        bool signature, validMark, serialTag, usbTag;
    } cases[] = {
        {"serial image", {.interfaceTag = "_SER"}, true, true, true, false},
        {"usb image", {.interfaceTag = "_USB"}, true, true, false, true},
        {"no signature", {.signature = false}, false, true, true, false},
        {"no valid mark", {.validMark = false}, true, false, true, false},
        {"payload of 39: signature falls on the fill",
         {.payloadLength = 39},
         false,
         true,
         true,
         false},
        {"payload of 40", {.payloadLength = 40}, true, true, true, false},
        {"lower-case tag", {.interfaceTag = "_ser"}, true, true, false, false},
    };
    for (const auto &c : cases) {
        Laid laid = LayOut(c.layout);
        const std::uint8_t *b = laid.buffer.get();
        EXPECT_EQ(image::HasSignature(b), c.signature) << c.name;
        EXPECT_EQ(image::HasValidMark(b, laid.transfer), c.validMark) << c.name;
        EXPECT_EQ(image::HasInterfaceTag(b, laid.transfer, PathKind::Serial), c.serialTag)
            << c.name;
        EXPECT_EQ(image::HasInterfaceTag(b, laid.transfer, PathKind::Usb), c.usbTag) << c.name;
    }
}

// The transfer length equals the buffer size here, so the header ends on the buffer's last byte
// and the valid mark is still read from inside the buffer.
TEST(FirmwareImage, LargestPayloadFillsTheBufferExactly) {
    image::ImageLayout layout;
    layout.payloadLength = image::kMaxPayload;
    Laid laid = LayOut(layout);
    EXPECT_EQ(laid.transfer, image::kDownloadBufferSize);
    EXPECT_TRUE(image::HasValidMark(laid.buffer.get(), laid.transfer));
}

} // namespace
