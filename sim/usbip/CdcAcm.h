#pragma once

#include "sim/usbip/SerialAdapter.h"

#include <string>

namespace usbip {

// A CDC-ACM USB-serial bridge (class 02, the kernel's cdc_acm makes it
// /dev/ttyACMn) with one reader on its serial side. Test VID:PID
// 1209:0003; cdc_acm binds by class, not by ID.
//
//   interface 0  communications, ACM, AT commands (02 02 01): header,
//                call management, ACM (line coding and serial state), union
//                descriptors; notification endpoint 83h, interrupt, 16 bytes
//   interface 1  data (0A): bulk IN 81h, bulk OUT 02h, 64 bytes
//
//   class request (bRequest)           what the bridge does here
//   20 SET_LINE_CODING   7 bytes       dwDTERate (LE), bCharFormat (0 1 2:
//                                      1, 1.5, 2 stop bits), bParityType
//                                      (none odd even mark space), bDataBits
//   21 GET_LINE_CODING   IN, 7 bytes   the same, as set (9600 8-N-1 at start)
//   22 SET_CONTROL_LINE_STATE wValue   DTR (bit 0), RTS (bit 1)
//   23 SEND_BREAK                      accepted
//
// Bulk IN returns what the reader sent as soon as any is there (no latency
// timer on this class). The first time the host raises DTR the bridge
// answers with a SERIAL_STATE notification (DCD and DSR on), as a bridge with
// a device on its serial side does; it has nothing else to notify.
class CdcAcm : public SerialAdapter {
  public:
    CdcAcm(std::shared_ptr<serialsim::Cable> cable, std::string serial = "RKIT0002");

    const DescriptorTable &Table() const override { return table_; }
    std::string Name() const override { return "CDC-ACM 1209:0003"; }

  protected:
    bool HasEndpoint(std::uint32_t ep, bool in) const override;
    std::optional<Bytes> ClassRequest(const Setup &setup, const Bytes &out) override;
    void Run(Clock::time_point now) override;
    void OnUnplugged() override;

  private:
    Bytes LineCoding() const;

    DescriptorTable table_;
    bool notifyState_ = false;
    bool stateNotified_ = false;
};

} // namespace usbip
