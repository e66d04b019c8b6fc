#pragma once

#include "readers/LegicSerialReader.h"
#include "readers/NfcSerialReader.h"
#include "readers/VarnexSerialReader.h"

// The one driver object per serial reader family. Each remembers the port
// and baud rate of the reader it identified last; the test run re-identifies
// and tests through exactly these.
CVorEpcscReader &VarnexSerialDriver();
CDuzSerialReader &NfcSerialDriver();
CLegicSerialReader &LegicSerialDriver();
