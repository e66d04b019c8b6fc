#pragma once

#include <cstdint>
#include <string_view>

// The serial half of a reader scan: finds the COM ports that open (COM1 to
// COM50), then probes them for Varnex Series serial readers (9600, then
// 115200 baud), NFC serial readers (the same) and one LEGIC module (115200),
// filling serialReaders, kindFound and firstIndex. Stops at the next port
// once scanState is StopRequested.
void SweepSerialPorts();

// Probe the reader on portName at baudRate with the family's driver and copy
// what it reported into serialReaders[slot] (kind and, for LEGIC, the PSN and
// port texts are left alone). A reader that does not answer empties the slot.
int IdentifyVarnexSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate);
int IdentifyNfcSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate);
int IdentifyLegicSerial(std::u16string_view portName, std::uint32_t baudRate, std::uint32_t slot);
