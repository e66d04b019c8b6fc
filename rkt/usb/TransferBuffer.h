#pragma once

#include <cstddef>
#include <cstdint>

// Control codes of the reader's driver (device type 0x22, buffered, any access)
// and the buffers of the hardware-version query that travel through
// IOCTL_RKT_TRANSFER. The query buffer is a TransferHeader followed directly by
// its data area, and the driver writes its answer back into the same buffer:
//
//   +0  u8  mode        1 = functional (CCID through the application), 0 = loader
//   +1  u8  code        loader command, 3 = hardware version
//   +2  u32 phase       1 = data to the reader, 2 = data from the reader
//   +6  u32 dataLength  bytes of the data area in play
//  +10  u32 reserved1
//  +14  u32 reserved2
//  +18  u8, u8, u16, u16, u16  control
//  +26  data area
//
// In functional mode the data area carries a CCID PC_to_RDR_XfrBlock message
// (10-byte header, then the pseudo-APDU FF 00 00 00 03 01 00 00 00), and the
// answer comes back as RDR_to_PC_DataBlock, whose 10-byte header the version
// follows.

namespace rktusb {

constexpr std::uint32_t IOCTL_RKT_TRANSFER = 0x00221C00;
constexpr std::uint32_t IOCTL_RKT_DOWNLOAD = 0x00221C04;
constexpr std::uint32_t IOCTL_RKT_DETACH = 0x00221C0C;
constexpr std::uint32_t IOCTL_RKT_ALTDOWNLOAD = 0x00221C1C;

constexpr std::size_t TransferHeaderSize = 26;
constexpr std::size_t HardwareVersionSize = 8;

constexpr std::size_t CcidXfrBlockSize = 19;
constexpr std::size_t CcidReplyHeaderSize = 10;
constexpr std::uint32_t FunctionalReplyDataLength = 1038;
constexpr std::size_t FunctionalQuerySize = TransferHeaderSize + FunctionalReplyDataLength;
constexpr std::uint32_t FunctionalRequestInLen = TransferHeaderSize + CcidXfrBlockSize;
constexpr std::uint32_t FunctionalRequestOutCap = TransferHeaderSize + 1;
constexpr std::uint32_t FunctionalReplyInLen = TransferHeaderSize + 1;
constexpr std::uint32_t FunctionalReplyOutCap = FunctionalQuerySize;
constexpr std::size_t FunctionalVersionOffset = TransferHeaderSize + CcidReplyHeaderSize;

constexpr std::size_t LoaderQuerySize = TransferHeaderSize + HardwareVersionSize;
constexpr std::uint32_t LoaderQueryInLen = TransferHeaderSize + 1;
constexpr std::uint32_t LoaderQueryOutCap = LoaderQuerySize;
constexpr std::size_t LoaderVersionOffset = TransferHeaderSize;

// First call of the functional-mode query: clears the whole buffer, then
// header (mode 1, phase 1, dataLength 19) and the CCID message.
void PrepareFunctionalVersionRequest(std::uint8_t (&buffer)[FunctionalQuerySize]);

// Second call: asks for the reader's answer. Only mode, phase, dataLength and
// the reserved words are set again; code and control stay as the first call
// left them, and the data area is cleared.
void PrepareFunctionalVersionReply(std::uint8_t (&buffer)[FunctionalQuerySize]);

void PrepareLoaderVersionQuery(std::uint8_t (&buffer)[LoaderQuerySize]);

} // namespace rktusb
