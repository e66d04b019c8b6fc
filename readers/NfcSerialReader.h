#pragma once

#include "readers/NfcFrame.h"
#include "serial/CSerialport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The NFC reader with an RS-232 interface (see NfcFrame.h for its commands
// and replies). Probe identifies it on a port and baud rate and leaves the
// port closed; every other operation expects `port` open and configured by
// the caller. Operations return 1 on success and 0 on the first failed step.
class CDuzSerialReader {
  public:
    static constexpr std::size_t kNameTextSize = 256;
    static constexpr std::size_t kPortTextSize = 21;
    static constexpr std::size_t kPortNameSize = 260;
    // The output pins the station drives on the reader: Probe sets the first
    // low and the second high; a test raises the first when it ends and, when
    // it failed, drops the second before that.
    static constexpr std::uint8_t kTestEndPin = 2;
    static constexpr std::uint8_t kVerdictPin = 6;

    int Probe(std::u16string_view portName, std::uint32_t baud);
    int GetVersion();
    int GetPsn();
    // The UID as 2 x uidLength hex characters, not terminated; uidText is
    // zeroed up to uidTextCap first and 2 x uidLength never exceeds it.
    int GetUid(char *uidText, std::size_t uidTextCap, std::uint32_t &uidLength);
    // Room for nfc::kMaxPageData bytes.
    int ReadPage(std::uint8_t *data);
    // The same, with the number of data bytes the reply carried: a reply
    // without data still succeeds, and the page test must not take it for a page.
    int ReadPage(std::uint8_t *data, std::uint32_t &dataLength);
    int WritePage(const std::uint8_t *data);
    int SetOutput(std::uint8_t pin, std::uint8_t level);
    int ReadReplyHeader(std::uint32_t &payloadLength);

    CSerialport port;
    char nameText[kNameTextSize] = {};
    char versionText[nfc::kVersionTextSize] = {};
    char portText[kPortTextSize] = {};
    char psnText[nfc::kPsnTextSize] = {};
    std::uint8_t fwMinor = 0;
    std::uint8_t fwMajor = 0;
    char16_t portName[kPortNameSize] = {};
    std::uint32_t baudRate = 0;

  private:
    bool Send(std::string_view command);
    // A reply: its header, then LL payload characters and the two trailing
    // bytes. readCount is what the second read returned.
    bool ReadReply(std::uint32_t &payloadLength, std::uint32_t &readCount);
    bool ReadAcknowledgement();
    bool Identify();
};
