#pragma once

#include "readers/LegicFrame.h"
#include "serial/CSerialport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A LEGIC reader module on a COM port (see LegicFrame.h for its frames).
// Probe identifies the module on a port and baud rate, makes sure its output
// lines are configured as the station drives them, and leaves the port
// closed; every other operation expects `port` open and configured by the
// caller. Operations return 1 on success and 0 on failure.
class CLegicSerialReader {
  public:
    static constexpr std::size_t kNameTextSize = 256;
    static constexpr std::size_t kPortTextSize = 21;
    static constexpr std::size_t kPortNameSize = 260;
    // Output values: set by Probe when it claims the outputs, and sent by the
    // test after a pass or a failure.
    static constexpr std::uint8_t kOutputsClaimed = 2;
    static constexpr std::uint8_t kOutputsPass = 3;
    static constexpr std::uint8_t kOutputsFail = 1;

    int Probe(std::u16string_view portName, std::uint32_t baud);
    // The CRC over the LEN - 1 bytes that the frame's own LEN byte covers.
    static std::uint16_t ComputeCrc(const std::uint8_t *frame);
    int GetInfo();
    int GetOutputConfig(std::uint8_t (&config)[2]);
    int SetOutputs(std::uint8_t value);
    int SetOutputsEx(std::uint8_t value);
    int DetectCard();
    // The UID as 2 x uidLength upper-case hex characters, not terminated
    // (legic::kUidTextSize is room for any UID).
    int GetUid(char *uidText, std::size_t uidTextCap, std::uint32_t &uidLength);

    CSerialport port;
    char nameText[kNameTextSize] = {};
    char versionText[legic::kVersionTextSize] = {};
    char infoText[legic::kInfoTextSize] = {};
    char portText[kPortTextSize] = {};
    std::uint8_t fwMajor = 0;
    std::uint8_t fwMinor = 0;
    char16_t portName[kPortNameSize] = {};
    std::uint32_t baudRate = 0;
    std::uint8_t outputsClaimed = 0;

  private:
    bool Send(const std::vector<std::uint8_t> &frame);
    // Reads a reply to command and returns the number of data and CRC bytes
    // now at the start of rxBuffer (0 when echo or STATUS was wrong).
    std::size_t ReadReply(std::uint8_t command);
};
