#pragma once

#include "sim/usbip/SerialAdapter.h"

#include <chrono>
#include <string>

namespace usbip {

// An FTDI FT232R USB-serial adapter (0403:6001, bcdDevice 0600, which
// ftdi_sio takes for an FT232R), with one reader on its serial side.
//
//   vendor request (bRequest)       what the chip does here
//   00 reset         wValue 0/1/2   reset; purge receive / transmit FIFO
//   01 modem ctrl    wValue         DTR (bit 0) and RTS (bit 1), each under
//                                   its enable bit (8, 9)
//   02 flow ctrl     wIndex hi      kept; the cable has no handshake lines
//   03 baud rate     wValue, wIndex divisor of 3 MHz: 14 bits whole, 3 bits
//                   bit 0           of eighths (codes 0 1 2 3 4 5 6 7 for
//                                   0 4 2 1 3 5 6 7 eighths); 0 = 3 Mbaud,
//                                   1 = 2 Mbaud
//   04 set data      wValue         bits 0-7 data bits, 8-10 parity
//                                   (none odd even mark space), 11-13 stop
//                                   bits (1, 1.5, 2), bit 14 break
//   05 modem status  IN, 2 bytes    the two status bytes below
//   06/07 event/error char          kept
//   09 set latency   wValue         1..255 ms
//   0A get latency   IN, 1 byte     16 after power-up
//   90 read EEPROM   IN, 2 bytes    a blank word: no CBUS pin is a GPIO
//
// Every bulk IN packet (64 bytes at most) starts with two status bytes:
// modem status (bits 0-3 = 0001, CTS 10h, DSR 20h, RI 40h, DCD 80h) and
// line status (THRE 20h and TEMT 40h while the transmitter is empty).
// The chip answers an IN token with data when it has a full packet's worth,
// or when its latency timer has run out since the last packet, and then
// with the status bytes alone if it has nothing: so the host hears from it
// at least once per latency period, and a short reply waits up to that long.
class Ft232r : public SerialAdapter {
  public:
    // `serial` is the iSerialNumber, e.g. "A9X2KT0B"; udev builds the
    // by-id name from it.
    Ft232r(std::shared_ptr<serialsim::Cable> cable, std::string serial = "RKIT0001");

    const DescriptorTable &Table() const override { return table_; }
    std::string Name() const override { return "FT232R 0403:6001"; }
    std::optional<Clock::time_point> NextDeadline(Clock::time_point now) const override;

    std::chrono::milliseconds LatencyTimer() const { return latency_; }
    // A divisor as ftdi_sio writes it, to the rate the chip then runs at;
    // 0 for a divisor the chip cannot take.
    static double RateOfDivisor(std::uint32_t divisor);

  protected:
    bool HasEndpoint(std::uint32_t ep, bool in) const override;
    std::optional<Bytes> ClassRequest(const Setup &setup, const Bytes &out) override;
    void Run(Clock::time_point now) override;
    void OnUnplugged() override;

  private:
    Bytes StatusBytes() const;

    DescriptorTable table_;
    std::chrono::milliseconds latency_;
    Clock::time_point lastPacket_{};
};

} // namespace usbip
