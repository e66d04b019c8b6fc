#pragma once

#include "sim/serial/Cable.h"
#include "sim/usbip/UsbDevice.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace usbip {

// The UART side shared by the USB-serial chips: the line as the host set it,
// bytes to the reader paced at that rate out of a transmit FIFO, bytes from
// the reader paced the same way into a receive FIFO. A chip model fills the
// transmit FIFO from its bulk OUT URBs and drains the receive FIFO into its
// bulk IN URBs in its own packet format.
class SerialAdapter : public UsbDevice {
  public:
    // The reader end of `cable` goes to a reader model; the adapter keeps
    // the chip's end.
    explicit SerialAdapter(std::shared_ptr<serialsim::Cable> cable);

    int EventFd() const override;
    std::optional<Clock::time_point> NextDeadline(Clock::time_point now) const override;

    // The line as the host left it, for tests and records.
    struct Line {
        double baudRate = 9600; // what the chip really runs at
        unsigned dataBits = 8;
        char parity = 'N'; // N O E M S
        unsigned stopBits = 1;
        bool dtr = false;
        bool rts = false;
    };
    Line CurrentLine() const { return line_; }
    // Everything the chip put on the wire to the reader, at whatever rate.
    const std::string &SentToReader() const { return toReader_; }

  protected:
    void SetLine(const Line &line);
    void SetModemLines(bool dtr, bool rts);
    // Takes the host's bytes from the OUT URBs of `ep` into the transmit
    // FIFO (an URB completes once all of it is in) and runs the wire both
    // ways up to `now`.
    void RunLine(std::uint32_t ep, Clock::time_point now);
    void PurgeReceive();
    void PurgeTransmit();
    const std::deque<std::uint8_t> &ReceiveFifo() const { return rxFifo_; }
    // Up to `max` bytes off the front of the receive FIFO.
    Bytes TakeReceived(std::size_t max);
    // The frame codes both chips take: parity 0-4 for none, odd, even, mark,
    // space; stop bits 0-2 for 1, 1.5 and 2 (1.5 runs as 2). False, and
    // `line` untouched, for a code out of range.
    static bool SetFrameCodes(unsigned parity, unsigned stop, Line *line);
    static std::uint8_t ParityCode(char parity);
    void OnUnplugged() override;

  private:
    void TakeOut(std::uint32_t ep, Clock::time_point now);
    void RunWire(Clock::time_point now);
    Clock::duration CharacterTime() const;
    void ReadFromReader(Clock::time_point now);

    std::shared_ptr<serialsim::Cable> cable_;
    bool readerGone_ = false;
    Line line_;
    std::deque<std::uint8_t> txFifo_;
    Clock::time_point txFreeAt_{}; // when the last byte on the wire is through
    std::string rxWire_;           // sent by the reader, still on the wire
    Clock::time_point rxFreeAt_{};
    std::deque<std::uint8_t> rxFifo_;
    std::string toReader_;
};

} // namespace usbip
