#pragma once

#include "station/LineMode.h"
#include "station/StationState.h"

// The scan of the road one arrived reader came by, for it alone: PC/SC
// discovery for a PC/SC reader, the serial sweep of its one COM port for a
// serial device. Afterwards only the kind of the reader found there is
// marked found, with firstIndex naming it, so ShowScanResult selects it.
// Returns that kind, None when nothing answered there.
ReaderKind ScanRoad(const ReaderPlace &place);
