#pragma once

#include "serial/PortMap.h"
#include "station/StationCheck.h"

#include <string>
#include <vector>

// What the station check looks at, gathered without changing anything: no
// byte goes to a serial port (a port is only opened and closed again), no
// record is written, nobody is asked to answer a message box.

// Where the process list is read: /proc unless this variable names another
// tree (tests build their own).
constexpr char kCheckProcVariable[] = "TAVISTO_CHECK_PROC";

PcscdFacts GatherPcscd();
// pcscd's readers classified as the scan would classify them.
std::vector<PcscReaderFacts> GatherPcscReaders();
// Each of COM1-COM50 that resolves to something there (or that the port map
// names), opened and closed again.
std::vector<PortFacts> GatherPorts();
// The same with the port map already read (nothing is read under COM_PORT_DIR).
std::vector<PortFacts> GatherPorts(const LoadedPortMap &loaded);
LoadedPortMap PortMapOfTheCheck();
ModemManagerFacts GatherModemManager(const std::vector<PortFacts> &ports);
BeepFacts GatherBeep();
// A file Tavisto appends to in the working directory.
WorkFileFacts GatherWorkFile(const std::string &name);

// Every check, in the order they are printed.
std::vector<CheckLine> CheckStation(const std::vector<std::string> &workFiles);
