#pragma once

#include "station/StationState.h"

#include <cstdint>

// The production test of the USB reader at `index` in pcscReaders, of kind
// VarnexUsb or NfcUsb: each step's verdict goes to its result label and
// stepColour, the card's UID line to statusText.
void TestPcscReader(std::uint32_t index, ReaderKind kind);
