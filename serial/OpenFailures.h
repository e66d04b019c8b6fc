#pragma once

#include "serial/PortOpen.h"

#include <string>
#include <vector>

// Why a device could not be opened, in the operator's words: "permission
// denied" with the dialout hint, "busy" with the programs that hold it when
// they can be seen, "no such device", "not a tty".
std::string OpenFailureText(SerialFailure why, const std::string &devicePath);
// The same without the fix ("permission denied"), for a line that gives its
// fix apart.
std::string OpenFailureReason(SerialFailure why, const std::string &devicePath);

// The one command every text of the kit gives for a port the user may not open.
constexpr char kDialoutCommand[] = "sudo usermod -aG dialout $USER";

// "name (pid N)" of every process that has the device open, comma-separated;
// empty when none can be seen (another user's processes cannot).
std::string PortHolders(const std::string &devicePath);

// The ports of this process that exist but would not open: the last open of
// each port name decides (an open that succeeds, or finds nothing there,
// takes the name off the list). Safe from any thread.
struct PortOpenFailure {
    std::string portName;
    std::string devicePath;
    SerialFailure why;
};
void NoteOpenOutcome(const std::string &portName, const std::string &devicePath, SerialFailure why);
std::vector<PortOpenFailure> PortsThatWouldNotOpen();
