/*
 * Each accessor creates its driver on the first call and returns that same object on every later
 * call.
 */
#include "station/SerialDrivers.h"

CVorEpcscReader &VarnexSerialDriver() {
    static CVorEpcscReader driver;
    return driver;
}

CDuzSerialReader &NfcSerialDriver() {
    static CDuzSerialReader driver;
    return driver;
}

CLegicSerialReader &LegicSerialDriver() {
    static CLegicSerialReader driver;
    return driver;
}
