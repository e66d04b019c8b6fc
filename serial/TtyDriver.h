#pragma once

#include <filesystem>
#include <string>

// The kernel driver behind a serial device ("ftdi_sio", "cdc_acm",
// "serial8250"), from sysfs; empty when it has none there (a pseudo-terminal).
// `device` is a tty's sysfs device directory (/sys/class/tty/ttyUSB0/device).
std::string DriverOf(const std::filesystem::path &device);
// The same for a device node or a link to one (/dev/serial/by-id/...).
std::string TtyDriverOf(const std::filesystem::path &node,
                        const std::filesystem::path &ttyClass = "/sys/class/tty");
