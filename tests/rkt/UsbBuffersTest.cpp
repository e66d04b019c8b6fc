/*
 * Checks the byte layouts of the USB driver buffers: control codes, little-endian request and
 * reply headers, and the functional and loader version requests. Each test encodes or decodes a
 * fixed-size buffer and compares it with an expected hex dump, often after pre-filling with a
 * marker byte so any byte the encoder skips shows up.
 */
#include "rkt/usb/DriverFrame.h"
#include "rkt/usb/TransferBuffer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace rktusb;
using testsupport::Hex;

namespace {

// Wraps raw bytes in a string so Hex can format them; zero bytes are kept because the length is
// passed explicitly.
std::string Bytes(const std::uint8_t *p, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Returns true when n is zero, since the loop never runs.
bool AllZero(const std::uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

} // namespace

TEST(UsbBuffers, ControlCodesFollowTheWindowsLayout) {
    struct Case {
        std::uint32_t code;
        std::uint32_t function;
    };
    const Case cases[] = {{IOCTL_RKT_TRANSFER, 0x700},
                          {IOCTL_RKT_DOWNLOAD, 0x701},
                          {IOCTL_RKT_DETACH, 0x703},
                          {IOCTL_RKT_ALTDOWNLOAD, 0x707}};
    for (const Case &c : cases) {
        // device type 0x22, any access, function, METHOD_BUFFERED
        EXPECT_EQ(c.code, 0x22u << 16 | 0u << 14 | c.function << 2 | 0u) << std::hex << c.code;
    }
}

TEST(UsbBuffers, RequestHeaderIsLittleEndian) {
    struct Case {
        std::uint32_t code, inLen, outCap;
        const char *hex;
    };
    // Fields after the leading four bytes are written low byte first: IOCTL_RKT_DOWNLOAD,
    // 0x221C04, appears as 04 1C 22 00, and an inLen of 131072 (0x20000) appears as 00 00 02 00.
    const Case cases[] = {
        {IOCTL_RKT_TRANSFER, 45, 27, "52 44 52 56 00 1C 22 00 2D 00 00 00 1B 00 00 00"},
        {IOCTL_RKT_DOWNLOAD, 131072, 0, "52 44 52 56 04 1C 22 00 00 00 02 00 00 00 00 00"},
        {IOCTL_RKT_ALTDOWNLOAD, 0, 0, "52 44 52 56 1C 1C 22 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        std::uint8_t header[DriverRequestHeaderSize];
        EncodeRequestHeader(header, c.code, c.inLen, c.outCap);
        EXPECT_EQ(Hex(Bytes(header, sizeof header)), c.hex);
    }
}

TEST(UsbBuffers, ReplyHeaderIsLittleEndian) {
    // The bytes 28 04 00 00, read low byte first, give 0x428, which is 1064.
    const std::uint8_t header[DriverReplyHeaderSize] = {0x10, 0x00, 0x00, 0xC0,
                                                        0x28, 0x04, 0x00, 0x00};
    ReplyHeader r = DecodeReplyHeader(header);
    EXPECT_EQ(r.status, 0xC0000010u);
    EXPECT_EQ(r.outLen, 1064u);
}

TEST(UsbBuffers, FunctionalRequestCarriesTheCcidVersionCommand) {
    std::uint8_t buffer[FunctionalQuerySize];
    // With the 0xA5 fill, the zero check below passes only if the prepare call clears every byte
    // past the request, not just the bytes it writes.
    std::memset(buffer, 0xA5, sizeof buffer);
    PrepareFunctionalVersionRequest(buffer);
    EXPECT_EQ(Hex(Bytes(buffer, FunctionalRequestInLen)),
              "01 00 01 00 00 00 13 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "6F 09 00 00 00 00 00 00 00 00 FF 00 00 00 03 01 00 00 00");
    EXPECT_TRUE(AllZero(buffer + FunctionalRequestInLen, sizeof buffer - FunctionalRequestInLen));
    EXPECT_EQ(FunctionalRequestOutCap, 27u);
}

TEST(UsbBuffers, FunctionalFetchResetsOnlyTheExchangeFields) {
    std::uint8_t buffer[FunctionalQuerySize];
    PrepareFunctionalVersionRequest(buffer);
    // What a driver may leave in the shared buffer after the first call.
    buffer[0] = 0x07;
    buffer[1] = 0x5A;
    std::memset(buffer + 2, 0xEE, 16);
    std::memset(buffer + 18, 0x3C, 8);
    std::memset(buffer + 26, 0x99, sizeof buffer - 26);

    PrepareFunctionalVersionReply(buffer);
    EXPECT_EQ(Hex(Bytes(buffer, FunctionalReplyInLen)),
              "01 5A 02 00 00 00 0E 04 00 00 00 00 00 00 00 00 00 00 "
              "3C 3C 3C 3C 3C 3C 3C 3C 00");
    EXPECT_TRUE(AllZero(buffer + TransferHeaderSize, FunctionalReplyDataLength));
    EXPECT_EQ(FunctionalReplyOutCap, 1064u);
    EXPECT_EQ(FunctionalVersionOffset, 36u);
}

TEST(UsbBuffers, LoaderQueryAsksForEightVersionBytes) {
    std::uint8_t buffer[LoaderQuerySize];
    // With the 0xA5 fill, matching the full dump proves the query writes every byte of the buffer.
    std::memset(buffer, 0xA5, sizeof buffer);
    PrepareLoaderVersionQuery(buffer);
    EXPECT_EQ(Hex(Bytes(buffer, sizeof buffer)),
              "00 03 02 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 FF FF "
              "00 00 00 00 00 00 00 00");
    EXPECT_EQ(LoaderQueryInLen, 27u);
    EXPECT_EQ(LoaderQueryOutCap, 34u);
    EXPECT_EQ(LoaderVersionOffset, 26u);
}
