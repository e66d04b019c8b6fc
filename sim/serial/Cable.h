#pragma once

#include "sim/serial/SerialLine.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <termios.h>

namespace serialsim {

// A serial cable between a reader and the UART of a USB-serial chip: a
// stream socketpair, one end the reader's line, the other the chip's. The
// chip sets the line (rate, character size, parity, stop bits) as the host
// programmed it, and the reader hears the host only when that matches its
// own setting, as on a real cable. The chip also paces the bytes at that
// rate; the cable itself carries them as they come.
class Cable : public std::enable_shared_from_this<Cable> {
  public:
    // `description` names the cable in messages, e.g. "FT232R cable".
    static std::shared_ptr<Cable> Make(const std::string &description);
    ~Cable();
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;

    // The reader's end, once; it keeps the cable alive.
    std::unique_ptr<SerialLine> ReaderEnd();
    // The chip's end: readable when the reader sent bytes, EOF when the
    // reader is gone.
    int ChipFd() const { return chip_; }

    // `baudRate` is the rate the reader hears the line as (0: noise).
    void SetLine(unsigned baudRate, unsigned dataBits, bool parity, bool twoStopBits);

  private:
    class ReaderLine;
    explicit Cable(const std::string &description);

    std::filesystem::path description_;
    mutable std::mutex mu_;
    termios settings_{};
    int reader_ = -1;
    int chip_ = -1;
    bool handedOut_ = false;
};

} // namespace serialsim
