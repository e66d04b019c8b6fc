// make-sample-image: writes a valid firmware image for the USB or the serial
// path of rkt.

#include "common/HexText.h"
#include "rkt/SampleImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char kUsage[] =
    "usage: make-sample-image --usb|--serial [--hardware HW] [--payload N] OUT.bin\n"
    "\n"
    "Writes a valid firmware image for rkt's USB path (--usb) or serial path\n"
    "(--serial). HW is the reader's hardware version, 16 hex digits or 8\n"
    "characters; by default that of the simulated station's reader on the path\n"
    "(5658555342000100 for USB, VXS-HW02 for serial). N is the payload length in\n"
    "bytes (default 16000).\n";

int Usage(const char *why) {
    std::fprintf(stderr, "make-sample-image: %s\n%s", why, kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *out = nullptr;
    const char *hardware = nullptr;
    const char *payload = nullptr;
    // Counts path flags so that giving both, or one twice, is refused below; path keeps whichever
    // came last.
    int paths = 0;
    image::PathKind path = image::PathKind::Usb;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--usb" || arg == "--serial") {
            path = arg == "--usb" ? image::PathKind::Usb : image::PathKind::Serial;
            ++paths;
        } else if (arg == "--hardware" && i + 1 < argc) {
            hardware = argv[++i];
        } else if (arg == "--payload" && i + 1 < argc) {
            payload = argv[++i];
        } else if (arg[0] != '-' && !out) {
            out = argv[i];
        } else {
            return Usage(("unexpected argument \"" + arg + "\"").c_str());
        }
    }
    if (paths != 1 || !out)
        return Usage("give one of --usb and --serial, and the file to write");

    // Starting from the path's sample layout keeps the simulated reader's hardware version and the
    // 16000-byte payload unless options replace them.
    image::ImageLayout layout = image::SampleImageLayout(path);
    if (hardware && !text::ParseHardwareVersion(hardware, &layout.hardwareVersion))
        return Usage("the hardware version is 16 hex digits or 8 characters");
    if (payload) {
        char *end = nullptr;
        const unsigned long length = std::strtoul(payload, &end, 10);
        const std::size_t max = image::MaxSamplePayload(path);
        // Rejects an empty value or trailing non-digits (end not at the terminator), then any
        // length below kSignatureOffset + 8 or above what the path can transfer.
        if (!*payload || *end || length < image::kSignatureOffset + 8 || length > max)
            return Usage(("the payload is " + std::to_string(image::kSignatureOffset + 8) + " to " +
                          std::to_string(max) + " bytes on this path")
                             .c_str());
        layout.payloadLength = length;
    }

    const std::vector<std::uint8_t> file = image::BuildImage(layout);
    std::ofstream stream(out, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char *>(file.data()),
                 static_cast<std::streamsize>(file.size()));
    stream.close();
    // The stream's failure state sticks after a failed open, write or close, so this one check
    // after close covers all three.
    if (!stream) {
        std::fprintf(stderr, "make-sample-image: cannot write %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    return 0;
}
