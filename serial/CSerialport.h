#pragma once

#include "serial/LowLatency.h"
#include "serial/PortMap.h"
#include "serial/PortOpen.h"

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One COM port for the length of one probe or one test. Every operation
// blocks until it is done; the I/O underneath is non-blocking and waits on
// the descriptor with poll against a monotonic deadline.
class CSerialport {
  public:
    static constexpr std::size_t kRxBufferSize = 512;
    static constexpr int kReadLimitMs = 1000;
    // A pending write gets as long as a reply: a UART whose CTS never rises
    // must not hang the caller.
    static constexpr int kWriteLimitMs = 1000;
    static constexpr int kSettingsPauseMs = 60;
    static constexpr int kPendingWritePauseMs = 60;
    static constexpr int kPendingReadPauseMs = 30;

    CSerialport();
    ~CSerialport();
    CSerialport(const CSerialport &) = delete;
    CSerialport &operator=(const CSerialport &) = delete;

    // portName: "COMn" (any case) or a device path (anything containing '/').
    // 1 when the port is open and held exclusively, 0 otherwise. Asks for
    // low-latency mode; Close puts it back.
    int Open(std::u16string_view portName);
    // Purges the port, saves its settings and applies raw 8-N-1 at 9600 with
    // software flow control off; hardware flow control stays as it was.
    void Configure();
    void SetBaudRate(std::uint32_t baudRate);
    // Number of bytes written: count, or 0 on failure (nothing partial).
    std::uint32_t Write(const std::uint8_t *bytes, std::uint32_t count);
    // Reads exactly count bytes into rxBuffer from index 0. Returns count, or
    // 0 on failure or after the 1000 ms limit (the port is purged then).
    std::uint32_t Read(std::uint32_t count);
    // Discards unsent output, restores the settings Configure saved (if it
    // did since Open) and closes. Does nothing on a closed port.
    void Close();

    bool IsOpen() const { return handle >= 0; }
    // The device path the last Open resolved the port name to.
    const char *DevicePath() const { return devicePath; }
    SerialFailure LastFailure() const { return lastFailure; }
    // Whether the device went away (PortGone), or was not there to open
    // (NoSuchPort), since ForgetDeviceLeft: what a test asks at its end,
    // across the opens and closes of its re-identification and its steps.
    bool DeviceLeft() const { return deviceLeft; }
    void ForgetDeviceLeft() { deviceLeft = false; }

    // Every Read of at most 512 bytes zeroes all of it first; a refused Read
    // leaves it untouched.
    std::uint8_t rxBuffer[kRxBufferSize];

  private:
    bool ApplySettings(const termios &settings);
    void Purge();
    bool Fail(SerialFailure why);

    int handle = -1;
    char devicePath[4096];
    termios workSettings;
    termios savedSettings;
    bool settingsSaved = false;
    LowLatency lowLatency;
    SerialFailure lastFailure = SerialFailure::None;
    bool deviceLeft = false;
};

// The termios speed of a baud rate termios can set; false for any other rate.
bool ToSpeed(std::uint32_t baudRate, speed_t &speed);

// Resolves a port name: "COMn" (case-insensitive, n >= 1) to the entry COMn
// or comn of comPortDir when that is given, and nothing else; else to what
// the port map lists for COMn, else to /dev/ttyS<n-1>. A name containing '/'
// is a path as it stands. Empty when the name is neither.
std::string ResolvePortName(std::u16string_view portName, const char *comPortDir,
                            const PortMap *map = nullptr);
// $COM_PORT_DIR when it is set and not empty, else nullptr.
const char *ComPortDirectory();
// The same with $COM_PORT_DIR and, when that is not set, the port map files
// (LoadPortMap): what both port layers of both programs open.
std::string ResolvePortName(std::u16string_view portName);
