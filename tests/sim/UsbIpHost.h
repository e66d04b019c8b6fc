#pragma once

#include "sim/usbip/Bus.h"
#include "sim/usbip/UsbIpWire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbiptest {

using std::chrono::milliseconds;
using usbip::Bytes;

// The host side of USB/IP as vhci-hcd speaks it, for tests: it takes the
// socket a Plug attaches, submits control and bulk URBs, unlinks them, and
// waits (poll, with a limit) for their RET_SUBMIT / RET_UNLINK.
class UsbIpHost : public usbip::Bus {
  public:
    ~UsbIpHost() override;

    int Attach(int hostEnd, std::uint32_t devid, std::uint32_t speed, std::string *why) override;
    void Detach(int port) override;

    int Attaches() const;
    int Detaches() const;
    // The device plugged in anew (on the Plug's thread, for a re-plug) is
    // the one the host talks to from now on; waits for it up to `limit`.
    bool UseNextDevice(milliseconds limit);

    // Control transfers, answered at once by any device: the data, or
    // nullopt on a stall (or a closed socket).
    std::optional<Bytes> ControlIn(std::uint8_t requestType, std::uint8_t request,
                                   std::uint16_t value, std::uint16_t index, std::uint16_t length);
    bool ControlOut(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, const Bytes &data = {});

    // Bulk or interrupt: returns the seqnum.
    std::uint32_t SubmitIn(std::uint32_t ep, std::uint32_t length);
    std::uint32_t SubmitOut(std::uint32_t ep, const Bytes &data);
    std::uint32_t Unlink(std::uint32_t victim);

    struct Ret {
        bool unlink = false;
        std::int32_t status = 0;
        std::uint32_t actual = 0;
        Bytes data;
    };
    // The answer to `seqnum`, waiting up to `limit`.
    std::optional<Ret> Wait(std::uint32_t seqnum, milliseconds limit);
    // Waits until the device side closes the socket.
    bool WaitClosed(milliseconds limit);

    // GET_DESCRIPTOR device and configuration, SET_CONFIGURATION 1.
    struct Enumeration {
        Bytes device;
        Bytes configuration;
    };
    std::optional<Enumeration> Enumerate();
    std::string StringDescriptor(std::uint8_t index);

  private:
    std::uint32_t Send(const usbip::Submit &submit);
    bool Pump(milliseconds limit);

    int fd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable attached_;
    std::deque<int> plugged_; // host ends attached and not yet in use
    int attaches_ = 0;
    int detaches_ = 0;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, bool> in_;
    std::map<std::uint32_t, Ret> answers_;
    Bytes inbound_;
    bool closed_ = false;
};

const milliseconds kAnswerLimit{2000};

} // namespace usbiptest
