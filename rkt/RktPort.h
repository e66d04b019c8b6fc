#pragma once

#include "serial/LowLatency.h"
#include "serial/PortOpen.h"

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

// rkt's own serial port: settings built from zero rather than from what the
// port had, one total read limit instead of the station's fixed one, and a
// discard of both queues before every write. Operations block until done or
// until the read limit expires; underneath, the descriptor is non-blocking
// and waited on with poll.
class CRktPort {
  public:
    static constexpr std::size_t kRxBufferSize = 512;
    static constexpr int kDefaultReadLimitMs = 2000;

    CRktPort();
    ~CRktPort();
    CRktPort(const CRktPort &) = delete;
    CRktPort &operator=(const CRktPort &) = delete;

    // The port as typed ("COM1", resolved like the station resolves it, or
    // a device path), exclusively, in low-latency mode where the driver
    // offers it. DTR and RTS are dropped at once. On failure the device the
    // name stood for and the reason stay for the operator.
    bool Open(const char *comPort);
    // Saves the port's settings, applies 8-N-1 without any flow control at
    // 9600 and then at baudRate, and the default read limit. False for a
    // rate the port cannot take.
    bool Configure(std::int32_t baudRate);
    void SetReadLimit(int milliseconds);
    // Discards unsent output, then unread input, then writes all count
    // bytes. Returns the number written.
    std::size_t Write(const std::uint8_t *bytes, std::size_t count);
    // Reads into rxBuffer from its start (zeroed first) until count bytes
    // arrived or the read limit expired; returns how many arrived. A count
    // above the buffer, or a port that went away, reads nothing.
    std::size_t Read(std::size_t count);
    // Puts the saved settings back and closes. Nothing on a closed port.
    void Close();

    bool IsOpen() const { return handle >= 0; }
    const std::string &DevicePath() const { return devicePath; }
    SerialFailure OpenFailure() const { return openFailure; }

    std::uint8_t rxBuffer[kRxBufferSize];

  private:
    int handle = -1;
    int readLimitMs = kDefaultReadLimitMs;
    termios savedSettings;
    bool settingsSaved = false;
    LowLatency lowLatency;
    std::string devicePath;
    SerialFailure openFailure = SerialFailure::None;
};

// The termios speed of a baud rate; B0 for a rate termios does not know.
speed_t SpeedOf(std::int32_t baudRate);
