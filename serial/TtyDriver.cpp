#include "serial/TtyDriver.h"

namespace fs = std::filesystem;

// From the tty's device up, the first driver that is not the serial core's own
// layer (bus "serial-base", drivers "port" and "ctrl", between a UART and its
// platform or PnP device since Linux 6.5).
std::string DriverOf(const fs::path &device) {
    std::error_code error;
    for (fs::path dir = fs::canonical(device, error); !error && dir.has_relative_path();
         dir = dir.parent_path()) {
        std::error_code none;
        const fs::path driver = fs::canonical(dir / "driver", none);
        if (!none && driver.parent_path().parent_path().filename() != "serial-base")
            return driver.filename();
    }
    return {};
}

std::string TtyDriverOf(const fs::path &node, const fs::path &ttyClass) {
    std::error_code error;
    const fs::path target = fs::canonical(node, error);
    if (error)
        return {};
    return DriverOf(ttyClass / target.filename() / "device");
}
