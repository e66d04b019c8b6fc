// vbench-read-page READER PAGE
// Reads one 4-byte page of the MIFARE Ultralight card on a PC/SC reader
// (READ BINARY, FF B0 00 PAGE 04, through the system's pcscd) and prints it
// in hex: what the card holds, seen through the real stack, for a scenario
// that must tell whether a test left page 9 as it found it. Exit 1 with the
// reason when the reader or the card does not answer.
#include "common/HexText.h"

#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Fail(const char *call, LONG rv) {
    std::fprintf(stderr, "vbench-read-page: %s: %s\n", call, pcsc_stringify_error(rv));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vbench-read-page READER PAGE\n");
        return 2;
    }
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS)
        return Fail("SCardEstablishContext", rv);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &card, &protocol);
    if (rv != SCARD_S_SUCCESS)
        return Fail("SCardConnect", rv);
    const BYTE read[] = {0xFF, 0xB0, 0x00, static_cast<BYTE>(std::atoi(argv[2])), 0x04};
    BYTE reply[16];
    DWORD length = sizeof reply;
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    rv = SCardTransmit(card, pci, read, sizeof read, nullptr, reply, &length);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    if (rv != SCARD_S_SUCCESS)
        return Fail("SCardTransmit", rv);
    if (length != 6 || reply[4] != 0x90 || reply[5] != 0x00) {
        std::fprintf(stderr,
                     "vbench-read-page: the card answered %lu bytes, not a page and 90 00\n",
                     static_cast<unsigned long>(length));
        return 1;
    }
    std::printf("%s\n", text::HexText({reply, 4}).c_str());
    return 0;
}
