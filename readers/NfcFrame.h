#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The NFC serial reader speaks ASCII. A command is a short text sent as it
// stands (no terminator, no line end). Every reply has the same shape:
//
//   offset 0      6      8                8 + LL          8 + LL + 2
//          "FF0000" L L   payload (LL chars)   2 trailing bytes
//          '--- reply header ---'
//
// LL is the payload length as two hex digits; a reply with LL 00 is an
// acknowledgement. The trailing bytes belong to the firmware and are read but
// never looked at. The reader's hex digits are read leniently: anything that
// is not 0-9, A-F or a-f counts as 0 (FF0000ZZ is an acknowledgement). What
// the host writes is always upper-case hex, high nibble first.
//
// The parsers below take the received bytes as a span and read a position
// past its end as 0, just as the driver's cleared receive buffer does when a
// reply carries fewer characters than the position it is examined at.

namespace nfc {

constexpr std::size_t kReplyHeaderSize = 8;
constexpr std::size_t kReplyTrailerSize = 2;
constexpr std::string_view kReplyHeaderMark = "FF0000";

// The MIFARE Ultralight page the station reads and writes.
constexpr std::uint8_t kTestPage = 9;
constexpr std::size_t kPageWriteSize = 4;
// (LL - 4) / 2 with LL at most FF.
constexpr std::size_t kMaxPageData = 125;

constexpr std::string_view kGetVersionCommand = "0av";
constexpr std::string_view kGetPsnCommand = "0asn";
constexpr std::string_view kGetUidCommand = "0s";
// The payload of a write reply starts with this when the card took the data.
constexpr std::string_view kWriteConfirmed = "4100";

constexpr std::size_t kVersionTextSize = 8;
constexpr std::size_t kPsnTextSize = 21;

std::uint8_t HexDigitValue(std::uint8_t c);
std::uint8_t HexByteValue(std::uint8_t high, std::uint8_t low);

std::string ReadPageCommand(std::uint8_t page);
std::string WritePageCommand(std::uint8_t page, std::span<const std::uint8_t, kPageWriteSize> data);
// Setting an output pin takes two commands, each acknowledged on its own:
// first the pin's configuration, then its level.
std::string OutputConfigCommand(std::uint8_t pin);
std::string OutputLevelCommand(std::uint8_t pin, std::uint8_t level);

// The header must be complete and start with "FF0000"; LL is then whatever
// its two lenient hex digits say.
bool ParseReplyHeader(std::span<const std::uint8_t> header, std::uint32_t &payloadLength);

// " v0M.0m" from payload characters 3 and 5; the version numbers are their
// low four bits.
void ParseVersion(std::span<const std::uint8_t> payload, char (&versionText)[kVersionTextSize],
                  std::uint8_t &fwMajor, std::uint8_t &fwMinor);

// " PSN (hex): " and the payload without the two trailing bytes of the
// count that was read, cut to the field.
void ParsePsn(std::span<const std::uint8_t> reply, std::size_t readCount,
              char (&psnText)[kPsnTextSize]);

// The UID length n sits at payload characters 12-13, the UID as 2n hex
// characters from character 14. Only characters that the payload holds are
// copied (the rest of uidText is zeroed), and the length handed back is cut
// so that 2 x length never exceeds uidTextCap.
std::uint32_t ParseUid(std::span<const std::uint8_t> payload, std::uint32_t payloadLength,
                       char *uidText, std::size_t uidTextCap);

// Data byte i is the hex pair at payload characters 4 + 2i and 5 + 2i; the
// count is (LL - 4) / 2, none below LL 6.
std::size_t ParsePageData(std::span<const std::uint8_t> payload, std::uint32_t payloadLength,
                          std::span<std::uint8_t, kMaxPageData> data);

bool IsWriteConfirmed(std::span<const std::uint8_t> payload);

} // namespace nfc
