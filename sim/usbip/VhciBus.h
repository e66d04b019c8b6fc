#pragma once

#include "sim/usbip/Bus.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace usbip {

// The kernel's virtual host controller (module vhci-hcd), driven through
// its sysfs files:
//
//   status   "hub port sta spd dev sockfd local_busid" and one line per
//            port, e.g. "hs  0003 004 000 00000000 000000 0-0"; sta 004
//            (VDEV_ST_NULL) is a free port. hs ports take low/full/high
//            speed devices, ss ports SuperSpeed ones.
//   attach   "<port> <sockfd> <devid> <speed>": the kernel takes the socket
//            (by this process's descriptor number) and enumerates the device
//   detach   "<port>": unplugs it; the kernel shuts the socket down
//
// Writing needs root. Nothing here is a guess at the state: a free port is
// read from status right before attaching.
class VhciBus : public Bus {
  public:
    explicit VhciBus(std::filesystem::path dir = kDefaultDir);

    // The usual place of the first controller.
    static constexpr const char *kDefaultDir = "/sys/devices/platform/vhci_hcd.0";

    // False with what is missing (the module, root) for the operator.
    bool Usable(std::string *why) const;

    int Attach(int hostEnd, std::uint32_t devid, std::uint32_t speed, std::string *why) override;
    void Detach(int port) override;

  private:
    std::filesystem::path dir_;
};

// The first free high-speed hub port in the text of vhci's status file, or
// -1. Pure, for the table test.
int FreeHsPort(std::string_view status);

} // namespace usbip
