#pragma once

#include <cstdint>
#include <functional>

// Lists the USB readers pcscd knows and classifies each into pcscReaders:
// VarnexUsb when it answers the pseudo-APDUs, NfcUsb when it answers the
// escape query, OtherPcsc otherwise. A reader named without the eight-zero
// mark is reached through a card in shared mode ("CCID"); the operator is
// asked to place the card when there is none.
// When pcscd takes the connection and never answers, no reader is listed and
// the operator is told so (the serial half of the scan still runs). True
// when pcscd listed its readers (none is a list too).
bool DiscoverPcscReaders();
// The same without asking anyone (the station check): cardMissing gets the
// index in pcscReaders of each shared-mode reader found without a card. False
// when pcscd did not answer.
bool DiscoverPcscReaders(const std::function<void(std::uint32_t index)> &cardMissing);

// " PSN (dec): " and ten decimal digits from " PSN (hex): " and eight hex
// digits; a character that is not a hex digit counts as 0.
void FormatPsnDecimal(const char16_t (&psnHexText)[42], char16_t (&psnDecText)[46]);

constexpr char16_t kPcscdSilentText[] =
    u"pcscd does not answer, so no USB reader can be found; the serial ports are searched all "
    u"the same. Restart pcscd (sudo systemctl restart pcscd) and perform \"Reader Scan\" "
    u"again.";

constexpr char16_t kCcidWithoutCardText[] =
    u"CCID reader detected without card. Kindly place the test card on the reader and perform "
    u"\"Reader Scan\" again.";
