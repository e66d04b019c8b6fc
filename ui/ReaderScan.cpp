#include "ui/ReaderScan.h"

#include "station/PcscDiscovery.h"

// PENDING: the serial sweep lands in station/SerialSweep.h; until it does,
// a scan finds the PC/SC readers only. Complete this when the header exists.
#if __has_include("station/SerialSweep.h")
#include "station/SerialSweep.h"
#define KIT_HAVE_SERIAL_SWEEP 1
#endif

void DiscoverReaders() {
    DiscoverPcscReaders();
#ifdef KIT_HAVE_SERIAL_SWEEP
    SweepSerialPorts();
#endif
}
