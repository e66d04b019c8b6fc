#pragma once

#include <cstdint>
#include <string>

namespace usbip {

// USB speeds as vhci-hcd's attach file takes them (enum usb_device_speed).
inline constexpr std::uint32_t kSpeedFull = 2;
inline constexpr std::uint32_t kSpeedHigh = 3;

// Where a device's socket goes: the host end of a socketpair is handed to a
// host controller, which then talks USB/IP on it until it is detached.
class Bus {
  public:
    virtual ~Bus() = default;
    // Takes `hostEnd` (the caller closes its own copy afterwards). Returns the
    // port used, or -1 with a reason.
    virtual int Attach(int hostEnd, std::uint32_t devid, std::uint32_t speed, std::string *why) = 0;
    // Unplugs the device on `port`; a port already free is fine.
    virtual void Detach(int port) = 0;
};

} // namespace usbip
