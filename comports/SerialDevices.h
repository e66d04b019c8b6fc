#pragma once

#include <string>
#include <vector>

// A serial device of this machine as sysfs describes it: /dev/ttyS* with a
// UART behind it, /dev/ttyUSB* (USB-serial converters) and /dev/ttyACM*
// (USB CDC-ACM). Fields that do not apply are empty.
struct SerialDevice {
    std::string name;   // "ttyUSB0"
    std::string path;   // "/dev/ttyUSB0"
    std::string byId;   // "/dev/serial/by-id/usb-FTDI_..." when udev made one
    std::string driver; // "ftdi_sio", "cdc_acm", "serial8250"...
    std::string usbVendorId, usbProductId, manufacturer, product, serialNumber;
};

// Where the listing looks: "/sys" and "/dev" unless the variables
// COM_PORTS_SYSFS and COM_PORTS_DEV name other trees (tests build their own).
std::string SysfsRoot();
std::string DevRoot();

// In the order ttyS, ttyUSB, ttyACM, each by number.
std::vector<SerialDevice> ListSerialDevices(const std::string &sysfsRoot,
                                            const std::string &devRoot);
