#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <reader.h>
#include <winscard.h>

// The USB readers reached through PC/SC: Varnex Series USB readers answer two
// pseudo-APDUs through a card in a shared connection; NFC USB readers answer
// vendor control codes on a direct connection, no card needed, in the NFC
// reader's ASCII reply format.
//
// Pseudo-APDUs (transmitted; status words examined only on a direct connection,
// where pcscd lets a transmit through when a card is present and only the
// reader's own 90 00 tells its answer from the card's):
//   PSN      FF 00 00 00 01 10 00      -> reply bytes 0..3 are the PSN
//   version  FF 00 00 00 03 01 08 00   -> reply byte 5 is the major, byte 4 the minor
// Card APDUs (reply must end with 90 00):
//   UID      FF CA 00 00 00            -> UID bytes, 90 00
//   read     FF B0 00 09 00            -> page 9 onwards (16 bytes on a MIFARE Ultralight), 90 00
//   write    FF D6 00 09 04 d0 d1 d2 d3 -> 90 00
// Escape query, between SCARD_CTL_CODE(2051) and SCARD_CTL_CODE(2052):
//   SCARD_CTL_CODE(2050) "0asn" 01 -> "FF000008" + 8 PSN characters + 2 bytes
//   SCARD_CTL_CODE(2050) "0av" 01  -> "FF000006" + 6 characters + 2 bytes,
//                                     characters 11 and 13 are the major and minor digits
// A CCID driver (libccid) refuses the vendor codes and passes the same bytes to
// the reader only as a CCID escape (PC_to_RDR_Escape): the code the feature list
// of SCARD_CTL_CODE(3400) gives under tag 13h, else SCARD_CTL_CODE(1); there is
// no open or close on that road. The feature list is TLV: tag, length 4, code
// in big-endian order.

constexpr DWORD kEscapeCommandCode = SCARD_CTL_CODE(2050);
constexpr DWORD kEscapeBeginCode = SCARD_CTL_CODE(2051);
constexpr DWORD kEscapeEndCode = SCARD_CTL_CODE(2052);
constexpr DWORD kFeatureRequestCode = SCARD_CTL_CODE(3400);
constexpr DWORD kCcidEscapeCode = SCARD_CTL_CODE(1);
constexpr std::uint8_t kCcidEscapeFeatureTag = 0x13;

// How the last escape query reached the reader. CcidEscapeForbidden: the driver
// offers no CCID escape and refuses it (libccid without ifdDriverOptions 0x0001).
enum class EscapeRoad : std::uint8_t { None, VendorCodes, CcidEscape, CcidEscapeForbidden };

constexpr std::size_t kPcscResponseSize = 256;
constexpr std::size_t kPsnTextSize = 21;
constexpr std::size_t kVersionTextSize = 8;
constexpr std::size_t kReaderNameChars = 256;
// Room the caller gives GetUid and ReadPage: a full response less its status word.
constexpr std::size_t kCardDataSize = kPcscResponseSize - 2;

using PsnText = char[kPsnTextSize];
using VersionText = char[kVersionTextSize];

// Reply parsing, free of I/O. Each returns false for a reply too short for
// what it reads or with the wrong header; the text buffers are then untouched.
namespace pcscreply {

bool EndsWithSuccess(std::span<const std::uint8_t> reply);
bool FormatPsn(std::span<const std::uint8_t> reply, PsnText &psnText);
bool FormatVersion(std::span<const std::uint8_t> reply, VersionText &versionText);
bool FormatEscapePsn(std::span<const std::uint8_t> reply, PsnText &psnText);
bool FormatEscapeVersion(std::span<const std::uint8_t> reply, VersionText &versionText);
// An 8-byte UID comes reversed when `reverse` is 1, else trimmed to its first
// seven bytes; any other length as received. `uid` holds kCardDataSize bytes.
bool ParseUid(std::span<const std::uint8_t> reply, std::uint8_t reverse, std::uint8_t *uid,
              std::uint32_t &uidLength);
bool ParseData(std::span<const std::uint8_t> reply, std::uint8_t *data, std::uint32_t &dataLength);
// The control code listed under `tag` in a feature list; false when absent.
bool FindFeature(std::span<const std::uint8_t> features, std::uint8_t tag, DWORD &code);

} // namespace pcscreply

// The caller establishes and releases the context, picks the reader and, for
// the card operations, makes the card connection; the driver keeps the code
// of its latest PC/SC call in lastResult. Handles, flags and codes have
// pcsc-lite's own types (64-bit on this platform) so codes compare as defined.
class CPcscReader {
  public:
    CPcscReader() = default;
    CPcscReader(const CPcscReader &) = delete;
    CPcscReader &operator=(const CPcscReader &) = delete;

    int QueryInfo(PsnText &psnText, VersionText &versionText, std::uint32_t sharedMode);
    int QueryInfoEscape(PsnText &psnText, VersionText &versionText);
    int GetUid(std::uint8_t *uid, std::uint32_t &uidLength, std::uint8_t reverse);
    int ReadPage(std::uint8_t *data, std::uint32_t &dataLength);
    int WritePage(const std::uint8_t (&data)[4]);

    // SCardConnect on readerName into card and activeProtocol, recording the
    // mode in shareMode and preferredProtocols; the code goes to lastResult.
    LONG Connect(DWORD mode, DWORD protocols);
    LONG Disconnect();

    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD shareMode = 0;
    DWORD preferredProtocols = 0;
    DWORD activeProtocol = 0;
    SCARD_IO_REQUEST ioRequest{};
    LONG lastResult = 0;
    char16_t readerName[kReaderNameChars] = {};
    EscapeRoad escapeRoad = EscapeRoad::None;

  private:
    LONG Exchange(std::span<const std::uint8_t> command,
                  std::uint8_t (&response)[kPcscResponseSize], DWORD &responseLength);
    LONG Control(DWORD code, std::span<const std::uint8_t> input, std::uint8_t *response,
                 DWORD &responseLength);
    int AskEscapeIdentity(DWORD code, PsnText &psnText, VersionText &versionText,
                          LONG &firstResult);
    int QueryThroughCcidEscape(PsnText &psnText, VersionText &versionText);
};

// The program's one PC/SC driver.
CPcscReader &PcscReader();
