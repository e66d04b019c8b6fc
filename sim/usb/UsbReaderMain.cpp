// usb_reader_sim: one simulated USB reader behind the driver socket protocol,
// for a simulated station and for trying rkt by hand.
//
//   usb_reader_sim [--root DIR] [--loader] [--name NAME]... [--version HEX16]
//                  [--refuse CODE]... [--hang CODE]... [--hang-all] [--image-out FILE]
//
// The root defaults to $READER_DRIVER_DIR, else /run/reader-driver. Once the
// interfaces are published it prints "ready" on its own line, so a launcher
// can wait for that line instead of guessing. It serves until SIGINT or
// SIGTERM, then writes the image it received (if asked), reports every
// request that broke the protocol on stderr and exits with status 2 if there
// was one.

#include "sim/usb/SimUsbReader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace usbsim;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: usb_reader_sim [--root DIR] [--loader] [--name NAME]... "
                         "[--version HEX16] [--refuse CODE]... [--hang CODE]... [--hang-all] "
                         "[--image-out FILE]\n");
    return 64;
}

bool ParseVersion(const char *hex, HardwareVersion &version) {
    if (std::strlen(hex) != 16)
        return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        version[i] = static_cast<std::uint8_t>(std::strtoul(byte, &end, 16));
        if (*end)
            return false;
    }
    return true;
}

bool ParseCode(const char *text, std::uint32_t &code) {
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    code = static_cast<std::uint32_t>(v);
    return *text && !*end;
}

} // namespace

int main(int argc, char **argv) {
    const char *envRoot = std::getenv("READER_DRIVER_DIR");
    std::string root = envRoot && *envRoot ? envRoot : "/run/reader-driver";
    InterfaceClass cls = InterfaceClass::Application;
    std::vector<std::string> names;
    HardwareVersion version = {'V', 'X', 'U', 'S', 'B', 0x00, 0x01, 0x00};
    std::vector<std::uint32_t> refuse, hang;
    bool hangAll = false;
    std::string imageOut;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        std::uint32_t code = 0;
        if (a == "--loader") {
            cls = InterfaceClass::Loader;
        } else if (a == "--hang-all") {
            hangAll = true;
        } else if (a == "--root" && hasValue) {
            root = argv[++i];
        } else if (a == "--name" && hasValue) {
            names.push_back(argv[++i]);
        } else if (a == "--version" && hasValue && ParseVersion(argv[i + 1], version)) {
            ++i;
        } else if (a == "--refuse" && hasValue && ParseCode(argv[i + 1], code)) {
            refuse.push_back(code);
            ++i;
        } else if (a == "--hang" && hasValue && ParseCode(argv[i + 1], code)) {
            hang.push_back(code);
            ++i;
        } else if (a == "--image-out" && hasValue) {
            imageOut = argv[++i];
        } else {
            return Usage();
        }
    }
    if (names.empty())
        names.push_back("VarnexUSB");

    // Blocked before the serving thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    SimUsbReader reader(root, cls, version, names[0]);
    for (std::size_t i = 1; i < names.size(); ++i)
        reader.AlsoListAs(names[i]);
    for (std::uint32_t c : refuse)
        reader.Refuse(c);
    for (std::uint32_t c : hang)
        reader.Hang(c);
    if (hangAll)
        reader.HangOnEverything();
    if (!reader.Start()) {
        std::fprintf(stderr, "usb_reader_sim: cannot publish under %s\n", root.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop, &received);
    reader.Stop();

    if (!imageOut.empty()) {
        const std::vector<std::uint8_t> image = reader.Image();
        std::ofstream(imageOut, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    const std::vector<std::string> violations = reader.Violations();
    for (const std::string &v : violations)
        std::fprintf(stderr, "usb_reader_sim: %s\n", v.c_str());
    return violations.empty() ? 0 : 2;
}
