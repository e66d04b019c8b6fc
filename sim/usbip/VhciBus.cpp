/*
 * Attaches an already connected socket to the kernel's vhci-hcd by writing text into its sysfs
 * files. Attach reads status and picks the first free high-speed port with FreeHsPort. It then
 * writes the port, socket descriptor, devid and speed to attach, and returns the port for a later
 * Detach. WriteSysfs does each write in a single write call and turns a failure into a message
 * when the caller passes somewhere to put it.
 */
#include "sim/usbip/VhciBus.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace usbip {

namespace {

constexpr unsigned kPortFree = 4; // VDEV_ST_NULL

bool WriteSysfs(const std::filesystem::path &file, const std::string &text, std::string *why) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = "cannot open " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    // errno is saved before close, which may overwrite it. A short write that set no errno is
    // reported as EIO.
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        if (why)
            *why = "writing \"" + text + "\" to " + file.string() +
                   " failed: " + std::strerror(n < 0 ? error : EIO);
        return false;
    }
    return true;
}

} // namespace

int FreeHsPort(std::string_view status) {
    std::istringstream lines{std::string(status)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hub;
        unsigned port = 0, state = 0;
        // The column header line fails the unsigned extraction and ss lines fail the hub test, so
        // both are skipped. The line "hs  0003 004 ..." reads as port 3, state 4, and returns 3.
        if (!(fields >> hub >> port >> state) || hub != "hs")
            continue;
        if (state == kPortFree)
            return static_cast<int>(port);
    }
    return -1;
}

VhciBus::VhciBus(std::filesystem::path dir) : dir_(std::move(dir)) {}

bool VhciBus::Usable(std::string *why) const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "attach", ec)) {
        *why = "emulated USB devices need the kernel's vhci-hcd (" + dir_.string() +
               "/attach is missing): load it with \"modprobe vhci-hcd\" as root";
        return false;
    }
    if (::access((dir_ / "attach").c_str(), W_OK) != 0) {
        *why = "emulated USB devices need root to attach through vhci-hcd (" +
               (dir_ / "attach").string() + ": " + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

int VhciBus::Attach(int hostEnd, std::uint32_t devid, std::uint32_t speed, std::string *why) {
    std::ifstream in(dir_ / "status");
    std::ostringstream status;
    status << in.rdbuf();
    // A status file that cannot be opened or read leaves `in` failed and is reported here before
    // any parsing.
    if (!in) {
        *why = "cannot read " + (dir_ / "status").string();
        return -1;
    }
    const int port = FreeHsPort(status.str());
    if (port < 0) {
        *why = "vhci-hcd has no free port left (" + (dir_ / "status").string() + ")";
        return -1;
    }
    // Port 3, descriptor 7, devid 65538 and speed 3 give the text "3 7 65538 3".
    const std::string line = std::to_string(port) + " " + std::to_string(hostEnd) + " " +
                             std::to_string(devid) + " " + std::to_string(speed);
    if (!WriteSysfs(dir_ / "attach", line, why))
        return -1;
    return port;
}

void VhciBus::Detach(int port) {
    // Refused when the kernel freed the port already (the socket closed).
    WriteSysfs(dir_ / "detach", std::to_string(port), nullptr);
}

} // namespace usbip
