/*
 * Lists the machine's serial devices by walking sysfs's tty class directory, keeping names made of
 * one of three family prefixes plus digits, and dropping ttyS nodes without a UART. Each kept
 * device gets its /dev path, a by-id link found by resolving udev's relative links, its driver,
 * and USB identity from the nearest ancestor directory holding idVendor. Results are sorted by
 * family and number. SysfsRoot and DevRoot take both roots from environment variables, falling
 * back to /sys and /dev.
 */
#include "comports/SerialDevices.h"

#include "serial/TtyDriver.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <tuple>

namespace {

namespace fs = std::filesystem;

// The array index is the family's sort key, so this order is the listing order.
constexpr std::string_view kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};

// The family's index and the device number; false for other ttys.
bool Classify(const std::string &name, std::size_t &family, unsigned long &number) {
    for (std::size_t f = 0; f < std::size(kFamilies); ++f) {
        const std::string_view prefix = kFamilies[f];
        // A bare prefix such as "ttyS" has no number and is skipped.
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        const std::string digits = name.substr(prefix.size());
        // Rejects names like "ttySAC0", whose remainder "AC0" is not all digits.
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        family = f;
        number = std::stoul(digits);
        return true;
    }
    return false;
}

std::string Attribute(const fs::path &file) {
    std::ifstream in(file);
    std::string value;
    // Only the first line is read; a missing file yields an empty string.
    std::getline(in, value);
    return value;
}

// The 8250 driver makes a node for every port it might have; "type" 0
// (PORT_UNKNOWN) means no UART answered there.
bool HasUart(const fs::path &classEntry) {
    const std::string type = Attribute(classEntry / "type");
    return !type.empty() && type != "0";
}

void ReadUsbIdentity(const fs::path &device, SerialDevice &out) {
    std::error_code error;
    // Climbs from the resolved device toward "/", where has_relative_path turns false; if
    // resolving fails, the USB fields stay empty.
    for (fs::path dir = fs::canonical(device, error); !error && dir.has_relative_path();
         dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor"))
            continue;
        out.usbVendorId = Attribute(dir / "idVendor");
        out.usbProductId = Attribute(dir / "idProduct");
        out.manufacturer = Attribute(dir / "manufacturer");
        out.product = Attribute(dir / "product");
        out.serialNumber = Attribute(dir / "serial");
        return;
    }
}

// udev's links are relative ("../../ttyUSB0"): read as written, they name
// the device in whichever tree they sit.
std::string ByIdLink(const fs::path &devRoot, const std::string &name) {
    // A link in /dev/serial/by-id holding "../../ttyUSB0" resolves to
    // /dev/serial/by-id/../../ttyUSB0, which normalizes to /dev/ttyUSB0 and matches this value.
    const fs::path device = (devRoot / name).lexically_normal();
    std::error_code error;
    std::vector<std::string> links;
    for (fs::directory_iterator link(devRoot / "serial" / "by-id", error), end;
         !error && link != end; link.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(link->path(), unreadable);
        if (!unreadable && (link->path().parent_path() / target).lexically_normal() == device)
            links.push_back(link->path().string());
    }
    // One device may have several (one per interface name); take a stable one.
    std::sort(links.begin(), links.end());
    return links.empty() ? std::string() : links.front();
}

} // namespace

std::string SysfsRoot() {
    const char *root = std::getenv("COM_PORTS_SYSFS");
    // An empty variable counts as unset.
    return root && root[0] ? root : "/sys";
}

std::string DevRoot() {
    const char *root = std::getenv("COM_PORTS_DEV");
    return root && root[0] ? root : "/dev";
}

std::vector<SerialDevice> ListSerialDevices(const std::string &sysfsRoot,
                                            const std::string &devRoot) {
    struct Found {
        std::size_t family;
        unsigned long number;
        SerialDevice device;
    };
    std::vector<Found> found;
    std::error_code error;
    const fs::path classDir = fs::path(sysfsRoot) / "class" / "tty";
    for (fs::directory_iterator entry(classDir, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        std::size_t family = 0;
        unsigned long number = 0;
        if (!Classify(name, family, number))
            continue;
        // The UART test applies to ttyS only; USB families are always kept.
        if (kFamilies[family] == "ttyS" && !HasUart(entry->path()))
            continue;
        SerialDevice device;
        device.name = name;
        device.path = (fs::path(devRoot) / name).string();
        device.byId = ByIdLink(devRoot, name);
        device.driver = DriverOf(entry->path() / "device");
        ReadUsbIdentity(entry->path() / "device", device);
        found.push_back({family, number, std::move(device)});
    }
    // Directory order is unspecified; comparing numbers rather than names puts ttyS2 before
    // ttyS10.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return std::tie(a.family, a.number) < std::tie(b.family, b.number);
    });
    std::vector<SerialDevice> devices;
    for (Found &f : found)
        devices.push_back(std::move(f.device));
    return devices;
}
