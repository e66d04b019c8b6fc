/*
 * Runs PC/SC discovery to its end before starting the serial sweep.
 */
#include "ui/ReaderScan.h"

#include "station/PcscDiscovery.h"
#include "station/SerialSweep.h"

void DiscoverReaders() {
    DiscoverPcscReaders();
    SweepSerialPorts();
}
