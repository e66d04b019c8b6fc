#pragma once

#include "serial/CSerialport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The first step at which the last operation of CVorEpcscReader failed.
enum class VarnexFailure : std::uint8_t {
    None = 0,
    PortNotOpened, // Probe could not open the port
    ShortWrite,    // the port took fewer bytes than the command has
    NoAck,         // no acknowledge frame, or another 7 bytes
    BadHeader,     // reply header missing, malformed or with a status other than 00
    ReplyTooLong,  // the header announces more than the receive buffer holds
    ShortBody,     // fewer body bytes than the header announced
    ShortReply,    // a body too short to hold the status word
    BadStatusWord, // the APDU status word is not 90 00
    WrongLength,   // a reply whose length the command does not allow
};

// Driver of a Varnex Series reader on a COM port: identity query and the card
// operations of the production test, each one command frame, an acknowledge
// and a reply (frame layout in readers/VarnexFrame.h).
class CVorEpcscReader {
  public:
    // The largest UID or page data a reply can carry: the receive buffer less
    // the two status-word bytes and the DCS.
    static constexpr std::size_t kDataCapacity = CSerialport::kRxBufferSize - 3;

    CVorEpcscReader();

    // Opens, configures and closes port itself; on success remembers
    // portName and baudRate.
    int Probe(std::u16string_view portName, std::uint32_t baudRate);

    // The operations below expect port open and configured.
    int GetInfo();
    int ActivateCard();
    int DeactivateCard();
    // uid needs room for kDataCapacity bytes. The UID is handed back even
    // when the status word is not 90 00 (the result is 0 then).
    int GetUid(std::uint8_t *uid, std::uint32_t &uidLength);
    // Page 9 onwards (16 bytes from a MIFARE Ultralight card); data needs
    // room for kDataCapacity bytes.
    int ReadPage(std::uint8_t *data, std::uint32_t &dataLength);
    int WritePage(const std::uint8_t data[4]);
    int ReadAck();
    // LEN of the reply, 0 when the header is invalid.
    std::uint16_t ReadReplyHeader();

    VarnexFailure LastFailure() const { return lastFailure; }

    CSerialport port;
    char nameText[256];
    char versionText[8];
    char portText[21]; // written by the serial port sweep, not by the driver
    char psnText[21];
    std::uint8_t fwMinor;
    std::uint8_t fwMajor;
    char16_t portName[260];
    std::uint32_t baudRate;

  private:
    bool Exchange(const std::uint8_t *frame, std::uint32_t count);
    bool SendAll(const std::uint8_t *bytes, std::uint32_t count);
    std::uint16_t ReadReply();
    // LEN of a complete APDU reply, 0 when it is missing or too short.
    std::uint16_t ReadApduReply();
    bool ReadBody(std::uint16_t length);
    bool StatusWordOk(std::uint16_t length);
    std::uint8_t BodyByte(std::size_t index, std::uint16_t length) const;
    int Fail(VarnexFailure why);

    VarnexFailure lastFailure = VarnexFailure::None;
};
