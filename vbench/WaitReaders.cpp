// vbench-wait-readers LIMIT_MS FRIENDLY_NAME...
// Waits until the system's pcscd lists one reader per friendly name (a
// reader on emulated USB arrives through pcscd's hot-plug a few seconds after
// udev saw it) and prints their PC/SC names, one a line. Exit 1 with the
// reason after LIMIT_MS.
#include "sim/pcsc/PrivatePcscd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vbench-wait-readers LIMIT_MS FRIENDLY_NAME...\n");
        return 2;
    }
    const std::chrono::milliseconds limit{std::strtol(argv[1], nullptr, 10)};
    const std::vector<std::string> friendly(argv + 2, argv + argc);
    std::vector<std::string> names;
    std::string why;
    if (!pcscsim::WaitForReaders(friendly, &names, limit, &why)) {
        std::fprintf(stderr, "vbench-wait-readers: %s\n", why.c_str());
        return 1;
    }
    for (const std::string &name : names)
        std::printf("%s\n", name.c_str());
    return 0;
}
