// vbench-wait-readers [--gone] LIMIT_MS FRIENDLY_NAME...
// Waits until the system's pcscd lists one reader per friendly name (a
// reader on emulated USB arrives through pcscd's hot-plug a few seconds after
// udev saw it) and reports a card on each (a reader is listed before its slot
// is ready), and prints their PC/SC names, one a line. With --gone, waits
// until pcscd lists no reader of those names any more (the devices of a
// bench that ended leave the list a moment after they left USB). Exit 1 with
// the reason after LIMIT_MS.
#include "common/Deadline.h"
#include "sim/pcsc/PrivatePcscd.h"

#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Listed(SCARDCONTEXT context) {
    DWORD size = 0;
    if (SCardListReaders(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS)
        return {};
    std::string buffer(size, '\0');
    if (SCardListReaders(context, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS)
        return {};
    std::vector<std::string> names;
    for (const char *name = buffer.c_str(); *name; name += std::strlen(name) + 1)
        names.emplace_back(name);
    return names;
}

bool AnyOf(const std::vector<std::string> &listed, const std::vector<std::string> &friendly) {
    for (const std::string &name : listed)
        for (const std::string &prefix : friendly)
            if (name.starts_with(prefix + " "))
                return true;
    return false;
}

bool WaitGone(const std::vector<std::string> &friendly, std::chrono::milliseconds limit,
              std::string *why) {
    const auto deadline = Clock::now() + limit;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        *why = "pcscd does not answer";
        return false;
    }
    SCARD_READERSTATE pnp{};
    pnp.szReader = "\\\\?PnP?\\Notification";
    pnp.dwCurrentState = SCARD_STATE_UNAWARE;
    bool gone = false;
    for (;;) {
        if (!AnyOf(Listed(context), friendly)) {
            gone = true;
            break;
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0 ||
            SCardGetStatusChange(context, static_cast<DWORD>(left), &pnp, 1) != SCARD_S_SUCCESS) {
            *why = "pcscd still lists the readers after " + std::to_string(limit.count()) + " ms";
            break;
        }
        pnp.dwCurrentState = pnp.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    SCardReleaseContext(context);
    return gone;
}

} // namespace

int main(int argc, char **argv) {
    const bool gone = argc > 1 && std::strcmp(argv[1], "--gone") == 0;
    if (argc < 3 + gone) {
        std::fprintf(stderr, "usage: vbench-wait-readers [--gone] LIMIT_MS FRIENDLY_NAME...\n");
        return 2;
    }
    const std::chrono::milliseconds limit{std::strtol(argv[1 + gone], nullptr, 10)};
    const std::vector<std::string> friendly(argv + 2 + gone, argv + argc);
    std::string why;
    if (gone) {
        if (WaitGone(friendly, limit, &why))
            return 0;
        std::fprintf(stderr, "vbench-wait-readers: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> names;
    bool ready = pcscsim::WaitForReaders(friendly, &names, limit, &why);
    for (std::size_t i = 0; ready && i < names.size(); ++i)
        ready = pcscsim::WaitForReaderState(names[i], pcscsim::SeenState::CardPresent, limit, &why);
    if (!ready) {
        std::fprintf(stderr, "vbench-wait-readers: %s\n", why.c_str());
        return 1;
    }
    for (const std::string &name : names)
        std::printf("%s\n", name.c_str());
    return 0;
}
