/*
 * Builds the hardware-version query buffers in place. SetExchange writes mode, phase and data
 * length and zeroes both reserved words at their fixed offsets; each Prepare function adds the
 * clearing and payload its call needs. The functional request and its reply preparation work on
 * the same buffer, so the reply step relies on the request step having run first.
 */
#include "rkt/usb/TransferBuffer.h"

#include "rkt/usb/DriverFrame.h"

#include <cstring>

namespace rktusb {

namespace {

constexpr std::size_t ModeAt = 0;
constexpr std::size_t CodeAt = 1;
constexpr std::size_t PhaseAt = 2;
constexpr std::size_t DataLengthAt = 6;
constexpr std::size_t Reserved1At = 10;
constexpr std::size_t Reserved2At = 14;
constexpr std::size_t ControlAt = 18;

constexpr std::uint8_t ModeFunctional = 1;
constexpr std::uint8_t ModeLoader = 0;
constexpr std::uint8_t LoaderReadHardwareVersion = 3;
constexpr std::uint32_t PhaseToReader = 1;
constexpr std::uint32_t PhaseFromReader = 2;

constexpr std::uint8_t VersionXfrBlock[CcidXfrBlockSize] = {
    0x6F,                   // PC_to_RDR_XfrBlock
    0x09, 0x00, 0x00, 0x00, // dwLength
    0x00,                   // bSlot
    0x00,                   // bSeq
    0x00,                   // bBWI
    0x00, 0x00,             // wLevelParameter
    0xFF, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00,
};

// control of the loader query: 00, 01, 0000, 0000, FFFF
constexpr std::uint8_t LoaderControl[8] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};

// Touches neither code nor control, which is why the functional reply keeps what the request wrote
// there.
void SetExchange(std::uint8_t *buffer, std::uint8_t mode, std::uint32_t phase,
                 std::uint32_t dataLength) {
    buffer[ModeAt] = mode;
    PutU32(buffer + PhaseAt, phase);
    PutU32(buffer + DataLengthAt, dataLength);
    PutU32(buffer + Reserved1At, 0);
    PutU32(buffer + Reserved2At, 0);
}

} // namespace

void PrepareFunctionalVersionRequest(std::uint8_t (&buffer)[FunctionalQuerySize]) {
    std::memset(buffer, 0, sizeof buffer);
    // dataLength 19 is the size of the message copied to offset 26, so the request's input is 26 +
    // 19 = 45 bytes.
    SetExchange(buffer, ModeFunctional, PhaseToReader, CcidXfrBlockSize);
    std::memcpy(buffer + TransferHeaderSize, VersionXfrBlock, sizeof VersionXfrBlock);
}

void PrepareFunctionalVersionReply(std::uint8_t (&buffer)[FunctionalQuerySize]) {
    SetExchange(buffer, ModeFunctional, PhaseFromReader, FunctionalReplyDataLength);
    std::memset(buffer + TransferHeaderSize, 0, FunctionalReplyDataLength);
}

void PrepareLoaderVersionQuery(std::uint8_t (&buffer)[LoaderQuerySize]) {
    std::memset(buffer, 0, sizeof buffer);
    // Asks for 8 bytes from the reader, which the driver returns at offset 26 of this 34-byte
    // buffer.
    SetExchange(buffer, ModeLoader, PhaseFromReader, HardwareVersionSize);
    buffer[CodeAt] = LoaderReadHardwareVersion;
    std::memcpy(buffer + ControlAt, LoaderControl, sizeof LoaderControl);
}

} // namespace rktusb
