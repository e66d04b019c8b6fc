#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How the sweep visits the ports. Parallel: the open test tries every name at
// once and each open port's Varnex and NFC probes run on a thread of their
// own; what the sweep records, what the drivers remember and what every port
// receives are the same as in the sequential sweep, one port after another.
enum class SweepMode { Parallel, Sequential };

// TAVISTO_SWEEP: "sequential" or "parallel"; unset or empty is parallel.
// nullopt for any other value.
std::optional<SweepMode> ParseSweepMode(const char *value);
// The mode TAVISTO_SWEEP asks for; an unknown value is reported on standard
// error and the ports are probed side by side.
SweepMode SweepModeFromEnvironment();

// The serial half of a reader scan: finds the COM ports that open (COM1 to
// COM50), then probes them for Varnex Series serial readers (9600, then
// 115200 baud), NFC serial readers (the same) and one LEGIC module (115200),
// filling serialReaders, kindFound and firstIndex. Once scanState is
// StopRequested the sequential sweep stops at its next port, the parallel
// one at each port's next probe. SweepSerialPorts uses the mode of
// SweepModeFromEnvironment.
void SweepSerialPorts();
void SweepSerialPortsWith(SweepMode mode);
// The sweep of one port only (a device that has just arrived on COM<port>):
// the serial kinds' found flags are cleared and, when a reader answers there,
// set with slot 0 as its slot.
void SweepOnePort(unsigned port);

// Probe the reader on portName at baudRate with the family's driver and copy
// what it reported into serialReaders[slot] (kind and, for LEGIC, the PSN and
// port texts are left alone). A reader that does not answer empties the slot.
int IdentifyVarnexSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate);
int IdentifyNfcSerial(std::uint32_t slot, std::u16string_view portName, std::uint32_t baudRate);
int IdentifyLegicSerial(std::u16string_view portName, std::uint32_t baudRate, std::uint32_t slot);
