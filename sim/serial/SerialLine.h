#pragma once

#include <cstddef>
#include <filesystem>

#include <sys/types.h>
#include <termios.h>

namespace serialsim {

// The reader's end of its serial line, whatever carries it: a
// pseudo-terminal published as a COM link, or the UART of an emulated
// USB-serial adapter. The reader polls ReaderFd for what the program sent,
// reads and writes its bytes, and hears them only as the line's settings
// allow; it never learns which cable it is behind.
class SerialLine {
  public:
    virtual ~SerialLine() = default;

    // Where a program finds the line, for messages (the COM link, or the
    // adapter's description).
    virtual const std::filesystem::path &LinkPath() const = 0;
    virtual int ReaderFd() const = 0;
    virtual bool Open() const = 0;

    // The settings the program applied to its end (speed, size, parity, stop bits).
    virtual bool Settings(termios &out) const = 0;
    virtual bool ApplySettings(const termios &settings) = 0;

    virtual ssize_t Read(void *buffer, std::size_t size) = 0;
    virtual ssize_t Write(const void *bytes, std::size_t size) = 0;

    // The reader is gone from the line.
    virtual void Close() = 0;
};

} // namespace serialsim
